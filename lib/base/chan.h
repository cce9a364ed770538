// Channels between threads (Go's chan): buffered or unbuffered, closable, with context-aware
// Send/Recv, non-blocking TrySend/TryRecv, and Select over several channels' receive cases.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::base {

// Returned by Send on a closed channel (Go panics here; we do not).
inline const Error kChanClosed = NewError("send on closed channel");

// Select's result when its time limit passed before any case was ready.
inline constexpr size_t kSelectTimeout = std::numeric_limits<size_t>::max();

namespace internal {

// One blocked Send, Recv or Select. Channels complete it at most once, under its mutex, and
// notify while still holding it: the owner frees it only after taking that mutex itself, so a
// completing channel never touches a waiter that is gone.
struct ChanWaiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = -1;          // the case that completed it; -1 while waiting
  bool abandoned = false;  // the owner stopped waiting; nobody may complete it any more
  bool ctx_done = false;

  // Caller holds mu.
  bool LiveLocked() const { return fired < 0 && !abandoned; }
};

enum class AwaitResult { kFired, kDone, kTimedOut };

// Waits until a channel completes w, ctx ends or the deadline passes. When it returns anything
// but kFired, w is abandoned: no channel can complete it afterwards.
inline AwaitResult Await(ChanWaiter& w, const Context& ctx,
                         std::optional<Clock::time_point> deadline) {
  auto reg = ctx.OnDone([&w] {
    std::lock_guard lock(w.mu);
    w.ctx_done = true;
    w.cv.notify_all();
  });
  std::unique_lock lock(w.mu);
  auto ready = [&] { return w.fired >= 0 || w.ctx_done; };
  if (deadline) {
    w.cv.wait_until(lock, *deadline, ready);
  } else {
    w.cv.wait(lock, ready);
  }
  if (w.fired >= 0) return AwaitResult::kFired;
  w.abandoned = true;
  return w.ctx_done ? AwaitResult::kDone : AwaitResult::kTimedOut;
}

// The type-erased receive case of a Select. The *Locked methods run with Mutex() held.
class SelectCaseImpl {
 public:
  virtual ~SelectCaseImpl() = default;
  virtual std::mutex& Mutex() = 0;
  // Takes a ready value (or the close) into the case; false when nothing is ready.
  virtual bool PollLocked() = 0;
  virtual void EnqueueLocked(ChanWaiter* w, int index) = 0;
  // Takes the lock and removes w's entries.
  virtual void Dequeue(ChanWaiter* w) = 0;
  // Calls the handler with what was taken.
  virtual void Run() = 0;
};

template <class T, class F>
class RecvCaseImpl;

}  // namespace internal

