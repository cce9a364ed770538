// Putting a model API provider into an agent program's own configuration: the entry point that
// picks the writer by agent, the file writers (Codex, Gemini, Qwen, Kimi, OpenCode, OpenClaw,
// OMP, Pi, Hermes) and the writer of an agent's environment in the agents configuration. Every
// file is replaced through a temporary sibling; each writer changes only the keys it owns.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/agentconfig/lenient.h"
#include "server/internal/agent/agentconfig/provider.h"
#include "server/internal/agent/config.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {
class Pool;
class Prober;
}  // namespace velnor::agent

namespace velnor::agent::agentconfig {

// The running agents that an environment change is handed to; either may be absent.
struct Targets {
  agent::Pool* pool = nullptr;
  agent::Prober* prober = nullptr;
};

// The one lock of the files that several requests rewrite whole: the user's agents.json, the
// backup manifest and agents-env.json. Held across each read-change-write so that two requests
// cannot lose each other's change.
std::mutex& ConfigFilesLock();

// Writes the provider into the named agent's configuration (name normalised to pick the
// writer; the environment path searches the agents configuration by the name as given).
base::Status ApplyAgentAPIProvider(const config::Environment& env, std::string_view agent_name,
                                   const Targets* targets, const Provider& provider);

// The Codex configuration file: config.toml in CODEX_HOME, else in ~/.codex.
base::Result<std::string> CodexConfigPath(const config::Environment& env);
base::Status ApplyCodexAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyGeminiAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyQwenAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyKimiAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyOpenCodeAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyOpenClawAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyOMPAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyPiAPIProvider(const config::Environment& env, const Provider& provider);
base::Status ApplyHermesAPIProvider(const config::Environment& env, const Provider& provider);
// The agents' own files that the writers above replace (each through a temporary sibling), for
// the start-up's sweep of the siblings that a kill left; those the home does not name are left
// out.
std::vector<std::string> ProviderConfigFiles(const config::Environment& env);

// The Kimi managed block for the provider (markers included).
std::string KimiProviderBlock(const Provider& provider);
// The Kimi file with the provider's block: an earlier block removed, the block placed at the end
// of the top level (its default_model is a top-level key, and its tables must not swallow the
// user's keys), a top-level default_model outside it and tables of the same names dropped, so
// that the file never holds a key twice.
std::string PlaceKimiProviderBlock(std::string_view existing, const Provider& provider);
inline constexpr std::string_view kKimiBeginMarker = "# BEGIN VELNOR API PROVIDER";
inline constexpr std::string_view kKimiEndMarker = "# END VELNOR API PROVIDER";

// COPILOT_PROVIDER_BASE_URL, COPILOT_PROVIDER_API_KEY, COPILOT_MODEL, COPILOT_PROVIDER_TYPE.
EnvVars CopilotAPIProviderEnv(const Provider& provider);

// Sets (non-blank) or removes (blank) the variables in the agent's env of the user's agents
// file, first removing its configBackup.envKeys when asked; returns the merged environment.
// "agent not configured: <name>" (exact name) writes nothing.
base::Result<EnvMap> WriteAgentEnvConfig(const config::Environment& env,
                                         std::string_view agent_name, const EnvVars& vars,
                                         bool clear_backup_keys);
// WriteAgentEnvConfig without clearing, then SetAgentEnv of the pool and of the prober.
base::Status ApplyAgentProviderEnv(const config::Environment& env, std::string_view agent_name,
                                   const EnvVars& vars, const Targets* targets);

// Loads the merged agents configuration, lets change edit the agent named exactly agent_name
// ("agent not configured: <name>" otherwise) and writes the whole document to the user's file.
// The caller holds ConfigFilesLock.
base::Status UpdateAgentDefinitionLocked(const config::Environment& env,
                                         std::string_view agent_name,
                                         const std::function<void(Definition&)>& change);

}  // namespace velnor::agent::agentconfig
