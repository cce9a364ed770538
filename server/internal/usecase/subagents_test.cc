// Child sessions of chat turns against scripted agent sessions behind the real pool and a real
// session store: Claude subagents routed out of the parent's stream, and Codex receiver threads
// followed by background subscriptions.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "server/internal/agent/testing/testing.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::testing::Gate;
using testing::ScriptedTurn;

// Wraps a plain JSON object as the value type that ToolCall's meta takes, so callers below can
// write metadata as brace lists.
base::json::Value MetaOf(boost::json::object o) { return base::json::Value(std::move(o)); }

// A tool call made inside the subagent of parent tool use id ptu (and task id task).
types::ToolCall SubCall(std::string id, std::string ptu, std::string task = "",
                        boost::json::object extra = {}) {
  // The ids go in after extra, so they win over equal keys there. An empty id leaves its key out
  // altogether instead of storing an empty string, which lets a test refer to a subagent by one id
  // alone.
  boost::json::object meta = std::move(extra);
  if (!ptu.empty()) meta["parentToolUseId"] = ptu;
  if (!task.empty()) meta["taskId"] = task;
  return types::ToolCall{.call_id = std::move(id),
                         .title = "Read",
                         .status = "running",
                         .kind = std::string(types::kToolKindRead),
                         .meta = MetaOf(std::move(meta))};
}

// The task tool's own card, carrying the subagent's ids.
types::ToolCall TaskCard(std::string ptu, std::string task, std::string subtype,
                         std::string summary = "") {
  // Both ids and the subtype are written even when empty; only the summary is optional. The call
  // id depends on the task alone, so the started card and the notification card of task "K" are
  // the same call, "card-K", and only "task_notification" marks it complete.
  boost::json::object meta{{"parentToolUseId", ptu}, {"taskId", task}, {"subtype", subtype}};
  if (!summary.empty()) meta["summary"] = summary;
  return types::ToolCall{.call_id = "card-" + task,
                         .title = "Task",
                         .status = subtype == "task_notification" ? "complete" : "running",
                         .kind = std::string(types::kToolKindTask),
                         .raw_type = "claude_task",
                         .meta = MetaOf(std::move(meta))};
}

// Carries no metadata at all, so neither a tool use id nor a task id says which subagent it
// belongs to. The receiver has to decide from the children that are open at that moment.
types::ToolCall SubagentResult(std::string text) {
  return types::ToolCall{.call_id = "subagent-result-x",
                         .title = "helper",
                         .status = "complete",
                         .kind = std::string(types::kToolKindTask),
                         .content = {{.type = "text", .text = std::move(text)}},
                         .raw_type = "subagent_result"};
}

// A Codex call naming the threads it spawned. Receivers are passed on exactly as given, blanks
// included, and replace any "receiverThreadIds" in extra.
types::ToolCall Collab(std::string id, std::vector<std::string> receivers,
                       boost::json::object extra = {}) {
  boost::json::array ids;
  for (auto& r : receivers) ids.emplace_back(r);
  extra["receiverThreadIds"] = std::move(ids);
  return types::ToolCall{.call_id = std::move(id),
                         .title = "Spawn",
                         .status = "running",
                         .kind = std::string(types::kToolKindTask),
                         .raw_type = "collabToolCall",
                         .meta = MetaOf(std::move(extra))};
}

// A message chunk tied to a subagent by either id. An empty ptu with a task set gives a chunk that
// can be matched by its task id only.
void SubChunk(ScriptedTurn& t, std::string text, std::string ptu, std::string task = "") {
  t.Emit(std::string(types::kEventMessageChunk),
         types::MessageChunk{.content = std::move(text),
                             .parent_tool_use_id = std::move(ptu),
                             .task_id = std::move(task)});
}

// What the turn's callbacks saw, from whichever thread they came.
struct Seen {
  // Guards the three lists below. Codex subscriptions report from the background while a test is
  // already reading, so code that touches a list directly must hold this, as the thought id check
  // does.
  std::mutex mu;
  std::vector<session::SessionPtr> created;
  // One list for all children, each event paired with its child's session key, so arrival order is
  // kept and Child() filters by key.
  std::vector<std::pair<std::string, types::Event>> child_events;
  std::vector<types::Event> parent_events;

