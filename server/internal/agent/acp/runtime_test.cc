// The ACP runtime against the scripted ACP agent: one process per agent name, opening and
// resuming sessions, the end of processes and of everything they started, close hints, the
// debug log, and the runtime as the agent pool uses it.
#include "server/internal/agent/acp/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/platform/procinfo.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent::acp {
namespace {

using testutil::Eventually;

using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Script;
using testing::ScriptedAgent;
using testing::TestContext;

std::vector<pid_t> ReadPids(const std::string& path, size_t n) {
  std::vector<pid_t> out;
  Eventually([&] {
    auto text = base::ReadFile(path);
    out.clear();
    if (text) {
      for (const std::string& f : base::Fields(*text)) out.push_back(std::stoi(f));
    }
    return out.size() >= n;
  });
  return out;
}

// A pool whose one agent, "scripted", is the scripted agent behind the real runtime.
std::unique_ptr<agent::Pool> PoolOf(const ScriptedAgent& agent) {
  agent::Config cfg;
  cfg.agents = {agent::Definition{
      .name = "scripted", .command = agent.command(), .protocol = "acp", .args = agent.args()}};
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes);
  return std::make_unique<agent::Pool>(cfg, std::move(runtimes));
}

class RuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime_->CloseAll(); }
  std::shared_ptr<Runtime> runtime_ = NewRuntime(base::Background());
};

TEST_F(RuntimeTest, OneProcessPerAgentSharedByItsSessions) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/resume", "resume")
      .Reply("resume",
             R"({"modes":{"availableModes":[{"id":"a","name":"A"}],"currentModeId":"a"}})")
      .NewSession(R"({"sessionId":"S3"})");
  ScriptedAgent agent(script);

  auto empty = runtime_->OpenSession(TestContext(), agent.OpenInput(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "session key required");
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());

  auto first = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(first) << first.error().Message();
  const auto pids = runtime_->ProcessIDs();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(platform::ProcessExists(static_cast<pid_t>(pids.at("scripted"))));

  // Another open of the agent uses the running process, whatever its command says now; a
  // session id to resume goes with the open's working directory.
  agent::ACPRuntimeOpenInput resume = agent.OpenInput("k2");
  resume.command = "/nonexistent/agent";
  resume.cwd = agent.dir() + "/sub";
  resume.agent_session_id = "  r1  ";
  auto second = runtime_->OpenSession(TestContext(), resume);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->SessionID(), "r1");
  EXPECT_EQ((*second)->ListModes(TestContext())->current_mode_id, "a");
  EXPECT_EQ(runtime_->ProcessIDs(), pids);
  EXPECT_EQ(base::json::Write(agent.Received("session/resume")[0]["params"]),
            R"({"cwd":)" + base::json::QuoteString(agent.dir() + "/sub") + R"(,"sessionId":"r1"})");

  // A key of blanks is a key; a blank session id to resume opens a new session in the root.
  agent::ACPRuntimeOpenInput blank = agent.OpenInput("  ");
  blank.agent_session_id = "   ";
  auto third = runtime_->OpenSession(TestContext(), blank);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ((*third)->SessionID(), "S3");
  // Reopening a bound key reuses its session without asking the agent.
  auto again = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->SessionID(), "S1");
  EXPECT_EQ(agent.Received("session/new").size(), 2u);
  EXPECT_EQ(agent.Received("initialize").size(), 1u);
}

TEST_F(RuntimeTest, AFailedHandshakeLeavesNoProcess) {
  Script script;
  script.Expect("initialize", "init")
      .ReplyError("init",
                  R"({"code":-32603,"message":"Internal error","data":{"error":"no auth"}})");
  ScriptedAgent agent(script);
  auto s = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("no auth"));
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());

  agent::ACPRuntimeOpenInput missing = agent.OpenInput("k1");
  missing.agent_name = "missing";
  missing.command = "/nonexistent/agent";
  auto m = runtime_->OpenSession(TestContext(), missing);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(RuntimeTest, CloseEndsTheAgentAndEverythingItStarted) {
  Script script;
  auto dir = base::TempDir::Create("velnor-acp-tree-");
  ASSERT_TRUE(dir);
  const std::string pid_file = dir->path() + "/pids";
  script.Initialize()
      .Step(R"({"spawn":["sleep","1000"],"pid_file":)" + base::json::QuoteString(pid_file) + "}")
      .Step(R"({"spawn":["sleep","1000"],"setsid":true,"pid_file":)" +
            base::json::QuoteString(pid_file) + "}")
      .NewSession(R"({"sessionId":"S1"})");
  ScriptedAgent agent(script);
  ASSERT_TRUE(runtime_->OpenSession(TestContext(), agent.OpenInput("k1")));
  std::vector<pid_t> helpers = ReadPids(pid_file, 2);
  ASSERT_EQ(helpers.size(), 2u);
  const pid_t agent_pid = static_cast<pid_t>(runtime_->ProcessIDs().at("scripted"));
  // The second helper left the agent's group and session.
  EXPECT_NE(platform::ReadProcess(helpers[1])->sid, platform::ReadProcess(agent_pid)->sid);

  ASSERT_TRUE(runtime_->Close("scripted"));
  EXPECT_FALSE(platform::ProcessExists(agent_pid));
  for (pid_t h : helpers) {
    EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(h); })) << h;
  }
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());
  EXPECT_EQ(runtime_->RecentCloseHint("scripted"), std::nullopt);
  // Nothing left to close.
  EXPECT_TRUE(runtime_->Close("scripted"));
  EXPECT_TRUE(runtime_->Close("  "));
}

