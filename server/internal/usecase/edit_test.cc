// Editing the last message over a real store (with injected failures in its journalled cut) and
// a real pool, with a scripted importer as the fork-point source.
#include <gtest/gtest.h>

#include <string>

#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;

// Message i is stored at kT0 plus i seconds, so a test can work out the timestamp of a message
// from its number.
const base::Time kT0 = base::Time::FromUnix(1'800'000'000);

// The store asks a fault hook at each named step of the cut, and the hook fails the step that
// fail_step_ names. Tests compare Reads() before and after a call to see whether the session
// changed.
class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is built by a member initialiser, which cannot assert, so its state is checked
    // here before first use.
    ASSERT_TRUE(ws_.ok());
    ws_.registry->importers["claude"] = importer_;
  }
  // user 1, reply 2, user 3 (the last of them as given), bound to "ext-1".
  std::string Conversation(const std::string& agent, int messages = 3) {
    const std::string key = ws_.NewSession(agent);
    for (int i = 1; i <= messages; ++i) {
      // Odd numbers are user messages and even ones are replies, so content, role and seq all
      // follow from i.
      session::ExchangeInput in{
          .role = i % 2 ? "user" : "agent", .content = "m" + std::to_string(i), .agent = agent};
      // Only user messages carry these settings; the edit must pass them on to the session it
      // opens.
      if (i % 2) {
        in.mode = "plan";
        in.effort = "high";
        in.fast_service = "on";
      }
      EXPECT_TRUE(ws_.store->AddExchangeForAgentAt(base::Background(), key, in,
                                                   kT0.Add(std::chrono::seconds(i))));
    }
    // Binds the agent to "ext-1" with the number of the last message as its context position.
    EXPECT_TRUE(ws_.store->UpdateAgentState(base::Background(), key, agent, messages, "ext-1"));
    return key;
  }
  // seq is what the client claims, while at picks the message whose content and time are sent.
  // Target(key, 0, 3) thus describes message 3 without naming its seq.
  EditTarget Target(const std::string& key, int64_t seq, int at) {
    return {.root_id = "proj",
            .key = key,
            .seq = seq,
            .original_content = "m" + std::to_string(at),
            .original_timestamp = kT0.Add(std::chrono::seconds(at))};
  }
  // What a reader sees of the session.
  std::string Reads(const std::string& key) {
    // Gives one comparable line, such as "rev=1 1:m1 2:m2 bound=claude-thread-2@2". The binding is
    // looked up for "claude" alone, so other agents' bindings do not show.
    session::SessionPtr s = ws_.Stored(key);
    std::string out = "rev=" + std::to_string(s->history_revision);
    for (const auto& e : s->exchanges) out += " " + std::to_string(e.seq) + ":" + e.content;
    auto b = ws_.store->FindAgentBinding(base::Background(), key, "claude");
    if (b && *b)
      out += " bound=" + (*b)->agent_session_id + "@" + std::to_string((*b)->agent_ctx_seq);
    return out;
  }
  std::vector<std::string> OpenedKeys() {
    // The scripted runtime's inputs are guarded by its mutex; the keys are copied out in the order
    // of opening, so callers need no lock.
    std::lock_guard lock(ws_.runtimes.claude->mu);
    std::vector<std::string> out;
    for (const auto& in : ws_.runtimes.claude->inputs) out.push_back(in.session_key);
    return out;
  }

  // Declared ahead of ws_, whose hook reads it through this, so that it exists before the hook can
  // run and outlives it.
  std::string fail_step_;
  testing::Workspace ws_{
      testing::TestAgents(),
      {session::Manager::WithFaultHook([this](std::string_view step) -> base::Status {
        if (step == fail_step_) return base::Unexpected(base::NewError("injected"));
        return {};
      })}};
  // Takes its registry from ws_ and so must be declared after it.
  Service svc_{ws_.registry.get()};
  std::shared_ptr<testing::ScriptedImporter> importer_ =
      std::make_shared<testing::ScriptedImporter>();
};

