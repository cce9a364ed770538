// Shells that command sessions can use on this machine, and stable work directories for agent
// work that belongs to no project.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/config.h"

namespace velnor::agent {

// A configured shell that resolves to an executable here.
struct ShellStatus {
  std::string id;  // the configured command
  std::string name;
  std::string label;
  std::string command;
  std::string resolved_command;
  std::vector<std::string> args;
  std::vector<std::string> long_shell_args;
  bool is_default = false;  // the first available shell only
  friend bool operator==(const ShellStatus&, const ShellStatus&) = default;
};

boost::json::value ToJson(const ShellStatus& v);

// The shells of cfg that resolve, in configuration order, the first marked default.
std::vector<ShellStatus> AvailableShellsOf(const Config& cfg);

// The label the browser shows: the configured name, else one made from the command.
std::string ShellDisplayName(const Shell& shell);
// The executable a shell command names, and whether there is one.
std::pair<std::string, bool> ResolveShellCommand(std::string_view command);
// The command's file name without its extension ("C:\\x\\cmd.exe" gives "cmd"); "shell" when
// nothing is left.
std::string ShellLabelFromCommand(std::string_view command);

// "velnor-<scope>/<name>" in the temporary directory, created (0755) when missing; the same
// scope and name always give the same directory. A blank name is "default"; a name that is not
// one directory name is refused.
base::Result<std::string> EnsureStableWorkDir(std::string_view scope, std::string_view name);
// True exactly for the temporary directory and everything inside it (compared as comparable
// paths, so links into it count).
bool IsTemporaryWorkDir(std::string_view path);

}  // namespace velnor::agent
