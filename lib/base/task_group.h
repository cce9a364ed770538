// Threads that an object starts and owns: each runs one function; the owner's close (or the
// group's destruction) joins them all. Every object that runs work on threads of its own holds
// one of these rather than a list of threads.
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

  // Runs fn on a thread of its own; false, and fn is dropped unrun, once Close has been called.
  bool Go(std::function<void()> fn);
  // Joins every thread, also those started while it waits. A task that calls it is left to end
  // on its own (it cannot join itself).
  void JoinAll();
  // Refuses new work from now on, then joins every thread as JoinAll does. Safe to call again.
  void Close();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_ and closed_
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace velnor::base
