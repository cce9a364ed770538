// The full probe against fake runtimes through a real pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/testing/testing.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::velnor::agent::testing;
using ::velnor::testutil::ScopedEnv;

// SetUp creates no program for "missing", so its lookup fails while the other three commands are
// found. Make hands this same configuration to the pool and the prober, so a test that needs them
// to disagree has to change one of them afterwards.
Config ProbeConfig() {
  Config cfg;
  cfg.agents = {
      Definition{.name = "claude", .command = "claude-bin"},
      Definition{.name = "codex", .command = "codex-bin"},
      Definition{.name = "gemini", .command = "gemini-bin", .protocol = "acp"},
      Definition{.name = "missing", .command = "nope-bin"},
  };
  return cfg;
}

// m-opus supports effort but lists no efforts of its own, and m-small does not support it. The
// effort list therefore follows from the word "opus" in the id and name: low, medium, high, xhigh
// and max.
types::ModelList SomeModels() {
  return types::ModelList{
      .current_model_id = "m-opus",
      .models = {types::ModelInfo{.id = "m-opus", .name = "Opus", .support_effort = true},
                 types::ModelInfo{.id = "m-small", .name = "Small"}},
  };
}

// Each test works in a temporary tree of its own. PATH in env_ names just the bin directory of
// that tree, so an agent installed on the host cannot satisfy a lookup and change the result.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-probe-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    const std::string bin = base::paths::Join({tmp_->path(), "bin"});
    tmpdir_ = base::paths::Join({tmp_->path(), "tmp"});
    ASSERT_TRUE(base::MkdirAll(bin));
    ASSERT_TRUE(base::MkdirAll(tmpdir_));
    // Only the command lookup needs these files, since the sessions come from the fake runtimes.
    for (const char* name : {"claude-bin", "codex-bin", "gemini-bin"}) {
      ASSERT_TRUE(WriteProgram(bin, name));
    }
    // The configuration directory lies in the fresh tree as well, so a test starts without stored
    // probe bindings unless it puts one there.
    env_ = config::Environment(base::paths::Join({tmp_->path(), "config", "velnor"}),
                               base::paths::Join({tmp_->path(), "home"}), {{"PATH", bin}});
    // The probe's work directories lie in the process's temporary directory.
    tmpdir_env_.emplace("TMPDIR", tmpdir_);
    // This comes after env_ is set, because the prober's constructor reads PATH and loads the
    // binding store from it.
    Make();
  }
  void TearDown() override {
    // The prober goes before the pool is closed, since its destructor joins work that may still be
    // running and it holds a bare pointer to the pool.
    prober_.reset();
    // A failed ASSERT in SetUp skips the test body but not TearDown, so the pool may not exist
    // yet.
    if (pool_) pool_->CloseAll();
    // Several tests switch capturing on and leave it on, so it is ended here for the next test.
    base::CaptureLogs(false);
  }

  // A test may call this again to build everything anew, for instance after it has changed the
  // configuration directory. The old prober and pool are gone before the runtimes they use are
  // replaced.
  void Make() {
    prober_.reset();
    if (pool_) pool_->CloseAll();
    pool_.reset();
    rt_ = std::make_unique<FakeRuntimes>();
    pool_ = std::make_unique<Pool>(ProbeConfig(), rt_->Make());
    // The zero interval makes the constructor take its default. No test here calls Start, so the
    // periodic pass does not run beside a test.
    prober_ = std::make_unique<Prober>(env_, ProbeConfig(), pool_.get(), base::Duration(0));
  }

  // Every session the claude runtime makes answers with this catalogue.
  void ClaudeAnswers(FakeCatalog catalog) {
    // The catalogue is captured by value because the maker runs after this function has returned.
    rt_->claude->opener.SetMaker([catalog](const FakeOpenRequest& r) {
      auto s = std::make_shared<FakeSession>("claude", r.key, r.serial);
      s->SetCatalog(catalog);
      return s;
    });
  }

  std::string WorkDir(const std::string& agent) {
    // This spells out the layout the probe must use below TMPDIR, so a change of the directory
    // name there has to be made here too.
    return base::paths::Join({tmpdir_, "velnor-agent-probe", agent});
  }

  // The order of these members matters: they are destroyed in reverse, so the prober goes before
  // the pool it points to, the pool before the runtimes, and the temporary tree last.
  std::optional<base::TempDir> tmp_;
  std::string tmpdir_;
  config::Environment env_{"", ""};
  std::optional<ScopedEnv> tmpdir_env_;
  std::unique_ptr<FakeRuntimes> rt_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Prober> prober_;
};

