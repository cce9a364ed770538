// Cancellation contexts: a tree in which cancelling a parent cancels its children, with
// deadlines, callbacks on cancel and waits that end early when the context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/errors.h"

namespace velnor::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded", compared by identity.
extern const Error kCanceled;
extern const Error kDeadlineExceeded;

namespace internal {
class ContextState;
}

// A handle to a node of the cancellation tree; copies share the node. Thread-safe.
// A node lives while a handle, a child or a registration refers to it; a node nobody refers to
// any more leaves its parent, so short-lived children of a long-lived context leak nothing.
class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // Absent error while live; kCanceled or kDeadlineExceeded (or the cause given) once done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earlier of this context's deadline and its ancestors'; none for Background.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time passes; true when the context is done.
  bool WaitUntil(Clock::time_point t) const;
  bool WaitFor(Duration d) const;

  // Runs fn once when the context is done: at once, on this thread, when it already is;
  // otherwise on the thread that cancels (for deadlines, a shared timer thread), so fn should be
  // quick. The returned registration keeps the context alive and removes the callback when
  // destroyed or Stop()ped before it ran.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Unregisters; true when the callback had not run and now never will. When the callback is
    // running on another thread, waits until it has returned (so whatever it uses may be freed
    // afterwards); from inside the callback itself it returns at once.
    bool Stop();

   private:
    friend class Context;
    std::shared_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<internal::ContextState>& state() const { return state_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels its context (and the context's children). Copyable; calling it twice is harmless.
// It does not keep the context alive.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with this cause as the context's (and its children's) Err; kCanceled when absent.
  void Cancel(const Error& cause) const;

 private:
  friend struct ContextAccess;
  std::weak_ptr<internal::ContextState> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with kDeadlineExceeded at the deadline (or earlier with its parent).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d unless ctx ends first; returns ctx.Err() when it did, else the absent error.
Status SleepFor(const Context& ctx, Duration d);

namespace internal {
// t + d, held at the clock's limits instead of overflowing (for "forever" timeouts).
Clock::time_point AddSaturating(Clock::time_point t, Duration d);
// The number of live children registered with ctx (for tests of the tree's bookkeeping).
size_t ChildCount(const Context& ctx);
}  // namespace internal

}  // namespace velnor::base
