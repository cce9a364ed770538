// Discovery of the project directories that Claude Code and Codex have worked in (from their own
// state files), the choice of an external session importer by protocol, and the comparable form
// in which working directories and root paths are compared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {

// The directories named by the agents' histories under env's home and Codex home, in comparable
// form, Codex ones first, each once; only existing directories. Never fails: unreadable sources
// contribute nothing.
std::vector<std::string> DiscoverExternalProjectPaths(const config::Environment& env);

// Trimmed, cleaned, links resolved when possible, absolute, cleaned again; "" for a blank path.
// Letter case is kept: comparable paths are compared exactly.
std::string NormalizeComparablePath(std::string_view path);

// env's home directory, trimmed; "" when it cannot be determined.
std::string UserHomeDir(const config::Environment& env);

using ImporterPtr = std::shared_ptr<types::ExternalSessionImporter>;
// Maps a root path to the working directory of an ACP agent process for it.
using CwdResolver = std::function<std::string(const std::string& root_path)>;

// How to make each adapter's importer; the adapters supply these.
struct ImporterConstructors {
  std::function<ImporterPtr(const std::string& agent_name)> claude;
  std::function<ImporterPtr(const std::string& agent_name)> codex;
  std::function<ImporterPtr(const std::string& agent_name, const std::string& command,
                            const std::vector<std::string>& args, const EnvMap& env,
                            CwdResolver resolve_cwd)>
      acp;
};

// A fresh importer for the agent, picked by its effective protocol: "agent name required" for a
// blank name, "unsupported agent protocol: <p>" for a protocol no importer serves.
base::Result<ImporterPtr> NewExternalSessionImporter(const Definition& def,
                                                     const ImporterConstructors& constructors);

namespace internal {
std::vector<std::string> DiscoverCodexProjectPaths(const std::string& codex_home);
std::vector<std::string> DiscoverClaudeProjectPaths(const std::string& home);
// env's CODEX_HOME trimmed, else ".codex" in env's home directory; "" when neither is known.
std::string CodexHomeDir(const config::Environment& env);
}  // namespace internal

}  // namespace velnor::agent
