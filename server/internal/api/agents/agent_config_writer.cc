/*
 * Forwards a provider switch to the agent configuration writers with the stored environment,
 * passing on the pool and prober when there are live agents.
 */
#include "server/internal/api/agents/agent_config_writer.h"

#include "server/internal/agent/agentconfig/writers.h"

namespace velnor::api {

base::Status AgentConfigWriter::ApplyAgentAPIProvider(const std::string& agent,
                                                      const agent::providers::LiveAgents* live,
                                                      const agent::providers::APIProvider& p) {
  namespace ac = agent::agentconfig;
  if (live == nullptr) return ac::ApplyAgentAPIProvider(env_, agent, nullptr, p);
  // Lives on this stack frame, so its address is valid only during the call.
  const ac::Targets targets{.pool = live->pool, .prober = live->prober};
  return ac::ApplyAgentAPIProvider(env_, agent, &targets, p);
}

}  // namespace velnor::api
