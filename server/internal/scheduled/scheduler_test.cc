// The cron scheduler alone: activations on threads of their own, entries added and removed
// while it runs, and a stop after which nothing starts while the running ones are waited for;
// firings in the order of their times, changes of the first entry, and a crowd due at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/scheduled/internal/cron.h"
#include "server/internal/scheduled/internal/scheduler.h"
#include "server/internal/scheduled/internal/test_clock.h"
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

// 2026-12-17 at hh:mm UTC, plus ms milliseconds.
base::Time At(int hh, int mm, int ms = 0) {
  return base::Time::FromUnix(1797465600 + hh * 3600 + mm * 60).Add(std::chrono::milliseconds(ms));
}

// What the jobs saw: for each name, the clock's time at every run.
class Firings {
 public:
  Scheduler::Job Job(const std::string& name, TestClock* clock) {
    return [this, name, clock] {
      std::lock_guard<std::mutex> lock(mu_);
      runs_[name].push_back(clock->Now());
    };
  }
  std::vector<base::Time> Of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_[name];
  }
  size_t Count(const std::string& name) { return Of(name).size(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<base::Time>> runs_;
};

Schedule Daily(int hh, int mm) {
  auto s = Parse(std::to_string(mm) + " " + std::to_string(hh) + " * * *");
  EXPECT_TRUE(s.has_value());
  return s ? *s : Schedule{};
}

// A limit well under the loop's one-minute wake-up: a wake-up that a change failed to cause
// shows as a time-out rather than as a late success.
constexpr auto kPrompt = std::chrono::seconds(20);

class SchedulerOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(At(18, 4, 59000)); }
  // Moves the clock and tells the loop, then waits until the name has run n times.
  bool MoveAndSee(base::Time t, const std::string& name, size_t n = 1) {
    clock_.Set(t);
    sched_.ClockMoved();
    return testutil::Eventually([&] { return firings_.Count(name) >= n; }, kPrompt);
  }

  TestClock clock_{base::Time()};
  Scheduler sched_{nullptr, [this] { return clock_.Now(); }};
  Firings firings_;
};

// Entries fire at their own minutes whatever order they were added in; an entry removed while
// it is first never fires, and the loop goes on to the one after it.
TEST_F(SchedulerOrderTest, FiresInTheOrderOfTheirTimesAndSkipsARemovedFirst) {
  sched_.Add(Daily(18, 7), firings_.Job("c", &clock_));
  const int removed = sched_.Add(Daily(18, 6), firings_.Job("removed", &clock_));
  sched_.Add(Daily(18, 5), firings_.Job("a", &clock_));
  sched_.Add(Daily(18, 8), firings_.Job("d", &clock_));
  sched_.Start();
  EXPECT_EQ(sched_.NextOf(removed), At(18, 6));

  ASSERT_TRUE(MoveAndSee(At(18, 5), "a"));
  sched_.Remove(removed);  // the first entry now
  EXPECT_TRUE(sched_.NextOf(removed).IsZero());
  ASSERT_TRUE(MoveAndSee(At(18, 7), "c"));
  ASSERT_TRUE(MoveAndSee(At(18, 8), "d"));
  sched_.Stop();
  sched_.Wait();

  const struct {
    const char* name;
    std::vector<base::Time> runs;
  } want[] = {{"a", {At(18, 5)}}, {"removed", {}}, {"c", {At(18, 7)}}, {"d", {At(18, 8)}}};
  for (const auto& w : want) EXPECT_EQ(firings_.Of(w.name), w.runs) << w.name;
}

