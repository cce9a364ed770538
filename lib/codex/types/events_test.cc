/*
 * Feeds JSON literals through UnmarshalThreadItem and DecodeTypedEvent and checks the resulting
 * records, their error messages and the text that ToJson and EncodeThreadEvent write back. The
 * helpers Item and Event do the decoding and the downcast or null handling, so that a test body
 * can go straight to the members it is about. The item tests settle which spelling of a member
 * wins and what counts as a value; the event tests do the same for event members. The two table
 * tests at the end then fix the written form, first for lines that must come back unchanged and
 * then for lines whose spelling or empty members change on writing.
 */
#include "lib/codex/types/events.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::codex::types {
namespace {

namespace bj = boost::json;

// Decodes the text and downcasts it to the record the caller expects. A decoding error and an item
// of another record both give nullptr, and both are reported with the raw text. The checks are
// EXPECTs, so the calling test runs on after a failure.
template <class T>
std::shared_ptr<T> Item(std::string_view raw) {
  auto item = UnmarshalThreadItem(raw);
  EXPECT_TRUE(item) << raw << ": " << item.error().Message();
  if (!item) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(*item);
  EXPECT_NE(typed, nullptr) << raw;
  return typed;
}

// The kind is chosen by the type argument, the normalised name, and not by the "type" inside the
// line; the two may differ, as with "item.started" and "item/started". A null result means either
// a decoding error, which is reported here, or a type outside the typed kinds, which is not.
ThreadEventPtr Event(std::string_view type, std::string_view raw) {
  auto obj = base::json::ParseObject(raw);
  EXPECT_TRUE(obj);
  auto ev = DecodeTypedEvent(type, *obj);
  EXPECT_TRUE(ev) << ev.error().Message();
  return ev ? *ev : nullptr;
}

TEST(ThreadItems, KindsFollowTheTypeTableIncludingAlternativeSpellings) {
  struct Case {
    const char* raw;
    const char* want_type;
    // False for types that must fall back to UnknownItem. Matching is case sensitive:
    // "agent_message" is known while "AgentMessage" is not.
    bool known;
  } cases[] = {
      {R"({"type":"agent_message","id":"a","text":"hi"})", "agent_message", true},
      {R"({"type":"collabAgentToolCall","id":"c"})", "collabAgentToolCall", true},
      {R"({"type":"contextCompaction","id":"k"})", "contextCompaction", true},
      {R"({"type":"AgentMessage","id":"a"})", "AgentMessage", false},
      {R"({"type":"somethingNew","id":"n","x":1})", "somethingNew", false},
  };
  for (const Case& c : cases) {
    auto item = UnmarshalThreadItem(c.raw);
    ASSERT_TRUE(item) << c.raw;
    EXPECT_EQ((*item)->GetType(), c.want_type);
    // Both sides are booleans: a null cast means the item is not an UnknownItem. For
    // "somethingNew" the cast succeeds, the left side is false and so matches known = false.
    EXPECT_EQ(dynamic_cast<UnknownItem*>(item->get()) == nullptr, c.known) << c.raw;
  }
  // The loop only tells known from unknown. These casts pin the record itself, notably that
  // "collabAgentToolCall" shares CollabToolCallItem and "contextCompaction" gives a CompactedItem.
  auto a = Item<AgentMessageItem>(R"({"type":"agent_message","id":"a","text":"hi"})");
  EXPECT_EQ(a->text, "hi");
  EXPECT_NE(Item<CollabToolCallItem>(R"({"type":"collabAgentToolCall","id":"c"})"), nullptr);
  EXPECT_NE(Item<CompactedItem>(R"({"type":"contextCompaction","id":"k"})"), nullptr);
}

TEST(ThreadItems, UnknownItemKeepsRawAndWritesOnlyItsType) {
  auto u = Item<UnknownItem>(R"({"type":"AgentMessage","id":"a","text":"t"})");
  ASSERT_NE(u, nullptr);
  // The raw value is parsed again rather than compared as text, so the check does not depend on
  // spacing or member order.
  auto raw = base::json::ParseObject(u->raw.Text());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("text").as_string(), "t");
  // The id and text survive in raw but do not reach the output, so writing an unknown item loses
  // everything except its type.
  EXPECT_EQ(base::json::Write(u->ToJson()), R"({"type":"AgentMessage"})");
}

