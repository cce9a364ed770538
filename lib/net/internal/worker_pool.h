// An elastic pool of handler threads: a task never waits for another task to finish, because
// a new thread starts whenever no idle one is left, up to a bound; beyond it a task is refused
// rather than queued (a queued task could wait for ever behind long-lived ones such as
// WebSocket loops). Idle threads beyond a few end after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velnor::net::internal {

class WorkerPool {
 public:
  enum class Submitted { kRunning, kFull, kClosed };

  // At most max_threads threads (at least 1); keep_idle threads stay when idle, others end
  // after idle_timeout without work.
  explicit WorkerPool(size_t max_threads, size_t keep_idle = 4,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();  // Close()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a pool thread (kRunning); kFull when max_threads tasks are running already,
  // kClosed after Close; fn is not run then.
  [[nodiscard]] Submitted Submit(std::function<void()> fn);
  // Runs fn on a pool thread, after the tasks queued before it when max_threads are running
  // (for short tasks only, which no task waits on); kClosed after Close.
  [[nodiscard]] Submitted Queue(std::function<void()> fn);
  // Refuses new tasks, lets queued and running tasks finish, joins every thread.
  void Close();

  size_t threads() const;
  size_t busy() const;

 private:
  struct Worker {
    std::jthread thread;
    bool exited = false;
  };
  void Run(std::list<Worker>::iterator self);
  void ReapLocked();
  // Starts a thread for the tasks queued (lock held).
  void StartThreadLocked();

  const size_t max_threads_;
  const size_t keep_idle_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool closed_ = false;
};

}  // namespace velnor::net::internal
