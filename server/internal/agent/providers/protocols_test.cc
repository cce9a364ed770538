/*
 * Checks the agent and protocol tables, the selection, the capability marks and the text helpers,
 * mostly through tables of inputs and expected values. Expected protocol names are spelled out
 * instead of taken from the constants, so a changed constant makes a test fail. No test here
 * touches a file: the environment is built from two fixed paths.
 */
#include "server/internal/agent/providers/protocols.h"

#include <gtest/gtest.h>

#include "server/internal/agent/providers/registry.h"

namespace velnor::agent::providers {
namespace {

using Strings = std::vector<std::string>;

// The raw name goes to both functions, which shows that AgentSupportedAPIProtocols normalises by
// itself. " CLAUDECODE " needs trimming, lowering and the alias together; "cursor" has no alias
// and no protocols.
TEST(ProviderProtocolsTest, AgentsAndTheirProtocols) {
  struct Case {
    std::string agent, canonical;
    Strings protocols;
  } cases[] = {
      {"Claude-Code", "claude", {"anthropic-compatible"}},
      {" CLAUDECODE ", "claude", {"anthropic-compatible"}},
      {"GitHub-Copilot", "copilot", {"openai-compatible", "anthropic-compatible"}},
      {"Pi-Coding-Agent", "pi", {"openai-compatible", "anthropic-compatible", "gemini-compatible"}},
      {"qwen-code", "qwen", {"openai-compatible", "anthropic-compatible"}},
      {"kimi-code", "kimi", {"openai-compatible", "anthropic-compatible"}},
      {"Codex", "codex", {"openai-compatible"}},
      {"gemini", "gemini", {"gemini-compatible"}},
      {"cursor", "cursor", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(NormalizedAPIProviderAgent(c.agent), c.canonical);
    EXPECT_EQ(AgentSupportedAPIProtocols(c.agent), c.protocols);
  }
}

TEST(ProviderProtocolsTest, ProtocolSelection) {
  // The padded and the plain spelling count as a repeat because trimming comes first; the unknown
  // "x-y" is kept.
  const APIProvider messy{.protocols = {" openai-compatible ", "", "openai-compatible", "x-y"}};
  EXPECT_EQ(AgentAPIProviderProtocols(messy), (Strings{"openai-compatible", "x-y"}));
  EXPECT_TRUE(AgentAPIProviderProtocols(APIProvider{}).empty());

  const APIProvider gem_openai{.protocols = {"gemini-compatible", "openai-compatible"}};
  // Without an active protocol the first listed one counts; once set, as below, it wins and is
  // trimmed.
  EXPECT_EQ(AgentAPIProviderActiveProtocol(gem_openai), "gemini-compatible");
  APIProvider chosen = gem_openai;
  chosen.active_protocol = " openai-compatible ";
  EXPECT_EQ(AgentAPIProviderActiveProtocol(chosen), "openai-compatible");
  EXPECT_EQ(AgentAPIProviderActiveProtocol(APIProvider{}), "");

  // The agent's order of preference wins over the provider's.
  const APIProvider ant_gem{.protocols = {"gemini-compatible", "anthropic-compatible"}};
  // "pi" would take OpenAI first, but it is not offered, so its second choice wins although the
  // provider lists Gemini first.
  EXPECT_EQ(SelectAPIProviderProtocolForAgent("pi", ant_gem), "anthropic-compatible");
  EXPECT_EQ(SelectAPIProviderProtocolForAgent("Claude-Code", ant_gem), "anthropic-compatible");
  EXPECT_EQ(
      SelectAPIProviderProtocolForAgent("claude", APIProvider{.protocols = {"openai-compatible"}}),
      std::nullopt);
  EXPECT_EQ(SelectAPIProviderProtocolForAgent("cursor", gem_openai), std::nullopt);
}

TEST(ProviderProtocolsTest, CapabilitiesLeaveTheInputAlone) {
  const std::vector<types::Status> in = {types::Status{.name = "codex"},
                                         types::Status{.name = "cursor"}};
  auto out = ApplyAgentAPIProviderCapabilities(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].supports_api_provider_switch);
  EXPECT_EQ(out[0].supported_api_provider_protocols, Strings{"openai-compatible"});
  EXPECT_FALSE(out[1].supports_api_provider_switch);
  EXPECT_TRUE(out[1].supported_api_provider_protocols.empty());
  // A codex status would carry the flag if the call had changed its input.
  EXPECT_FALSE(in[0].supports_api_provider_switch);
  EXPECT_TRUE(in[0].supported_api_provider_protocols.empty());
}

TEST(ProviderProtocolsTest, TextHelpers) {
  // A name of spaces counts as missing, so the id takes its place; with both blank the fixed name
  // is used.
  EXPECT_EQ(AgentAPIProviderConfigName(APIProvider{.id = "api-x", .name = "  "}), "api-x");
  EXPECT_EQ(AgentAPIProviderConfigName(APIProvider{.id = " ", .name = ""}), "api-provider");
  EXPECT_EQ(AgentAPIProviderConfigName(APIProvider{.id = "api-x", .name = " Mine "}), "Mine");

  // Only a lower-case "/v1" at the very end counts as present, so "/V1" and "/v1beta" both get
  // another "/v1".
  struct Base {
    std::string in, want;
  } bases[] = {
      {"https://h/v1/", "https://h/v1"},
      {"https://h/api///", "https://h/api/v1"},
      {"https://h/V1", "https://h/V1/v1"},
      {"https://h/v1beta", "https://h/v1beta/v1"},
  };
  for (const auto& b : bases) EXPECT_EQ(OpenAIModelsBaseURL(b.in), b.want) << b.in;

  const config::Environment env("/state", "/home/u");
  // The ".." cancels ".codex", which shows that the joined path is cleaned and not merely strung
  // together.
  auto p = HomePath(env, {".codex", "..", ".claude", "settings.json"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/u/.claude/settings.json");
}

}  // namespace
}  // namespace velnor::agent::providers