  // Returns a copy, so a test can index the result without the lock. Sessions stand in the order
  // they were announced, which tests with two children rely on.
  std::vector<session::SessionPtr> Created() {
    std::lock_guard lock(mu);
    return created;
  }
  // The texts of the child's message chunks and the number of its "message_done" events.
  std::pair<std::vector<std::string>, int> Child(const std::string& key) {
    std::lock_guard lock(mu);
    std::vector<std::string> texts;
    int done = 0;
    for (const auto& [k, ev] : child_events) {
      if (k != key) continue;
      if (const auto* c = std::get_if<types::MessageChunk>(&ev.data)) texts.push_back(c->content);
      if (ev.type == types::kEventMessageDone) ++done;
    }
    return {texts, done};
  }
  std::vector<std::string> ParentTexts() {
    std::lock_guard lock(mu);
    std::vector<std::string> texts;
    for (const auto& ev : parent_events) {
      if (const auto* c = std::get_if<types::MessageChunk>(&ev.data)) texts.push_back(c->content);
    }
    return texts;
  }
};

class SubagentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace comes first because the service is built on its registry. Codex thread support
    // is switched on before any test opens a session.
    ws_.emplace(testing::TestAgents());
    ASSERT_TRUE(ws_->ok());
    ws_->UseCodexThreads();
    svc_.emplace(ws_->registry.get());
  }

  SendMessageInput Message(const std::string& key, const std::string& agent,
                           const std::string& content) {
    // The three callbacks split what a turn reports: the parent's own events, newly created
    // children, and events of a child under its key. They capture the fixture, so background work
    // has to be finished before a test returns.
    return SendMessageInput{
        .root_id = ws_->root.id,
        .key = key,
        .agent = agent,
        .content = content,
        .on_update =
            [this](const types::Event& ev) {
              std::lock_guard lock(seen_.mu);
              seen_.parent_events.push_back(ev);
            },
        .on_sub_session_created =
            [this](const session::SessionPtr& s) {
              std::lock_guard lock(seen_.mu);
              seen_.created.push_back(s);
            },
        .on_sub_session_update =
            [this](const std::string& key, const types::Event& ev) {
              std::lock_guard lock(seen_.mu);
              seen_.child_events.emplace_back(key, ev);
            },
    };
  }

  void Send(const std::string& key, const std::string& agent, testing::Script script) {
    // The script is queued before the message goes out, so the turn finds it waiting. A failed
    // assertion here leaves only this helper, not the test that called it.
    ws_->book->Push(std::move(script));
    auto st = svc_->SendMessage(base::Background(), Message(key, agent, "go"));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::vector<std::string> Replies(const std::string& key) {
    std::vector<std::string> out;
    // One string per stored agent exchange, in order, with other roles skipped. The size of the
    // result therefore tells how many turns were stored, not just what was said.
    for (const auto& e : ws_->Stored(key)->exchanges) {
      if (e.role == "agent") out.push_back(e.content);
    }
    return out;
  }

  std::vector<session::SessionPtr> Children(const std::string& parent) {
    // Asks the store instead of the callbacks, so it shows which children were persisted. A failed
    // listing is recorded without a fatal assertion, since those cannot be used in a function that
    // returns a value.
    auto list =
        ws_->store->List(base::Background(), session::ListFilter{.parent_session_key = parent});
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<session::SessionPtr>{});
  }

  // A failed lookup and a missing binding both give an empty string, so comparing with an expected
  // id fails in either case.
  std::string BoundID(const std::string& key, const std::string& agent) {
    auto b = ws_->store->FindAgentBinding(base::Background(), key, agent);
    return b && *b ? (*b)->agent_session_id : "";
  }

  // Members are destroyed in reverse order: the service goes before the workspace whose registry
  // it uses, and seen_ goes first of all. A callback still running at that point would write to a
  // dead object.
  std::optional<testing::Workspace> ws_;
  std::optional<Service> svc_;
  Seen seen_;
};

