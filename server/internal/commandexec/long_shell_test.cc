// Long-lived shells and one-shot commands with the real shells of this machine.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process_tree.h"
#include "lib/platform/procinfo.h"
#include "lib/platform/reaper.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/internal/long_shell.h"
#include "server/internal/commandexec/testing/collect.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"

namespace velnor::commandexec {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

using testing::Collect;
using testing::Ran;

// A shell of this machine in a scratch directory, with a home of its own so that no user
// start-up file takes part.
class ShellFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELNOR_REQUIRE_PROGRAM(GetParam());
    auto path = platform::LookPath(GetParam());
    ASSERT_TRUE(path);
    shell_path_ = *path;
    auto d = base::TempDir::Create("velnor-shell-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    ASSERT_TRUE(base::MkdirAll(base::paths::Join({dir_->path(), "home"})).has_value());
    ASSERT_TRUE(base::MkdirAll(base::paths::Join({dir_->path(), "work", "sub"})).has_value());
    static int serial = 0;
    session_ = "s-" + GetParam() + "-" + std::to_string(++serial);
  }
  void TearDown() override {
    if (!session_.empty()) CloseSession("root", session_);
  }

  StartRequest Request(std::string command) {
    StartRequest req;
    req.command = std::move(command);
    req.cwd = base::paths::Join({dir_->path(), "work"});
    req.env = {"HOME=" + base::paths::Join({dir_->path(), "home"}), "SHELL=" + shell_path_};
    req.shells = {ShellSpec{.command = GetParam()}};
    req.root_id = "root";
    req.session_key = session_;
    return req;
  }
  Ran Run(std::string command) {
    auto p = StartInSession(base::Background(), Request(std::move(command)));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return {};
    return Collect(*p);
  }
  std::string Key() const { return "root::" + session_ + "::"; }

  std::string shell_path_;
  std::optional<base::TempDir> dir_;
  std::string session_;
};

// Whether a descendant of pid runs the program name.
bool RunsProgram(int pid, const std::string& name) {
  auto d = platform::DescendantPids(pid);
  if (!d) return false;
  for (pid_t c : *d) {
    auto comm = base::ReadFile("/proc/" + std::to_string(c) + "/comm");
    if (comm && base::TrimSpace(*comm) == name) return true;
  }
  return false;
}

TEST_P(ShellFixture, OutputExitCodeAndDirectoryCarryOverBetweenCommands) {
  Ran a = Run("echo hello; echo err >&2; sh -c 'exit 3'");
  EXPECT_EQ(a.result.exit_code, 3);
  EXPECT_FALSE(a.result.err) << a.result.err.Message();
  EXPECT_EQ(a.output, "hello\nerr\n");
  EXPECT_EQ(a.result.shell, shell_path_);
  const int pid = internal::LongShellPid(Key());
  EXPECT_GT(pid, 0);

  Ran b = Run(GetParam() == "fish" ? "cd sub; and set -g X kept" : "cd sub && X=kept");
  EXPECT_EQ(b.result.exit_code, 0);
  // Same shell: the directory and the variable hold, although the request names work/.
  Ran c = Run("pwd; echo \"$X\"");
  EXPECT_EQ(c.result.exit_code, 0);
  EXPECT_EQ(c.output, base::paths::Join({dir_->path(), "work", "sub"}) + "\nkept\n");
  EXPECT_EQ(internal::LongShellPid(Key()), pid);
  // Quotes of every kind and backslashes reach the shell as typed.
  Ran d = Run("printf '%s|' \"it's\" 'a \"b\"' \"c\\\\\"; echo");
  EXPECT_EQ(d.output, "it's|a \"b\"|c\\|\n");
}

TEST_P(ShellFixture, OutputWithoutLineBreakAndLongOutputArriveWhole) {
  Ran a = Run("printf 'no-newline'");
  EXPECT_EQ(a.output, "no-newline");
  // 300000 bytes in one line: leaves in pieces, nothing lost.
  Ran b = Run("head -c 300000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(b.result.exit_code, 0);
  EXPECT_EQ(b.output.size(), 300000u);
  EXPECT_EQ(b.output.find_first_not_of('x'), std::string::npos);
}

TEST_P(ShellFixture, AShellThatExitsEndsItsCommandAndTheNextStartsAFreshOne) {
  Ran a = Run("cd sub");
  ASSERT_EQ(a.result.exit_code, 0);
  const int pid = internal::LongShellPid(Key());
  Ran b = Run("echo bye; exit 4");
  EXPECT_EQ(b.result.exit_code, -1);
  EXPECT_TRUE(base::Is(b.result.err, kErrShellExited));
  // What it printed before it ended still arrives (an interactive bash adds its "exit").
  EXPECT_TRUE(b.output.starts_with("bye\n")) << b.output;
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(pid); }));
  // The fresh shell starts in the request's directory again.
  Ran c = Run("pwd");
  EXPECT_EQ(c.result.exit_code, 0);
  EXPECT_EQ(c.output, base::paths::Join({dir_->path(), "work"}) + "\n");
  EXPECT_NE(internal::LongShellPid(Key()), pid);
}

