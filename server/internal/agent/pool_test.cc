/*
 * Drives the agent pool against fake runtimes and a hand-set clock, so opens, closes and idle
 * times can be steered without starting agent programs. The PoolTest fixture builds the pool and
 * keeps its own handles on the fakes, through which tests hold or fail an operation and then count
 * what reached the runtime. Concurrency tests share one pattern: close a gate, start a thread,
 * wait on a counter until that thread is inside the held call, act, then open the gate and join
 * before reading results. Record building and a pool without runtimes are tested outside the
 * fixture.
 */
#include "server/internal/agent/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "lib/base/log.h"
#include "server/internal/agent/testing/testing.h"

namespace velnor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace ::velnor::agent::testing;

// The agents cover the ways a protocol is settled: two leave it unset, one names ACP, one names
// claude-sdk under a different agent name, and one names a protocol the pool does not know. Tests
// index this list by position (agents[0] is claude, agents[1] codex, agents[2] gemini), so
// reordering it breaks the configuration tests.
Config TestConfig() {
  Config cfg;
  cfg.agents = {
      Definition{.name = "claude", .command = "claude-bin", .args = {"--a"}},
      Definition{.name = "codex",
                 .command = "codex-bin",
                 .args = {"app-server"},
                 .env = {{"CODEX_KEY", "k1"}}},
      Definition{
          .name = "gemini", .command = "gemini", .protocol = "acp", .cwd_template = "{root}/sub"},
      Definition{.name = "claude2", .command = "claude", .protocol = "claude-sdk"},
      Definition{.name = "odd", .command = "odd", .protocol = "future-proto"},
  };
  return cfg;
}

// Each test starts with a fresh pool from TestConfig. A test that needs another tick or a clean
// set of fakes calls MakePool again, after which pointers taken from the earlier fakes no longer
// belong to the pool under test.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePool(TestConfig()); }
  void TearDown() override {
    // The pool's destructor does not close sessions, so the fixture does it here. Tests that
    // already called CloseAll go through it a second time, and one test resets pool_ itself, hence
    // the null check.
    if (pool_) pool_->CloseAll();
    base::CaptureLogs(false);
  }

  void MakePool(Config cfg, base::Duration tick = base::Duration(0)) {
    // An earlier pool is closed and destroyed before the fakes are replaced, so its shutdown still
    // reaches the runtimes it was built with and nothing of it runs beside the new pool.
    if (pool_) pool_->CloseAll();
    pool_.reset();
    claude_ = std::make_shared<FakeClaude>();
    codex_ = std::make_shared<FakeCodex>();
    Runtimes rt;
    rt.claude = claude_;
    rt.codex = codex_;
    // ACP is passed as a factory because its runtime needs the pool's process context, which
    // exists only once the pool is being built. Storing the result in acp_ gives tests access to
    // the very object the pool uses.
    rt.acp = [this](const base::Context& ctx) {
      acp_ = std::make_shared<FakeACP>(ctx);
      return acp_;
    };
    pool_ = std::make_unique<Pool>(
        std::move(cfg), std::move(rt),
        PoolOptions{.clock = [this] { return clock_.Now(); }, .idle_tick = tick});
  }

  // Fills in only the key and the agent name, so root path, model and resume id stay empty. Tests
  // that depend on those fields build an OpenSessionInput themselves.
  base::Result<SessionPtr> Open(const std::string& key, const std::string& agent,
                                const base::Context& ctx = base::Background()) {
    return pool_->GetOrCreate(ctx, OpenSessionInput{.session_key = key, .agent_name = agent});
  }

  // The pool's clock function reads this member through the fixture. It is declared before pool_
  // and therefore destroyed after it, which keeps the clock alive for as long as the pool can ask
  // for the time.
  FakeClock clock_;
  std::shared_ptr<FakeClaude> claude_;
  std::shared_ptr<FakeCodex> codex_;
  std::shared_ptr<FakeACP> acp_;
  std::unique_ptr<Pool> pool_;
};

// ---- open records ----

