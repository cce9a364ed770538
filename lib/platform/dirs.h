// The user's directories and the running executable, as the operating system names them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lib/base/errors.h"

namespace velnor::platform {

// $HOME, else the password database's home; "$HOME is not defined" when neither names one.
base::Result<std::string> HomeDir();
// The login name of a user id in the password database; "" when it names none.
std::string UserName(uid_t uid);
// A user as a message names it: "nobody (uid 65534)", or "uid 65534" when the id has no login
// name.
std::string UserText(uid_t uid);
// The per-user configuration directory: $XDG_CONFIG_HOME when absolute, else ~/.config;
// "neither $XDG_CONFIG_HOME nor $HOME are defined" when neither can be named.
base::Result<std::string> UserConfigDir();
// $TMPDIR, else "/tmp".
std::string TempDir();
// The drive letters present, as a bit mask (bit 0 for A:); 0 where the system has no drive
// letters, as here.
base::Result<uint32_t> LogicalDrives();
// Absolute path of the running executable (/proc/self/exe, links resolved).
base::Result<std::string> ExecutablePath();

}  // namespace velnor::platform
