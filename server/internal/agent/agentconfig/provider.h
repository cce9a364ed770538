// What the configuration writers read of a model API provider, and the names and forms derived
// from it. The provider registry hands its record to the writers in this shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/toml.h"

namespace velnor::agent::agentconfig {

inline constexpr std::string_view kOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kAnthropicCompatible = "anthropic-compatible";
inline constexpr std::string_view kGeminiCompatible = "gemini-compatible";

struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  std::vector<std::string> protocols;
  // The protocol the switch chose for the agent; empty means the first of `protocols`.
  std::string active_protocol;
};

// The trimmed name, else the trimmed id, else "api-provider".
std::string ConfigName(const Provider& p);
// The active protocol, else the first protocol, else "".
std::string ActiveProtocol(const Provider& p);
// The first model whose trimmed text is not empty, trimmed; "" when none.
std::string FirstModel(const Provider& p);
// Trailing "/" removed, "/v1" appended unless present.
std::string OpenAIModelsBaseURL(std::string_view url);
// Trimmed, lower-cased, with the agents' aliases folded ("claude-code" is "claude", ...).
std::string NormalizedAgentName(std::string_view name);

using base::TomlKey;
using base::TomlQuote;
using base::TomlUnquote;

}  // namespace velnor::agent::agentconfig
