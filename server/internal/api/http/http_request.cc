// Query parameters as the handlers read them: the first value, trimmed; absent or blank is not
// given.
#include <boost/json.hpp>

#include <charconv>
#include <string>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request.h"

namespace velnor::api {
namespace {

std::string FirstTrimmed(const net::Request& req, std::string_view name) {
  return std::string(base::TrimSpace(req.Query(name)));
}

// A base-10 integer with an optional sign, as Go's strconv.ParseInt reads it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars reads a minus sign but no plus, so one leading plus is taken off here: "+5"
  // gives 5.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be the number. "12x" stops at the x and is refused, and a value beyond
  // 64 bits is refused as well, not cut to the nearest limit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<int64_t> ParseNonNegativeInt64Query(const net::Request& req, std::string_view name) {
  std::string raw = FirstTrimmed(req, name);
  // Not given reads as 0, so a caller cannot tell it from an explicit "0".
  if (raw.empty()) return int64_t{0};
  auto v = ParseInt64(raw);
  if (!v || *v < 0) {
    return base::Unexpected(ErrInvalidRequest(std::string(name) + " must be non-negative"));
  }
  return *v;
}

base::Result<int64_t> ParsePositiveIntQuery(const net::Request& req, std::string_view name) {
  std::string raw = FirstTrimmed(req, name);
  // Here 0 can only mean not given, because an explicit "0" is refused below.
  if (raw.empty()) return int64_t{0};
  auto v = ParseInt64(raw);
  if (!v || *v <= 0) {
    return base::Unexpected(ErrInvalidRequest(std::string(name) + " must be positive"));
  }
  return *v;
}

base::Result<base::Time> ParseOptionalTimeQuery(const net::Request& req, std::string_view name) {
  std::string raw = FirstTrimmed(req, name);
  // The default time stands for not given; only a value that is present and does not parse is an
  // error.
  if (raw.empty()) return base::Time();
  auto t = base::ParseTime(raw);
  if (!t) return base::Unexpected(ErrInvalidRequest(std::string(name) + " must be RFC3339"));
  return *t;
}

bool TruthyQuery(const net::Request& req, std::string_view name) {
  std::string v = base::ToLowerASCII(FirstTrimmed(req, name));
  // Case does not matter, so "Yes" and "ON" count. Any other word is false and not an error.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace velnor::api
