// Work handed to threads that are shared: an elastic pool of threads, and serial queues over it
// that run one owner's tasks one at a time and in order, holding a thread only while they have
// work (thousands of idle owners then cost no thread).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/base/errors.h"

namespace velnor::base {

// Runs tasks on up to max_threads threads, starting one whenever no idle thread is left; beyond
// the bound tasks wait in order. keep_idle threads stay when idle, others end after a while.
// The destructor runs what is queued and joins every thread.
class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads, size_t keep_idle = 2);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn for a thread. When no thread can be made (the system's limit), fn waits for one
  // that is busy; with none alive it is dropped and the error says why. Never throws.
  Status Submit(std::function<void()> fn);
  // Threads alive now.
  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Tasks of one owner, run one after another in the order they were posted, each on a thread of
// the pool. Copies share the queue. The pool must outlive the tasks posted. A task the pool
// cannot take yet stays queued and goes with the next Post.
class SerialExecutor {
 public:
  explicit SerialExecutor(ThreadPool* pool);
  void Post(std::function<void()> fn) const;

 private:
  struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> tasks;
    bool running = false;  // a task of this queue is on the pool
  };
  static void Drain(ThreadPool* pool, const std::shared_ptr<Queue>& q);
  static void Submit(ThreadPool* pool, const std::shared_ptr<Queue>& q);
  ThreadPool* pool_;
  std::shared_ptr<Queue> q_;
};

}  // namespace velnor::base
