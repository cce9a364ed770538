#include "lib/net/internal/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velnor::net::internal {
namespace {

// Submit refuses a task once every thread is busy; Queue keeps it for the first thread free, so
// that every queued task runs, never more at once than the pool's threads.
TEST(WorkerPool, QueuedTasksWaitForAThreadAndAllRun) {
  constexpr size_t kThreads = 2;
  constexpr int kTasks = 20;
  WorkerPool pool(kThreads, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0, done = 0;
  auto task = [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
    ++done;
    cv.notify_all();
  };
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(pool.Queue(task), WorkerPool::Submitted::kRunning);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == static_cast<int>(kThreads); });
  }
  EXPECT_EQ(pool.Submit(task), WorkerPool::Submitted::kFull);
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done == kTasks; });
  EXPECT_EQ(most, static_cast<int>(kThreads));
  lock.unlock();
  pool.Close();
  EXPECT_EQ(pool.Queue(task), WorkerPool::Submitted::kClosed);
}

}  // namespace
}  // namespace velnor::net::internal
