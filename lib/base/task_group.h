// Threads that an object starts and owns: each runs one function; the owner's close (or the
// group's destruction) joins them all.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velnor::base {

// Thread-safe. Threads that have ended are joined when the next one starts, so that a
// long-lived owner does not gather dead threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Joins every thread, also those started while it waits. A task that calls it is left to end
  // on its own (it cannot join itself).
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace velnor::base
