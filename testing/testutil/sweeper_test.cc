/*
 * Checks the sweeper against real processes in two settings: a sweep asked for by a live test, and
 * one set off by the test process's death. Children get the mark through their environment, and
 * /proc shows which are left. The second setting needs a process to kill, so the test runs its own
 * executable again, filtered to the disabled test, which hands back the child's id and mark
 * through a file.
 */
#include "testing/testutil/sweeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "testing/testutil/eventually.h"

namespace velnor::testutil {
namespace {

using std::chrono::seconds;

std::unique_ptr<platform::Process> StartChild(std::vector<std::string> argv, std::string mark) {
  platform::ProcessOptions opts{.argv = std::move(argv)};
  if (!mark.empty()) opts.env_overrides = {std::move(mark)};
  auto p = platform::Process::Start(std::move(opts));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// A zombie counts as dead, since an ended child keeps its /proc entry until it is reaped. The
// command name may itself hold ")", hence the search from the end: in "7 (sleep) S 1" the state is
// two characters past the last one.
bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) != "Z";
}

// A child that stops at SIGTERM, one that ignores it, and one that left its parent's tree all
// end; a process without the mark is left alone.
TEST(ProcessSweeper, EndsEveryMarkedProcess) {
  auto sweeper = ProcessSweeper::Start(std::chrono::milliseconds(500));
  ASSERT_TRUE(sweeper) << sweeper.error().Message();
  const std::string mark = (*sweeper)->Mark();
  auto plain = StartChild({"sleep", "600"}, mark);
  // An ignored signal stays ignored across exec, so the sleep itself outlasts the 500 ms grace and
  // needs SIGKILL.
  auto stubborn = StartChild({"sh", "-c", "trap '' TERM; exec sleep 601"}, mark);
  auto leaver =
      StartChild({"sh", "-c", "setsid sleep 602 </dev/null >/dev/null 2>&1 & exit 0"}, mark);
  auto bystander = StartChild({"sleep", "603"}, "");
  ASSERT_TRUE(plain && stubborn && leaver && bystander);
  // The three are plain, stubborn and the detached sleep; leaver's shell exits at once. The
  // watchdog has the mark as an argument, not in its environment, so it isn't counted.
  ASSERT_TRUE(Eventually([&] { return (*sweeper)->Marked().size() == 3; }))
      << (*sweeper)->Marked().size();
  const std::vector<pid_t> marked = (*sweeper)->Marked();

  (*sweeper)->Sweep();
  for (pid_t pid : marked) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_TRUE((*sweeper)->Marked().empty());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
  auto st = plain->Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  st = stubborn->Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(Alive(bystander->Pid()));
  (void)bystander->KillTree();
  (void)bystander->Wait(ctx);
  (*sweeper)->Sweep();  // a second sweep does nothing
}

// Run only by the test below, in a process of its own: starts a marked child, writes its id
// and the mark, and dies by SIGKILL, as a test process killed by a time-out does.
TEST(ProcessSweeperChild, DISABLED_DiesWithAMarkedChild) {
  const char* out = std::getenv("SWEEPER_CHILD_OUT");
  ASSERT_NE(out, nullptr);
  auto sweeper = ProcessSweeper::Start();
  ASSERT_TRUE(sweeper);
  auto child = StartChild({"sleep", "600"}, (*sweeper)->Mark());
  ASSERT_TRUE(child);
  // Written before the raise, because SIGKILL runs no destructors: the sweep starts only when the
  // kernel closes the watchdog's input.
  ASSERT_TRUE(base::WriteFile(out, std::to_string(child->Pid()) + "\n" + (*sweeper)->Mark()));
  ::raise(SIGKILL);
}

TEST(ProcessSweeper, OutlivesAKilledTestProcess) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string self(buf, static_cast<size_t>(n));
  auto dir = base::TempDir::Create("velnor-sweeper");
  ASSERT_TRUE(dir);
  const std::string out = dir->path() + "/child.txt";
  platform::ProcessOptions opts{
      .argv = {self, "--gtest_filter=ProcessSweeperChild.DISABLED_DiesWithAMarkedChild",
               "--gtest_also_run_disabled_tests"}};
  opts.env_overrides = {"SWEEPER_CHILD_OUT=" + out};
  auto test = platform::Process::Start(std::move(opts));
  ASSERT_TRUE(test) << test.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto st = (*test)->Wait(ctx);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->signal, SIGKILL);
  auto written = base::ReadFile(out);
  ASSERT_TRUE(written);
  const size_t nl = written->find('\n');
  ASSERT_NE(nl, std::string::npos);
  const pid_t child = std::stoi(written->substr(0, nl));
  const std::string mark = written->substr(nl + 1);
  // Polled, because the watchdog works on after the killed process has been waited for.
  EXPECT_TRUE(Eventually([&] { return !Alive(child) && ProcessesWithEnvEntry(mark).empty(); }));
}

}  // namespace
}  // namespace velnor::testutil
