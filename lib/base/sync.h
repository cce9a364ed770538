// WaitGroup and Once (Go's sync.WaitGroup and sync.Once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::base {

// Waits for a set of tasks to finish. Thread-safe.
class WaitGroup {
 public:
  // Adds n (which may be negative) to the count of running tasks. The count going below zero is
  // a programming error and aborts, as it would hide a task that was never waited for.
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero or ctx ends; ctx's error in the latter case.
  Status Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable zero_cv_;
  int64_t count_ = 0;
};

// Runs a function exactly once. Callers that arrive while it runs block until it has returned.
// Calling Do again from inside fn deadlocks, as in Go.
class Once {
 public:
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(fn)();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace velnor::base
