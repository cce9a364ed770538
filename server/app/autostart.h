// Automatic start at login: the snapshot of the registering command's environment, its restore
// (then a refresh from the user's login shell) in the process started at login, the arguments
// the login entry records, and when a start registers, refreshes or removes the entry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"

namespace velnor::app {

using EnvMap = std::map<std::string, std::string>;

// True when the raw arguments ask for the login start (--internal-autostart, also with a
// value other than false); the first such argument decides.
bool AutoStartRequested(const std::vector<std::string>& args);

std::vector<std::string> AutoStartArguments(const std::string& addr, bool no_relayer, bool e2ee,
                                            bool web_push, bool tls, const std::string& cert,
                                            const std::string& key, const std::string& agents,
                                            const std::string& notify_script);

bool ShouldSkipRestoredEnvironment(std::string_view name);
bool ShouldPreserveSystemEnvironment(std::string_view name);
EnvMap EnvironmentMap(const std::vector<std::string>& entries);

// How the restore reads and sets variables (the process's own in the program).
struct EnvOps {
  std::function<std::optional<std::string>(const std::string&)> lookup;
  std::function<void(const std::string&, const std::string&)> set;
};
EnvOps ProcessEnvOps();
// Sets the variables in ascending name order, never the skipped names, and with preserve a
// preserved name only when it is unset.
void ApplyEnvironment(const EnvMap& vars, bool preserve, const EnvOps& ops);

struct AutoStartSnapshot {
  int version = 1;
  std::string os;
  std::string shell;
  std::string captured_at;  // RFC 3339, local time with its offset
  EnvMap environment;
};
inline constexpr char kSnapshotFile[] = "autostart-environment.json";
base::Result<std::string> SaveAutoStartSnapshot(const std::string& dir,
                                                const AutoStartSnapshot& snapshot);
base::Result<AutoStartSnapshot> ReadAutoStartSnapshot(const std::string& path);

struct ShellCommand {
  std::vector<std::string> args;
  bool nul_separated = false;
};
ShellCommand ShellEnvironmentCommand(std::string_view shell);
EnvMap ParseNulEnvironment(std::string_view text);
EnvMap ParseLineEnvironment(std::string_view text);
base::Result<EnvMap> ReadShellEnvironment(const std::string& shell, base::Duration timeout);
std::string DisplayShell(std::string_view shell);
std::string CurrentUserShell(const config::Environment& env);

// The restore at a login start, before anything reads a flag or a variable.
base::Status PrepareAutoStartEnvironment(const std::string& state_dir, const EnvOps& ops,
                                         base::Duration shell_timeout);

// Registration: the snapshot, then the login entry; returns the entry's name.
base::Result<std::string> ConfigureAutoStart(const config::Environment& env,
                                             const std::string& log_file,
                                             const std::vector<std::string>& args);
// The entry first, then the snapshot.
base::Status RemoveAutoStart(const config::Environment& env);
bool AutoStartConfigured(const config::Environment& env);
// The login entry's file.
std::string AutoStartEntryFile(const config::Environment& env);

enum class AutoStartAction { kNone, kRegister, kRemove };
// flag: the autostart flag's value when given (on the command line or in the startup file).
AutoStartAction DecideAutoStart(std::optional<bool> flag, bool configured, bool restart,
                                bool running);

}  // namespace velnor::app
