/*
 * Turns the configured shells into the list of those usable on this machine, and manages work
 * directories below the system's temporary directory. AvailableShellsOf resolves each command,
 * skips those that cannot be found and labels the rest. EnsureStableWorkDir gives the same path
 * for the same scope and name, so a later call finds the earlier directory again.
 */
#include "server/internal/agent/shells.h"

#include "lib/base/files.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/dirs.h"
#include "lib/platform/lookpath.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"

namespace velnor::agent {

template <class V>
void Describe(V& v, ShellStatus& r) {
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.Field("label", r.label);
  v.Field("command", r.command);
  v.OmitEmpty("resolved_command", r.resolved_command);
  v.OmitEmpty("args", r.args);
  v.OmitEmpty("longShellArgs", r.long_shell_args);
  v.OmitEmpty("default", r.is_default);
}

VELNOR_JSON_WRITER(ShellStatus);

std::vector<ShellStatus> AvailableShellsOf(const Config& cfg) {
  std::vector<ShellStatus> out;
  for (const Shell& sh : cfg.shells) {
    auto [resolved, ok] = ResolveShellCommand(sh.command);
    if (!ok) continue;
    ShellStatus st;
    st.id = sh.command;
    st.name = sh.name;
    st.label = ShellDisplayName(sh);
    st.command = sh.command;
    st.resolved_command = resolved;
    st.args = sh.args;
    st.long_shell_args = sh.long_shell_args;
    // The first shell that resolves becomes the default, not the first configured: if entry one is
    // not installed, entry two gets the flag.
    st.is_default = out.empty();
    out.push_back(std::move(st));
  }
  return out;
}

std::string ShellDisplayName(const Shell& shell) {
  std::string name(base::TrimSpace(shell.name));
  if (!name.empty()) return name;
  return ShellLabelFromCommand(shell.command);
}

std::pair<std::string, bool> ResolveShellCommand(std::string_view command) {
  const std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return {"", false};
  // An absolute path is checked directly and must be an existing non-directory; anything else goes
  // through the search path.
  if (base::paths::IsAbs(cmd)) {
    auto st = base::Stat(cmd);
    if (st && !st->is_dir) return {cmd, true};
    return {"", false};
  }
  auto found = platform::LookPath(cmd);
  if (!found) return {"", false};
  return {*found, true};
}

// Backslashes become slashes first so that Windows paths split too: "C:\Tools\pwsh.exe" gives
// "pwsh". Only the last extension is cut.
std::string ShellLabelFromCommand(std::string_view command) {
  const std::string cmd = base::ReplaceAll(base::TrimSpace(command), "\\", "/");
  // The last element of a "/" path; Base of a blank command is ".".
  std::string last = base::paths::Base(cmd);
  if (last.empty() || last == ".") return "shell";
  const size_t dot = last.rfind('.');
  if (dot != std::string::npos) last.resize(dot);
  return last;
}

base::Result<std::string> EnsureStableWorkDir(std::string_view scope, std::string_view name) {
  const std::string scope_dir =
      base::paths::Join({platform::TempDir(), "velnor-" + std::string(base::TrimSpace(scope))});
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(scope_dir, 0755));
  std::string leaf(base::TrimSpace(name));
  if (leaf.empty()) leaf = "default";
  // The name must stay a single element, otherwise the joined path could land outside scope_dir.
  if (leaf.find('/') != std::string::npos || leaf == "." || leaf == "..") {
    return base::Unexpected(base::Errorf("invalid work directory name %q", leaf));
  }
  const std::string dir = base::paths::Join({scope_dir, leaf});
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

bool IsTemporaryWorkDir(std::string_view path) {
  const std::string p = NormalizeComparablePath(path);
  const std::string tmp = NormalizeComparablePath(platform::TempDir());
  if (p.empty() || tmp.empty()) return false;
  auto rel = base::paths::Rel(tmp, p);
  if (!rel) return false;
  if (*rel == ".." || base::paths::IsAbs(*rel)) return false;
  if (*rel == ".") return true;
  // With ".." already ruled out, a relative path of one or two characters must be a child's name.
  // Longer ones are outside only if they start with "../", so a child called "..a" still counts as
  // inside.
  if (rel->size() < 3) return true;
  return !rel->starts_with("../");
}

}  // namespace velnor::agent
