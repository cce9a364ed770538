// One-shot timers (debounce, delayed work) and periodic tickers (pingers, background loops).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/context.h"

namespace velnor::base {

// Runs a function once after a delay. Callbacks run on the process's shared timer threads: the
// scheduling thread never runs them itself, and a callback that blocks holds up other timers and
// deadlines for 10 ms at most (then another thread takes them). Thread-safe; not copyable.
class Timer {
 public:
  // A stopped timer; Reset arms it.
  explicit Timer(std::function<void()> fn);
  // A timer that runs fn after d.
  Timer(Duration d, std::function<void()> fn);
  // Stops the timer and waits for a callback that is running, unless called from that callback.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Disarms; true when this prevented a run. A callback already running is not waited for.
  bool Stop();
  // Arms the timer to run d from now, replacing any pending run; true when one was pending.
  bool Reset(Duration d);
  // True while a run is pending.
  bool Active() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How a Ticker starts.
struct TickerOptions {
  // The first call comes at once, before the loop looks at its context, rather than one
  // period after the start.
  bool run_at_once = false;
};

// Calls fn every period on a thread of its own until ctx ends or Stop is called. The first call
// comes one period after the start (at once with run_at_once); ticks missed while fn runs long
// are dropped, not queued. The period must be positive. The one way the code runs periodic work.
class Ticker {
 public:
  Ticker(const Context& ctx, Duration period, std::function<void()> fn, TickerOptions opts = {});
  // Stops and joins the thread.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The same loop on the calling thread, for an owner that has a thread already (or must do
  // more on it when the loop ends): returns when ctx ends.
  static void Run(const Context& ctx, Duration period, const std::function<void()>& fn,
                  TickerOptions opts = {});

  // Ends the loop and joins its thread; from inside fn it only ends the loop.
  void Stop();
  // Restarts the period: the next call comes one (new) period from now.
  void Reset(Duration period);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex join_mu_;  // guards thread_ against concurrent Stop calls
  std::jthread thread_;
};

namespace internal {
// The shared timer threads, started on first use and joined at process exit.
// Schedule runs fn at t (at once when t has passed) and returns an id for Unschedule.
uint64_t Schedule(Clock::time_point t, std::function<void()> fn);
// Removes a scheduled function; true when it had not started and now never will.
bool Unschedule(uint64_t id);
}  // namespace internal

}  // namespace velnor::base
