/*
 * Carries the environment of the command that registers automatic start over to the process
 * started at login. Registration writes the variables and the user's shell to a JSON snapshot,
 * then installs the login entry. At login the snapshot is applied first, then the shell is run to
 * print its own environment, which goes on top. Both passes share one filter, which drops session
 * variables and leaves system ones that are set alone. The snapshot's presence also records that
 * automatic start is configured; it is written first and removed last.
 */
#include "server/app/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/autostart.h"
#include "lib/platform/dirs.h"
#include "lib/platform/process.h"

namespace velnor::app {
namespace {

namespace json = boost::json;

// Cuts off whatever the shell's profile prints before its variables. ShellEnvironmentCommand
// spells the text out again, so the two must change together.
constexpr char kMarker[] = "__VELNOR_ENV_START__";

// Gives text such as 2026-12-17T18:00:00.5+01:00: whole seconds from strftime, then the fraction
// without trailing zeros, then the offset.
std::string LocalTimeRFC3339(base::Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm local;
  ::localtime_r(&sec, &local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  int64_t nanos = t.UnixNanos() % 1000000000;
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives 005000000, then .005. A nonzero
    // digit is certain here, so the loop stops before the string is empty.
    std::string frac = base::Sprintf("%09d", nanos);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is written apart because the division works on the absolute value: -12600 s gives
  // -03:30.
  return out + base::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', std::labs(off) / 3600,
                             (std::labs(off) % 3600) / 60);
}

// The state directory's sibling: config/velnor gives config/autostart. Empty when the state
// directory is unknown.
std::string AutoStartDir(const config::Environment& env) {
  auto state = env.StateDir();
  return state ? base::paths::Join({base::paths::Dir(*state), "autostart"}) : "";
}

}  // namespace

bool AutoStartRequested(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    for (std::string_view name : {"-internal-autostart", "--internal-autostart"}) {
      if (a == name) return true;
      // The value is compared without regard to case, and anything but false counts as a request,
      // so =1 does.
      if (a.starts_with(std::string(name) + "=")) {
        return !base::ToLowerASCII(a).ends_with("=false");
      }
    }
  }
  return false;
}

// Web push is recorded when off, the other switches when on. Paths are trimmed and blank ones left
// out, so no flag is followed by an empty value.
std::vector<std::string> AutoStartArguments(const std::string& addr, bool no_relayer, bool e2ee,
                                            bool web_push, bool tls, const std::string& cert,
                                            const std::string& key, const std::string& agents,
                                            const std::string& notify_script) {
  std::vector<std::string> out = {"--internal-autostart", "--addr", addr};
  if (no_relayer) out.push_back("--no-relayer");
  if (e2ee) out.push_back("--e2ee");
  if (!web_push) out.push_back("--web-push=false");
  if (tls) out.push_back("--tls");
  for (const auto& [flag, value] :
       {std::pair{"--cert", &cert}, std::pair{"--key", &key}, std::pair{"--agent-config", &agents},
        std::pair{"--notify-script", &notify_script}}) {
    std::string v = base::Trimmed(*value);
    if (v.empty()) continue;
    out.push_back(flag);
    out.push_back(std::move(v));
  }
  return out;
}

