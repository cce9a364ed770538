// Shell commands of command sessions: a one-shot shell child per command (Start), or a
// long-lived shell per root, session and shell that runs one command after the other and keeps
// its state between them (StartInSession). Both hand back a Process whose output arrives in
// chunks and whose end is one Result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace velnor::commandexec {

// "command required", "no configured shell found", "shell exited",
// "command already running in this session".
extern const base::Error kErrCommandRequired;
extern const base::Error kErrNoConfiguredShell;
extern const base::Error kErrShellExited;
extern const base::Error kErrCommandRunning;

// One configured shell.
struct ShellSpec {
  std::string command;  // a name looked up on the search path, or an absolute path
  // Non-empty: the arguments of a one-shot command, placed before the command text.
  std::vector<std::string> args;
  // The arguments of a long-lived shell; absent: the defaults of the shell's kind; present
  // (even empty): exactly these.
  std::optional<std::vector<std::string>> long_shell_args;
  // Non-blank: put before the command text (with one blank) instead of the kind's preamble.
  std::string command_prefix;
  friend bool operator==(const ShellSpec&, const ShellSpec&) = default;
};

// What Start and StartInSession run.
struct StartRequest {
  std::string command;  // as typed; trimmed; required
  std::string cwd;      // blank: the service's current directory; made absolute
  // "NAME=value" entries over the service's environment and the colour variables.
  std::vector<std::string> env;
  std::vector<ShellSpec> shells;  // in order of preference; may be empty
  std::string shell;              // the requested shell; blank: the first that resolves
  std::string root_id;            // with session_key: selects a long-lived shell
  std::string session_key;
  int64_t terminal_cols = 0;  // 0 or less: none sent
};

// How a command ended.
struct Result {
  std::string shell;  // the shell program that ran the command
  int exit_code = 0;  // -1 when no status was obtained
  base::Duration duration{0};
  base::Time started_at;
  base::Time finished_at;
  // A one-shot process's wait failure (for a non-zero exit the platform's exit error), or
  // "shell exited".
  base::Error err;
};

using OutputChan = base::Chan<std::string>;

// A running command. Every operation may be called from any thread, before or after the end.
class Process {
 public:
  virtual ~Process() = default;
  // Asks the command to stop, as a terminal's Ctrl-C would.
  virtual base::Status Interrupt() = 0;
  // Ends the process and every process it started.
  virtual base::Status KillTree() = 0;
  // The output in chunks as it arrives; closed after the last chunk. Keep reading it while
  // the command runs: a full queue stalls the command.
  virtual std::shared_ptr<OutputChan> Output() = 0;
  // A new terminal size (no effect on pipe children).
  virtual base::Status Resize(int cols, int rows) = 0;
  // Ends the process.
  virtual base::Status Terminate() = 0;
  // Blocks until the command ended and gives its Result once; a later call gives an empty
  // Result (exit code 0, no error). When ctx ends first: exit code -1 and ctx's error, and the
  // Result stays for a later call.
  virtual Result Wait(const base::Context& ctx) = 0;
  // Sends bytes to the command's standard input; 0 and no error without one.
  virtual base::Result<size_t> WriteInput(std::string_view data) = 0;
};

using ProcessPtr = std::shared_ptr<Process>;

// A one-shot shell child for the command, bound to ctx: when ctx ends first, its process
// tree is killed.
base::Result<ProcessPtr> Start(const base::Context& ctx, StartRequest req);
// The command in the long-lived shell of (root, session, shell) when both ids are non-blank,
// else Start. The long-lived path ignores ctx: cancel through the returned Process.
base::Result<ProcessPtr> StartInSession(const base::Context& ctx, StartRequest req);
// Kills and forgets every long-lived shell of the session.
void CloseSession(std::string_view root_id, std::string_view session_key);
// Kills and forgets every long-lived shell, with what each left running (at shutdown).
void CloseAllSessions();

// The program of the first configured shell that resolves, else the default shell: $SHELL of
// env (the service's environment when env is null), else /bin/bash, else /bin/sh.
std::string ResolveShell(const std::vector<ShellSpec>& shells,
                         const std::vector<std::string>* env = nullptr);
// ResolveShell over no configured shells.
std::string DefaultShell(const std::vector<std::string>* env = nullptr);
// The configured shell that answers the request (or, without one, the first that resolves),
// its command replaced by the resolved path; false when there is none.
std::pair<ShellSpec, bool> ResolveConfiguredShell(const std::vector<ShellSpec>& shells,
                                                  std::string_view requested = "");

}  // namespace velnor::commandexec
