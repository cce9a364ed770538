/*
 * Runs the command-line layer through tables of argument lists and checks what comes out, without
 * starting a service. Raw arguments pass through ParseFlags, whose result holds flag values, the
 * set of flags given and the positional arguments. That result then feeds either
 * SelectTaskOperation, which picks a task operation, or the startup-file step, which loads a
 * record and merges it into flags that were not given. NormalizeTaskArgs is checked on its own, as
 * a rewrite from one argument list to another. The fixture supplies the directory for the
 * configuration files, and the usage text is compared with a file from the source tree.
 */
#include "cli/internal/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/files.h"

namespace velnor::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseFlags, Syntax) {
  struct Case {
    std::string name;
    Args args;
    std::string addr;
    bool web_push;
    bool foreground;
    Args positional;
  };
  // Both "--" and "-" end flag parsing, but "--" is dropped while "-" is kept as the first
  // positional argument. Since web_push starts as true, only the "=" form can turn it off, and "1"
  // is accepted as true for a switch.
  const Case cases[] = {
      {"defaults", {}, "127.0.0.1:7331", true, false, {}},
      {"text value next", {"-addr", ":9000", "/p"}, ":9000", true, false, {"/p"}},
      {"two dashes and equals", {"--addr=:9000", "--foreground"}, ":9000", true, true, {}},
      {"switch off by equals",
       {"-web-push=false", "-foreground=1"},
       "127.0.0.1:7331",
       false,
       true,
       {}},
      {"stops at first positional",
       {"/p", "-foreground"},
       "127.0.0.1:7331",
       true,
       false,
       {"/p", "-foreground"}},
      {"double dash ends flags",
       {"--", "-foreground"},
       "127.0.0.1:7331",
       true,
       false,
       {"-foreground"}},
      {"lone dash is positional", {"-", "-stop"}, "127.0.0.1:7331", true, false, {"-", "-stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = ParseFlags(c.args);
    // A fatal assertion is needed here because the lines below dereference cl; the price is that a
    // failure also skips the remaining cases.
    ASSERT_TRUE(cl) << cl.error().message;
    EXPECT_EQ(cl->flags.addr, c.addr);
    EXPECT_EQ(cl->flags.web_push, c.web_push);
    EXPECT_EQ(cl->flags.foreground, c.foreground);
    EXPECT_EQ(cl->positional, c.positional);
  }
}

TEST(ParseFlags, Errors) {
  // Messages name the flag with one dash and without its value, so "--nope=1" is reported as
  // "-nope". A syntax error instead quotes the argument exactly as typed.
  const std::pair<Args, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-stop=maybe"}, "invalid boolean value \"maybe\" for -stop: parse error"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    auto cl = ParseFlags(args);
    ASSERT_FALSE(cl) << want;
    EXPECT_EQ(cl.error().message, want);
  }
  // Asking for help is a successful parse with a switch set, not an error, so a caller has to test
  // help itself.
  auto help = ParseFlags({"-help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(ParseFlags, VisitedHoldsGivenFlagsOnly) {
  // "-web-push=true" repeats the default yet must still count as visited, because visited, not a
  // changed value, decides whether the startup file may fill a flag.
  auto cl = ParseFlags({"-web-push=true", "-cert", "c.pem", "-task", "5", "-delete"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->visited,
            (std::set<std::string, std::less<>>{"web-push", "cert", "task", "delete"}));
  // The visited set uses the command-line spelling "delete", while the field is del because delete
  // is a C++ keyword.
  EXPECT_TRUE(cl->flags.del);
  EXPECT_EQ(cl->flags.task, "5");
}

TEST(Usage, MatchesGoldenFile) {
  const char* src = std::getenv("VELNOR_SOURCE_DIR");
  // Stops before std::string is built from a null pointer, which would be undefined. The test
  // therefore needs VELNOR_SOURCE_DIR in its environment.
  ASSERT_NE(src, nullptr);
  auto golden = base::ReadFile(std::string(src) + "/cli/testdata/usage.golden");
  ASSERT_TRUE(golden) << golden.error().Message();
  // The whole text must match, so a change to any flag's usage entry needs the same change in the
  // golden file.
  EXPECT_EQ(UsageText(), *golden);
}

// Any task flag anywhere makes a task command, whose flags and root id may come in any order;
// other command lines are left as they are.
TEST(NormalizeTaskArgs, PutsTheFlagsOfATaskCommandFirst) {
  // ParseFlags stops at the first positional argument, so without the reordering "r1 -task 12"
  // would leave -task unread. Values must travel with their flags: in "-addr X demo -task-create",
  // X stays behind -addr and only demo moves after "--". A list with no task flag, such as "/p
  // -foreground", gains no "--".
  const std::pair<Args, Args> cases[] = {
      {{"r1", "-task", "12"}, {"-task", "12", "--", "r1"}},
      {{"r1", "--tasks=true"}, {"--tasks=true", "--", "r1"}},
      {{"/p", "-foreground"}, {"/p", "-foreground"}},
      {{"-task", "12", "r1"}, {"-task", "12", "--", "r1"}},
      {{"r1"}, {"r1"}},
      // Flags before and after the root id.
      {{"-addr", "X", "demo", "-task-create"}, {"-addr", "X", "-task-create", "--", "demo"}},
      // Flags the selectors' list did not know: the cursor, -status beside a task, operations.
      {{"-tasks", "demo", "-cursor", "21"}, {"-tasks", "-cursor", "21", "--", "demo"}},
      {{"-task", "3", "demo", "-status"}, {"-task", "3", "-status", "--", "demo"}},
      {{"demo", "-next"}, {"-next", "--", "demo"}},
      {{"-addr=X", "demo", "-task-group", "g", "-publish"},
       {"-addr=X", "-task-group", "g", "-publish", "--", "demo"}},
      // An extra argument stays, for the command to refuse by name.
      {{"demo", "-tasks", "extra"}, {"-tasks", "--", "demo", "extra"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTaskArgs(in), want);
}

TEST(SelectTaskOperation, Rules) {
  struct Case {
    Args args;
    // False together with an empty error means a successful selection that found no task command.
    bool is_task;
    std::string operation;
    std::string target;
    std::string error;
  };
  // -status and -update alone are not task commands, but beside -task or -task-group they name its
  // operation. A target without an operation gets a default: status for -task, graph for
  // -task-group, whose operations carry the "group:" prefix. The order of the checks shows in the
  // messages: "-task-group g -tasks" reports the group conflict, not the operation count, whereas
  // "-to-task a -from-task b" reports the operation count.
  const Case cases[] = {
      {{"-status"}, false, "", "", ""},
      {{"-update"}, false, "", "", ""},
      {{"-status", "-task", "5"}, true, "status", "5", ""},
      {{"-update", "-task", "5"}, true, "update", "5", ""},
      {{"-task", "5"}, true, "status", "5", ""},
      {{"-task", "5", "-next"}, true, "next", "5", ""},
      {{"-tasks", "-cursor", "9"}, true, "list", "", ""},
      {{"-task-group", "g1"}, true, "group:graph", "g1", ""},
      {{"-task-group", "g1", "-pause"}, true, "group:pause", "g1", ""},
      {{"-to-session", "s1"}, true, "to-session", "s1", ""},
      {{"-agents"}, true, "agents", "", ""},
      {{"-cursor", "5"}, false, "", "", "-cursor requires -tasks"},
      {{"-to-task", "t", "-task", "5"},
       false,
       "",
       "",
       "choose one of -task, -task-group, -to-task, -from-task, or -to-session"},
      {{"-task-group", "g", "-tasks"}, false, "", "", "choose either -task-group or -task"},
      {{"-tasks", "-agents"}, false, "", "", "exactly one task operation required"},
      {{"-next", "-pause"}, false, "", "", "exactly one task operation required"},
      {{"-next"}, true, "next", "", ""},
      {{"-graph"}, true, "graph", "", ""},
      {{"-task-group", "g1", "-status"}, true, "group:status", "g1", ""},
      {{"-task-group", "g1", "-update"}, true, "group:update", "g1", ""},
      {{"-task-group", "g1", "-next"}, true, "group:next", "g1", ""},
      {{"-task-group", "g1", "-plan"}, true, "group:plan", "g1", ""},
      {{"-task-groups"}, true, "group:list", "", ""},
      {{"-task-group-create"}, true, "group:create", "", ""},
      {{"-task-templates"}, true, "templates", "", ""},
      {{"-task-create"}, true, "create", "", ""},
      {{"-from-task", "t1"}, true, "from-task", "t1", ""},
      {{"-to-task", "#3"}, true, "to-task", "#3", ""},
      {{"-task", "5", "-delete"}, true, "delete", "5", ""},
      {{"-to-task", "a", "-from-task", "b"}, false, "", "", "exactly one task operation required"},
      {{"-status", "-tasks"}, false, "", "", "exactly one task operation required"},
      {{"-task-create", "-update"}, false, "", "", "exactly one task operation required"},
      {{"-to-session", "s", "-status"}, false, "", "", "exactly one task operation required"},
      {{"-task", "5", "-cursor", "1"}, false, "", "", "-cursor requires -tasks"},
      {{"-task-group", "g", "-task-create"}, false, "", "", "choose either -task-group or -task"},
      {{"-from-task", "t", "-task-group", "g"},
       false,
       "",
       "",
       "choose one of -task, -task-group, -to-task, -from-task, or -to-session"},
  };
  for (const Case& c : cases) {
    // Reads args[0] unchecked, so every case needs at least one argument.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto cl = ParseFlags(c.args);
    // Conflicting flags still parse; the conflict surfaces only in SelectTaskOperation.
    ASSERT_TRUE(cl);
    auto sel = SelectTaskOperation(cl->flags);
    if (!c.error.empty()) {
      ASSERT_FALSE(sel);
      EXPECT_EQ(sel.error().Message(), c.error);
      // A refused selection holds no value, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(sel) << sel.error().Message();
    EXPECT_EQ(sel->is_task_command, c.is_task);
    EXPECT_EQ(sel->operation, c.operation);
    EXPECT_EQ(sel->target, c.target);
  }
}

class StartupConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-config");
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
    // dereference dir_ without checking it.
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  // Every call writes the same config.json, so load one text before writing the next. The check is
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Write(const std::string& text) {
    std::string path = dir_->path() + "/config.json";
    EXPECT_TRUE(base::WriteFile(path, text));
    return path;
  }
  // Empty until SetUp fills it, since creating the directory can fail; a member so that it lasts
  // for the whole test.
  std::optional<base::TempDir> dir_;
};

TEST_F(StartupConfigTest, FileFillsFlagsNotGiven) {
  struct Case {
    std::string name;
    std::string json;
    Args args;
    bool no_relayer;
    bool web_push;
    std::string addr;
  };
  // The camel-case key beats the dashed one even when it says false, but null counts as absent:
  // {"noRelayer": null, "no-relayer": true} gives true.
  const Case cases[] = {
      {"camel case first",
       R"({"noRelayer": false, "no-relayer": true})",
       {},
       false,
       true,
       "127.0.0.1:7331"},
      {"dashed alone", R"({"no-relayer": true})", {}, true, true, "127.0.0.1:7331"},
      {"null leaves the flag",
       R"({"noRelayer": null, "no-relayer": true, "addr": null})",
       {},
       true,
       true,
       "127.0.0.1:7331"},
      {"text trimmed", R"({"addr": "  :9000 "})", {}, false, true, ":9000"},
      {"command line wins",
       R"({"addr": ":9000", "webPush": false})",
       {"-addr", ":8000", "-web-push=true"},
       false,
       true,
       ":8000"},
      {"unknown keys ignored",
       R"({"other": [1], "webPush": false})",
       {},
       false,
       false,
       "127.0.0.1:7331"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    // The padding around the path checks that LoadStartupConfig trims it. Placed first, the pair
    // is parsed whatever arguments the case adds.
    args.insert(args.begin(), {"-config", " " + Write(c.json) + " "});
    auto cl = ParseFlags(args);
    ASSERT_TRUE(cl);
    auto cfg = LoadStartupConfig(cl->flags.config);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // Must follow ParseFlags, whose visited set guards the given flags: with "-addr :8000" on the
    // command line, the file's ":9000" is ignored.
    ApplyStartupConfig(*cl, *cfg);
    EXPECT_EQ(cl->flags.no_relayer, c.no_relayer);
    EXPECT_EQ(cl->flags.web_push, c.web_push);
    EXPECT_EQ(cl->flags.addr, c.addr);
  }
}

// The Web Push contact is no flag: the startup file's key, trimmed, else the environment's value;
// blank (the default) when neither names one.
TEST_F(StartupConfigTest, WebPushContactFromTheFileElseTheEnvironment) {
  struct Case {
    // Null and "" differ here: null falls through to the variable, while "" is a set value that
    // wins and yields a blank contact.
    std::string name, json, variable, want;
  } cases[] = {
      {"the file's", R"({"web-push-subject": " ops@example.org "})", "", "ops@example.org"},
      {"the file wins", R"({"web-push-subject": "ops@example.org"})", "https://x.example",
       "ops@example.org"},
      {"the variable's", "{}", "  https://x.example ", "https://x.example"},
      {"null in the file", R"({"web-push-subject": null})", "https://x.example",
       "https://x.example"},
      {"empty in the file", R"({"web-push-subject": ""})", "https://x.example", ""},
      {"neither", "{}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = ParseFlags({"-config", Write(c.json)});
    ASSERT_TRUE(cl);
    auto cfg = LoadStartupConfig(cl->flags.config);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ApplyStartupConfig(*cl, *cfg);
    // The variable's value is passed in as text, so the result does not depend on the environment
    // the test runs in.
    EXPECT_EQ(WebPushSubject(*cl, c.variable), c.want);
  }
  auto flag = ParseFlags({"-web-push-subject", "ops@example.org"});
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "flag provided but not defined: -web-push-subject");
}

TEST_F(StartupConfigTest, Failures) {
  // A blank path is a success with nothing set, which lets a start without -config take the same
  // route.
  auto blank = LoadStartupConfig("   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->addr.has_value());

  std::string missing = dir_->path() + "/missing.json";
  auto r = LoadStartupConfig(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read config " + missing + ": open " + missing + ": no such file or directory");

  // One text has a wrong value type, one is valid JSON but not an object, and one is cut short.
  // Only the prefix with the path is compared, leaving the decoder's own wording free to change.
  for (const std::string json : {R"({"tls": "yes"})", "[1]", "{"}) {
    std::string path = Write(json);
    auto bad = LoadStartupConfig(path);
    ASSERT_FALSE(bad) << json;
    EXPECT_TRUE(bad.error().Message().starts_with("decode config " + path + ": "))
        << bad.error().Message();
  }
}

}  // namespace
}  // namespace velnor::cli
