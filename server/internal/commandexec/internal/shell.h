// The shell-specific texts of command execution, kept free of processes so that every form
// (also the Windows shells, which do not run here) can be checked on recorded transcripts: shell
// kinds and choice, one-shot command lines, the child's environment, the start-up and run
// scripts of long-lived shells, the marker protocol and the echo filter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/commandexec/commandexec.h"

namespace velnor::commandexec::internal {

// The system whose shell forms apply: "windows" or any other name ("linux" here).
std::string_view CurrentOS();

// The program's base name (either slash separates), lower-cased: "cmd.exe", "bash", "pwsh".
std::string ShellKind(std::string_view program);
bool IsCmdKind(std::string_view kind);         // "cmd", "cmd.exe"
bool IsPowerShellKind(std::string_view kind);  // "pwsh", "powershell" with or without ".exe"

// Entries with a blank command dropped, the others trimmed, in order.
std::vector<ShellSpec> NormalizeShells(const std::vector<ShellSpec>& shells);
// The last value of name in "NAME=value" entries; nullopt when absent.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view name);

// The default shell on os: on Windows pwsh, else powershell.exe found on the search path, else
// "cmd.exe"; elsewhere $SHELL of env when it resolves, else /bin/bash, else /bin/sh.
std::string DefaultShellFor(std::string_view os, const std::vector<std::string>& env);
// The shell a command runs in: the configured shell answering the request; "no configured
// shell found" when shells are configured and none answers; the default shell of env when none
// is configured.
base::Result<ShellSpec> ChooseShell(const StartRequest& req, const std::vector<std::string>& env);

// The payload of a one-shot command: the prefix, or the kind's encoding preamble, then the text.
std::string ShellCommandPayload(const ShellSpec& shell, std::string_view command);
// Program and arguments of a one-shot command on os. Configured arguments come first; cmd gets
// "/D /S /C"; PowerShell (and on Windows every other shell) "-NoLogo -NoProfile -Command"; on
// other systems any other shell "-c".
std::vector<std::string> ShellCommandArgv(std::string_view os, const ShellSpec& shell,
                                          std::string_view command);
// The service's environment, the colour variables, then the request's entries (later wins).
std::vector<std::string> CommandEnv(const std::vector<std::string>& service_env,
                                    const std::vector<std::string>& request_env);

// Program and arguments of a long-lived shell: its own long-shell arguments when present, else
// the defaults of its kind. Empty when the program is blank.
std::vector<std::string> LongShellArgv(const ShellSpec& shell);
// The script written to a new long-lived shell before its first command ("" for none).
std::string LongShellBootstrap(std::string_view os, std::string_view kind);
// POSIX single quotes ('\'' inside), PowerShell single quotes ('' inside) and fish single
// quotes (\' and \\ inside: fish reads those two escapes between single quotes).
std::string ShellQuote(std::string_view s);
std::string PowerShellQuote(std::string_view s);
std::string FishQuote(std::string_view s);
// "__VELNOR_CMD_START_<id>__" and "__VELNOR_CMD_END_<id>__:".
std::string StartMarker(std::string_view id);
std::string EndPrefix(std::string_view id);
// Whether the run script of the kind prints a line feed before its end marker line.
bool RunScriptBreaksBeforeEnd(std::string_view kind);
// The script that runs one command between its start marker and its end marker line.
std::string ShellRunScript(std::string_view kind, std::string_view start_marker,
                           std::string_view command, std::string_view end_prefix);

// ---- the marker protocol ----

// The first occurrence of marker followed by a line break; npos when there is none yet.
size_t FindMarkerLine(std::string_view text, std::string_view marker);
// The first end prefix followed by blanks, digits and a line break: its position and the code.
std::optional<std::pair<size_t, int>> FindEndMarkerWithExitCode(std::string_view text,
                                                                std::string_view end_prefix);
bool LooksLikeShellPromptPrefix(std::string_view text);
bool IsPowerShellControlEchoLine(std::string_view line);
// What passes of text; *suppress carries a cut control line over to the next call.
std::string StripShellControlEcho(std::string_view text, bool* suppress);

// Cuts one command's output out of a shell's stream: discards what comes before the start
// marker, emits complete lines (or pieces of an over-long line) through the echo filter, and
// stops at the end marker line with its exit code. Not thread-safe.
class MarkerParser {
 public:
  // break_before_end: the run script prints a line feed of its own before the end marker (the
  // POSIX and fish forms, so that the marker starts a line after output without one); that line
  // feed is not the command's output.
  MarkerParser(std::string start_marker, std::string end_prefix, bool break_before_end)
      : start_marker_(std::move(start_marker)),
        end_prefix_(std::move(end_prefix)),
        break_before_end_(break_before_end) {}
  // Feeds one chunk; emit gets each non-empty piece of output in order. The exit code once
  // the end marker arrived (later chunks are ignored).
  std::optional<int> Consume(std::string_view chunk, const std::function<void(std::string)>& emit);
  // What is held back after the start marker, through the echo filter: the rest of the output
  // of a command whose shell ended before its end marker.
  std::string TakePending();
  bool started() const { return started_; }
  bool finished() const { return finished_; }

 private:
  void Emit(std::string_view text, const std::function<void(std::string)>& emit);

  const std::string start_marker_;
  const std::string end_prefix_;
  const bool break_before_end_;
  std::string pending_;
  bool started_ = false;
  bool at_output_start_ = false;  // line breaks right after the start marker are still dropped
  bool finished_ = false;
  bool suppress_echo_ = false;
};

// A line without a break longer than this leaves in pieces.
inline constexpr size_t kMaxPendingLine = 65536;

// ---- the Windows form (the process start itself is not built here) ----

// CREATE_NO_WINDOW | CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP.
inline constexpr uint32_t kWindowsCreationFlags = 0x0c000200;
// "taskkill /PID <pid> /T /F": ends a Windows process tree.
std::vector<std::string> TaskkillArgv(int64_t pid);
// Windows PowerShell writes its pipes in the console's code page (GB18030 on the systems it is
// decoded for); PowerShell 7 and cmd are never decoded.
bool ShouldDecodeWindowsPipeOutput(std::string_view program);
// A pseudo console's size: 120 columns when 0 or less, else 40..500; 24 rows, else 4..60.
int TerminalColsOrDefault(int cols);
int TerminalRowsOrDefault(int rows);

// ---- shared helpers ----

// The time in Unix nanoseconds in base 36: command ids and call ids.
std::string NowBase36();

}  // namespace velnor::commandexec::internal