TEST(ThreadItems, DecodingErrors) {
  EXPECT_EQ(UnmarshalThreadItem("").error().Message(), "missing item data");
  // A JSON null is data without a type, so it fails later than the empty text does and with the
  // other message.
  EXPECT_EQ(UnmarshalThreadItem("null").error().Message(), "missing item type");
  EXPECT_EQ(UnmarshalThreadItem(R"({"id":"x"})").error().Message(), "missing item type");
  // A known type with a member of the wrong kind fails as a whole instead of falling back to an
  // UnknownItem. Here and for the broken JSON below only the failure is fixed, not its wording.
  EXPECT_FALSE(UnmarshalThreadItem(R"({"type":"agentMessage","text":5})"));
  EXPECT_FALSE(UnmarshalThreadItem("{"));
}

TEST(ThreadItems, CommandExecutionPrefersCamelCaseWhenItCarriesAValue) {
  // A null under the camelCase name counts as absent, so the snake_case 2 is taken.
  auto a = Item<CommandExecutionItem>(
      R"({"type":"commandExecution","id":"c","exitCode":null,"exit_code":2})");
  ASSERT_TRUE(a->exit_code);
  EXPECT_EQ(*a->exit_code, 2);
  // Zero is a value: exit code 0 must win over the 2, or a successful command would be read as a
  // failed one.
  auto b = Item<CommandExecutionItem>(R"({"type":"commandExecution","exitCode":0,"exit_code":2})");
  EXPECT_EQ(*b->exit_code, 0);
  // An empty array is a value too, so the snake_case list with its one entry is ignored.
  auto c = Item<CommandExecutionItem>(
      R"({"type":"command_execution","commandActions":[],"command_actions":[{"type":"read","command":"cat"}]})");
  EXPECT_TRUE(c->command_actions.empty());
  // With no camelCase member at all, the snake_case output and actions are read; the exit code
  // appears under neither name and stays unset rather than becoming 0.
  auto d = Item<CommandExecutionItem>(
      R"({"type":"commandExecution","aggregated_output":"out","command_actions":[{"type":"search","command":"rg","query":"q"}]})");
  EXPECT_EQ(d->aggregated_output.value_or("-"), "out");
  ASSERT_EQ(d->command_actions.size(), 1u);
  EXPECT_EQ(d->command_actions[0].query.value_or(""), "q");
  EXPECT_FALSE(d->exit_code.has_value());
  auto e = Item<CommandExecutionItem>(R"({"type":"commandExecution","aggregatedOutput":""})");
  ASSERT_TRUE(e->aggregated_output);  // an empty text counts as a value
}

TEST(ThreadItems, FileChangeKindAsTextOrObject) {
  // Three shapes of a kind: a bare text, an object that names the change under "kind", and an
  // object with both names. In the last one "type" wins over "kind", giving "delete", while the
  // null "move_path" gives way to "movePath", giving "e".
  auto f = Item<FileChangeItem>(
      R"({"type":"fileChange","changes":[{"path":"a","kind":"add"},{"path":"b","kind":{"kind":"update","movePath":"c"}},{"path":"d","kind":{"type":"delete","kind":"update","move_path":null,"movePath":"e"}}]})");
  ASSERT_EQ(f->changes.size(), 3u);
  EXPECT_EQ(f->changes[0].kind.type, "add");
  EXPECT_FALSE(f->changes[0].kind.move_path);
  EXPECT_EQ(f->changes[1].kind.type, "update");
  EXPECT_EQ(f->changes[1].kind.move_path.value_or(""), "c");
  EXPECT_EQ(f->changes[2].kind.type, "delete");
  EXPECT_EQ(f->changes[2].kind.move_path.value_or(""), "e");
}

