// Which model API protocols each agent program's provider switch takes, and the marking of
// agent statuses with that capability: the provider package's, named here for the handlers.
#pragma once

#include "server/internal/agent/providers/protocols.h"

namespace velnor::api {

using agent::providers::AgentSupportedAPIProtocols;
using agent::providers::ApplyAgentAPIProviderCapabilities;
using agent::providers::NormalizedAPIProviderAgent;
using agent::providers::WithAgentAPIProviderCapabilities;

}  // namespace velnor::api
