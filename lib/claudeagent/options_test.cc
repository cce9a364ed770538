// Client options: defaults, setters, validation, and the JSON forms of the records that go to
// the program (settings, subagents and their efforts and servers).
#include "lib/claudeagent/options.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/claudeagent/client.h"
#include "lib/claudeagent/errors.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;

// Runs the setters in list order over the defaults and skips validation, so a test can inspect the
// bare result of any combination.
Options Apply(std::vector<Option> opts) {
  Options o = DefaultOptions();
  for (auto& opt : opts) opt(o);
  return o;
}

TEST(OptionsTest, DefaultsAndNewClient) {
  // A bare lambda serves as an Option. It turns one default off, and the model and mode checked
  // next show that other defaults survive.
  auto c = NewClient({[](Options& o) { o.skills_config.enable_skills = false; }});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->options().model, "claude-sonnet-4-5-20250929");
  EXPECT_EQ((*c)->options().permission_mode, "default");
  Options d = DefaultOptions();
  EXPECT_TRUE(d.skills_config.enable_skills);
  EXPECT_EQ(d.skills_config.setting_sources, (std::vector<std::string>{"user", "project"}));
  // Closing a client that never connected, twice, is fine.
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ((*c)->ProcessID(), 0);
}

// Each case goes through NewClient, so it shows that a broken rule stops a client from being
// built, not only that ValidateOptions reports it.
TEST(OptionsTest, Validation) {
  struct Case {
    std::vector<Option> opts;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {{}, ""},
      {{WithModel("")}, "invalid configuration for Model: model must be specified"},
      {{WithPermissionMode("Plan")},
       "invalid configuration for PermissionMode: invalid permission mode: Plan"},
      {{WithPermissionMode("")}, ""},
      {{WithPermissionMode("dontAsk")}, ""},
      {{WithEffort("ultra")}, "invalid configuration for Effort: invalid effort: ultra"},
      {{WithEffort("xhigh")}, ""},
      {{WithResume("a"), WithForkSession("b")},
       "invalid configuration for SessionOptions: cannot specify both Resume and ForkFrom"},
      {{WithForkSession("b")}, ""},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(client) << client.error().Message();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.want);
    // Matching text alone would not prove the error's type, which callers may branch on.
    EXPECT_NE(base::As<InvalidConfigurationError>(client.error()), nullptr);
  }
}

// Pairs of setters on the same field show the two behaviours: env merges, with B going from 2 to
// 3, while the second extra_args map drops x and keeps only y.
TEST(OptionsTest, SettersMergeOrReplace) {
  Options o =
      Apply({WithEnv({{"A", "1"}, {"B", "2"}}), WithEnv({{"B", "3"}, {"C", "4"}}),
             WithExtraArgs({{"x", std::nullopt}}), WithExtraArgs({{"y", "1"}}),
             WithForkSession("f"), WithResumeSessionAt("m"), WithAgentProgressSummaries(false)});
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  ASSERT_TRUE(o.extra_args);
  EXPECT_EQ(o.extra_args->size(), 1u);
  EXPECT_EQ(o.extra_args->count("y"), 1u);
  EXPECT_EQ(o.session_options.fork_from, "f");
  EXPECT_FALSE(o.session_options.fork_session);
  EXPECT_EQ(o.session_options.resume_session_at, "m");
  EXPECT_EQ(o.agent_progress_summaries, std::optional<bool>(false));
}

