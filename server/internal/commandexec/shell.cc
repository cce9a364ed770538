/*
 * Chooses the shell for a command, builds its arguments, and defines the marker protocol that
 * separates one command's output from the rest of a long-lived shell's stream. A one-shot command
 * goes through ChooseShell and ShellCommandArgv. For a long-lived shell, LongShellArgv and
 * LongShellBootstrap prepare the program, and ShellRunScript wraps a command between a start
 * marker and an end marker that carries the exit code. MarkerParser reads the stream in chunks of
 * any size, passes on the output between the markers and drops echoed control lines. Script and
 * parser must agree on the marker texts and on the line feed before the end marker.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"
#include "server/internal/agent/shells.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/internal/shell.h"

namespace velnor::commandexec {

const base::Error kErrCommandRequired = base::NewError("command required");
const base::Error kErrNoConfiguredShell = base::NewError("no configured shell found");
const base::Error kErrShellExited = base::NewError("shell exited");
const base::Error kErrCommandRunning = base::NewError("command already running in this session");

namespace internal {
namespace {

// fish runs a script from a pipe only once its input has ended, so a long-lived fish runs this
// loop instead: every script written to it ends with a NUL byte and is evaluated as one piece.
// An interrupt makes fish cancel everything it runs, here the loop itself; with a SIGINT
// handler it does not, and in interactive mode (-i) it still cancels the command whose program
// the interrupt ended, as at a prompt.
constexpr std::string_view kFishReadLoop =
    "function __velnor_interrupt --on-signal SIGINT; end; "
    "while read -z -l __velnor_script; eval $__velnor_script; end";

// The $false asks for UTF-8 without a byte order mark, which would otherwise be able to turn up in
// the output. $OutputEncoding covers text that PowerShell pipes into other programs.
constexpr std::string_view kPowerShellPreamble =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
    "[Console]::InputEncoding = [Console]::OutputEncoding; "
    "$OutputEncoding = [Console]::OutputEncoding; ";

// Pieces of the scripts built below, matched as substrings by the echo filter. A change to the
// marker names or to the PowerShell status code has to be made here too, or the echoes would show
// up as output.
constexpr std::array<std::string_view, 6> kControlTexts = {
    "__VELNOR_CMD_START_",  "__VELNOR_CMD_END_",         "__velnor_status",
    "$global:LASTEXITCODE", "[Console]::OutputEncoding", "[Console]::InputEncoding",
};

bool isBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// On Windows the order is pwsh, powershell.exe, cmd.exe; elsewhere SHELL if it resolves, then
// bash, then sh. The last name of either list is returned without a check, so the caller gets a
// program name in any case and a missing shell shows when it is started.
std::string DefaultShellFor(std::string_view os, const std::vector<std::string>& env) {
  if (os == "windows") {
    for (std::string_view name : {"pwsh", "powershell.exe"}) {
      if (auto p = platform::LookPath(name)) return *p;
    }
    return "cmd.exe";
  }
  if (auto sh = LookupEnv(env, "SHELL")) {
    auto [resolved, ok] = agent::ResolveShellCommand(*sh);
    if (ok) return resolved;
  }
  for (const char* p : {"/bin/bash", "/bin/sh"}) {
    if (auto st = base::Stat(p); st && !st->is_dir) return p;
  }
  return "/bin/sh";
}

namespace {

// The lines of text, each with its line feed (the last one may lack it).
std::vector<std::string_view> splitLinesKeepingBreaks(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them, and none is empty:
  // "a\n\nb" gives "a\n", "\n" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The earliest control text in the line; npos for none or a blank line.
size_t shellControlEchoIndex(std::string_view line) {
  if (base::TrimSpace(line).empty()) return std::string_view::npos;
  size_t best = std::string_view::npos;
  // A text that is not found gives npos, the largest size_t, so the minimum needs no separate
  // test.
  for (std::string_view c : kControlTexts) best = std::min(best, line.find(c));
  return best;
}

}  // namespace

std::string_view CurrentOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// Reduces a path to the lower-case program name that the branches below compare. Both kinds of
// slash count on either system and the extension stays: "C:\Tools\PWSH.EXE" becomes "pwsh.exe",
// which is why the checks name both forms.
std::string ShellKind(std::string_view program) {
  std::string p = base::Trimmed(program);
  size_t slash = p.find_last_of("/\\");
  if (slash != std::string::npos) p.erase(0, slash + 1);
  return base::ToLowerASCII(p);
}

bool IsCmdKind(std::string_view kind) { return kind == "cmd" || kind == "cmd.exe"; }
bool IsPowerShellKind(std::string_view kind) {
  return kind == "pwsh" || kind == "pwsh.exe" || kind == "powershell" || kind == "powershell.exe";
}

// Drops entries with a blank command and keeps the order of the others, which is the order of
// preference when a shell is resolved.
std::vector<ShellSpec> NormalizeShells(const std::vector<ShellSpec>& shells) {
  std::vector<ShellSpec> out;
  for (const ShellSpec& s : shells) {
    std::string cmd = base::Trimmed(s.command);
    if (cmd.empty()) continue;
    ShellSpec copy = s;
    copy.command = std::move(cmd);
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view name) {
  // Searched from the back so that a later entry overrides an earlier one: with A=1 and then A=2
  // the result is "2". An entry "A=" gives an empty string, which differs from a name that is not
  // set.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=') {
      return std::string(kv.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

base::Result<ShellSpec> ChooseShell(const StartRequest& req, const std::vector<std::string>& env) {
  auto [spec, found] = ResolveConfiguredShell(req.shells, req.shell);
  if (found) return spec;
  // The default shell stands in just for an empty list. If shells are configured but none fits,
  // the command fails instead of running in a shell that the list does not name.
  if (!NormalizeShells(req.shells).empty()) return base::Unexpected(kErrNoConfiguredShell);
  return ShellSpec{.command = DefaultShellFor(CurrentOS(), env)};
}

std::string ShellCommandPayload(const ShellSpec& shell, std::string_view command) {
  std::string prefix = base::Trimmed(shell.command_prefix);
  // A configured prefix replaces the built-in UTF-8 set-up for cmd and PowerShell; it is not added
  // to it.
  if (!prefix.empty()) return prefix + " " + std::string(command);
  const std::string kind = ShellKind(shell.command);
  // Code page 65001 is UTF-8. A single & runs the command even if chcp fails, where && would skip
  // it.
  if (IsCmdKind(kind)) return "chcp 65001 >NUL & " + std::string(command);
  if (IsPowerShellKind(kind)) return std::string(kPowerShellPreamble) + std::string(command);
  return std::string(command);
}

std::vector<std::string> ShellCommandArgv(std::string_view os, const ShellSpec& shell,
                                          std::string_view command) {
  std::vector<std::string> argv = {shell.command};
  const std::string payload = ShellCommandPayload(shell, command);
  const std::string kind = ShellKind(shell.command);
  // Configured arguments replace the default flags entirely, so they must themselves make the
  // shell take the next argument as its command. Without them, bash and "ls" give bash, -c, ls.
  if (!shell.args.empty()) {
    argv.insert(argv.end(), shell.args.begin(), shell.args.end());
  } else if (kind == "cmd.exe") {
    argv.insert(argv.end(), {"/D", "/S", "/C"});
  } else if (os == "windows" || IsPowerShellKind(kind)) {
    argv.insert(argv.end(), {"-NoLogo", "-NoProfile", "-Command"});
  } else {
    // POSIX shells, fish and the like run one command with -c.
    argv.push_back("-c");
  }
  argv.push_back(payload);
  return argv;
}

std::vector<std::string> CommandEnv(const std::vector<std::string>& service_env,
                                    const std::vector<std::string>& request_env) {
  std::vector<std::string> env = service_env;
  env.insert(env.end(), {"TERM=xterm-256color", "COLORTERM=truecolor", "CLICOLOR=1",
                         "FORCE_COLOR=1", "CLICOLOR_FORCE=1"});
  // Request entries come last and so win in LookupEnv over the colour settings, which in turn win
  // over the service's environment. Duplicates stay in the list.
  env.insert(env.end(), request_env.begin(), request_env.end());
  return env;
}

std::vector<std::string> LongShellArgv(const ShellSpec& shell) {
  std::string program = base::Trimmed(shell.command);
  if (program.empty()) return {};
  std::vector<std::string> argv = {program};
  // A list that is set but empty still counts: the shell then starts without arguments, while an
  // unset list gets the defaults below.
  if (shell.long_shell_args) {
    argv.insert(argv.end(), shell.long_shell_args->begin(), shell.long_shell_args->end());
    return argv;
  }
  const std::string kind = ShellKind(program);
  if (IsCmdKind(kind)) {
    // /Q turns command echo off and /K keeps cmd running to take further lines.
    argv.insert(argv.end(), {"/Q", "/K"});
  } else if (kind == "wsl" || kind == "wsl.exe") {
    argv.insert(argv.end(), {"--exec", "bash", "-i"});
  } else if (kind == "bash" || kind == "bash.exe") {
    // Without a terminal, readline would echo every line written to the shell.
    if (CurrentOS() != "windows") argv.push_back("--noediting");
    argv.push_back("-i");
  } else if (IsPowerShellKind(kind)) {
    argv.insert(argv.end(), {"-NoLogo", "-NoProfile"});
  } else if (kind == "zsh") {
    // A non-interactive zsh ends on an interrupt instead of the command it runs.
    argv.push_back("-i");
  } else if (kind == "fish") {
    argv.insert(argv.end(), {"-i", "-c", std::string(kFishReadLoop)});
  }
  return argv;
}

// Returns the set-up text for a long-lived shell. It silences prompts, history and echo as far as
// the shell allows, since what they print would land in the same stream as the output of commands.
std::string LongShellBootstrap(std::string_view os, std::string_view kind) {
  if (os == "windows") {
    // A bare prompt command would restore cmd's default prompt, so the prompt is set to a single
    // space instead.
    if (IsCmdKind(kind)) return "prompt $S\r\nchcp 65001 >NUL\r\n";
    if (IsPowerShellKind(kind)) {
      return "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
             "[Console]::InputEncoding = [Console]::OutputEncoding; $OutputEncoding = "
             "[Console]::OutputEncoding\n"
             "if (Get-Command Set-PSReadLineOption -ErrorAction SilentlyContinue) { "
             "Set-PSReadLineOption -HistorySaveStyle SaveNothing -ErrorAction SilentlyContinue }\n"
             "Clear-History -ErrorAction SilentlyContinue\n";
    }
    return "";
  }
  if (kind == "zsh") {
    // With prompt_cr and prompt_sp on, zsh writes a mark, padding and a carriage return around
    // output that lacks a final line break, and these would mix with the command's own text.
    return "unset HISTFILE\nHISTSIZE=0\nSAVEHIST=0\nsetopt HIST_NO_STORE 2>/dev/null || true\n"
           "unsetopt INC_APPEND_HISTORY INC_APPEND_HISTORY_TIME SHARE_HISTORY APPEND_HISTORY "
           "EXTENDED_HISTORY 2>/dev/null || true\n"
           "unsetopt zle prompt_cr prompt_sp 2>/dev/null || true\n"
           "PROMPT=''\nRPROMPT=''\nPS1=''\nPROMPT_COMMAND=''\nstty -echo 2>/dev/null || true\n";
  }
  if (kind == "bash") {
    return "HISTFILE=/dev/null\nexport HISTFILE\nHISTSIZE=0\nHISTFILESIZE=0\n"
           "set +o history 2>/dev/null || true\nhistory -c 2>/dev/null || true\n"
           "PROMPT=''\nRPROMPT=''\nPS1=''\nPROMPT_COMMAND=''\nstty -echo 2>/dev/null || true\n";
  }
  if (kind == "fish") {
    // Ends with the NUL of the read loop, as every script written to fish does.
    std::string script =
        "set -e fish_history 2>/dev/null\nset -g fish_history '' 2>/dev/null\n"
        "function fish_prompt; end\nfunction fish_right_prompt; end\nstty -echo 2>/dev/null\n";
    // Appended separately because a string built from a literal ends at the first NUL.
    script.push_back('\0');
    return script;
  }
  return "HISTFILE=/dev/null\nexport HISTFILE\nHISTSIZE=0\nHISTFILESIZE=0\n"
         "set +o history 2>/dev/null || true\n"
         "unsetopt zle prompt_cr prompt_sp 2>/dev/null || true\n"
         "PROMPT=''\nRPROMPT=''\nPS1=''\nPROMPT_COMMAND=''\nstty -echo 2>/dev/null || true\n";
}

// Nothing can be escaped inside single quotes here, so a quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

std::string PowerShellQuote(std::string_view s) {
  // PowerShell writes a quote inside single quotes as two: it's becomes 'it''s'.
  return "'" + base::ReplaceAll(s, "'", "''") + "'";
}

std::string FishQuote(std::string_view s) {
  return "'" + base::ReplaceAll(base::ReplaceAll(s, "\\", "\\\\"), "'", "\\'") + "'";
}

std::string StartMarker(std::string_view id) {
  return "__VELNOR_CMD_START_" + std::string(id) + "__";
}
// The exit code follows the colon directly: with id 7 and status 3 the finished line reads
// __VELNOR_CMD_END_7__:3. The id keeps the marker of another command from matching.
std::string EndPrefix(std::string_view id) { return "__VELNOR_CMD_END_" + std::string(id) + "__:"; }

// Tells the parser whether the script prints a line feed of its own ahead of the end marker, and
// must match the branches of ShellRunScript. The cmd and PowerShell scripts print none.
bool RunScriptBreaksBeforeEnd(std::string_view kind) {
  return !IsCmdKind(kind) && !IsPowerShellKind(kind);
}

std::string ShellRunScript(std::string_view kind, std::string_view start_marker,
                           std::string_view command, std::string_view end_prefix) {
  const std::string start(start_marker), cmd(command), end(end_prefix);
  if (IsCmdKind(kind)) {
    // cmd expands %ERRORLEVEL% when it reads a line, so the end marker needs a line of its own
    // after the command; on the same line it would show the status from before.
    return "echo " + start + "\r\n" + cmd + "\r\necho " + end + "%ERRORLEVEL%\r\n";
  }
  if (IsPowerShellKind(kind)) {
    // LASTEXITCODE keeps its value until another program sets it. It is cleared once read, or a
    // later command that starts no program would report the old status.
    return "Write-Output " + PowerShellQuote(start) + "\n" + cmd +
           "\n$__velnor_status = if ($global:LASTEXITCODE -ne $null) { $global:LASTEXITCODE } "
           "elseif ($?) { 0 } else { 1 }\n$global:LASTEXITCODE = $null\nWrite-Output (" +
           PowerShellQuote(end) + " + $__velnor_status)\n";
  }
  if (kind == "fish") {
    // The NUL ends the script for the read loop; one inside the command would cut it short
    // (bash drops the NULs of its input too).
    std::string script = "command printf '\\n" + ShellQuote(start) + "\\n'\neval " +
                         FishQuote(base::ReplaceAll(cmd, std::string_view("\0", 1), "")) +
                         " </dev/null\nset -l __velnor_status $status\ncommand printf '\\n" +
                         ShellQuote(end) + "%s\\n' $__velnor_status\n";
    script.push_back('\0');
    return script;
  }
  // eval runs the command in the shell itself, so cd and variables last. As one quoted argument, a
  // command with an unclosed quote cannot swallow the lines after it, and </dev/null stops it from
  // reading them as input. The status is saved at once because printf overwrites $?. "command"
  // passes over a function named printf.
  return "command printf '\\n%s\\n' " + ShellQuote(start) + "\neval " + ShellQuote(cmd) +
         " </dev/null\n__velnor_status=$?\ncommand printf '\\n%s%s\\n' " + ShellQuote(end) +
         " \"$__velnor_status\"\n";
}

// ---- the marker protocol ----

size_t FindMarkerLine(std::string_view text, std::string_view marker) {
  // A marker counts when a line break follows it directly. In the echo of a quoted script a quote
  // comes next, so the search moves on. A marker at the very end of the text is not accepted yet;
  // the next chunk decides.
  for (size_t at = text.find(marker); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    size_t after = at + marker.size();
    if (after < text.size() && isBreak(text[after])) return at;
  }
  return std::string_view::npos;
}

std::optional<std::pair<size_t, int>> FindEndMarkerWithExitCode(std::string_view text,
                                                                std::string_view end_prefix) {
  for (size_t at = text.find(end_prefix); at != std::string_view::npos;
       at = text.find(end_prefix, at + 1)) {
    std::string_view rest = text.substr(at + end_prefix.size());
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t brk = rest.find_first_of("\r\n", i);
    // Without a line break the number may be cut off. "x\n__VELNOR_CMD_END_7__:12" gives nothing;
    // once "7\n" has arrived, the result is offset 2 and code 127, not 12.
    if (brk == std::string_view::npos) continue;
    std::string_view digits = base::TrimSpace(rest.substr(i, brk - i));
    // In an echo of the script this place holds something like %ERRORLEVEL% or a quote instead of
    // digits, so the search goes on behind it.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t code = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // On overflow from_chars leaves code at 0, which would read as success. Such values and those
    // beyond int become the largest int: 4294967295 gives 2147483647.
    if (ec != std::errc() || code > INT32_MAX) code = INT32_MAX;
    return std::make_pair(at, static_cast<int>(code));
  }
  return std::nullopt;
}

// Decides whether text in front of an echoed control text is a prompt, to be dropped, or output
// sharing the line, to be kept. "PS C:\work> " is taken for a prompt, "done" is not.
bool LooksLikeShellPromptPrefix(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  char last = t.back();
  return last == '>' || last == '$' || last == '%';
}

bool IsPowerShellControlEchoLine(std::string_view line) {
  while (!line.empty() && isBreak(line.back())) line.remove_suffix(1);
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return false;
  for (std::string_view c : {"[Console]::OutputEncoding", "[Console]::InputEncoding",
                             "$__velnor_status", "$global:LASTEXITCODE"}) {
    if (t.find(c) != std::string_view::npos) return true;
  }
  size_t gt = t.rfind('>');
  // Looks at the first word behind the last '>', so that a prompt in front does not matter.
  std::string_view word = base::TrimSpace(gt == std::string_view::npos ? t : t.substr(gt + 1));
  size_t cut = word.find_first_of(" \t('\"");
  if (cut != std::string_view::npos) word = word.substr(0, cut);
  constexpr std::string_view kWriteOutput = "Write-Output";
  // Accepts the full word or a beginning of at least "Write-", because a chunk may end inside it.
  // "PS C:\> Write-Out" matches with 9 characters; Write-Host does not, as it differs at the
  // seventh.
  return word.size() >= 6 && word.size() <= 12 && kWriteOutput.substr(0, word.size()) == word;
}

namespace {

// Whether text may hold anything the echo filter drops: a control text, or the start of a
// Write-Output word.
bool mayHoldControlEcho(std::string_view text) {
  for (std::string_view c : kControlTexts) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  // "Write-" is the shortest beginning the line filter accepts. This test must let through
  // whatever that filter would drop, or StripShellControlEcho returns the echo unfiltered.
  return text.find("Write-") != std::string_view::npos;
}

}  // namespace

// The flag carries a dropped line over to the next call. "a\nPS> Write-Out" gives "a\n" and sets
// it, since the echo has no line feed yet; then "put 'x'\nb" loses its first line, clears the flag
// and gives "b". The caller must keep one flag per stream and pass the texts in order.
std::string StripShellControlEcho(std::string_view text, bool* suppress) {
  // Most output holds none of it: one pass per text instead of one per line.
  if (!*suppress && !mayHoldControlEcho(text)) return std::string(text);
  std::string out;
  for (std::string_view line : splitLinesKeepingBreaks(text)) {
    const bool has_break = line.back() == '\n';
    if (IsPowerShellControlEchoLine(line)) {
      if (!has_break) *suppress = true;
      continue;
    }
    if (*suppress) {
      if (has_break) *suppress = false;
      continue;
    }
    size_t at = shellControlEchoIndex(line);
    if (at == std::string_view::npos) {
      out.append(line);
      continue;
    }
    // From the control text to the end of the line everything goes, the line feed included. What
    // stands before it survives unless it looks like a prompt.
    if (at > 0 && !LooksLikeShellPromptPrefix(line.substr(0, at))) out.append(line.substr(0, at));
    if (!has_break) *suppress = true;
  }
  return out;
}

// Works through three states: look for the start marker, skip the line breaks behind it, then emit
// output until the end marker. The exit code is returned once, by the call that completes the end
// marker; later chunks are ignored.
std::optional<int> MarkerParser::Consume(std::string_view chunk,
                                         const std::function<void(std::string)>& emit) {
  if (chunk.empty() || finished_) return std::nullopt;
  pending_.append(chunk);
  if (!started_) {
    size_t at = FindMarkerLine(pending_, start_marker_);
    if (at == std::string::npos) {
      if (pending_.size() > start_marker_.size()) {
        // Text before the start marker is discarded except for a tail as long as the marker. That
        // is enough for a marker split between chunks, or for a whole one that still lacks its
        // line break.
        pending_.erase(0, pending_.size() - start_marker_.size());
      }
      return std::nullopt;
    }
    pending_.erase(0, at + start_marker_.size());
    started_ = true;
    at_output_start_ = true;
  }
  if (at_output_start_) {
    // The marker's line break may arrive in pieces: drop breaks until the output begins.
    size_t from = 0;
    while (from < pending_.size() && isBreak(pending_[from])) ++from;
    pending_.erase(0, from);
    if (pending_.empty()) return std::nullopt;
    at_output_start_ = false;
  }
  // Room for the end prefix plus a status and its line break; even 2147483647 takes ten digits.
  // With id 7 the prefix has 21 bytes, so up to 37 bytes wait for more input.
  const size_t hold = end_prefix_.size() + 16;
  for (;;) {
    if (auto end = FindEndMarkerWithExitCode(pending_, end_prefix_)) {
      std::string_view before = std::string_view(pending_).substr(0, end->first);
      // Removes just the script's own line feed. Output "a\n" arrives as "a\n\n" before the marker
      // and leaves as "a\n"; output without a final break stays without one.
      if (break_before_end_ && before.ends_with('\n')) before.remove_suffix(1);
      Emit(before, emit);
      pending_.clear();
      finished_ = true;
      return end->second;
    }
    if (pending_.size() <= hold) return std::nullopt;
    // Text up to the last break can go out, because an end marker still being received has no
    // break after it and so lies behind this point.
    size_t last_break = pending_.find_last_of("\r\n");
    size_t n;
    if (last_break != std::string::npos) {
      n = last_break + 1;
      // A line feed that ends what arrived may be the script's own before the end marker.
      if (break_before_end_ && n == pending_.size() && pending_.back() == '\n') --n;
      if (n == 0) return std::nullopt;
    } else if (pending_.size() > kMaxPendingLine) {
      // A very long line is passed on in pieces. The last bytes stay behind so that an end marker
      // begun there is not torn apart.
      n = pending_.size() - hold;
    } else {
      return std::nullopt;
    }
    Emit(std::string_view(pending_).substr(0, n), emit);
    pending_.erase(0, n);
  }
}

// Hands out what Consume holds back, for a stream that stops without an end marker. Before the
// start marker the held text is not the command's, and after the end marker nothing is left, so
// both give an empty string.
std::string MarkerParser::TakePending() {
  if (!started_ || finished_) return "";
  std::string text = StripShellControlEcho(pending_, &suppress_echo_);
  pending_.clear();
  return text;
}

void MarkerParser::Emit(std::string_view text, const std::function<void(std::string)>& emit) {
  std::string kept = StripShellControlEcho(text, &suppress_echo_);
  // A piece that consists of echoes alone leaves nothing, and the callback is not called for it.
  if (!kept.empty()) emit(std::move(kept));
}

// ---- the Windows form ----

std::vector<std::string> TaskkillArgv(int64_t pid) {
  // /T includes the child processes and /F ends them by force.
  return {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
}

bool ShouldDecodeWindowsPipeOutput(std::string_view program) {
  std::string kind = ShellKind(program);
  // True for Windows PowerShell by either name, but not for pwsh.
  return kind == "powershell.exe" || kind == "powershell";
}

// Zero or less means unknown and gets the default; other values are forced into range. Here 0
// gives 120, 10 gives 40 and 1000 gives 500; the rows below work the same way.
int TerminalColsOrDefault(int cols) { return cols <= 0 ? 120 : std::clamp(cols, 40, 500); }
int TerminalRowsOrDefault(int rows) { return rows <= 0 ? 24 : std::clamp(rows, 4, 60); }

std::string NowBase36() {
  // Base 36 shortens a 19-digit nanosecond count to about 12 characters. Two calls that read the
  // same clock value get the same text.
  return base::FormatUint(static_cast<uint64_t>(base::Time::Now().UnixNanos()), 36);
}

}  // namespace internal

std::string ResolveShell(const std::vector<ShellSpec>& shells,
                         const std::vector<std::string>* env) {
  for (const ShellSpec& s : internal::NormalizeShells(shells)) {
    auto [resolved, ok] = agent::ResolveShellCommand(s.command);
    if (ok) return resolved;
  }
  return DefaultShell(env);
}

std::string DefaultShell(const std::vector<std::string>* env) {
  // A null environment means that of this process.
  return internal::DefaultShellFor(internal::CurrentOS(), env ? *env : platform::Environ());
}

std::pair<ShellSpec, bool> ResolveConfiguredShell(const std::vector<ShellSpec>& shells,
                                                  std::string_view requested) {
  const std::string req = base::Trimmed(requested);
  for (ShellSpec& s : internal::NormalizeShells(shells)) {
    auto [resolved, ok] = agent::ResolveShellCommand(s.command);
    if (!req.empty()) {
      // A request may name the shell as configured, in any letter case, or by its resolved path,
      // so "bash" and "/bin/bash" can pick the same entry.
      const bool answers = s.command == req || base::EqualFold(s.command, req) ||
                           (ok && base::EqualFold(resolved, req));
      if (!answers) continue;
      // A requested shell that cannot be resolved ends the search; going on could pick a different
      // entry than the one asked for.
      if (!ok) return {ShellSpec{}, false};
    } else if (!ok) {
      continue;
    }
    // The resolved path replaces the command, while the entry's arguments and prefix stay as
    // configured.
    s.command = resolved;
    return {std::move(s), true};
  }
  return {ShellSpec{}, false};
}

}  // namespace velnor::commandexec
