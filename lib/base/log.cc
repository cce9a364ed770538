#include "lib/base/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace velnor::base {
namespace {

// How long a buffered line may wait for others to share its write, how much buffered text is
// written at once without waiting, and how much may wait before the threads that log wait for
// the writer (a log whose reader stalls holds the loggers up, as a blocking write does, instead
// of filling memory).
constexpr auto kBatchDelay = std::chrono::milliseconds(5);
constexpr size_t kBatchSize = 64 << 10;
constexpr size_t kMaxPending = 1 << 20;

// The log file that the logger rotates by size, as SetLogRotation set it.
struct Rotation {
  std::string path;
  int64_t limit = 0;
  int keep = 0;
  // The file being written (the one at path when it was opened).
  dev_t dev = 0;
  ino_t ino = 0;
  // After a failed rotation the next try waits until the file has grown this far.
  int64_t retry_from = 0;
};

struct LogState {
  std::atomic<bool> capture{false};
  std::mutex mu;  // guards the capture
  std::string captured;

  // Buffered lines (the request log: a write per line was a tenth of a small request's cost)
  // wait in pending for a writer thread, which writes what gathered in a few milliseconds, or a
  // batch's worth, in one call. Every other line is written by its own thread before LogLine
  // returns, together with the buffered lines before it. One write is in flight at a time, so
  // the lines land in the order they were logged.
  std::mutex batch_mu;  // guards everything below
  std::condition_variable batch_cv;
  int fd = 2;
  std::string pending;
  bool writing = false;  // a write is in flight
  bool flush_now = false;
  enum class Writer { kNone, kRunning, kStopping, kStopped } writer = Writer::kNone;
  std::thread writer_thread;
  // Read and changed only by the write in flight (or under batch_mu with none in flight).
  std::optional<Rotation> rotation;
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

// Writes whole lines. A file opened for appending takes the batch in one write, which stays
// whole even beside other processes that append to it. A pipe keeps a write whole only up to
// its atomic size: there the batch goes in pieces of whole lines within that size (a longer
// line alone), so that every line up to that size stays whole between processes that share
// the pipe.
void WriteLines(int fd, std::string_view batch) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || batch.size() <= PIPE_BUF) {
    WriteAll(fd, batch);
    return;
  }
  while (!batch.empty()) {
    size_t end = 0;
    while (end < batch.size()) {
      size_t next = batch.find('\n', end);
      next = next == std::string_view::npos ? batch.size() : next + 1;
      if (end > 0 && next > PIPE_BUF) break;
      end = next;
    }
    WriteAll(fd, batch.substr(0, end));
    batch.remove_prefix(end);
  }
}

// After a write: rotates the file that fd writes to when it has reached the limit. The write in
// flight is the only one, so no line of the logger goes to the old file after the switch; other
// writers of the same descriptors (a child's standard error) find the new file from their next
// write on, since the descriptors are replaced in place.
void RotateIfFull(int fd, Rotation& r) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino) return;
  if (st.st_size < r.limit || st.st_size < r.retry_from) return;
  struct stat at {};
  const bool still_there =
      ::stat(r.path.c_str(), &at) == 0 && at.st_dev == r.dev && at.st_ino == r.ino;
  Status rotated = still_there ? RotateLogIfNeeded(r.path, r.limit, r.keep) : Status();
  int fresh = -1;
  if (rotated) {
    fresh = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fresh < 0) rotated = Unexpected(PathErr("open", r.path, errno));
  }
  if (!rotated) {
    r.retry_from = st.st_size + r.limit / 8;
    std::string line;
    AppendPrefix(line);
    line += Sprintf("[log] rotate.error path=%s err=%v\n", r.path, rotated.error());
    WriteAll(fd, line);
    return;
  }
  struct stat made {};
  (void)::fstat(fresh, &made);
  for (int target : {fd, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat cur {};
    if (target == fresh || ::fstat(target, &cur) != 0) continue;
    if (cur.st_dev == st.st_dev && cur.st_ino == st.st_ino) (void)::dup2(fresh, target);
  }
  if (fresh != fd && fresh != STDOUT_FILENO && fresh != STDERR_FILENO) ::close(fresh);
  r.dev = made.st_dev;
  r.ino = made.st_ino;
  r.retry_from = 0;
}

// Writes the pending lines followed by line (when given) as the one write in flight; the caller
// holds batch_mu, which is released meanwhile.
void WritePending(LogState& s, std::unique_lock<std::mutex>& lock, std::string_view line = {}) {
  s.batch_cv.wait(lock, [&] { return !s.writing; });
  std::string batch;
  batch.swap(s.pending);
  batch += line;
  s.flush_now = false;
  if (batch.empty()) return;
  s.writing = true;
  const int fd = s.fd;
  lock.unlock();
  s.batch_cv.notify_all();  // loggers held back by a full buffer
  WriteLines(fd, batch);
  if (s.rotation) RotateIfFull(fd, *s.rotation);
  lock.lock();
  s.writing = false;
  s.batch_cv.notify_all();
}