TEST(ThreadEvents, ItemEventsAndTheirFailures) {
  auto ev = Event("item.started",
                  R"({"type":"item/started","item":{"type":"agentMessage","id":"m","text":""}})");
  auto* started = dynamic_cast<ItemStartedEvent*>(ev.get());
  ASSERT_NE(started, nullptr);
  // The record keeps the type as the line spelled it, although the kind was chosen by the dotted
  // name.
  EXPECT_EQ(started->GetType(), "item/started");
  EXPECT_EQ(started->item->GetType(), "agentMessage");

  // An absent item and a null item are told apart: the first has no payload, while the second
  // gives the message that decoding a null item gives. An item that fails to decode makes the
  // whole event fail.
  auto obj = base::json::ParseObject(R"({"type":"item.completed"})");
  EXPECT_EQ(DecodeTypedEvent("item.completed", *obj).error().Message(), "missing item payload");
  obj = base::json::ParseObject(R"({"type":"item.completed","item":null})");
  EXPECT_EQ(DecodeTypedEvent("item.completed", *obj).error().Message(), "missing item type");
  obj = base::json::ParseObject(R"({"type":"item.updated","item":{"id":"x"}})");
  EXPECT_EQ(DecodeTypedEvent("item.updated", *obj).error().Message(), "missing item type");
}

TEST(ThreadEvents, AlternativeIdSpellingsAndErrorMessage) {
  auto a = Event("thread.started", R"({"type":"thread.started","thread_id":"t1"})");
  EXPECT_EQ(dynamic_cast<ThreadStartedEvent*>(a.get())->thread_id, "t1");
  // With both spellings filled, the camelCase one wins.
  auto b = Event("thread.started", R"({"type":"thread.started","threadId":"t2","thread_id":"t1"})");
  EXPECT_EQ(dynamic_cast<ThreadStartedEvent*>(b.get())->thread_id, "t2");
  // For ids an empty text does not count as a value, so the empty "turnId" gives way to "turn_id".
  // This differs from aggregatedOutput above, where an empty text is kept.
  auto d =
      Event("turn.diff.updated",
            R"({"type":"turn.diff.updated","thread_id":"t","turnId":"","turn_id":"u","diff":"D"})");
  auto* diff = dynamic_cast<TurnDiffUpdatedEvent*>(d.get());
  EXPECT_EQ(diff->thread_id, "t");
  EXPECT_EQ(diff->turn_id, "u");
  EXPECT_EQ(diff->diff, "D");
  // An empty top-level message is filled from the nested error, so readers can rely on message
  // alone.
  auto e = Event("error",
                 R"({"type":"error","message":"","error":{"message":"boom"},"willRetry":true})");
  auto* err = dynamic_cast<ThreadErrorEvent*>(e.get());
  EXPECT_EQ(err->message, "boom");
  EXPECT_TRUE(err->will_retry);
  auto c = Event(
      "turn.completed",
      R"({"type":"turn.completed","usage":{"inputTokens":3,"cachedInputTokens":1,"outputTokens":2}})");
  auto* done = dynamic_cast<TurnCompletedEvent*>(c.get());
  EXPECT_EQ(done->usage.input_tokens, 3);
  EXPECT_EQ(done->usage.cached_input_tokens, 1);
  EXPECT_EQ(done->usage.output_tokens, 2);
  auto g = Event(
      "thread.goal.updated",
      R"({"type":"thread.goal.updated","threadId":"t","goal":{"objective":"o","status":"active","tokenBudget":100}})");
  auto* goal = dynamic_cast<ThreadGoalUpdatedEvent*>(g.get());
  // An absent turn id stays unset instead of turning into an empty text.
  EXPECT_FALSE(goal->turn_id);
  EXPECT_EQ(goal->goal.token_budget.value_or(0), 100);
  auto obj = base::json::ParseObject(R"({"type":"turn.sometime"})");
  // A type outside the typed kinds is no error: the result succeeds and holds a null pointer,
  // which the caller has to check before using the event.
  EXPECT_EQ(*DecodeTypedEvent("turn.sometime", *obj), nullptr);
}

TEST(ThreadItems, WritingLeavesOutEmptyMembers) {
  // Source, actions, output and exit code were never set and are dropped. The id now precedes the
  // type, since the record's order counts and not the input's.
  auto c = Item<CommandExecutionItem>(
      R"({"type":"commandExecution","id":"c","command":"ls","status":"completed"})");
  EXPECT_EQ(base::json::Write(c->ToJson()),
            R"({"id":"c","type":"commandExecution","command":"ls","status":"completed"})");
  // A user message drops its empty text, whereas an agent message writes "text":"", as the
  // item.started case below shows.
  auto u = Item<UserMessageItem>(R"({"type":"userMessage","id":"u"})");
  EXPECT_EQ(base::json::Write(u->ToJson()), R"({"id":"u","type":"userMessage"})");
}

