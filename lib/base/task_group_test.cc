#include "lib/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace velnor::base
