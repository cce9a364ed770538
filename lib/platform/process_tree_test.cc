/*
 * Runs process trees against real children and checks through /proc what is left of them. The
 * fixture starts a Python script in a chosen mode and learns the ids of its processes from a file
 * they write, so a test calls Start before it waits for, kills or closes anything. The started
 * process and its tree stay in the fixture, where TearDown ends them even when an assertion
 * stopped the test early. The last tests build their own trees and cover a failed start and the
 * diagnostic text.
 */
#include "lib/platform/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/platform/procinfo.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/pid_reuse.h"
#include "testing/testutil/source_dir.h"

namespace velnor::platform {
namespace {

using testutil::Eventually;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tree of testdata/tree_child.py in the given mode, with the ids its processes wrote.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-tree-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  // The tree is closed before the wait because Close kills the root; a root still running could
  // otherwise hold Wait for the full 60 s. Both pointers are null when Start was not reached or
  // failed.
  void TearDown() override {
    // Whatever a failed test left behind.
    if (started_.tree) (void)started_.tree->Close();
    if (started_.process) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
      (void)started_.process->Wait(ctx);
    }
  }

  // Starts the tree and waits until n of its processes have noted their ids.
  std::vector<pid_t> Start(const std::string& mode, size_t n) {
    const std::string pids = dir_->path() + "/pids";
    ProcessOptions o;
    o.argv = {"python3", testutil::SourceDir() + "/lib/platform/testdata/tree_child.py", pids,
              mode};
    o.stderr_io = Stdio::Inherit();
    auto started = StartProcessTree(std::move(o));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return {};
    started_ = std::move(*started);
    std::vector<pid_t> out;
    // The file grows while it is polled, so each try rebuilds the list from the start instead of
    // adding to it.
    EXPECT_TRUE(Eventually([&] {
      auto text = base::ReadFile(pids);
      if (!text) return false;
      out.clear();
      for (const std::string& f : base::Fields(*text)) out.push_back(std::stoi(f));
      return out.size() >= n;
    })) << "the tree did not start its processes";
    // After a timeout this can hold fewer than n ids, so tests check the size before they index.
    return out;
  }

  // A failed wait is recorded and yields a default status, so the calling test runs on.
  ExitStatus WaitRoot() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto st = started_.process->Wait(ctx);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : ExitStatus{};
  }

  std::optional<base::TempDir> dir_;
  TreeProcess started_;
};

TEST_F(TreeTest, KillEndsGrandchildrenAndCloseReleases) {
  std::vector<pid_t> pids = Start("grandchildren", 5);
  ASSERT_EQ(pids.size(), 5u);
  for (pid_t p : pids) ASSERT_TRUE(ProcessExists(p)) << p;

  ASSERT_TRUE(started_.tree->Kill());
  EXPECT_EQ(WaitRoot().signal, SIGKILL);
  // Kill does not wait, so the end of each process is polled for.
  for (pid_t p : pids) EXPECT_TRUE(Eventually([&] { return !ProcessExists(p); })) << p;

  // Nothing is left: a second kill says so, and the tree is released once.
  auto again = started_.tree->Kill();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrProcessDone));
  EXPECT_EQ(again.error().Message(), "os: process already finished");
  // The first Close accepts the "already finished" result of its own kill, sweeps once more and
  // marks the tree released. The second Close and the Kill after it return on that mark alone,
  // without a sweep.
  ASSERT_TRUE(started_.tree->Close());
  EXPECT_TRUE(started_.tree->Close());
  EXPECT_TRUE(base::Is(started_.tree->Kill().error(), kErrProcessDone));
}

TEST_F(TreeTest, KillReachesASessionOfItsOwnAndItsChildren) {
  std::vector<pid_t> pids = Start("setsid", 3);
  ASSERT_EQ(pids.size(), 3u);
  // Relies on the order of the ids: the second made the session, the third runs inside it.
  const pid_t leader = pids[1], inner = pids[2];
  auto l = ReadProcess(leader);
  ASSERT_TRUE(l);
  // The helper really left the root's group and session.
  EXPECT_EQ(l->sid, leader);
  EXPECT_NE(l->pgid, started_.process->Pgid());
  EXPECT_EQ(ReadProcess(inner)->sid, leader);

  ASSERT_TRUE(started_.tree->Kill());
  EXPECT_EQ(WaitRoot().signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(leader); }));
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(inner); }));
  EXPECT_TRUE(started_.tree->Close());
}

