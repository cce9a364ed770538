/*
 * Exercises the prober against stub executables in a temporary directory, then its status rules as
 * plain functions. Each prober here gets a null pool, so the tests stay with install checks,
 * runtime reports, configuration changes and the periodic pass. Creation already stores install
 * statuses; a test then reports, updates or runs a pass, and reads the outcome through the
 * getters, a recording listener or the captured log. Where a search function is injected, its
 * counters and locks are declared before the prober, because the prober's destructor waits for
 * checks that may still use them.
 */
#include "server/internal/agent/prober.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"
#include "server/internal/agent/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ::velnor::agent::testing;

// Keeps the list's order, so an ElementsAre on the result checks the sequence the prober promises
// as well as the membership.
std::vector<std::string> Names(const std::vector<types::Status>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// Every listener call, in order.
class Recorder {
 public:
  // The returned function holds a bare pointer to this recorder, and the prober has no way to
  // remove a listener, so no status may be stored once the recorder is gone.
  StatusListener Listener() {
    return [this](const types::Status& st) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(st);
      }
      // Counted after the status is stored and the lock released: a test that wakes from waiting
      // for n calls finds at least n statuses in Seen().
      calls.Inc();
    };
  }
  std::vector<types::Status> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Counter calls;

 private:
  std::mutex mu_;
  std::vector<types::Status> seen_;
};

// Gives each test a fresh temporary tree whose bin directory is the whole PATH, so programs
// installed on the host cannot change what an install check finds.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-prober-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    bin_ = base::paths::Join({tmp_->path(), "bin"});
    ASSERT_TRUE(base::MkdirAll(bin_));
    env_ = config::Environment(base::paths::Join({tmp_->path(), "config", "velnor"}),
                               base::paths::Join({tmp_->path(), "home"}), {{"PATH", bin_}});
    ASSERT_TRUE(WriteProgram(bin_, "claude-bin"));
    ASSERT_TRUE(WriteProgram(bin_, "codex-bin"));
    // Mode 0644 has no execute bit: the file exists on the PATH, yet the search must refuse it.
    ASSERT_TRUE(WriteProgram(bin_, "plain-file", 0644));
  }
  // Tests switch log capture on and leave it on. Turning it off here also covers a test that an
  // ASSERT ended early.
  void TearDown() override { base::CaptureLogs(false); }

  std::optional<base::TempDir> tmp_;
  std::string bin_;
  // Empty only until SetUp assigns the environment over the temporary directory.
  config::Environment env_{"", ""};
};

// Covers the statuses the constructor stores by itself, with no Start and no pass. The definitions
// run through found, missing, empty, untrimmed, non-executable and absolute commands.
TEST_F(ProberTest, InstallStatusesAtCreation) {
  Config cfg;
  cfg.agents = {
      Definition{.name = "claude",
                 .brief = "  the CLI  ",
                 .command = "claude-bin",
                 .install_commands = {"npm i -g x"},
                 .update_commands = {"npm up x"}},
      Definition{.name = "codex", .command = "codex-bin"},
      Definition{.name = "gemini", .command = "gemini-bin"},
      Definition{.name = "empty", .command = ""},
      Definition{.name = "spaces", .command = " claude-bin"},  // not trimmed: not found
      Definition{.name = "plain", .command = "plain-file"},
      Definition{.name = "abs", .command = bin_ + "/codex-bin", .protocol = "codex-sdk"},
  };
  Prober prober(env_, cfg, nullptr, base::Duration(0));

  // A definition that names no protocol still gets one in its status: the agents named claude and
  // codex get their SDK protocols, the rest of the table "acp". The agent "abs" names its own and
  // keeps it.
  struct Case {
    std::string name;
    bool installed;
    std::string error_part;
    std::string protocol;
  } cases[] = {
      {"claude", true, "probe pending", "claude-sdk"},
      {"codex", true, "probe pending", "codex-sdk"},
      {"gemini", false, "executable file not found", "acp"},
      {"empty", false, "command required", "acp"},
      {"spaces", false, "executable file not found", "acp"},
      {"plain", false, "plain-file", "acp"},
      {"abs", true, "probe pending", "codex-sdk"},
  };
  // The first case's time becomes the reference for the rest. Equality holds only if the
  // constructor takes the time once, not once per agent.
  std::optional<base::Time> common;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = prober.GetStatus(c.name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->installed, c.installed);
    EXPECT_FALSE(st->available);
    EXPECT_THAT(st->error, HasSubstr(c.error_part));
    // Without a runtime error the probe error is the one shown, so the two fields must be the same
    // text.
    EXPECT_EQ(st->error, st->probe_error);
    EXPECT_EQ(st->protocol, c.protocol);
    EXPECT_FALSE(st->last_probe.IsZero());
    if (!common) common = st->last_probe;
    EXPECT_EQ(st->last_probe, *common) << "one time for the whole configuration";
  }
  auto claude = prober.GetStatus("claude");
  EXPECT_EQ(claude->brief, "the CLI");
  EXPECT_THAT(claude->install_commands, ElementsAre("npm i -g x"));
  EXPECT_THAT(claude->update_commands, ElementsAre("npm up x"));
  EXPECT_EQ(prober.GetStatus("empty")->error, "command required");
  EXPECT_FALSE(prober.GetStatus("Claude")) << "names are exact";
}