// A channel of T. Thread-safe; not copyable or movable (share it by reference or shared_ptr).
template <class T>
class Chan {
 public:
  // capacity 0: unbuffered, a send completes only when a receiver takes the value.
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Delivers v, blocking while the channel is full (unbuffered: until a receiver takes it).
  // kChanClosed when the channel is or gets closed first, ctx's error when ctx ends first (also
  // when it has already ended); v is then not delivered.
  Status Send(const Context& ctx, T v) {
    if (Error err = ctx.Err()) return Unexpected(err);
    internal::ChanWaiter w;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      switch (GiveLocked(v)) {
        case Give::kGiven:
          return {};
        case Give::kClosed:
          return Unexpected(kChanClosed);
        case Give::kFull:
          break;
      }
      sendq_.push_back({&w, &v, &closed});
    }
    if (internal::Await(w, ctx, std::nullopt) == internal::AwaitResult::kFired) {
      AwaitCompleterUnlocked();
      if (closed) return Unexpected(kChanClosed);
      return {};
    }
    DequeueSender(&w);
    return Unexpected(ctx.Err());
  }

  // The next value; nullopt once the channel is closed and drained; ctx's error when ctx ends
  // first (also when it has already ended).
  Result<std::optional<T>> Recv(const Context& ctx) {
    if (Error err = ctx.Err()) return Unexpected(err);
    internal::ChanWaiter w;
    std::optional<T> out;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      switch (TakeLocked(out)) {
        case Take::kTaken:
          return out;
        case Take::kClosed:
          return std::optional<T>();
        case Take::kNone:
          break;
      }
      recvq_.push_back({&w, 0, &out, &closed});
    }
    if (internal::Await(w, ctx, std::nullopt) == internal::AwaitResult::kFired) {
      AwaitCompleterUnlocked();
      if (closed) return std::optional<T>();
      return out;
    }
    DequeueReceiver(&w);
    return Unexpected(ctx.Err());
  }

  // Delivers v when that needs no waiting (a blocked receiver or buffer space). Moves from v
  // only when it returns true; false when the channel is full or closed.
  bool TrySend(T&& v) {
    std::lock_guard lock(mu_);
    return GiveLocked(v) == Give::kGiven;
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // A value that is ready (buffered or offered by a blocked sender), or nullopt: Closed() then
  // tells a drained closed channel from one that is merely empty.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    std::lock_guard lock(mu_);
    TakeLocked(out);
    return out;
  }

  // Closes the channel: blocked and later receivers drain the buffer, then see the close;
  // blocked and later senders get kChanClosed. True when this call closed it.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    for (auto& e : recvq_) {
      std::lock_guard wl(e.w->mu);
      if (!e.w->LiveLocked()) continue;
      *e.closed = true;
      e.w->fired = e.index;
      e.w->cv.notify_all();
    }
    for (auto& e : sendq_) {
      std::lock_guard wl(e.w->mu);
      if (!e.w->LiveLocked()) continue;
      *e.closed = true;
      e.w->fired = 0;
      e.w->cv.notify_all();
    }
    recvq_.clear();
    sendq_.clear();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The number of buffered values.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  template <class U, class F>
  friend class internal::RecvCaseImpl;

  struct RecvEntry {
    internal::ChanWaiter* w;
    int index;
    std::optional<T>* slot;
    bool* closed;
  };
  struct SendEntry {
    internal::ChanWaiter* w;
    T* value;
    bool* closed;
  };
  enum class Give { kGiven, kClosed, kFull };
  enum class Take { kTaken, kClosed, kNone };

  // Caller holds mu_. Moves from v only on kGiven.
  Give GiveLocked(T& v) {
    if (closed_) return Give::kClosed;
    while (!recvq_.empty()) {
      RecvEntry e = recvq_.front();
      recvq_.pop_front();
      std::lock_guard wl(e.w->mu);
      if (!e.w->LiveLocked()) continue;  // a select completed elsewhere, or an abandoned wait
      e.slot->emplace(std::move(v));
      e.w->fired = e.index;
      e.w->cv.notify_all();
      return Give::kGiven;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return Give::kGiven;
    }
    return Give::kFull;
  }

  // Caller holds mu_. Takes the oldest value: the buffer's front (refilled from the first
  // blocked sender), else a blocked sender's value directly.
  Take TakeLocked(std::optional<T>& out) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      while (!sendq_.empty()) {
        SendEntry e = sendq_.front();
        sendq_.pop_front();
        std::lock_guard wl(e.w->mu);
        if (!e.w->LiveLocked()) continue;
        buf_.push_back(std::move(*e.value));
        e.w->fired = 0;
        e.w->cv.notify_all();
        break;
      }
      return Take::kTaken;
    }
    while (!sendq_.empty()) {
      SendEntry e = sendq_.front();
      sendq_.pop_front();
      std::lock_guard wl(e.w->mu);
      if (!e.w->LiveLocked()) continue;
      out.emplace(std::move(*e.value));
      e.w->fired = 0;
      e.w->cv.notify_all();
      return Take::kTaken;
    }
    return closed_ ? Take::kClosed : Take::kNone;
  }

  // The thread that completed our wait still holds mu_ for a moment; taking it once makes sure
  // that thread is done with the channel, so our caller may destroy it as soon as we return.
  void AwaitCompleterUnlocked() { std::lock_guard lock(mu_); }

  void DequeueSender(internal::ChanWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase_if(sendq_, [w](const SendEntry& e) { return e.w == w; });
  }
  void DequeueReceiver(internal::ChanWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase_if(recvq_, [w](const RecvEntry& e) { return e.w == w; });
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> buf_;
  std::deque<RecvEntry> recvq_;
  std::deque<SendEntry> sendq_;
  bool closed_ = false;
};

// One case of a Select; made by RecvCase.
class SelectCase {
 public:
  explicit SelectCase(std::unique_ptr<internal::SelectCaseImpl> impl) : impl_(std::move(impl)) {}
  internal::SelectCaseImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<internal::SelectCaseImpl> impl_;
};

