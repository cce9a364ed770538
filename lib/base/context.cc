/*
 * Carries cancellation and deadlines down a tree of contexts. The With functions make a node for
 * the new context; a context without a node is Background, which never ends. A CancelFunc, a timer
 * and a parent's end all go through CancelState, which records the error, marks the node done,
 * wakes waiters, ends the children and then runs the callbacks. A child owns its parent, while the
 * parent's child list, the timer and the CancelFunc refer to nodes weakly, so they do not keep a
 * dropped context alive.
 */
#include "lib/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/timer.h"

namespace velnor::base {

const Error kCanceled = NewError("context canceled");
const Error kDeadlineExceeded = NewError("context deadline exceeded");

namespace internal {

class ContextState {
 public:
  ~ContextState() {
    if (timer_id_ != 0) Unschedule(timer_id_);
    if (parent_) {
      std::lock_guard lock(parent_->mu_);
      parent_->children_.erase(id_in_parent_);
    }
  }

  std::mutex mu_;
  std::condition_variable done_cv_;      // waiters for the end of the context
  std::condition_variable callback_cv_;  // waiters for a running callback to return
  // Set once, under mu_, after err_; err_ never changes afterwards, so Err reads it unlocked.
  std::atomic<bool> done_{false};
  Error err_;
  std::optional<Clock::time_point> deadline_;
  // Children keep their parent alive (a child's deadline or cancel must still reach through an
  // intermediate context nobody else holds); parents refer to children weakly.
  std::shared_ptr<ContextState> parent_;
  uint64_t id_in_parent_ = 0;
  // Shared by children and callbacks. It starts at 1, so 0 is free to mean no running callback and
  // an empty registration.
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t running_callback_ = 0;
  std::thread::id running_thread_;
  uint64_t timer_id_ = 0;
};

namespace {

void RunCallbacks(ContextState& s) {
  // One at a time, taking each out under the lock, so that a Stop for a callback not yet run
  // still prevents it and a Stop for the running one can wait for it.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s.mu_);
      if (s.callbacks_.empty()) break;
      // Ids only grow, so the first map entry is the oldest registration and callbacks run in the
      // order they were added.
      auto it = s.callbacks_.begin();
      s.running_callback_ = it->first;
      s.running_thread_ = std::this_thread::get_id();
      fn = std::move(it->second);
      s.callbacks_.erase(it);
    }
    fn();
    fn = nullptr;  // its captures go before anyone is told it has returned
    {
      std::lock_guard lock(s.mu_);
      s.running_callback_ = 0;
      s.running_thread_ = {};
    }
    s.callback_cv_.notify_all();
  }
}

void CancelState(const std::shared_ptr<ContextState>& s, const Error& err, bool leave_parent) {
  std::unordered_map<uint64_t, std::weak_ptr<ContextState>> children;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(s->mu_);
    // The first end wins: a later cancel or timer returns here and leaves the error as it was.
    if (s->done_.load(std::memory_order_relaxed)) return;
    s->err_ = err;
    // Taking the whole map lets the children be ended after the lock is released. They are told
    // not to leave the parent, since their entries are already gone from its list.
    children.swap(s->children_);
    timer_id = std::exchange(s->timer_id_, 0);
    if (leave_parent && s->parent_) {
      // Leaves the parent before anyone can see it done. Locks go child then parent; nothing
      // takes them the other way round.
      std::lock_guard parent_lock(s->parent_->mu_);
      s->parent_->children_.erase(s->id_in_parent_);
    }
    s->done_.store(true, std::memory_order_release);
  }
  s->done_cv_.notify_all();
  if (timer_id != 0) Unschedule(timer_id);
  for (auto& [id, weak] : children) {
    if (auto child = weak.lock()) CancelState(child, err, false);
  }
  RunCallbacks(*s);
}

}  // namespace

Clock::time_point AddSaturating(Clock::time_point t, Duration d) {
  using Rep = Clock::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep add = std::chrono::duration_cast<Clock::duration>(d).count();
  Rep sum;
  // A huge timeout added to the current time would overflow; it becomes time_point::max() instead,
  // and an overflow below the range becomes min().
  if (__builtin_add_overflow(base, add, &sum)) {
    return add > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

size_t ChildCount(const Context& ctx) {
  if (!ctx.state()) return 0;
  std::lock_guard lock(ctx.state()->mu_);
  size_t n = 0;
  for (auto& [id, weak] : ctx.state()->children_) n += weak.expired() ? 0 : 1;
  return n;
}

}  // namespace internal

using internal::ContextState;

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static CancelFunc MakeCancel(const std::shared_ptr<ContextState>& s) {
    CancelFunc f;
    f.state_ = s;
    return f;
  }
  static const std::weak_ptr<ContextState>& Weak(const CancelFunc& f) { return f.state_; }
};

