// The background re-probe after an agent's configuration changed (a switch or a restart): the
// agent's probe-session binding is dropped and a full probe runs on a task of its own, bounded
// by 240 seconds, outliving the request that started it.
#pragma once

#include <memory>
#include <string>

namespace velnor::agent {
class Prober;
}

namespace velnor::agent::agentconfig {

class SwitchProbes;

// An owner of re-probe tasks; destroying it cancels the probes still running and waits for
// them, so it must go before the prober does.
std::shared_ptr<SwitchProbes> NewSwitchProbes();

// Starts the re-probe of the agent and returns at once; nothing without a prober or owner.
void TriggerAgentConfigSwitchProbe(SwitchProbes* owner, agent::Prober* prober,
                                   const std::string& agent);

}  // namespace velnor::agent::agentconfig
