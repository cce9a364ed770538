/*
 * Keeps the running threads in a list under a mutex but joins them outside it, so tasks may call
 * Go while another thread waits for them. Each thread sets its done flag last, so a later Go can
 * join it with little delay.
 */
#include "lib/base/task_group.h"

namespace velnor::base {

bool TaskGroup::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;  // declared before the lock: joined after it is released
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::JoinAll() {
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // Takes the whole list, then looks again, as joined tasks may have added more.
      all.swap(tasks_);
    }
    for (Task& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  JoinAll();
}

}  // namespace velnor::base