// Walks one installed agent through success, failure and success again, then tries the two reports
// on a name outside the configuration, and a failure on an agent whose command is missing.
TEST_F(ProberTest, RuntimeReports) {
  Config cfg;
  cfg.agents = {Definition{.name = "claude", .command = "claude-bin"},
                Definition{.name = "gone", .command = "gone-bin"}};
  Prober prober(env_, cfg, nullptr, base::Duration(0));

  prober.ReportSuccess("claude");
  auto st = prober.GetStatus("claude");
  EXPECT_TRUE(st->installed);
  EXPECT_TRUE(st->available);
  EXPECT_EQ(st->error, "");
  EXPECT_EQ(st->probe_error, "");
  EXPECT_EQ(st->protocol, "claude-sdk") << "other fields are kept";

  // An error without text would leave the agent unavailable with nothing to show, hence the fixed
  // "unknown failure".
  prober.ReportRuntimeFailure("claude", base::Error());
  st = prober.GetStatus("claude");
  EXPECT_FALSE(st->available);
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->error, "unknown failure");

  // The text is trimmed before it is stored, so "  exit status 3 \n" reads "exit status 3" both as
  // the runtime error and as the error shown.
  prober.ReportRuntimeFailure("claude", base::NewError("  exit status 3 \n"));
  EXPECT_EQ(prober.GetStatus("claude")->error, "exit status 3");
  EXPECT_EQ(prober.GetStatus("claude")->runtime_error, "exit status 3");

  // A success clears the runtime error again.
  prober.ReportSuccess("claude");
  EXPECT_EQ(prober.GetStatus("claude")->error, "");

  // A name nobody configured gets no status: it is no agent of this server, and must not be
  // listed as one.
  prober.ReportRuntimeFailure("stranger", base::NewError("agent not configured: stranger"));
  prober.ReportSuccess("stranger");
  EXPECT_FALSE(prober.GetStatus("stranger"));
  EXPECT_THAT(Names(prober.GetInstalledStatuses()), ElementsAre("claude"));

  // A failure report does not make an agent that is not installed look installed.
  prober.ReportRuntimeFailure("gone", base::NewError("no binary"));
  EXPECT_FALSE(prober.GetStatus("gone")->installed);
  EXPECT_EQ(prober.GetStatus("gone")->error, "no binary");
}

