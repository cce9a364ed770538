/*
 * Checks the cancellation tree through its public handles: contexts derived from Background(), the
 * CancelFunc returned with each, deadlines, OnDone registrations and SleepFor. A typical test
 * builds a small tree, ends part of it by a cancel or a deadline, then compares Err() across the
 * nodes by identity, so an error with equal text would not pass. Where other threads take part,
 * joins, atomics and waits settle the state before it is read. The bookkeeping tests count the
 * children a parent still holds.
 */
#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end; never reached unless something is broken.
constexpr auto kLong = 30s;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// The tree is root over a and b, with a1 and a2 under a. Cancelling a must end exactly a, a1 and
// a2.
TEST(ContextTest, CancelPropagatesDownTheTreeOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [b, cancel_b] = WithCancel(root);
  auto [a1, cancel_a1] = WithCancel(a);
  // The hour-long timeout keeps a2's own deadline out of play, so its kCanceled can only come from
  // a.
  auto [a2, cancel_a2] = WithTimeout(a, 1h);

  cancel_a();
  EXPECT_EQ(a.Err(), kCanceled);
  EXPECT_EQ(a1.Err(), kCanceled);
  EXPECT_EQ(a2.Err(), kCanceled);
  EXPECT_FALSE(root.Err()) << "cancelling a child must not touch its parent";
  EXPECT_FALSE(b.Err()) << "nor its siblings";

  cancel_root();
  EXPECT_EQ(root.Err(), kCanceled);
  EXPECT_EQ(b.Err(), kCanceled);
  EXPECT_EQ(a.Err(), kCanceled);
  EXPECT_EQ(root.Err().Message(), "context canceled");
}

// The parent's cancel is over before the child exists and will not be passed down again, so
// creation itself has to take over the parent's error.
TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), kCanceled);
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err(), kCanceled);
}

TEST(ContextTest, CauseIsRecordedAndInherited) {
  const Error cause = NewError("server shutting down");
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel.Cancel(cause);
  EXPECT_EQ(parent.Err(), cause);
  EXPECT_EQ(child.Err(), cause);
  // The first cancel wins.
  cancel();
  EXPECT_EQ(parent.Err(), cause);

  auto [other, cancel_other] = WithCancel(Background());
  // An absent Err() means "live", so an absent cause must be replaced, or the cancelled context
  // would still look live.
  cancel_other.Cancel(Error());
  EXPECT_EQ(other.Err(), kCanceled);
}

TEST(ContextTest, DeadlineFiresWithoutAWaiter) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  // Poll Err only: the deadline must fire on its own, not because someone waits on it.
  const auto give_up = Clock::now() + kLong;
  while (!ctx.Err() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  // If the loop gave up at kLong, Err() is still absent and this fails instead of the test
  // hanging.
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineReachesChildrenAndIsTheEarlier) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = WithCancel(parent);
  // later asked for an hour but reports the parent's 30 ms point; plain has no deadline of its own
  // and reports the same one.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1ms);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // Only later is waited on, so the checks below also require plain and parent to show their error
  // by the time later wakes.
  ASSERT_TRUE(later.WaitFor(kLong));
  EXPECT_EQ(later.Err(), kDeadlineExceeded);
  EXPECT_EQ(plain.Err(), kDeadlineExceeded);
  EXPECT_EQ(parent.Err(), kDeadlineExceeded);
}

// Nothing waits between creation and the check, so the context must be done when WithDeadline
// returns, not once a timer gets to it.
TEST(ContextTest, DeadlineInThePastIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
}

TEST(ContextTest, IntermediateContextHeldByNobodyStillTimesOut) {
  // The timeout context itself is dropped at once; its child must still see the deadline.
  auto [child, cancel] = WithCancel(WithTimeout(Background(), 10ms).first);
  ASSERT_TRUE(child.WaitFor(kLong));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
}

// Adding the largest Duration to the current time would overflow; a sum wrapped into the past
// would make the context done at birth. It is held at the clock's limit instead.
TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  cancel();
  // The context is already done, so even the longest wait returns true at once.
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
}

TEST(ContextTest, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or after Wait() begins, and Wait() has to return in both cases.
  std::jthread t([&] { cancel(); });
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), kCanceled);
}

TEST(ContextTest, OnDoneRunsOnceEvenWhenCancelRaces) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> runs{0};
    auto reg = ctx.OnDone([&] { runs++; });
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { cancel(); });
    // Clearing the vector joins the four threads, so whichever of them ran the callback has
    // finished before the count is read.
    cancellers.clear();
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(ContextTest, OnDoneAfterCancelRunsAtOnceOnThisThread) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A default thread id equals that of no running thread, so the comparison below fails unless the
  // callback set it.
  std::thread::id ran_on;
  int runs = 0;
  auto reg = ctx.OnDone([&] {
    runs++;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(reg.Stop());
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneFiresOnDeadlineAndParentCancel) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [timed, cancel_timed] = WithTimeout(Background(), 5ms);
  std::atomic<int> child_runs{0}, timed_runs{0};
  auto r1 = child.OnDone([&] { child_runs++; });
  auto r2 = timed.OnDone([&] {
    timed_runs++;
    timed_runs.notify_all();
  });
  cancel_parent();
  // The callback runs on the thread that cancels, here this one, so the count can be read without
  // waiting.
  EXPECT_EQ(child_runs.load(), 1);
  // Blocks while the value is 0 and returns at once if the callback has already raised it, so an
  // early deadline is not missed.
  timed_runs.wait(0);  // nobody waits on the context itself: the deadline fires on its own
  EXPECT_EQ(timed.Err(), kDeadlineExceeded);
  // The waiter can wake while the callback is still inside notify_all; Stop() waits for it to
  // return and reports false because it ran.
  EXPECT_FALSE(r2.Stop());
  EXPECT_EQ(timed_runs.load(), 1);
}

