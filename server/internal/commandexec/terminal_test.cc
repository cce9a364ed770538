// Long-lived shells of a service that runs in a terminal, as `velnor -foreground` started from a
// shell does. An interactive shell opens the controlling terminal for job control; were it still
// in the service's session, its group would not be the terminal's foreground group and the
// terminal would stop it (SIGTTIN), so that no command of the session ever answered.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/platform/lookpath.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/testing/collect.h"
#include "testing/testutil/peer.h"

namespace velnor::commandexec {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process whose controlling terminal is a new pseudo-terminal, with the
// child's group in its foreground, and gives the child's exit code (-1 when it had to be killed
// after the limit). The fork happens while this test program runs no other thread.
int InATerminal(const std::function<int()>& body) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 91;
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session leader's first terminal becomes its controlling terminal.
    if (::setsid() < 0) ::_exit(92);
    int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(93);
    std::fflush(nullptr);
    ::_exit(body());
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  int code = -1;
  while (true) {
    char buf[4096];
    while (::read(master, buf, sizeof buf) > 0) {
    }  // whatever reaches the terminal is not looked at, only kept from filling it
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::close(master);
  return code;
}

class InTerminal : public ::testing::TestWithParam<std::string> {};

TEST_P(InTerminal, AnInteractiveShellRunsTheSessionsCommands) {
  VELNOR_REQUIRE_PROGRAM(GetParam());
  auto path = platform::LookPath(GetParam());
  ASSERT_TRUE(path);
  auto dir = base::TempDir::Create("velnor-tty-shell-");
  ASSERT_TRUE(dir);
  const std::string home = base::paths::Join({dir->path(), "home"});
  ASSERT_TRUE(base::MkdirAll(home));

  const int code = InATerminal([&] {
    StartRequest req;
    req.command = "echo in-terminal-$((40 + 2))";
    req.cwd = dir->path();
    req.env = {"HOME=" + home, "SHELL=" + *path};
    req.shells = {ShellSpec{.command = GetParam()}};
    req.root_id = "root";
    req.session_key = "tty";
    auto p = StartInSession(base::Background(), req);
    if (!p) {
      std::fprintf(stderr, "start: %s\n", p.error().Message().c_str());
      return 1;
    }
    testing::Ran ran = testing::Collect(*p);
    CloseSession("root", "tty");
    if (ran.output.find("in-terminal-42") == std::string::npos || ran.result.exit_code != 0) {
      std::fprintf(stderr, "exit code %d, output %s\n", static_cast<int>(ran.result.exit_code),
                   ran.output.c_str());
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "the shell did not answer while the service had a terminal";
}

INSTANTIATE_TEST_SUITE_P(Shells, InTerminal, ::testing::Values("bash", "zsh"));

}  // namespace
}  // namespace velnor::commandexec
