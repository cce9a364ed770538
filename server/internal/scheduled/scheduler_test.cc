// The cron scheduler alone: activations on threads of their own, entries added and removed
// while it runs, and a stop after which nothing starts while the running ones are waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "server/internal/scheduled/internal/cron.h"
#include "server/internal/scheduled/internal/scheduler.h"
#include "testing/testutil/eventually.h"

namespace velnor::scheduled::cron {
namespace {

// The wall clock moved so that a minute begins a second after the test starts.
std::function<base::Time()> ClockBeforeMinute() {
  const auto offset = base::Time::FromUnix(1797530699).Sub(base::Time::Now());
  return [offset] { return base::Time::Now().Add(offset); };
}

TEST(CronScheduler, RunsDueEntriesAndWaitsForThemAfterStop) {
  Scheduler sched(nullptr, ClockBeforeMinute());
  auto every_minute = Parse("* * * * *");
  auto never = Parse("0 0 30 2 *");
  ASSERT_TRUE(every_minute && never);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0}, removed_ran{0}, never_ran{0};
  sched.Start();
  // Added while it runs: the next activation is computed at once.
  const int id = sched.Add(*every_minute, [&] {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ++finished;
  });
  const int gone = sched.Add(*every_minute, [&] { ++removed_ran; });
  const int zero = sched.Add(*never, [&] { ++never_ran; });
  EXPECT_EQ(sched.NextOf(id).Unix() % 60, 0);
  EXPECT_TRUE(sched.NextOf(zero).IsZero());
  sched.Remove(gone);

  // Should the machine be slow enough to add the entry after that minute began, the activation
  // comes a minute later.
  ASSERT_TRUE(testutil::Eventually([&] { return started.load() == 1; }, std::chrono::seconds(150)));
  sched.Stop();
  auto waited = std::async(std::launch::async, [&] { sched.Wait(); });
  // Stopped with the activation still running: Wait waits for it.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  waited.get();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(removed_ran.load(), 0);
  EXPECT_EQ(never_ran.load(), 0);
}

}  // namespace
}  // namespace velnor::scheduled::cron
