#include "lib/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velnor::base {
namespace {

TEST(TaskGroup, JoinAllWaitsForEveryTaskAlsoThoseStartedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup group;
  for (int i = 0; i < 50; ++i) {
    group.Go([&] {
      ++ran;
      group.Go([&] { ++ran; });
    });
  }
  group.JoinAll();
  EXPECT_EQ(ran.load(), 100);
  // The group can be used again after joining.
  group.Go([&] { ++ran; });
  group.JoinAll();
  EXPECT_EQ(ran.load(), 101);
}

TEST(TaskGroup, DestructionJoins) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int i = 0; i < 10; ++i) {
      group.Go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(TaskGroup, CloseWaitsForRunningWorkAndRefusesNewWork) {
  std::atomic<bool> refused_inside{false};
  TaskGroup group;
  // The task ends only once the group refuses it work, so Close returning shows both that it
  // refused and that it waited.
  ASSERT_TRUE(group.Go([&] {
    while (group.Go([] {})) std::this_thread::yield();
    refused_inside = true;
  }));
  group.Close();
  EXPECT_TRUE(refused_inside.load());
  bool ran = false;
  EXPECT_FALSE(group.Go([&] { ran = true; }));
  group.Close();  // harmless twice
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velnor::base
