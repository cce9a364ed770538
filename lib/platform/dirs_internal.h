// The decisions of dirs.cc as pure functions of the values found, so that every branch can be
// tested without changing the process's user.
#pragma once

#include <string>

#include "lib/base/errors.h"

namespace velnor::platform::internal {

// home_env: $HOME (null when unset); passwd_home: the password database's entry (null when none).
base::Result<std::string> ResolveHomeDir(const char* home_env, const char* passwd_home);
// xdg_env: $XDG_CONFIG_HOME (null when unset); home: the result of HomeDir.
base::Result<std::string> ResolveUserConfigDir(const char* xdg_env,
                                               const base::Result<std::string>& home);

}  // namespace velnor::platform::internal
