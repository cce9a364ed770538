#include "lib/platform/process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/internal/kill_tree.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/procinfo.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/pid_reuse.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::platform {
namespace {

using testutil::Eventually;

using namespace std::chrono_literals;

ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

std::unique_ptr<Process> MustStart(ProcessOptions o) {
  auto p = Process::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// Generous: CI machines are slow, and a hang must fail the test rather than the whole run.
ExitStatus MustWait(Process& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto st = p.Wait(ctx);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return st ? *st : ExitStatus{};
}

std::string ReadAllOut(FileDesc& fd) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto out = fd.ReadAll(ctx);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

TEST(ProcessTest, PipesCarryDataBothWays) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_io = Stdio::Pipe();
  o.stdout_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Pgid(), p->Pid());
  EXPECT_EQ(p->Path(), *LookPath("cat"));
  EXPECT_FALSE(p->Stderr().valid());
  // More than a pipe holds, so writer and reader must run at the same time.
  std::string big(1 << 20, 'x');
  std::jthread writer([&] {
    EXPECT_TRUE(p->Stdin().WriteAll(big));
    EXPECT_TRUE(p->Stdin().Close());
  });
  EXPECT_EQ(ReadAllOut(p->Stdout()), big);
  writer.join();
  EXPECT_FALSE(p->Stdin().Close());  // second close
  EXPECT_EQ(MustWait(*p).code, 0);
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    auto p = MustStart(Sh(c.script));
    ASSERT_TRUE(p);
    ExitStatus st = MustWait(*p);
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    EXPECT_EQ(st.String(), c.text) << c.script;
    EXPECT_EQ(ExitErr(st).Message(), c.code == 0 ? "" : c.text);
    // Waiting again gives the same status.
    EXPECT_EQ(MustWait(*p).code, c.code);
    EXPECT_EQ(p->Signal(SIGTERM).error().Message(), "os: process already finished");
  }
  auto p = MustStart(Sh("exit 4"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return p->TryWait().has_value(); }));
  EXPECT_EQ(p->TryWait()->code, 4);
  auto err = ExitErr(*p->TryWait());
  ASSERT_NE(base::As<ExitError>(err), nullptr);
  EXPECT_EQ(base::As<ExitError>(err)->status().code, 4);
}

TEST(ProcessTest, FailuresBeforeTheProgramRunsAreStartErrors) {
  auto td = base::TempDir::Create();
  ASSERT_TRUE(td.has_value());
  const std::string noexec = td->path() + "/noexec";
  ASSERT_TRUE(base::WriteFile(noexec, "#!/bin/sh\n", 0644));
  const std::string badinterp = td->path() + "/badinterp";
  ASSERT_TRUE(base::WriteFile(badinterp, "#!/no/such/interpreter\n", 0755));
  auto children_before = ChildPids(SelfPid());
  ASSERT_TRUE(children_before.has_value());

  struct Case {
    ProcessOptions opts;
    std::string text;
  };
  Case cases[] = {
      {{.argv = {"/no/such/program"}}, "fork/exec /no/such/program: no such file or directory"},
      {{.argv = {noexec}}, "fork/exec " + noexec + ": permission denied"},
      {{.argv = {badinterp}}, "fork/exec " + badinterp + ": no such file or directory"},
      {{.argv = {"velnor-no-such-program"}},
       "exec: \"velnor-no-such-program\": executable file not found in $PATH"},
      {{.argv = {"sh"}, .dir = td->path() + "/missing"},
       "chdir " + td->path() + "/missing: no such file or directory"},
      {{.argv = {"sh"}, .stdout_io = Stdio::File(td->path() + "/no/dir/out")},
       "open " + td->path() + "/no/dir/out: no such file or directory"},
      {{}, "exec: no command"},
  };
  for (Case& c : cases) {
    auto p = Process::Start(std::move(c.opts));
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().Message(), c.text);
  }
  // No child was left behind by any of them.
  EXPECT_EQ(*ChildPids(SelfPid()), *children_before);
}

