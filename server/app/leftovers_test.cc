// The second sweep of leftover temporaries: its thread ends once it has run, and a sweep whose
// context ends first never runs. The thread count is the process's own, so these tests start no
// other thread and run in a process of their own (one per test file, as ctest runs them).
#include "server/app/internal/leftovers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <unistd.h>

#include "lib/base/files.h"
#include "testing/testutil/eventually.h"

namespace velnor::app {
namespace {

// The threads of this process, as the kernel lists them.
size_t ThreadCount() {
  auto tasks = base::ReadDir("/proc/self/task");
  return tasks ? tasks->size() : 0;
}

TEST(DelayedSweep, ItsThreadEndsOnceItHasRun) {
  // ThreadSanitizer's runtime starts a thread of its own beside the first one the process makes:
  // one made and joined first keeps that out of the count. The kernel wakes a join before it
  // takes the ended thread out of /proc/self/task, so the count waits until it is gone there.
  pid_t joined = 0;
  std::thread([&joined] { joined = gettid(); }).join();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto listed = base::Exists("/proc/self/task/" + std::to_string(joined));
    return listed && !*listed;
  }));
  const size_t before = ThreadCount();
  ASSERT_GT(before, 0u);
  std::atomic<int> runs = 0;
  DelayedSweep sweep(base::Background(), std::chrono::milliseconds(20), [&] { ++runs; });
  ASSERT_TRUE(testutil::Eventually([&] { return runs.load() == 1; }));
  // The object is still there (the service keeps it until shutdown); its thread is not.
  EXPECT_TRUE(testutil::Eventually([&] { return ThreadCount() == before; }))
      << ThreadCount() << " threads, " << before << " before the sweep";
  EXPECT_EQ(runs.load(), 1);
}

TEST(DelayedSweep, EndedContextOrDestructionDropsTheRun) {
  std::atomic<int> runs = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<DelayedSweep> cancelled;
  cancelled.emplace(ctx, std::chrono::hours(1), [&] { ++runs; });
  cancel();
  // Returns at once: the thread saw the context end and left without running.
  cancelled.reset();
  // Destroyed before its time, with its context still live: the destructor ends the wait.
  std::optional<DelayedSweep> destroyed;
  destroyed.emplace(base::Background(), std::chrono::hours(1), [&] { ++runs; });
  destroyed.reset();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace velnor::app
