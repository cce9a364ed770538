// Whole chat turns through the real pool and the real ACP runtime against the scripted ACP
// agent, with the stored session read back from disk.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <future>
#include <optional>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;

std::string Chunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

// Runs the chat's pool over the scripted agent, named "scripted".
void StartScripted(testing::DiskChat& chat, ScriptedAgent& acp_agent) {
  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "scripted",
                                  .command = acp_agent.command(),
                                  .protocol = "acp",
                                  .args = acp_agent.args()}};
  agent::Runtimes runtimes;
  agent::acp::RegisterRuntime(&runtimes);
  chat.Start(std::move(cfg), std::move(runtimes));
}

TEST(ChatTurnACP, TurnsThroughTheRuntimeAreStoredOnDisk) {
  testing::DiskChat chat;
  const std::string file = base::paths::Join({chat.root_dir(), "notes.md"});
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1",
              R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})")
      .Update("S1", Chunk("Reading "))
      .Update("S1", R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read notes",)"
                    R"("kind":"read","locations":[{"path":)" +
                        base::json::QuoteString(file) + "}]}")
      .Update("S1",
              R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})")
      .Update("S1", Chunk("done."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", Chunk("Second answer"))
      .Reply("p2", R"({"stopReason":"end_turn"})");
  ScriptedAgent acp_agent(script);
  StartScripted(chat, acp_agent);
  Service& svc = chat.svc();
  agent::Pool& pool = chat.pool();
  const std::string key = chat.NewSession("scripted");
  ASSERT_FALSE(key.empty());

  std::mutex mu;
  std::vector<types::Event> events;
  auto input = [&](std::string content) {
    SendMessageInput in;
    in.root_id = "proj";
    in.key = key;
    in.agent = "scripted";
    in.content = std::move(content);
    in.on_update = [&](const types::Event& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
    };
    return in;
  };
  auto first = svc.SendMessage(agent::acp::testing::TestContext(), input("read the notes"));
  ASSERT_TRUE(first) << first.error().Message();
  {
    std::lock_guard lock(mu);
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(e.type);
    EXPECT_EQ(kinds, (std::vector<std::string>{"thought_chunk", "message_chunk", "tool_call",
                                               "tool_update", "message_chunk", "message_done"}));
    for (const auto& e : events) EXPECT_EQ(e.session_id, "S1");
    // The tool call leaves with its root-relative path; without a status of its own it runs.
    const auto& call = std::get<types::ToolCall>(events[2].data);
    EXPECT_EQ(call.status, "running");
    ASSERT_EQ(call.locations.size(), 1u);
    EXPECT_EQ(call.locations[0].path, "notes.md");
    events.clear();
  }
  // The second turn reuses the pooled session and the agent's process.
  auto second = svc.SendMessage(agent::acp::testing::TestContext(), input("and again"));
  ASSERT_TRUE(second) << second.error().Message();
  pool.CloseAll();

  // The agent saw both prompts in one session.
  auto prompts = acp_agent.Received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(acp_agent.Received("session/new").size(), 1u);
  for (auto& p : prompts) {
    EXPECT_EQ(base::json::Write(p["params"].as_object()["sessionId"]), R"("S1")");
  }
  EXPECT_NE(base::json::Write(prompts[0]["params"]).find("read the notes"), std::string::npos);

  // A fresh store reads what reached the disk.
  auto fresh = chat.FreshStore();
  auto got = fresh->Get(base::Background(), key);
  ASSERT_TRUE(got) << got.error().Message();
  const session::SessionPtr s = *got;
  ASSERT_EQ(s->exchanges.size(), 4u);
  EXPECT_EQ(s->exchanges[0].role, "user");
  EXPECT_EQ(s->exchanges[0].content, "read the notes");
  EXPECT_EQ(s->exchanges[1].role, "agent");
  // The reply's text segments around the tool call, as the turn joins them.
  EXPECT_EQ(s->exchanges[1].content, "Reading \n\ndone.");
  EXPECT_EQ(s->exchanges[2].content, "and again");
  EXPECT_EQ(s->exchanges[3].content, "Second answer");
  auto binding = fresh->FindAgentBinding(base::Background(), key, "scripted");
  ASSERT_TRUE(binding && binding->has_value());
  EXPECT_EQ((*binding)->agent_session_id, "S1");
  EXPECT_EQ((*binding)->agent_ctx_seq, 4);
  auto aux = fresh->GetExchangeAux(base::Background(), key, 0);
  ASSERT_TRUE(aux);
  ASSERT_EQ((*aux)[2].size(), 1u);
  ASSERT_TRUE((*aux)[2][0].tool_call.has_value());
  EXPECT_EQ((*aux)[2][0].tool_call->call_id, "t1");
  EXPECT_EQ((*aux)[2][0].tool_call->status, "complete");
  EXPECT_FALSE(svc.SessionTurnActive("proj", key));
}

// An agent that answers neither the prompt nor the cancel: the cancel still ends the turn, as
// cancelled, with the user's message stored; the agent's session is not pooled any more, so the
// next turn starts afresh; and the session can then be deleted.
TEST(ChatTurnACP, AnUnconfirmedCancelEndsTheTurnAndTheSessionCanBeDeleted) {
  testing::DiskChat chat;
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("Thinking about it"))
      .Step(R"({"hang":true})");
  ScriptedAgent acp_agent(script);
  StartScripted(chat, acp_agent);
  Service& svc = chat.svc();
  agent::Pool& pool = chat.pool();
  auto store = chat.store();
  const std::string key = chat.NewSession("scripted");
  ASSERT_FALSE(key.empty());
  // The caller never gives up on its own: only a cancel or the deletion can end these turns.
  auto start_turn = [&](const std::string& session_key, std::string content) {
    SendMessageInput in;
    in.root_id = "proj";
    in.key = session_key;
    in.agent = "scripted";
    in.content = std::move(content);
    return std::async(std::launch::async,
                      [&svc, in] { return svc.SendMessage(base::Background(), in); });
  };
  auto wait_received = [&](std::string_view method, size_t n) {
    return testutil::Eventually([&] { return acp_agent.Received(method).size() >= n; },
                                agent::acp::testing::kWait);
  };

  auto turn = start_turn(key, "never answered");
  ASSERT_TRUE(wait_received("session/prompt", 1));
  ASSERT_TRUE(svc.CancelSessionTurn(base::Background(), "proj", key));
  if (turn.wait_for(agent::acp::testing::kWait) != std::future_status::ready) {
    pool.CloseAll();  // lets the hung turn go, so that the test ends
    FAIL() << "the cancelled turn did not end";
  }
  base::Status ended = turn.get();
  EXPECT_TRUE(ended) << ended.error().Message();
  EXPECT_FALSE(acp_agent.Received("session/cancel").empty());
  EXPECT_FALSE(svc.SessionTurnActive("proj", key));
  EXPECT_EQ(pool.Get(internal::AgentPoolSessionKey(key, "scripted")), nullptr);

  auto got = store->Get(base::Background(), key);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ((*got)->exchanges.size(), 2u);
  EXPECT_EQ((*got)->exchanges[0].content, "never answered");
  EXPECT_EQ((*got)->exchanges[1].content, "Thinking about it");

  // The agent's program was started afresh for the next turn (one of another session, since the
  // scenario starts every program with a new session); a cancel it ignores, followed at once by
  // the deletion of the session, ends that turn too and the deletion succeeds.
  const std::string other = chat.NewSession("scripted");
  ASSERT_FALSE(other.empty());
  auto second = start_turn(other, "second try");
  ASSERT_TRUE(wait_received("session/prompt", 2));
  EXPECT_EQ(acp_agent.Received("initialize").size(), 2u);
  ASSERT_TRUE(svc.CancelSessionTurn(base::Background(), "proj", other));
  base::Status deleted = svc.DeleteSession(base::Background(), "proj", other, false);
  EXPECT_TRUE(deleted) << deleted.error().Message();
  EXPECT_FALSE(store->Get(base::Background(), other));
  if (second.wait_for(agent::acp::testing::kWait) != std::future_status::ready) {
    pool.CloseAll();
    FAIL() << "the turn of the deleted session did not end";
  }
  ASSERT_TRUE(svc.DeleteSession(base::Background(), "proj", key, false));
  pool.CloseAll();
}