void WriterLoop(LogState& s) {
  std::unique_lock lock(s.batch_mu);
  while (true) {
    s.batch_cv.wait(lock,
                    [&] { return !s.pending.empty() || s.writer == LogState::Writer::kStopping; });
    if (s.pending.empty()) break;  // stopping with nothing left
    // Give the lines of the next few milliseconds the same write.
    s.batch_cv.wait_for(lock, kBatchDelay, [&] {
      return s.flush_now || s.pending.size() >= kBatchSize ||
             s.writer == LogState::Writer::kStopping;
    });
    WritePending(s, lock);
  }
  s.writer = LogState::Writer::kStopped;
  s.batch_cv.notify_all();
}

// At exit the writer writes what is left and ends; one stuck on a log that nobody reads does
// not keep the process from ending.
void StopWriter() {
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  if (s.writer != LogState::Writer::kRunning) return;
  s.writer = LogState::Writer::kStopping;
  s.batch_cv.notify_all();
  if (s.batch_cv.wait_for(lock, std::chrono::seconds(2),
                          [&] { return s.writer == LogState::Writer::kStopped; })) {
    lock.unlock();
    s.writer_thread.join();
  } else {
    s.writer_thread.detach();
  }
}

// A forked child has no writer thread: it writes every line at once, and leaves the lines
// pending at the fork to the parent. The lock is held across the fork, so that the child's
// copy of the state is whole.
void LockForFork() { State().batch_mu.lock(); }
void UnlockAfterFork() { State().batch_mu.unlock(); }
void ResetInForkedChild() {
  LogState& s = State();
  s.pending.clear();
  s.writing = false;
  if (s.writer != LogState::Writer::kNone) s.writer = LogState::Writer::kStopped;
  s.rotation.reset();  // the parent's file: only the parent moves it
  // The parent's threads may have been waiting on it: the child starts with a fresh one.
  new (&s.batch_cv) std::condition_variable;
  s.batch_mu.unlock();
}

// The line with its prefix and newline, or nothing when the capture took it.
std::optional<std::string> Prepare(std::string_view line) {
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
      return std::nullopt;
    }
  }
  static const bool at_fork = [] {
    ::pthread_atfork(LockForFork, UnlockAfterFork, ResetInForkedChild);
    return true;
  }();
  (void)at_fork;
  return out;
}

}  // namespace

void LogLine(std::string_view line) {
  std::optional<std::string> out = Prepare(line);
  if (!out) return;
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  WritePending(s, lock, *out);
}

void LogLineBuffered(std::string_view line) {
  std::optional<std::string> out = Prepare(line);
  if (!out) return;
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  if (s.writer == LogState::Writer::kNone) {
    s.writer = LogState::Writer::kRunning;
    s.writer_thread = std::thread([&s] { WriterLoop(s); });
    std::atexit(StopWriter);
  }
  if (s.writer == LogState::Writer::kStopped) {
    WritePending(s, lock, *out);  // past the writer's end (or in a forked child)
    return;
  }
  s.batch_cv.wait(lock, [&] { return s.pending.size() < kMaxPending; });
  const bool wake = s.pending.empty() ||
                    (s.pending.size() < kBatchSize && s.pending.size() + out->size() >= kBatchSize);
  s.pending += *out;
  if (wake) s.batch_cv.notify_all();
}

void FlushLogs() {
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  WritePending(s, lock);
  s.batch_cv.wait(lock, [&] { return !s.writing; });
}

void SetLogFD(int fd) {
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  // The lines logged so far go where they were meant to.
  WritePending(s, lock);
  s.batch_cv.wait(lock, [&] { return !s.writing; });
  s.fd = fd;
}

void SetLogRotation(std::string_view path, int64_t limit, int keep) {
  LogState& s = State();
  std::unique_lock lock(s.batch_mu);
  s.batch_cv.wait(lock, [&] { return !s.writing; });
  s.rotation.reset();
  if (TrimSpace(path).empty() || limit <= 0 || keep <= 0) return;
  struct stat st {
  }, at{};
  if (::fstat(s.fd, &st) != 0 || ::stat(std::string(path).c_str(), &at) != 0) return;
  if (st.st_dev != at.st_dev || st.st_ino != at.st_ino) return;
  s.rotation = Rotation{
      .path = std::string(path), .limit = limit, .keep = keep, .dev = st.st_dev, .ino = st.st_ino};
}

Status RotateLogIfNeeded(std::string_view path, int64_t limit, int keep) {
  if (TrimSpace(path).empty() || limit <= 0 || keep <= 0) return {};
  auto info = Stat(path);
  if (!info) {
    if (IsNotExist(info.error())) return {};
    return Unexpected(info.error());
  }
  if (info->size < limit) return {};
  auto numbered = [&](int n) { return std::string(path) + "." + std::to_string(n); };
  auto skip_missing = [](Status st) -> Status {
    if (!st && !IsNotExist(st.error())) return st;
    return {};
  };
  VELNOR_RETURN_IF_ERROR(skip_missing(RemoveFile(numbered(keep))));
  for (int i = keep - 1; i >= 1; --i) {
    VELNOR_RETURN_IF_ERROR(skip_missing(Rename(numbered(i), numbered(i + 1))));
  }
  return skip_missing(Rename(path, numbered(1)));
}

std::string LogValue(std::string_view value, size_t max) {
  if (value.size() <= max) return std::string(value);
  return Sprintf("%s...(%d bytes)", value.substr(0, WholeUTF8Prefix(value.substr(0, max))),
                 value.size());
}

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