TEST(OpenRecords, FilledFromRequestAndDefinition) {
  // Every field gets its own recognisable value, so a mix-up between two strings shows in the
  // whole-record comparisons below. The template names the root twice to prove that each
  // occurrence is replaced.
  const Definition def{.name = "x",
                       .command = "/bin/x",
                       .args = {"a", "b"},
                       .env = {{"K", "V"}},
                       .cwd_template = "{root}/w/{root}"};
  const OpenSessionInput in{.session_key = "x-s1",
                            .agent_name = "x",
                            .model = "m",
                            .mode = "plan-mode",
                            .effort = "high",
                            .fast_service = "on",
                            .plan_mode = true,
                            .probe_session = true,
                            .root_path = "/r",
                            .developer_instructions = "be brief",
                            .agent_session_id = "resume-1",
                            .agent_ctx_seq = 7,
                            .fork_point = {.kind = "codex_user_ordinal",
                                           .agent_session_id = "fork-1",
                                           .claude_message_uuid = "uuid-1",
                                           .codex_user_ordinal = 3}};

  // The fork's message uuid is expected here although the fork point's kind is codex_user_ordinal:
  // the Claude record takes the uuid without regard to the kind, unlike the ordinal in the Codex
  // record.
  EXPECT_EQ(internal::ClaudeOpenInput(def, in),
            (ClaudeRuntimeOpenInput{.agent_name = "x",
                                    .session_key = "x-s1",
                                    .model = "m",
                                    .effort = "high",
                                    .plan_mode = true,
                                    .root_path = "/r",
                                    .command = "/bin/x",
                                    .args = {"a", "b"},
                                    .env = {{"K", "V"}},
                                    .developer_instructions = "be brief",
                                    .agent_session_id = "resume-1",
                                    .fork_agent_session_id = "fork-1",
                                    .fork_claude_message_uuid = "uuid-1"}));
  EXPECT_EQ(internal::CodexOpenInput(def, in),
            (CodexRuntimeOpenInput{.agent_name = "x",
                                   .session_key = "x-s1",
                                   .model = "m",
                                   .effort = "high",
                                   .fast_service = "on",
                                   .plan_mode = true,
                                   .probe_session = true,
                                   .root_path = "/r",
                                   .command = "/bin/x",
                                   .args = {"a", "b"},
                                   .env = {{"K", "V"}},
                                   .developer_instructions = "be brief",
                                   .agent_session_id = "resume-1",
                                   .fork_agent_session_id = "fork-1",
                                   .fork_codex_user_ordinal = 3}));
  // The working directory is plain text substitution: "{root}/w/{root}" with root "/r" gives "/r"
  // + "/w/" + "/r", that is "/r/w//r". The double slash is kept, so the path is not normalised.
  EXPECT_EQ(internal::ACPOpenInput(def, in), (ACPRuntimeOpenInput{.agent_name = "x",
                                                                  .session_key = "x-s1",
                                                                  .model = "m",
                                                                  .mode = "plan-mode",
                                                                  .effort = "high",
                                                                  .root_path = "/r",
                                                                  .command = "/bin/x",
                                                                  .args = {"a", "b"},
                                                                  .env = {{"K", "V"}},
                                                                  .cwd = "/r/w//r",
                                                                  .agent_session_id = "resume-1"}));
}

// The ordinal is optional so that zero can mean a real position. With the kind claude_message_uuid
// the value 5 is dropped and the field is unset, while with codex_user_ordinal the value 0 is
// passed on as 0. An empty template makes the working directory the root path itself.
TEST(OpenRecords, CodexOrdinalOnlyForItsKindAndACPCwdDefaultsToRoot) {
  const Definition def{.name = "x", .command = "x"};
  OpenSessionInput in{.session_key = "k", .agent_name = "x", .root_path = "/root/p"};
  in.fork_point = {.kind = "claude_message_uuid", .agent_session_id = "f", .codex_user_ordinal = 5};
  EXPECT_EQ(internal::CodexOpenInput(def, in).fork_codex_user_ordinal, std::nullopt);
  in.fork_point.kind = "codex_user_ordinal";
  in.fork_point.codex_user_ordinal = 0;
  EXPECT_EQ(internal::CodexOpenInput(def, in).fork_codex_user_ordinal, 0);
  EXPECT_EQ(internal::ACPOpenInput(def, in).cwd, "/root/p");
}

// ---- opening and reuse ----

