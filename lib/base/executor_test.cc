#include "lib/base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velnor::base {
namespace {

using namespace std::chrono_literals;

// Many owners post at once: each owner's tasks run one at a time and in order, and no more
// threads start than the bound.
TEST(SerialExecutorTest, TasksOfOneOwnerRunAloneAndInOrder) {
  constexpr int kOwners = 40, kTasks = 200;
  ThreadPool pool(8);
  struct Owner {
    explicit Owner(ThreadPool* p) : ex(p) {}
    SerialExecutor ex;
    std::vector<int> seen;  // written by one task at a time
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < kOwners; ++i) owners.push_back(std::make_unique<Owner>(&pool));
  std::atomic<int> left{kOwners * kTasks};
  std::promise<void> all_done;
  std::vector<std::jthread> posters;
  for (auto& o : owners) {
    posters.emplace_back([&, o = o.get()] {
      for (int t = 0; t < kTasks; ++t) {
        o->ex.Post([&, o, t] {
          if (o->inside.fetch_add(1) != 0) o->overlapped = true;
          o->seen.push_back(t);
          o->inside.fetch_sub(1);
          if (left.fetch_sub(1) == 1) all_done.set_value();
        });
      }
    });
  }
  posters.clear();
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  for (auto& o : owners) {
    EXPECT_FALSE(o->overlapped.load());
    ASSERT_EQ(o->seen.size(), static_cast<size_t>(kTasks));
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(o->seen[t], t);
  }
  EXPECT_LE(pool.threads(), 8u);
}

// An owner whose task waits holds up only itself: another owner's tasks still run, on a thread
// started for them.
TEST(SerialExecutorTest, AWaitingOwnerHoldsUpOnlyItself) {
  ThreadPool pool(4, 0);
  SerialExecutor a(&pool), b(&pool);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> a_second, b_ran;
  a.Post([released] { released.wait(); });
  a.Post([&] { a_second.set_value(); });
  b.Post([&] { b_ran.set_value(); });
  EXPECT_EQ(b_ran.get_future().wait_for(60s), std::future_status::ready);
  auto second = a_second.get_future();
  EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);  // behind the waiting task
  release.set_value();
  EXPECT_EQ(second.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace velnor::base
