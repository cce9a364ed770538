/*
 * Checks that the models of an agent's selected API provider are appended to its own list, using
 * real files in a temporary directory. The fixture makes the directory, Files puts a preferences
 * file and a provider file there, and SupplementIn then reads both. The table test goes through
 * selections, protocols and damaged or absent files, where the fallback is the agent's list
 * unchanged. The second test goes through Supplement instead, with files produced by the
 * preferences store and the provider registry, so it also ties the file names and JSON shapes of
 * those two to this reader.
 */
#include "server/internal/agent/providermodels/providermodels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::agent::providermodels {
namespace {

using types::ModelInfo;

// Reduces models to their ids in list order, so an expectation covers order and duplicates as well
// as membership.
std::vector<std::string> Ids(const std::vector<ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Preferences text with one agent whose last selection has the given type and id. The arguments
// are pasted in without JSON escaping, so they must hold no quotes or backslashes. Prefs("claude",
// "backup", "api-x") puts type "backup" and id "api-x" under agents.claude.last_config_selection.
std::string Prefs(const std::string& agent, const std::string& type, const std::string& id) {
  return R"({"relay_connection_mode": "auto", "agents": {")" + agent +
         R"(": {"model": "x", "last_config_selection": {"type": ")" + type + R"(", "id": ")" + id +
         R"(", "name": "Provider"}}}})";
}

class SupplementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-providermodels-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    dir_ = tmp_->path();
  }
  // Puts the two input files in the state a case asks for: nullopt leaves that file absent, while
  // a string is written as it is, even when it is not valid JSON.
  void Files(const std::optional<std::string>& prefs, const std::optional<std::string>& providers) {
    for (const auto& [name, text] :
         {std::pair{"preferences.json", prefs}, std::pair{"api-providers.json", providers}}) {
      // The cases of the table share one directory, so a file left by the case before has to go
      // first. Removal fails when there is none, hence the ignored result.
      const std::string path = base::paths::Join({dir_, name});
      (void)base::RemoveFile(path);
      if (text) {
        ASSERT_TRUE(base::WriteFile(path, *text));
      }
    }
  }

  // Optional because the directory can only be created in SetUp, where a failure can be asserted
  // on.
  std::optional<base::TempDir> tmp_;
  std::string dir_;
};