TEST_F(ProbeTest, MissingCommandOpensNothing) {
  auto st = prober_->ProbeOne(base::Background(), "missing");
  EXPECT_FALSE(st.installed);
  EXPECT_THAT(st.probe_error, HasSubstr("executable file not found"));
  auto stored = prober_->GetStatus("missing");
  EXPECT_FALSE(stored->installed);
  // The stored copy has gone through normalising, which copies probe_error into error. The
  // returned status is therefore checked by probe_error and the stored one by error.
  EXPECT_THAT(stored->error, HasSubstr("executable file not found"));
  EXPECT_EQ(rt_->acp->opener.opens_started.Get(), 0);
}

TEST_F(ProbeTest, BlankOrUnknownAgentStoresNothing) {
  Counter heard;
  // The first status stored under a new name is announced, so a count of zero at the end shows
  // that neither call stored one.
  prober_->AddListener([&](const types::Status&) { heard.Inc(); });
  auto st = prober_->ProbeOne(base::Background(), "   ");
  EXPECT_EQ(st.error, "agent required");
  // These early refusals fill both error fields, unlike a failed open, which leaves error empty in
  // the returned status.
  EXPECT_EQ(st.probe_error, "agent required");
  EXPECT_FALSE(st.last_probe.IsZero());
  // The padding shows that the name is trimmed before it is looked up and reported.
  st = prober_->ProbeOne(base::Background(), " stranger ");
  EXPECT_EQ(st.name, "stranger");
  EXPECT_EQ(st.error, "agent not configured");
  EXPECT_FALSE(prober_->GetStatus("stranger"));
  EXPECT_EQ(heard.Get(), 0);
}

// Follows one agent through three probes: the first opens a new session, the second resumes the
// recorded one, and the third opens afresh because the binding was cleared in between.
TEST_F(ProbeTest, FirstProbeOpensNewSessionAndNextResumesIt) {
  ClaudeAnswers({.models = SomeModels()});
  Counter heard;
  prober_->AddListener([&](const types::Status&) { heard.Inc(); });
  base::CaptureLogs(true);

  auto st = prober_->ProbeOne(base::Background(), " claude ");
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.probe_error, "");
  EXPECT_THAT(base::TakeCapturedLogs(), HasSubstr("[agent/probe] open agent=claude phase=recovery "
                                                  "action=open_new_runtime_session\n"));
  ASSERT_EQ(rt_->claude->inputs.size(), 1u);
  const ClaudeRuntimeOpenInput& in = rt_->claude->inputs[0];
  EXPECT_EQ(in.session_key, "probe-claude");
  EXPECT_EQ(in.agent_name, "claude");
  EXPECT_EQ(in.root_path, WorkDir("claude"));
  // An empty id asks the runtime for a new conversation, as no binding is stored yet.
  EXPECT_EQ(in.agent_session_id, "");
  EXPECT_EQ(in.model, "");
  EXPECT_FALSE(in.plan_mode);
  EXPECT_TRUE(base::Exists(WorkDir("claude")).value_or(false));

  // The probe leaves no session behind, and the agent-side session is remembered.
  EXPECT_EQ(pool_->Get("probe-claude"), nullptr);
  auto made = rt_->claude->opener.sessions();
  ASSERT_EQ(made.size(), 1u);
  // Exactly one close is expected, so a session left open and a session closed twice both fail
  // here.
  EXPECT_EQ(made[0]->closes(), 1);
  auto binding = prober_->probe_sessions()->Get("claude");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->agent_session_id, "claude-1");
  // The count is the number of probes the agent-side session has served, starting at 1 for the
  // probe that opened it. The rotation test depends on this number.
  EXPECT_EQ(binding->probe_count, 1);

  auto stored = prober_->GetStatus("claude");
  EXPECT_TRUE(stored->available);
  EXPECT_EQ(stored->models, SomeModels().models);
  // The constructor already stored a "probe pending" status without announcing it. Going from
  // there to available is the one change the listener hears.
  EXPECT_EQ(heard.Get(), 1);

  st = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_TRUE(st.available);
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] open agent=claude phase=recovery "
                        "action=resume_runtime_session agent_session_id=claude-1\n"));
  ASSERT_EQ(rt_->claude->inputs.size(), 2u);
  EXPECT_EQ(rt_->claude->inputs[1].agent_session_id, "claude-1");
  binding = prober_->probe_sessions()->Get("claude");
  EXPECT_EQ(binding->probe_count, 2);
  // The second status carries a later last_probe, which the comparison ignores, so nothing counts
  // as changed.
  EXPECT_EQ(heard.Get(), 1) << "the same outcome is not announced again";

  // Clearing the binding makes the next probe start afresh.
  ASSERT_TRUE(prober_->ClearProbeSession("claude"));
  (void)prober_->ProbeOne(base::Background(), "claude");
  EXPECT_EQ(rt_->claude->inputs.back().agent_session_id, "");
  // This probe is the third open of the runtime, hence the 3 in the expected id.
  EXPECT_EQ(prober_->probe_sessions()->Get("claude")->agent_session_id, "claude-3");
}