namespace internal {

template <class T, class F>
class RecvCaseImpl final : public SelectCaseImpl {
 public:
  RecvCaseImpl(Chan<T>& ch, F handler) : ch_(ch), handler_(std::move(handler)) {}
  std::mutex& Mutex() override { return ch_.mu_; }
  bool PollLocked() override {
    switch (ch_.TakeLocked(slot_)) {
      case Chan<T>::Take::kTaken:
        return true;
      case Chan<T>::Take::kClosed:
        closed_ = true;
        return true;
      case Chan<T>::Take::kNone:
        break;
    }
    return false;
  }
  void EnqueueLocked(ChanWaiter* w, int index) override {
    ch_.recvq_.push_back({w, index, &slot_, &closed_});
  }
  void Dequeue(ChanWaiter* w) override { ch_.DequeueReceiver(w); }
  void Run() override {
    if (closed_) slot_.reset();
    handler_(std::move(slot_));
  }

 private:
  Chan<T>& ch_;
  F handler_;
  std::optional<T> slot_;
  bool closed_ = false;
};

// Runs the first ready case (starting at a rotating position, so that no case starves), or
// waits for one; see Select.
inline Result<size_t> SelectImpl(const Context& ctx, std::optional<Clock::time_point> deadline,
                                 std::span<const SelectCase> cases) {
  if (Error err = ctx.Err()) return Unexpected(err);
  const size_t n = cases.size();
  // Every channel of the select is locked at once (in address order, so two selects cannot
  // deadlock): no value can arrive between looking at the channels and joining their queues.
  std::vector<std::mutex*> locks;
  locks.reserve(n);
  for (const SelectCase& c : cases) locks.push_back(&c.impl()->Mutex());
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  auto lock_all = [&] {
    for (std::mutex* m : locks) m->lock();
  };
  auto unlock_all = [&] {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
  };

  static thread_local size_t rotation = 0;
  const size_t start = n == 0 ? 0 : rotation++ % n;
  lock_all();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (cases[i].impl()->PollLocked()) {
      unlock_all();
      cases[i].impl()->Run();
      return i;
    }
  }
  if (deadline && Clock::now() >= *deadline) {
    unlock_all();
    return kSelectTimeout;
  }
  ChanWaiter w;
  for (size_t i = 0; i < n; ++i) cases[i].impl()->EnqueueLocked(&w, static_cast<int>(i));
  unlock_all();

  const AwaitResult r = Await(w, ctx, deadline);
  // Taking every channel's lock again also waits out the thread that completed the wait.
  for (const SelectCase& c : cases) c.impl()->Dequeue(&w);
  switch (r) {
    case AwaitResult::kFired:
      cases[w.fired].impl()->Run();
      return static_cast<size_t>(w.fired);
    case AwaitResult::kDone:
      return Unexpected(ctx.Err());
    case AwaitResult::kTimedOut:
      break;
  }
  return kSelectTimeout;
}

}  // namespace internal

// A receive case: when ch yields, handler(std::optional<T>) runs on the selecting thread with
// the value, or with nullopt when ch is closed and drained. The value taken from ch goes to this
// handler and nowhere else.
template <class T, class F>
SelectCase RecvCase(Chan<T>& ch, F handler) {
  return SelectCase(std::make_unique<internal::RecvCaseImpl<T, F>>(ch, std::move(handler)));
}

// Waits until one case is ready, runs its handler and returns its index; ctx's error when ctx
// ends first (also when it has already ended). Of several ready cases one runs, chosen in turn.
inline Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  return internal::SelectImpl(ctx, std::nullopt, std::span(cases.begin(), cases.size()));
}
inline Result<size_t> Select(const Context& ctx, std::span<const SelectCase> cases) {
  return internal::SelectImpl(ctx, std::nullopt, cases);
}
// As Select, but returns kSelectTimeout once the deadline passes with no case ready; a deadline
// already passed makes it a non-blocking poll.
inline Result<size_t> SelectUntil(const Context& ctx, Clock::time_point deadline,
                                  std::initializer_list<SelectCase> cases) {
  return internal::SelectImpl(ctx, deadline, std::span(cases.begin(), cases.size()));
}
inline Result<size_t> SelectUntil(const Context& ctx, Clock::time_point deadline,
                                  std::span<const SelectCase> cases) {
  return internal::SelectImpl(ctx, deadline, cases);
}
inline Result<size_t> SelectFor(const Context& ctx, Duration timeout,
                                std::initializer_list<SelectCase> cases) {
  return SelectUntil(ctx, internal::AddSaturating(Clock::now(), timeout), cases);
}
inline Result<size_t> SelectFor(const Context& ctx, Duration timeout,
                                std::span<const SelectCase> cases) {
  return SelectUntil(ctx, internal::AddSaturating(Clock::now(), timeout), cases);
}

}  // namespace velnor::base