TEST_F(SubagentsTest, ClaudeSubagentBecomesAChildSessionOutOfTheParentsStream) {
  const std::string parent = ws_->NewSession("claude");
  Send(parent, "claude", [](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", TaskCard("toolu_1", "K", "task_started"));
    SubChunk(t, "orphan", "", "K-unknown");  // only a task id nobody knows: the parent's
    t.Emit("tool_call", SubCall("c1", "toolu_1", "K", {{"taskDescription", "Find the bug"}}));
    SubChunk(t, "child says", "", "K");  // joins the child by its task id
    t.Emit("thought_chunk", types::ThoughtChunk{.content = "hmm", .parent_tool_use_id = "toolu_1"});
    // The summary is padded on purpose: the child is expected to hold it trimmed, as "Done S", and
    // to end with it before the parent's turn does.
    t.Emit("tool_update", TaskCard("toolu_1", "K", "task_notification", "  Done S  "));
    t.Chunk("parent reply");
    t.Done();
    return {};
  });

  auto created = seen_.Created();
  ASSERT_EQ(created.size(), 1u);
  const std::string child = created[0]->key;
  EXPECT_EQ(created[0]->parent_session_key, parent);
  EXPECT_EQ(created[0]->parent_tool_call_id, "toolu_1");
  EXPECT_EQ(created[0]->name, "Find the bug");
  EXPECT_EQ(Children(parent).size(), 1u);

  // The chunk and the summary land in one exchange, with a blank line between them. The thought
  // that arrived in between leaves no text here.
  EXPECT_EQ(Replies(child), std::vector<std::string>{"child says\n\nDone S"});
  auto aux = ws_->store->GetExchangeAux(base::Background(), child, 0);
  ASSERT_TRUE(aux.has_value());
  ASSERT_EQ(aux->size(), 1u);
  std::vector<std::string> kinds;
  // A record without a tool call contributes its thought text, so a stored "hmm" would show up in
  // the list and fail the comparison.
  for (const auto& rec : aux->begin()->second) {
    kinds.push_back(rec.tool_call ? rec.tool_call->call_id : rec.thought);
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"c1"});  // thoughts are not part of the compact form
  {
    std::lock_guard lock(seen_.mu);
    std::string thought_id;
    // The script sent the thought without an id. The one delivered to the child must have been
    // given one, recognisable by its prefix.
    for (const auto& [k, ev] : seen_.child_events) {
      if (const auto* th = std::get_if<types::ThoughtChunk>(&ev.data)) thought_id = th->id;
    }
    EXPECT_TRUE(thought_id.starts_with("thought-")) << thought_id;
  }
  // Once stored, the binding holds the synthetic session's id.
  EXPECT_EQ(BoundID(child, "claude"), "toolu_1");

  auto [texts, done] = seen_.Child(child);
  EXPECT_EQ(texts, (std::vector<std::string>{"child says", "Done S"}));
  EXPECT_EQ(done, 1);  // the summary's end; the turn's end adds none

  // The parent keeps its own text, the card and the summary update, and none of the child's.
  EXPECT_EQ(Replies(parent), std::vector<std::string>{"orphan\n\nparent reply"});
  EXPECT_EQ(seen_.ParentTexts(), (std::vector<std::string>{"orphan", "parent reply"}));
  auto paux = ws_->store->GetExchangeAux(base::Background(), parent, 0);
  ASSERT_TRUE(paux.has_value());
  std::vector<std::string> calls;
  // Gathers tool calls over all of the parent's exchanges. The card was sent twice under one call
  // id and counts once, and "c1" must be absent because it went to the child.
  for (const auto& [seq, recs] : *paux) {
    for (const auto& r : recs) {
      if (r.tool_call) calls.push_back(r.tool_call->call_id);
    }
  }
  EXPECT_EQ(calls, std::vector<std::string>{"card-K"});
}

