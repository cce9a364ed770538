/*
 * Wraps a descriptor in an owning object and lets blocking reads and writes be ended by a context.
 * PollWithContext is the base: it sleeps in poll on the descriptor and on an eventfd that the
 * context's cancellation writes to. The context forms of Read and WriteAll wait there before they
 * touch the descriptor. Both WriteAll forms go through WriteSome, which deals with SIGPIPE and
 * relies on its caller to have checked that the descriptor is open. An fd_ of -1 marks an object
 * that owns nothing.
 */
#include "lib/platform/fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace velnor::platform {
namespace {

// An eventfd that a context's cancellation callback writes to. Shared with the callback so that
// it outlives a callback still running on the cancelling thread.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Wake() const {
    // Nothing reads the counter back, so the eventfd stays readable and a cancellation that comes
    // before poll is entered still ends it.
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

base::Error ClosedErr(std::string_view op, const std::string& name) {
  return base::PathErr(op, name, base::kErrClosed);
}

}  // namespace

base::Status PollWithContext(const base::Context& ctx, int fd, short events) {
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return base::Unexpected(base::Errorf("eventfd: %w", base::Errno(errno)));
  auto reg = ctx.OnDone([waker] { waker->Wake(); });
  struct pollfd fds[2] = {{fd, events, 0}, {waker->fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Errorf("poll: %w", base::Errno(errno)));
    }
    // The descriptor is looked at first: when it is ready and the context ends in the same round,
    // the caller gets success.
    if (fds[0].revents != 0) return {};
    if (fds[1].revents != 0) {
      if (base::Error e = ctx.Err()) return base::Unexpected(e);
    }
  }
}

FileDesc::FileDesc(FileDesc&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

FileDesc& FileDesc::operator=(FileDesc&& o) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

FileDesc::~FileDesc() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDesc::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<size_t> FileDesc::Read(std::span<char> buf) {
  if (fd_ < 0) return base::Unexpected(ClosedErr("read", name_));
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A non-blocking descriptor handed to us: wait for it rather than spin.
      struct pollfd p = {fd_, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return base::Unexpected(base::PathErr("read", name_, errno));
  }
}

base::Result<size_t> FileDesc::Read(const base::Context& ctx, std::span<char> buf) {
  if (fd_ < 0) return base::Unexpected(ClosedErr("read", name_));
  VELNOR_RETURN_IF_ERROR(PollWithContext(ctx, fd_, POLLIN));
  return Read(buf);
}

base::Result<std::string> FileDesc::ReadAll(const base::Context& ctx) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    VELNOR_ASSIGN_OR_RETURN(size_t n, Read(ctx, buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

base::Status FileDesc::WriteSome(std::string_view data, size_t* written) {
  // SIGPIPE is held back on this thread for the write and a signal it raised is consumed, so a
  // reader that went away gives EPIPE instead of ending the service.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not this call's to consume, so it is left
  // pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // Saved now, since the signal calls below may change errno.
  const int e = errno;
  // This must come before the old mask is restored, or the signal could be delivered at that
  // point. The zero timeout keeps sigtimedwait from blocking.
  if (n < 0 && e == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (n < 0) {
    // A full non-blocking descriptor is no failure: zero bytes written makes the callers poll and
    // try again.
    if (e == EAGAIN) {
      *written = 0;
      return {};
    }
    return base::Unexpected(base::PathErr("write", name_, e));
  }
  *written = static_cast<size_t>(n);
  return {};
}

base::Status FileDesc::WriteAll(std::string_view data) {
  if (fd_ < 0) return base::Unexpected(ClosedErr("write", name_));
  while (!data.empty()) {
    size_t n = 0;
    VELNOR_RETURN_IF_ERROR(WriteSome(data, &n));
    if (n == 0) {
      struct pollfd p = {fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    }
    data.remove_prefix(n);
  }
  return {};
}

base::Status FileDesc::WriteAll(const base::Context& ctx, std::string_view data) {
  if (fd_ < 0) return base::Unexpected(ClosedErr("write", name_));
  while (!data.empty()) {
    VELNOR_RETURN_IF_ERROR(PollWithContext(ctx, fd_, POLLOUT));
    // After POLLOUT a pipe takes PIPE_BUF bytes without blocking, so the context is looked at
    // again before each further PIPE_BUF bytes.
    size_t n = 0;
    // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808 when each write is taken
    // in full. If the context ends in between, the part already sent stays sent and its length is
    // not reported.
    VELNOR_RETURN_IF_ERROR(WriteSome(data.substr(0, std::min<size_t>(data.size(), PIPE_BUF)), &n));
    data.remove_prefix(n);
  }
  return {};
}

base::Status FileDesc::Close() {
  if (fd_ < 0) return base::Unexpected(ClosedErr("close", name_));
  int fd = fd_;
  // Cleared before the close, so that after a failed close the destructor does not close a number
  // that may by then belong to another file. EINTR counts as closed because Linux has already
  // freed the descriptor.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Unexpected(base::PathErr("close", name_, errno));
  }
  return {};
}

}  // namespace velnor::platform
