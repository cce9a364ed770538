// The provider switch's way into the writers of the agents' own configuration files: the
// providers package's writer interface over the agent configuration package.
#pragma once

#include <string>

#include "server/internal/agent/providers/sync.h"
#include "server/internal/config/environment.h"

namespace velnor::api {

class AgentConfigWriter final : public agent::providers::ConfigWriter {
 public:
  // Writes under env's home directory (and CODEX_HOME) and env's agents configuration.
  explicit AgentConfigWriter(config::Environment env) : env_(std::move(env)) {}
  base::Status ApplyAgentAPIProvider(const std::string& agent,
                                     const agent::providers::LiveAgents* live,
                                     const agent::providers::APIProvider& provider) override;

 private:
  const config::Environment env_;
};

}  // namespace velnor::api