TEST_F(PoolTest, RequestErrors) {
  auto r = pool_->GetOrCreate(base::Background(), OpenSessionInput{.agent_name = "claude"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session key required");

  r = Open("k", "Claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent not configured: Claude");
  // The name is compared untrimmed and echoed as given, which is why the expected message has two
  // spaces: one from the message and one from the name.
  r = Open("k", " claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent not configured:  claude");

  // Closing the pool pins down the order of the checks. A request without a key still gets the key
  // error, so the key is tested before the closed state; only a request with a key reports the
  // closed pool.
  pool_->CloseAll();
  r = pool_->GetOrCreate(base::Background(), OpenSessionInput{.agent_name = "claude"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session key required");
  r = Open("k", "claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent pool closed");
}

TEST_F(PoolTest, ProtocolPicksRuntime) {
  struct Case {
    std::string agent;
    std::string runtime;
  } cases[] = {
      {"claude", "claude"},  {"codex", "codex"}, {"gemini", "acp"},
      {"claude2", "claude"}, {"odd", "acp"},  // a protocol nobody knows goes to ACP
  };
  for (const auto& c : cases) {
    // The key is made different for each agent, because a pooled session is returned by key alone
    // and a shared key would hide which runtime the second agent reaches.
    auto s = Open("key-" + c.agent, c.agent);
    ASSERT_TRUE(s) << c.agent << ": " << s.error().Message();
    EXPECT_EQ(AsFake(*s)->runtime(), c.runtime) << c.agent;
  }
  // Two of the five cases land on ACP, gemini first and then odd, so inputs[0] belongs to gemini.
  // Comparing the context states afterwards shows that the runtime holds the pool's own process
  // context and not a separate one that CloseAll would fail to cancel.
  ASSERT_EQ(acp_->inputs.size(), 2u);
  EXPECT_EQ(acp_->inputs[0].cwd, "/sub");  // "{root}" with an empty root path
  EXPECT_EQ(acp_->process_ctx.state(), pool_->Context().state());
}

TEST_F(PoolTest, ReusesSessionPerKey) {
  auto a = Open("k1", "claude");
  auto b = Open("k1", "claude");
  auto c = Open("k2", "claude");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(claude_->opener.opened(), 2);
  // A reused session is returned whatever the request's other fields say.
  auto d = pool_->GetOrCreate(base::Background(),
                              OpenSessionInput{.session_key = "k1", .agent_name = "codex"});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, *a);
  EXPECT_EQ(codex_->opener.opened(), 0);
  EXPECT_EQ(pool_->Get("k1"), *a);
  EXPECT_EQ(pool_->Get("missing"), nullptr);
}

TEST_F(PoolTest, ConcurrentCallersOfOneKeyOpenOnce) {
  auto gate = std::make_shared<Gate>();
  claude_->opener.HoldOpens(gate);
  constexpr int kCallers = 16;
  Counter started;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them. The loop index is captured by value for the same reason.
  std::vector<SessionPtr> got(kCallers);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      started.Inc();
      auto s = Open("shared", "claude");
      if (s) got[i] = *s;
    });
  }
  // The counter rises just before each call, so some callers may reach the pool only after the
  // gate has opened. The result is the same: they find the pooled session where the others waited
  // for the open, and the runtime still sees one open.
  ASSERT_TRUE(started.WaitAtLeast(kCallers));
  ASSERT_TRUE(claude_->opener.opens_started.WaitAtLeast(1));
  gate->Open();
  // Destroying the jthreads joins them, so the reads of got below happen after all the writes.
  threads.clear();
  EXPECT_EQ(claude_->opener.opened(), 1);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST_F(PoolTest, SlowOpenBlocksOnlyItsGroup) {
  auto gate = std::make_shared<Gate>();
  claude_->opener.HoldOpens(gate);
  std::jthread slow([&] { (void)Open("slow", "claude"); });
  ASSERT_TRUE(claude_->opener.opens_started.WaitAtLeast(1));
  // Another agent opens, and the pool answers readers, while the slow open holds its group.
  auto other = Open("other", "codex");
  ASSERT_TRUE(other);
  EXPECT_EQ(pool_->Get("other"), *other);
  // A session becomes visible to Get only when its open has finished; an open under way shows as
  // null instead of blocking the reader.
  EXPECT_EQ(pool_->Get("slow"), nullptr);
  gate->Open();
  slow.join();
  EXPECT_NE(pool_->Get("slow"), nullptr);
}

TEST_F(PoolTest, FailedOpenLeavesNothingAndIsRetried) {
  // Exactly one open fails. The second call for the same key then succeeds, which shows that the
  // failure is handed to the caller and not remembered under the key.
  codex_->opener.FailOpens(1);
  auto r = Open("k", "codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codex failed to start");
  EXPECT_EQ(pool_->Get("k"), nullptr);
  r = Open("k", "codex");
  ASSERT_TRUE(r);
  EXPECT_EQ(pool_->Get("k"), *r);
}

// Two agents whose sessions share a key race: whichever finishes second finds the first one's
// entry and must close the session it opened, whatever its protocol.
TEST_F(PoolTest, RacingOpenUnderAnotherGroupClosesItsNewSession) {
  struct Case {
    std::string slow_agent, fast_agent;
  } cases[] = {{"claude", "codex"}, {"codex", "claude"}, {"gemini", "claude"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slow_agent);
    MakePool(TestConfig());
    auto gate = std::make_shared<Gate>();
    // Picked after MakePool, since that call replaces the fakes. The opener is held before the
    // slow thread starts, so the fast agent is sure to store its session under the key first.
    FakeOpener* slow_opener = c.slow_agent == "claude"  ? &claude_->opener
                              : c.slow_agent == "codex" ? &codex_->opener
                                                        : &acp_->opener;
    slow_opener->HoldOpens(gate);
    base::Result<SessionPtr> slow_result;
    std::jthread slow([&] { slow_result = Open("same", c.slow_agent); });
    ASSERT_TRUE(slow_opener->opens_started.WaitAtLeast(1));
    auto fast = Open("same", c.fast_agent);
    ASSERT_TRUE(fast);
    gate->Open();
    slow.join();
    // The loser of the race does not get an error. Its caller receives the session already in the
    // pool, even though that one belongs to a different agent, and the session it opened itself is
    // closed once.
    ASSERT_TRUE(slow_result);
    EXPECT_EQ(*slow_result, *fast);
    auto made = slow_opener->sessions();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->closes(), 1) << "the redundant session stays open";
    EXPECT_EQ(AsFake(*fast)->closes(), 0);
  }
}

