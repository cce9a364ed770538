// Child processes: program, arguments, environment, working directory and standard streams,
// started in a session and process group of their own; waiting with a context; ending a whole
// tree.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/fd.h"

namespace velnor::platform {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kNull,     // /dev/null
    kInherit,  // this process's own stream
    kPipe,     // a pipe whose other end the Process holds
    kFile,     // a file opened by path (output: created 0644, truncated unless append)
    kFd,       // a descriptor of the caller (duplicated; the caller keeps its own)
    kStdout,   // for standard error only: the same place as standard output
  };
  Kind kind = Kind::kNull;
  std::string path;
  bool append = false;
  int fd = -1;

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {.kind = Kind::kInherit}; }
  static Stdio Pipe() { return {.kind = Kind::kPipe}; }
  static Stdio File(std::string path, bool append = false) {
    return {.kind = Kind::kFile, .path = std::move(path), .append = append};
  }
  static Stdio Fd(int fd) { return {.kind = Kind::kFd, .fd = fd}; }
  static Stdio SameAsStdout() { return {.kind = Kind::kStdout}; }
};

struct ProcessOptions {
  // The arguments; argv[0] is the program's name as it sees it. Must not be empty.
  std::vector<std::string> argv;
  // The executable; empty means argv[0]. A name without "/" is found with LookPath; a relative
  // path is taken from `dir`.
  std::string path;
  // "KEY=VALUE" entries replacing the whole environment; unset means this process's environment.
  std::optional<std::vector<std::string>> env;
  // Entries applied over `env` (or the inherited one). Of entries with the same name the last
  // one wins, in `env` as well.
  std::vector<std::string> env_overrides;
  // The working directory; empty means this process's.
  std::string dir;
  Stdio stdin_io = Stdio::Null();
  Stdio stdout_io = Stdio::Null();
  Stdio stderr_io = Stdio::Null();
  // A process group of its own, so that a terminal's interrupt does not reach it and KillTree
  // can end everything it started. The group leads a session of its own (setsid) with no
  // controlling terminal: when this process runs in a terminal, a child that opens it (an
  // interactive shell, a password prompt) would otherwise be stopped by the terminal's job
  // control, since its group is not the terminal's foreground group. The child's environment
  // gets the tree's tag (VELNOR_PROCESS_TREE), by which KillTree finds the descendants that left
  // the tree when their parents ended (see OrphanReaper).
  bool new_process_group = true;
  // A session of its own as above, also without new_process_group: for a service that outlives
  // the command that started it.
  bool new_session = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool core_dumped = false;
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// A child that did not end with code 0; the text is ExitStatus::String().
class ExitError final : public base::ErrorValue {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  const ExitStatus& status() const { return status_; }
  std::string Text() const override { return status_.String(); }

 private:
  ExitStatus status_;
};
// The absent error for a successful status, else an ExitError.
base::Error ExitErr(const ExitStatus& status);

// "os: process already finished": the process (or every process of a tree) has ended.
extern const base::Error kErrProcessDone;

// This process's environment as "KEY=VALUE" entries.
std::vector<std::string> Environ();

// A started child. Thread-safe: Wait, Signal and KillTree may be called from any thread, also
// at the same time. Destroying it closes the pipe ends still held but does not end the child.
class Process {
 public:
  // Starts the child. Every failure before the program runs (program not found, working
  // directory missing, exec failing) is an error here; no child is left behind then.
  static base::Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's process group when it has its own, else 0.
  pid_t Pgid() const { return pgid_; }
  // The executable that was started.
  const std::string& Path() const { return path_; }
  // The tag that the child and everything it starts carry in their environment; empty when the
  // child has no group of its own.
  const std::string& TreeTag() const { return tree_tag_; }

  // Our ends of the pipes (invalid for streams that are not pipes). Move them out to hand them
  // to reader and writer threads.
  FileDesc& Stdin() { return stdin_; }
  FileDesc& Stdout() { return stdout_; }
  FileDesc& Stderr() { return stderr_; }

  // Waits for the child to end and collects it; ends early with ctx.Err() when ctx ends (the
  // child keeps running). Later calls give the same status again. On kernels that cannot signal
  // a group through its leader's pidfd (before 6.9), a child that leaves others in its group
  // stays a zombie until the Process goes, so that the group's id is not given to another
  // group while KillTree may still signal it.
  base::Result<ExitStatus> Wait(const base::Context& ctx);
  // The status when the child has ended, without blocking.
  std::optional<ExitStatus> TryWait();
  // Sends sig to the child alone; "os: process already finished" once it has ended.
  base::Status Signal(int sig);
  // Sends sig to the child's process group (the child alone when it has no group of its own):
  // what a terminal's interrupt or hang-up does to a foreground job. "os: process already
  // finished" once the child has ended.
  base::Status SignalGroup(int sig);
  // SIGKILL to the child, its process group and every descendant found under it (also those
  // that moved to groups of their own, and those that this process adopted as their subreaper
  // after their parents ended, also once the child itself has ended). Processes already gone are
  // no error.
  base::Status KillTree();
  // Binds the child to ctx: when ctx ends while the child runs, KillTree is called (at once
  // when ctx has already ended). A later call replaces the earlier binding.
  void KillTreeWhenDone(const base::Context& ctx);

 private:
  Process() = default;
  // Learns whether (block: waits until) the child has ended, leaving it uncollected.
  void PollExitLocked(bool block);
  // Collects the ended child; its id is free for reuse afterwards.
  void CollectLocked();
  // Whether a process other than the child is in the child's group (true when unknown).
  bool GroupHasOthersLocked() const;

  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  int pidfd_ = -1;
  std::string path_;
  std::string tree_tag_;
  FileDesc stdin_, stdout_, stderr_;
  std::mutex mu_;  // guards status_, wait_error_, collected_ and reaping
  std::optional<ExitStatus> status_;
  base::Error wait_error_;
  bool collected_ = false;
  base::Context::Registration done_reg_;
};

}  // namespace velnor::platform
