// The application context as the live stream sees it: the agent status that the fan-out
// broadcasts after a turn, with the user's stored defaults and the provider-switch capability
// applied.
#include "server/internal/api/app_live.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/prober.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::api {
namespace {

TEST(AppLiveTest, AgentStatusPayloadAppliesTheStoredDefaultsAndCapabilities) {
  auto tmp = base::TempDir::Create("velnor-app-live-");
  ASSERT_TRUE(tmp);
  const std::string state = base::paths::Join({tmp->path(), "state"});
  const std::string home = base::paths::Join({tmp->path(), "home"});
  ASSERT_TRUE(base::MkdirAll(state) && base::MkdirAll(home));
  config::Environment env(state, home);
  auto prefs = preferences::Store::New(env);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  ASSERT_TRUE((*prefs)->UpdateAgentDefaultsIfChanged("claude", "model-b", "high", ""));
  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                agent::Definition{.name = "codex", .command = "codex-bin"}};
  agent::Prober prober(env, cfg, nullptr, std::chrono::seconds(300),
                       {.look_path = [](std::string_view) -> base::Result<std::string> {
                         return std::string("/usr/bin/agent");
                       }});

  {
    AppContext app(env, AppServices{.prober = &prober, .prefs = prefs->get()});
    AppLiveContext live(&app, nullptr);
    auto claude = live.AgentStatusPayload("claude");
    ASSERT_TRUE(claude);
    // The 22 keys of the prober's status and "last_used".
    EXPECT_EQ(claude->size(), 23u) << base::json::Write(*claude);
    EXPECT_EQ(base::json::Write(claude->at("default_model_id")), R"("model-b")");
    EXPECT_EQ(base::json::Write(claude->at("default_effort")), R"("high")");
    EXPECT_EQ(base::json::Write(claude->at("last_used")), "true");
    auto codex = live.AgentStatusPayload("codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(base::json::Write(codex->at("last_used")), "false");
    // The provider-switch capability, as the agent list sends it.
    EXPECT_EQ(base::json::Write(claude->at("supports_api_provider_switch")), "true");
    EXPECT_EQ(base::json::Write(claude->at("supported_api_provider_protocols")),
              R"(["anthropic-compatible"])");
    EXPECT_EQ(base::json::Write(codex->at("supported_api_provider_protocols")),
              R"(["openai-compatible"])");
    EXPECT_FALSE(live.AgentStatusPayload("gemini"));
  }
  // Without a prober there is nothing to send.
  AppContext bare(env, AppServices{});
  AppLiveContext live(&bare, nullptr);
  EXPECT_FALSE(live.AgentStatusPayload("claude"));
}

}  // namespace
}  // namespace velnor::api
