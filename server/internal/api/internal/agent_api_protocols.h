// Which model API protocols each agent program's provider switch takes, and the marking of
// agent statuses with that capability.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/agent/types/status.h"

namespace velnor::api {

// The canonical agent of a name: trimmed, lower-cased, aliases mapped ("Claude-Code" ->
// "claude", "github-copilot" -> "copilot").
std::string NormalizedAPIProviderAgent(std::string_view name);
// The protocols the agent takes, in its order of preference; none for an agent without a
// provider switch.
std::vector<std::string> AgentSupportedAPIProtocols(std::string_view name);
// The status with supported_api_provider_protocols and supports_api_provider_switch filled from
// the agent's name, as the agent list and the agent status events both send it.
agent::types::Status WithAgentAPIProviderCapabilities(agent::types::Status status);
// Copies of the statuses, each WithAgentAPIProviderCapabilities.
std::vector<agent::types::Status> ApplyAgentAPIProviderCapabilities(
    const std::vector<agent::types::Status>& statuses);

}  // namespace velnor::api