TEST_F(SubagentsTest, ClaudeSubagentSpeakingInTwoTurnsKeepsOneChild) {
  const std::string parent = ws_->NewSession("claude");
  Send(parent, "claude", [](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", SubCall("c1", "toolu_9"));
    SubChunk(t, "first", "toolu_9");
    t.Done();  // the parent's end: the subagent never sent its own
    return {};
  });
  ASSERT_EQ(seen_.Created().size(), 1u);
  const std::string child = seen_.Created()[0]->key;
  EXPECT_EQ(Replies(child), std::vector<std::string>{"first"});
  EXPECT_EQ(seen_.Child(child).second, 1);  // announced by the end of the turn

  Send(parent, "claude", [](ScriptedTurn& t) -> base::Status {
    // Only the tool use id links this chunk to the child of the previous turn. The end of that
    // turn closed the child's exchange, not the child, so the text opens a second exchange in the
    // same session.
    SubChunk(t, "second", "toolu_9");
    t.Done();
    return {};
  });
  EXPECT_EQ(seen_.Created().size(), 1u);
  EXPECT_EQ(Children(parent).size(), 1u);
  EXPECT_EQ(Replies(child), (std::vector<std::string>{"first", "second"}));
  // seen_ is not reset between sends, so this is one end from each turn.
  EXPECT_EQ(seen_.Child(child).second, 2);
}

TEST_F(SubagentsTest, SubagentResultWithoutReferenceEndsTheOnlyOpenChild) {
  const std::string parent = ws_->NewSession("claude");
  Send(parent, "claude", [](ScriptedTurn& t) -> base::Status {
    // A is announced before B, so created[0] is A's child and created[1] is B's in the checks
    // below.
    SubChunk(t, "a", "toolu_A");
    SubChunk(t, "b", "toolu_B");
    t.Emit("tool_update", SubagentResult("nobody"));  // two open: ends none
    t.Emit("message_done", types::MessageDone{.parent_tool_use_id = "toolu_A"});
    SubChunk(t, "late a", "toolu_A");  // A is closed: stays with the parent
    // With A closed, B is the only child left open, so the same kind of result that was ambiguous
    // before now ends B and adds its text.
    t.Emit("tool_update", SubagentResult("B result"));
    t.Done();
    return {};
  });
  auto created = seen_.Created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(Replies(created[0]->key), std::vector<std::string>{"a"});
  // The result follows "b" directly, with no blank line, because nothing came between the two
  // texts.
  EXPECT_EQ(Replies(created[1]->key), std::vector<std::string>{"bB result"});
  EXPECT_EQ(seen_.Child(created[0]->key).second, 1);
  EXPECT_EQ(seen_.Child(created[1]->key).second, 1);
  // The ambiguous result's text, "nobody", appears in neither child and not here either.
  EXPECT_EQ(Replies(parent), std::vector<std::string>{"late a"});
}

// Events a subagent delivers while the turn is ending meet the router's and the child's locks
// (run this under ThreadSanitizer); the child is stored once whatever the timing.
TEST_F(SubagentsTest, LateSubagentEventsRaceTheEndOfTheTurn) {
  const std::string parent = ws_->NewSession("claude");
  // Declared outside the script so that the thread can outlive it and keep sending while the turn
  // ends. If a check returns early, the destructor still joins.
  std::jthread late;
  Send(parent, "claude", [&late](ScriptedTurn& t) -> base::Status {
    // Creates the child before the race starts, so it exists even if none of the late chunks
    // arrive in time.
    t.Emit("tool_call", SubCall("c1", "toolu_L"));
    // The thread takes its own copy of the turn, because the script's reference must not be used
    // once the script has returned.
    late = std::jthread([t]() mutable {
      for (int i = 0; i < 200; ++i) SubChunk(t, "x", "toolu_L");
    });
    t.Done();
    return {};
  });
  // After this no more events are sent, so the counts below are final.
  late.join();
  ASSERT_EQ(seen_.Created().size(), 1u);
  const std::string child = seen_.Created()[0]->key;
  // How many "x" chunks made it into the reply depends on timing, so only the number of exchanges
  // is checked.
  EXPECT_EQ(Replies(child).size(), 1u);
  EXPECT_EQ(seen_.Child(child).second, 1);
}