TEST_F(RuntimeTest, AnAgentThatIgnoresCloseIsKilledWithEverythingItStarted) {
  Script script;
  auto dir = base::TempDir::Create("velnor-acp-hang-");
  ASSERT_TRUE(dir);
  const std::string pid_file = dir->path() + "/pids";
  // A helper in a session of its own that ignores the polite signals, like its parent.
  const std::string stubborn =
      R"js(["python3","-c","import signal,time\nsignal.signal(signal.SIGTERM,signal.SIG_IGN)\n)js"
      R"js(signal.signal(signal.SIGHUP,signal.SIG_IGN)\ntime.sleep(1000)"])js";
  script.Initialize(R"({"loadSession":true,"sessionCapabilities":{"close":{}}})")
      .Step(R"({"ignore_signals":true})")
      .Step(R"({"spawn":)" + stubborn + R"(,"setsid":true,"pid_file":)" +
            base::json::QuoteString(pid_file) + "}")
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/close")
      // Never answers and never ends by itself, not even when its input ends.
      .Step(R"({"hang":true})");
  ScriptedAgent agent(script);
  auto s = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<pid_t> helpers = ReadPids(pid_file, 1);
  ASSERT_EQ(helpers.size(), 1u);
  const pid_t agent_pid = static_cast<pid_t>(runtime_->ProcessIDs().at("scripted"));

  // The unanswered session close ends on its own bound and leaves the session bound.
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ((*s)->SessionID(), "S1");
  EXPECT_TRUE(platform::ProcessExists(agent_pid));

  // A second close still waiting when the process is closed ends with the connection, not on
  // its bound.
  auto waiting = std::async(std::launch::async, [&] { return (*s)->Close(); });
  ASSERT_TRUE(Eventually([&] { return agent.Received("session/close").size() == 2; }));
  ASSERT_TRUE(runtime_->Close("scripted"));
  auto second = waiting.get();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), Not(HasSubstr("context deadline exceeded")));

  EXPECT_FALSE(platform::ProcessExists(agent_pid));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(helpers[0]); })) << helpers[0];
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());
}

TEST_F(RuntimeTest, AnAgentThatEndsByItselfOrMidTurn) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt")
      .Flood(300, "S1",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})")
      .Exit(1);
  ScriptedAgent agent(script);
  auto s = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(s);
  EventLog log;
  // Each update takes a while, so the agent is gone long before the last is handled.
  (*s)->OnUpdate(log.Handler("message_chunk", std::chrono::milliseconds(1)));
  auto sent = (*s)->SendMessage(TestContext(), "go");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), HasSubstr("peer disconnected"));
  // Nothing is left on the connection to answer a retry.
  EXPECT_TRUE(base::Is(sent.error(), types::kErrAgentGone)) << sent.error().Message();
  // What it said before it died is part of the turn, and all of it is delivered before the
  // failed turn returns.
  log.Seal();
  EXPECT_EQ(testing::ChunkText(log), std::string(300, 'x'));
  EXPECT_EQ(log.LateCalls(), 0);
  // The process stays stored until closed; its exit was collected meanwhile, and a non-zero
  // exit status is no close failure.
  EXPECT_EQ(runtime_->ProcessIDs().size(), 1u);
  EXPECT_TRUE(runtime_->Close("scripted"));
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());
}

