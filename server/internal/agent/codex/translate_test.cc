// Thread events to agent events: message deltas, thoughts, plans (line breaks kept), todos,
// compaction, token usage and the context window, tool calls and updates, failures and the
// unhandled log, decoded from event lines as the library reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/codex/thread.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/codex/internal/session.h"

namespace velnor::agent::codex {
namespace {

namespace ct = codexlib::types;
using acp::testing::ChunkText;
using acp::testing::EventLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds event lines to a real session and records what its handler receives. The session lasts for
// the whole test, so a second Run still has the thread id, plan texts and context window of the
// first, but not its message texts.
class Translate : public ::testing::Test {
 protected:
  void SetUp() override { session_->OnUpdate(log_.Handler()); }

  // Runs one stream of these event lines through the translation.
  base::Status Run(const std::vector<std::string>& lines) {
    // Nothing reads the queue until all lines are in, so it needs room for each of them or TrySend
    // would fail. The extra place keeps the capacity above zero for an empty list.
    auto ch = std::make_shared<base::Chan<ct::ThreadEventPtr>>(lines.size() + 1);
    for (const std::string& line : lines) {
      auto ev = codexlib::ParseThreadEvent(line);
      EXPECT_TRUE(ev) << line;
      if (ev) {
        EXPECT_TRUE(ch->TrySend(*ev));
      }
    }
    // Closed before it is read: the translation runs on this same thread and ends only at a closed
    // queue or a failure, so an open queue would leave it waiting forever.
    ch->Close();
    return session_->HandleStreamedEvents(ct::StreamedTurn{ch});
  }

  // Builds an update that carries the whole message text so far, not a piece. Id and text are
  // pasted unescaped, so they must be valid inside a JSON string.
  static std::string Update(std::string_view id, std::string_view text) {
    return R"({"type":"item.updated","item":{"type":"agentMessage","id":")" + std::string(id) +
           R"(","text":")" + std::string(text) + R"("}})";
  }

  std::shared_ptr<Session> session_ = std::make_shared<Session>(SessionInit{.session_key = "k-1"});
  EventLog log_;
};

// The pair "Hello" and "Help" shares a beginning but is no extension, so the whole new text is
// wanted and not just the differing end.
TEST(MessageDeltaRule, NewPartsOfTheWholeText) {
  struct Case {
    std::string prev, text, want;
  } cases[] = {{"", "", ""},           {"", "Hel", "Hel"},        {"Hel", "Hello", "lo"},
               {"Hello", "Hello", ""}, {"Hello", "Help", "Help"}, {"Hello", "", ""}};
  for (const Case& c : cases) EXPECT_EQ(MessageDelta(c.prev, c.text), c.want) << c.text;
}

// Message "m" grows over three updates, its completion repeats the last text and adds no chunk,
// and "n" is compared only with its own texts.
TEST_F(Translate, AgentMessagesArriveAsConsecutivePieces) {
  ASSERT_TRUE(Run(
      {R"({"type":"thread.started","threadId":"thr_9"})",
       R"({"type":"item.started","item":{"type":"agentMessage","id":"m","text":"Hi"}})",
       Update("m", "Hel"), Update("m", "Hello"), Update("m", "Hello!"),
       R"({"type":"item.completed","item":{"type":"agentMessage","id":"m","text":"Hello!"}})",
       Update("n", "Hello"), Update("n", "Help"),
       R"({"type":"turn.completed","usage":{"inputTokens":3,"cachedInputTokens":5,"outputTokens":2}})"}));
  auto chunks = log_.Payloads<types::MessageChunk>("message_chunk");
  std::vector<std::string> texts;
  for (const auto& c : chunks) texts.push_back(c.content);
  // "Hi" from the started event is missing on purpose, as a message's text counts from its first
  // update on. "Help" comes whole because it does not extend "Hello".
  EXPECT_THAT(texts, ElementsAre("Hel", "lo", "!", "Hello", "Help"));
  EXPECT_EQ(session_->SessionID(), "thr_9");
  // Holds because thread.started is the first line: each event takes the id known when it is sent.
  for (const types::Event& e : log_.Events()) EXPECT_EQ(e.session_id, "thr_9");
  auto done = log_.Payloads<types::MessageDone>("message_done");
  ASSERT_EQ(done.size(), 1u);
  // The turn reported 3 input and 5 cached tokens; the input is raised to 5 so that it covers the
  // cached part.
  EXPECT_EQ(done[0].token_usage,
            (types::TokenUsage{.input_tokens = 5, .output_tokens = 2, .cache_read_tokens = 5}));

  // A new stream compares against nothing of the last one.
  ASSERT_TRUE(Run({Update("m", "Hello!")}));
  // All chunks of both runs joined. The last "Hello!" is there in full although the first run
  // ended "m" with the same text.
  EXPECT_EQ(ChunkText(log_), "Hello!HelloHelpHello!");
}