TEST_F(PoolTest, OpenFinishingAfterCloseAllClosesItsSession) {
  auto gate = std::make_shared<Gate>();
  claude_->opener.HoldOpens(gate);
  base::Result<SessionPtr> result;
  // The open must be inside the runtime before CloseAll starts; otherwise the request could be
  // turned away at the door and no session would be made, leaving nothing to check below. The gate
  // is opened only after the pool's context is cancelled, so the open surely finishes in a closed
  // pool.
  std::jthread opener([&] { result = Open("late", "claude"); });
  ASSERT_TRUE(claude_->opener.opens_started.WaitAtLeast(1));
  std::jthread closer([&] { pool_->CloseAll(); });
  // CloseAll marks the pool closed and cancels its context before it waits for the groups.
  pool_->Context().Wait();
  gate->Open();
  opener.join();
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "agent pool closed");
  auto made = claude_->opener.sessions();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->closes(), 1);
}

// ---- waiting on an entry being released ----

class ClosingEntryTest : public PoolTest {
 protected:
  // Opens "k" and starts a manual release whose close hangs until gate_ opens.
  void StartHangingRelease(int close_failures) {
    // The failure count and the gate are set before the releasing thread starts, and the helper
    // returns only once the close has been entered. From then on the entry is certain to be in its
    // closing state, which the tests of this fixture rely on.
    auto s = Open("k", "claude");
    ASSERT_TRUE(s);
    session_ = AsFake(*s);
    session_->FailCloses(close_failures);
    session_->HoldCloses(gate_);
    releaser_ = std::jthread([this] { release_ = pool_->ReleaseInactiveSessionsDetailed(); });
    ASSERT_TRUE(session_->close_entered.WaitAtLeast(1));
  }
  // Joining the releaser is what makes release_ readable: that thread writes it when the pool's
  // call returns.
  void FinishRelease() {
    gate_->Open();
    releaser_.join();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<FakeSession> session_;
  std::jthread releaser_;
  ReleaseResult release_;
};

TEST_F(ClosingEntryTest, WaitEndsWithCallersContext) {
  StartHangingRelease(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the wait has to notice a context that has already ended. The
  // second attempt uses a 20 ms timeout and covers one that ends during the wait. The gate stays
  // shut through both, so neither can succeed.
  cancel();
  auto r = Open("k", "claude", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));

  auto [tctx, tcancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  r = Open("k", "claude", tctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));

  // Readers still see the session; a pin is refused while it closes.
  EXPECT_EQ(pool_->Get("k"), session_);
  ReleaseFunc release = pool_->BeginSessionUse("k");
  FinishRelease();
  release();
  // The refused pin did not stop the release already under way, and calling its release operation
  // changed nothing: one session released, none failed.
  EXPECT_EQ(release_, (ReleaseResult{1, 0}));
}

TEST_F(ClosingEntryTest, FailedCloseHandsBackTheOldSession) {
  StartHangingRelease(1);
  base::Result<SessionPtr> waited;
  // The waiter may arrive before or after the close fails. Both orders end with the old session,
  // because a failed close returns the entry to normal use without a new open.
  std::jthread waiter([&] { waited = Open("k", "claude"); });
  ReleaseFunc refused = pool_->BeginSessionUse("k");  // closing: nothing pinned
  FinishRelease();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, session_);
  EXPECT_EQ(release_, (ReleaseResult{0, 1}));
  EXPECT_EQ(claude_->opener.opened(), 1);
  refused();
  // The refused pin left no use behind: the next manual release closes the session.
  session_->HoldCloses(nullptr);
  // The single planned failure was used up by the first release, so this close succeeds. A use
  // count left over from the refused pin would make the result {0, 0}.
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{1, 0}));
}

TEST_F(ClosingEntryTest, SuccessfulCloseMakesWaiterOpenAnew) {
  StartHangingRelease(0);
  base::Result<SessionPtr> waited;
  // Whether the waiter blocks on the closing entry or comes after its removal, it must open a
  // second session. Getting session_ back would mean handing out a session that has been closed.
  std::jthread waiter([&] { waited = Open("k", "claude"); });
  FinishRelease();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_NE(*waited, session_);
  EXPECT_EQ(claude_->opener.opened(), 2);
  EXPECT_EQ(release_, (ReleaseResult{1, 0}));
}

// ---- pinning ----

TEST_F(PoolTest, PinnedSessionsSurviveReleases) {
  ASSERT_TRUE(Open("k", "claude"));
  // Two pins on one key are counted separately. After first() the count goes from 2 to 1 and the
  // session is still held; the repeated first() must not take it to 0.
  ReleaseFunc first = pool_->BeginSessionUse("k");
  ReleaseFunc second = pool_->BeginSessionUse("k");
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{0, 0}));
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(std::chrono::hours(1),
                                               clock_.Now().Add(std::chrono::hours(100))),
            (ReleaseResult{0, 0}));
  first();
  first();  // a second call unpins nothing more
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{0, 0}));
  // Eight threads call the same release at once. Only one of the calls may lower the count from 1
  // to 0; clearing the vector joins them all before the session is expected to be releasable.
  std::vector<std::jthread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { second(); });
  racers.clear();
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{1, 0}));
  EXPECT_EQ(pool_->Get("k"), nullptr);

  ReleaseFunc none = pool_->BeginSessionUse("missing");
  none();
}

