#include "lib/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "testing/testutil/proc_status.h"

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimerWait = 30s;

TEST(TimerTest, FiresOnce) {
  Chan<int> fired(8);
  Timer t(5ms, [&] { ASSERT_TRUE(fired.TrySend(1)); });
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(fired.Recv(ctx));
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop()) << "nothing left to prevent";
  EXPECT_FALSE(fired.TryRecv());
}

TEST(TimerTest, StopPreventsTheRun) {
  std::atomic<int> runs{0};
  {
    Timer t(1h, [&] { runs++; });
    EXPECT_TRUE(t.Active());
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.Stop());
    EXPECT_FALSE(t.Active());
  }
  // A stopped timer that is reset runs after all.
  Chan<int> fired(1);
  Timer t2([&] { fired.TrySend(1); });
  EXPECT_FALSE(t2.Active());
  EXPECT_FALSE(t2.Reset(1ms));
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(fired.Recv(ctx));
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerTest, ResetPostponesLikeADebounce) {
  // Each change restarts the batch timer; only one batch runs after the last change.
  std::atomic<int> runs{0};
  Chan<int> fired(8);
  Timer t([&] {
    runs++;
    fired.TrySend(1);
  });
  for (int i = 0; i < 20; ++i) t.Reset(1h);
  EXPECT_TRUE(t.Reset(1ms)) << "the previous run was pending";
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(fired.Recv(ctx));
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerTest, DestructorWaitsForARunningCallback) {
  std::atomic<bool> entered{false}, finished{false};
  auto t = std::make_unique<Timer>(0ms, [&] {
    entered = true;
    entered.notify_all();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  entered.wait(false);
  t.reset();
  EXPECT_TRUE(finished.load());
}

TEST(TimerTest, CallbackMayResetOrDestroyItsTimer) {
  // Reset from the callback: a timer that re-arms itself three times.
  Chan<int> fired(8);
  std::atomic<int> runs{0};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>([&] {
    const int n = ++runs;
    fired.TrySend(n);
    if (n < 3) t->Reset(1ms);
  });
  t->Reset(1ms);
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  for (int want = 1; want <= 3; ++want) {
    auto got = fired.Recv(ctx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, want);
  }
  t.reset();

  // Destroyed from inside its own callback: must not deadlock or touch freed memory.
  Chan<int> done(1);
  Timer* self = new Timer([&] {
    delete self;
    done.TrySend(1);
  });
  self->Reset(1ms);
  ASSERT_TRUE(done.Recv(ctx));
}

TEST(TimerTest, SlowCallbackDoesNotDelayOtherTimers) {
  auto release = std::make_shared<Chan<int>>();
  Timer slow(0ms, [release] { (void)release->Recv(Background()); });
  struct Release {
    std::shared_ptr<Chan<int>> ch;
    ~Release() { ch->Close(); }  // before slow's destructor waits for its callback
  } releaser{release};
  Chan<int> fired(1);
  Timer quick(2ms, [&] { fired.TrySend(1); });
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(fired.Recv(ctx)) << "a blocked callback held up another timer";
  // And deadlines still fire while the slow callback runs.
  auto [dctx, dcancel] = WithTimeout(Background(), 2ms);
  ASSERT_TRUE(dctx.WaitFor(kTimerWait));
  EXPECT_EQ(dctx.Err(), kDeadlineExceeded);
}

// Deadlines set together end together: the scheduler hands them over in one go, and the
// runners there are take them one after another. A runner was started for each function the
// runners had not yet taken, which turned a relay's 256 streams timing out at once into as many
// threads, kept for good.
TEST(TimerTest, ABurstOfDeadlinesTakesNoThreadEach) {
  {
    auto warm = WithTimeout(Background(), 0ms);
    (void)warm.first.WaitFor(kTimerWait);
  }
  const int64_t threads_before = testutil::ProcStatusField(0, "Threads");
  constexpr int kDeadlines = 2000;
  const Clock::time_point at = Clock::now() + 50ms;
  std::vector<std::pair<Context, CancelFunc>> deadlines;
  deadlines.reserve(kDeadlines);
  for (int i = 0; i < kDeadlines; ++i) deadlines.push_back(WithDeadline(Background(), at));
  for (auto& [ctx, cancel] : deadlines) {
    ASSERT_TRUE(ctx.WaitFor(kTimerWait));
    EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  }
  EXPECT_LT(testutil::ProcStatusField(0, "Threads") - threads_before, 100);
}

// The shared timer threads at process exit, each case in a child process of its own.
[[noreturn]] void ExitWithPendingTimers() {
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  Timer t(1h, [] {});
  Timer now(0ms, [] {});
  (void)SleepFor(Background(), 5ms);
  std::exit(0);
}

[[noreturn]] void ExitFromACallback() {
  Timer t(0ms, [] { std::exit(3); });
  for (;;) (void)SleepFor(Background(), 1h);
}

[[noreturn]] void ExitWithAStuckCallback() {
  std::atomic<bool> entered{false};
  Timer t(0ms, [&] {
    entered = true;
    entered.notify_all();
    for (;;) (void)SleepFor(Background(), 1h);
  });
  entered.wait(false);
  std::exit(0);
}

TEST(TimerExitTest, ProcessExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Pending timers and deadlines do not hold the exit.
  EXPECT_EXIT(ExitWithPendingTimers(), testing::ExitedWithCode(0), "");
  // exit() from inside a timer callback.
  EXPECT_EXIT(ExitFromACallback(), testing::ExitedWithCode(3), "");
  // A callback stuck at exit delays it only by a grace period.
  EXPECT_EXIT(ExitWithAStuckCallback(), testing::ExitedWithCode(0), "");
}

TEST(TickerTest, TicksUntilStopped) {
  Chan<int> ticks(100);
  std::atomic<int> n{0};
  Ticker t(Background(), 1ms, [&] { ticks.TrySend(++n); });
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  for (int i = 1; i <= 3; ++i) {
    auto got = ticks.Recv(ctx);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, i);
  }
  t.Stop();
  t.Stop();  // harmless twice
}

// Closes a channel when the thread that made it ends.
struct ThreadExitSignal {
  Chan<int>* ch;
  ~ThreadExitSignal() { ch->Close(); }
};

TEST(TickerTest, EndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ticks(100);
  Chan<int> thread_ended;
  Ticker t(ctx, 1ms, [&] {
    thread_local ThreadExitSignal signal{&thread_ended};
    ticks.TrySend(1);
  });
  auto [wait, wcancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(ticks.Recv(wait));
  cancel();
  // The loop's thread must end by itself, before anyone calls Stop.
  auto ended = thread_ended.Recv(wait);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST(TickerTest, StopFromInsideCallback) {
  Chan<int> done(1);
  std::unique_ptr<Ticker> t;
  std::atomic<int> n{0};
  std::atomic<bool> ready{false};
  t = std::make_unique<Ticker>(Background(), 1ms, [&] {
    while (!ready) std::this_thread::yield();
    if (++n == 2) {
      t->Stop();
      done.TrySend(1);
    }
  });
  ready = true;
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(done.Recv(ctx));
  t.reset();
  EXPECT_EQ(n.load(), 2);
}

TEST(TickerTest, ResetRestartsThePeriod) {
  Chan<int> ticks(10);
  Ticker t(Background(), 1h, [&] { ticks.TrySend(1); });
  t.Reset(1ms);
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(ticks.Recv(ctx));
}

TEST(TickerTest, RunAtOnceCallsBeforeTheFirstPeriod) {
  Chan<int> ticks(10);
  Ticker t(Background(), 1h, [&] { ticks.TrySend(1); }, {.run_at_once = true});
  auto [ctx, cancel] = WithTimeout(Background(), kTimerWait);
  ASSERT_TRUE(ticks.Recv(ctx));
}

TEST(TickerTest, RunOnTheCallingThreadEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  const std::thread::id caller = std::this_thread::get_id();
  Ticker::Run(ctx, 1ms, [&, cancel = cancel] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    if (++calls == 3) cancel();
  });
  EXPECT_EQ(calls, 3);
  // With run_at_once the first call comes even though the context has ended.
  Ticker::Run(ctx, 1h, [&] { ++calls; }, {.run_at_once = true});
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace velnor::base
