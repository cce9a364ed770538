#include "lib/base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velnor::base {

namespace internal {
namespace {

// How long a due function waits for a runner before another one starts, and how many runners
// start at once, without that wait.
constexpr auto kSlowCallback = std::chrono::milliseconds(10);
constexpr size_t kPromptRunners = 2;

// One scheduling thread keeps the pending functions in time order and hands each due one to a
// runner thread. Another runner starts only when a due function has waited kSlowCallback with
// every runner inside a callback: a burst of functions due at once (thousands of deadlines set
// together) is run by the runners there are, one after another, rather than by a new thread
// each, while a callback that blocks still holds up the others only that long. The threads
// start on first use and are joined at exit; the object itself is never freed, so a timer or
// context destroyed during static destruction still finds it.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* const service = new TimerService;
    static const ShutdownAtExit shutdown{service};
    return *service;
  }

  uint64_t Schedule(Clock::time_point t, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    const uint64_t id = next_id_++;
    queue_.emplace(t, id);
    entries_.emplace(id, Entry{t, std::move(fn)});
    if (!scheduler_.joinable()) {
      scheduler_ = std::jthread([this] { SchedulerLoop(); });
    } else if (t < wake_at_) {
      // Only a function due before the scheduler wakes anyway needs it woken: one scheduled and
      // dropped again before its time (a deadline of an operation that ended first, the common
      // case) then costs the scheduler nothing while an earlier wake-up is pending.
      schedule_cv_.notify_one();
    }
    return id;
  }

  bool Unschedule(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    queue_.erase({it->second.when, id});
    dropped = std::move(it->second.fn);
    entries_.erase(it);
    return true;
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::function<void()> fn;
  };
  // A due function and since when it waits for a runner.
  struct Ready {
    Clock::time_point since;
    std::function<void()> fn;
  };
  struct Runner;
  struct ShutdownAtExit {
    TimerService* service;
    ~ShutdownAtExit() { service->Shutdown(); }
  };

  void SchedulerLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      size_t handed = 0;
      while (!queue_.empty() && queue_.begin()->first <= now) {
        const uint64_t id = queue_.begin()->second;
        queue_.erase(queue_.begin());
        auto it = entries_.find(id);
        ready_.push_back(Ready{now, std::move(it->second.fn)});
        entries_.erase(it);
        ++handed;
      }
      if (handed == 1) work_cv_.notify_one();
      if (handed > 1) work_cv_.notify_all();
      if (!ready_.empty() && idle_ == 0 &&
          (runners_.size() < kPromptRunners || now - ready_.front().since >= kSlowCallback)) {
        StartRunner();
        continue;
      }
      // Until the next due time, or until the oldest waiting function's wait for a runner ends.
      std::optional<Clock::time_point> wake;
      if (!queue_.empty()) wake = queue_.begin()->first;
      if (!ready_.empty() && idle_ == 0) {
        const Clock::time_point grace_ends = ready_.front().since + kSlowCallback;
        wake = wake ? std::min(*wake, grace_ends) : grace_ends;
      }
      // Also when the entry is dropped meanwhile: the scheduler then wakes for nothing once,
      // rather than once for every entry scheduled and dropped before it.
      wake_at_ = wake.value_or(Clock::time_point::max());
      if (wake) {
        schedule_cv_.wait_until(lock, *wake);
      } else {
        schedule_cv_.wait(lock);
      }
    }
  }

  // Under mu_. The new runner counts as idle until it takes a function.
  void StartRunner() {
    ++idle_;
    auto runner = std::make_unique<Runner>();
    Runner* r = runner.get();
    runner->thread = std::jthread([this, r] { RunnerLoop(r); });
    runners_.push_back(std::move(runner));
  }

  struct Runner {
    std::jthread thread;
    bool busy = false;  // guarded by mu_
  };

  // idle_ counts the runners not running a function; each of them takes one from ready_.
  void RunnerLoop(Runner* self) {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::function<void()> fn = std::move(ready_.front().fn);
      ready_.pop_front();
      --idle_;
      // The last free runner took this one and more wait: the scheduler times their wait.
      if (idle_ == 0 && !ready_.empty()) schedule_cv_.notify_one();
      self->busy = true;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      self->busy = false;
      ++idle_;
      if (stopping_) idle_cv_.notify_all();
    }
  }

  // At exit: pending functions are dropped, the threads are joined. A function still running
  // gets a grace period; a runner stuck beyond it is left to the process's end rather than
  // holding the exit forever.
  void Shutdown() {
    std::vector<std::jthread> threads;
    std::unordered_map<uint64_t, Entry> entries;
    std::deque<Ready> ready;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      entries.swap(entries_);
      ready.swap(ready_);
      queue_.clear();
      schedule_cv_.notify_all();
      work_cv_.notify_all();
      auto busy = [&] {
        for (auto& r : runners_) {
          if (r->busy && r->thread.get_id() != std::this_thread::get_id()) return true;
        }
        return false;
      };
      idle_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return !busy(); });
      if (scheduler_.joinable()) threads.push_back(std::move(scheduler_));
      for (auto& r : runners_) {
        // A runner still busy, or the one calling exit() from a callback (it cannot join
        // itself), ends with the process.
        if (r->busy) {
          r->thread.detach();
        } else {
          threads.push_back(std::move(r->thread));
        }
      }
      // Runner records stay allocated: a detached runner still refers to its own.
    }
  }

  std::mutex mu_;
  std::condition_variable schedule_cv_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::set<std::pair<Clock::time_point, uint64_t>> queue_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::deque<Ready> ready_;
  size_t idle_ = 0;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::jthread scheduler_;
  // When the scheduler wakes from its wait next (the time of the earliest entry when it began
  // to wait); guarded by mu_, which it holds whenever it is not waiting.
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool stopping_ = false;
  uint64_t next_id_ = 1;
};

}  // namespace