TEST_F(PoolTest, StaleReleaseLeavesNewerEntryAlone) {
  ASSERT_TRUE(Open("k", "claude"));
  ReleaseFunc old_use = pool_->BeginSessionUse("k");
  pool_->Close("k");  // pinned sessions are closed by Close
  EXPECT_EQ(pool_->Get("k"), nullptr);
  ASSERT_TRUE(Open("k", "claude"));
  ReleaseFunc new_use = pool_->BeginSessionUse("k");
  // A release belongs to the entry it pinned and not to the key. If it worked by key, this call
  // would drop the new entry's only pin and the next release would close a session in use.
  old_use();
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{0, 0}));
  new_use();
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{1, 0}));
}

TEST_F(PoolTest, ReleaseOperationOutlivingPoolIsHarmless) {
  ASSERT_TRUE(Open("k", "claude"));
  ReleaseFunc use = pool_->BeginSessionUse("k");
  pool_->CloseAll();
  pool_.reset();
  auto sessions = claude_->opener.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The pending release holds neither the pool nor the session: only the opener's record and
  // this copy refer to it.
  EXPECT_EQ(sessions[0].use_count(), 2);
  // Called after the pool has gone (twice, as a caller's every way out may), it returns at once
  // and changes nothing: the session was closed once and nothing opens again.
  auto returned = std::make_shared<std::promise<void>>();
  // The calls run on a detached thread with a bounded wait, so a release that blocks fails the
  // test instead of hanging it. Both captures are copies, because the thread may then outlive the
  // test body.
  std::thread([use, returned] {
    use();
    use();
    returned->set_value();
  }).detach();
  ASSERT_EQ(returned->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(sessions[0]->closes(), 1);
  EXPECT_EQ(claude_->opener.opened(), 1);
}

// ---- idle release ----

TEST_F(PoolTest, IdleReleaseCutOff) {
  base::CaptureLogs(true);
  const base::Time t0 = clock_.Now();
  const auto limit = std::chrono::minutes(90);
  ASSERT_TRUE(Open("at-cutoff", "claude"));
  clock_.Set(t0.Add(std::chrono::nanoseconds(1)));
  ASSERT_TRUE(Open("after-cutoff", "codex"));

  // By this time both sessions have been idle far longer than 90 minutes, so only the rule for a
  // zero or negative limit can keep them. Such a limit also writes no log line.
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(base::Duration(0), t0.Add(limit * 10)),
            (ReleaseResult{0, 0}));
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(-limit, t0.Add(limit * 10)), (ReleaseResult{0, 0}));
  EXPECT_EQ(base::TakeCapturedLogs(), "");

  // The cut-off is t0 + 90 min - 90 min = t0. A last use exactly at t0 counts as idle and is
  // released; one a single nanosecond later stays.
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, t0.Add(limit)), (ReleaseResult{1, 0}));
  EXPECT_EQ(pool_->Get("at-cutoff"), nullptr);
  EXPECT_NE(pool_->Get("after-cutoff"), nullptr);
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/pool] idle_release.done session=at-cutoff agent=claude "
                        "protocol=claude-sdk reason=idle_for=1h30m0s"));
}

TEST_F(PoolTest, ReuseAndPinsRefreshLastUse) {
  const base::Time t0 = clock_.Now();
  const auto limit = std::chrono::hours(72);
  ASSERT_TRUE(Open("k", "claude"));
  clock_.Set(t0.Add(std::chrono::hours(10)));
  ASSERT_TRUE(Open("k", "claude"));  // reuse
  // The cut-off is t0, which would take the session had the reuse at t0 + 10h not renewed its last
  // use. The next two calls repeat this for the pin: a cut-off of t0 + 10h keeps a session last
  // used at t0 + 20h, and a cut-off of t0 + 20h releases it.
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, t0.Add(limit)), (ReleaseResult{0, 0}));
  clock_.Set(t0.Add(std::chrono::hours(20)));
  pool_->BeginSessionUse("k")();  // pin and unpin
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, t0.Add(std::chrono::hours(10)).Add(limit)),
            (ReleaseResult{0, 0}));
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, t0.Add(std::chrono::hours(20)).Add(limit)),
            (ReleaseResult{1, 0}));
}

TEST_F(PoolTest, FailedCloseStaysPooledUntilAnotherIdlePeriod) {
  base::CaptureLogs(true);
  const base::Time t0 = clock_.Now();
  const auto limit = std::chrono::hours(1);
  auto s = Open("k", "codex");
  ASSERT_TRUE(s);
  AsFake(*s)->FailCloses(1);
  const base::Time release_time = t0.Add(std::chrono::hours(5));
  // The clock still reads t0 here and release_time is only an argument. The half-period call below
  // has its cut-off at t0 + 4h30m, so the session is spared only because the failed release moved
  // its last use to the time passed in, t0 + 5h.
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, release_time), (ReleaseResult{0, 1}));
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/pool] idle_release.error session=k agent=codex "
                        "protocol=codex-sdk err=close refused"));
  // Not tried again before a full idle period after the failed release.
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, release_time.Add(limit / 2)),
            (ReleaseResult{0, 0}));
  // Usable at once: the same session comes back.
  clock_.Set(release_time);
  // The clock is set to release_time first, so this reuse records t0 + 5h again and leaves the
  // deadline unchanged. The final call at t0 + 6h then meets the cut-off exactly.
  auto again = Open("k", "codex");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(codex_->opener.opened(), 1);
  EXPECT_EQ(pool_->ReleaseIdleSessionsDetailed(limit, release_time.Add(limit)),
            (ReleaseResult{1, 0}));
}