TEST(SettingsJsonTest, ExtraKeysAndHookArgs) {
  SettingsPermissions p;
  p.allow = {"Bash(ls)"};
  p.default_mode = "plan";
  EXPECT_EQ(base::json::Write(ToJson(p)), R"j({"allow":["Bash(ls)"],"defaultMode":"plan"})j");
  // A key in extra beats the typed member of the same name: allow becomes Read in place of
  // Bash(ls). The expected text also has its keys sorted, down to a before b in the nested object.
  p.extra = bj::object{{"allow", bj::array{"Read"}},
                       {"zeta", 1},
                       {"additionalRules", bj::object{{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(base::json::Write(ToJson(p)),
            R"({"additionalRules":{"a":2,"b":1},"allow":["Read"],"defaultMode":"plan","zeta":1})");

  SettingsHook h;
  h.type = "command";
  h.command = "run";
  h.timeout = 5;
  EXPECT_EQ(base::json::Write(ToJson(h)), R"({"type":"command","command":"run","timeout":5})");
  // An args list that is set but empty is still written as []. Its presence also changes the key
  // order, from type, command, timeout to an alphabetical one.
  h.args = std::vector<std::string>{};
  EXPECT_EQ(base::json::Write(ToJson(h)),
            R"({"args":[],"command":"run","timeout":5,"type":"command"})");

  Settings s;
  s.model = "opus";
  // False and 0 are set values here, so both must appear in the output.
  s.respect_gitignore = false;
  s.cleanup_period_days = 0;
  s.permissions = SettingsPermissions{.deny = {"Write"}};
  s.hooks["Stop"] = {
      SettingsHookMatcher{.hooks = {SettingsHook{.type = "command", .command = "x"}}}};
  // The ripgrep record is present with nothing filled in, and its command is still written as an
  // empty string.
  s.sandbox = SettingsSandbox{.enabled = true, .ripgrep = SettingsSandboxRipgrep{}};
  EXPECT_EQ(
      base::json::Write(ToJson(s)),
      R"({"respectGitignore":false,"cleanupPeriodDays":0,"permissions":{"deny":["Write"]},"model":"opus",)"
      R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"x"}]}]},"sandbox":{"enabled":true,"ripgrep":{"command":""}}})");
  EXPECT_EQ(base::json::Write(ToJson(Settings{})), "{}");
}

TEST(AgentJsonTest, DefinitionEffortAndServerSpec) {
  AgentDefinition d;
  // The name must not show up in the output, and neither must the turn limit of 0 below. A
  // background of false does show up.
  d.name = "never written";
  d.prompt = "p";
  d.max_turns = 0;
  d.background = false;
  // The three forms of a server entry: a name becomes a string, inline servers become an object,
  // and an entry with neither becomes null.
  d.mcp_servers = {AgentMCPServerSpec{.name = "github"},
                   AgentMCPServerSpec{.inline_servers =
                                          std::map<std::string, MCPServerConfig>{
                                              {"local", MCPServerConfig{.command = "srv"}}}},
                   AgentMCPServerSpec{}};
  d.effort = AgentEffort{.numeric = 3};
  EXPECT_EQ(
      base::json::Write(ToJson(d)),
      R"({"description":"","prompt":"p","mcpServers":["github",{"local":{"command":"srv"}},null],)"
      R"("background":false,"effort":3})");

  struct EffortCase {
    std::string in, out;
  };
  // Each text must survive parsing and writing unchanged, null included.
  for (const EffortCase& c :
       {EffortCase{"3", "3"}, EffortCase{R"("high")", R"("high")"}, EffortCase{"null", "null"}}) {
    auto e = ParseAgentEffort(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(base::json::Write(ToJson(*e)), c.out);
  }
  EXPECT_FALSE(ParseAgentEffort("1.5"));
  EXPECT_FALSE(ParseAgentEffort("[1]"));

  // White space before the value must not matter.
  auto named = ParseAgentMCPServerSpec(" \n\"github\"");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "github");
  auto inl = ParseAgentMCPServerSpec(R"({"s":{"type":"http","url":"u"}})");
  ASSERT_TRUE(inl);
  ASSERT_TRUE(inl->inline_servers);
  EXPECT_EQ(inl->inline_servers->at("s").url, "u");
  // Blank text parses without error, unlike the array below, which is valid JSON of the wrong
  // kind.
  EXPECT_TRUE(ParseAgentMCPServerSpec("   "));
  auto list = ParseAgentMCPServerSpec("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "agent MCP server spec must be string or object");
}

}  // namespace
}  // namespace velnor::claudeagent
