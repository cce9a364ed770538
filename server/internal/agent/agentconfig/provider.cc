#include "server/internal/agent/agentconfig/provider.h"

#include <utility>

#include "lib/base/strings.h"
#include "lib/base/toml.h"

namespace velnor::agent::agentconfig {

std::string ConfigName(const Provider& p) {
  std::string n = base::FirstNonBlank({p.name, p.id});
  return n.empty() ? "api-provider" : n;
}

std::string ActiveProtocol(const Provider& p) {
  if (std::string a = base::Trimmed(p.active_protocol); !a.empty()) return a;
  return p.protocols.empty() ? std::string() : base::Trimmed(p.protocols.front());
}

std::string FirstModel(const Provider& p) {
  for (const std::string& m : p.models) {
    if (std::string t = base::Trimmed(m); !t.empty()) return t;
  }
  return {};
}

std::string OpenAIModelsBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  if (!out.ends_with("/v1")) out += "/v1";
  return out;
}

std::string NormalizedAgentName(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"claude-code", "claude"},     {"claudecode", "claude"}, {"qwen-code", "qwen"},
      {"qwencode", "qwen"},          {"kimi-code", "kimi"},    {"copilot-cli", "copilot"},
      {"github-copilot", "copilot"}, {"pi-acp", "pi"},         {"pi-coding-agent", "pi"},
  };
  for (const auto& [alias, agent] : kAliases) {
    if (n == alias) return std::string(agent);
  }
  return n;
}

}  // namespace velnor::agent::agentconfig
