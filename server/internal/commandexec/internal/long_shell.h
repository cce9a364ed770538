// The process-wide table of long-lived shells, for the package's own files and tests.
#pragma once

#include <string>
#include <string_view>

#include "server/internal/commandexec/commandexec.h"

namespace velnor::commandexec::internal {

// The trimmed root id, "::", the trimmed session key, "::", the trimmed requested shell.
std::string LongShellKey(const StartRequest& req);
// The number of shells in the table, and whether one is stored under key (live or closed).
size_t LongShellCount();
bool HasLongShell(const std::string& key);
// The process id of the shell stored under key; 0 when none.
int LongShellPid(const std::string& key);

// After starting a shell, time for its start-up script; after a resize, for the new size.
inline constexpr auto kBootstrapPause = std::chrono::milliseconds(100);
inline constexpr auto kResizePause = std::chrono::milliseconds(25);

}  // namespace velnor::commandexec::internal
