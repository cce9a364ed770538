// The cron scheduler: entries of a schedule and a job each, one waiting thread that starts every
// due activation on a thread of its own, entries added and removed while it runs.
//
// The entries wait in order of their next activation, so that an addition, a removal and a
// firing cost a step in that order (logarithmic in the count), and the waiting thread sleeps
// until the first of them: it is woken only when a change puts another entry first.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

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
  // For a clock that jumps (a test's, a wall clock set by hand): the waiting thread reads it
  // again now rather than at its next wake-up.
  void ClockMoved();
  // How many times the waiting thread has woken (a test's and a benchmark's view of its cost).
  int64_t Wakeups();

 private:
  struct Entry {
    Schedule schedule;
    Job job;
    base::Time next;  // zero: never
  };
  // An entry in the waiting order: its next activation, then its id.
  using Slot = std::pair<base::Time, int>;
  struct SlotOrder {
    bool operator()(const Slot& a, const Slot& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;
    }
  };
  // Puts the entry in the waiting order; true when it is now the first.
  bool QueueLocked(int id, const Entry& e);
  void Loop();

  const Zone zone_;
  const std::function<base::Time()> now_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<int, Entry> entries_;
  std::set<Slot, SlotOrder> queue_;  // the entries that have a next activation
  int next_id_ = 1;
  bool running_ = false;
  bool stopped_ = false;
  int64_t wakeups_ = 0;
  std::thread loop_;
  base::TaskGroup activations_;  // the running jobs
};

}  // namespace velnor::scheduled::cron
