// The three API styles (protocols) a model API provider answers in, which of them each agent
// program can be pointed at, the protocol a provider is written in for an agent, the marking of
// agent statuses with their provider-switch capability, and the small text helpers the agent
// configuration writers share. Pure computation: no file, no network, no state.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::providers {

struct APIProvider;

inline constexpr std::string_view kOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kAnthropicCompatible = "anthropic-compatible";
inline constexpr std::string_view kGeminiCompatible = "gemini-compatible";
// The API version an Anthropic-compatible request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The fixed order in which probing reports protocols.
inline constexpr std::string_view kProtocolOrder[] = {kOpenAICompatible, kAnthropicCompatible,
                                                      kGeminiCompatible};

// The canonical agent of a name: trimmed, lower-cased, aliases mapped ("Claude-Code" ->
// "claude", "github-copilot" -> "copilot"); any other name is itself, trimmed and lower-cased.
std::string NormalizedAPIProviderAgent(std::string_view name);
// The protocols the agent takes, in its order of preference; none for an agent without a
// provider switch.
std::vector<std::string> AgentSupportedAPIProtocols(std::string_view name);
// The provider's stored protocols trimmed, blanks and repeats dropped, in order (unknown names
// are kept).
std::vector<std::string> AgentAPIProviderProtocols(const APIProvider& p);
// The protocol the provider is written in: its in-memory active protocol, else its first
// protocol, else "".
std::string AgentAPIProviderActiveProtocol(const APIProvider& p);
// The first protocol, in the agent's order of preference, that the provider offers; nullopt
// when none (or the agent takes none).
std::optional<std::string> SelectAPIProviderProtocolForAgent(std::string_view agent,
                                                             const APIProvider& p);
// The status with supported_api_provider_protocols and supports_api_provider_switch filled from
// the agent's name, as the agent list and the agent status events send it.
types::Status WithAgentAPIProviderCapabilities(types::Status status);
// Copies of the statuses, each WithAgentAPIProviderCapabilities; the input is left as it was.
std::vector<types::Status> ApplyAgentAPIProviderCapabilities(
    const std::vector<types::Status>& statuses);
// The name a provider is entered under in an agent's configuration: its trimmed name, else its
// trimmed id, else "api-provider".
std::string AgentAPIProviderConfigName(const APIProvider& p);
// The user's home directory (from env) joined with the parts and cleaned; the home lookup's
// error unchanged.
base::Result<std::string> HomePath(const config::Environment& env,
                                   std::initializer_list<std::string_view> parts);
// The OpenAI-style API base: trailing "/" stripped, "/v1" appended unless it already ends so.
std::string OpenAIModelsBaseURL(std::string_view base_url);
// The text without every trailing "/".
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace velnor::agent::providers