TEST(ProcessTest, EnvironmentAndWorkingDirectory) {
  auto td = base::TempDir::Create();
  ASSERT_TRUE(td.has_value());
  auto real_dir = base::paths::EvalSymlinks(td->path());
  ASSERT_TRUE(real_dir.has_value());

  // Full replacement: nothing of this process's environment, later entries win.
  ProcessOptions o =
      Sh("printf '%s|%s|%s|%s' \"$A\" \"$B\" \"${VELNOR_PARENT-unset}\" \"$(pwd -P)\"");
  o.path = "/bin/sh";
  o.env = std::vector<std::string>{"A=1", "B=x", "A=2"};
  o.env_overrides = {"B=y"};
  o.dir = td->path();
  o.stdout_io = Stdio::Pipe();
  testutil::ScopedEnv parent("VELNOR_PARENT", "from-parent");
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAllOut(p->Stdout()), "2|y|unset|" + *real_dir);
  EXPECT_EQ(MustWait(*p).code, 0);

  // Inherited plus overrides.
  ProcessOptions inh = Sh("printf '%s|%s' \"$VELNOR_PARENT\" \"$VELNOR_EXTRA\"");
  inh.env_overrides = {"VELNOR_EXTRA=1", "VELNOR_EXTRA=2"};
  inh.stdout_io = Stdio::Pipe();
  p = MustStart(std::move(inh));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAllOut(p->Stdout()), "from-parent|2");
  EXPECT_EQ(MustWait(*p).code, 0);
}

TEST(ProcessTest, StreamRedirections) {
  auto td = base::TempDir::Create();
  ASSERT_TRUE(td.has_value());
  const std::string out_file = td->path() + "/out";

  ProcessOptions both = Sh("echo out; echo err >&2");
  both.stdout_io = Stdio::Pipe();
  both.stderr_io = Stdio::SameAsStdout();
  auto p = MustStart(std::move(both));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAllOut(p->Stdout()), "out\nerr\n");
  MustWait(*p);

  ProcessOptions split = Sh("echo out; echo err >&2; read x || echo no-input");
  split.stdout_io = Stdio::File(out_file);
  split.stderr_io = Stdio::Pipe();
  p = MustStart(std::move(split));
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAllOut(p->Stderr()), "err\n");
  MustWait(*p);
  EXPECT_EQ(*base::ReadFile(out_file), "out\nno-input\n");  // stdin was /dev/null

  ProcessOptions append = Sh("cat; echo more");
  append.stdin_io = Stdio::File(out_file);
  append.stdout_io = Stdio::File(out_file, /*append=*/true);
  p = MustStart(std::move(append));
  ASSERT_TRUE(p);
  MustWait(*p);
  EXPECT_THAT(*base::ReadFile(out_file), testing::EndsWith("more\n"));

  // A descriptor of ours, given as it is.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessOptions given = Sh("echo via-fd");
  given.stdout_io = Stdio::Fd(fds[1]);
  p = MustStart(std::move(given));
  ASSERT_TRUE(p);
  ::close(fds[1]);
  FileDesc r(fds[0]);
  EXPECT_EQ(ReadAllOut(r), "via-fd\n");
  MustWait(*p);
}