TEST_F(SupplementTest, Cases) {
  // The first api-x entry carries the edge cases: a protocol with spaces and capitals, a repeated
  // m1, blank ids, and an m2 the agent already lists, which leaves m1 and m3 to append. The second
  // entry with the same id shows that the first match wins.
  const std::string providers = R"([
    {"id": "api-other", "protocols": ["openai-compatible"], "models": ["o1"]},
    {"id": "api-x", "protocols": [" Anthropic-Compatible ", "openai-compatible"],
     "models": ["m1", " m2 ", "m1", "", "  ", "m3"]},
    {"id": "api-x", "models": ["second-entry-never-used"]},
    {"id": "api-noproto", "models": ["n1"]},
    {"id": "api-openai", "protocols": ["openai-compatible"], "models": ["p1"]}
  ])";
  // A nullopt text means the file does not exist. In want, the first id is the trimmed form of the
  // agent's " m2 ".
  struct Case {
    std::string name;
    std::optional<std::string> prefs, providers;
    std::string agent, protocol;
    std::vector<std::string> want;
  } cases[] = {
      {"adds the provider's models after the agent's, each once",
       Prefs("claude", "api_provider", "api-x"),
       providers,
       "claude",
       "anthropic-compatible",
       {"m2", "a", "m1", "m3"}},
      {"no protocol: the provider's protocols are not looked at",
       Prefs("codex", "api_provider", "api-noproto"),
       providers,
       "codex",
       "",
       {"m2", "a", "n1"}},
      {"a protocol the provider does not list",
       Prefs("claude", "api_provider", "api-openai"),
       providers,
       "claude",
       "anthropic-compatible",
       {"m2", "a"}},
      {"a provider without protocols when one is asked for",
       Prefs("claude", "api_provider", "api-noproto"),
       providers,
       "claude",
       "anthropic-compatible",
       {"m2", "a"}},
      {"a backup selection",
       Prefs("claude", "backup", "api-x"),
       providers,
       "claude",
       "",
       {"m2", "a"}},
      {"the agent name is trimmed",
       Prefs("claude", "api_provider", "api-x"),
       providers,
       "  claude ",
       "",
       {"m2", "a", "m1", "m3"}},
      {"a member differing in letter case does not match",
       Prefs("Claude", "api_provider", "api-x"),
       providers,
       "claude",
       "",
       {"m2", "a"}},
      {"an unknown provider",
       Prefs("claude", "api_provider", "api-gone"),
       providers,
       "claude",
       "",
       {"m2", "a"}},
      {"an empty selection id",
       Prefs("claude", "api_provider", ""),
       providers,
       "claude",
       "",
       {"m2", "a"}},
      {"no providers file",
       Prefs("claude", "api_provider", "api-x"),
       std::nullopt,
       "claude",
       "",
       {"m2", "a"}},
      {"a providers file that does not decode",
       Prefs("claude", "api_provider", "api-x"),
       R"([{"id": "api-x", "models": "m1"}])",
       "claude",
       "",
       {"m2", "a"}},
      {"no preferences file", std::nullopt, providers, "claude", "", {"m2", "a"}},
      {"preferences that do not decode", "{oops", providers, "claude", "", {"m2", "a"}},
      {"a blank agent name",
       Prefs("claude", "api_provider", "api-x"),
       providers,
       "  ",
       "",
       {"m2", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files(c.prefs, c.providers);
    // The first model has a padded id and extra fields, to show that ids are compared trimmed
    // while the entry itself is passed through untouched.
    const std::vector<ModelInfo> given = {
        ModelInfo{.id = " m2 ", .name = "Mine", .support_effort = true, .efforts = {"low"}},
        ModelInfo{.id = "a"}};
    auto got = SupplementIn(dir_, c.agent, c.protocol, given);
    std::vector<std::string> ids = Ids(got);
    // Only this copy of the id is trimmed, to fit want; got keeps the padded id for the equality
    // check below.
    ids[0] = std::string(base::TrimSpace(ids[0]));
    EXPECT_EQ(ids, c.want);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], given[0]) << "the agent's own models stay as they were";
    // Indexes 0 and 1 are the agent's own models. The appended ones start at 2 and carry just the
    // id, repeated as the name, with the other fields at their defaults.
    for (size_t i = 2; i < got.size(); ++i) {
      EXPECT_EQ(got[i], (ModelInfo{.id = got[i].id, .name = got[i].id}));
    }
  }
}

TEST_F(SupplementTest, StateDirectoryFromTheEnvironment) {
  const std::string state = base::paths::Join({dir_, "cfg", "velnor"});
  ASSERT_TRUE(base::MkdirAll(state));
  const config::Environment env(state, base::paths::Join({dir_, "home"}));

  // The preferences store and the provider file written as their owners write them.
  auto store = preferences::Store::New(env);
  ASSERT_TRUE(store) << store.error().Message();
  const providers::APIProvider provider{
      .id = "api-acme",
      .name = "Acme",
      .base_url = "https://acme.example/v1",
      .api_key = "sk-secret",
      .protocols = {"anthropic-compatible"},
      .models = std::vector<std::string>{"acme-large", "acme-small"},
      .created_at = "2027-01-15T08:00:00Z",
      .updated_at = "2027-01-15T08:00:00Z"};
  auto path = providers::AgentAPIProvidersPath(env);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, base::paths::Join({state, "api-providers.json"}));
  ASSERT_TRUE(providers::WriteAgentAPIProviders(env, {provider}));
  EXPECT_EQ(Ids(Supplement(env, "claude", "anthropic-compatible", {})), std::vector<std::string>{})
      << "nothing is selected yet";
  // The selection is stored after the first Supplement call, so the next call finds it only by
  // reading the preferences again.
  ASSERT_TRUE((*store)->UpdateAgentLastConfigSelection("claude", kSelectionAPIProvider, provider.id,
                                                       provider.name));
  // The agent's acme-small stays in front and is not added twice, so of the provider's large,
  // small order only acme-large is appended.
  EXPECT_EQ(Ids(Supplement(env, "claude", "anthropic-compatible", {ModelInfo{.id = "acme-small"}})),
            (std::vector<std::string>{"acme-small", "acme-large"}));
  // The selection belongs to claude alone; another agent gets nothing from it.
  EXPECT_EQ(Ids(Supplement(env, "codex", "", {})), std::vector<std::string>{});
}

}  // namespace
}  // namespace velnor::agent::providermodels