// The stored binding has served 101 probes, one more than the logged threshold of 100, and carries
// a time 25 hours back. The test sets both together, so it does not show whether either alone
// would cause a rotation.
TEST_F(ProbeTest, OldBusyBindingIsRotated) {
  ASSERT_TRUE(prober_->probe_sessions()->PutBinding("claude", "old-session", 101,
                                                    base::Time::Now().Add(-std::chrono::hours(25)),
                                                    base::Time::Now()));
  base::CaptureLogs(true);
  auto st = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_TRUE(st.available);
  const std::string logs = base::TakeCapturedLogs();
  EXPECT_THAT(logs, HasSubstr("[agent/probe] rotate agent=claude phase=recovery probe_count=101 "
                              "threshold=100 action=open_new_runtime_session\n"));
  EXPECT_THAT(logs, HasSubstr("action=open_new_runtime_session\n"));
  // The old id is not even offered to the runtime, which tells a rotation from a resume that
  // failed.
  EXPECT_EQ(rt_->claude->inputs.at(0).agent_session_id, "");
  auto binding = prober_->probe_sessions()->Get("claude");
  EXPECT_EQ(binding->agent_session_id, "claude-1");
  // The count starts again with the new session instead of going on from 101 to 102.
  EXPECT_EQ(binding->probe_count, 1);
}

TEST_F(ProbeTest, FailedResumeFallsBackToANewSession) {
  ASSERT_TRUE(prober_->probe_sessions()->PutBinding("codex", "lost", 5, {}, {}));
  // One failure is enough: it hits the resume, and the fresh open that follows in the same probe
  // succeeds.
  rt_->codex->opener.FailResumes(1);
  base::CaptureLogs(true);
  auto st = prober_->ProbeOne(base::Background(), "codex");
  EXPECT_TRUE(st.available);
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] resume.error agent=codex phase=recovery "
                        "agent_session_id=lost err=no conversation lost "
                        "fallback=open_new_runtime_session\n"));
  // Both inputs come from the single ProbeOne call, first with the stored id and then with an
  // empty one.
  ASSERT_EQ(rt_->codex->inputs.size(), 2u);
  EXPECT_EQ(rt_->codex->inputs[0].agent_session_id, "lost");
  EXPECT_EQ(rt_->codex->inputs[1].agent_session_id, "");
  EXPECT_TRUE(rt_->codex->inputs[1].probe_session);
  auto binding = prober_->probe_sessions()->Get("codex");
  // The failed resume uses up no number, so the second request still yields codex-1. The old count
  // of 5 is dropped together with the lost session.
  EXPECT_EQ(binding->agent_session_id, "codex-1");
  EXPECT_EQ(binding->probe_count, 1);
}

