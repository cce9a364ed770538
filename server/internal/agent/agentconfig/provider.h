// What the configuration writers read of a model API provider: the registry's record, and the
// names and forms derived from it through the registry's own protocol helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/toml.h"
#include "server/internal/agent/providers/protocols.h"
#include "server/internal/agent/providers/registry.h"

namespace velnor::agent::agentconfig {

using providers::kAnthropicCompatible;
using providers::kGeminiCompatible;
using providers::kOpenAICompatible;

// The registry's record; the switch sets its active_protocol for the agent being configured.
using Provider = providers::APIProvider;

// The trimmed name, else the trimmed id, else "api-provider".
inline std::string ConfigName(const Provider& p) {
  return providers::AgentAPIProviderConfigName(p);
}
// The active protocol, else the first protocol, else "".
inline std::string ActiveProtocol(const Provider& p) {
  return providers::AgentAPIProviderActiveProtocol(p);
}
// The provider's models; none when the record has no list.
const std::vector<std::string>& Models(const Provider& p);
// The first model whose trimmed text is not empty, trimmed; "" when none.
std::string FirstModel(const Provider& p);
using providers::HomePath;
using providers::OpenAIModelsBaseURL;
// Trimmed, lower-cased, with the agents' aliases folded ("claude-code" is "claude", ...).
inline std::string NormalizedAgentName(std::string_view name) {
  return providers::NormalizedAPIProviderAgent(name);
}

using base::TomlKey;
using base::TomlQuote;
using base::TomlUnquote;

}  // namespace velnor::agent::agentconfig
