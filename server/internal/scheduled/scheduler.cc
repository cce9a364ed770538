#include "server/internal/scheduled/internal/scheduler.h"

#include <chrono>
#include <vector>

namespace velnor::scheduled::cron {

Scheduler::Scheduler(Zone zone, std::function<base::Time()> now)
    : zone_(zone), now_(now ? std::move(now) : std::function<base::Time()>(base::Time::Now)) {}

Scheduler::~Scheduler() {
  Stop();
  Wait();
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ || stopped_) return;
  running_ = true;
  base::Time now = now_();
  for (auto& [id, e] : entries_) {
    e.next = Next(e.schedule, now, zone_);
    QueueLocked(id, e);
  }
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    running_ = false;
    loop = std::move(loop_);
  }
  cv_.notify_all();
  if (loop.joinable()) loop.join();
}

void Scheduler::Wait() { activations_.JoinAll(); }

bool Scheduler::QueueLocked(int id, const Entry& e) {
  if (e.next.IsZero()) return false;
  auto it = queue_.emplace(e.next, id).first;
  return it == queue_.begin();
}

int Scheduler::Add(const Schedule& s, Job job) {
  int id;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    Entry e{s, std::move(job), base::Time()};
    if (running_) e.next = Next(s, now_(), zone_);
    first = QueueLocked(id, e);
    entries_.emplace(id, std::move(e));
  }
  // Only a new first entry moves the time the loop waits for.
  if (first) cv_.notify_all();
  return id;
}

void Scheduler::Remove(int id) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.next.IsZero()) {
      auto slot = queue_.find(Slot{it->second.next, id});
      first = slot == queue_.begin();
      if (slot != queue_.end()) queue_.erase(slot);
    }
    entries_.erase(it);
  }
  if (first) cv_.notify_all();
}

base::Time Scheduler::NextOf(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? base::Time() : it->second.next;
}

void Scheduler::ClockMoved() {
  // Under the lock, so that the loop either reads the clock after this or is already waiting.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

int64_t Scheduler::Wakeups() {
  std::lock_guard<std::mutex> lock(mu_);
  return wakeups_;
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    ++wakeups_;
    base::Time now = now_();
    std::vector<Job> due;
    while (!queue_.empty() && !(now < queue_.begin()->first)) {
      const int id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      Entry& e = entries_.at(id);
      due.push_back(e.job);
      e.next = Next(e.schedule, now, zone_);
      QueueLocked(id, e);
    }
    if (!due.empty()) {
      // Started without the lock, so that changes need not wait for the threads to start; Stop
      // joins this thread, so none of them starts after Stop returns.
      lock.unlock();
      for (Job& job : due) activations_.Go(std::move(job));
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      cv_.wait(lock);
    } else {
      // The wall clock may be moved; waking at least once a minute notices that.
      auto wait = std::min<std::chrono::nanoseconds>(queue_.begin()->first.Sub(now),
                                                     std::chrono::minutes(1));
      cv_.wait_for(lock, wait);
    }
  }
}

}  // namespace velnor::scheduled::cron