// The first three deltas build one text under "p", the second of them with slashes in its type.
// The fourth has no id, and the fifth has its members inside "raw".
TEST_F(Translate, PlansKeepTheirLineBreaks) {
  ASSERT_TRUE(Run({R"({"type":"item.plan.delta","itemId":"p","delta":"a"})",
                   R"({"type":"item/plan/delta","itemId":"p","delta":"\n"})",
                   R"({"type":"item.plan.delta","itemId":"p","delta":"b"})",
                   R"({"type":"item.plan.delta","delta":"  "})",
                   R"({"type":"item.plan.delta","raw":{"itemId":"q","delta":"x"}})"}));
  auto plans = log_.Payloads<types::PlanUpdate>("plan_update");
  ASSERT_EQ(plans.size(), 5u);
  EXPECT_EQ(plans[0], (types::PlanUpdate{.id = "p", .content = "a"}));
  EXPECT_EQ(plans[1], (types::PlanUpdate{.id = "p", .content = "a\n"}));
  EXPECT_EQ(plans[2], (types::PlanUpdate{.id = "p", .content = "a\nb"}));
  // Two spaces are still a delta. Without an id they cannot be added to a stored text, so they go
  // out alone with the delta flag set.
  EXPECT_EQ(plans[3], (types::PlanUpdate{.content = "  ", .delta = true}));
  EXPECT_EQ(plans[4], (types::PlanUpdate{.id = "q", .content = "x"}));
}

TEST_F(Translate, TodosThoughtsCompactionAndPlanItems) {
  ASSERT_TRUE(Run({
      R"({"type":"turn.plan.updated","plan":[{"step":"Read","status":"Done"},{"step":"  ","status":"pending"},{"step":"Write","status":"InProgress"}]})",
      R"({"type":"item.completed","item":{"type":"todoList","id":"t","items":[{"text":" ","completed":true}]}})",
      R"({"type":"item.started","item":{"type":"reasoning","id":"r","summary":["x"]}})",
      R"({"type":"item.completed","item":{"type":"reasoning","id":"r","summary":[" a","b "]}})",
      R"({"type":"item.started","item":{"type":"contextCompaction","id":"c"}})",
      R"({"type":"item.completed","item":{"type":"compacted","id":"c","summary":"s"}})",
      R"({"type":"item.completed","item":{"type":"plan","id":"pl","text":" the plan "}})",
      R"({"type":"item.completed","item":{"type":"plan","id":"pl2","text":" "}})",
  }));
  // Eight lines give six events: the reasoning item is silent when it starts, and the plan item
  // "pl2" has only blank text.
  EXPECT_THAT(log_.Types(), ElementsAre("todo_update", "todo_update", "thought_chunk",
                                        "compact_notice", "compact_notice", "plan_update"));
  auto todos = log_.Payloads<types::TodoUpdate>("todo_update");
  // The blank step is dropped, and "Done" and "InProgress" are brought to the fixed status words.
  EXPECT_EQ(todos[0].items,
            (std::vector<types::TodoItem>{{.content = "Read", .status = "completed"},
                                          {.content = "Write", .status = "in_progress"}}));
  // The only entry is blank, yet the update is still sent, with an empty list.
  EXPECT_EQ(todos[1].items, std::vector<types::TodoItem>{});
  EXPECT_EQ(log_.Payloads<types::ThoughtChunk>("thought_chunk")[0],
            (types::ThoughtChunk{.id = "r", .content = "a\nb"}));
  auto notices = log_.Payloads<types::CompactNotice>("compact_notice");
  // The two item types "contextCompaction" and "compacted" give the same kind of notice; the phase
  // alone sets the status.
  EXPECT_EQ(notices[0].status, "running");
  EXPECT_EQ(notices[1], (types::CompactNotice{.id = "c", .status = "complete", .summary = "s"}));
  EXPECT_EQ(log_.Payloads<types::PlanUpdate>("plan_update")[0],
            (types::PlanUpdate{.id = "pl", .content = "the plan"}));
}

