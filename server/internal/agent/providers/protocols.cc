/*
 * Decides which API protocols an agent can use and matches them with those a provider offers.
 * Agent names pass through NormalizedAPIProviderAgent first, so an alias or other letter case
 * gives the same answer. The preference lists in AgentSupportedAPIProtocols serve both the
 * selection for a provider and the capability marks on statuses, so a change there shows in both.
 * The remaining functions build names, paths and base URLs.
 */
#include "server/internal/agent/providers/protocols.h"

#include <utility>

#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/registry.h"

namespace velnor::agent::providers {
namespace {

// Copies the views into owned strings through the iterator constructor, because a string_view does
// not convert to std::string implicitly.
std::vector<std::string> List(std::initializer_list<std::string_view> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

std::string NormalizedAPIProviderAgent(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  // The aliases must be written in lower case, as they are compared with the lowered name. They
  // match whole names only: "claude-code-x" stays as it is.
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
  if (a == "pi") return List({kOpenAICompatible, kAnthropicCompatible, kGeminiCompatible});
  if (a == "codex" || a == "hermes") return List({kOpenAICompatible});
  if (a == "claude") return List({kAnthropicCompatible});
  if (a == "gemini") return List({kGeminiCompatible});
  for (std::string_view both : {"omp", "kimi", "qwen", "copilot", "openclaw", "opencode"}) {
    if (a == both) return List({kOpenAICompatible, kAnthropicCompatible});
  }
  // An empty list is how the callers recognise an agent without a provider switch.
  return {};
}

std::vector<std::string> AgentAPIProviderProtocols(const APIProvider& p) {
  std::vector<std::string> out;
  for (const auto& raw : p.protocols) {
    std::string v(base::TrimSpace(raw));
    if (v.empty()) continue;
    bool seen = false;
    // A linear search keeps the order of first appearance, which matters because
    // AgentAPIProviderActiveProtocol falls back to the first entry.
    for (const auto& o : out) seen = seen || o == v;
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

std::string AgentAPIProviderActiveProtocol(const APIProvider& p) {
  std::string active(base::TrimSpace(p.active_protocol));
  if (!active.empty()) return active;
  auto list = AgentAPIProviderProtocols(p);
  return list.empty() ? "" : list.front();
}

std::optional<std::string> SelectAPIProviderProtocolForAgent(std::string_view agent,
                                                             const APIProvider& p) {
  const auto offered = AgentAPIProviderProtocols(p);
  // The agent's list is the outer loop, so its preference decides. For "pi" and a provider
  // offering Gemini, then Anthropic, OpenAI finds no match and Anthropic is returned.
  for (const auto& want : AgentSupportedAPIProtocols(agent)) {
    for (const auto& have : offered) {
      if (have == want) return want;
    }
  }
  return std::nullopt;
}

types::Status WithAgentAPIProviderCapabilities(types::Status status) {
  status.supported_api_provider_protocols = AgentSupportedAPIProtocols(status.name);
  // Reads the list set just above, so the two assignments must stay in this order.
  status.supports_api_provider_switch = !status.supported_api_provider_protocols.empty();
  return status;
}

std::vector<types::Status> ApplyAgentAPIProviderCapabilities(
    const std::vector<types::Status>& statuses) {
  std::vector<types::Status> out;
  out.reserve(statuses.size());
  for (const auto& st : statuses) out.push_back(WithAgentAPIProviderCapabilities(st));
  return out;
}

std::string AgentAPIProviderConfigName(const APIProvider& p) {
  return base::FirstNonBlank({base::TrimSpace(p.name), base::TrimSpace(p.id), "api-provider"});
}

base::Result<std::string> HomePath(const config::Environment& env,
                                   std::initializer_list<std::string_view> parts) {
  VELNOR_ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  std::vector<std::string> elems{home};
  for (std::string_view p : parts) elems.emplace_back(p);
  return base::paths::JoinList(elems);
}

// The result points into the caller's text and is valid only as long as that text is. A text made
// of slashes alone gives an empty view.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string OpenAIModelsBaseURL(std::string_view base_url) {
  std::string_view b = TrimTrailingSlashes(base_url);
  if (b.ends_with("/v1")) return std::string(b);
  return std::string(b) + "/v1";
}

}  // namespace velnor::agent::providers
