// This test program as the subreaper of what it starts, as the service is: a daemon that
// detaches from a child's tree (double fork, setsid) is still ended with that tree, and is
// collected afterwards, while every child that a Process waits for keeps its own exit status.
#include "lib/platform/reaper.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/platform/internal/children.h"
#include "lib/platform/internal/pidfd.h"
#include "lib/platform/process.h"
#include "lib/platform/process_tree.h"
#include "lib/platform/procinfo.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/source_dir.h"

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// Gone from the process table: ended and collected.
bool Collected(pid_t pid) { return !base::Stat("/proc/" + std::to_string(pid)).has_value(); }

class ReaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OrphanReaper::Start(20ms);
    ASSERT_TRUE(r) << r.error().Message();
    reaper_ = std::move(*r);
    auto dir = base::TempDir::Create("velnor-reaper-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  ProcessOptions TreeChild(const std::string& mode) {
    ProcessOptions o;
    o.argv = {"python3", testutil::SourceDir() + "/lib/platform/testdata/tree_child.py", Pids(),
              mode};
    o.stderr_io = Stdio::Inherit();
    return o;
  }
  std::string Pids() const { return dir_->path() + "/" + pids_name_; }

  // The detached daemon's id, once this process has adopted it.
  pid_t AdoptedDaemon() {
    std::vector<std::string> ids;
    EXPECT_TRUE(Eventually([&] {
      auto text = base::ReadFile(Pids());
      ids = text ? base::Fields(*text) : std::vector<std::string>{};
      return ids.size() >= 2;
    })) << "the daemon did not start";
    if (ids.size() < 2) return 0;
    const pid_t daemon = std::stoi(ids[1]);
    auto e = ReadProcess(daemon);
    EXPECT_TRUE(e);
    // It left the tree: another session, and no parent in the tree but this process.
    EXPECT_EQ(e->ppid, getpid());
    EXPECT_EQ(e->sid, e->pgid);
    EXPECT_NE(e->sid, std::stoi(ids[0]));
    return daemon;
  }

  ExitStatus MustWait(Process& p) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto st = p.Wait(ctx);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : ExitStatus{};
  }

  std::unique_ptr<OrphanReaper> reaper_;
  std::optional<base::TempDir> dir_;
  std::string pids_name_ = "pids";  // a tree's own file, where a test starts several
};

TEST_F(ReaperTest, KillTreeEndsADaemonThatDetachedAndItIsCollected) {
  auto started = Process::Start(TreeChild("daemon"));
  ASSERT_TRUE(started) << started.error().Message();
  Process& p = **started;
  const pid_t daemon = AdoptedDaemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(p.KillTree());
  EXPECT_EQ(MustWait(p).signal, SIGKILL);  // the reaper left the child to its Process
  EXPECT_TRUE(Eventually([&] { return Collected(daemon); })) << ProcessDiagnostic(daemon);
}

// The root exited by itself; what it left behind ends when the tree is closed.
TEST_F(ReaperTest, ClosingATreeEndsTheDaemonOfARootThatExited) {
  auto started = StartProcessTree(TreeChild("daemon_exit"));
  ASSERT_TRUE(started) << started.error().Message();
  const pid_t daemon = AdoptedDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(MustWait(*started->process).code, 0);
  ASSERT_TRUE(ProcessExists(daemon));
  ASSERT_TRUE(started->tree->Close());
  EXPECT_FALSE(ProcessExists(daemon));
  EXPECT_TRUE(Eventually([&] { return Collected(daemon); })) << ProcessDiagnostic(daemon);
}

// Also a plain Process whose child has ended: KillTree still ends what the child detached.
TEST_F(ReaperTest, KillTreeAfterTheChildExitedEndsItsDaemon) {
  auto started = Process::Start(TreeChild("daemon_exit"));
  ASSERT_TRUE(started) << started.error().Message();
  const pid_t daemon = AdoptedDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(MustWait(**started).code, 0);
  ASSERT_TRUE((*started)->KillTree());
  EXPECT_TRUE(Eventually([&] { return Collected(daemon); })) << ProcessDiagnostic(daemon);
}

