// The Codex runtime against the scripted stand-in app server: one client per agent name, the
// child's environment and arguments, forks, closing, the pool's way in, and rate limits.
#include "server/internal/agent/codex/runtime.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/codex/internal/rate_limits.h"
#include "server/internal/agent/codex/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent::codex {
namespace {

namespace bj = boost::json;
using acp::testing::ChunkText;
using acp::testing::EventLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeAgents;
using ::testing::IsEmpty;
using testing::TestContext;

// Gives the arguments of a running child from Linux's /proc, or an empty list when the file cannot
// be read.
std::vector<std::string> CmdLine(int64_t pid) {
  auto raw = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return {};
  // The length is given because a view built from the bare literal would stop at the NUL and be
  // empty.
  std::vector<std::string> out = base::Split(*raw, std::string_view("\0", 1));
  // Each argument ends in a NUL, so "a\0b\0" splits into "a", "b" and an empty tail, which is
  // dropped.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Follows the client map through its whole life: refused open, shared use, close by name,
// reopening and CloseAll. Process ids serve as the evidence, since they show how many app servers
// really run.
TEST(CodexRuntime, OneClientPerAgentNameSharedByItsSessions) {
  FakeAgents agents;
  auto rt = agents.runtime();
  auto none = rt->OpenSession(TestContext(), agents.Open(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "session key required");
  EXPECT_THAT(rt->ProcessIDs(), IsEmpty());

  auto a1 = rt->OpenSession(TestContext(), agents.Open("codex-1"));
  auto a2 = rt->OpenSession(TestContext(), agents.Open("codex-2"));
  // The second argument is the agent name. The two sessions above use the default, "codex", so
  // three sessions should lead to two clients.
  auto b1 = rt->OpenSession(TestContext(), agents.Open("other-1", "other"));
  ASSERT_TRUE(a1 && a2 && b1);
  // Opening sends nothing, so no app server has started yet.
  EXPECT_THAT(rt->ProcessIDs(), IsEmpty());
  ASSERT_TRUE((*a1)->SendMessage(TestContext(), "hello"));
  ASSERT_TRUE((*a2)->SendMessage(TestContext(), "hello"));
  auto pids = rt->ProcessIDs();
  // Two sessions have each sent a message, yet one process exists.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ((*a1)->SessionID(), "thr_1");
  EXPECT_EQ((*a2)->SessionID(), "thr_2");  // the same app server counts its threads on
  ASSERT_TRUE((*b1)->SendMessage(TestContext(), "hello"));
  pids = rt->ProcessIDs();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids["codex"], pids["other"]);
  // The app server keeps its threads only as long as they are in use.
  const std::vector<std::string> argv = CmdLine(pids["codex"]);
  // Guards the iterator arithmetic below, which needs at least two elements; it also stops the
  // test if /proc gave nothing.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"-c", "thread_unload_delay_secs=0"}));

  ASSERT_TRUE(rt->Close("codex"));
  EXPECT_TRUE(rt->Close("codex"));  // none left: no error
  // Closing one agent must leave the other agent's process running.
  EXPECT_THAT(rt->ProcessIDs(), ElementsAre(::testing::Key("other")));
  // A later open makes a new client.
  auto a3 = rt->OpenSession(TestContext(), agents.Open("codex-3"));
  ASSERT_TRUE(a3);
  ASSERT_TRUE((*a3)->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(rt->ProcessIDs().size(), 2u);
  rt->CloseAll();
  EXPECT_THAT(rt->ProcessIDs(), IsEmpty());
}

// Checks three layers by the child's own dump: a variable only the service has, one only the agent
// has, and one both set, where the agent's value has to win.
TEST(CodexRuntime, TheAgentsVariablesAreLaidOverTheServicesEnvironment) {
  FakeAgents agents({{"VELNOR_SERVICE_ONLY", "svc"}, {"VELNOR_BOTH", "service"}});
  agent::CodexRuntimeOpenInput in =
      agents.Open("codex-1", "codex", {"--env-dump", agents.dir() + "/env.json"});
  in.env = {{"VELNOR_AGENT_ONLY", "agent"}, {"VELNOR_BOTH", "agent"}};
  auto s = agents.runtime()->OpenSession(TestContext(), in);
  ASSERT_TRUE(s);
  // The app server starts with the first message, so the dump file can be read only after this
  // call.
  ASSERT_TRUE((*s)->SendMessage(TestContext(), "hello"));
  auto text = base::ReadFile(agents.dir() + "/env.json");
  ASSERT_TRUE(text);
  bj::object env = *base::json::ParseObject(*text);
  EXPECT_EQ(env.at("VELNOR_AGENT_ONLY").as_string(), "agent");
  EXPECT_EQ(env.at("VELNOR_BOTH").as_string(), "agent");
  EXPECT_EQ(env.at("VELNOR_SERVICE_ONLY").as_string(), "svc");
  EXPECT_EQ(env.at("HOME").as_string(), agents.dir());
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_EQ(env.at("CODEX_INTERNAL_ORIGINATOR_OVERRIDE").as_string(), "codex_cli_rs");
  // The test process's own variables stay out unless the service's environment has them.
  int checked = 0;
  for (const std::string& e : platform::Environ()) {
    const std::string key = e.substr(0, e.find('='));
    // Passes over names the service's environment has itself, and names that a shell or pyenv may
    // add on the way to the child; finding those would not prove a leak.
    if (agents.env().Lookup(key) || key.starts_with("PYENV") || key == "PWD" || key == "SHLVL" ||
        key == "_") {
      continue;
    }
    EXPECT_FALSE(env.contains(key)) << key;
    ++checked;
  }
  // Without this count the loop could skip every variable and the test would pass having compared
  // nothing.
  EXPECT_GT(checked, 0);
}

// Goes through the three branches of OpenSession in their order of precedence: fork, resume, new
// thread.
TEST(CodexRuntime, ForkAndResumeChooseTheThread) {
  FakeAgents agents;
  agent::CodexRuntimeOpenInput in = agents.Open("codex-1");
  in.fork_agent_session_id = " thr_src ";
  in.fork_codex_user_ordinal = 1;
  // Set together with the fork source to show that the fork wins; the expected id is fork_1, not
  // this one.
  in.agent_session_id = "thr_ignored";
  auto forked = agents.runtime()->OpenSession(TestContext(), in);
  ASSERT_TRUE(forked) << forked.error().Message();
  // The fork's id is known straight after opening, because forking is the one case where
  // OpenSession itself talks to the app server.
  EXPECT_EQ((*forked)->SessionID(), "fork_1");
  auto forks = agents.Received("codex", "thread/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].at("params").at("threadId").as_string(), "thr_src");
  auto rollbacks = agents.Received("codex", "thread/rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  // The ordinal does not travel in the fork request: the cut arrives as a separate rollback, here
  // ordinal 1 as two turns to drop.
  EXPECT_EQ(rollbacks[0].at("params").at("numTurns").as_int64(), 2);

  agent::CodexRuntimeOpenInput resume = agents.Open("codex-2");
  resume.agent_session_id = " thr_old ";
  auto resumed = agents.runtime()->OpenSession(TestContext(), resume);
  ASSERT_TRUE(resumed);
  // The id comes from the input, trimmed, before the app server has been asked anything.
  EXPECT_EQ((*resumed)->SessionID(), "thr_old");
  // Resuming is lazy: the thread/resume request goes out with the first message, so the log is
  // checked after it.
  ASSERT_TRUE((*resumed)->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(agents.Received("codex", "thread/resume").at(0).at("params").at("threadId").as_string(),
            "thr_old");

  agent::CodexRuntimeOpenInput blank = agents.Open("codex-3");
  blank.agent_session_id = "   ";
  auto fresh = agents.runtime()->OpenSession(TestContext(), blank);
  ASSERT_TRUE(fresh);
  // Three spaces trim to nothing, so a new thread is started, and it has no id before its first
  // turn.
  EXPECT_EQ((*fresh)->SessionID(), "");
}

// Opening succeeds even though the server cannot start, because nothing is sent yet. Both messages
// go through one session and so one client; replacing a dead client happens in GetOrCreateClient,
// which runs on open and not on send. The second failure must therefore read like the first.
TEST(CodexRuntime, AClientWhoseAppServerCannotStartKeepsFailing) {
  FakeAgents agents;
  agent::CodexRuntimeOpenInput in = agents.Open("codex-1", "codex", {"--fail-init"});
  auto s = agents.runtime()->OpenSession(TestContext(), in);
  ASSERT_TRUE(s);
  base::Status first = (*s)->SendMessage(TestContext(), "hello");
  ASSERT_FALSE(first);
  base::Status again = (*s)->SendMessage(TestContext(), "hello");
  ASSERT_FALSE(again);
  EXPECT_EQ(first.error().Message(), again.error().Message());
}

// Takes the route of the real program: an agent definition with the Codex protocol,
// RegisterRuntime, then the pool. A turn and a rate-limit read both have to reach the same
// runtime.
TEST(CodexRuntime, ThePoolOpensCodexAgentsThroughIt) {
  FakeAgents agents;
  agent::Config cfg;
  agent::Definition def;
  def.name = "codex";
  def.protocol = std::string(kProtocolCodex);
  def.command = testing::FakeAppServer();
  def.args = {"--log", agents.dir() + "/codex.jsonl", "--chatgpt"};
  cfg.agents.push_back(def);
  agent::Runtimes runtimes;
  RegisterRuntime(&runtimes, agents.env());
  agent::Pool pool(cfg, std::move(runtimes));
  auto s = pool.GetOrCreate(TestContext(), agent::OpenSessionInput{.session_key = "codex-c1",
                                                                   .agent_name = "codex",
                                                                   .root_path = agents.dir()});
  ASSERT_TRUE(s) << s.error().Message();
  // The handler is attached before the message is sent, so that the turn's chunks are recorded.
  EventLog log;
  (*s)->OnUpdate(log.Handler());
  ASSERT_TRUE((*s)->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(ChunkText(log), "Hello");
  auto limits = pool.CodexRateLimits(TestContext(), "codex");
  ASSERT_TRUE(limits) << limits.error().Message();
  EXPECT_TRUE(limits->uses_chatgpt_plan);
  pool.CloseAll();
}

// An app server that dies between turns is replaced on the next acquisition of the session,
// and the new one resumes the chat's thread; without that every later turn fails on the dead
// client until the agent is restarted.
TEST(CodexRuntime, ThePoolReplacesADeadAppServerAndResumesTheThread) {
  FakeAgents agents;
  agent::Config cfg;
  agent::Definition def;
  def.name = "codex";
  def.protocol = std::string(kProtocolCodex);
  def.command = testing::FakeAppServer();
  def.args = {"--log", agents.dir() + "/codex.jsonl"};
  cfg.agents.push_back(def);
  agent::Runtimes runtimes;
  // The test keeps its own reference, since the Runtimes value is moved into the pool and the pids
  // are read from the runtime directly.
  std::shared_ptr<Runtime> rt = NewRuntime(agents.env());
  runtimes.codex = rt;
  agent::Pool pool(cfg, std::move(runtimes));
  const agent::OpenSessionInput open{
      .session_key = "codex-c1", .agent_name = "codex", .root_path = agents.dir()};
  auto first = pool.GetOrCreate(TestContext(), open);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->SendMessage(TestContext(), "hello"));
  // Read after the first turn, as a new thread has no id before it.
  const std::string thread_id = (*first)->SessionID();
  const int64_t pid = rt->ProcessIDs()["codex"];
  ASSERT_GT(pid, 0);

  // SIGKILL cannot be caught, so the child gets no chance to shut down in an orderly way.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  auto* state = types::Capability<types::SharedProcessState>(first->get());
  ASSERT_NE(state, nullptr);
  // The kill returns before the client has noticed the death. Asking the pool earlier could hand
  // back the old session and make the test flaky.
  ASSERT_TRUE(testutil::Eventually([&] { return state->SharedProcessEnded(); }));

  auto second = pool.GetOrCreate(TestContext(), open);
  ASSERT_TRUE(second) << second.error().Message();
  // Comparing addresses is sound because first still holds the old session, so its memory cannot
  // have been reused.
  EXPECT_NE(second->get(), first->get());
  EventLog log;
  (*second)->OnUpdate(log.Handler());
  ASSERT_TRUE((*second)->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(ChunkText(log), "Hello");
  // The open input carries no agent_session_id, so the id can only have come from the session
  // being replaced.
  EXPECT_EQ((*second)->SessionID(), thread_id);
  EXPECT_NE(rt->ProcessIDs()["codex"], pid);
  auto resumes = agents.Received("codex", "thread/resume");
  ASSERT_FALSE(resumes.empty());
  EXPECT_EQ(base::json::LooseString(resumes.back().at("params").as_object(), "threadId"),
            thread_id);
  // The pool hands out the live session from now on.
  auto third = pool.GetOrCreate(TestContext(), open);
  ASSERT_TRUE(third);
  // Without this check a pool that opened a new session on each call would pass as well.
  EXPECT_EQ(third->get(), second->get());

  // A restart (what "restart agent" does) replaces the process at once, dead or alive.
  const int64_t second_pid = rt->ProcessIDs()["codex"];
  // No wait for the death to be noticed this time: the restart has to work in either state.
  ASSERT_EQ(::kill(static_cast<pid_t>(second_pid), SIGKILL), 0);
  (void)pool.KillAgentProcess("codex");
  // The client's entry is gone, not merely its process, so the next open creates a client.
  EXPECT_TRUE(rt->ProcessIDs().empty());
  // The chat's binding names the thread to resume, as the chat turn passes it.
  agent::OpenSessionInput reopen = open;
  reopen.agent_session_id = thread_id;
  // The replacement above has already logged a resume, so the test compares against a count taken
  // now instead of expecting one.
  const size_t resumes_before = agents.Received("codex", "thread/resume").size();
  auto fourth = pool.GetOrCreate(TestContext(), reopen);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  ASSERT_TRUE((*fourth)->SendMessage(TestContext(), "hello"));
  EXPECT_EQ(agents.Received("codex", "thread/resume").size(), resumes_before + 1);
  EXPECT_NE(rt->ProcessIDs()["codex"], second_pid);
  pool.CloseAll();
}

// A week is 7 * 24 * 60 = 10080 minutes, and the table pins the tolerance around it: 10077 and
// 10083 are accepted, 10084 is not. When both windows fit, the primary wins, as in the second row.
// In the third row neither is weekly and the secondary stands in, whereas a lone primary that does
// not fit gives no window.
TEST(CodexRateLimits, WeeklyWindowSelection) {
  auto w = [](int64_t mins) {
    return CodexRateLimitWindow{.used_percent = 1, .window_duration_mins = mins};
  };
  struct Case {
    std::optional<CodexRateLimitWindow> primary, secondary;
    std::optional<int64_t> want;
  } cases[] = {
      {w(300), w(10080), 10080},       {w(10083), w(10080), 10083},
      {w(300), w(1440), 1440},         {w(10084), std::nullopt, std::nullopt},
      {w(10077), std::nullopt, 10077},
  };
  for (const Case& c : cases) {
    auto got =
        SelectWeeklyWindow(RawRateLimitSnapshot{.primary = c.primary, .secondary = c.secondary});
    // A missing result turns into nullopt, so the row that expects no window needs no separate
    // check.
    EXPECT_EQ(got ? got->window_duration_mins : std::nullopt, c.want);
  }
}

// The raw answer holds conflicting figures on purpose. The "codex" entry of the per-limit map
// beats the top-level limits, so the result shows 7 percent and not 99, and its 300-minute window
// is passed over for the weekly one. An available count of -2 comes out as 0.
TEST(CodexRateLimits, AnswersAreNormalised) {
  RawRateLimitResponse raw;
  ASSERT_TRUE(DecodeRateLimitResponse(*base::json::Parse(R"({
    "rateLimits":{"primary":{"usedPercent":99,"windowDurationMins":10080}},
    "rateLimitsByLimitId":{"codex":{"limitId":"codex","primary":{"usedPercent":5,"windowDurationMins":300},
                                    "secondary":{"usedPercent":7,"windowDurationMins":10080,"resetsAt":1700}}},
    "rateLimitResetCredits":{"availableCount":-2,"credits":[{"id":"c1","resetType":"weekly","grantedAt":5}]}})"),
                                      &raw));
  CodexRateLimitStatus st = NormalizeRateLimitStatus(raw);
  EXPECT_EQ(
      base::json::Write(ToJson(st)),
      R"({"uses_chatgpt_plan":true,"weekly":{"used_percent":7,"window_duration_mins":10080,"resets_at":1700},)"
      R"("reset_credits":{"available_count":0,"credits":[{"id":"c1","reset_type":"weekly","granted_at":5}]}})");
  RawRateLimitResponse bad;
  base::Status st2 = DecodeRateLimitResponse(
      *base::json::Parse(R"({"rateLimits":{"primary":{"usedPercent":1.5}}})"), &bad);
  // A fractional percentage makes the decoder fail; it is not rounded.
  EXPECT_FALSE(st2);
  // Spaces and letter case in the account type are ignored, but the type alone is not enough: the
  // second argument must be true too, and an absent type gives false.
  EXPECT_FALSE(UsesChatGPTPlan(std::string(" ChatGPT "), false));
  EXPECT_TRUE(UsesChatGPTPlan(std::string(" ChatGPT "), true));
  EXPECT_FALSE(UsesChatGPTPlan(std::nullopt, true));
}

// Uses two agents, one without a plan and one with it, so that the request logs of both cases stay
// apart. The session key is empty in both inputs: reading and spending limits open no session, so
// the key check of OpenSession does not apply.
TEST(CodexRateLimits, ReadAndSpendThroughTheAgentsClient) {
  FakeAgents agents;
  auto rt = agents.runtime();
  // Without a ChatGPT plan: one request and nothing else.
  agent::CodexRuntimeOpenInput plain = agents.Open("", "plain");
  auto st = rt->ReadRateLimits(TestContext(), plain);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(base::json::Write(ToJson(*st)), R"({"uses_chatgpt_plan":false})");
  EXPECT_EQ(agents.Received("plain", "account/read").size(), 1u);
  EXPECT_EQ(agents.Received("plain", "account/read")[0].at("params").at("refreshToken"), false);
  // The limits are not requested once the account turns out to have no plan.
  EXPECT_TRUE(agents.Received("plain", "account/rateLimits/read").empty());
  auto refused = rt->ConsumeRateLimitReset(TestContext(), "k", "", plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ChatGPT plan authentication required for rate limit reset");

  ASSERT_TRUE(base::WriteFile(
      agents.dir() + "/limits.json",
      R"({"rateLimits":{"secondary":{"usedPercent":40,"windowDurationMins":10080}},)"
      R"("rateLimitResetCredits":{"availableCount":1,"credits":[]}})"));
  agent::CodexRuntimeOpenInput plus =
      agents.Open("", "plus", {"--chatgpt", "--rate-limits", agents.dir() + "/limits.json"});
  auto limits = rt->ReadRateLimits(TestContext(), plus);
  ASSERT_TRUE(limits) << limits.error().Message();
  ASSERT_TRUE(limits->weekly);
  EXPECT_EQ(limits->weekly->used_percent, 40);
  EXPECT_EQ(limits->reset_credits->available_count, 1);

  auto blank = rt->ConsumeRateLimitReset(TestContext(), "  ", "c1", plus);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "idempotency key required");
  // One read belongs to ReadRateLimits and one to the refused call, which shows that the plan was
  // checked before the blank key was rejected.
  EXPECT_EQ(agents.Received("plus", "account/read").size(), 2u);  // the plan check comes first
  // The key is trimmed to "key-1"; the credit id trims to nothing and is left out of the request,
  // as the last line shows.
  auto spent = rt->ConsumeRateLimitReset(TestContext(), " key-1 ", " ", plus);
  ASSERT_TRUE(spent) << spent.error().Message();
  EXPECT_EQ(spent->outcome, "consumed");
  EXPECT_EQ(spent->status.weekly->used_percent, 40);
  auto consumed = agents.Received("plus", "account/rateLimitResetCredit/consume");
  // One request in total: the attempt with the blank key sent no consume request.
  ASSERT_EQ(consumed.size(), 1u);
  EXPECT_EQ(base::json::Write(consumed[0].at("params")), R"({"idempotencyKey":"key-1"})");
}

}  // namespace
}  // namespace velnor::agent::codex