TEST_F(EditTest, CutsTheHistoryAndForksTheReplyBefore) {
  const std::string key = Conversation("claude");
  // The session's pooled agent session of the old conversation.
  ASSERT_TRUE(ws_.pool->GetOrCreate(base::Background(),
                                    {.session_key = "claude-" + key, .agent_name = "claude"}));
  // The seq is left open here: content and timestamp alone identify message 3.
  auto edited = svc_.PrepareEditedSession(base::Background(), Target(key, 0, 3));
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  EXPECT_EQ(edited->exchange.seq, 3);
  EXPECT_EQ(edited->exchange.agent, "claude");
  EXPECT_EQ(edited->exchange.mode, "plan");
  EXPECT_EQ(edited->session->history_revision, 1);
  // Message 3 is gone and the revision went up by one. The binding moved from "ext-1" to the
  // second session opened, with the reply's seq 2 as its context position.
  EXPECT_EQ(Reads(key), "rev=1 1:m1 2:m2 bound=claude-thread-2@2");
  ASSERT_EQ(importer_->forks.size(), 1u);
  // The index counts the agent's turns, not messages: the reply with seq 2 is its first turn.
  EXPECT_EQ(importer_->forks[0].agent_turn_index, 1);
  EXPECT_EQ(importer_->forks[0].agent_session_id, "ext-1");
  EXPECT_EQ(importer_->forks[0].root_path, ws_.root_dir);
  std::vector<std::string> keys = OpenedKeys();
  // The first key is the conversation's pooled session opened above, the second the temporary
  // fork.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[1].starts_with("edit-" + key + "-")) << keys[1];
  {
    std::lock_guard lock(ws_.runtimes.claude->mu);
    const auto& in = ws_.runtimes.claude->inputs[1];
    // The fork point from the importer and the edited message's effort both reach the call that
    // opens the session.
    EXPECT_EQ(in.fork_claude_message_uuid, "uuid-turn-1");
    EXPECT_EQ(in.effort, "high");
  }
  // The temporary session and the old conversation's session are closed.
  EXPECT_EQ(ws_.pool->Get(keys[1]), nullptr);
  EXPECT_EQ(ws_.pool->Get("claude-" + key), nullptr);
}

// Covers the two ways that ask the importer for no fork point: no earlier reply, and an ACP agent.
TEST_F(EditTest, FirstMessageAndACPAgents) {
  const std::string first = Conversation("claude", 1);
  auto edited = svc_.PrepareEditedSession(base::Background(), Target(first, 1, 1));
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  EXPECT_EQ(Reads(first), "rev=1");  // no reply before it: no binding, nothing opened
  EXPECT_TRUE(OpenedKeys().empty());
  EXPECT_TRUE(importer_->forks.empty());

  const std::string acp = Conversation("gemini");
  auto acp_edit = svc_.PrepareEditedSession(base::Background(), Target(acp, 3, 3));
  ASSERT_TRUE(acp_edit.has_value()) << acp_edit.error().Message();
  auto b = ws_.store->FindAgentBinding(base::Background(), acp, "gemini");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->agent_session_id, "acp-thread-1");
  // The new session has seen none of the conversation, so its position is 0 although two messages
  // remain before the edit.
  EXPECT_EQ((*b)->agent_ctx_seq, 0);
  EXPECT_TRUE(importer_->forks.empty());
}

TEST_F(EditTest, WorksInTheSessionsWorktree) {
  const std::string key = Conversation("claude");
  const std::string wt = ws_.tmp->path() + "/wt";
  ASSERT_TRUE(ws_.store->RecordRelatedWorktree(base::Background(), key, "proj", wt, "b", "h"));
  ASSERT_TRUE(svc_.PrepareEditedSession(base::Background(), Target(key, 3, 3)));
  // The worktree must reach both the fork-point lookup and the opened session; checking one would
  // miss a mismatch between them.
  EXPECT_EQ(importer_->forks.at(0).root_path, wt);
  std::lock_guard lock(ws_.runtimes.claude->mu);
  EXPECT_EQ(ws_.runtimes.claude->inputs.at(0).root_path, wt);
}