TEST(ClaudeSubagentNamesTest, FirstNonBlankCutToItsLength) {
  // The lengths sit around the limit of 48 characters: 54 is cut to 48 plus "...", while exactly
  // 48 stays whole.
  const std::string d54(54, 'd'), d48(48, 'e');
  const types::ToolCall titled{.title = "  Title  "};
  const types::ToolCall prompted{.meta = MetaOf({{"prompt", "the prompt"}})};
  // The cases walk down the order of preference: task description, the call's title, its prompt,
  // the subagent type, then the ids. Names are trimmed, and a long tool use id is cut sooner than
  // a description, to 16 characters plus "...".
  struct Case {
    internal::ClaudeSubagentRef ref;
    const types::ToolCall* call;
    std::string want;
  } cases[] = {
      {{.task_description = d54}, &titled, d54.substr(0, 48) + "..."},
      {{.task_description = d48}, nullptr, d48},
      {{.subagent_type = "explorer"}, &titled, "Title"},
      {{.subagent_type = "explorer"}, &prompted, "the prompt"},
      {{.subagent_type = " explorer "}, nullptr, "explorer"},
      {{.parent_tool_use_id = "toolu_0123456789abcdefghij"}, nullptr, "toolu_0123456789..."},
      {{.task_id = "task-1"}, nullptr, "task-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ClaudeSubagentSessionName(c.ref, c.call), c.want);
  }
  internal::ClaudeSubagentRef both{.parent_tool_use_id = " T ", .task_id = "K"};
  // Ids are trimmed and prefixed by kind, so a tool use id and a task id with the same text cannot
  // be confused. The tool key comes first.
  EXPECT_EQ(both.Keys(), (std::vector<std::string>{"tool:T", "task:K"}));
  EXPECT_FALSE(internal::ClaudeSubagentRef{.subagent_type = "x"}.HasRef());
}

// ---- Codex receiver threads ----

TEST_F(SubagentsTest, ReceiverThreadsGetChildrenWhoseEveryTurnIsStored) {
  const std::string parent = ws_->NewSession("codex");
  // Thread scripts are registered before the parent's turn, since the subscription can start as
  // soon as the call naming the thread arrives. This one plays three turns in a single
  // subscription, and only the first and third carry records.
  ws_->threads->Set("recv-1", [](ScriptedTurn& t) -> base::Status {
    t.Chunk("one");
    t.Emit("tool_call", types::ToolCall{.call_id = "r1", .status = "running", .kind = "read"});
    t.Done();
    t.Chunk("two");
    t.Done();
    t.Chunk("three");
    t.Emit("plan_update", types::PlanUpdate{.id = "p", .content = "plan"});
    t.Done();
    return {};
  });
  ws_->threads->Set("recv-2", [](ScriptedTurn& t) -> base::Status {
    t.Chunk("partial");
    return base::Unexpected(base::NewError("codex thread error: boom"));  // ends early
  });
  // At 52 characters this is over the limit for names, so the child's name is its first 48, up to
  // and including the space after "report", plus "...".
  const std::string prompt = "Investigate the flaky scheduler test and report back";
  Send(parent, "codex", [&](ScriptedTurn& t) -> base::Status {
    // Names a receiver but is not a "collabToolCall", so it must create no child.
    t.Emit("tool_call", types::ToolCall{.call_id = "plain",
                                        .kind = "task",
                                        .raw_type = "other",
                                        .meta = MetaOf({{"receiverThreadIds", "recv-9"}})});
    // The blank receiver in the middle is skipped: three entries, two children.
    t.Emit("tool_call",
           Collab("collab-1", {"recv-1", " ", "recv-2"},
                  {{"model", "m-sub"}, {"reasoningEffort", "high"}, {"prompt", prompt}}));
    t.Chunk("spawned");
    t.Done();
    return {};
  });
  // Subscriptions may outlast the parent's turn, so Send returning does not mean the children are
  // complete. Everything below depends on this wait.
  ASSERT_TRUE(WaitSubagentSubscriptions(base::Background()));

  auto created = seen_.Created();
  ASSERT_EQ(created.size(), 2u);
  const std::string c1 = created[0]->key, c2 = created[1]->key;
  EXPECT_EQ(BoundID(c2, "codex"), "recv-2");
  EXPECT_EQ(created[0]->parent_session_key, parent);
  EXPECT_EQ(created[0]->parent_tool_call_id, "collab-1");
  EXPECT_EQ(created[0]->model, "m-sub");
  EXPECT_EQ(created[0]->name, prompt.substr(0, 48) + "...");

  // Three turns, three exchanges, each with its own records.
  EXPECT_EQ(Replies(c1), (std::vector<std::string>{"one", "two", "three"}));
  auto aux = ws_->store->GetExchangeAux(base::Background(), c1, 0);
  ASSERT_TRUE(aux.has_value());
  // Records are keyed by exchange number. "one" has the tool call and "three" the plan, so the
  // keys are 1 and 3, and "two" has no entry.
  ASSERT_EQ(aux->size(), 2u);
  EXPECT_EQ(aux->begin()->first, 1);
  EXPECT_EQ(aux->begin()->second.at(0).tool_call->call_id, "r1");
  EXPECT_EQ(aux->rbegin()->first, 3);
  EXPECT_EQ(aux->rbegin()->second.at(0).plan->content, "plan");
  EXPECT_EQ(seen_.Child(c1).second, 3);  // nothing new after the third: no extra end
  // The child's context mark for the agent has moved up to its last stored exchange, number 3.
  EXPECT_EQ(ws_->Stored(c1)->agent_ctx_seq.at("codex"), 3);

  // The early end keeps what came and announces the end.
  EXPECT_EQ(Replies(c2), std::vector<std::string>{"partial"});
  EXPECT_EQ(seen_.Child(c2), (std::pair<std::vector<std::string>, int>{{"partial"}, 1}));
  EXPECT_FALSE(ws_->registry->Turns()->Active(ws_->root.id, c2));

  // The threads were resumed with the call's model and effort.
  std::lock_guard lock(ws_->runtimes.codex->mu);
  int resumed = 0;
  // The runtime records other sessions' inputs too, so these are filtered by thread id. Counting
  // the matches matters: without it the loop would pass even if neither thread had been resumed.
  for (const auto& in : ws_->runtimes.codex->inputs) {
    if (in.agent_session_id != "recv-1" && in.agent_session_id != "recv-2") continue;
    ++resumed;
    EXPECT_EQ(in.model, "m-sub");
    EXPECT_EQ(in.effort, "high");
  }
  EXPECT_EQ(resumed, 2);
}

TEST_F(SubagentsTest, ARunningSubscriptionIsNotStartedTwiceAndEndsWithTheChildsCancel) {
  const std::string parent = ws_->NewSession("codex");
  // Shared between the test and the script, which runs in the background, so the gate lives as
  // long as either still needs it.
  auto started = std::make_shared<Gate>();
  ws_->threads->Set("recv-3", [started](ScriptedTurn& t) -> base::Status {
    t.Chunk("x");
    started->Open();
    // Blocks until the session is cancelled, which keeps the subscription running while the test
    // looks at it.
    return base::Unexpected(t.WaitCancel());
  });
  Send(parent, "codex", [](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", Collab("collab-3", {"recv-3"}));
    // Names the same thread again while its first subscription is still running. The count of
    // opens below must stay at one.
    t.Emit("tool_update", Collab("collab-3", {"recv-3"}));
    t.Done();
    return {};
  });
  // The gate opens only after "x" was emitted, so the cancel below cannot come before the text it
  // is expected to keep.
  ASSERT_TRUE(started->Wait());
  ASSERT_EQ(seen_.Created().size(), 1u);
  const std::string child = seen_.Created()[0]->key;
  EXPECT_TRUE(ws_->registry->Turns()->Active(ws_->root.id, child));
  {
    std::lock_guard lock(ws_->runtimes.codex->mu);
    int opens = 0;
    for (const auto& in : ws_->runtimes.codex->inputs) opens += in.agent_session_id == "recv-3";
    EXPECT_EQ(opens, 1);
  }

  // Cancels by the child's key, not the parent's, whose own turn is already over. The wait that
  // follows lets the subscription store its text and release the key.
  ASSERT_TRUE(svc_->CancelSessionTurn(base::Background(), ws_->root.id, child).has_value());
  ASSERT_TRUE(WaitSubagentSubscriptions(base::Background()));
  EXPECT_FALSE(ws_->registry->Turns()->Active(ws_->root.id, child));
  EXPECT_EQ(Replies(child), std::vector<std::string>{"x"});
  EXPECT_EQ(seen_.Child(child).second, 1);

  // The key is free again: a later call naming the thread follows it with a new subscription.
  ws_->threads->Set("recv-3", [](ScriptedTurn& t) -> base::Status {
    t.Chunk("again");
    t.Done();
    return {};
  });
  Send(parent, "codex", [](ScriptedTurn& t) -> base::Status {
    // An update alone is enough to start following the thread again. The existing child is reused,
    // so its second reply joins the first.
    t.Emit("tool_update", Collab("collab-3", {"recv-3"}));
    t.Done();
    return {};
  });
  ASSERT_TRUE(WaitSubagentSubscriptions(base::Background()));
  EXPECT_EQ(seen_.Created().size(), 1u);
  EXPECT_EQ(Replies(child), (std::vector<std::string>{"x", "again"}));
}

TEST_F(SubagentsTest, ClosingThePoolEndsASubscriptionAndKeepsWhatTheThreadSaid) {
  const std::string parent = ws_->NewSession("codex");
  auto started = std::make_shared<Gate>();
  ws_->threads->Set("recv-5", [started](ScriptedTurn& t) -> base::Status {
    t.Chunk("before close");
    started->Open();
    return base::Unexpected(t.WaitCancel());
  });
  Send(parent, "codex", [](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", Collab("collab-5", {"recv-5"}));
    t.Done();
    return {};
  });
  ASSERT_TRUE(started->Wait());
  // Nobody cancels the child here; closing the pool is what has to release the blocked script. The
  // partial text must still be stored and the end announced once.
  ws_->pool->CloseAll();
  ASSERT_TRUE(WaitSubagentSubscriptions(base::Background()));
  const std::string child = seen_.Created().at(0)->key;
  EXPECT_EQ(Replies(child), std::vector<std::string>{"before close"});
  EXPECT_EQ(seen_.Child(child).second, 1);
  EXPECT_FALSE(ws_->registry->Turns()->Active(ws_->root.id, child));
}

TEST_F(SubagentsTest, ARuntimeWithoutThreadEventsLeavesTheChildEmpty) {
  // Plain scripted sessions do not follow threads.
  ws_->runtimes.codex->opener.SetMaker([this](const agent::testing::FakeOpenRequest& r) {
    return std::make_shared<testing::ScriptedSession>("codex", r.key, r.serial, ws_->book, "m");
  });
  const std::string parent = ws_->NewSession("codex");
  Send(parent, "codex", [](ScriptedTurn& t) -> base::Status {
    t.Emit("tool_call", Collab("collab-7", {"recv-7"}));
    t.Done();
    return {};
  });
  ASSERT_TRUE(WaitSubagentSubscriptions(base::Background()));
  ASSERT_EQ(seen_.Created().size(), 1u);
  const std::string child = seen_.Created()[0]->key;
  // The child is created and bound to its thread even though nothing can be followed, so it stays
  // empty and holds no active turn.
  EXPECT_EQ(BoundID(child, "codex"), "recv-7");
  EXPECT_TRUE(ws_->Stored(child)->exchanges.empty());
  EXPECT_FALSE(ws_->registry->Turns()->Active(ws_->root.id, child));
}

}  // namespace
}  // namespace velnor::usecase
