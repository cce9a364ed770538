/*
 * Adds "velnor" to the platform's per-user configuration directory, or passes on the error of
 * naming that directory.
 */
#include "server/internal/config/config.h"

#include "lib/base/paths.h"
#include "lib/platform/dirs.h"

namespace velnor::config {

base::Result<std::string> VelnorConfigDir() {
  auto dir = platform::UserConfigDir();
  if (!dir) return base::Unexpected(dir.error());
  return base::paths::Join({*dir, "velnor"});
}

}  // namespace velnor::config
