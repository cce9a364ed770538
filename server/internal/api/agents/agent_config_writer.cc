#include "server/internal/api/agents/agent_config_writer.h"

#include "server/internal/agent/agentconfig/writers.h"

namespace velnor::api {

base::Status AgentConfigWriter::ApplyAgentAPIProvider(const std::string& agent,
                                                      const agent::providers::LiveAgents* live,
                                                      const agent::providers::APIProvider& p) {
  namespace ac = agent::agentconfig;
  const ac::Provider provider{.id = p.id,
                              .name = p.name,
                              .base_url = p.base_url,
                              .api_key = p.api_key,
                              .models = p.models.value_or(std::vector<std::string>{}),
                              .protocols = p.protocols,
                              .active_protocol = p.active_protocol};
  if (live == nullptr) return ac::ApplyAgentAPIProvider(env_, agent, nullptr, provider);
  const ac::Targets targets{.pool = live->pool, .prober = live->prober};
  return ac::ApplyAgentAPIProvider(env_, agent, &targets, provider);
}

}  // namespace velnor::api