// A detached daemon that replaces its image over and over is often caught between two images,
// when its environment reads as empty for a moment; it is still known by its tree's tag and
// ended, by a kill of the tree while its root runs and by a close after the root exited. A
// look that catches it so must not pass it over, so each way is tried many times.
TEST_F(ReaperTest, ADaemonCaughtBetweenTwoImagesStillEndsWithItsTree) {
  constexpr int kTrials = 20;
  for (bool close_after_exit : {false, true}) {
    for (int i = 0; i < kTrials; ++i) {
      SCOPED_TRACE(std::string(close_after_exit ? "close" : "kill") + " trial " +
                   std::to_string(i));
      pids_name_ = "pids-" + std::to_string(close_after_exit) + "-" + std::to_string(i);
      auto started =
          StartProcessTree(TreeChild(close_after_exit ? "daemon_exec_exit" : "daemon_exec"));
      ASSERT_TRUE(started) << started.error().Message();
      const pid_t daemon = AdoptedDaemon();
      ASSERT_GT(daemon, 0);
      // Ends the daemon whatever happens below: an exec loop left running would spin for good.
      const int handle = internal::PidfdOpen(daemon);
      ASSERT_GE(handle, 0);
      struct EndDaemon {
        int fd;
        ~EndDaemon() {
          internal::PidfdSendSignal(fd, SIGKILL);
          ::close(fd);
        }
      } end_daemon{handle};
      if (close_after_exit) {
        EXPECT_EQ(MustWait(*started->process).code, 0);
        ASSERT_TRUE(started->tree->Close());
        EXPECT_FALSE(ProcessExists(daemon)) << ProcessDiagnostic(daemon);
      } else {
        ASSERT_TRUE(started->process->KillTree());
        EXPECT_EQ(MustWait(*started->process).signal, SIGKILL);
        EXPECT_TRUE(Eventually([&] { return !ProcessExists(daemon); }))
            << ProcessDiagnostic(daemon);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A child that replaces its image over and over reads as having no environment at nearly
// every look, also when the image found just after the read has one: such a look must not
// take it for a child without the tag.
TEST_F(ReaperTest, AChildInAnExecLoopIsNeverTakenForOneWithoutTheTag) {
  ProcessOptions o;
  const std::string again = "exec sh -c \"$0\" \"$0\"";
  o.argv = {"sh", "-c", again, again};
  auto started = Process::Start(std::move(o));
  ASSERT_TRUE(started) << started.error().Message();
  Process& p = **started;
  ASSERT_FALSE(p.TreeTag().empty());
  // The child keeps its id and parent through every exec: one listing serves every look.
  auto table = ListProcesses();
  ASSERT_TRUE(table);
  int missed = 0;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(1ms);  // looks at other moments of the loop
    bool unsettled = false;
    const std::vector<pid_t> found = internal::TaggedChildren(*table, p.TreeTag(), &unsettled);
    if (std::find(found.begin(), found.end(), p.Pid()) == found.end() && !unsettled) ++missed;
  }
  EXPECT_EQ(missed, 0);
  ASSERT_TRUE(p.KillTree());
  EXPECT_EQ(MustWait(p).signal, SIGKILL);
}

// What the looks wait for is an image still being laid out: a child whose image has an empty
// environment is told apart at once as one without the tag.
TEST_F(ReaperTest, AChildWithAnEmptyEnvironmentIsToldApartAtOnce) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "exec env -i sleep 3170.5"};
  auto started = Process::Start(std::move(o));
  ASSERT_TRUE(started) << started.error().Message();
  Process& p = **started;
  const std::string cmdline = "/proc/" + std::to_string(p.Pid()) + "/cmdline";
  ASSERT_TRUE(Eventually([&] {
    return base::ReadFile(cmdline).value_or("") == std::string(
                                                       "sleep\0"
                                                       "3170.5\0",
                                                       13);
  })) << ProcessDiagnostic(p.Pid());
  auto table = ListProcesses();
  ASSERT_TRUE(table);
  bool unsettled = false;
  EXPECT_TRUE(internal::TaggedChildren(*table, p.TreeTag(), &unsettled).empty());
  EXPECT_FALSE(unsettled);
  ASSERT_TRUE(p.KillTree());
  EXPECT_EQ(MustWait(p).signal, SIGKILL);
}

// Children end while the reaper collects as fast as it can: each Process still gets its own
// child's status, and a child whose Process went away is collected once it ends.
TEST_F(ReaperTest, OwnedChildrenKeepTheirStatusAndAbandonedOnesAreCollected) {
  std::atomic<bool> stop{false};
  std::jthread busy([&] {
    while (!stop.load()) ReapOrphans();
  });
  for (int i = 0; i < 40; ++i) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "exit " + std::to_string(i % 7 + 1)};
    auto p = Process::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().Message();
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);  // some end before the wait starts
    EXPECT_EQ(MustWait(**p).code, i % 7 + 1) << i;
  }
  stop.store(true);
  busy.join();

  ProcessOptions o;
  o.argv = {"sh", "-c", "read line"};
  o.stdin_io = Stdio::Pipe();
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().Message();
  const pid_t pid = (*p)->Pid();
  FileDesc in = std::move((*p)->Stdin());
  p->reset();  // the child runs on, and nobody waits for it any more
  ASSERT_TRUE(in.Close());
  EXPECT_TRUE(Eventually([&] { return Collected(pid); })) << ProcessDiagnostic(pid);
}

}  // namespace
}  // namespace velnor::platform