// Each report is made twice in a row: the first changes the status and is announced, the repeat
// changes nothing but the probe time and is not. Two changes therefore give two calls per
// listener.
TEST_F(ProberTest, ListenersHearNewAndChangedStatusesOnly) {
  Config cfg;
  cfg.agents = {Definition{.name = "claude", .command = "claude-bin"}};
  Prober prober(env_, cfg, nullptr, base::Duration(0));
  Recorder first, second;
  std::vector<std::string> order;
  std::mutex order_mu;
  prober.AddListener(first.Listener());
  prober.AddListener(nullptr);  // ignored
  prober.AddListener([&](const types::Status& st) {
    // Listeners run outside the prober's lock: reading back must not deadlock.
    EXPECT_TRUE(prober.GetStatus(st.name));
    std::lock_guard lock(order_mu);
    order.push_back("second:" + st.name);
  });
  prober.AddListener(second.Listener());

  prober.ReportSuccess("claude");
  // No waiting is needed: listeners run on the thread that stores the status, so they have
  // finished when the report returns.
  EXPECT_EQ(first.calls.Get(), 1);
  prober.ReportSuccess("claude");  // only LastProbe differs
  EXPECT_EQ(first.calls.Get(), 1);
  prober.ReportRuntimeFailure("claude", base::NewError("x"));
  EXPECT_EQ(first.calls.Get(), 2);
  prober.ReportRuntimeFailure("claude", base::NewError("x"));
  EXPECT_EQ(first.calls.Get(), 2);
  prober.ReportRuntimeFailure("stranger", base::NewError("x"));  // not configured: no status
  EXPECT_EQ(first.calls.Get(), 2);
  EXPECT_EQ(second.calls.Get(), 2);

  auto seen = first.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].available);
  EXPECT_EQ(seen[1].error, "x") << "listeners get the stored, normalised status";
  EXPECT_THAT(order, ElementsAre("second:claude", "second:claude"));
}

// Compares the three lists before and after a configuration change. Names are chosen so that
// configuration order differs from alphabetical order, which would expose a list that is merely
// sorted.
TEST_F(ProberTest, ListsAndConfigurationUpdates) {
  Config cfg;
  cfg.agents = {Definition{.name = "zeta", .command = "claude-bin"},
                Definition{.name = "alpha", .command = "missing-bin"},
                Definition{.name = "mid", .command = "codex-bin"}};
  Prober prober(env_, cfg, nullptr, base::Duration(0));
  Recorder rec;
  prober.AddListener(rec.Listener());
  prober.ReportRuntimeFailure("b-stranger", base::NewError("x"));  // no agent here
  EXPECT_THAT(Names(prober.GetConfiguredStatuses()), ElementsAre("zeta", "alpha", "mid"));
  EXPECT_THAT(Names(prober.GetAllStatuses()), ElementsAre("zeta", "alpha", "mid"));
  EXPECT_THAT(Names(prober.GetInstalledStatuses()), ElementsAre("zeta", "mid"));

  // A new configuration drops "zeta", changes mid's command and adds "new".
  Config next;
  next.agents = {Definition{.name = "new", .command = "codex-bin"},
                 Definition{.name = "mid", .command = "missing-bin"},
                 Definition{.name = "alpha", .command = "missing-bin"}};
  // Taken just before the updates, so that the comparison below covers these two calls alone.
  const int calls = rec.calls.Get();
  prober.UpdateConfig(base::Background(), next);
  prober.UpdateConfig(base::Background(), std::nullopt);  // nothing happens
  EXPECT_EQ(rec.calls.Get(), calls) << "UpdateConfig tells no listener";
  EXPECT_THAT(Names(prober.GetConfiguredStatuses()), ElementsAre("new", "mid", "alpha"));
  // The status of an agent no longer configured is kept, but it is not offered as installed.
  EXPECT_THAT(Names(prober.GetAllStatuses()), ElementsAre("new", "mid", "alpha", "zeta"));
  EXPECT_THAT(Names(prober.GetInstalledStatuses()), ElementsAre("new", "mid"));
  EXPECT_TRUE(prober.GetStatus("mid")->installed) << "an existing status is kept as it is";
  EXPECT_EQ(prober.GetStatus("new")->error, "probe pending");

  // With no configuration no name counts as configured, so even a success report for "x" creates
  // no status.
  Prober empty(env_, std::nullopt, nullptr, base::Duration(0));
  EXPECT_TRUE(empty.GetConfiguredStatuses().empty());
  empty.ReportSuccess("x");
  EXPECT_TRUE(empty.GetAllStatuses().empty());
}

