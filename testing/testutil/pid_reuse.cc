/*
 * Creates a child under a requested process id with clone3, lets it sleep, and ends it by signal.
 * Either Terminate or the destructor collects it, with collected_ telling the destructor that the
 * id is no longer its own to signal.
 */
#include "testing/testutil/pid_reuse.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velnor::testutil {

base::Result<std::unique_ptr<PidTaker>> PidTaker::Start(pid_t pid) {
  pid_t tid = pid;
  struct clone_args args = {};
  // With SIGCHLD as the exit signal, a plain waitpid collects the child as it would a forked one.
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&tid);
  // One entry chooses the id in the innermost PID namespace only.
  args.set_tid_size = 1;
  long rc = ::syscall(SYS_clone3, &args, sizeof args);
  if (rc < 0) return base::Unexpected(base::Errorf("clone3 %d: %w", pid, base::Errno(errno)));
  if (rc == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return std::unique_ptr<PidTaker>(new PidTaker(static_cast<pid_t>(rc)));
}

PidTaker::~PidTaker() {
  if (collected_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

int PidTaker::Terminate() {
  ::kill(pid_, SIGTERM);
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, 0);
  } while (rc < 0 && errno == EINTR);
  // Set even when waitpid failed, so the destructor does not send SIGKILL to an id that may belong
  // to another process by then.
  collected_ = true;
  if (rc != pid_) return 0;
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

}  // namespace velnor::testutil