TEST_F(PoolTest, EmptyReleaseLogsNothing) {
  base::CaptureLogs(true);
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{0, 0}));
  ASSERT_TRUE(Open("k", "claude"));
  auto use = pool_->BeginSessionUse("k");
  EXPECT_EQ(pool_->ReleaseInactiveSessionsDetailed(), (ReleaseResult{0, 0}));
  EXPECT_EQ(base::TakeCapturedLogs(), "");
  use();
}

TEST_F(PoolTest, IdleLoopAsksForTheLimitAtEveryTick) {
  MakePool(TestConfig(), std::chrono::milliseconds(5));
  ASSERT_TRUE(Open("k", "claude"));
  // The 5 ms tick runs in real time while idleness is measured on the fake clock. The session is
  // now two hours idle: kept under the limit of 72 hours, released once the limit becomes 1.
  clock_.Set(clock_.Now().Add(std::chrono::hours(2)));
  std::atomic<int64_t> limit_hours{72};
  Counter asked;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  pool_->StartIdleReleaseLoop(ctx, [&] {
    asked.Inc();
    return std::chrono::hours(limit_hours.load());
  });
  ASSERT_TRUE(asked.WaitAtLeast(3));
  EXPECT_NE(pool_->Get("k"), nullptr);
  limit_hours = 1;
  const int seen = asked.Get();
  // Two more questions are needed. The first one after the change reads the new limit, and the
  // second proves that the pass using it has ended, since the loop asks again only after finishing
  // a pass.
  ASSERT_TRUE(asked.WaitAtLeast(seen + 2));
  EXPECT_EQ(pool_->Get("k"), nullptr);
  cancel();
  pool_->StartIdleReleaseLoop(ctx, nullptr);  // no operation: nothing starts
}

// ---- kill, close, shutdown ----

TEST_F(PoolTest, KillAgentProcessByProtocol) {
  base::CaptureLogs(true);
  EXPECT_FALSE(pool_->KillAgentProcess("nobody").ok);
  EXPECT_FALSE(pool_->KillAgentProcess(" claude").ok);  // not trimmed

  ASSERT_TRUE(Open("c1", "claude"));
  ASSERT_TRUE(Open("c2", "claude"));
  ASSERT_TRUE(Open("c3", "claude2"));
  // A pin holds off releases but not a kill: c1 is closed all the same. c3 survives although it
  // runs on the same runtime, because the kill selects by agent name. The pin's release is called
  // later, when its entry has gone.
  auto pin = pool_->BeginSessionUse("c1");
  auto kr = pool_->KillAgentProcess("claude");
  EXPECT_TRUE(kr.ok);
  EXPECT_EQ(kr.hint, "");
  EXPECT_EQ(pool_->Get("c1"), nullptr);
  EXPECT_EQ(pool_->Get("c2"), nullptr);
  EXPECT_NE(pool_->Get("c3"), nullptr);
  for (const auto& s : claude_->opener.sessions()) {
    EXPECT_EQ(s->closes(), s->key() == "c3" ? 0 : 1) << s->key();
  }
  pin();

  kr = pool_->KillAgentProcess("codex");  // nothing open: still ok
  EXPECT_TRUE(kr.ok);
  EXPECT_THAT(codex_->closed_agents, ElementsAre("codex"));

  ASSERT_TRUE(Open("g", "gemini"));
  // For ACP, ok reports whether there is a hint and not whether the kill took place: the session
  // is gone although ok is false. Killing again with no session open still asks the runtime, which
  // then leaves a hint.
  kr = pool_->KillAgentProcess("gemini");
  EXPECT_FALSE(kr.ok) << "no hint was left";
  EXPECT_EQ(pool_->Get("g"), nullptr);
  EXPECT_THAT(acp_->closed_agents, ElementsAre("gemini"));

  acp_->hint_on_close["gemini"] = "auth \"expired\"";
  kr = pool_->KillAgentProcess("gemini");
  EXPECT_TRUE(kr.ok);
  EXPECT_EQ(kr.hint, "auth \"expired\"");

  // Opening and killing treat an unknown protocol differently. The open falls back to ACP, while
  // the kill refuses and leaves the session pooled.
  ASSERT_TRUE(Open("o", "odd"));
  kr = pool_->KillAgentProcess("odd");  // a protocol the pool cannot kill
  EXPECT_FALSE(kr.ok);
  EXPECT_NE(pool_->Get("o"), nullptr);

  const std::string logs = base::TakeCapturedLogs();
  EXPECT_THAT(logs, HasSubstr("[agent/pool] kill_agent_process.claude_closed agent=claude"));
  EXPECT_THAT(logs, HasSubstr("[agent/pool] kill_agent_process.codex_closed agent=codex"));
  EXPECT_THAT(logs, HasSubstr("[agent/pool] kill_agent_process.no_hint agent=gemini"));
  EXPECT_THAT(logs, HasSubstr("[agent/pool] kill_agent_process.hint agent=gemini "
                              "hint=\"auth \\\"expired\\\"\""));
}

