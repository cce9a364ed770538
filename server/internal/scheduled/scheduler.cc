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
  for (auto& [id, e] : entries_) e.next = Next(e.schedule, now, zone_);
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

int Scheduler::Add(const Schedule& s, Job job) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    Entry e{s, std::move(job), base::Time()};
    if (running_) e.next = Next(s, now_(), zone_);
    entries_.emplace(id, std::move(e));
  }
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(int id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(id);
  }
  cv_.notify_all();
}

base::Time Scheduler::NextOf(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? base::Time() : it->second.next;
}

void Scheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    base::Time now = now_();
    std::vector<Job> due;
    base::Time earliest;
    for (auto& [id, e] : entries_) {
      if (e.next.IsZero()) continue;
      if (e.next <= now) {
        due.push_back(e.job);
        e.next = Next(e.schedule, now, zone_);
        if (e.next.IsZero()) continue;
      }
      if (earliest.IsZero() || e.next < earliest) earliest = e.next;
    }
    for (Job& job : due) activations_.Go(std::move(job));
    if (!due.empty()) continue;
    if (earliest.IsZero()) {
      cv_.wait(lock);
    } else {
      // The wall clock may be moved; waking at least once a minute notices that.
      auto wait = std::min<std::chrono::nanoseconds>(earliest.Sub(now), std::chrono::minutes(1));
      cv_.wait_for(lock, wait);
    }
  }
}

}  // namespace velnor::scheduled::cron
