// The one logger: "2026/12/16 14:56:00 [tag] event key=value ..." lines on standard error
// (or a file, for the background service). Never log secrets.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace velnor::base {

// Writes one line with the standard date-time prefix (local time, as the service's log has it);
// a final newline is added when missing. Safe from any thread; each line is one write.
void LogLine(std::string_view line);
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// Redirects the logger to a file descriptor (default 2); for the background service's log file.
void SetLogFD(int fd);
// Captures log lines in memory instead of writing them (for tests); turning it on starts
// with an empty capture. TakeCapturedLogs returns what was captured since the last call.
void CaptureLogs(bool on);
std::string TakeCapturedLogs();

}  // namespace velnor::base
