#include "lib/base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <limits.h>
#include <unistd.h>

namespace velnor::base {
namespace {

struct LogState {
  // Lines are written without a lock: a busy service logs from many threads, and one of them
  // blocked in write(2) (a full pipe, a slow disk) must not hold up every other.
  std::atomic<int> fd{2};
  std::atomic<bool> capture{false};
  std::mutex mu;  // guards the capture
  std::string captured;
  std::mutex write_mu;  // serialises the lines longer than a pipe writes at once
};

LogState& State() {
  // Never destroyed: threads and static destructors may still log while the process exits.
  static LogState* state = new LogState;
  return *state;
}

// Go's log.LstdFlags prefix in local time: "2026/12/16 14:56:00 ". Each thread keeps the prefix
// of the last second it logged in: the local-time conversion takes a process-wide lock in the C
// library, and most lines of a busy second share their prefix.
void AppendPrefix(std::string& out) {
  struct Cached {
    std::time_t second = -1;
    long zone = 0;  // the zone's offset as the last tzset() left it
    const char* zone_name = nullptr;
    char text[64];
    size_t size = 0;
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second || ::timezone != cached.zone || ::tzname[0] != cached.zone_name) {
    std::tm tm{};
    localtime_r(&now, &tm);
    const int n = std::snprintf(cached.text, sizeof cached.text, "%04d/%02d/%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    cached.size = n > 0 ? static_cast<size_t>(n) : 0;
    cached.second = now;
    cached.zone = ::timezone;
    cached.zone_name = ::tzname[0];
  }
  out.append(cached.text, cached.size);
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
  if (s.capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mu);
    if (s.capture.load(std::memory_order_relaxed)) {
      s.captured += out;
      return;
    }
  }
  // One write per line keeps lines whole in a file opened for appending, even across processes
  // and threads, and on a pipe up to its atomic size. Longer lines take the lock, so that they
  // stay whole between themselves on a pipe as well.
  const int fd = s.fd.load(std::memory_order_relaxed);
  if (out.size() <= PIPE_BUF) {
    WriteAll(fd, out);
    return;
  }
  std::lock_guard lock(s.write_mu);
  WriteAll(fd, out);
}

void SetLogFD(int fd) { State().fd.store(fd, std::memory_order_relaxed); }

void CaptureLogs(bool on) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  if (on && !s.capture) s.captured.clear();
  s.capture.store(on, std::memory_order_release);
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