TEST(ChatTurnACP, ACancelEndsATurnWhoseAgentNeverAnswersInitialize) {
  testing::DiskChat chat;
  Script script;
  script.Expect("initialize").Step(R"({"hang":true})");
  ScriptedAgent acp_agent(script);
  StartScripted(chat, acp_agent);
  const std::string key = chat.NewSession("scripted");
  ASSERT_FALSE(key.empty());
  SendMessageInput in;
  in.root_id = "proj";
  in.key = key;
  in.agent = "scripted";
  in.content = "hello";
  std::future<base::Status> turn;
  // Whatever fails below, the pool's end releases the turn before what it uses goes.
  struct Release {
    testing::DiskChat& chat;
    std::future<base::Status>& turn;
    ~Release() {
      chat.pool().CloseAll();
      if (turn.valid()) turn.wait();
    }
  } release{chat, turn};
  turn = std::async(std::launch::async,
                    [&] { return chat.svc().SendMessage(agent::acp::testing::TestContext(), in); });
  ASSERT_TRUE(testutil::Eventually([&] {
    return acp_agent.Received("initialize").size() == 1 &&
           chat.svc().SessionTurnActive("proj", key);
  }));
  ASSERT_TRUE(chat.svc().CancelSessionTurn(base::Background(), "proj", key));
  ASSERT_EQ(turn.wait_for(agent::acp::testing::kWait), std::future_status::ready);
  auto sent = turn.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(internal::IsCanceledTurnError(sent.error())) << sent.error().Message();
  EXPECT_FALSE(chat.svc().SessionTurnActive("proj", key));
  EXPECT_EQ(chat.pool().Get(internal::AgentPoolSessionKey(key, "scripted")), nullptr);
}

}  // namespace
}  // namespace velnor::usecase
