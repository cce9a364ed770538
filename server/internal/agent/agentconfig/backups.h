// Agent configuration backups: a named copy of an agent's configuration files and environment
// variables, the manifest that lists them, switching an agent to one (files copied back, the
// environment set in agents.json, the pool and the prober, the process stopped, a re-probe
// started), and restarting an agent. Stores live under the state directory: agents-config/
// (manifest.json and one directory per backup) and agents-env.json.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/config.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {
class Pool;
class Prober;
}  // namespace velnor::agent

namespace velnor::preferences {
class Store;
}

namespace velnor::agent::agentconfig {

struct ConfigSource {
  std::string source_path;  // the agent's file, home expanded
  std::string backup_path;  // "<id>/<copy name>", relative to agents-config
  friend bool operator==(const ConfigSource&, const ConfigSource&) = default;
};

struct ManifestEntry {
  std::string id;  // agent + "-" + name
  std::string agent;
  std::string name;
  std::string created_at;  // RFC 3339 to the second, local time with its offset
  std::string updated_at;
  std::vector<ConfigSource> sources;
  std::vector<std::string> env_keys;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

boost::json::value ToJson(const ManifestEntry& e);
boost::json::value ToJson(const std::vector<ManifestEntry>& entries);

// The create of an id that is taken, without overwrite ("backup already exists").
extern const base::Error kErrBackupExists;
// AgentConfigDefaults of an agent that is not configured ("agent not configured").
extern const base::Error kErrAgentNotConfigured;

// What a switch and a restart act on besides the files; every member may be absent.
struct Running {
  agent::Pool* pool = nullptr;
  agent::Prober* prober = nullptr;
  preferences::Store* prefs = nullptr;
  // Starts the background re-probe of the agent after a switch or restart.
  std::function<void(const std::string& agent)> reprobe;
};

struct BackupRequest {
  std::string agent;
  std::string name;
  std::vector<std::string> file_sources;
  std::vector<std::string> env_lines;
  bool overwrite = false;
};

struct SwitchResult {
  bool needs_confirm = false;
  ManifestEntry backup;
  // The files the switch writes (home expanded), in the backup's order.
  std::vector<std::string> targets;
};

// The stores' paths under env's state directory.
base::Result<std::string> AgentConfigRootDir(const config::Environment& env);
base::Result<std::string> AgentConfigManifestPath(const config::Environment& env);
base::Result<std::string> AgentEnvPath(const config::Environment& env);

// A missing or blank file is empty.
base::Result<std::vector<ManifestEntry>> ReadAgentConfigManifest(const config::Environment& env);
base::Result<std::map<std::string, std::vector<std::string>>> ReadAgentEnvBackups(
    const config::Environment& env);

// Creates (or with overwrite replaces) a backup. Every source must pass CheckBackupSourcePath
// (absolute paths allowed). The copies are made in a staging directory and swapped in only when
// all succeeded, so a failed overwrite keeps the old backup whole; a failure while the manifest,
// agents.json or agents-env.json is written puts all three back.
base::Result<ManifestEntry> CreateAgentConfigBackup(const config::Environment& env,
                                                    const BackupRequest& req);
// Removes the backup; the entries left.
base::Result<std::vector<ManifestEntry>> DeleteAgentConfigBackup(const config::Environment& env,
                                                                 std::string_view id);
// Switches the backup's agent to it. Without confirm, an existing target file makes it answer
// needs_confirm with nothing changed. A failure while the files or the environment are being
// put in place puts back what had been changed.
base::Result<SwitchResult> SwitchAgentConfig(const config::Environment& env, std::string_view id,
                                             bool confirm_overwrite, const Running& running);
// Stops the agent's sessions and shared process (the next use starts a new one) and re-probes it.
base::Status RestartAgent(std::string_view agent, const Running& running);

// The agent's default backup sources that exist as files, and its default variable names;
// "agent not configured" (no name) for an unknown agent.
struct BackupDefaults {
  std::optional<std::vector<std::string>> file_sources;  // nullopt when none is usable
  std::optional<std::vector<std::string>> env_keys;      // nullopt when none
};
base::Result<BackupDefaults> AgentConfigDefaults(const config::Environment& env,
                                                 std::string_view agent);

// ---- the rules, for their tests ----

// Where a backup may put a file back: a path under the home directory in the "~/" form (with
// allow_absolute also an absolute path inside home), without "..", that no link leads out of
// home; or, for the codex agent, a file directly in the Codex home directory (CODEX_HOME may lie
// anywhere). Otherwise "backup source path not allowed: <path>". A manifest is a file on disk and
// may come from an imported archive, so the switch checks every target again before it writes.
base::Status CheckBackupSourcePath(const config::Environment& env, std::string_view agent,
                                   std::string_view source_path, bool allow_absolute);

// Whether the id is one safe path segment (no "/", "\\", "..", NUL): the rule of create, switch,
// delete and import alike.
bool ValidBackupID(std::string_view id);

// (agent, name, id), both trimmed; "agent required", "backup name required", the name rule, and
// an id that is not one safe path segment ("/", "\", "..", NUL) refused.
struct BackupID {
  std::string agent, name, id;
};
base::Result<BackupID> NormalizeAgentConfigRequest(std::string_view agent, std::string_view name);
base::Result<std::string> ExpandUserPath(const config::Environment& env, std::string_view path);
base::Result<std::vector<std::string>> NormalizeFileSources(const config::Environment& env,
                                                            const std::vector<std::string>& in);
std::vector<std::string> ExistingDefaultFileSources(const config::Environment& env,
                                                    const std::vector<std::string>& in);
struct EnvLines {
  std::vector<std::string> lines;
  std::vector<std::string> keys;
};
base::Result<EnvLines> NormalizeEnvLines(const std::vector<std::string>& lines);
base::Result<std::pair<EnvMap, std::vector<std::string>>> EnvLinesToMap(
    const std::vector<std::string>& lines);

}  // namespace velnor::agent::agentconfig
