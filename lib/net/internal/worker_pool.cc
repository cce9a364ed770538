#include "lib/net/internal/worker_pool.h"

#include <algorithm>

namespace velnor::net::internal {

WorkerPool::WorkerPool(size_t max_threads, size_t keep_idle, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<size_t>(max_threads, 1)),
      keep_idle_(keep_idle),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() { Close(); }

WorkerPool::Submitted WorkerPool::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return Submitted::kClosed;
  // Queued tasks are each promised an idle thread; with none left over, a new one must start.
  bool idle_left = idle_ > tasks_.size();
  if (!idle_left && live_ >= max_threads_) return Submitted::kFull;
  tasks_.push_back(std::move(fn));
  if (idle_left) {
    // Woken after the lock is let go, the thread finds it free instead of waiting for it again.
    lock.unlock();
    cv_.notify_one();
    return Submitted::kRunning;
  }
  StartThreadLocked();
  return Submitted::kRunning;
}

WorkerPool::Submitted WorkerPool::Queue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) return Submitted::kClosed;
  tasks_.push_back(std::move(fn));
  if (idle_ >= tasks_.size() || live_ >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return Submitted::kRunning;
  }
  StartThreadLocked();
  return Submitted::kRunning;
}

void WorkerPool::StartThreadLocked() {
  ReapLocked();
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  ++live_;
  it->thread = std::jthread([this, it] { Run(it); });
}

void WorkerPool::ReapLocked() {
  // Threads that ended on their own are joined here (never the calling thread itself).
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || closed_; });
      --idle_;
      if (!woke && idle_ >= keep_idle_) break;
      continue;
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // captured state goes before the thread counts as idle again
    lock.lock();
  }
  --live_;
  self->exited = true;
  cv_.notify_all();
}

void WorkerPool::Close() {
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) w.thread.join();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return live_ - idle_;
}

}  // namespace velnor::net::internal