// ---- Context ----

Context::Context() = default;

Error Context::Err() const {
  // The acquire load pairs with the release store in CancelState, so a true flag means err_ is
  // fully written.
  if (!state_ || !state_->done_.load(std::memory_order_acquire)) return Error();
  return state_->err_;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline_;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu_);
  state_->done_cv_.wait(lock, [&] { return state_->done_.load(std::memory_order_relaxed); });
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu_);
  return state_->done_cv_.wait_until(lock, t,
                                     [&] { return state_->done_.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(internal::AddSaturating(Clock::now(), d));
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_ || !fn) return reg;
  {
    std::lock_guard lock(state_->mu_);
    if (!state_->done_.load(std::memory_order_relaxed)) {
      reg.state_ = state_;
      reg.id_ = state_->next_id_++;
      state_->callbacks_.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Already ended: fn runs on the caller's thread, after the lock is gone, and the empty
  // registration returned has nothing to stop.
  fn();
  return reg;
}

// ---- Registration ----

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Stop(); }

// A callback still in the map is erased and will not run, which gives true. A running one is
// waited for and a finished one needs no wait; both give false. A Stop made from inside a callback
// does not wait, as it could be waiting for itself. The caller must not hold a lock that the
// callback needs.
bool Context::Registration::Stop() {
  if (!state_) return false;
  bool prevented = false;
  {
    std::unique_lock lock(state_->mu_);
    if (state_->callbacks_.erase(id_) > 0) {
      prevented = true;
    } else if (state_->running_thread_ != std::this_thread::get_id()) {
      state_->callback_cv_.wait(lock, [&] { return state_->running_callback_ != id_; });
    }
  }
  // Released outside the lock: this may be the last reference to the node.
  state_.reset();
  id_ = 0;
  return prevented;
}

// ---- CancelFunc ----

void CancelFunc::operator()() const { Cancel(Error()); }

void CancelFunc::Cancel(const Error& cause) const {
  if (auto s = state_.lock()) internal::CancelState(s, cause ? cause : kCanceled, true);
}

// ---- constructors ----

Context Background() { return Context(); }

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent,
                                       std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  s->deadline_ = deadline;
  const auto& p = parent.state();
  if (!p) return s;
  // The earlier deadline wins: a parent ending in 5s and a child asking for 10s gives 5s. A child
  // without one takes the parent's.
  if (p->deadline_ && (!s->deadline_ || *p->deadline_ <= *s->deadline_))
    s->deadline_ = p->deadline_;
  // Checking done_ and adding the child under one lock means that a parent ending at the same
  // moment is either seen here or finds the child in its list.
  std::lock_guard lock(p->mu_);
  if (p->done_.load(std::memory_order_relaxed)) {
    // Born cancelled; no one else can see it yet.
    s->err_ = p->err_;
    s->done_.store(true, std::memory_order_release);
    return s;
  }
  s->parent_ = p;
  s->id_in_parent_ = p->next_id_++;
  p->children_.emplace(s->id_in_parent_, s);
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  return {ContextAccess::Make(s), ContextAccess::MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent's end reaches this child in time, so it needs no timer of its own.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto s = NewChild(parent, deadline);
  if (Clock::now() >= deadline) {
    // If the parent had already ended, the node keeps the parent's error, because CancelState
    // leaves a done node alone.
    internal::CancelState(s, kDeadlineExceeded, true);
  } else {
    // Held across Schedule so that a timer firing at once cannot mark the node done before
    // timer_id_ is stored. The node may already be done through its parent, and then no timer is
    // set.
    std::lock_guard lock(s->mu_);
    if (!s->done_.load(std::memory_order_relaxed)) {
      std::weak_ptr<ContextState> weak = s;
      s->timer_id_ = internal::Schedule(deadline, [weak] {
        if (auto st = weak.lock()) internal::CancelState(st, kDeadlineExceeded, true);
      });
    }
  }
  return {ContextAccess::Make(s), ContextAccess::MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, internal::AddSaturating(Clock::now(), timeout));
}

Status SleepFor(const Context& ctx, Duration d) {
  // WaitFor gives true when the context has ended, and its error is passed on; a full sleep gives
  // success.
  if (ctx.WaitFor(d)) return Unexpected(ctx.Err());
  return {};
}

}  // namespace velnor::base