uint64_t Schedule(Clock::time_point t, std::function<void()> fn) {
  return TimerService::Get().Schedule(t, std::move(fn));
}

bool Unschedule(uint64_t id) { return id != 0 && TimerService::Get().Unschedule(id); }

}  // namespace internal

// ---- Timer ----

// Shared with the scheduled functions, which may outlive the Timer by a moment; a generation
// number tells a stale run (one replaced by Reset or Stop) from the current one.
struct Timer::State {
  std::mutex mu;
  std::condition_variable idle_cv;
  std::function<void()> fn;
  uint64_t generation = 0;
  uint64_t scheduled = 0;
  bool armed = false;
  std::vector<std::thread::id> running;  // threads inside fn

  static void Fire(const std::weak_ptr<State>& weak, uint64_t generation) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (!s->armed || s->generation != generation) return;
      s->armed = false;
      s->scheduled = 0;
      s->running.push_back(std::this_thread::get_id());
    }
    s->fn();
    {
      std::lock_guard lock(s->mu);
      s->running.erase(std::find(s->running.begin(), s->running.end(), std::this_thread::get_id()));
    }
    s->idle_cv.notify_all();
  }

  // Caller holds mu.
  bool DisarmLocked() {
    const bool was = armed;
    armed = false;
    ++generation;
    internal::Unschedule(std::exchange(scheduled, 0));
    return was;
  }
};

Timer::Timer(std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
}

Timer::Timer(Duration d, std::function<void()> fn) : Timer(std::move(fn)) { Reset(d); }

Timer::~Timer() {
  std::function<void()> fn;
  {
    std::unique_lock lock(state_->mu);
    state_->DisarmLocked();
    auto& running = state_->running;
    if (std::find(running.begin(), running.end(), std::this_thread::get_id()) != running.end()) {
      // Destroyed from its own callback: fn is still executing and goes with the state.
      return;
    }
    state_->idle_cv.wait(lock, [&] { return state_->running.empty(); });
    fn = std::move(state_->fn);
  }
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

bool Timer::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  const bool was = state_->DisarmLocked();
  state_->armed = true;
  std::weak_ptr<State> weak = state_;
  const uint64_t generation = state_->generation;
  state_->scheduled = internal::Schedule(internal::AddSaturating(Clock::now(), d),
                                         [weak, generation] { State::Fire(weak, generation); });
  return was;
}

bool Timer::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->armed;
}

// ---- Ticker ----

struct Ticker::State {
  std::mutex mu;
  std::condition_variable cv;
  Duration period;
  bool stop = false;
  bool reset = false;
  std::function<void()> fn;

  void Loop(const Context& ctx, TickerOptions opts) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    });
    if (opts.run_at_once) fn();
    std::unique_lock lock(mu);
    Clock::time_point next = internal::AddSaturating(Clock::now(), period);
    while (!stop) {
      if (cv.wait_until(lock, next, [&] { return stop || reset; })) {
        if (stop) break;
        reset = false;
        next = internal::AddSaturating(Clock::now(), period);
        continue;
      }
      lock.unlock();
      fn();
      lock.lock();
      // Keep to the original schedule, skipping the ticks that fn's run overlapped.
      const auto now = Clock::now();
      next = internal::AddSaturating(next, period);
      if (next <= now) {
        next = period > Duration::zero()
                   ? internal::AddSaturating(next, ((now - next) / period + 1) * period)
                   : now;
      }
    }
  }
};

Ticker::Ticker(const Context& ctx, Duration period, std::function<void()> fn, TickerOptions opts)
    : state_(std::make_shared<State>()) {
  state_->period = period;
  state_->fn = std::move(fn);
  // The thread holds the state, not the Ticker, so it is safe even if the Ticker goes first.
  thread_ = std::jthread([s = state_, ctx, opts] { s->Loop(ctx, opts); });
}

void Ticker::Run(const Context& ctx, Duration period, const std::function<void()>& fn,
                 TickerOptions opts) {
  State s;
  s.period = period;
  s.fn = fn;
  s.Loop(ctx, opts);
}

Ticker::~Ticker() {
  Stop();
  // Destroyed from its own callback: the loop ends by itself right after fn returns and touches
  // only the shared state.
  if (thread_.joinable()) thread_.detach();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  std::lock_guard lock(join_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Ticker::Reset(Duration period) {
  {
    std::lock_guard lock(state_->mu);
    state_->period = period;
    state_->reset = true;
  }
  state_->cv.notify_all();
}

}  // namespace velnor::base