TEST_F(TreeTest, CloseAfterTheRootExitedEndsWhatItLeftBehind) {
  std::vector<pid_t> pids = Start("orphan", 2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(WaitRoot().code, 0);
  const pid_t orphan = pids[1];
  ASSERT_TRUE(ProcessExists(orphan));
  // The parent link to the root is gone and no sweep ran before the root exited, so Close must
  // find the orphan by the root's group, remembered since construction, or by the tree's tag.
  EXPECT_NE(ReadProcess(orphan)->ppid, started_.process->Pid());

  ASSERT_TRUE(started_.tree->Close());
  // Close waited for the tree to be gone.
  EXPECT_FALSE(ProcessExists(orphan));
  EXPECT_TRUE(base::Is(started_.tree->Kill().error(), kErrProcessDone));
}

TEST_F(TreeTest, KillOfATreeWithNothingLeftSaysSo) {
  std::vector<pid_t> pids = Start("exit", 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(WaitRoot().code, 0);
  // The tree is not released yet, so this error comes from a sweep that found no live member.
  auto killed = started_.tree->Kill();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(base::Is(killed.error(), kErrProcessDone));
  EXPECT_TRUE(started_.tree->Close());
}

// Once the root is collected its id, which names its group and session too, may be given to a
// later process that leads a group and session of its own: it is no member of the tree.
TEST_F(TreeTest, ALaterProcessWithTheRootsIdIsNoMember) {
  std::vector<pid_t> pids = Start("exit", 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(WaitRoot().code, 0);
  const pid_t root = started_.process->Pid();
  started_.process.reset();  // collects the root
  auto taker = testutil::PidTaker::Start(root);
  // Only a refused or missing system call skips the test; any other error fails it below.
  if (!taker && (base::ErrnoOf(taker.error()) == EPERM || base::ErrnoOf(taker.error()) == ENOSYS)) {
    GTEST_SKIP() << "this process may not choose ids: " << taker.error().Message();
  }
  ASSERT_TRUE(taker) << taker.error().Message();
  // Start times tell the two apart. If the root was id 500 with start time 1000 and the taker is
  // 500 with 2000, the sweep drops both the remembered member and the group 500 recorded with
  // 1000.
  EXPECT_TRUE(base::Is(started_.tree->Kill().error(), kErrProcessDone));
  EXPECT_TRUE(started_.tree->Close());
  // A kill by the tree would show here as SIGKILL.
  EXPECT_EQ((*taker)->Terminate(), SIGTERM) << "the tree reached the later process";
}

TEST(ProcessTreeStart, FailureLeavesNothing) {
  ProcessOptions o;
  o.argv = {"/nonexistent/velnor-agent"};
  auto started = StartProcessTree(std::move(o));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), HasSubstr("no such file or directory"));
}

TEST(ProcessDiagnosticTest, StatesOfLiveEndedAndMissingProcesses) {
  EXPECT_EQ(ProcessDiagnostic(0x3fffffff), "state=not_found");

  ProcessOptions o;
  o.argv = {"sh", "-c", "exit 3"};
  auto started = StartProcessTree(std::move(o));
  ASSERT_TRUE(started) << started.error().Message();
  const pid_t pid = started->process->Pid();
  // Not yet collected: the kernel keeps it as a zombie whose parent is this process.
  ASSERT_TRUE(Eventually([&] { return !ProcessExists(pid); }));
  // The group equals the child's own id because StartProcessTree forces a new group, though the
  // options did not ask for one. Only the prefix is compared, as the session is inherited from the
  // test's surroundings.
  EXPECT_THAT(ProcessDiagnostic(pid),
              StartsWith(base::Sprintf("state=zombie ppid=%d pgid=%d", static_cast<int>(getpid()),
                                       static_cast<int>(pid))));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  EXPECT_EQ(started->process->Wait(ctx)->code, 3);
  EXPECT_TRUE(started->tree->Close());

  ProcessOptions s;
  s.argv = {"sleep", "1000"};
  auto sleeper = StartProcessTree(std::move(s));
  ASSERT_TRUE(sleeper);
  const pid_t spid = sleeper->process->Pid();
  // A process just started may still be running its startup code, so the sleeping state is
  // awaited.
  ASSERT_TRUE(Eventually([&] {
    auto e = ReadProcess(spid);
    return e && e->state == 'S';
  }));
  EXPECT_THAT(ProcessDiagnostic(spid), StartsWith("state=sleeping ppid="));
  // The value depends on the kernel, so only the label is checked.
  EXPECT_THAT(ProcessDiagnostic(spid), HasSubstr(" wchan="));
  // Close does its own killing, and it succeeds before the root is collected because a zombie does
  // not count as live. The exit status is still there for Wait afterwards.
  EXPECT_TRUE(sleeper->tree->Close());
  EXPECT_EQ(sleeper->process->Wait(ctx)->signal, SIGKILL);
}

}  // namespace
}  // namespace velnor::platform
