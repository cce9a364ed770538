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
#include "server/internal/api/usecase/internal/internal.h"
#include "server/internal/api/usecase/service.h"
#include "server/internal/api/usecase/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "testing/testutil/eventually.h"

namespace velnor::api::usecase {
namespace {

namespace types = agent::types;
using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;

// The update body for one piece of reply text. QuoteString supplies the quotes and escaping, so
// the text may hold any character without breaking the JSON around it.
std::string Chunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

// A root with its real session store, a registry over it, and a real pool whose ACP runtime
// runs the scripted agent as agent "scripted", its scenario made for the root's directory.
struct ACPChat {
  // Each step feeds the next: the directories exist before the store opens on them, the scenario
  // needs root_dir, the agent's definition takes its command and arguments from the scripted
  // agent, and the service comes last, over a registry that already points at the pool.
  explicit ACPChat(const std::function<Script(const std::string& root_dir)>& scenario) {
    auto made = base::TempDir::Create("velnor-usecase-acp-");
    EXPECT_TRUE(made);
    dir.emplace(std::move(*made));
    root_dir = base::paths::Join({dir->path(), "proj"});
    home = base::paths::Join({dir->path(), "home"});
    state = base::paths::Join({dir->path(), "state"});
    for (const auto& d : {root_dir, home, state}) EXPECT_TRUE(base::MkdirAll(d));
    root = fs::NewRootInfo("proj", "proj", root_dir);
    root.home_dir = home;
    store = session::NewManager(root, config::Environment(state, home));
    registry.emplace(root, store);
    registry->with_watcher = false;
    acp_agent.emplace(scenario(root_dir));
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "scripted",
                                    .command = acp_agent->command(),
                                    .protocol = "acp",
                                    .args = acp_agent->args()}};
    agent::Runtimes runtimes;
    agent::acp::RegisterRuntime(&runtimes);
    pool.emplace(std::move(cfg), std::move(runtimes));
    registry->pool = &*pool;
    svc.emplace(&*registry);
  }
  // Members go in reverse order, so acp_agent would be destroyed before the pool. Closing the pool
  // first ends its sessions while the scripted agent still exists.
  ~ACPChat() { pool->CloseAll(); }

  // A new chat session of the agent.
  std::string NewSession() {
    auto created = store->Create(base::Background(),
                                 session::CreateInput{.type = "chat", .agent = "scripted"});
    // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function with a
    // result. After a failed create the key is "".
    EXPECT_TRUE(created);
    return created ? (*created)->key : "";
  }

  // Declared first and so destroyed last: the store, pool and agent below work under this
  // directory.
  std::optional<base::TempDir> dir;
  std::string root_dir, home, state;
  fs::RootInfo root;
  std::shared_ptr<session::Manager> store;
  std::optional<testing::FakeRegistry> registry;
  std::optional<agent::Pool> pool;
  std::optional<ScriptedAgent> acp_agent;
  std::optional<Service> svc;
};

