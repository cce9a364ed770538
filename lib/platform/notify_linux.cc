// The Linux notifier: one inotify instance, one watch per directory, and a reader thread that
// turns the kernel's records into events.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <unordered_map>

#include "lib/base/context.h"
#include "lib/base/paths.h"
#include "lib/platform/notify.h"

namespace velnor::platform {
namespace {

constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY |
                                IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;

// One rename inside a watched directory arrives as two records: the old name with IN_MOVED_FROM
// becomes RENAME, and the new name with IN_MOVED_TO becomes CREATE. A mask with none of the tested
// bits gives 0, which Deliver drops.
NotifyOps OpsOf(uint32_t mask) {
  NotifyOps ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kNotifyCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kNotifyRemove;
  if (mask & IN_MODIFY) ops |= kNotifyWrite;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kNotifyRename;
  if (mask & IN_ATTRIB) ops |= kNotifyChmod;
  return ops;
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd), events_(4096), errors_(64) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, because ReadLoop uses ctx_ and the channels at once.
    reader_ = std::jthread([this] { ReadLoop(); });
  }
  ~InotifyNotifier() override { Close(); }

  base::Status Add(std::string_view dir) override {
    std::string path = base::paths::Clean(dir);
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(kErrNotifierClosed);
    // mu_ is held from here until dirs_ has the entry. The kernel may queue a record as soon as
    // the watch exists, and Deliver, which takes the same lock, would otherwise find no directory
    // for it and discard it.
    int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return base::Unexpected(base::PathErr("inotify_add_watch", path, errno));
    // Adding a directory again yields the same descriptor, so this overwrites its entry instead of
    // making a second one.
    dirs_[wd] = std::move(path);
    return {};
  }

  base::Chan<NotifyEvent>& Events() override { return events_; }
  base::Chan<base::Error>& Errors() override { return errors_; }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The reader can be blocked in two places, and each needs its own signal: the cancel ends a
    // Send waiting for room in events_, and the write to wake_fd_ ends the poll. Both must come
    // before the join.
    cancel_();
    uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join, so the reader cannot poll or read a number
    // that has been closed and reused. The id check keeps a thread from joining itself.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    ::close(fd_);
    ::close(wake_fd_);
    events_.Close();
    errors_.Close();
  }

 private:
  // Errors are advisory: when nobody takes them they are dropped rather than holding up events.
  void Report(base::Error err) { (void)errors_.TrySend(std::move(err)); }

  void ReadLoop() {
    // Aligned because the records are read in place through a cast, and large enough to take many
    // records in one read.
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Report(base::PathErr("poll", "inotify", errno));
        return;
      }
      // Tested before the inotify descriptor, so closing takes precedence over records still
      // queued in the kernel.
      if (fds[1].revents != 0 || ctx_.Done()) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Report(base::PathErr("read", "inotify", errno));
        return;
      }
      for (ssize_t off = 0; off < got;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        // A record is a 16-byte header followed by len bytes of padded name, so len 16 moves off
        // by 32. A record without a name moves it by the header alone.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (!Deliver(*ev)) return;
      }
    }
  }

  // False when the notifier is closing.
  bool Deliver(const struct inotify_event& ev) {
    // An overflow record belongs to no watch and carries descriptor -1, so it must be handled
    // before the lookup in dirs_.
    if (ev.mask & IN_Q_OVERFLOW) {
      Report(kErrNotifyOverflow);
      return true;
    }
    std::string path;
    {
      // The path is copied and the lock released before the Send below, which can block on a full
      // channel. Close needs mu_ before it can cancel that Send, so holding the lock there would
      // deadlock.
      std::lock_guard lock(mu_);
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) return true;
      path = it->second;
      // The kernel dropped the watch (its directory is gone); the descriptor may be reused.
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(it);
        return true;
      }
    }
    NotifyOps ops = OpsOf(ev.mask);
    if (ops == 0) return true;
    if (ev.len > 0) {
      // The kernel pads the name with null bytes and counts them in len, so the length is measured
      // up to the first null.
      size_t name_len = ::strnlen(ev.name, ev.len);
      path = base::paths::Join({path, std::string_view(ev.name, name_len)});
    }
    return events_.Send(ctx_, NotifyEvent{std::move(path), ops}).has_value();
  }

  const int fd_;
  const int wake_fd_;
  std::mutex mu_;  // guards dirs_ and closed_
  std::unordered_map<int, std::string> dirs_;
  bool closed_ = false;
  base::Chan<NotifyEvent> events_;
  base::Chan<base::Error> errors_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread reader_;
};

}  // namespace

base::Result<std::unique_ptr<Notifier>> NewNotifier() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathErr("inotify_init1", "inotify", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Unexpected(base::PathErr("eventfd", "inotify", err));
  }
  return std::unique_ptr<Notifier>(new InotifyNotifier(fd, wake));
}

}  // namespace velnor::platform