TEST(ContextTest, RegistrationStopPreventsTheCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  auto reg = ctx.OnDone([&] { runs++; });
  EXPECT_TRUE(reg.Stop());
  EXPECT_FALSE(reg.Stop());
  {
    // Destroying the registration unregisters too.
    auto gone = ctx.OnDone([&] { runs += 10; });
  }
  cancel();
  // The callbacks add different amounts, so a wrong total tells which one ran: 1 for the stopped
  // one, 10 for the destroyed one, 11 for both.
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, RegistrationStopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, finished{false};
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnDone([&, release] {
    entered = true;
    while (!*release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::jthread canceller([&] { cancel(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // This thread is about to block in Stop(), so another must let the callback go. The 20 ms delay
  // gives Stop() time to meet a callback that is still running.
  std::jthread releaser([release] {
    std::this_thread::sleep_for(20ms);
    *release = true;
  });
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished.load()) << "Stop returned while the callback was still running";
}

TEST(ContextTest, RegistrationStopInsideOwnCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Background());
  // Declared before it is assigned so that the callback can refer to it. The context is still live
  // at the assignment, so reg is filled before the callback runs.
  Context::Registration reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    ran = true;
    EXPECT_FALSE(reg.Stop());
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RegistrationKeepsContextAliveForItsCallback) {
  auto [parent, cancel_parent] = WithCancel(Background());
  int runs = 0;
  // The pair's context and cancel function die with this statement, leaving the registration to
  // keep the node alive and within reach of the parent's cancel.
  Context::Registration reg = WithCancel(parent).first.OnDone([&] { runs++; });
  cancel_parent();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, ShortLivedChildrenDoNotLeak) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<Context> kept;
  for (int i = 0; i < 1000; ++i) {
    // Even rounds make plain children and odd rounds timed ones. Every third is cancelled and kept
    // (334 of 1000, i = 0 to 999), so both kinds leave the parent both by cancel and by being
    // dropped.
    auto [child, cancel] = (i % 2 == 0) ? WithCancel(parent) : WithTimeout(parent, 1h);
    if (i % 3 == 0) {
      cancel();
      kept.push_back(child);  // cancelled but still held: must have left the parent anyway
    }
    // Otherwise dropped without cancel.
  }
  EXPECT_EQ(internal::ChildCount(parent), 0u);
  auto [live, cancel_live] = WithCancel(parent);
  EXPECT_EQ(internal::ChildCount(parent), 1u);
  cancel_live();
  EXPECT_EQ(internal::ChildCount(parent), 0u);
  EXPECT_FALSE(parent.Err());
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  Status s = SleepFor(ctx, 1h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kCanceled);
}

TEST(ContextTest, SleepForCompletes) {
  EXPECT_TRUE(SleepFor(Background(), 1ms));
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  EXPECT_TRUE(SleepFor(ctx, 1ms));
  cancel();
  // Even with nothing to sleep, a context that is already done is reported as an error, not as a
  // completed sleep.
  Status s = SleepFor(ctx, 0ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kCanceled);
}

// Four workers each run 200 rounds in which a very short deadline races a cancel and a Stop(), all
// under one shared root.
TEST(ContextTest, ConcurrentCreationAndCancellation) {
  auto [root, cancel_root] = WithCancel(Background());
  std::atomic<int> callbacks{0}, prevented{0};
  std::vector<std::jthread> workers;
  std::atomic<bool> go{false};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // Timeouts run from 0 to 49 microseconds: i = 10, w = 1 gives 71 % 50 = 21, while i = 0, w
        // = 0 gives 0 and a context that is done at birth.
        auto [c, cancel] = WithTimeout(root, std::chrono::microseconds((i * 7 + w) % 50));
        auto reg = c.OnDone([&] { callbacks++; });
        if (i % 2) cancel();
        EXPECT_TRUE(c.WaitFor(kLong));
        // The callback may not have run yet when the wait returns; Stop then prevents it.
        if (reg.Stop()) prevented++;
      }
    });
  }
  go = true;
  workers.clear();
  // Each of the 4 * 200 registrations must end in exactly one way, run or prevented. A sum below
  // 800 means a lost callback, one above it a callback that ran although Stop() returned true.
  EXPECT_EQ(callbacks.load() + prevented.load(), 800);
  EXPECT_EQ(internal::ChildCount(root), 0u);
}

}  // namespace
}  // namespace velnor::base