TEST_F(ProbeTest, CapabilitiesOfACodexAgent) {
  types::ModelList models{
      .current_model_id = "gpt",
      .models = {types::ModelInfo{.id = "gpt",
                                  .name = "GPT",
                                  .support_effort = true,
                                  .efforts = {" low", "high ", "low"}},
                 types::ModelInfo{.id = "mini", .support_effort = true, .efforts = {"minimal"}}},
  };
  types::ModeList modes{.current_mode_id = "ask", .modes = {{.id = "ask"}, {.id = "code"}}};
  types::CommandList commands{.commands = {{.name = "review", .argument_hint = "<file>"}}};
  // This maker captures the locals by reference, so it may run only while the test body does.
  // ClaudeAnswers copies its catalogue instead.
  rt_->codex->opener.SetMaker([&](const FakeOpenRequest& r) {
    // This session type can report runtime defaults. The plain FakeSession used for claude below
    // cannot, which is why that agent's default model stays empty.
    auto s = std::make_shared<FakeDefaultsSession>("codex", r.key, r.serial);
    s->SetCatalog({.models = models,
                   .modes = modes,
                   .commands = commands,
                   .defaults = types::RuntimeDefaults{
                       .model = "  gpt ", .effort = " ", .fast_service = " on "}});
    return s;
  });
  auto st = prober_->ProbeOne(base::Background(), "codex");
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.current_model_id, "gpt");
  EXPECT_EQ(st.models, models.models);
  // The lists of both models are joined in order of first appearance: " low" and "high " are
  // trimmed, the second "low" is dropped, and "minimal" from the other model comes last.
  EXPECT_THAT(st.efforts, ElementsAre("low", "high", "minimal"));
  EXPECT_TRUE(st.supports_fast_service);
  EXPECT_EQ(st.current_mode_id, "ask");
  ASSERT_TRUE(st.modes);
  EXPECT_EQ(*st.modes, modes.modes);
  EXPECT_EQ(st.commands, commands.commands);
  // The model given as "  gpt " is trimmed, whereas the fast service value below keeps its spaces.
  EXPECT_EQ(st.default_model_id, "gpt");
  EXPECT_EQ(st.default_effort, "") << "a blank effort is left empty";
  EXPECT_EQ(st.default_fast_service, " on ") << "taken as the agent gives it";
  EXPECT_EQ(st.protocol, "codex-sdk");

  // Another agent with a model list does not offer the fast service.
  ClaudeAnswers({.models = SomeModels()});
  auto claude = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_FALSE(claude.supports_fast_service);
  EXPECT_THAT(claude.efforts, ElementsAre("low", "medium", "high", "xhigh", "max"));
  EXPECT_EQ(claude.default_model_id, "") << "no defaults reader";
}

// Availability depends on the session opening, not on the catalogue. Failed models, modes and
// commands each fill an error field of their own, while failed defaults are only logged.
TEST_F(ProbeTest, CatalogueFailures) {
  rt_->codex->opener.SetMaker([](const FakeOpenRequest& r) {
    auto s = std::make_shared<FakeDefaultsSession>("codex", r.key, r.serial);
    s->SetCatalog({.models = SomeModels(),
                   .modes = base::Unexpected(base::NewError("modes broke")),
                   .commands = base::Unexpected(base::NewError("commands broke")),
                   .defaults = base::Unexpected(base::NewError("config.read failed"))});
    return s;
  });
  base::CaptureLogs(true);
  auto st = prober_->ProbeOne(base::Background(), "codex");
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.modes_error, "modes broke");
  // After a failed read the modes stay unset, which differs from an empty list.
  EXPECT_FALSE(st.modes);
  EXPECT_EQ(st.commands_error, "commands broke");
  EXPECT_EQ(st.models, SomeModels().models);
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] defaults.error agent=codex err=config.read failed\n"));

  // A model list that fails: no modes, no efforts, commands still read, binding recorded.
  ClaudeAnswers({.models = base::Unexpected(base::NewError("models broke")),
                 .modes = types::ModeList{.modes = {{.id = "never-read"}}},
                 .commands = types::CommandList{.commands = {{.name = "help"}}}});
  auto claude = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_TRUE(claude.available);
  EXPECT_EQ(claude.models_error, "models broke");
  EXPECT_FALSE(claude.modes);
  EXPECT_TRUE(claude.efforts.empty());
  ASSERT_EQ(claude.commands.size(), 1u);
  EXPECT_TRUE(prober_->probe_sessions()->Get("claude"));
}

// Compares two views of one failure: the returned status holds what this probe learnt, and the
// stored one is merged with what was known before.
TEST_F(ProbeTest, FailedOpenKeepsKnownCapabilitiesInTheStoredStatus) {
  ClaudeAnswers(
      {.models = SomeModels(), .commands = types::CommandList{.commands = {{.name = "help"}}}});
  ASSERT_TRUE(prober_->ProbeOne(base::Background(), "claude").available);
  // Both the resume of the stored session and the fresh open after it fail.
  rt_->claude->opener.FailOpens(2);
  auto st = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.probe_error, "claude failed to start");
  EXPECT_EQ(st.error, "") << "the returned status is not normalised";
  EXPECT_TRUE(st.models.empty());
  auto stored = prober_->GetStatus("claude");
  EXPECT_FALSE(stored->available);
  EXPECT_EQ(stored->error, "claude failed to start");
  // The agent is installed but not available, the one state in which the merge fills empty fields
  // from the previous status.
  EXPECT_EQ(stored->models, SomeModels().models);
  EXPECT_EQ(stored->commands.size(), 1u);
  EXPECT_FALSE(prober_->probe_sessions()->Get("claude")) << "a failed resume drops the binding";

  // A runtime failure after a successful probe keeps the capabilities too.
  ASSERT_TRUE(prober_->ProbeOne(base::Background(), "claude").available);
  // No probe runs here. The report starts from a copy of the stored status, so the models are
  // already in it, and the runtime error is then chosen over any probe error.
  prober_->ReportRuntimeFailure("claude", base::NewError("turn died"));
  stored = prober_->GetStatus("claude");
  EXPECT_FALSE(stored->available);
  EXPECT_EQ(stored->error, "turn died");
  EXPECT_EQ(stored->models, SomeModels().models);
}