// Every event kind in its written form: members in the record's order, read back to the same
// record and written again byte for byte.
TEST(ThreadEvents, WrittenFormOfEveryKindReadsBackUnchanged) {
  // The line serves as both input and expected output, so each must already use the written
  // spelling and member order. Note the exceptions to camelCase, such as "move_path" inside a
  // change kind. The number 18446744073709551615 is 2^64 - 1, beyond int64_t, and must pass
  // through the tool arguments without rounding.
  struct Case {
    const char* type;
    const char* line;
  } cases[] = {
      {"thread.started", R"({"type":"thread.started","threadId":"t1"})"},
      {"turn.started", R"({"type":"turn.started"})"},
      {"turn.completed",
       R"({"type":"turn.completed","usage":{"inputTokens":3,"cachedInputTokens":1,"outputTokens":2}})"},
      {"turn.failed", R"({"type":"turn.failed","error":{"message":"boom"}})"},
      {"turn.diff.updated",
       R"({"type":"turn.diff.updated","threadId":"t","turnId":"u","diff":"D"})"},
      {"thread.goal.updated",
       R"({"type":"thread.goal.updated","threadId":"t","turnId":"u","goal":{"threadId":"t",)"
       R"("objective":"o","status":"active","tokenBudget":100,"tokensUsed":5,)"
       R"("timeUsedSeconds":6,"createdAt":7,"updatedAt":8}})"},
      {"thread.goal.cleared", R"({"type":"thread.goal.cleared","threadId":"t","turnId":null})"},
      {"item.started",
       R"({"type":"item.started","item":{"id":"m","type":"agentMessage","text":""}})"},
      {"item.updated",
       R"({"type":"item.updated","item":{"id":"c","type":"commandExecution","command":"ls",)"
       R"("commandActions":[{"type":"read","command":"cat a","name":"a","path":"a"},)"
       R"({"type":"search","command":"rg q","query":"q"}],"aggregatedOutput":"","exitCode":0,)"
       R"("source":"agent","status":"inProgress"}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"f","type":"fileChange","changes":[{"path":"a",)"
       R"("kind":{"type":"update","move_path":"b"},"diff":"@@"},{"path":"c","kind":{"type":"add"}}],)"
       R"("status":"completed","output":"done"}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"x","type":"mcpToolCall","server":"s","tool":"t",)"
       R"("arguments":{"q":1,"big":18446744073709551615},"result":{"content":[{"type":"text"}],)"
       R"("structuredContent":null},"error":{"message":"m"},"status":"failed"}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"k","type":"collabAgentToolCall","tool":"spawn",)"
       R"("status":"completed","senderThreadId":"t0","receiverThreadIds":["t1"],"prompt":"",)"
       R"("model":"m","reasoningEffort":"high","agentsStates":{"t1":{"status":"done",)"
       R"("message":"ok"},"t2":{"status":"running"}},"arguments":{},"result":[1.5,"r"],)"
       R"("error":{"message":"e"}}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"l","type":"todoList","items":[{"text":"a",)"
       R"("completed":true}]}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"r","type":"reasoning","summary":[]}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"id":"i","type":"image_view","url":"u","path":"p"}})"},
      {"item.completed", R"({"type":"item.completed","item":{"type":"somethingNew"}})"},
      {"error", R"({"type":"error","message":"m","error":{"message":"m"},"willRetry":true})"},
      {"error", R"({"type":"error","message":"m"})"},
  };
  for (const Case& c : cases) {
    ThreadEventPtr ev = Event(c.type, c.line);
    ASSERT_NE(ev, nullptr) << c.line;
    // Comparing text rather than parsed values also catches a changed member order or a member
    // that turns up as null or goes missing.
    EXPECT_EQ(EncodeThreadEvent(*ev), c.line);
  }
}