TEST_F(PoolTest, CloseByKey) {
  pool_->Close("missing");
  auto s = Open("k", "codex");
  ASSERT_TRUE(s);
  auto pin = pool_->BeginSessionUse("k");
  AsFake(*s)->FailCloses(1);
  pool_->Close("k");  // a failing close is ignored: the entry is gone already
  EXPECT_EQ(pool_->Get("k"), nullptr);
  pin();
}

TEST_F(PoolTest, CloseAllClosesClaudeSessionsInParallelThenRuntimes) {
  auto a = Open("a", "claude");
  auto b = Open("b", "claude2");
  auto c = Open("c", "codex");
  auto g = Open("g", "gemini");
  ASSERT_TRUE(a && b && c && g);
  auto pin = pool_->BeginSessionUse("a");
  // Each close waits until both have begun: closing one after the other would never finish.
  auto both = std::make_shared<Gate>();
  AsFake(*a)->HoldCloses(both);
  AsFake(*b)->HoldCloses(both);
  std::jthread opener([&] {
    // Bounded waits guard the gate: it opens only if both closes have been entered, which requires
    // CloseAll to start the second before the first returns. The pin on a does not keep its
    // session open.
    if (AsFake(*a)->close_entered.WaitAtLeast(1) && AsFake(*b)->close_entered.WaitAtLeast(1)) {
      both->Open();
    }
  });
  pool_->CloseAll();
  opener.join();
  EXPECT_EQ(AsFake(*a)->closes(), 1);
  EXPECT_EQ(AsFake(*b)->closes(), 1);
  EXPECT_EQ(AsFake(*c)->closes(), 0);  // the runtimes close the shared processes
  EXPECT_EQ(AsFake(*g)->closes(), 0);
  EXPECT_EQ(acp_->close_all.load(), 1);
  EXPECT_EQ(codex_->close_all.load(), 1);
  EXPECT_TRUE(pool_->Context().Done());
  EXPECT_TRUE(acp_->process_ctx.Done());
  EXPECT_EQ(pool_->Get("a"), nullptr);

  auto r = Open("a", "claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent pool closed");
  auto rl = pool_->CodexRateLimits(base::Background(), "codex");
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().Message(), "agent pool closed");

  // A second CloseAll is allowed and calls the runtimes again, so their CloseAll has to accept
  // repeated calls. The Claude sessions have left the pool by then.
  pool_->CloseAll();
  EXPECT_EQ(acp_->close_all.load(), 2);
  EXPECT_EQ(codex_->close_all.load(), 2);
  pin();
}

TEST_F(PoolTest, CloseAllLogsClaudeCloseFailures) {
  base::CaptureLogs(true);
  auto a = Open("a", "claude");
  ASSERT_TRUE(a);
  AsFake(*a)->FailCloses(1);
  pool_->CloseAll();
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/pool] close_all.claude_error session=a agent=claude "
                        "err=close refused"));
}

// ---- configuration ----