TEST_F(ProbeTest, PoolErrorsBecomeTheStatus) {
  // The pool's configuration lacks an agent the prober knows.
  Config pool_cfg = ProbeConfig();
  // The first entry is claude, which the prober still has in its own configuration, so the refusal
  // must come from the pool.
  pool_cfg.agents.erase(pool_cfg.agents.begin());
  pool_->UpdateConfig(pool_cfg);
  auto st = prober_->ProbeOne(base::Background(), "claude");
  // The name after the colon marks the pool's message. The prober's own refusal reads just "agent
  // not configured".
  EXPECT_EQ(st.probe_error, "agent not configured: claude");
  EXPECT_FALSE(st.available);

  // TearDown closes the same pool once more, so CloseAll has to bear repeated calls. codex is
  // still configured in the pool, so the closing alone explains the error below.
  pool_->CloseAll();
  st = prober_->ProbeOne(base::Background(), "codex");
  EXPECT_EQ(st.probe_error, "agent pool closed");
  EXPECT_EQ(prober_->GetStatus("codex")->error, "agent pool closed");
}

TEST_F(ProbeTest, WorkDirectoryFailureOpensNothing) {
  // The temporary directory is a file: the work directory cannot be made.
  const std::string blocker = base::paths::Join({tmp_->path(), "not-a-dir"});
  ASSERT_TRUE(base::WriteFile(blocker, "x"));
  // The prober was built before this override, so the test also requires the probe to read TMPDIR
  // when it runs. The override ends with the body, before the fixture's own one, so the two unwind
  // in reverse order.
  ScopedEnv tmp("TMPDIR", blocker);
  auto st = prober_->ProbeOne(base::Background(), "claude");
  // The lookup has already succeeded when the directory fails, hence installed without available.
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.available);
  EXPECT_THAT(st.probe_error, HasSubstr("not-a-dir"));
  EXPECT_EQ(rt_->claude->opener.opens_started.Get(), 0);
}

// The exception is thrown after the session was opened, so the clean-up has to run on that path
// too, while ProbeOne returns a status instead of letting the exception out.
TEST_F(ProbeTest, UnexpectedFailureIsCaughtAndTheSessionStillClosed) {
  ClaudeAnswers({.throw_in_list_models = true});
  base::CaptureLogs(true);
  auto st = prober_->ProbeOne(base::Background(), "claude");
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.error, "probe panic: model list exploded");
  EXPECT_EQ(st.probe_error, "probe panic: model list exploded");
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/probe] probe.panic agent=claude phase=recovery "
                        "recovered=model list exploded\n"));
  EXPECT_EQ(prober_->GetStatus("claude")->error, "probe panic: model list exploded");
  EXPECT_EQ(pool_->Get("probe-claude"), nullptr);
  EXPECT_EQ(rt_->claude->opener.sessions().at(0)->closes(), 1);
}

TEST_F(ProbeTest, WithoutStoreNothingIsResumedOrRecorded) {
  const std::string dir = base::paths::Join({tmp_->path(), "config", "velnor"});
  ASSERT_TRUE(base::MkdirAll(dir));
  // The text is no complete JSON, so loading the store fails and the constructor goes on without
  // one.
  ASSERT_TRUE(base::WriteFile(base::paths::Join({dir, "probe-sessions.json"}), "[oops"));
  // The prober made in SetUp loaded its store before the broken file existed, so a new one is
  // needed.
  Make();
  ASSERT_EQ(prober_->probe_sessions(), nullptr);
  EXPECT_TRUE(prober_->ProbeOne(base::Background(), "claude").available);
  EXPECT_TRUE(prober_->ProbeOne(base::Background(), "claude").available);
  ASSERT_EQ(rt_->claude->inputs.size(), 2u);
  // Without a store the id from the first probe is not kept, and the second probe opens afresh.
  EXPECT_EQ(rt_->claude->inputs[1].agent_session_id, "");
  // The unreadable file must stay as it was found and not be replaced by an empty store.
  EXPECT_EQ(*base::ReadFile(base::paths::Join({dir, "probe-sessions.json"})), "[oops");
}

