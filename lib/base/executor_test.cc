#include "lib/base/executor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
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

// Virtual memory in use now, from /proc/self/status.
rlim_t VirtualBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// In a child: a pool asked for far more threads than the room left for stacks allows. Exits 0
// when every task ran.
[[noreturn]] void SubmitBeyondTheRoomForThreads() {
  const rlimit room{VirtualBytes() + (96u << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &room) != 0) std::exit(2);
  std::atomic<int> ran{0};
  {
    ThreadPool pool(100000, 0);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 500; ++i) {
      auto task = [&ran, released] {
        released.wait();
        ++ran;
      };
      if (!pool.Submit(task)) std::exit(3);
    }
    if (pool.threads() >= 500) std::exit(4);  // the limit did not bite
    release.set_value();
  }
  std::exit(ran == 500 ? 0 : 5);
}

// When the system makes no more threads (here: no room for another stack), a task waits for a
// thread that is busy; the process goes on.
TEST(ThreadPoolTest, NoMoreThreadsIsNoCrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory needs the room the test takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SubmitBeyondTheRoomForThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velnor::base