// A process that has ended by itself is not handed to the next open: the agent gets a new one
// (the scripted agent runs its script again from the start).
TEST_F(RuntimeTest, AnEndedProcessIsReplacedOnTheNextOpen) {
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"S1"})").Exit(0);
  ScriptedAgent agent(script);
  auto first = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(first) << first.error().Message();
  auto* state = types::Capability<types::SharedProcessState>(first->get());
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return state->SharedProcessEnded(); }));
  const int64_t old_pid = runtime_->ProcessIDs()["scripted"];
  auto second = runtime_->OpenSession(TestContext(), agent.OpenInput("k2"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->SessionID(), "S1");
  // A process of its own (whether it is still running is a race: the script ends it at once).
  EXPECT_NE(runtime_->ProcessIDs()["scripted"], old_pid);
  EXPECT_EQ(agent.Received("initialize").size(), 2u);
}

TEST_F(RuntimeTest, CloseAllEndsEveryProcessAndRefusesNewOnes) {
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"S1"})");
  ScriptedAgent a(script, "a"), b(script, "b");
  ASSERT_TRUE(runtime_->OpenSession(TestContext(), a.OpenInput("k1")));
  ASSERT_TRUE(runtime_->OpenSession(TestContext(), b.OpenInput("k2")));
  auto pids = runtime_->ProcessIDs();
  ASSERT_EQ(pids.size(), 2u);
  runtime_->CloseAll();
  for (const auto& [name, pid] : pids) {
    EXPECT_FALSE(platform::ProcessExists(static_cast<pid_t>(pid))) << name;
  }
  EXPECT_THAT(runtime_->ProcessIDs(), IsEmpty());
  auto refused = runtime_->OpenSession(TestContext(), a.OpenInput("k3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agent runtime closed");
}

TEST_F(RuntimeTest, ContextOfTheRuntimeEndsItsProcesses) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto runtime = NewRuntime(ctx);
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"S1"})");
  ScriptedAgent agent(script);
  ASSERT_TRUE(runtime->OpenSession(TestContext(), agent.OpenInput("k1")));
  const pid_t pid = static_cast<pid_t>(runtime->ProcessIDs().at("scripted"));
  cancel();
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(pid); }));
  runtime->CloseAll();
}

TEST_F(RuntimeTest, RawToolUpdatesGoToTheDebugLogWhenTheRootAsks) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Update("S1",
              R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"read"})")
      .Update("S1", R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"TodoWrite"})")
      .Update("S1",
              R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})")
      .Update("S1",
              R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})")
      .Reply("p", R"({"stopReason":"end_turn"})");
  ScriptedAgent agent(script);
  ASSERT_TRUE(base::MkdirAll(agent.dir() + "/.velnor"));
  ASSERT_TRUE(base::WriteFile(agent.dir() + "/.velnor/debug.json", R"({"scripted": true})"));
  auto s = runtime_->OpenSession(TestContext(), agent.OpenInput("k1"));
  ASSERT_TRUE(s);
  EventLog log;
  (*s)->OnUpdate(log.Handler());
  ASSERT_TRUE((*s)->SendMessage(TestContext(), "go"));
  EXPECT_THAT(log.Types(),
              ElementsAre("tool_call", "tool_update", "message_chunk", "message_done"));
  auto text = base::ReadFile(agent.dir() + "/.velnor/sessions/k1.debug.jsonl");
  ASSERT_TRUE(text) << text.error().Message();
  // The todo tool is logged although it makes no event.
  EXPECT_EQ(*text, R"({"kind":"read","sessionUpdate":"tool_call","title":"Read","toolCallId":"t1"})"
                   "\n"
                   R"({"sessionUpdate":"tool_call","title":"TodoWrite","toolCallId":"t2"})"
                   "\n"
                   R"({"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"t1"})"
                   "\n");
}

TEST(RuntimeWithPool, OpenThroughThePoolAndKillWithHint) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Update("S1",
              R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})")
      .Stderr(R"({"code": 401,)")
      .Stderr(R"("message": "Please log in"})")
      .Expect("session/cancel")
      .Reply("p", R"({"stopReason":"cancelled"})");
  ScriptedAgent agent(script);
  std::unique_ptr<agent::Pool> owned = PoolOf(agent);
  agent::Pool& pool = *owned;
  auto s = pool.GetOrCreate(
      TestContext(), agent::OpenSessionInput{
                         .session_key = "k1", .agent_name = "scripted", .root_path = agent.dir()});
  ASSERT_TRUE(s) << s.error().Message();
  EventLog log;
  (*s)->OnUpdate(log.Handler());
  auto sent = (*s)->SendMessage(TestContext(), "go");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "Please log in");
  EXPECT_EQ(testing::ChunkText(log), "hi");
  EXPECT_EQ(pool.MemorySnapshot(true).agents.size(), 1u);

  agent::KillResult killed = pool.KillAgentProcess("scripted");
  EXPECT_TRUE(killed.ok);
  EXPECT_EQ(killed.hint, "Please log in");
  pool.CloseAll();
}

