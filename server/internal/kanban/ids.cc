// Identifiers of the task board's records.
#include "lib/base/ids.h"

#include "lib/base/format.h"
#include "lib/base/time.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

std::string NewID(std::string_view prefix) { return NewID(prefix, nullptr, nullptr); }

std::string NewID(std::string_view prefix, const RandomSource& random, const Clock& clock) {
  base::Result<std::string> bytes =
      random ? random(8) : base::Result<std::string>(base::RandomBytes(8));
  if (bytes && bytes->size() == 8) return base::Sprintf("%s_%s", prefix, base::HexEncode(*bytes));
  // Without random bytes the time still tells identifiers apart, to the nanosecond.
  const base::Time now = clock ? clock() : base::Time::Now();
  const int64_t nanos = now.Sub(now.Truncate(std::chrono::seconds(1))).count();
  return base::Sprintf("%s_%s%09d", prefix, base::FormatUTC(now, "%Y%m%d%H%M%S"), nanos);
}

}  // namespace velnor::kanban