// The first spelling is written; members that are empty or absent follow their record's rule.
TEST(ThreadEvents, WritingTakesTheFirstSpellingAndEachRecordsEmptyRules) {
  // Here want differs from line: snake_case names become camelCase, while the type keeps its own
  // spelling, so "thread/started" and "command_execution" are written as received.
  struct Case {
    const char* type;
    const char* line;
    const char* want;
  } cases[] = {
      {"thread.started", R"({"type":"thread/started","thread_id":"t1"})",
       R"({"type":"thread/started","threadId":"t1"})"},
      {"turn.diff.updated", R"({"type":"turn.diff.updated","turn_id":"u"})",
       R"({"type":"turn.diff.updated","turnId":"u","diff":""})"},
      {"turn.completed", R"({"type":"turn.completed"})",
       R"({"type":"turn.completed","usage":{"inputTokens":0,"cachedInputTokens":0,"outputTokens":0}})"},
      {"turn.failed", R"({"type":"turn.failed"})",
       R"({"type":"turn.failed","error":{"message":""}})"},
      {"thread.goal.updated",
       R"({"type":"thread.goal.updated","threadId":"t","goal":{"objective":"o"}})",
       R"({"type":"thread.goal.updated","threadId":"t","turnId":null,"goal":{"threadId":"",)"
       R"("objective":"o","status":"","tokenBudget":null,"tokensUsed":0,"timeUsedSeconds":0,)"
       R"("createdAt":0,"updatedAt":0}})"},
      {"error", R"({"type":"error","error":{"message":"boom"},"willRetry":false})",
       R"({"type":"error","message":"boom","error":{"message":"boom"}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"type":"command_execution","id":"c","exit_code":2,)"
       R"("command_actions":[{"type":"search","command":"rg","query":"q"}],"aggregated_output":"o"}})",
       R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"",)"
       R"("commandActions":[{"type":"search","command":"rg","query":"q"}],"aggregatedOutput":"o",)"
       R"("exitCode":2,"status":""}})"},
      {"item.completed",
       R"({"type":"item.completed","item":{"type":"fileChange","changes":[{"path":"a","kind":"add"},)"
       R"({"kind":{"kind":"update","movePath":"c"}}]}})",
       R"({"type":"item.completed","item":{"id":"","type":"fileChange","changes":[{"path":"a",)"
       R"("kind":{"type":"add"}},{"path":"","kind":{"type":"update","move_path":"c"}}],"status":""}})"},
      {"item.started", R"({"type":"item.started","item":{"type":"mcpToolCall","arguments":null}})",
       R"({"type":"item.started","item":{"id":"","type":"mcpToolCall","server":"","tool":"",)"
       R"("arguments":null,"status":""}})"},
      {"item.updated", R"({"type":"item.updated","item":{"type":"collabToolCall","id":"k"}})",
       R"({"type":"item.updated","item":{"id":"k","type":"collabToolCall"}})"},
      {"item.updated",
       R"({"type":"item.updated","item":{"type":"userMessage","id":"u","text":""}})",
       R"({"type":"item.updated","item":{"id":"u","type":"userMessage"}})"},
      {"item.updated", R"({"type":"item.updated","item":{"type":"AgentMessage","text":"t"}})",
       R"({"type":"item.updated","item":{"type":"AgentMessage"}})"},
  };
  // Take the error case: the missing message is filled with "boom" from the nested error and then
  // written at both levels, while willRetry false is dropped. A goal without a budget or turn id,
  // in contrast, writes both as null.
  for (const Case& c : cases) {
    ThreadEventPtr ev = Event(c.type, c.line);
    ASSERT_NE(ev, nullptr) << c.line;
    EXPECT_EQ(EncodeThreadEvent(*ev), c.want) << c.line;
  }

  // Records built in code: a raw event holds its whole line, an item event without its item
  // writes null, and a record this library does not know writes its type alone.
  RawEvent raw;
  // The type has to be set by hand on a record built in code, since only decoding fills it in.
  raw.type = "turn/plan/updated";
  raw.raw = *base::json::Parse(R"({"type":"turn/plan/updated","plan":[{"step":"s"}]})");
  EXPECT_EQ(
      EncodeThreadEvent(raw),
      R"({"type":"turn/plan/updated","raw":{"type":"turn/plan/updated","plan":[{"step":"s"}]}})");
  ItemCompletedEvent empty;
  empty.type = "item.completed";
  EXPECT_EQ(EncodeThreadEvent(empty), R"({"type":"item.completed","item":null})");
  // A local type derived straight from ThreadEvent stands for a record the writer has no mapping
  // for.
  struct Other final : ThreadEvent {};
  Other other;
  other.type = "other";
  EXPECT_EQ(EncodeThreadEvent(other), R"({"type":"other"})");
}

}  // namespace
}  // namespace velnor::codex::types