// Two probes of one agent at once: the second waits for the first and takes its outcome, so it
// is neither handed the first one's session nor left with a session the first one closes.
TEST_F(ProbeTest, ConcurrentProbesOfOneAgentRunOnce) {
  ClaudeAnswers({.models = SomeModels()});
  auto gate = std::make_shared<Gate>();
  // The gate has to be in place before the callers start. It keeps the first open pending, so the
  // others arrive while that probe is still running.
  rt_->claude->opener.HoldOpens(gate);
  constexpr int kCallers = 4;
  // The vector gets its full size up front and each thread writes its own slot, so no lock is
  // needed. The results are read after the threads are joined.
  std::vector<types::Status> got(kCallers);
  Counter started;
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // This counts a caller just before it enters ProbeOne, so reaching four does not prove that
      // all of them are waiting already.
      started.Inc();
      got[i] = prober_->ProbeOne(base::Background(), "claude");
    });
  }
  ASSERT_TRUE(started.WaitAtLeast(kCallers));
  // Once an open has started, a claude probe is surely in flight. Without this wait the impatient
  // call below could become the running probe instead of a waiter.
  ASSERT_TRUE(rt_->claude->opener.opens_started.WaitAtLeast(1));

  // Meanwhile another agent probes on its own.
  EXPECT_TRUE(prober_->ProbeOne(base::Background(), "codex").available);

  // A waiter whose context ends stops waiting with the context's error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  // The gate is still closed, so the 20 millisecond deadline is the only thing that can end this
  // wait.
  auto impatient = prober_->ProbeOne(ctx, "claude");
  EXPECT_EQ(impatient.probe_error, "context deadline exceeded");
  EXPECT_FALSE(impatient.available);

  // The gate must open before the callers are cleared: clearing joins the threads, and they would
  // otherwise wait for the held open for ever.
  gate->Open();
  callers.clear();
  for (const auto& st : got) {
    EXPECT_TRUE(st.available) << st.probe_error;
    EXPECT_EQ(st.models, SomeModels().models) << st.models_error;
  }
  // Some callers may have arrived after the first probe ended and probed again, but never two
  // at once: every session the agent got was closed, and the last outcome is stored.
  for (const auto& s : rt_->claude->opener.sessions()) EXPECT_EQ(s->closes(), 1);
  // Every open that was started also produced a session, so none failed or is still pending.
  EXPECT_EQ(rt_->claude->opener.opened(), rt_->claude->opener.opens_started.Get());
  EXPECT_TRUE(prober_->GetStatus("claude")->available);
  EXPECT_EQ(pool_->Get("probe-claude"), nullptr);
}

// Models without effort support are ignored, even if they list efforts or have a matching name.
// Among the rest, names they list themselves win. Failing that, low to xhigh are offered, with max
// added when an id or name contains opus or sonnet.
TEST(InferEfforts, Rules) {
  using types::ModelInfo;
  struct Case {
    std::string name;
    std::vector<ModelInfo> models;
    std::vector<std::string> want;
  } cases[] = {
      {"none support effort", {ModelInfo{.id = "opus", .efforts = {"low"}}}, {}},
      {"own names, trimmed and once",
       {ModelInfo{.id = "a", .support_effort = true, .efforts = {" low ", "", "high"}},
        ModelInfo{.id = "b", .support_effort = true, .efforts = {"high", "low", "max"}}},
       {"low", "high", "max"}},
      {"opus in the name, any case",
       {ModelInfo{.id = "x", .name = "Claude OPUS 5", .support_effort = true}},
       {"low", "medium", "high", "xhigh", "max"}},
      {"sonnet in the id",
       {ModelInfo{.id = "claude-Sonnet-9", .support_effort = true}},
       {"low", "medium", "high", "xhigh", "max"}},
      {"opus model that does not support effort does not count",
       {ModelInfo{.id = "opus"}, ModelInfo{.id = "gpt", .support_effort = true}},
       {"low", "medium", "high", "xhigh"}},
  };
  for (const auto& c : cases) {
    // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
    EXPECT_EQ(internal::InferAgentEfforts(c.models), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velnor::agent
