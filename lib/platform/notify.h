// File-system change notification, one directory at a time: the platform's notifier (inotify on
// Linux) and a notifier driven by hand for deterministic tests of the code that consumes events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/errors.h"

namespace velnor::platform {

// The operations of one change, as a set of bits.
using NotifyOps = uint32_t;
inline constexpr NotifyOps kNotifyCreate = 1u << 0;
inline constexpr NotifyOps kNotifyRemove = 1u << 1;
inline constexpr NotifyOps kNotifyWrite = 1u << 2;
inline constexpr NotifyOps kNotifyRename = 1u << 3;
inline constexpr NotifyOps kNotifyChmod = 1u << 4;  // attributes changed

// The names of the set joined by "|", always in the order CREATE, REMOVE, WRITE, RENAME, CHMOD;
// "" for the empty set.
std::string NotifyOpsString(NotifyOps ops);

struct NotifyEvent {
  // The changed entry's full path: the watched directory joined with the entry's name, or the
  // watched directory itself for a change of the directory.
  std::string path;
  NotifyOps ops = 0;

  bool Has(NotifyOps op) const { return (ops & op) != 0; }
  friend bool operator==(const NotifyEvent&, const NotifyEvent&) = default;
};

// "inotify: event queue overflowed": changes were lost because the consumer fell behind.
extern const base::Error kErrNotifyOverflow;
// "notifier closed": Add after Close.
extern const base::Error kErrNotifierClosed;

// Watches single directories (never their subdirectories) and delivers their changes. Events and
// errors come on two channels, both closed by Close. Thread-safe.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts watching one directory; watching it again is harmless.
  virtual base::Status Add(std::string_view dir) = 0;
  virtual base::Chan<NotifyEvent>& Events() = 0;
  virtual base::Chan<base::Error>& Errors() = 0;
  // Stops watching and closes both channels; later calls do nothing. Events not yet received
  // may be dropped.
  virtual void Close() = 0;
};

// The platform's notifier.
base::Result<std::unique_ptr<Notifier>> NewNotifier();

// A notifier whose events a test emits itself; it watches nothing on disk.
class MemoryNotifier final : public Notifier {
 public:
  // capacity: how many events the channel buffers before Emit blocks.
  explicit MemoryNotifier(size_t capacity = 1024);
  ~MemoryNotifier() override;

  base::Status Add(std::string_view dir) override;
  base::Chan<NotifyEvent>& Events() override { return events_; }
  base::Chan<base::Error>& Errors() override { return errors_; }
  void Close() override;

  // Delivers an event as the platform would, blocking while the buffer is full; false once the
  // notifier is closed.
  bool Emit(NotifyEvent ev);
  bool EmitError(base::Error err);
  // The directories added so far, in the order of their first Add.
  std::vector<std::string> Watched() const;
  // Makes every later Add fail with err (the absent error restores success).
  void FailAdds(base::Error err);
  bool closed() const;

 private:
  mutable std::mutex mu_;  // guards watched_, fail_, closed_
  std::vector<std::string> watched_;
  base::Error fail_;
  bool closed_ = false;
  base::Chan<NotifyEvent> events_;
  base::Chan<base::Error> errors_;
};

}  // namespace velnor::platform
