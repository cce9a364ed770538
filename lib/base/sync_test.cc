/*
 * Runs WaitGroup and Once against real threads and short sleeps. The WaitGroup tests take waits
 * that end by the count, by a deadline and by a cancel, plus one step below zero in a death test.
 * The Once test releases its callers together, then checks that there was one run and that each
 * caller saw its result.
 */
#include "lib/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsAfterEveryDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  // Counts all eight before a thread starts; if the workers did the counting, Wait could see zero
  // too early.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(WaitGroupTest, WaitWithContextEndsEarly) {
  WaitGroup wg;
  wg.Add();
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  Status s = wg.Wait(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kDeadlineExceeded);

  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  s = wg.Wait(done);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kCanceled);

  // Declared after wg, so it is joined before wg is destroyed.
  std::jthread finisher([&] { wg.Done(); });
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(WaitGroupTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

TEST(OnceTest, RunsExactlyOnceUnderContention) {
  for (int round = 0; round < 20; ++round) {
    Once once;
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    int value = 0;  // written by the one run, read by all callers after Do
    std::atomic<int> saw_value{0};
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
          while (!go) std::this_thread::yield();
          once.Do([&] {
            runs++;
            std::this_thread::sleep_for(1ms);
            // Set after the sleep, so a caller let through during the run would still read 0.
            value = 42;
          });
          // Do returns only after the run has finished, whoever made it.
          if (value == 42) saw_value++;
        });
      }
      go = true;
    }
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_value.load(), 8);
    EXPECT_TRUE(once.Done());
    once.Do([&] { runs++; });
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace velnor::base
