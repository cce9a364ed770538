// The cron scheduler: entries of a schedule and a job each, one waiting thread that starts every
// due activation on a thread of its own, entries added and removed while it runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "server/internal/scheduled/internal/cron.h"

namespace velnor::scheduled::cron {

class Scheduler {
 public:
  using Job = std::function<void()>;
  // Schedules without a zone of their own match in zone; now is the clock.
  Scheduler(Zone zone, std::function<base::Time()> now);
  // Stops and waits for the running activations.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // No activation starts after Stop returns; Wait then waits for those still running.
  void Stop();
  void Wait();

  // The entry's id (positive).
  int Add(const Schedule& s, Job job);
  void Remove(int id);
  // The next activation of the entry; the zero time when it has none or is unknown.
  base::Time NextOf(int id);

 private:
  struct Entry {
    Schedule schedule;
    Job job;
    base::Time next;  // zero: never
  };
  void Loop();

  const Zone zone_;
  const std::function<base::Time()> now_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<int, Entry> entries_;
  int next_id_ = 1;
  bool running_ = false;
  bool stopped_ = false;
  std::thread loop_;
  base::TaskGroup activations_;  // the running jobs
};

}  // namespace velnor::scheduled::cron