TEST(ProcessTest, WriteToGoneReaderIsAnErrorNotASignal) {
  ProcessOptions o = Sh("exit 0");
  o.stdin_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  MustWait(*p);
  auto st = p->Stdin().WriteAll(std::string(1 << 16, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write |1: broken pipe");
  EXPECT_EQ(base::ErrnoOf(st.error()), EPIPE);
}

TEST(ProcessTest, WaitAndReadEndWithTheirContext) {
  ProcessOptions o = Sh("exec sleep 1000");
  o.stdout_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    auto st = p->Wait(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    char buf[16];
    auto n = p->Stdout().Read(ctx, buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(base::Is(n.error(), base::kCanceled));
  }
  EXPECT_TRUE(ProcessExists(p->Pid()));
  ASSERT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(MustWait(*p).signal, SIGTERM);
  EXPECT_FALSE(ProcessExists(p->Pid()));
}

TEST(ProcessTest, KillTreeWhenDoneEndsTheChildWithItsContext) {
  auto p = MustStart(Sh("sleep 1000 & wait"));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  p->KillTreeWhenDone(ctx);
  cancel();
  EXPECT_EQ(MustWait(*p).signal, SIGKILL);

  // An already ended context kills at once; a finished child is left alone.
  auto q = MustStart(Sh("exec sleep 1000"));
  ASSERT_TRUE(q);
  q->KillTreeWhenDone(ctx);
  EXPECT_EQ(MustWait(*q).signal, SIGKILL);
  auto r = MustStart(Sh("exit 0"));
  ASSERT_TRUE(r);
  auto [live, stop] = base::WithCancel(base::Background());
  r->KillTreeWhenDone(live);
  EXPECT_EQ(MustWait(*r).code, 0);
  stop();
}

TEST(ProcessTest, ConcurrentWaitersAllSeeTheExit) {
  ProcessOptions o = Sh("read x; exit 7");
  o.stdin_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  std::vector<int> codes(4, -100);
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { codes[i] = MustWait(*p).code; });
    ASSERT_TRUE(p->Stdin().WriteAll("go\n"));
  }
  EXPECT_THAT(codes, testing::Each(7));
}

TEST(ProcessTest, KillTreeEndsGrandchildrenAlsoInOtherGroups) {
  // The shell starts one sleep in its own group and one in a new session, prints their ids
  // and waits.
  ProcessOptions o = Sh("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; wait");
  o.stdout_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    auto n = p->Stdout().Read(ctx, buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    out.append(buf, *n);
  }
  pid_t same_group = std::stoi(out);
  pid_t own_session = std::stoi(out.substr(out.find('\n') + 1));
  // setsid forks when it already leads a group; its child is the sleep.
  ASSERT_TRUE(Eventually([&] {
    auto desc = DescendantPids(p->Pid());
    return desc && desc->size() >= 2;
  }));
  auto desc = *DescendantPids(p->Pid());
  EXPECT_THAT(desc, testing::Contains(same_group));
  EXPECT_THAT(*ChildPids(p->Pid()), testing::Contains(same_group));

  ASSERT_TRUE(p->KillTree());
  EXPECT_EQ(MustWait(*p).signal, SIGKILL);
  for (pid_t d : desc) {
    EXPECT_TRUE(Eventually([&] { return !ProcessExists(d); })) << "descendant " << d;
  }
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(own_session); }));
  // Once the tree is gone the pipe's writers are all closed.
  EXPECT_EQ(ReadAllOut(p->Stdout()), "");
  // Killing again is harmless.
  EXPECT_TRUE(p->KillTree());
}

TEST(ProcessTest, WithoutOwnGroupKillTreeSparesOurGroup) {
  ProcessOptions o = Sh("sleep 1000 & wait");
  o.new_process_group = false;
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Pgid(), 0);
  ASSERT_TRUE(Eventually([&] {
    auto c = ChildPids(p->Pid());
    return c && !c->empty();
  }));
  pid_t grandchild = ChildPids(p->Pid())->front();
  ASSERT_TRUE(p->KillTree());  // this test process must survive it
  EXPECT_EQ(MustWait(*p).signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(grandchild); }));
}

TEST(ProcessTest, SignalGroupReachesTheChildAndWhatItStarted) {
  // The shell traps SIGINT and keeps running; its foreground sleep is interrupted.
  ProcessOptions o = Sh("trap 'echo shell-got-int' INT; sleep 60; echo after-sleep; sleep 60");
  o.stdout_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  pid_t first_sleep = 0;
  ASSERT_TRUE(Eventually([&] {
    auto d = DescendantPids(p->Pid());
    if (!d || d->empty()) return false;
    first_sleep = d->front();
    return true;
  }));
  ASSERT_TRUE(p->SignalGroup(SIGINT).has_value());
  // The trap ran and the shell went on to its second sleep (another process than the first).
  ASSERT_TRUE(Eventually([&] {
    auto d = DescendantPids(p->Pid());
    return d && d->size() == 1 && d->front() != first_sleep && !p->TryWait();
  }));
  ASSERT_TRUE(p->SignalGroup(SIGTERM).has_value());
  ExitStatus st = MustWait(*p);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_EQ(ReadAllOut(p->Stdout()), "shell-got-int\nafter-sleep\n");
  EXPECT_TRUE(base::Is(p->SignalGroup(SIGTERM).error(), kErrProcessDone));
}