// The pool does not hand out a session whose agent process has ended: the next acquisition of
// the key opens a new session on a new process (the scripted agent runs its script again).
TEST(RuntimeWithPool, ASessionOfAnEndedProcessIsReplacedOnTheNextAcquisition) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p")
      .Reply("p", R"({"stopReason":"end_turn"})")
      .Exit(0);
  ScriptedAgent agent(script);
  std::unique_ptr<agent::Pool> owned = PoolOf(agent);
  agent::Pool& pool = *owned;
  const agent::OpenSessionInput open{
      .session_key = "k1", .agent_name = "scripted", .root_path = agent.dir()};
  auto first = pool.GetOrCreate(TestContext(), open);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->SendMessage(TestContext(), "go"));
  auto* state = types::Capability<types::SharedProcessState>(first->get());
  ASSERT_TRUE(testutil::Eventually([&] { return state->SharedProcessEnded(); }));
  // The caller's binding is empty here; the pool resumes the agent's own session id.
  auto second = pool.GetOrCreate(TestContext(), open);
  ASSERT_FALSE(second.has_value() && second->get() == first->get());
  EXPECT_EQ(agent.Received("initialize").size(), 2u);
  pool.CloseAll();
}

TEST(RuntimeWithPool, AnAgentThatNeverAnswersInitializeHoldsUpNobody) {
  auto dir = base::TempDir::Create("velnor-acp-silent-");
  ASSERT_TRUE(dir);
  const std::string pid_file = dir->path() + "/pids";
  Script script;
  // Each process of the agent leaves a helper behind in its tree, then never answers.
  script.Expect("initialize")
      .Step(R"({"spawn":["sleep","1000"],"pid_file":)" + base::json::QuoteString(pid_file) + "}")
      .Step(R"({"hang":true})");
  ScriptedAgent agent(script);
  std::unique_ptr<agent::Pool> owned = PoolOf(agent);
  agent::Pool& pool = *owned;
  using Opened = std::future<base::Result<agent::SessionPtr>>;
  Opened chat, probe, other;
  // Whatever fails below, the pool's end releases every open before the futures are waited on.
  struct Shutdown {
    agent::Pool& pool;
    ~Shutdown() { pool.CloseAll(); }
  } shutdown{pool};
  auto open = [&](std::string key, const base::Context& ctx) {
    return std::async(std::launch::async, [&pool, &agent, key, ctx] {
      return pool.GetOrCreate(
          ctx, agent::OpenSessionInput{
                   .session_key = key, .agent_name = "scripted", .root_path = agent.dir()});
    });
  };
  auto [chat_ctx, cancel_chat] = base::WithCancel(TestContext());
  auto [probe_ctx, cancel_probe] = base::WithCancel(TestContext());

  chat = open("scripted-chat1", chat_ctx);
  ASSERT_TRUE(Eventually([&] { return agent.Received("initialize").size() == 1; }));
  // Another open of the agent, the prober's say, reaches the agent while the first still waits.
  probe = open("probe-scripted", probe_ctx);
  ASSERT_TRUE(Eventually([&] { return agent.Received("initialize").size() == 2; }));
  // Both have started their helpers before the second is ended.
  ASSERT_EQ(ReadPids(pid_file, 2).size(), 2u);

  // The caller's context ends its open.
  cancel_probe();
  ASSERT_EQ(probe.wait_for(testing::kWait), std::future_status::ready);
  auto probed = probe.get();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "context canceled");

  // A kill ends the opens still waiting, and their processes go with everything they started.
  other = open("scripted-chat2", TestContext());
  ASSERT_TRUE(Eventually([&] { return agent.Received("initialize").size() == 3; }));
  std::vector<pid_t> helpers = ReadPids(pid_file, 3);
  ASSERT_EQ(helpers.size(), 3u);
  auto killed = std::async(std::launch::async, [&] { return pool.KillAgentProcess("scripted"); });
  ASSERT_EQ(killed.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_FALSE(killed.get().ok);  // no hint: the agent said nothing on its way out
  for (Opened* f : {&chat, &other}) {
    ASSERT_EQ(f->wait_for(testing::kWait), std::future_status::ready);
    auto s = f->get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "agent process closed before it answered initialize");
  }
  for (pid_t h : helpers) {
    EXPECT_TRUE(Eventually([&] { return !platform::ProcessExists(h); })) << h;
  }
  EXPECT_EQ(pool.Get("scripted-chat1"), nullptr);
}

}  // namespace
}  // namespace velnor::agent::acp