// Names are compared trimmed and in upper case. The listed ones belong to one session or process,
// such as its display or agent socket, and would be stale at the next login; VELNOR_ names go by
// prefix.
bool ShouldSkipRestoredEnvironment(std::string_view raw) {
  const std::string name = base::ToUpperASCII(base::TrimSpace(raw));
  if (name.starts_with("VELNOR_")) return true;
  for (const char* s :
       {"_", "PWD", "SHLVL", "OLDPWD", "DISPLAY", "WINDOWID", "XAUTHORITY", "SSH_AGENT_PID",
        "SSH_AUTH_SOCK", "TERM_SESSION_ID", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (name == s) return true;
  }
  return false;
}

// Takes effect only for a name that is already set; ApplyEnvironment still fills in an unset one.
bool ShouldPreserveSystemEnvironment(std::string_view raw) {
  const std::string name = base::ToUpperASCII(base::TrimSpace(raw));
  for (const char* s : {"TMP", "HOME", "TEMP", "USER", "TMPDIR", "WINDIR", "LOGNAME", "USERNAME",
                        "SYSTEMROOT", "USERPROFILE"}) {
    if (name == s) return true;
  }
  return false;
}

// Splits at the first '=', so B=2=two gives B the value 2=two. Entries without a name or without
// '=' are dropped, and a later duplicate wins.
EnvMap EnvironmentMap(const std::vector<std::string>& entries) {
  EnvMap out;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

EnvOps ProcessEnvOps() {
  return {.lookup = [](const std::string& name) -> std::optional<std::string> {
            const char* v = ::getenv(name.c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
          },
          .set = [](const std::string& name,
                    const std::string& value) { (void)::setenv(name.c_str(), value.c_str(), 1); }};
}

void ApplyEnvironment(const EnvMap& vars, bool preserve, const EnvOps& ops) {
  for (const auto& [name, value] : vars) {  // std::map: ascending byte order
    if (ShouldSkipRestoredEnvironment(name)) continue;
    // A preserved name that an earlier pass filled in now counts as set, so a later pass does not
    // replace it.
    if (preserve && ShouldPreserveSystemEnvironment(name) && ops.lookup(name).has_value()) continue;
    ops.set(name, value);
  }
}

// The snapshot file; the version must be an integer (anything else fails the decoding, and an
// integer other than 1 is refused after it); the other members read as empty when they are not
// of their kind, and variables whose value is not text are left out.
template <class V>
void Describe(V& v, AutoStartSnapshot& r) {
  v.Field("version", r.version);
  v.Field("os", r.os, {.loose = true});
  v.Field("shell", r.shell, {.loose = true});
  v.Field("capturedAt", r.captured_at, {.loose = true});
  v.Field("environment", r.environment, {.loose = true, .drop_other = true});
}

base::Result<std::string> SaveAutoStartSnapshot(const std::string& dir,
                                                const AutoStartSnapshot& snapshot) {
  // The environment may hold tokens, hence the private modes. Chmod also covers a directory that
  // existed before with wider access.
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  VELNOR_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  const std::string data = base::json::WriteIndent(base::json::RecordObject(snapshot)) + "\n";
  const std::string target = base::paths::Join({dir, kSnapshotFile});
  // The rename replaces the old snapshot in one step.
  VELNOR_RETURN_IF_ERROR(base::WriteFileAtomic(target, data,
                                               {.mode = 0600,
                                                .temp_prefix = ".autostart-environment-",
                                                .temp_suffix = base::TempSuffix::kDecimal}));
  return target;
}

base::Result<AutoStartSnapshot> ReadAutoStartSnapshot(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Unexpected(base::Errorf("read environment snapshot: %w", text.error()));
  auto o = base::json::ParseObject(*text);
  if (!o) return base::Unexpected(base::Errorf("decode environment snapshot: %w", o.error()));
  // Starting from 0 instead of the default 1 makes a file without a version fail the check below.
  AutoStartSnapshot s{.version = 0};
  if (auto st = base::json::ReadRecord(json::value(std::move(*o)), &s, "environment snapshot");
      !st) {
    return base::Unexpected(base::Errorf("decode environment snapshot: %w", st.error()));
  }
  if (s.version != 1) {
    return base::Unexpected(base::Errorf("unsupported environment snapshot version %d", s.version));
  }
  return s;
}

// Picks the arguments by the shell's base name, trimmed and in lower case, and tells
// ReadShellEnvironment how to split the output.
ShellCommand ShellEnvironmentCommand(std::string_view shell) {
  const std::string name = base::ToLowerASCII(base::paths::Base(base::TrimSpace(shell)));
  for (const char* s : {"zsh", "bash", "fish", "zsh.exe", "bash.exe", "fish.exe"}) {
    if (name == s) {
      // env -0 ends each variable with a NUL, so values with line breaks survive; -l and -i load
      // the login and interactive start-up files.
      return {{"-l", "-i", "-c", "printf '__VELNOR_ENV_START__\\0'; env -0"}, true};
    }
  }
  // The POSIX shells (the fallback /bin/sh among them) take the login form too: the command
  // interpreter's "/Q /C" only makes them fail. They export "_" as the previous command's last
  // argument, so the marker is not spelt out in one, or "_" would hold the last marker.
  for (const char* s : {"sh", "dash", "ash", "ksh", "mksh"}) {
    if (name == s) {
      return {{"-l", "-i", "-c", "printf '__VELNOR_ENV_%s__\\0' START; env -0"}, true};
    }
  }
  for (const char* s : {"pwsh", "pwsh.exe", "powershell", "powershell.exe"}) {
    if (name == s) {
      return {{"-NoLogo", "-NonInteractive", "-Command",
               "$marker='__VELNOR_ENV_START__'; [Console]::Out.Write($marker + [char]0); "
               "Get-ChildItem Env: | ForEach-Object { [Console]::Out.Write($_.Name + '=' + "
               "$_.Value + [char]0) }"},
              true};
    }
  }
  // Any other name gets the command interpreter's form, one variable per line. The space left
  // after the marker has no '=' and is dropped when parsed.
  return {{"/Q", "/C", "echo __VELNOR_ENV_START__ & set"}, false};
}

EnvMap ParseNulEnvironment(std::string_view text) {
  std::vector<std::string> entries;
  // The explicit length is needed: built from the literal alone, the view would be empty.
  for (std::string& piece : base::Split(text, std::string_view("\0", 1))) {
    entries.push_back(std::move(piece));
  }
  return EnvironmentMap(entries);
}

EnvMap ParseLineEnvironment(std::string_view text) {
  return EnvironmentMap(base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n"));
}

base::Result<EnvMap> ReadShellEnvironment(const std::string& raw_shell, base::Duration timeout) {
  const std::string shell = base::Trimmed(raw_shell);
  if (shell.empty()) return base::Unexpected(base::NewError("shell is not configured"));
  ShellCommand cmd = ShellEnvironmentCommand(shell);
  platform::ProcessOptions opts;
  opts.argv = {shell};
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  opts.stdout_io = platform::Stdio::Pipe();
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> proc,
                          platform::Process::Start(std::move(opts)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  // Ends the shell and its children at the deadline, which lets the unbounded Wait below return.
  proc->KillTreeWhenDone(ctx);
  // Read to the end before waiting: a shell blocked on a full pipe would never exit.
  auto out = proc->Stdout().ReadAll(ctx);
  auto status = proc->Wait(base::Background());
  const bool timed_out = ctx.Err() && base::Is(ctx.Err(), base::kDeadlineExceeded);
  cancel();
  // Checked first, because a killed shell also yields a bad exit status that would hide the
  // timeout.
  if (timed_out) {
    return base::Unexpected(base::Errorf("timed out after %s", base::DurationString(timeout)));
  }
  if (!out) return base::Unexpected(out.error());
  if (!status) return base::Unexpected(status.error());
  if (base::Error e = platform::ExitErr(*status)) return base::Unexpected(e);
  // The last marker counts, since a profile may have printed the text as well.
  const size_t at = out->rfind(kMarker);
  if (at == std::string::npos) {
    return base::Unexpected(base::NewError("environment marker not found"));
  }
  // sizeof counts the closing NUL, hence the -1: the rest starts 20 bytes after the marker's first
  // byte. What precedes the first separator holds no variable and is dropped.
  std::string_view rest = std::string_view(*out).substr(at + sizeof(kMarker) - 1);
  return cmd.nul_separated ? ParseNulEnvironment(rest) : ParseLineEnvironment(rest);
}

std::string DisplayShell(std::string_view shell) {
  const std::string trimmed = base::Trimmed(shell);
  if (trimmed.empty()) return "shell";
  const std::string base = base::paths::Base(trimmed);
  return base.empty() || base == "." ? "shell" : base;
}

std::string CurrentUserShell(const config::Environment& env) {
  const std::string velnor_shell = base::Trimmed(env.Get("VELNOR_SHELL"));
  if (!velnor_shell.empty()) return velnor_shell;
  return platform::DetectedPlatformShell(env.Get("SHELL"));
}

// The snapshot goes in before the shell runs, because the shell inherits this process's
// environment. A failure in the shell step is returned but leaves the snapshot's variables in
// place.
base::Status PrepareAutoStartEnvironment(const std::string& state_dir, const EnvOps& ops,
                                         base::Duration shell_timeout) {
  VELNOR_ASSIGN_OR_RETURN(AutoStartSnapshot snap,
                          ReadAutoStartSnapshot(base::paths::Join({state_dir, kSnapshotFile})));
  ApplyEnvironment(snap.environment, true, ops);
  auto fresh = ReadShellEnvironment(snap.shell, shell_timeout);
  if (!fresh) {
    return base::Unexpected(
        base::Errorf("load %s environment: %w", DisplayShell(snap.shell), fresh.error()));
  }
  ApplyEnvironment(*fresh, true, ops);
  return {};
}

base::Result<std::string> ConfigureAutoStart(const config::Environment& env,
                                             const std::string& log_file,
                                             const std::vector<std::string>& args) {
  VELNOR_ASSIGN_OR_RETURN(std::string state_dir, env.StateDir());
  std::vector<std::string> entries;
  for (const auto& [k, v] : env.vars()) entries.push_back(k + "=" + v);
  AutoStartSnapshot snap{.version = 1,
                         .os = "linux",
                         .shell = CurrentUserShell(env),
                         .captured_at = LocalTimeRFC3339(base::Time::Now()),
                         .environment = EnvironmentMap(entries)};
  // Saved before the entry is installed, so that a login start finds a snapshot to restore.
  if (auto saved = SaveAutoStartSnapshot(state_dir, snap); !saved) {
    return base::Unexpected(base::Errorf("save autostart environment: %w", saved.error()));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  return platform::InstallPlatformAutoStart(AutoStartDir(env), exe, args, log_file);
}

base::Status RemoveAutoStart(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string state_dir, env.StateDir());
  // If the entry cannot be removed, the snapshot stays and AutoStartConfigured still reports it.
  VELNOR_RETURN_IF_ERROR(platform::RemovePlatformAutoStart(AutoStartDir(env)));
  base::Status st = base::RemoveFile(base::paths::Join({state_dir, kSnapshotFile}));
  if (!st && base::IsNotExist(st.error())) return {};
  return st;
}

std::string AutoStartEntryFile(const config::Environment& env) {
  return platform::AutoStartEntryPath(AutoStartDir(env));
}

// Looks at the snapshot alone, not at the entry; a failed lookup counts as not configured.
bool AutoStartConfigured(const config::Environment& env) {
  auto state_dir = env.StateDir();
  if (!state_dir) return false;
  auto exists = base::Exists(base::paths::Join({*state_dir, kSnapshotFile}));
  return exists && *exists;
}

AutoStartAction DecideAutoStart(std::optional<bool> flag, bool configured, bool restart,
                                bool running) {
  // Without a flag an existing registration is refreshed, except when the service is already
  // running and is not being restarted.
  if (flag.has_value()) return *flag ? AutoStartAction::kRegister : AutoStartAction::kRemove;
  if (configured && (restart || !running)) return AutoStartAction::kRegister;
  return AutoStartAction::kNone;
}

}  // namespace velnor::app