// An edit of an entry is its removal and a new addition. Moved earlier, before the one that was
// first, it wakes the loop, which then fires it at its new time (the clock is not announced:
// only the edit can have moved the wake-up). Moved later, it fires at its new time only.
TEST_F(SchedulerOrderTest, AnEditThatMovesAnEntryWakesTheLoopForItsNewTime) {
  const int early = sched_.Add(Daily(18, 6), firings_.Job("later", &clock_));
  sched_.Add(Daily(18, 30), firings_.Job("anchor", &clock_));
  const int late = sched_.Add(Daily(18, 40), firings_.Job("earlier", &clock_));
  sched_.Start();
  // Ten milliseconds before 18:06; the loop waits for the first entry, 18:06.
  clock_.Set(At(18, 5, 59990));
  sched_.ClockMoved();

  const int64_t woken = sched_.Wakeups();
  sched_.Remove(early);
  const int moved_later = sched_.Add(Daily(18, 31), firings_.Job("later", &clock_));
  // The loop has taken in the removal of its first entry and now waits for 18:30.
  ASSERT_TRUE(testutil::Eventually([&] { return sched_.Wakeups() > woken; }));
  sched_.Remove(late);
  const int moved_earlier = sched_.Add(Daily(18, 6), firings_.Job("earlier", &clock_));
  EXPECT_EQ(sched_.NextOf(moved_later), At(18, 31));
  EXPECT_EQ(sched_.NextOf(moved_earlier), At(18, 6));

  clock_.Set(At(18, 6));  // not announced
  ASSERT_TRUE(testutil::Eventually([&] { return firings_.Count("earlier") == 1; }, kPrompt));
  ASSERT_TRUE(MoveAndSee(At(18, 30), "anchor"));
  ASSERT_TRUE(MoveAndSee(At(18, 31), "later"));
  sched_.Stop();
  sched_.Wait();
  EXPECT_EQ(firings_.Of("earlier"), std::vector<base::Time>{At(18, 6)});
  EXPECT_EQ(firings_.Of("later"), std::vector<base::Time>{At(18, 31)});
  EXPECT_EQ(sched_.NextOf(moved_earlier), At(18, 6).Add(std::chrono::hours(24)));
}

// Additions behind the first entry do not wake the loop: its wake-up stays the first's time.
TEST_F(SchedulerOrderTest, AdditionsBehindTheFirstLeaveTheLoopAsleep) {
  sched_.Add(Daily(18, 5), firings_.Job("first", &clock_));
  clock_.Set(At(18, 4, 30000));
  sched_.Start();
  // Once it has woken, the loop waits (the count is read under the lock it waits with).
  ASSERT_TRUE(testutil::Eventually([&] { return sched_.Wakeups() >= 1; }));
  const int64_t before = sched_.Wakeups();
  for (int i = 0; i < 500; ++i) sched_.Add(Daily(19 + i % 4, i % 60), firings_.Job("x", &clock_));
  EXPECT_EQ(sched_.Wakeups(), before);
}

// A thousand entries due at the same minute: each fires once, and each next time is a day on.
TEST_F(SchedulerOrderTest, ManyDueAtTheSameMinuteFireOnceEach) {
  constexpr int kCount = 1000;
  std::atomic<int> runs{0};
  std::vector<std::atomic<int>> per(kCount);
  std::vector<int> ids;
  for (int i = 0; i < kCount; ++i) {
    ids.push_back(sched_.Add(Daily(18, 5), [&, i] {
      ++per[i];
      ++runs;
    }));
  }
  sched_.Start();
  clock_.Set(At(18, 5));
  sched_.ClockMoved();
  ASSERT_TRUE(testutil::Eventually([&] { return runs.load() == kCount; }));
  // Later in that minute: woken again, the loop finds nothing due.
  const int64_t woken = sched_.Wakeups();
  clock_.Set(At(18, 5, 30000));
  sched_.ClockMoved();
  ASSERT_TRUE(testutil::Eventually([&] { return sched_.Wakeups() > woken; }));
  sched_.Stop();
  sched_.Wait();
  EXPECT_EQ(runs.load(), kCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(per[i].load(), 1) << i;
    ASSERT_EQ(sched_.NextOf(ids[i]), At(18, 5).Add(std::chrono::hours(24))) << i;
  }
}

}  // namespace
}  // namespace velnor::scheduled::cron
