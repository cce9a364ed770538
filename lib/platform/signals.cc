#include "lib/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velnor::platform {
namespace {

// The handler's only state: where to report, and the dispositions to give back on Close.
std::atomic<int> g_report_fd{-1};
std::mutex g_active_mu;
bool g_active = false;
struct sigaction g_old_int, g_old_term;

void RestoreDefault(int signo) {
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sa.sa_handler = SIG_DFL;
  sigaction(signo, &sa, nullptr);
}

// Async-signal-safe: resets both signals to their default action first, so that the next one
// ends the process even before the watcher thread wakes, then reports the signal number.
void OnSignal(int signo) {
  int saved = errno;
  RestoreDefault(SIGINT);
  RestoreDefault(SIGTERM);
  unsigned char b = static_cast<unsigned char>(signo);
  int fd = g_report_fd.load();
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(
    base::CancelFunc cancel, std::function<void(int)> on_signal) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active) return base::Unexpected(base::NewError("signal watcher already running"));
  auto w = std::unique_ptr<SignalWatcher>(new SignalWatcher());
  w->cancel_ = std::move(cancel);
  w->on_signal_ = std::move(on_signal);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Unexpected(base::Errorf("pipe: %w", base::Errno(errno)));
  }
  w->pipe_r_ = p[0];
  w->pipe_w_ = p[1];
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_fd_ < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::Unexpected(base::Errorf("eventfd: %w", base::Errno(e)));
  }
  g_report_fd.store(w->pipe_w_);
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  // Threads started before may have blocked the signals; this one must be able to take them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_active = true;
  w->thread_ = std::jthread([raw = w.get()](std::stop_token st) { raw->Run(st); });
  return w;
}

void SignalWatcher::Run(std::stop_token stop) {
  struct pollfd fds[2] = {{pipe_r_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      unsigned char b = 0;
      if (::read(pipe_r_, &b, 1) == 1 && received_.load() == 0) {
        received_.store(b);
        if (on_signal_) on_signal_(b);
        cancel_();
      }
    }
  }
}

void SignalWatcher::Close() {
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(g_active_mu);
    // Once a signal came the default handling stays, as promised to a second signal.
    if (received_.load() == 0) {
      sigaction(SIGINT, &g_old_int, nullptr);
      sigaction(SIGTERM, &g_old_term, nullptr);
    }
    g_report_fd.store(-1);
    g_active = false;
  }
  ::close(pipe_r_);
  ::close(pipe_w_);
  ::close(stop_fd_);
}

SignalWatcher::~SignalWatcher() { Close(); }

}  // namespace velnor::platform