// Covers the three refusals and then the accepted calls. The name is trimmed but its case is kept:
// " Claude " is looked up as "Claude" and misses "claude", while " claude " matches.
TEST_F(ProberTest, SetAgentEnvErrors) {
  Prober unconfigured(env_, std::nullopt, nullptr, base::Duration(0));
  auto st = unconfigured.SetAgentEnv("claude", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "config not loaded");

  Config cfg;
  cfg.agents = {Definition{.name = "claude", .command = "claude-bin"}};
  Prober prober(env_, cfg, nullptr, base::Duration(0));
  st = prober.SetAgentEnv("  ", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent required");
  st = prober.SetAgentEnv(" Claude ", {{"K", "V"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent not configured: Claude");
  EXPECT_TRUE(prober.SetAgentEnv(" claude ", {{"K", "V"}}));
  EXPECT_TRUE(prober.SetAgentEnv("claude", {}));
}

// Runs three passes while the missing programs appear one at a time. Each pass must look up just
// the agents still not installed: late and never, then never, then none.
TEST_F(ProberTest, PeriodicPassChecksOnlyAgentsNotInstalled) {
  Config cfg;
  cfg.agents = {Definition{.name = "claude", .command = "claude-bin"},
                Definition{.name = "late", .command = "late-bin"},
                Definition{.name = "never", .command = "never-bin"}};
  std::mutex mu;
  std::vector<std::string> looked_up;
  // Records each name before searching. The lock is needed because every check of a pass runs on a
  // task of its own; it is released before the file search.
  ProberOptions opts{.look_path = [&](std::string_view name) {
    {
      std::lock_guard lock(mu);
      looked_up.emplace_back(name);
    }
    return platform::LookPathIn(name, bin_);
  }};
  Prober prober(env_, cfg, nullptr, base::Duration(0), opts);
  Recorder rec;
  prober.AddListener(rec.Listener());
  {
    std::lock_guard lock(mu);
    // The constructor has already looked up all three commands; dropping those entries leaves only
    // what the passes ask for.
    looked_up.clear();
  }

  base::CaptureLogs(true);
  ASSERT_TRUE(WriteProgram(bin_, "late-bin"));
  prober.ProbeMissingCommands();
  prober.WaitForInstallChecks();
  // The log lists the agents in configuration order, whatever order their checks end in.
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] probe_missing_commands count=2 agents=late,never\n"));
  {
    std::lock_guard lock(mu);
    // Unordered, because the two checks run side by side. The absence of "claude-bin" shows that
    // an installed agent is not checked again.
    EXPECT_THAT(looked_up, ::testing::UnorderedElementsAre("late-bin", "never-bin"));
    looked_up.clear();
  }
  auto late = prober.GetStatus("late");
  EXPECT_TRUE(late->installed);
  EXPECT_EQ(late->error, "probe pending");
  // "late" changed; "never" failed the same way again and is not announced.
  auto seen = rec.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "late");

  ASSERT_TRUE(WriteProgram(bin_, "never-bin"));
  prober.ProbeMissingCommands();
  prober.WaitForInstallChecks();
  EXPECT_THAT(base::TakeCapturedLogs(), HasSubstr("count=1 agents=never\n"));
  // By now all three agents are installed, so the pass starts no check and there is nothing to
  // wait for; its log line shows "-" in place of names.
  prober.ProbeMissingCommands();
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] probe_missing_commands count=0 agents=-\n"));
  std::lock_guard lock(mu);
  // The list was emptied after the first pass, so this single entry is the second pass's lookup,
  // and the third pass added none.
  EXPECT_THAT(looked_up, ElementsAre("never-bin"));
}

// Holds one agent's check inside the search while passes go on. The held check must not be started
// again, and it must not keep the other agent from being checked.
TEST_F(ProberTest, PassSkipsAgentWhoseCheckIsStillRunning) {
  Config cfg;
  cfg.agents = {Definition{.name = "slow", .command = "slow-bin"},
                Definition{.name = "fast", .command = "fast-bin"}};
  auto gate = std::make_shared<Gate>();
  Counter slow_calls, fast_calls;
  // False during construction: the constructor runs the same search to store the first statuses
  // and would block on the closed gate.
  std::atomic<bool> hold{false};
  ProberOptions opts{.look_path = [&](std::string_view name) -> base::Result<std::string> {
    if (name == "slow-bin") {
      slow_calls.Inc();
      if (hold.load()) gate->Wait();
    } else {
      fast_calls.Inc();
    }
    return base::Unexpected(base::NewError("not here"));
  }};
  Prober prober(env_, cfg, nullptr, base::Duration(0), opts);
  hold.store(true);
  // The constructor's own lookups are already counted, so everything below is measured from these
  // values.
  const int slow_before = slow_calls.Get(), fast_before = fast_calls.Get();

  prober.ProbeMissingCommands();
  // From here the slow check is known to be inside the search, so its name is in the in-flight set
  // for every pass of the loop.
  ASSERT_TRUE(slow_calls.WaitAtLeast(slow_before + 1));
  ASSERT_TRUE(fast_calls.WaitAtLeast(fast_before + 1));
  // Passes repeat until one has found the fast check over and started it again; all the while
  // the slow check stays in flight.
  base::CaptureLogs(true);
  // A fast lookup is counted before its check has ended, so the next pass may still find the name
  // in flight and skip it. Hence the repetition, bounded at 6000 rounds of 10 ms, about a minute.
  for (int i = 0; i < 6000; ++i) {
    prober.ProbeMissingCommands();
    if (fast_calls.Get() >= fast_before + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fast_calls.Get(), fast_before + 2);
  EXPECT_EQ(slow_calls.Get(), slow_before + 1) << "a running check is not started twice";
  // The gate must open before the wait, which otherwise would not return while the slow check is
  // held.
  gate->Open();
  prober.WaitForInstallChecks();
  prober.ProbeMissingCommands();
  ASSERT_TRUE(slow_calls.WaitAtLeast(slow_before + 2)) << "the name left the in-flight set";
  prober.WaitForInstallChecks();
}

// An exception from the search must not escape the check's task. It has to end up as a stored
// status and a log line, and the check must still count as ended so that the wait returns.
TEST_F(ProberTest, FailingCheckIsCaughtAndStored) {
  Config cfg;
  cfg.agents = {Definition{.name = "boom", .command = "boom-bin"}};
  // Set only after construction, so that the exception is thrown in a check's task and not in the
  // constructor's own lookup.
  std::atomic<bool> explode{false};
  ProberOptions opts{.look_path = [&](std::string_view) -> base::Result<std::string> {
    if (explode.load()) throw std::runtime_error("lookup exploded");
    return base::Unexpected(base::NewError("not here"));
  }};
  Prober prober(env_, cfg, nullptr, base::Duration(0), opts);
  explode.store(true);
  base::CaptureLogs(true);
  prober.ProbeMissingCommands();
  prober.WaitForInstallChecks();
  auto st = prober.GetStatus("boom");
  // A check that throws stores a status marked installed, unlike a search that returns an error,
  // and the exception's text follows "probe panic: ".
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->error, "probe panic: lookup exploded");
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] worker.panic agent=boom recovered=lookup exploded"));
}

