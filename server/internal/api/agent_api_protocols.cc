/*
 * Decides from an agent's name alone which model API protocols it can be pointed at. The name is
 * folded to one canonical spelling, that spelling picks a protocol list, and the list fills two
 * fields on a copy of a status. A name that no branch matches gets an empty list and so no
 * provider switching.
 */
#include "server/internal/api/internal/agent_api_protocols.h"

#include <utility>

#include "lib/base/strings.h"

namespace velnor::api {
namespace {

constexpr std::string_view kOpenAI = "openai-compatible";
constexpr std::string_view kAnthropic = "anthropic-compatible";
constexpr std::string_view kGemini = "gemini-compatible";

}  // namespace

// Trimming and lower-casing come before the alias lookup, so " Claude-Code " becomes "claude". A
// name without an alias is returned in that folded form, not refused.
std::string NormalizedAPIProviderAgent(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"claudecode", "claude"},  {"claude-code", "claude"},  {"pi-acp", "pi"},
      {"pi-coding-agent", "pi"}, {"qwencode", "qwen"},       {"qwen-code", "qwen"},
      {"kimi-code", "kimi"},     {"copilot-cli", "copilot"}, {"github-copilot", "copilot"},
  };
  for (const auto& [alias, agent] : kAliases) {
    if (n == alias) return std::string(agent);
  }
  return n;
}

std::vector<std::string> AgentSupportedAPIProtocols(std::string_view name) {
  const std::string a = NormalizedAPIProviderAgent(name);
  auto list = [](std::initializer_list<std::string_view> l) {
    return std::vector<std::string>(l.begin(), l.end());
  };
  if (a == "pi") return list({kOpenAI, kAnthropic, kGemini});
  if (a == "codex" || a == "hermes") return list({kOpenAI});
  if (a == "claude") return list({kAnthropic});
  if (a == "gemini") return list({kGemini});
  for (std::string_view both : {"omp", "kimi", "qwen", "copilot", "openclaw", "opencode"}) {
    if (a == both) return list({kOpenAI, kAnthropic});
  }
  return {};
}

agent::types::Status WithAgentAPIProviderCapabilities(agent::types::Status status) {
  status.supported_api_provider_protocols = AgentSupportedAPIProtocols(status.name);
  // Derived from the list just written, so flag and list agree whatever the incoming status held.
  status.supports_api_provider_switch = !status.supported_api_provider_protocols.empty();
  return status;
}

std::vector<agent::types::Status> ApplyAgentAPIProviderCapabilities(
    const std::vector<agent::types::Status>& statuses) {
  std::vector<agent::types::Status> out;
  out.reserve(statuses.size());
  for (const auto& st : statuses) out.push_back(WithAgentAPIProviderCapabilities(st));
  return out;
}

}  // namespace velnor::api
