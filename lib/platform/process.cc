#include "lib/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "lib/base/strings.h"
#include "lib/platform/internal/children.h"
#include "lib/platform/internal/kill_tree.h"
#include "lib/platform/internal/pidfd.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/procinfo.h"

extern char** environ;

namespace velnor::platform {
namespace {

using internal::PidfdOpen;
using internal::PidfdSendSignal;

// Moves fd to a number of 3 or more (keeping close-on-exec), so that placing the child's
// streams on 0, 1 and 2 never overwrites another source descriptor.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

// Descriptors that Start opened and must close however it ends.
class FdList {
 public:
  ~FdList() {
    for (int fd : fds_) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// A later entry of the same name replaces an earlier one; each name keeps the place of its
// last entry. Entries without "=" are passed on as they are.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    size_t eq = kv.find('=', kv.empty() ? 0 : 1);  // a leading "=" belongs to the name
    if (eq == std::string_view::npos) {
      if (!kv.empty()) out.push_back(*it);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (s == nullptr) return "signal " + std::to_string(sig);
  return base::ToLowerASCII(s);
}

ExitStatus StatusFromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

std::atomic<void (*)()> kill_tree_pause{nullptr};

// Ends what KillTree stopped should this process die before it kills them (a kill -9 between
// the two): a stopped process stays stopped for good, whoever adopts it. The guard is a shell
// in a session of its own, told each process before it is stopped; the end of its input without
// "done" (this process is gone) makes it kill them all.
class StopGuard {
 public:
  StopGuard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    static const char kScript[] =
        "t=; while read -r p; do [ \"$p\" = done ] && exit 0; t=\"$t $p\"; done; "
        "for p in $t; do kill -KILL \"$p\"; done; exit 0";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kScript),
                    nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    {
      // The reaper leaves the guard to this object.
      std::shared_lock gate(internal::StartGate());
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp) == 0) {
        pid_ = pid;
        internal::OwnChild(pid_);
      }
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (pid_ > 0) {
      fd_ = fds[1];
    } else {
      ::close(fds[1]);
    }
  }
  ~StopGuard() {
    if (pid_ <= 0) return;
    Write("done\n");
    ::close(fd_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    internal::DisownChild(pid_);
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // Before pid is stopped (a negative pid names a group).
  void Add(pid_t pid) { Write(std::to_string(pid) + "\n"); }

 private:
  void Write(std::string_view text) {
    if (fd_ < 0) return;
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

void internal::SetKillTreePauseForTest(void (*pause)()) { kill_tree_pause = pause; }

const base::Error kErrProcessDone = base::NewError("os: process already finished");

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string s = "signal: " + SignalName(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

base::Error ExitErr(const ExitStatus& status) {
  if (status.Success()) return base::Error();
  return base::Error(std::make_shared<ExitError>(status));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return base::Unexpected(base::NewError("exec: no command"));
  std::string path = opts.path.empty() ? opts.argv[0] : opts.path;
  if (path.find('/') == std::string::npos) {
    VELNOR_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) {
      return base::Unexpected(base::PathErr("chdir", opts.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::Unexpected(base::PathErr("chdir", opts.dir, ENOTDIR));
  }

  const bool own_group = opts.new_process_group || opts.new_session;
  std::string tree_tag = own_group ? internal::NewTreeTag() : "";
  std::vector<std::string> env = opts.env ? std::move(*opts.env) : Environ();
  env.insert(env.end(), opts.env_overrides.begin(), opts.env_overrides.end());
  // Last, so that it replaces a tag this process inherited from a tree of another.
  if (own_group) env.push_back(std::string(internal::kTreeTagVar) + "=" + tree_tag);
  env = DedupEnv(env);
  // A NUL would cut an entry short without a word; refuse it.
  for (const std::string& s : env) {
    if (s.find('\0') != std::string::npos) {
      return base::Unexpected(base::NewError("exec: environment variable contains NUL"));
    }
  }
  for (const std::string& s : opts.argv) {
    if (s.find('\0') != std::string::npos) {
      return base::Unexpected(base::PathErr("fork/exec", path, EINVAL));
    }
  }

  auto proc = std::unique_ptr<Process>(new Process());
  FdList child_ends;  // closed in this process once the child has them (or on failure)

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // Sets up child stream `target` (0, 1, 2) as `io` says.
  auto setup = [&](int target, const Stdio& io) -> base::Status {
    const bool input = target == 0;
    int src = -1;
    switch (io.kind) {
      case Stdio::Kind::kInherit:
        return {};
      case Stdio::Kind::kStdout:
        if (target != 2)
          return base::Unexpected(base::NewError("exec: only stderr can follow stdout"));
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        return {};
      case Stdio::Kind::kNull:
        src = child_ends.Add(
            AboveStdio(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC)));
        if (src < 0) return base::Unexpected(base::PathErr("open", "/dev/null", errno));
        break;
      case Stdio::Kind::kFile: {
        int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC));
        src = child_ends.Add(AboveStdio(::open(io.path.c_str(), flags | O_CLOEXEC, 0644)));
        if (src < 0) return base::Unexpected(base::PathErr("open", io.path, errno));
        break;
      }
      case Stdio::Kind::kFd:
        src = child_ends.Add(::fcntl(io.fd, F_DUPFD_CLOEXEC, 3));
        if (src < 0)
          return base::Unexpected(base::Errorf("exec: dup %d: %w", io.fd, base::Errno(errno)));
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
          return base::Unexpected(base::Errorf("pipe: %w", base::Errno(errno)));
        p[0] = AboveStdio(p[0]);
        p[1] = AboveStdio(p[1]);
        if (p[0] < 0 || p[1] < 0) {
          int e = errno;
          if (p[0] >= 0) ::close(p[0]);
          if (p[1] >= 0) ::close(p[1]);
          return base::Unexpected(base::Errorf("pipe: %w", base::Errno(e)));
        }
        // Our end of an input pipe is the write end ("|1"), of an output pipe the read end.
        FileDesc ours = input ? FileDesc(p[1], "|1") : FileDesc(p[0], "|0");
        src = child_ends.Add(input ? p[0] : p[1]);
        (target == 0   ? proc->stdin_
         : target == 1 ? proc->stdout_
                       : proc->stderr_) = std::move(ours);
        break;
      }
    }
    posix_spawn_file_actions_adddup2(&fa, src, target);
    return {};
  };
  VELNOR_RETURN_IF_ERROR(setup(0, opts.stdin_io));
  VELNOR_RETURN_IF_ERROR(setup(1, opts.stdout_io));
  VELNOR_RETURN_IF_ERROR(setup(2, opts.stderr_io));
  // Nothing of this process leaks into the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Dispositions this process changed (an ignored SIGPIPE, handlers) must not reach the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  // setsid makes the child the leader of a new group too.
  if (own_group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (std::string& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  {
    // Registered before the orphan reaper can look, so that it never collects this child.
    std::shared_lock gate(internal::StartGate());
    // glibc's posix_spawn reports a failed exec (and a failed chdir) as its result; no child
    // remains in that case.
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return base::Unexpected(base::PathErr("fork/exec", path, rc));
    internal::OwnChild(pid);
  }

  proc->pid_ = pid;
  proc->pgid_ = own_group ? pid : 0;
  proc->path_ = std::move(path);
  proc->tree_tag_ = std::move(tree_tag);
  proc->pidfd_ = PidfdOpen(pid);  // close-on-exec by nature
  return proc;
}

Process::~Process() {
  // Before anything else goes: the callback uses this object.
  done_reg_.Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A child that has already ended is collected so that it does not linger as a zombie; one
    // still running is left to the orphan reaper.
    if (!status_ && !wait_error_) PollExitLocked(false);
    if (status_) {
      CollectLocked();
    } else if (!wait_error_) {
      internal::DisownChild(pid_);
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Process::KillTreeWhenDone(const base::Context& ctx) {
  done_reg_.Stop();
  done_reg_ = ctx.OnDone([this] {
    bool running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      running = !status_ && !wait_error_;
    }
    if (running) (void)KillTree();
  });
}

void Process::PollExitLocked(bool block) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  // WNOWAIT: the ended child stays a zombie, which keeps its id, and so its group's, from being
  // given to another process until CollectLocked (see below).
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, pidfd_, &info, options)
                     : ::waitid(P_PID, pid_, &info, options);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // ECHILD: someone else collected it (SIGCHLD ignored, or a stray wait for any child).
    wait_error_ = base::Errorf("waitid: %w", base::Errno(errno));
    internal::DisownChild(pid_);
    return;
  }
  if (info.si_pid == 0) return;  // still running
  status_ = StatusFromSiginfo(info);
  // The leader's zombie is kept only while KillTree may have to reach others in its group and
  // the group's id is all there is to reach them by.
  if (pgid_ <= 0 || (pidfd_ >= 0 && internal::PidfdSignalsGroups()) || !GroupHasOthersLocked()) {
    CollectLocked();
  }
}

bool Process::GroupHasOthersLocked() const {
  base::Result<std::vector<ProcessEntry>> table = ListProcesses();
  if (!table) return true;
  return std::any_of(table->begin(), table->end(),
                     [&](const ProcessEntry& e) { return e.pgid == pgid_ && e.pid != pid_; });
}

void Process::CollectLocked() {
  if (collected_) return;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, pidfd_, &info, WEXITED | WNOHANG)
                     : ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  collected_ = true;
  internal::DisownChild(pid_);
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_ && !wait_error_) PollExitLocked(false);
  return status_;
}

base::Result<ExitStatus> Process::Wait(const base::Context& ctx) {
  base::Duration backoff = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!status_ && !wait_error_) PollExitLocked(false);
      if (status_) return *status_;
      if (wait_error_) return base::Unexpected(wait_error_);
    }
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    if (pidfd_ >= 0) {
      // The pidfd turns readable when the child ends; the wait costs no CPU.
      VELNOR_RETURN_IF_ERROR(PollWithContext(ctx, pidfd_, POLLIN));
    } else {
      // Kernels without pidfd: look again with a growing pause (at most 100 ms).
      if (ctx.WaitFor(backoff)) return base::Unexpected(ctx.Err());
      backoff = std::min<base::Duration>(backoff * 2, std::chrono::milliseconds(100));
    }
  }
}

