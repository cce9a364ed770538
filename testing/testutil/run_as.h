// Clients run as another local user, for tests of what the service lets other accounts do.
#pragma once

#include <string>

namespace velnor::testutil {

// True when this process may start programs as another user (it runs as root).
bool CanRunAsOtherUser();

// Runs curl with args (shell words) as the user with id uid through setpriv, or as this
// process's user when uid is empty, and returns what it wrote to standard output. "-s -m 30"
// come first, so a client that hangs ends.
std::string CurlAs(const std::string& uid, const std::string& args);

}  // namespace velnor::testutil
