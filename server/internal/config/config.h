// Where the service keeps its own per-user files (registry, preferences, agents, ...).
#pragma once

#include <string>

#include "lib/base/errors.h"

namespace velnor::config {

// The service's state directory: the platform's per-user configuration directory joined with
// "velnor". It only names the directory; writers create it when they write. A failure to name the
// configuration directory is returned unchanged.
base::Result<std::string> VelnorConfigDir();

}  // namespace velnor::config