base::Status Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // The child is not collected before the Process goes, so its pid cannot have been reused.
  if (status_ || wait_error_) return base::Unexpected(kErrProcessDone);
  int rc = pidfd_ >= 0 ? PidfdSendSignal(pidfd_, sig) : ::kill(pid_, sig);
  if (rc != 0) {
    if (errno == ESRCH) return base::Unexpected(kErrProcessDone);
    return base::Unexpected(
        base::Errorf("kill %d: %w", static_cast<int>(pid_), base::Errno(errno)));
  }
  return {};
}

base::Status Process::SignalGroup(int sig) {
  if (pgid_ <= 0) return Signal(sig);
  std::lock_guard<std::mutex> lock(mu_);
  // Once the child has ended nothing is sent: what a signal to its group means is over.
  if (status_ || wait_error_) return base::Unexpected(kErrProcessDone);
  if (::kill(-pgid_, sig) != 0) {
    if (errno == ESRCH) return base::Unexpected(kErrProcessDone);
    return base::Unexpected(
        base::Errorf("kill -%d: %w", static_cast<int>(pgid_), base::Errno(errno)));
  }
  return {};
}

base::Status Process::KillTree() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool running = !status_ && !wait_error_;
  std::vector<pid_t> stopped;
  std::optional<StopGuard> guard;
  if (running || !tree_tag_.empty()) {
    guard.emplace();
    // The group first: its leader is stopped, not ended, so its id names no other group.
    if (running && pgid_ > 0) guard->Add(-pgid_);
    if (running) guard->Add(pid_);
  }
  // Stop the tree before listing it so that nobody forks between the listing and the kill;
  // a few rounds catch children born while the earlier ones were being stopped. Besides the
  // child's descendants the tree holds what this process adopted from it (tagged), which
  // outlives the child.
  if (running) {
    if (pidfd_ >= 0) {
      PidfdSendSignal(pidfd_, SIGSTOP);
    } else {
      ::kill(pid_, SIGSTOP);
    }
  }
  if (running || !tree_tag_.empty()) {
    std::set<pid_t> seen;
    for (int round = 0; round < 8; ++round) {
      auto table = ListProcesses();
      if (!table) break;
      // A child that could not be told apart (caught in an exec, or ending and so handing its
      // children to this process) asks for another round rather than being passed over.
      bool unsettled = false;
      std::vector<pid_t> members = internal::TaggedChildren(*table, tree_tag_, &unsettled);
      if (running) {
        std::vector<pid_t> desc = DescendantsIn(*table, pid_);
        members.insert(members.end(), desc.begin(), desc.end());
      }
      bool fresh = false;
      for (pid_t d : members) {
        if (running && d == pid_) continue;  // the child itself goes through its pidfd
        if (seen.insert(d).second) {
          fresh = true;
          guard->Add(d);
          ::kill(d, SIGSTOP);
          stopped.push_back(d);
        }
      }
      if (!fresh && !unsettled) break;
    }
  }
  if (auto pause = kill_tree_pause.load(); pause != nullptr) pause();
  base::Error first;
  // Through the child's descriptor, or by the group's id while the child is not collected (a
  // zombie at most, which keeps the id from being reused): never a later group of that id.
  if (pgid_ > 0 && (pidfd_ >= 0 || (!collected_ && !wait_error_)) &&
      internal::SignalGroupOf(pidfd_, pgid_, SIGKILL) != 0 && errno != ESRCH) {
    first = base::Errorf("kill -%d: %w", static_cast<int>(pgid_), base::Errno(errno));
  }
  if (running) {
    int rc = pidfd_ >= 0 ? PidfdSendSignal(pidfd_, SIGKILL) : ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH && !first) {
      first = base::Errorf("kill %d: %w", static_cast<int>(pid_), base::Errno(errno));
    }
  }
  for (pid_t d : stopped) ::kill(d, SIGKILL);
  return base::StatusOf(first);
}

}  // namespace velnor::platform