// The first event takes 40 from the total because the last count is 0. The second has nothing but
// zeros, so it is refused and must not overwrite the stored window.
TEST_F(Translate, ContextWindowFromTokenUsage) {
  base::CaptureLogs(true);
  ASSERT_TRUE(Run({
      R"({"type":"thread.tokenUsage.updated","tokenUsage":{"last":{"totalTokens":0},"total":{"totalTokens":40},"modelContextWindow":1000}})",
      R"({"type":"thread.tokenUsage.updated","tokenUsage":{"last":{"totalTokens":0},"total":{"totalTokens":0}}})",
      R"({"type":"thread.status.changed","status":"idle"})",
      R"({"type":"turn.started"})",
      R"({"type":"turn.completed","usage":{"inputTokens":0,"cachedInputTokens":0,"outputTokens":0}})",
  }));
  const std::string logs = base::TakeCapturedLogs();
  // Switched off ahead of the ASSERT_EQ below, which can leave the test early and would otherwise
  // keep the capture on for later tests.
  base::CaptureLogs(false);
  EXPECT_EQ(*session_->ContextWindow(base::Background()),
            (types::ContextWindow{.total_tokens = 40, .model_context_window = 1000}));
  auto done = log_.Payloads<types::MessageDone>("message_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].context_window.total_tokens, 40);
  // A usage made up of zeros is reported as no usage at all.
  EXPECT_FALSE(done[0].token_usage.has_value());
  // Comes from the refused second token event. The status change is known and shows nothing, so it
  // must not appear in the log.
  EXPECT_THAT(logs, HasSubstr("[agent/codex] unhandled.raw_event raw="));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("status.changed")));
  EXPECT_THAT(logs, HasSubstr("[agent/codex] output.done session=k-1"));
}

// Only the started event gives a tool_call. The update and the completion both give a tool_update,
// each with the whole output so far and not just the new part.
TEST_F(Translate, ToolItemsStartAsCallsAndContinueAsUpdates) {
  ASSERT_TRUE(Run({
      R"({"type":"item.started","item":{"type":"commandExecution","id":"c","command":"ls"}})",
      R"({"type":"item.updated","item":{"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"a"}})",
      R"({"type":"item.completed","item":{"type":"commandExecution","id":"c","command":"ls","aggregatedOutput":"a\nb","status":"completed"}})",
  }));
  EXPECT_THAT(log_.Types(), ElementsAre("tool_call", "tool_update", "tool_update"));
  // Calls and updates share one payload type, so the event name picks out the updates; index 1 is
  // the completion.
  auto calls = log_.Payloads<types::ToolCall>("tool_update");
  EXPECT_EQ(calls[1].content[0].text, "a\nb");
  EXPECT_EQ(calls[1].status, "complete");
}

// The update queued behind the failure must never reach the handler. The failure itself is no
// event either: it comes back as the returned status.
TEST_F(Translate, FailuresEndTheStreamAtOnce) {
  base::Status failed =
      Run({R"({"type":"turn.failed","error":{"message":"bad"}})", Update("m", "late")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "codex turn failed: bad");
  EXPECT_TRUE(log_.Events().empty());
  // The session can run another stream after a failure. This error does not ask for a retry, so it
  // ends the stream as well.
  base::Status err = Run({R"({"type":"error","message":"gone"})"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "codex thread error: gone");
}

// The blob of 2000 characters takes the encoded event past the limit of 1024 bytes. The user
// message is neither a tool, one of the other handled kinds nor an agent message, so it is logged
// under its phase.
TEST_F(Translate, UnhandledEventsAreLoggedCut) {
  base::CaptureLogs(true);
  ASSERT_TRUE(Run({R"({"type":"something.new","blob":")" + std::string(2000, 'x') + R"("})",
                   R"({"type":"item.completed","item":{"type":"userMessage","id":"u"}})"}));
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  const size_t at = logs.find("[agent/codex] unhandled.raw_event raw=");
  ASSERT_NE(at, std::string::npos);
  // Measures from the end of the prefix to the end of the log line, which leaves just the cut
  // event and its mark: 1024 + 14 = 1038 bytes.
  const size_t start = at + std::string_view("[agent/codex] unhandled.raw_event raw=").size();
  const size_t end = logs.find('\n', start);
  EXPECT_EQ(logs.substr(start, end - start).size(),
            1024u + std::string_view("...(truncated)").size());
  EXPECT_THAT(logs, HasSubstr("[agent/codex] unhandled.item.completed raw="));
}

TEST_F(Translate, WithoutHandlerNothingIsDelivered) {
  // Replaces the handler from SetUp with an empty one. Emit checks for that before the call, so
  // the stream still runs to its end without an error.
  session_->OnUpdate({});
  ASSERT_TRUE(Run({Update("m", "x"), R"({"type":"turn.completed"})"}));
  EXPECT_TRUE(log_.Events().empty());
}

}  // namespace
}  // namespace velnor::agent::codex
