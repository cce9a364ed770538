// The agents configuration: which coding agents the service can run, how to start each, and
// which shells command sessions may use. Read from stacked layers (installed default or the
// built-in one, the user's file, an extra file) that are normalised and merged.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {

// "claude-sdk", "codex-sdk", "acp"; other values load unchanged and are judged where used.
using Protocol = std::string;
inline constexpr std::string_view kProtocolClaude = "claude-sdk";
inline constexpr std::string_view kProtocolCodex = "codex-sdk";
inline constexpr std::string_view kProtocolACP = "acp";

using EnvMap = std::map<std::string, std::string>;

// Command texts, already filtered for this operating system when read from a file.
using LifecycleCommands = std::vector<std::string>;

struct ConfigBackupDefaults {
  std::vector<std::string> file_sources;
  std::vector<std::string> env_keys;
  friend bool operator==(const ConfigBackupDefaults&, const ConfigBackupDefaults&) = default;
};

struct Definition {
  std::string name;
  std::string brief;
  std::string command;
  Protocol protocol;
  std::vector<std::string> args;
  EnvMap env;
  ConfigBackupDefaults config_backup;
  LifecycleCommands install_commands;
  LifecycleCommands update_commands;
  std::string cwd_template;  // "{root}" stands for the root path
  std::vector<std::string> probe_args;

  // The working directory of an ACP agent process for a root: the template with every "{root}"
  // replaced, or the root path itself when there is no template.
  std::string ResolveCwd(std::string_view root_path) const;
  friend bool operator==(const Definition&, const Definition&) = default;
};

struct Shell {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> long_shell_args;
  std::string command_prefix;
  std::vector<std::string> os;  // empty: every operating system
  friend bool operator==(const Shell&, const Shell&) = default;
};

struct Config {
  std::vector<Definition> agents;
  std::vector<Shell> shells;
  std::string relay_base_url;
  std::string quillet_url;

  // A copy of the first agent named exactly name.
  std::optional<Definition> GetAgent(std::string_view name) const;
  friend bool operator==(const Config&, const Config&) = default;
};

// "claude-sdk" for exactly "claude", "codex-sdk" for exactly "codex", "acp" otherwise.
Protocol DefaultProtocol(std::string_view agent_name);
// The protocol of a definition, or DefaultProtocol of name when it names none.
Protocol EffectiveProtocol(const Definition& def, std::string_view name);

// The name of this operating system as "os" filters spell it ("linux", "darwin", "windows").
std::string_view CurrentOS();

// With a path, that file alone; with an empty path, the installed (or built-in) default with the
// user's file (ResolveConfigPath of env) merged over it.
base::Result<Config> LoadConfig(const config::Environment& env, std::string_view path);
// LoadConfig(env, "") with the extra file (when its trimmed path is not empty) merged over it;
// any error of the extra file, its absence included, fails the load.
base::Result<Config> LoadConfigWithExtra(const config::Environment& env,
                                         std::string_view extra_path);
// Decodes and normalises one document.
base::Result<Config> DecodeConfig(std::string_view data);
// env's VELNOR_AGENTS_CONFIG (trimmed) when set, else "agents.json" in env's state directory.
base::Result<std::string> ResolveConfigPath(const config::Environment& env);
// The hosted configuration as the base with the local one laid over it.
Config MergeHostedConfig(const Config& hosted, const Config& local);

// The written form: indented by two spaces, <, > and & escaped, one final newline.
std::string EncodeConfig(const Config& cfg);
boost::json::value ToJson(const Config& cfg);
// Replaces an agents file with these bytes atomically, creating its directory (0755) when
// missing. Agent environments may hold API keys: a new file is owner-only, an existing one keeps
// its owner's bits and loses the others. A link stays a link (the file it names is replaced).
base::Status WriteConfigFile(std::string_view path, std::string_view data);
// The same for any file kept this way: a new file gets new_mode, an existing one the keep_bits
// of its mode.
base::Status WriteKeepingFile(std::string_view path, std::string_view data, mode_t new_mode,
                              mode_t keep_bits = 07777);
// EncodeConfig, then WriteConfigFile.
base::Status SaveConfig(std::string_view path, const Config& cfg);

namespace internal {
// The built-in default configuration, not yet normalised.
Config DefaultConfig();
// Where an installed default may lie for an executable at exe_path.
std::string InstalledDefaultConfigPathFromExecutable(std::string_view exe_path);
// Replaces the source of the running executable's path (tests); an empty function restores it.
void SetExecutablePathSource(std::function<base::Result<std::string>()> source);
Config MergeConfigs(const Config& base, const Config& over);
}  // namespace internal

}  // namespace velnor::agent
