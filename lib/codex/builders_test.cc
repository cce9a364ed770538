/*
 * Pins down what the codex library's builders, parsers and formatters return, mostly by comparing
 * whole JSON texts, argument lists and messages with literals, so key order and wording count as
 * part of the contract. Each test fills its own argument records and calls the functions directly;
 * there is no shared fixture. The executable lookup and the output schema tests also work on real
 * files. The last test goes through a client on the exec transport and checks which calls are
 * refused, and with what message.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/codex/codex.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/exec_transport.h"
#include "lib/codex/internal/slash.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

// The rows fix both the set of models and the matching. "gpt-5.6" and "gpt-5.6-codex" keep the two
// top efforts, but "gpt-5.60" gets "xhigh", so a plain prefix test would be wrong. An empty model
// keeps "max". Blanks around either value are ignored, while "MAX" is not recognized and passes
// through unchanged.
TEST(EffortRule, MaxAndUltraOnlyForModelsThatKnowThem) {
  struct Case {
    const char* model;
    const char* effort;
    const char* want;
  } cases[] = {
      {"gpt-5.5", "max", "xhigh"},   {"gpt-5.5", "ultra", "xhigh"},
      {"gpt-5.6", "max", "max"},     {"gpt-5.6-codex", "ultra", "ultra"},
      {"gpt-6-astra", "max", "max"}, {"", " max ", "max"},
      {"gpt-5.5", "MAX", "MAX"},     {"gpt-5.5", " high ", "high"},
      {" gpt-5.6 ", "max", "max"},   {"gpt-5.60", "max", "xhigh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeReasoningEffortValueForModel(c.model, c.effort), c.want)
        << c.model << "/" << c.effort;
  }
}

TEST(TurnParams, KeysAndTheirConditions) {
  // The filled case. The blanks in " on " are ignored and it gives the "fast" tier, while the
  // empty directory and the empty image path leave no trace in the arrays.
  CodexExecArgs a;
  a.input = "hello";
  a.model = "gpt-5.5";
  a.model_reasoning_effort = "xhigh";
  a.fast_service = " on ";
  a.working_directory = "/w";
  a.additional_directories = {"", "/extra"};
  a.sandbox_mode = "workspace-write";
  a.approval_policy = "on-request";
  a.images = {"/img.png", ""};
  auto p = BuildTurnParams("thr", a);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      base::json::Write(*p),
      R"({"approvalPolicy":"on-request","cwd":"/w","effort":"xhigh",)"
      R"("input":[{"type":"text","text":"hello"},{"type":"localImage","path":"/img.png"}],)"
      R"("model":"gpt-5.5","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false,)"
      R"("writableRoots":["/w","/extra"]},"serviceTier":"fast","stream":true,"threadId":"thr"})");

  // The nearly empty case: unset strings and the unknown sandbox mode drop their keys, but input
  // stays as an empty array. "off" is not the same as unset, because it sends an explicit null.
  CodexExecArgs b;
  b.fast_service = "off";
  b.sandbox_mode = "something";
  auto q = BuildTurnParams("t", b);
  EXPECT_EQ(base::json::Write(*q),
            R"({"input":[],"serviceTier":null,"stream":true,"threadId":"t"})");
  // The setting is case-sensitive, so "ON" counts as neither on nor off and the key is left out.
  b.fast_service = "ON";
  EXPECT_FALSE(BuildTurnParams("t", b)->contains("serviceTier"));

  // With no directories at all there is no writableRoots key.
  CodexExecArgs c;
  c.sandbox_mode = "workspace-write";
  EXPECT_EQ(base::json::Write(*BuildSandboxPolicy(c)),
            R"({"type":"workspaceWrite","networkAccess":false})");
  // One empty directory is enough to make the key appear, with nothing in it.
  c.additional_directories = {""};
  c.network_access_enabled = true;
  EXPECT_EQ(base::json::Write(*BuildSandboxPolicy(c)),
            R"({"type":"workspaceWrite","networkAccess":true,"writableRoots":[]})");
  c.sandbox_mode = "read-only";
  EXPECT_EQ((*BuildSandboxPolicy(c))["type"].as_string(), "readOnly");
  c.sandbox_mode = "danger-full-access";
  EXPECT_EQ((*BuildSandboxPolicy(c))["type"].as_string(), "dangerFullAccess");

  // A schema file that can't be read fails the whole build; the turn is not sent without its
  // schema.
  CodexExecArgs d;
  d.output_schema_file = "/does/not/exist.json";
  EXPECT_FALSE(BuildTurnParams("t", d));
}

TEST(TurnParams, InputItems) {
  CodexExecArgs a;
  // Has no effect, because input_items is not empty.
  a.input = "ignored";
  // Six items go in and four come out. The empty text and the unknown "audio" type are dropped,
  // and the others show each fallback: path for url, the second spelling of localImage, text for a
  // skill's name, name for a mention's text.
  a.input_items = {{.type = "text", .text = ""},          {.type = "image", .path = "/p"},
                   {.type = "local_image", .path = "/l"}, {.type = "skill", .text = "sk"},
                   {.type = "mention", .name = "nm"},     {.type = "audio", .text = "x"}};
  EXPECT_EQ(base::json::Write(BuildInputItems(a)),
            R"([{"type":"image","url":"/p"},{"type":"localImage","path":"/l"},)"
            R"({"type":"skill","name":"sk"},{"type":"mention","text":"nm"}])");
  // Dropping every listed item does not bring the plain input back: the fallback looks at the list
  // before it is filtered.
  CodexExecArgs b;
  b.input = "hello";
  b.input_items = {{.type = "text", .text = ""}};
  EXPECT_EQ(base::json::Write(BuildInputItems(b)), "[]");
}

TEST(TurnParams, CollaborationModeTakesModelAndEffort) {
  // The mode starts without model and effort, so both come from the arguments, the model trimmed
  // from " m " to "m".
  types::CollaborationMode m = types::NewCollaborationMode("plan");
  auto out = BuildCollaborationMode(m, " m ", "high");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->settings.model, "m");
  EXPECT_EQ(out->settings.reasoning_effort.value_or(""), "high");
  EXPECT_TRUE(m.settings.model.empty());  // the caller's record is untouched
  // Now the mode has its own values, which beat "x" and "low". The effort is then limited by the
  // mode's model, so "max" becomes "xhigh".
  m.settings.model = "gpt-5.5";
  m.settings.reasoning_effort = "max";
  EXPECT_EQ(BuildCollaborationMode(m, "x", "low")->settings.reasoning_effort.value_or(""), "xhigh");
  EXPECT_FALSE(BuildCollaborationMode(std::nullopt, "m", "high"));

  CodexExecArgs a;
  // Policy and sandbox keep their command-line spelling in the thread context, unlike the
  // camel-case type in a turn's sandbox policy.
  a.approval_policy = "untrusted";
  a.sandbox_mode = "danger-full-access";
  a.collaboration_mode = types::NewCollaborationMode("default");
  a.model = "m";
  bj::object p;
  // The expected text isn't in alphabetical order, as this function adds the keys in the order of
  // the thread parameters. No effort was given, so the mode's settings hold just the model.
  AppendThreadContextParams(p, "prov", a);
  EXPECT_EQ(
      base::json::Write(p),
      R"({"model":"m","modelProvider":"prov","approvalPolicy":"untrusted",)"
      R"("sandbox":"danger-full-access","collaborationMode":{"mode":"default","settings":{"model":"m"}}})");
}

TEST(Fork, RollbackArithmetic) {
  const std::string user = R"({"type":"userMessage"})";
  const std::string agent = R"({"type":"agentMessage"})";
  // User messages are numbered across turns: number 0 is in turn 0, number 1 in turn 2 and number
  // 2 in turn 3, while turn 1 has none. The result counts the turns from the one holding the
  // message to the end, so message 1 gives 4 - 2 = 2.
  std::vector<std::vector<std::string>> turns = {{user, agent}, {agent}, {user}, {user}};
  EXPECT_EQ(*RollbackTurnsAfterUserOrdinal(turns, 0), 4);
  EXPECT_EQ(*RollbackTurnsAfterUserOrdinal(turns, 1), 2);
  EXPECT_EQ(*RollbackTurnsAfterUserOrdinal(turns, 2), 1);
  EXPECT_EQ(*RollbackTurnsAfterUserOrdinal(turns, 3), 0);
  // An ordinal past the last user message rolls nothing back and is not an error.
  EXPECT_EQ(*RollbackTurnsAfterUserOrdinal(turns, 9), 0);
  EXPECT_EQ(RollbackTurnsAfterUserOrdinal(turns, -1).error().Message(),
            "truncate user ordinal must be >= 0");
  // An empty turn list is an error of its own, since there is nothing to count in.
  EXPECT_EQ(RollbackTurnsAfterUserOrdinal({}, 1).error().Message(),
            "thread/fork did not return turns for truncate");
  // Both item shapes count as user messages: a plain type, or type "message" with a user role.
  // Case, underscores and blanks around the role don't matter, and text that isn't JSON is simply
  // no user message.
  EXPECT_TRUE(IsUserMessageItem(R"({"type":"message","role":" User "})"));
  EXPECT_TRUE(IsUserMessageItem(R"({"type":"USER_MESSAGE"})"));
  EXPECT_FALSE(IsUserMessageItem(R"({"type":"message","role":"assistant"})"));
  EXPECT_FALSE(IsUserMessageItem("not json"));

  // The fork request puts the effort under "config", already limited to what the trimmed model
  // allows: "max" becomes "xhigh" for gpt-5.5. The source id is trimmed as well.
  types::ThreadOptions o;
  o.model = " gpt-5.5 ";
  o.model_reasoning_effort = "max";
  o.fast_service = "off";
  o.sandbox_mode = "read-only";
  EXPECT_EQ(base::json::Write(BuildThreadForkParams(" src ", "t1", o)),
            R"({"config":{"model_reasoning_effort":"xhigh"},"lastTurnId":"t1","model":"gpt-5.5",)"
            R"("sandbox":"read-only","serviceTier":null,"threadId":"src"})");
}

TEST(SlashCommands, Parsing) {
  auto status = ParseSlashCommand(RunInput(std::string("  /status  ")));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "status");
  // Arguments end at the line break, so "more" is not part of them.
  auto listed = ParseSlashCommand(RunInput(std::vector<types::UserInput>{
      {.type = "text", .text = "/review focus on error paths\nmore"}}));
  EXPECT_EQ(listed->name, "review");
  EXPECT_EQ(listed->args, "focus on error paths");
  // A second input item makes the whole input an ordinary prompt, even though the first item alone
  // would be a command.
  EXPECT_FALSE(ParseSlashCommand(RunInput(std::vector<types::UserInput>{
      {.type = "text", .text = "/status"}, {.type = "text", .text = "x"}})));
  // The name has to follow the slash directly.
  EXPECT_FALSE(ParseSlashCommandLine("/ status"));
  EXPECT_FALSE(ParseSlashCommandLine("/"));
  // A tab separates the name from its arguments as well as a space does, and trailing blanks are
  // cut.
  EXPECT_EQ(ParseSlashCommandLine("/shell\tls -l ")->args, "ls -l");
  EXPECT_FALSE(IsBuiltinSlashCommand("Status"));
  EXPECT_TRUE(IsBuiltinSlashCommand("review-commit"));
  // Fatal on purpose of the lookup below, which reads index 3 and so needs the size to hold.
  ASSERT_EQ(BuiltinSlashCommands().size(), 8u);
  EXPECT_EQ(
      base::json::Write(types::ToJson(BuiltinSlashCommands()[3])),
      R"({"name":"goal","description":"Show, set, pause, resume, or clear the active thread goal.","argument_hint":"[objective|pause|resume|clear]"})");
}

TEST(SlashCommands, ReviewTargets) {
  // One command covers two targets: without arguments it reviews the uncommitted changes, with
  // text it becomes a custom review carrying that text trimmed.
  EXPECT_EQ(BuildReviewTarget("review", "")->type, "uncommittedChanges");
  auto custom = BuildReviewTarget("review", " focus ");
  EXPECT_EQ(custom->type, "custom");
  EXPECT_EQ(custom->instructions, "focus");
  EXPECT_EQ(BuildReviewTarget("review-branch", "main")->branch, "main");
  EXPECT_EQ(BuildReviewTarget("review-commit", "abc")->sha, "abc");
  // Branch and commit have no default to fall back on. A blank argument counts as a missing one.
  EXPECT_EQ(BuildReviewTarget("review-branch", "").error().Message(),
            "/review-branch requires a branch name");
  EXPECT_EQ(BuildReviewTarget("review-commit", " ").error().Message(),
            "/review-commit requires a commit sha");
}

TEST(SlashCommands, StatusText) {
  types::GetAccountResponse none;
  types::GetAccountRateLimitsResponse limits;
  types::RateLimitSnapshot codex;
  // Windows store the share used, but the text shows what is left: 25 used gives 75% left and 60
  // used gives 40%. The label comes from the length, 300 minutes being 5h and 10080 a week.
  codex.primary = types::RateLimitWindow{.used_percent = 25, .window_duration_mins = 300};
  codex.secondary = types::RateLimitWindow{.used_percent = 60, .window_duration_mins = 10080};
  limits.rate_limits_by_limit_id["codex"] = codex;
  EXPECT_EQ(FormatStatusMessage(none, limits),
            "Account: not logged in\nRequires OpenAI auth: false\n\nRate limits:\n"
            "  5h limit: 75% left\n  Weekly limit: 40% left");

  types::GetAccountResponse acct;
  acct.account = types::Account{"chatgpt", "a@b.c", "plus"};
  acct.requires_openai_auth = true;
  types::GetAccountRateLimitsResponse pro;
  // With no entry by limit id, the single rate_limits record is shown. Its name adds a heading
  // line and also prefixes the hourly label.
  pro.rate_limits.limit_name = "Pro";
  // Usage outside 0 to 100 is clamped: 150 leaves 0% and -5 leaves 100%. The second window has no
  // length and is labelled weekly, and a blank balance with credits present reads "Available".
  pro.rate_limits.primary = types::RateLimitWindow{.used_percent = 150, .window_duration_mins = 60};
  pro.rate_limits.secondary = types::RateLimitWindow{.used_percent = -5};
  pro.rate_limits.credits = types::CreditsSnapshot{.has_credits = true, .balance = " "};
  EXPECT_EQ(
      FormatStatusMessage(acct, pro),
      "Account: chatgpt (a@b.c) [plus]\nRequires OpenAI auth: true\n\nRate limits:\n"
      "- Pro limit\n  Pro 1h limit: 0% left\n  Weekly limit: 100% left\n  Credits: Available");

  // A snapshot without windows or credits still yields its heading, so the list isn't empty.
  types::GetAccountRateLimitsResponse bare;
  bare.rate_limits_by_limit_id["codex"] = types::RateLimitSnapshot{};
  EXPECT_EQ(SelectStatusRateLimitLines(bare), std::vector<std::string>{"- codex limit"});
  // Unlimited credits win over the balance of "5", and the heading seen above is no longer added.
  bare.rate_limits_by_limit_id["codex"].credits =
      types::CreditsSnapshot{.unlimited = true, .balance = "5"};
  EXPECT_EQ(SelectStatusRateLimitLines(bare), std::vector<std::string>{"Credits: Unlimited"});

  // The rows sit at the edges of the ranges, which allow a few minutes of slack: 1443 is 1440 + 3
  // and still "24h", while 1444 is "weekly"; 10083 is 10080 + 3 and still "weekly", while 10084 is
  // "monthly". Hours round up within the same slack, so 57 gives "1h" and 117 gives "2h". Negative
  // lengths read as "1h".
  struct D {
    int64_t m;
    const char* want;
  } durations[] = {{0, "1h"},          {57, "1h"},        {117, "2h"},
                   {1443, "24h"},      {1444, "weekly"},  {10083, "weekly"},
                   {10084, "monthly"}, {43204, "annual"}, {-10, "1h"}};
  for (const D& d : durations) EXPECT_EQ(GetLimitsDuration(d.m), d.want) << d.m;

  // A reset time of 0 is a real time, not an unset one, so the line must mention it. The window
  // has no length, and a primary window is then labelled 5h.
  types::RateLimitWindow w{.used_percent = 10, .resets_at = 0};
  types::GetAccountRateLimitsResponse reset;
  reset.rate_limits_by_limit_id["codex"].primary = w;
  auto lines = SelectStatusRateLimitLines(reset);
  ASSERT_EQ(lines.size(), 1u);
  // The expected line is built with FormatResetTime itself, so the test doesn't spell out the
  // clock time; the next check fixes just its length.
  EXPECT_EQ(lines[0], "  5h limit: 90% left (resets at " + FormatResetTime(0) + ")");
  EXPECT_EQ(FormatResetTime(0).size(), 16u);
}

TEST(SlashCommands, GoalTexts) {
  // A null goal is allowed and gives the bare message.
  EXPECT_EQ(FormatGoalUpdatedMessage(nullptr), "Goal updated.");
  types::ThreadGoal g{.objective = "ship", .status = "active"};
  EXPECT_EQ(FormatGoalUpdatedMessage(&g), "Goal: ship\nStatus: active");
  g.token_budget = 100;
  g.tokens_used = 40;
  // 3725 seconds are 3600 + 2 * 60 + 5. The leftover seconds are not shown once minutes are, which
  // gives "1h 2m".
  g.time_used_seconds = 3725;
  EXPECT_EQ(FormatGoalUpdatedMessage(&g),
            "Goal: ship\nStatus: active\nTokens: 40 / 100\nElapsed: 1h 2m");
  // A budget of zero is treated as no budget, so the line changes from "40 / 100" to the tokens
  // used alone.
  g.token_budget = 0;
  EXPECT_EQ(FormatGoalUpdatedMessage(&g),
            "Goal: ship\nStatus: active\nTokens used: 40\nElapsed: 1h 2m");
  // Units that are zero are left out, as in "1h" for 3600, except that zero seconds give "0s".
  // 90061 is 86400 + 3600 + 60 + 1 and shows days, hours and minutes.
  struct E {
    int64_t s;
    const char* want;
  } elapsed[] = {{0, "0s"}, {45, "45s"}, {3600, "1h"}, {3725, "1h 2m"}, {90061, "1d 1h 1m"}};
  for (const E& e : elapsed) EXPECT_EQ(FormatGoalElapsed(e.s), e.want) << e.s;
  // The prompt is checked loosely, by size and opening words, so its body can be edited without
  // touching this test.
  EXPECT_GT(InitGuidePrompt().size(), 1000u);
  EXPECT_TRUE(InitGuidePrompt().starts_with("Generate a file named AGENTS.md"));
}

TEST(ExecTransport, CommandLine) {
  CodexExecArgs none;
  // The two leading arguments are there even when nothing is set.
  EXPECT_EQ(BuildCommandArgs(none), (std::vector<std::string>{"exec", "--experimental-json"}));
  CodexExecArgs a;
  a.model = "gpt-5.6";
  a.sandbox_mode = "workspace-write";
  a.working_directory = "/w";
  a.additional_directories = {"/a", "/b"};
  a.skip_git_repo_check = true;
  a.disable_skills = true;
  a.output_schema_file = "/s.json";
  // Holds a quote and a backslash, so the expected value shows both escaped inside the quoted
  // setting.
  a.model_provider = "my\"prov\\";
  a.model_reasoning_effort = "max";
  a.fast_service = " on ";
  a.network_access_enabled = true;
  a.web_search_mode = "cached";
  // Contradicts the mode set just above on purpose of the case: the explicit mode wins and
  // "cached" is sent.
  a.web_search_enabled = false;
  a.approval_policy = "never";
  a.images = {"/i1", "/i2"};
  // An id that is set but empty still adds "resume" with an empty argument, whereas EnsureThread
  // on the app server takes such an id as a request for a new thread.
  a.thread_id = "";
  // Compares the full list, so the order of the flags is fixed too. It does not follow the order
  // in which the fields are set above, and "resume" with its id comes last.
  EXPECT_EQ(BuildCommandArgs(a),
            (std::vector<std::string>{"exec",
                                      "--experimental-json",
                                      "--model",
                                      "gpt-5.6",
                                      "--sandbox",
                                      "workspace-write",
                                      "--cd",
                                      "/w",
                                      "--add-dir",
                                      "/a",
                                      "--add-dir",
                                      "/b",
                                      "--skip-git-repo-check",
                                      "--config",
                                      "features.skills=false",
                                      "--output-schema",
                                      "/s.json",
                                      "--config",
                                      R"(model_provider="my\"prov\\")",
                                      "--config",
                                      R"(model_reasoning_effort="max")",
                                      "--config",
                                      R"(service_tier="fast")",
                                      "--config",
                                      "sandbox_workspace_write.network_access=true",
                                      "--config",
                                      R"(web_search="cached")",
                                      "--config",
                                      R"(approval_policy="never")",
                                      "--image",
                                      "/i1",
                                      "--image",
                                      "/i2",
                                      "resume",
                                      ""}));
  // With no mode given, the enabled flag alone decides and selects "live". The "off" tier is
  // written as an unquoted null, not as a string.
  CodexExecArgs b;
  b.fast_service = "off";
  b.web_search_enabled = true;
  EXPECT_EQ(BuildCommandArgs(b),
            (std::vector<std::string>{"exec", "--experimental-json", "--config",
                                      "service_tier=null", "--config", R"(web_search="live")"}));
  // Control characters without a short escape take the four-digit form with upper-case hex, 0x7f
  // included.
  EXPECT_EQ(TomlQuote("a\nb\x01\x7f"), "\"a\\nb\\u0001\\u007F\"");
}

TEST(ExecTransport, Environment) {
  // An environment map that is given but empty leaves the originator variable as the one entry;
  // nothing is taken from the test's own environment.
  auto env = BuildExecEnv(std::map<std::string, std::string>{}, "", "");
  EXPECT_EQ(env, std::vector<std::string>{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE=codex_cli_rs"});
  // An originator supplied by the caller is kept, and the default is not added beside it.
  env =
      BuildExecEnv(std::map<std::string, std::string>{{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "x"}},
                   "http://u", "k");
  EXPECT_EQ(env, (std::vector<std::string>{"CODEX_INTERNAL_ORIGINATOR_OVERRIDE=x",
                                           "OPENAI_BASE_URL=http://u", "CODEX_API_KEY=k"}));
  AppServerExec app("/bin/true", {"--x"}, std::map<std::string, std::string>{{"A", "1"}},
                    "http://b", {}, "");
  EXPECT_EQ(app.ChildEnv(),
            (std::vector<std::string>{"A=1", "CODEX_INTERNAL_ORIGINATOR_OVERRIDE=codex_cli_rs",
                                      "OPENAI_BASE_URL=http://b"}));
  // The subcommand goes ahead of the caller's extra arguments.
  EXPECT_EQ(app.args(), (std::vector<std::string>{"app-server", "--x"}));
  EXPECT_EQ(app.client_info().name, "tarnel-kit");
  EXPECT_EQ(app.client_info().version, "0.1.2\n");
  // Once the caller names the client, its version is kept as given, and the default is not filled
  // in.
  AppServerExec named("/bin/true", {}, std::nullopt, "", {"me", ""}, "");
  EXPECT_EQ(named.client_info().version, "");
}

// Writes an executable file, creating its parent directories first. A fatal assertion in a helper
// leaves the helper alone, so after a failure here the calling test runs on.
void Touch(const std::string& path) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, "#!/bin/sh\n", 0755));
}

TEST(ExecutableLookup, OnlyAbsoluteCandidatesInOrder) {
  auto tmp = base::TempDir::Create("velnor-codex-lookup-");
  ASSERT_TRUE(tmp);
  const std::string root = tmp->path();
  const std::string triple = TargetTriple();
  // Nothing is created at this path; the lookup needs it just to derive directories above it.
  const std::string exe = root + "/a/b/c/velnor";
  const std::string bin = root + "/bin";
  // The candidates are created from the lowest rank to the highest, and each new file must take
  // over from the one before: first the search path, then the home directory, then the place near
  // the executable. Creating them in another order would no longer prove the ranking.
  Touch(bin + "/codex");
  CodexLookupRoots roots{exe, root + "/home", bin};
  EXPECT_EQ(*FindCodexPathIn(roots), bin + "/codex");
  Touch(root + "/home/.morvane/vendor/" + triple + "/codex/codex");
  EXPECT_EQ(*FindCodexPathIn(roots), root + "/home/.morvane/vendor/" + triple + "/codex/codex");
  Touch(root + "/a/vendor/" + triple + "/codex/codex");  // two directories above the executable
  EXPECT_EQ(*FindCodexPathIn(roots), root + "/a/vendor/" + triple + "/codex/codex");

  // Nothing anywhere: a clear error, never a path relative to the working directory.
  CodexLookupRoots empty{root + "/x/velnor", "", root + "/nowhere:relative/dir"};
  auto none = FindCodexPathIn(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "codex executable not found");
  // A relative executable and a relative home directory must be passed over, not resolved against
  // the current directory.
  CodexLookupRoots relative{"velnor", "home", ""};
  EXPECT_FALSE(FindCodexPathIn(relative));
}

TEST(OutputSchemaFile, WrittenPrivatelyAndRemoved) {
  // Having no schema is a success with an empty path, and the cleanup can be called all the same.
  auto none = CreateOutputSchemaFile(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->schema_path.empty());
  EXPECT_TRUE(none->cleanup());
  // A schema has to be a JSON object, so an array is refused.
  bj::value arr = bj::array{1, 2};
  EXPECT_FALSE(CreateOutputSchemaFile(&arr));
  bj::value schema = bj::object{{"type", "object"}};
  auto f = CreateOutputSchemaFile(&schema);
  ASSERT_TRUE(f);
  EXPECT_EQ(base::paths::Base(f->schema_path), "schema.json");
  EXPECT_EQ(*base::ReadFile(f->schema_path), R"({"type":"object"})");
  struct stat st;
  // Fatal, because st holds no meaningful values unless the call succeeds.
  ASSERT_EQ(::stat(f->schema_path.c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string dir = base::paths::Dir(f->schema_path);
  EXPECT_TRUE(base::paths::Base(dir).starts_with("codex-output-schema-"));
  EXPECT_TRUE(f->cleanup());
  // Cleanup must remove the directory made for the file, not just the file in it.
  EXPECT_FALSE(*base::Exists(dir));
}

TEST(CodexClient, ExecTransportHasNoAppServerCapabilities) {
  Codex c(types::CodexOptions{.transport = "exec", .codex_path_override = "/bin/false"});
  // This transport keeps no server process, so the id is 0 and closing succeeds with nothing to
  // stop.
  EXPECT_EQ(c.ProcessID(), 0);
  EXPECT_TRUE(c.Close());
  // Each call has to name the capability it lacks, so the messages differ and are compared in
  // full.
  EXPECT_EQ(c.ReadConfig(base::Background(), false, "").error().Message(),
            "app-server RPC is only supported by app-server transport");
  EXPECT_EQ(c.ListModels(base::Background(), {}).error().Message(),
            "model list is only supported by app-server transport");
  EXPECT_EQ(c.LoginChatGPTDeviceCode(base::Background()).error().Message(),
            "ChatGPT device-code login is only supported by app-server transport");
  EXPECT_EQ(c.SubscribeThreadEvents(base::Background(), "t", {}).error().Message(),
            "thread event subscription requires app-server transport");
  // Starting a thread succeeds on this transport. The refusal comes when a slash command is run,
  // and "/status" reports the account request it would have made.
  Thread t = c.StartThread({});
  EXPECT_EQ(t.RunStreamed(RunInput(std::string("/status"))).error().Message(),
            "account/read requires app-server transport");
  EXPECT_EQ(t.RunStreamed(RunInput(std::string("/review"))).error().Message(),
            "/review requires app-server transport");
  // The missing command is reported ahead of the missing transport, so arguments are checked
  // first. The same holds for the blank source id and the fork options below.
  EXPECT_EQ(t.RunStreamed(RunInput(std::string("/shell   "))).error().Message(),
            "/shell requires a command");
  // Unsubscribing is not refused: it succeeds and reports that the thread isn't loaded.
  EXPECT_EQ(t.Unsubscribe(base::Background())->status, "notLoaded");
  EXPECT_EQ(t.SetCollaborationMode(base::Background(), std::nullopt).error().Message(),
            "collaboration mode required");
  EXPECT_EQ(c.ForkThread(base::Background(), " ", {}).error().Message(),
            "source thread id required");
  // Both options choose where the fork ends, so setting them together is an error, not a matter of
  // precedence.
  ThreadForkOptions both;
  both.last_turn_id = "t";
  both.truncate_before_nth_user_message = 1;
  EXPECT_EQ(c.ForkThread(base::Background(), "s", both).error().Message(),
            "LastTurnID and TruncateBeforeNthUserMessage are mutually exclusive");
  // A negative ordinal gives the same message here as from RollbackTurnsAfterUserOrdinal.
  ThreadForkOptions neg;
  neg.truncate_before_nth_user_message = -1;
  EXPECT_EQ(c.ForkThread(base::Background(), "s", neg).error().Message(),
            "truncate user ordinal must be >= 0");
}

}  // namespace
}  // namespace velnor::codex