// A background job ends with its shell: when the shell exits (the job holding the output pipe
// or not), and when every shell is closed at shutdown.
TEST_P(ShellFixture, BackgroundJobsEndWithTheirShell) {
  // The job's pid: the line of digits alone (an interactive bash also prints "[1] <pid>").
  auto job_of = [](const Ran& r) {
    for (const std::string& line : base::Split(r.output, "\n")) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return std::atoi(line.c_str());
      }
    }
    return 0;
  };
  const std::string last = GetParam() == "fish" ? "$last_pid" : "$!";
  Ran held = Run("sleep 300 & echo " + last + "; exit");
  const int holder = job_of(held);
  ASSERT_GT(holder, 0) << held.output;
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(holder); }));
  EXPECT_TRUE(Eventually([&] { return !internal::HasLongShell(Key()); }));

  Ran idle = Run("sleep 300 >/dev/null 2>&1 & echo " + last);
  const int job = job_of(idle);
  ASSERT_GT(job, 0) << idle.output;
  const int shell = internal::LongShellPid(Key());
  ASSERT_TRUE(platform::ProcessExists(job));
  CloseAllSessions();
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(job); }));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(shell); }));
  EXPECT_FALSE(internal::HasLongShell(Key()));
}

TEST_P(ShellFixture, InterruptStopsTheRunningCommandAndTerminateEndsTheWholeTree) {
  // Interrupt ends the foreground command line as Ctrl-C in a terminal does; the shell lives on
  // and reports the status.
  auto p = StartInSession(base::Background(), Request("sleep 30; echo after"));
  ASSERT_TRUE(p.has_value());
  const int pid = internal::LongShellPid(Key());
  // The shell's own start-up runs programs too (stty): wait for the command's.
  ASSERT_TRUE(Eventually([&] { return RunsProgram(pid, "sleep"); }));
  ASSERT_TRUE((*p)->Interrupt().has_value());
  Ran a = Collect(*p);
  EXPECT_EQ(a.result.exit_code, 130);
  EXPECT_EQ(a.output.find("after"), std::string::npos) << a.output;
  EXPECT_EQ(internal::LongShellPid(Key()), pid);
  EXPECT_EQ(Run("echo still").output, "still\n");

  // A command that ignores the interrupt, with a grandchild in a session of its own: Terminate
  // ends the shell and every process below it.
  const std::string marker = base::paths::Join({dir_->path(), "grandchild.pid"});
  const std::string script = base::paths::Join({dir_->path(), "tree.sh"});
  ASSERT_TRUE(
      base::WriteFile(script,
                      "trap '' INT\nsetsid sh -c 'echo $$ > \"$1\"; exec sleep 300' x \"$1\" &\n"
                      "sleep 300\n")
          .has_value());
  auto q = StartInSession(base::Background(), Request("sh " + script + " " + marker));
  ASSERT_TRUE(q.has_value());
  std::string gc_text;
  ASSERT_TRUE(Eventually([&] {
    auto t = base::ReadFile(marker);
    if (t && !base::TrimSpace(*t).empty()) gc_text = std::string(base::TrimSpace(*t));
    return !gc_text.empty();
  }));
  const pid_t grandchild = std::stoi(gc_text);
  EXPECT_TRUE((*q)->Interrupt().has_value());
  EXPECT_TRUE((*q)->Terminate().has_value());
  Ran b = Collect(*q);
  EXPECT_EQ(b.result.exit_code, -1);
  EXPECT_TRUE(base::Is(b.result.err, kErrShellExited));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(grandchild); }));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(pid); }));
  // After the end Terminate does nothing.
  EXPECT_TRUE((*q)->Terminate().has_value());
  // Wait gives the result once.
  Result again = (*q)->Wait(base::Background());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_FALSE(again.err);
}

// A job that the shell detached as daemons do (a subshell that starts it with setsid and
// exits) has no parent in the shell's tree any more; with this program as its subreaper, as the
// service is, it still ends when the session closes.
TEST_P(ShellFixture, CloseSessionEndsWhatTheShellDetached) {
  auto reaper = platform::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  const std::string marker = base::paths::Join({dir_->path(), "daemon.pid"});
  const std::string script = base::paths::Join({dir_->path(), "detach.sh"});
  ASSERT_TRUE(base::WriteFile(script,
                              "(setsid sh -c 'echo $$ > \"$1\"; exec sleep 3177.5' x \"$1\" "
                              "</dev/null >/dev/null 2>&1 &)\n"));
  Ran r = Run("sh " + script + " " + marker);
  ASSERT_EQ(r.result.exit_code, 0) << r.output;
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    auto t = base::ReadFile(marker);
    text = t ? std::string(base::TrimSpace(*t)) : "";
    return !text.empty();
  }));
  const pid_t daemon = std::stoi(text);
  ASSERT_TRUE(Eventually([&] {
    auto e = platform::ReadProcess(daemon);
    return e && e->ppid == getpid();
  })) << "the daemon was not adopted";
  CloseSession("root", session_);
  session_.clear();
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(daemon); }));
}

