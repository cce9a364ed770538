#include "lib/base/executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <system_error>
#include <thread>

namespace velnor::base {

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(30);
}  // namespace

struct ThreadPool::State {
  size_t max_threads = 1;
  size_t keep_idle = 0;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::list<std::jthread> threads;
  std::vector<std::list<std::jthread>::iterator> exited;  // to be joined by the next caller
  size_t idle = 0;
  bool closed = false;

  void Run(std::list<std::jthread>::iterator self) {
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      bool got = cv.wait_for(lock, kIdleTimeout, [&] { return closed || !tasks.empty(); });
      --idle;
      if (!tasks.empty()) {
        auto fn = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // what the task held goes before the thread counts as idle
        lock.lock();
        continue;
      }
      if (closed) return;
      if (!got && threads.size() - exited.size() > keep_idle) {
        exited.push_back(self);
        return;
      }
    }
  }

  void ReapLocked() {
    for (auto it : exited) {
      it->join();
      threads.erase(it);
    }
    exited.clear();
  }
};

ThreadPool::ThreadPool(size_t max_threads, size_t keep_idle) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<size_t>(1, max_threads);
  state_->keep_idle = keep_idle;
}

ThreadPool::~ThreadPool() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
    state_->exited.clear();  // joined below with the rest
    threads.swap(state_->threads);
  }
  threads.clear();  // joins; the queue is run first
}

Status ThreadPool::Submit(std::function<void()> fn) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.ReapLocked();
  s.tasks.push_back(std::move(fn));
  if (s.idle >= s.tasks.size() || s.threads.size() >= s.max_threads) {
    s.cv.notify_one();
    return {};
  }
  s.threads.emplace_back();
  auto it = std::prev(s.threads.end());
  try {
    *it = std::jthread([state = state_.get(), it] { state->Run(it); });
  } catch (const std::system_error& e) {
    // Out of threads (or of memory for a stack): the threads there are take the task in turn.
    s.threads.erase(it);
    if (!s.threads.empty()) return {};
    s.tasks.pop_back();
    return Unexpected(Errorf("create thread: %s", e.what()));
  }
  return {};
}

size_t ThreadPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size() - state_->exited.size();
}

SerialExecutor::SerialExecutor(ThreadPool* pool) : pool_(pool), q_(std::make_shared<Queue>()) {}

void SerialExecutor::Post(std::function<void()> fn) const {
  {
    std::lock_guard lock(q_->mu);
    q_->tasks.push_back(std::move(fn));
    if (q_->running) return;
    q_->running = true;
  }
  Submit(pool_, q_);
}

void SerialExecutor::Submit(ThreadPool* pool, const std::shared_ptr<Queue>& q) {
  if (pool->Submit([pool, q] { Drain(pool, q); })) return;
  // No thread to run the queue: it waits, and the next Post tries again.
  std::lock_guard lock(q->mu);
  q->running = false;
}

void SerialExecutor::Drain(ThreadPool* pool, const std::shared_ptr<Queue>& q) {
  std::function<void()> fn;
  {
    std::lock_guard lock(q->mu);
    fn = std::move(q->tasks.front());
    q->tasks.pop_front();
  }
  fn();
  fn = nullptr;
  {
    std::lock_guard lock(q->mu);
    if (q->tasks.empty()) {
      q->running = false;
      return;
    }
  }
  // One task per turn on the pool, so that a busy owner does not keep its thread from others.
  Submit(pool, q);
}

}  // namespace velnor::base