TEST(ChatTurnACP, TurnsThroughTheRuntimeAreStoredOnDisk) {
  // Set inside the scenario, because the root's path is known only once the fixture has made it.
  // The test only names the file and never writes it.
  std::string file;
  ACPChat chat([&](const std::string& root_dir) {
    file = base::paths::Join({root_dir, "notes.md"});
    Script script;
    // The label given to Expect is the one Reply answers, so the updates between the two arrive
    // while that prompt's turn is still open.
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
    return script;
  });
  Service& svc = *chat.svc;
  agent::Pool& pool = *chat.pool;
  ScriptedAgent& acp_agent = *chat.acp_agent;
  const fs::RootInfo& root = chat.root;
  const std::string& state = chat.state;
  const std::string& home = chat.home;
  const std::string key = chat.NewSession();

  // The callback may run on another thread than the test's, so both sides lock. Each input
  // captures these two by reference, and they must outlive the turns.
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
    // Five updates give the first five kinds; message_done has no update in the script and marks
    // the end of the turn.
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
  // The fixture's destructor closes the pool again, so CloseAll must bear a second call.
  pool.CloseAll();

  // The agent saw both prompts in one session.
  auto prompts = acp_agent.Received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // Two prompts but one session/new: a second turn that opened its own session would make this 2.
  EXPECT_EQ(acp_agent.Received("session/new").size(), 1u);
  for (auto& p : prompts) {
    // Boost.JSON's operator[] on an object inserts null for an absent key, so a prompt without a
    // sessionId fails the comparison instead of throwing.
    EXPECT_EQ(base::json::Write(p["params"].as_object()["sessionId"]), R"("S1")");
  }
  // A search, not an equality, because the prompt sent may carry more than the user's words.
  EXPECT_NE(base::json::Write(prompts[0]["params"]).find("read the notes"), std::string::npos);

  // A fresh store reads what reached the disk.
  auto fresh = session::NewManager(root, config::Environment(state, home));
  auto got = fresh->Get(base::Background(), key);
  ASSERT_TRUE(got) << got.error().Message();
  const session::SessionPtr s = *got;
  // Two turns of one user and one agent exchange each: even indexes hold the user's, odd ones the
  // agent's.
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
  // Equal to the exchange count after the second turn: the agent has seen the whole history.
  EXPECT_EQ((*binding)->agent_ctx_seq, 4);
  auto aux = fresh->GetExchangeAux(base::Background(), key, 0);
  ASSERT_TRUE(aux);
  // Records are keyed by exchange number, and the first reply is 0 earlier exchanges plus 2. The
  // tool call and its update end up as one record.
  ASSERT_EQ((*aux)[2].size(), 1u);
  ASSERT_TRUE((*aux)[2][0].tool_call.has_value());
  EXPECT_EQ((*aux)[2][0].tool_call->call_id, "t1");
  // The agent's "completed" is stored as "complete".
  EXPECT_EQ((*aux)[2][0].tool_call->status, "complete");
  EXPECT_FALSE(SessionTurnActive("proj", key));
}

TEST(ChatTurnACP, ACancelEndsATurnWhoseAgentNeverAnswersInitialize) {
  ACPChat chat([](const std::string&) {
    Script script;
    // No label and no reply: the turn stays stuck opening its agent session, before any prompt
    // could be sent.
    script.Expect("initialize").Step(R"({"hang":true})");
    return script;
  });
  const std::string key = chat.NewSession();
  SendMessageInput in;
  in.root_id = "proj";
  in.key = key;
  in.agent = "scripted";
  in.content = "hello";
  std::future<base::Status> turn;
  // Whatever fails below, the pool's end releases the turn before what it uses goes.
  struct Release {
    // Declared after chat, in and turn, so its destructor runs before theirs. When an ASSERT
    // returns early, closing the pool lets the hung turn end; otherwise the future of std::async
    // would block in its own destructor.
    ACPChat& chat;
    std::future<base::Status>& turn;
    ~Release() {
      chat.pool->CloseAll();
      // False before the launch and after get(), when waiting would be undefined.
      if (turn.valid()) turn.wait();
    }
  } release{chat, turn};
  // The explicit policy forces a thread; a deferred task would not start until get(), and the wait
  // below would never see the turn.
  turn = std::async(std::launch::async,
                    [&] { return chat.svc->SendMessage(agent::acp::testing::TestContext(), in); });
  // Both conditions matter: the agent has the request, so the turn is really hanging, and the turn
  // is registered, so the cancel has something to find.
  ASSERT_TRUE(testutil::Eventually([&] {
    return chat.acp_agent->Received("initialize").size() == 1 && SessionTurnActive("proj", key);
  }));
  ASSERT_TRUE(chat.svc->CancelSessionTurn(base::Background(), "proj", key));
  // A bounded wait, so that a cancel without effect fails here rather than blocking in get().
  ASSERT_EQ(turn.wait_for(agent::acp::testing::kWait), std::future_status::ready);
  auto sent = turn.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(internal::IsCanceledTurnError(sent.error())) << sent.error().Message();
  EXPECT_FALSE(SessionTurnActive("proj", key));
  // The pool key is the agent, "-" and the session key, as in "scripted-<key>". The canceled
  // opening must leave no entry under it.
  EXPECT_EQ(chat.pool->Get(internal::AgentPoolSessionKey(key, "scripted")), nullptr);
}

}  // namespace
}  // namespace velnor::api::usecase