// A failure at any step leaves the session reading as before and no temporary session open.
TEST_F(EditTest, FailuresChangeNothing) {
  const std::string key = Conversation("claude");
  const std::string before = Reads(key);
  // arrange runs just before its call, and what it sets stays for later cases. The two stale rows
  // differ from message 3 by one trailing blank and by one nanosecond, so the comparison has to be
  // exact.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    EditTarget target;
    std::string error;
  } cases[] = {
      {"stale content",
       [] {},
       {.root_id = "proj",
        .key = key,
        .seq = 3,
        .original_content = "m3 ",
        .original_timestamp = kT0.Add(std::chrono::seconds(3))},
       "only the latest unchanged user message can be edited; reload the session"},
      {"stale time",
       [] {},
       {.root_id = "proj",
        .key = key,
        .seq = 3,
        .original_content = "m3",
        .original_timestamp = kT0.Add(std::chrono::seconds(3) + std::chrono::nanoseconds(1))},
       "only the latest unchanged user message can be edited; reload the session"},
      {"fork point",
       [&] { importer_->fail_fork = base::NewError("claude message uuid not found"); },
       Target(key, 3, 3), "claude message uuid not found"},
      {"open",
       [&] {
         // Clears the previous case's failure, which would otherwise end the call before it came
         // to open a session.
         importer_->fail_fork = {};
         ws_.runtimes.claude->opener.FailOpens(1);
       },
       Target(key, 3, 3), ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = svc_.PrepareEditedSession(base::Background(), c.target);
    ASSERT_FALSE(got.has_value()) << c.name;
    // An empty expected text means that any error will do, as for the failed open.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(Reads(key), before) << c.name;
  }
  // These steps belong to the store's cut, after the fork has been opened, so each round also has
  // a temporary session to close.
  for (std::string_view step :
       {"edit.journal_insert", "edit.begin", "edit.update_session", "edit.delete_bindings",
        "edit.insert_binding", "edit.write_aux", "edit.write_history", "edit.commit"}) {
    fail_step_ = std::string(step);
    auto got = svc_.PrepareEditedSession(base::Background(), Target(key, 3, 3));
    ASSERT_FALSE(got.has_value()) << step;
    // Cleared before the session is read back, so the injected failure is confined to the edit.
    fail_step_.clear();
    EXPECT_EQ(Reads(key), before) << step;
  }
  for (const std::string& k : OpenedKeys()) EXPECT_EQ(ws_.pool->Get(k), nullptr) << k;
  // The same target still works after all these failures, so none of them used up or altered the
  // message.
  EXPECT_TRUE(svc_.PrepareEditedSession(base::Background(), Target(key, 3, 3)).has_value());
}

TEST(EditTarget, OnlyTheLatestUnchangedUserMessage) {
  session::Session s{.type = "chat"};
  s.exchanges = std::vector<session::Exchange>{
      {.seq = 1, .role = "user", .content = "a", .timestamp = kT0},
      {.seq = 2, .role = "agent", .content = "b"},
  };
  // The latest user message is found although a reply follows it.
  EXPECT_TRUE(
      ValidateEditTarget(&s, {.seq = 0, .original_content = "a", .original_timestamp = kT0}));
  // seq 2 names the reply, so it is refused even though content and time match the user message.
  EXPECT_FALSE(
      ValidateEditTarget(&s, {.seq = 2, .original_content = "a", .original_timestamp = kT0}));
  // The copies differ from the valid session in one field each, so the refusal can come only from
  // that field.
  session::Session command = s;
  command.type = "command";
  session::Session closed = s;
  closed.closed_at = kT0;
  session::Session replies{.type = "chat"};
  replies.exchanges = std::vector<session::Exchange>{{.seq = 1, .role = "agent"}};
  struct Case {
    const session::Session* s;
    std::string error;
  } cases[] = {{nullptr, "editing requires an open chat session"},
               {&command, "editing requires an open chat session"},
               {&closed, "editing requires an open chat session"},
               {&replies, "user message not found"}};
  for (const auto& c : cases) {
    auto got = ValidateEditTarget(c.s, {.original_content = "a", .original_timestamp = kT0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(EditTest, InterruptAsksTheRunningTurnsAgent) {
  // No turn is registered under this key, and that counts as success.
  EXPECT_TRUE(svc_.InterruptSessionForEdit("proj", "none"));
  auto live =
      ws_.pool->GetOrCreate(base::Background(), {.session_key = "k", .agent_name = "claude"});
  ASSERT_TRUE(live.has_value());
  // Registers a turn without an agent session, the state in which there is nothing to cancel yet.
  ws_.registry->Turns()->Register("proj", "k", [] {});
  EXPECT_TRUE(svc_.InterruptSessionForEdit("proj", "k"));  // no agent session yet
  ws_.registry->Turns()->SetSession("proj", "k", *live);
  EXPECT_TRUE(svc_.InterruptSessionForEdit("proj", "k"));
  ws_.registry->Turns()->Unregister("proj", "k");
  // Of the three calls only the last found an agent session, so exactly one cancel is expected.
  EXPECT_EQ(testing::AsScripted(*live)->cancels(), 1);
}

}  // namespace
}  // namespace velnor::usecase
