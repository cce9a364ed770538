/*
 * Runs the process queries against the real /proc: first on this process and a shell it starts,
 * which is held alive until the lookups are done and then waited for, next on ids that name no
 * process.
 */
#include "lib/platform/procinfo.h"

#include <unistd.h>

#include <chrono>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/platform/process.h"

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcInfoTest, SelfChildrenAndMemory) {
  EXPECT_EQ(SelfPid(), ::getpid());
  EXPECT_TRUE(ProcessExists(SelfPid()));
  auto rss = ResidentMemoryBytes(SelfPid());
  ASSERT_TRUE(rss.has_value()) << rss.error().Message();
  EXPECT_GT(*rss, 0u);

  ProcessOptions o;
  o.argv = {"sh", "-c", "read x"};
  // The open pipe keeps the shell blocked in read; closing it later gives end of file and lets it
  // exit.
  o.stdin_io = Stdio::Pipe();
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  Process& child = **p;
  EXPECT_THAT(*ChildPids(SelfPid()), testing::Contains(child.Pid()));
  EXPECT_THAT(*DescendantPids(SelfPid()), testing::Contains(child.Pid()));
  auto entries = *ListProcesses();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const ProcessEntry& e) { return e.pid == child.Pid(); });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->ppid, SelfPid());
  EXPECT_EQ(it->pgid, child.Pid());
  EXPECT_TRUE(ProcessExists(child.Pid()));
  EXPECT_TRUE(ResidentMemoryBytes(child.Pid()).has_value());

  ASSERT_TRUE(child.Stdin().Close());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  ASSERT_TRUE(child.Wait(ctx).has_value());
  EXPECT_FALSE(ProcessExists(child.Pid()));
}

TEST(ProcInfoTest, MissingProcess) {
  // Above the highest id Linux can hand out (4194304), yet within pid_t.
  const pid_t none = 2147483632;
  EXPECT_FALSE(ProcessExists(none));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  auto c = ChildPids(none);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "process 2147483632: no such process");
  EXPECT_EQ(base::ErrnoOf(c.error()), ESRCH);
  auto m = ResidentMemoryBytes(none);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "process 2147483632: no such process");
  // No existence check here, unlike ChildPids: an unknown id has no children in the table, so the
  // result is an empty list, not an error.
  EXPECT_TRUE(DescendantPids(none)->empty());
}

}  // namespace
}  // namespace velnor::platform
