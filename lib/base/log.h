// The one logger: "2026/12/16 14:56:00 [tag] event key=value ..." lines on standard error
// (or a file, for the background service). Never log secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/format.h"

namespace velnor::base {

// Writes one line with the standard date-time prefix (local time, as the service's log has it);
// a final newline is added when missing. Safe from any thread. The line is in the log when the
// call returns, after every line logged before it. A line never goes out in pieces: a file
// opened for appending takes each write whole, and a pipe each line up to its atomic size.
void LogLine(std::string_view line);
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}
// LogLine for a line logged at a high rate (one per request): it may wait a few milliseconds
// to share a write with the lines after it, still in order with every other line. What is
// left is written at exit, by FlushLogs, and by the next LogLine.
void LogLineBuffered(std::string_view line);
template <class... Args>
void LogfBuffered(std::string_view format, const Args&... args) {
  LogLineBuffered(Sprintf(format, args...));
}

// Returns once every line logged before the call has been written: for a way out of the process
// that skips exit's clean-ups (_exit, exec).
void FlushLogs();
// Redirects the logger to a file descriptor (default 2); for the background service's log file.
// The lines logged before go to the old one.
void SetLogFD(int fd);
// Rotates the log file at path by size while this process writes to it: once the file that the
// logger writes to (its descriptor pointed at path when this was called) holds limit bytes or
// more after a write, it is rotated as RotateLogIfNeeded does, path is opened anew and put in
// place of each of the logger's descriptor, standard output and standard error that referred to
// the old file. A file that another process rotated meanwhile is only followed to path. An empty
// path, or a logger that does not write to path, turns rotation off.
void SetLogRotation(std::string_view path, int64_t limit, int keep);
// Renames path to path.1 (path.1 to path.2, ..., dropping path.<keep>) when it holds at least
// limit bytes; missing files are skipped. Nothing when the path is blank or limit or keep is not
// positive.
Status RotateLogIfNeeded(std::string_view path, int64_t limit, int keep);

// A value for a log line: longer than max bytes, it is cut there (at a character boundary) and
// "...(N bytes)" gives its whole length, so that the value keeps its place in the line without
// making the line as long as itself.
inline constexpr size_t kLogValueMax = 1024;
// How much of a message or prompt text a line may show.
inline constexpr size_t kLogTextStart = 80;
std::string LogValue(std::string_view value, size_t max = kLogValueMax);

// Captures log lines in memory instead of writing them (for tests); turning it on starts
// with an empty capture. TakeCapturedLogs returns what was captured since the last call.
void CaptureLogs(bool on);
std::string TakeCapturedLogs();

// Bounds what one noisy source writes to the log (an agent program's standard error, or lines on
// its standard output that are not protocol messages): a program that writes junk for ever must
// not fill the disk through the log. The first `burst` lines pass, each cut to `max_line` bytes;
// after that the lines are only counted, and the count goes to the log once per `period`. After
// a whole period in which nothing was held back the burst is available again, so that a program
// that only now and then writes a line keeps all of them in the log. Thread-safe.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int burst = 20;
    std::chrono::nanoseconds period = std::chrono::minutes(1);
    size_t max_line = 2048;
    std::function<Clock::time_point()> now;  // empty: Clock::now (tests move their own)
    // Where the lines go; empty: base::LogLine.
    std::function<void(std::string_view)> sink;
  };

  // prefix starts the limiter's own lines, e.g. "[agent/acp][stderr] agent=gemini": once the
  // burst is used up "<prefix> log_limited after_lines=20 report_every=1m0s", then
  // "<prefix> lines_held_back=N" once per period while lines keep coming.
  explicit LogLimiter(std::string prefix);
  LogLimiter(std::string prefix, Options opts);
  // Reports the lines held back since the last report.
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Logs the line unless the limit holds it back.
  void LogLine(std::string_view line);
  // Formats and logs unless the limit holds the line back (a held-back line is not formatted).
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) {
    if (Admit()) WriteCut(Sprintf(format, args...));
  }
  // Logs make_line() unless the limit holds the line back (then make_line is not called).
  template <class F>
  void LogWith(F&& make_line) {
    if (Admit()) WriteCut(make_line());
  }
  // Lines held back so far, in all.
  int64_t HeldBack() const;

 private:
  bool Admit();
  void WriteCut(std::string_view line) const;
  void Write(std::string_view line) const;

  const std::string prefix_;
  const Options opts_;
  mutable std::mutex mu_;  // guards everything below
  bool started_ = false;
  Clock::time_point window_start_;
  Clock::time_point last_held_;
  int passed_ = 0;         // lines passed in the current window
  bool counting_ = false;  // the burst is used up until a quiet period
  int64_t held_ = 0;       // held back since the last report
  int64_t held_total_ = 0;
};

}  // namespace velnor::base