// Once a child is collected its id, and so its group's, may be given to a later process, as a
// busy machine's process table wraps around: KillTree never reaches that later group. What the
// child left in its group is still ended after it exited, with no subreaper to find it.
TEST(ProcessTest, KillTreeAfterTheExitReachesTheOldGroupAndNoLaterOne) {
  auto p = MustStart(Sh("exit 0"));
  ASSERT_TRUE(p);
  const pid_t pid = p->Pid();
  EXPECT_EQ(MustWait(*p).code, 0);
  auto taker = testutil::PidTaker::Start(pid);
  if (!taker && (base::ErrnoOf(taker.error()) == EPERM || base::ErrnoOf(taker.error()) == ENOSYS)) {
    GTEST_SKIP() << "this process may not choose ids: " << taker.error().Message();
  }
  ASSERT_TRUE(taker) << taker.error().Message();  // nothing was left in the group to keep it
  ASSERT_TRUE(p->KillTree());
  EXPECT_EQ((*taker)->Terminate(), SIGTERM) << "KillTree reached a later group of the id";
  p.reset();

  ProcessOptions o = Sh("sleep 1000 & echo $!");
  o.stdout_io = Stdio::Pipe();
  p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  std::string out;
  char buf[64];
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  while (out.find('\n') == std::string::npos) {
    auto n = p->Stdout().Read(ctx, buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    out.append(buf, *n);
  }
  const pid_t left = std::stoi(out);
  EXPECT_EQ(MustWait(*p).code, 0);
  ASSERT_TRUE(ProcessExists(left));
  ASSERT_TRUE(p->KillTree());
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(left); }));
}

// Run only by the test below, in a process of its own: starts a tree (one member in the child's
// group, one in a session of its own), writes the members' ids, and calls KillTree, which the
// hook holds between stopping the tree and killing it, where the test kills this process.
TEST(ProcessKillTreeChild, DISABLED_StopsATreeAndIsKilledThere) {
  static std::string out;
  const char* path = std::getenv("KILLTREE_CHILD_OUT");
  ASSERT_NE(path, nullptr);
  out = path;
  ProcessOptions o = Sh("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; wait");
  o.stdout_io = Stdio::Pipe();
  auto p = MustStart(std::move(o));
  ASSERT_TRUE(p);
  std::string lines;
  char buf[256];
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  while (std::count(lines.begin(), lines.end(), '\n') < 2) {
    auto n = p->Stdout().Read(ctx, buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    lines.append(buf, *n);
  }
  ASSERT_TRUE(Eventually([&] {
    auto desc = DescendantPids(p->Pid());
    return desc && desc->size() >= 2;
  }));
  ASSERT_TRUE(base::WriteFile(out, std::to_string(p->Pid()) + "\n" + lines));
  internal::SetKillTreePauseForTest([] {
    (void)base::WriteFile(out + ".stopped", "");
    for (;;) ::pause();
  });
  (void)p->KillTree();
}

// A service killed between the stop and the kill of KillTree leaves no stopped process behind:
// the guard it started ends them.
TEST(ProcessTest, AKillInTheMiddleOfKillTreeLeavesNoStoppedProcess) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  auto dir = base::TempDir::Create("velnor-killtree-");
  ASSERT_TRUE(dir);
  const std::string out = dir->path() + "/tree.txt";
  ProcessOptions o{
      .argv = {std::string(buf, static_cast<size_t>(n)),
               "--gtest_filter=ProcessKillTreeChild.DISABLED_StopsATreeAndIsKilledThere",
               "--gtest_also_run_disabled_tests"}};
  o.env_overrides = {"KILLTREE_CHILD_OUT=" + out};
  auto service = MustStart(std::move(o));
  ASSERT_TRUE(service);
  ASSERT_TRUE(Eventually([&] { return *base::Exists(out + ".stopped"); }));
  std::vector<pid_t> members;
  for (const std::string& line : base::Split(base::TrimSpace(*base::ReadFile(out)), "\n")) {
    members.push_back(std::stoi(line));
  }
  ASSERT_EQ(members.size(), 3u);
  auto state = [](pid_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 'X';
    size_t close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
  };
  // In the window: SIGSTOP is sent, and a member shows it once it is next scheduled.
  for (pid_t pid : members) {
    EXPECT_TRUE(Eventually([&] { return state(pid) == 'T'; })) << pid << " in state " << state(pid);
  }
  ASSERT_TRUE(service->Signal(SIGKILL));
  EXPECT_EQ(MustWait(*service).signal, SIGKILL);
  for (pid_t pid : members) {
    EXPECT_TRUE(Eventually([&] { return state(pid) == 'X' || state(pid) == 'Z'; }))
        << pid << " left in state " << state(pid);
  }
  for (pid_t pid : members) {
    if (state(pid) == 'T') ::kill(pid, SIGKILL);  // a failure must not leave them
  }
}

}  // namespace
}  // namespace velnor::platform