// Uses a 10 ms interval and real passes. Passes that run before the program exists fail as the
// constructor's check did and stay silent, so the first listener call marks the change to
// installed.
TEST_F(ProberTest, StartRunsPassesUntilStopped) {
  Config cfg;
  cfg.agents = {Definition{.name = "late", .command = "late-bin"}};
  Prober prober(env_, cfg, nullptr, std::chrono::milliseconds(10));
  Recorder rec;
  prober.AddListener(rec.Listener());
  prober.Start(base::Background());
  prober.Start(base::Background());  // a second start does nothing
  ASSERT_TRUE(WriteProgram(bin_, "late-bin"));
  ASSERT_TRUE(rec.calls.WaitAtLeast(1));
  // Can be read at once: the listener is called after the status has been stored.
  EXPECT_TRUE(prober.GetStatus("late")->installed);
  prober.Stop();
  // The second call must be harmless, as the destructor stops the prober once more.
  prober.Stop();
}

TEST_F(ProberTest, PeriodicTaskEndsWithItsContext) {
  Config cfg;
  cfg.agents = {Definition{.name = "never", .command = "never-bin"}};
  std::atomic<int> looks{0};
  ProberOptions opts{.look_path = [&](std::string_view name) {
    ++looks;
    return platform::LookPathIn(name, bin_);
  }};
  Prober prober(env_, cfg, nullptr, std::chrono::milliseconds(5), opts);
  // The task's context holds the one it was started with while the task runs: once that is let
  // go, the task has ended (and the prober, still here, did not end it).
  std::weak_ptr<base::internal::ContextState> started_with;
  // Declared outside the block so that the context can be cancelled after the block has dropped
  // the test's own hold on it.
  base::CancelFunc cancel;
  {
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    started_with = ctx.state();
    prober.Start(ctx);
  }
  // Includes the constructor's lookup, so the two further ones awaited below can come only from
  // periodic passes.
  const int before = looks.load();
  ASSERT_TRUE(testutil::Eventually([&] { return looks.load() >= before + 2; }))
      << "no periodic passes";
  // Guards the last check: were the state already gone here, waiting for it to expire would
  // succeed without showing anything about the task.
  ASSERT_FALSE(started_with.expired());
  cancel();
  EXPECT_TRUE(testutil::Eventually([&] { return started_with.expired(); }))
      << "the periodic task runs on after its context ended";
}