// Closing a session returns only once what its shell detached is gone, not merely sent a kill:
// a caller that exits next (the service stopping) would otherwise leave dying daemons behind.
// The daemons run at the lowest priority on a processor that a thread of this test keeps busy, so
// that dying takes them a while after the kill, as on a loaded machine; each is checked at once
// after the close, without waiting. (At idle priority, behind that thread and another process's on
// a busy machine, dying could take them longer than the close waits.)
TEST_P(ShellFixture, CloseSessionReturnsOnceWhatTheShellDetachedIsGone) {
  VELNOR_REQUIRE_PROGRAM("taskset");
  auto reaper = platform::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  constexpr int kDaemons = 4;
  const std::string script = base::paths::Join({dir_->path(), "detach.sh"});
  ASSERT_TRUE(base::WriteFile(
      script,
      "i=0; while [ $i -lt $2 ]; do i=$((i+1)); "
      "(setsid sh -c 'echo $$ > \"$1.$2\"; exec taskset -c $3 nice -n 19 sleep 3176.5' "
      "x \"$1\" $i $3 </dev/null >/dev/null 2>&1 &); done\n"));
  const std::string marker = base::paths::Join({dir_->path(), "daemon"});
  Ran r = Run("sh " + script + " " + marker + " " + std::to_string(kDaemons) + " " +
              std::to_string(cpu));
  ASSERT_EQ(r.result.exit_code, 0) << r.output;
  std::vector<pid_t> daemons;
  for (int i = 1; i <= kDaemons; ++i) {
    std::string text;
    ASSERT_TRUE(Eventually([&] {
      auto t = base::ReadFile(marker + "." + std::to_string(i));
      text = t ? std::string(base::TrimSpace(*t)) : "";
      return !text.empty();
    }));
    const pid_t daemon = std::stoi(text);
    ASSERT_TRUE(Eventually([&] {
      auto e = platform::ReadProcess(daemon);
      auto comm = base::ReadFile("/proc/" + std::to_string(daemon) + "/comm");
      return e && e->ppid == getpid() && comm && base::TrimSpace(*comm) == "sleep";
    })) << "daemon "
        << daemon << " was not adopted";
    daemons.push_back(daemon);
  }
  std::atomic<bool> spinning{false};
  std::jthread busy([&](std::stop_token stop) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    spinning = true;
    while (!stop.stop_requested()) {
    }
  });
  ASSERT_TRUE(Eventually([&] { return spinning.load(); }));
  CloseSession("root", session_);
  session_.clear();
  for (pid_t daemon : daemons) {
    auto e = platform::ReadProcess(daemon);
    EXPECT_TRUE(!e || !e->Live()) << "daemon " << daemon << " still alive after the close: "
                                  << platform::ProcessDiagnostic(daemon);
  }
}

TEST_P(ShellFixture, ShellsAreKeyedByRootSessionAndRequestedShell) {
  ASSERT_EQ(Run("true").result.exit_code, 0);
  // The same session naming its shell gets a shell of its own.
  StartRequest named = Request("true");
  named.shell = GetParam();
  auto p = StartInSession(base::Background(), named);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(Collect(*p).result.exit_code, 0);
  const std::string named_key = Key() + GetParam();
  EXPECT_NE(internal::LongShellPid(named_key), internal::LongShellPid(Key()));
  // Another root with the same session key.
  StartRequest other = Request("true");
  other.root_id = "other-root";
  p = StartInSession(base::Background(), other);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(Collect(*p).result.exit_code, 0);
  const int other_pid = internal::LongShellPid("other-root::" + session_ + "::");
  ASSERT_GT(other_pid, 0);

  const int a = internal::LongShellPid(Key()), b = internal::LongShellPid(named_key);
  CloseSession("root", session_);
  EXPECT_FALSE(internal::HasLongShell(Key()));
  EXPECT_FALSE(internal::HasLongShell(named_key));
  EXPECT_TRUE(
      Eventually([&] { return !platform::ProcessExists(a) && !platform::ProcessExists(b); }));
  EXPECT_TRUE(platform::ProcessExists(other_pid));
  CloseSession("other-root", session_);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(other_pid); }));
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellFixture, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velnor::commandexec