TEST_F(PoolTest, AgentEnvOverridesSurviveConfigUpdates) {
  auto st = pool_->SetAgentEnv("", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent required");
  st = pool_->SetAgentEnv(" codex", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent not configured:  codex");

  // An empty map is an override too, and not the absence of one. It clears codex's variables now
  // and keeps them cleared when the update below brings CODEX_KEY=k2; gemini, which has no
  // override, takes what the new configuration says.
  ASSERT_TRUE(pool_->SetAgentEnv("codex", {}));
  EXPECT_TRUE(pool_->Config().GetAgent("codex")->env.empty());
  ASSERT_TRUE(pool_->SetAgentEnv("claude", {{"API_KEY", "sk-1"}}));

  Config next = TestConfig();
  next.agents[0].env = {{"OTHER", "x"}};
  next.agents[1].env = {{"CODEX_KEY", "k2"}};
  next.agents[2].env = {{"G", "1"}};
  Config in_force = pool_->UpdateConfig(next);
  // The override replaces the agent's variables as a whole instead of merging: OTHER from the new
  // configuration is gone and only API_KEY remains.
  EXPECT_EQ(in_force.GetAgent("claude")->env, (EnvMap{{"API_KEY", "sk-1"}}));
  EXPECT_TRUE(in_force.GetAgent("codex")->env.empty());
  EXPECT_EQ(in_force.GetAgent("gemini")->env, (EnvMap{{"G", "1"}}));
  EXPECT_EQ(pool_->Config(), in_force);

  // The open record carries the agent's variables as they are now.
  ASSERT_TRUE(Open("k", "claude"));
  EXPECT_EQ(claude_->inputs.back().env, (EnvMap{{"API_KEY", "sk-1"}}));
  EXPECT_EQ(claude_->inputs.back().command, "claude-bin");
}

TEST_F(PoolTest, SupportsDeveloperInstructions) {
  EXPECT_TRUE(pool_->SupportsDeveloperInstructions("claude"));
  EXPECT_TRUE(pool_->SupportsDeveloperInstructions(" codex "));
  EXPECT_TRUE(pool_->SupportsDeveloperInstructions("claude2"));
  EXPECT_FALSE(pool_->SupportsDeveloperInstructions("gemini"));
  EXPECT_FALSE(pool_->SupportsDeveloperInstructions("unknown"));
}

TEST_F(PoolTest, CodexRateLimitsReachTheTrimmedAgent) {
  auto r = pool_->CodexRateLimits(base::Background(), " codex ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->weekly->used_percent, 42);
  ASSERT_EQ(codex_->rate_inputs.size(), 1u);
  // A rate limit query builds its record from the definition alone, with the trimmed agent name
  // and no session key, model or root path, so it needs no open session.
  EXPECT_EQ(codex_->rate_inputs[0], (CodexRuntimeOpenInput{.agent_name = "codex",
                                                           .command = "codex-bin",
                                                           .args = {"app-server"},
                                                           .env = {{"CODEX_KEY", "k1"}}}));
  auto c = pool_->ConsumeCodexRateLimitReset(base::Background(), "codex", "idem", "credit-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome, "idem/credit-1");

  // Here names are trimmed before the checks, unlike in GetOrCreate. Two spaces therefore count as
  // no agent at all, and " gemini" appears without its space in the error. Both calls must give
  // the same errors in the same order.
  struct Case {
    std::string agent, error;
  } cases[] = {{"  ", "agent required"},
               {"nobody", "agent not configured: nobody"},
               {"claude", "agent does not use codex-sdk: claude"},
               {" gemini", "agent does not use codex-sdk: gemini"}};
  for (const auto& tc : cases) {
    auto e = pool_->CodexRateLimits(base::Background(), tc.agent);
    ASSERT_FALSE(e) << tc.agent;
    EXPECT_EQ(e.error().Message(), tc.error);
    auto e2 = pool_->ConsumeCodexRateLimitReset(base::Background(), tc.agent, "i", "");
    ASSERT_FALSE(e2) << tc.agent;
    EXPECT_EQ(e2.error().Message(), tc.error);
  }
}

TEST(PoolRuntimes, MissingRuntimeFailsItsOpens) {
  // With no runtimes at all the pool can still be built, killed against and closed. An open
  // reports the absent runtime as an ordinary error, and the kill of a codex agent is ok because
  // there is nothing to close.
  Pool pool(TestConfig(), Runtimes{});
  auto r = pool.GetOrCreate(base::Background(),
                            OpenSessionInput{.session_key = "k", .agent_name = "codex"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codex runtime not initialized");
  EXPECT_EQ(pool.Get("k"), nullptr);
  EXPECT_TRUE(pool.KillAgentProcess("codex").ok);
  pool.CloseAll();
  EXPECT_TRUE(pool.Context().Done());
}

// Every road at once over several agents and keys: the lock order must never deadlock, and
// the race detector must find nothing.
TEST_F(PoolTest, ConcurrentRoadsStress) {
  base::CaptureLogs(true);  // thousands of release and kill lines
  const std::vector<std::string> agents = {"claude", "claude2", "codex", "gemini"};
  constexpr int kThreads = 8;
  constexpr int kIterations = 150;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number makes each thread's sequence of operations repeatable from
      // run to run; only the interleaving of the threads varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kIterations; ++i) {
        const std::string& agent = agents[rng() % agents.size()];
        // Some keys are shared between agents, so that opens of different groups race.
        const std::string key =
            (rng() % 3 == 0 ? std::string("shared") : agent) + "-" + std::to_string(rng() % 4);
        switch (rng() % 8) {
          case 0:
          case 1: {
            // The outcome is not asserted, since another thread may close the key or kill the
            // agent meanwhile. For the same reason the pin may find no entry, and its release must
            // be callable anyway.
            auto s = Open(key, agent);
            if (s) {
              auto release = pool_->BeginSessionUse(key);
              (void)(*s)->SessionID();
              release();
            }
            break;
          }
          case 2:
            (void)pool_->ReleaseInactiveSessionsDetailed();
            break;
          // The time passed in is one hour ahead of a clock that stands still, so with a limit of
          // one second every unpinned session qualifies and this path competes directly with the
          // manual release.
          case 3:
            (void)pool_->ReleaseIdleSessionsDetailed(std::chrono::seconds(1),
                                                     clock_.Now().Add(std::chrono::hours(1)));
            break;
          case 4:
            pool_->Close(key);
            break;
          case 5:
            (void)pool_->KillAgentProcess(agent);
            break;
          case 6:
            (void)pool_->Get(key);
            (void)pool_->Config();
            break;
          case 7:
            (void)pool_->SetAgentEnv(agent, {{"N", std::to_string(i)}});
            (void)pool_->UpdateConfig(TestConfig());
            break;
        }
      }
    });
  }
  // All workers are joined before the shutdown, so no open can follow it and the last check sees
  // an empty pool. A deadlock between the paths would show as a hang here.
  threads.clear();
  pool_->CloseAll();
  EXPECT_EQ(pool_->Get("claude-0"), nullptr);
}

}  // namespace
}  // namespace velnor::agent