// A store file that cannot be parsed must not stop the prober from being built. It runs on with a
// null store and logs the reason.
TEST_F(ProberTest, UnreadableProbeSessionFileLeavesProberWithoutStore) {
  const std::string dir = base::paths::Join({tmp_->path(), "config", "velnor"});
  // SetUp creates only the bin directory, so the state directory has to be made before the damaged
  // file can be written.
  ASSERT_TRUE(base::MkdirAll(dir));
  const std::string file = base::paths::Join({dir, "probe-sessions.json"});
  ASSERT_TRUE(base::WriteFile(file, "{not json"));
  base::CaptureLogs(true);
  Prober prober(env_, std::nullopt, nullptr, base::Duration(0));
  EXPECT_EQ(prober.probe_sessions(), nullptr);
  EXPECT_THAT(base::TakeCapturedLogs(), HasSubstr("[agent/probe] probe_session_store.init_error"));
  // Without a store there is no binding to delete, and that counts as success.
  EXPECT_TRUE(prober.ClearProbeSession("claude"));
  // The content must be unchanged: neither loading nor clearing may overwrite a file the prober
  // could not read.
  EXPECT_EQ(*base::ReadFile(file), "{not json");
}

// ---- the pure rules ----

TEST(StatusRules, NormalizeChoosesTheErrorShown) {
  // Precedence after trimming is runtime error, probe error, then the error already there. In the
  // second row the runtime text is blank and counts as none, so " pr " wins and is shown as "pr";
  // in the third both are empty and "  old  " is kept, trimmed.
  struct Case {
    std::string runtime, probe, error, want;
  } cases[] = {
      {" rt ", " pr ", "old", "rt"},
      {"  ", " pr ", "old", "pr"},
      {"", "", "  old  ", "old"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    types::Status st;
    st.runtime_error = c.runtime;
    st.probe_error = c.probe;
    st.error = c.error;
    internal::NormalizeStatus(st);
    EXPECT_EQ(st.error, c.want);
    // The source text is trimmed in place too, not just the copy that is shown.
    EXPECT_EQ(st.runtime_error, std::string(base::TrimSpace(c.runtime)));
  }
}

TEST(StatusRules, KnownCapabilitiesSurviveOnlyForInstalledUnavailable) {
  types::Status prev;
  prev.current_model_id = "m1";
  prev.default_effort = "high";
  prev.supports_fast_service = true;
  prev.models = {types::ModelInfo{.id = "m1"}};
  prev.modes = std::vector<types::ModeInfo>{{.id = "plan"}};
  prev.commands = {types::CommandInfo{.name = "review"}};
  prev.efforts = {"low"};
  prev.brief = "b";
  prev.models_error = "old models error";

  types::Status next;
  // Available stays false by default, which gives the one combination that takes over old
  // capabilities: installed but not available.
  next.installed = true;
  next.current_model_id = "m2";
  next.modes = std::vector<types::ModeInfo>{};  // an empty list counts as empty
  internal::PreserveKnownCapabilities(next, prev);
  EXPECT_EQ(next.current_model_id, "m2");
  EXPECT_EQ(next.default_effort, "high");
  // A false flag counts as empty, so the earlier true is carried over.
  EXPECT_TRUE(next.supports_fast_service);
  EXPECT_EQ(next.models, prev.models);
  EXPECT_EQ(next.modes, prev.modes);
  EXPECT_EQ(next.commands, prev.commands);
  EXPECT_EQ(next.efforts, prev.efforts);
  EXPECT_EQ(next.brief, "b");
  EXPECT_EQ(next.models_error, "") << "error texts are not carried";

  // Neither of these may inherit: an agent that is not installed has nothing to offer, and an
  // available one has reported its own lists, even if they are empty.
  for (auto [installed, available] : {std::pair{false, false}, std::pair{true, true}}) {
    types::Status other;
    other.installed = installed;
    other.available = available;
    internal::PreserveKnownCapabilities(other, prev);
    EXPECT_TRUE(other.models.empty());
    EXPECT_FALSE(other.modes);
  }
}

TEST(StatusRules, ChangeTest) {
  // This local does not hide the namespace in base::Time below, since a name before :: is looked
  // up without regard to variables.
  types::Status base;
  base.name = "a";
  base.models = {types::ModelInfo{.id = "m", .efforts = {"low"}}};
  base.commands = {types::CommandInfo{.name = "c"}};
  // Applies one mutation to a copy and compares it with the original, so each line below tests a
  // single field.
  auto changed = [&](auto mutate) {
    types::Status next = base;
    mutate(next);
    return internal::StatusChanged(base, next);
  };
  EXPECT_FALSE(changed([](types::Status& s) { s.last_probe = base::Time::Now(); }));
  EXPECT_FALSE(changed([](types::Status& s) { s.protocol = "acp"; }));
  EXPECT_FALSE(changed([](types::Status& s) { s.pinned_models = {"x"}; }));
  EXPECT_FALSE(changed([](types::Status& s) { s.last_used = true; }));
  EXPECT_FALSE(changed([](types::Status& s) { s.supports_api_provider_switch = true; }));
  // Effort lists inside a model are not compared, whereas the status's own list, tested further
  // down, is.
  EXPECT_FALSE(changed([](types::Status& s) { s.models[0].efforts = {"high"}; }));
  EXPECT_FALSE(changed([](types::Status& s) { s.modes = std::vector<types::ModeInfo>{}; }))
      << "an absent and an empty list are equal";
  // Other model fields do count: the list has the same length and ids here, and only the hidden
  // flag differs.
  EXPECT_TRUE(changed([](types::Status& s) { s.models[0].hidden = true; }));
  EXPECT_TRUE(changed([](types::Status& s) { s.models.clear(); }));
  EXPECT_TRUE(
      changed([](types::Status& s) { s.modes = std::vector<types::ModeInfo>{{.id = "x"}}; }));
  EXPECT_TRUE(changed([](types::Status& s) { s.commands[0].argument_hint = "<file>"; }));
  EXPECT_TRUE(changed([](types::Status& s) { s.probe_error = "x"; }));
  EXPECT_TRUE(changed([](types::Status& s) { s.efforts = {"low"}; }));
  EXPECT_TRUE(changed([](types::Status& s) { s.update_commands = {"u"}; }));
}

}  // namespace
}  // namespace velnor::agent
