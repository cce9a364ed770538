#include "lib/acp/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velnor::acp {
namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole service.
// The signal is blocked on the writing thread for the write and a pending one consumed, so
// the write fails with EPIPE instead and the process-wide disposition is left alone.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
  }
  ~ScopedSigpipeBlock() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool raised_ = false;
};

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owns, std::string name) : fd_(fd), owns_(owns), name_(std::move(name)) {}
  ~FdWriter() override {
    if (owns_ && fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::string_view data) override {
    ScopedSigpipeBlock guard;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (e == EPIPE) guard.Raised();
        return base::Unexpected(base::PathErr("write", name_, e));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  bool owns_;
  std::string name_;
};

class FdReader final : public Reader {
 public:
  FdReader(int fd, bool owns, std::string name)
      : fd_(fd), owns_(owns), name_(std::move(name)), wake_(::eventfd(0, EFD_CLOEXEC)) {}
  ~FdReader() override {
    if (owns_ && fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (interrupted_.load()) return base::Unexpected(base::PathErr("read", name_, base::kErrClosed));
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathErr("poll", name_, errno));
      }
      if (interrupted_.load()) continue;
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Unexpected(base::PathErr("read", name_, errno));
      }
      return static_cast<size_t>(got);
    }
  }
  void Interrupt() override {
    interrupted_.store(true);
    if (wake_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(wake_, &one, sizeof one);
      (void)ignored;
    }
  }

 private:
  int fd_;
  bool owns_;
  std::string name_;
  int wake_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<Writer> NewFdWriter(int fd, bool owns_fd, std::string name) {
  return std::make_unique<FdWriter>(fd, owns_fd, std::move(name));
}

std::unique_ptr<Reader> NewFdReader(int fd, bool owns_fd, std::string name) {
  return std::make_unique<FdReader>(fd, owns_fd, std::move(name));
}

base::Result<StreamPipe> NewStreamPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Unexpected(base::PathErr("pipe", "pipe", errno));
  return StreamPipe{NewFdWriter(fds[1]), NewFdReader(fds[0])};
}

}  // namespace velnor::acp
