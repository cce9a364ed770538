#include "lib/base/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace velnor::base {
namespace {

struct LogState {
  std::mutex mu;  // guards everything below and serialises the writes
  int fd = 2;
  bool capture = false;
  std::string captured;
};

LogState& State() {
  // Never destroyed: threads and static destructors may still log while the process exits.
  static LogState* state = new LogState;
  return *state;
}

// Go's log.LstdFlags prefix in local time: "2026/12/16 14:56:00 ".
void AppendPrefix(std::string& out) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 24);
  AppendPrefix(out);
  out += line;
  if (out.back() != '\n') out += '\n';
  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (s.capture) {
    s.captured += out;
    return;
  }
  // One write per line keeps lines whole in a file opened for appending, even across
  // processes; the lock keeps them whole between threads should the write come back short.
  WriteAll(s.fd, out);
}

void SetLogFD(int fd) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.fd = fd;
}

void CaptureLogs(bool on) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (on && !s.capture) s.captured.clear();
  s.capture = on;
}

std::string TakeCapturedLogs() {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  std::string out;
  out.swap(s.captured);
  return out;
}

LogLimiter::LogLimiter(std::string prefix) : LogLimiter(std::move(prefix), Options{}) {}

LogLimiter::LogLimiter(std::string prefix, Options opts)
    : prefix_(std::move(prefix)), opts_(std::move(opts)) {}

LogLimiter::~LogLimiter() {
  std::lock_guard lock(mu_);
  if (held_ > 0) Write(Sprintf("%s lines_held_back=%d", prefix_, held_));
}

void LogLimiter::LogLine(std::string_view line) {
  if (Admit()) WriteCut(line);
}

int64_t LogLimiter::HeldBack() const {
  std::lock_guard lock(mu_);
  return held_total_;
}

bool LogLimiter::Admit() {
  const Clock::time_point now = opts_.now ? opts_.now() : Clock::now();
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    window_start_ = now;
  }
  if (now - window_start_ >= opts_.period) {
    if (held_ > 0) Write(Sprintf("%s lines_held_back=%d", prefix_, held_));
    held_ = 0;
    // Still noisy when something was held back within the last period: go on counting.
    counting_ = counting_ && now - last_held_ < opts_.period;
    window_start_ = now;
    passed_ = 0;
  }
  if (!counting_ && passed_ < opts_.burst) {
    ++passed_;
    return true;
  }
  if (!counting_) {
    counting_ = true;
    Write(Sprintf("%s log_limited after_lines=%d report_every=%s", prefix_, opts_.burst,
                  DurationString(opts_.period)));
  }
  ++held_;
  ++held_total_;
  last_held_ = now;
  return false;
}

void LogLimiter::WriteCut(std::string_view line) const {
  if (line.size() <= opts_.max_line) {
    Write(line);
    return;
  }
  // Cut at a character boundary, so that the log stays valid UTF-8 where the line was.
  size_t keep = opts_.max_line;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  Write(Sprintf("%s ...(%d bytes cut)", line.substr(0, keep), line.size() - keep));
}

void LogLimiter::Write(std::string_view line) const {
  if (opts_.sink) {
    opts_.sink(line);
  } else {
    base::LogLine(line);
  }
}

}  // namespace velnor::base
