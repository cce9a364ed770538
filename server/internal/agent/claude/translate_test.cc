// The dispatcher of the Claude session, fed the program's lines directly: how deltas are
// gathered into chunks, what each message kind emits and logs, and the readers of results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/testing/testing.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/claude/internal/session.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;
using acp::testing::EventLog;

// The text goes through the JSON writer, so quotes and newlines in a test string stay valid inside
// the line. The null "parent_tool_use_id" marks the delta as part of the main reply; a subagent's
// delta names a parent there and is not gathered.
std::string Delta(std::string_view text) {
  return R"({"type":"stream_event","uuid":"p","session_id":"s1","parent_tool_use_id":null,)"
         R"("event":{"type":"content_block_delta","delta":{"type":"text_delta","text":)" +
         base::json::Write(boost::json::value(text)) + "}}}";
}

// This line has no "parent_tool_use_id" at all, and the tests expect it to be buffered just as a
// main-reply delta with a null one is.
std::string Thinking(std::string_view text) {
  return R"({"type":"stream_event","uuid":"p","session_id":"s1",)"
         R"("event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":)" +
         base::json::Write(boost::json::value(text)) + "}}}";
}

// Builds a complete assistant message with one text block. Fed after deltas it must emit nothing;
// fed alone it is the reply itself.
std::string AssistantText(std::string_view text) {
  return R"({"type":"assistant","uuid":"a","session_id":"s1","message":{"role":"assistant",)"
         R"("content":[{"type":"text","text":)" +
         base::json::Write(boost::json::value(text)) + "}]}}";
}

// The text "done" is only expected as a chunk when the turn had no main reply text. The usage
// counts are chosen to be distinct, so that the input total of 10 + 2 + 1 = 13 shows the cache
// counts being added in.
constexpr std::string_view kResult =
    R"({"type":"result","subtype":"success","is_error":false,"session_id":"s1","result":"done",)"
    R"("usage":{"input_tokens":10,"output_tokens":4,"cache_read_input_tokens":2,)"
    R"("cache_creation_input_tokens":1},"modelUsage":{"m":{"contextWindow":200000}}})";

class TranslateTest : public ::testing::Test {
 protected:
  // The handler is registered before any line is fed, so the event log holds everything a test
  // causes. Log capture is switched on for the tests that check log lines.
  void SetUp() override {
    base::CaptureLogs(true);
    session_.OnUpdate(log_.Handler());
  }
  // Capture is a global switch rather than part of the fixture, so it is turned off again for the
  // tests that follow.
  void TearDown() override { base::CaptureLogs(false); }

  void Feed(std::string_view line) { session_.Dispatch(claudelib::testing::Parse(line)); }

  // Collects only reply text, in the order it was emitted. Thinking goes out under "thought_chunk"
  // and has to be read separately.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& c : log_.Payloads<types::MessageChunk>("message_chunk")) {
      out.push_back(c.content);
    }
    return out;
  }

  // The key shows up in the expected log lines as "session=key-1".
  Session session_{SessionConfig{.agent_name = "claude", .session_key = "key-1"}};
  EventLog log_;
};

TEST_F(TranslateTest, DeltasAreGatheredUntilASentenceEndsOrTheBufferFills) {
  // "abc" and "de" make five characters without a sentence end, so nothing may go out yet.
  Feed(Delta("abc"));
  Feed(Delta("de"));
  EXPECT_TRUE(Texts().empty());
  // The period releases the whole buffer, including the "jk" after it, as one chunk of twelve
  // characters; the text is not split at the sentence end.
  Feed(Delta("fghi.jk"));
  EXPECT_EQ(Texts(), std::vector<std::string>{"abcdefghi.jk"});
  // The whole message that follows repeats nothing: the reply was streamed.
  Feed(AssistantText("abcdefghi.jk"));
  EXPECT_EQ(Texts().size(), 1u);

  // Thirty characters without any punctuation go out by length alone.
  Feed(Delta(std::string(30, 'x')));
  EXPECT_EQ(Texts().back(), std::string(30, 'x'));

  // Switching to thinking first emits the text waiting.
  Feed(Delta("hi"));
  // "hi" is too short to go out by itself, so the change of kind is what releases it. "hmm" then
  // waits in its turn until the result ends the turn.
  Feed(Thinking("hmm"));
  EXPECT_EQ(Texts().back(), "hi");
  EXPECT_TRUE(log_.Payloads<types::ThoughtChunk>("thought_chunk").empty());
  Feed(kResult);
  auto thoughts = log_.Payloads<types::ThoughtChunk>("thought_chunk");
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0].content, "hmm");
  // The waiting thought has to go out before the closing event, so that "message_done" stays last.
  EXPECT_EQ(log_.Types().back(), "message_done");
}

TEST_F(TranslateTest, TextBufferedWhenTheStreamEndsIsEmittedBeforeTheTurnFails) {
  // Neither text has a sentence end. The switch to thinking releases "half a sen", which leaves
  // "still" for the end of the stream to flush.
  Feed(Delta("half a sen"));
  Feed(Thinking("still"));
  session_.StreamEnded();
  EXPECT_EQ(Texts(), std::vector<std::string>{"half a sen"});
  auto thoughts = log_.Payloads<types::ThoughtChunk>("thought_chunk");
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0].content, "still");
}

TEST_F(TranslateTest, ReplyTextFromWholeMessagesOrTheResult) {
  // No deltas: the assistant message's text is the reply, and the result does not repeat it.
  Feed(AssistantText("whole reply"));
  // The first result closes the turn and with it the memory that reply text was shown. The second
  // result therefore belongs to a turn without text and falls back to its own "done".
  Feed(kResult);
  EXPECT_EQ(Texts(), std::vector<std::string>{"whole reply"});
  // A turn without reply text shows the result's text before "message_done".
  Feed(kResult);
  EXPECT_EQ(Texts().back(), "done");
  auto types = log_.Types();
  ASSERT_GE(types.size(), 2u);
  // The fallback chunk must come directly before the last event, not after it.
  EXPECT_EQ(types[types.size() - 2], "message_chunk");
  auto done = log_.Payloads<types::MessageDone>("message_done").back();
  EXPECT_EQ(done.context_window.model_context_window, 200000);
  ASSERT_TRUE(done.token_usage);
  // Input tokens include both cache counts, 10 + 2 + 1 = 13, while the cache counts are also
  // reported separately below.
  EXPECT_EQ(done.token_usage->input_tokens, 13);
  EXPECT_EQ(done.token_usage->output_tokens, 4);
  EXPECT_EQ(done.token_usage->cache_read_tokens, 2);
  EXPECT_EQ(done.token_usage->cache_write_tokens, 1);
}

TEST_F(TranslateTest, SubagentDeltasGoOutAtOnceWithTheirReference) {
  // "sub" is three characters without a sentence end, which a main-reply delta would hold back.
  // The parent id is padded with spaces to check that it is trimmed to "tu9".
  Feed(R"({"type":"stream_event","uuid":"p","session_id":"s1","parent_tool_use_id":" tu9 ",)"
       R"("event":{"delta":{"type":"text_delta","text":"sub"}}})");
  auto chunks = log_.Payloads<types::MessageChunk>("message_chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "sub");
  EXPECT_EQ(chunks[0].parent_tool_use_id, "tu9");
  // The subagent's text is not the main reply: the result's text still shows.
  Feed(kResult);
  EXPECT_EQ(Texts().back(), "done");
}

TEST_F(TranslateTest, StreamingEventsWithoutText) {
  Feed(R"({"type":"stream_event","uuid":"p","session_id":"s1","event":{"type":"message_delta",)"
       R"("usage":{"input_tokens":100,"cache_read_input_tokens":20,)"
       R"("cache_creation_input_tokens":5}}})");
  // The usage of a streaming event updates the context window before any result arrives: 100 + 20
  // + 5 = 125.
  EXPECT_EQ(session_.ContextWindow(base::Background())->total_tokens, 125);
  // Taking the logs also empties the capture, so the check after the next event sees only what
  // that event logged.
  EXPECT_NE(base::TakeCapturedLogs().find("output.unhandled.partial session=key-1"),
            std::string::npos);
  Feed(R"({"type":"stream_event","uuid":"p","session_id":"s1",)"
       R"("event":{"type":"content_block_start","index":0}})");
  // A block start carries nothing to show and is known as such, so it is passed over without the
  // "unhandled" log line.
  EXPECT_EQ(base::TakeCapturedLogs(), "");
  EXPECT_TRUE(log_.Events().empty());
}

TEST_F(TranslateTest, ToolUses) {
  // Two tool uses in one message, of which only "Bash" may appear as a call; "TaskCreate" emits no
  // "tool_call".
  Feed(R"({"type":"assistant","uuid":"a","session_id":"s1","parent_tool_use_id":"tp",)"
       R"("message":{"role":"assistant","content":[)"
       R"({"type":"tool_use","id":"t1","name":"TaskCreate","input":{"subject":"x"}},)"
       R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls"}}]}})");
  auto calls = log_.Payloads<types::ToolCall>("tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call_id, "t2");
  EXPECT_EQ(calls[0].status, "running");
  EXPECT_EQ(calls[0].kind, "execute");
  // The parent id sits on the message, not on the tool use block, and is carried into the metadata
  // of the call.
  EXPECT_EQ(calls[0].meta.GetString("parentToolUseId"), "tp");
  // Its result finishes it.
  Feed(R"({"type":"user","session_id":"s1","message":{"role":"user","content":[]},)"
       R"("tool_use_result":{"tool_use_id":"t2","stdout":"a b"}})");
  auto updates = log_.Payloads<types::ToolCall>("tool_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].call_id, "t2");
  // Only the fact that the call has left "running" is fixed here, not which final status it gets.
  EXPECT_NE(updates[0].status, "running");
}

TEST_F(TranslateTest, StatusMessagesBecomeToolUpdates) {
  Feed(R"({"type":"auth_status","isAuthenticating":false,"output":["line one"],"error":" no "})");
  Feed(R"({"type":"subagent_result","agent_name":"Code Reviewer","status":"ERROR",)"
       R"("result":" bad "})");
  Feed(R"({"type":"tool_progress","tool_use_id":"t5","tool_name":"Grep",)"
       R"("parent_tool_use_id":"p1","task_id":"k1","session_id":"s2"})");
  auto updates = log_.Payloads<types::ToolCall>("tool_update");
  ASSERT_EQ(updates.size(), 3u);
  // The line has no id to append, so the call id is the bare prefix "auth-".
  EXPECT_EQ(updates[0].call_id, "auth-");
  EXPECT_EQ(updates[0].status, "failed");
  ASSERT_EQ(updates[0].content.size(), 1u);
  // The trimmed error is added to the output as a further line, and its presence makes the status
  // "failed".
  EXPECT_EQ(updates[0].content[0].text, "line one\nno");
  // The agent name is lowercased and its space becomes a hyphen to form the id; the status "ERROR"
  // is matched regardless of case.
  EXPECT_EQ(updates[1].call_id, "subagent-result-code-reviewer");
  EXPECT_EQ(updates[1].status, "failed");
  EXPECT_EQ(updates[1].kind, "task");
  EXPECT_EQ(updates[1].content[0].text, "bad");
  EXPECT_EQ(updates[2].call_id, "t5");
  EXPECT_EQ(updates[2].kind, "search");
  EXPECT_EQ(updates[2].meta.GetString("taskId"), "k1");
  // The session id is taken over from a progress message too, so the last message that carried one
  // decides.
  EXPECT_EQ(session_.SessionID(), "s2");
}

TEST_F(TranslateTest, TodosCompactionAndUnhandledKinds) {
  Feed(R"({"type":"todo_update","items":[{"content":"a","activeForm":"doing a",)"
       R"("status":"pending"}]})");
  // An update without "items" must still reach the client as an empty list, since absent and empty
  // are different values in the payload.
  Feed(R"({"type":"todo_update"})");
  auto todos = log_.Payloads<types::TodoUpdate>("todo_update");
  ASSERT_EQ(todos.size(), 2u);
  ASSERT_TRUE(todos[0].items && todos[0].items->size() == 1);
  EXPECT_EQ((*todos[0].items)[0].active_form, "doing a");
  ASSERT_TRUE(todos[1].items);  // empty, not absent
  EXPECT_TRUE(todos[1].items->empty());

  Feed(R"({"type":"system","subtype":"compact_boundary","session_id":"s3",)"
       R"("compact_metadata":{"trigger":"auto","pre_tokens":0}})");
  auto notices = log_.Payloads<types::CompactNotice>("compact_notice");
  ASSERT_EQ(notices.size(), 1u);
  // The line has no "uuid", and the notice's id is the session id. A "pre_tokens" of zero is left
  // out of the summary instead of being shown as 0.
  EXPECT_EQ(notices[0].id, "s3");
  EXPECT_EQ(notices[0].status, "auto");
  EXPECT_EQ(notices[0].summary, "trigger: auto");

  // Empties the capture of what the earlier lines logged, so the next check speaks only for the
  // "thinking_tokens" line.
  base::TakeCapturedLogs();
  const size_t before = log_.Events().size();
  Feed(R"({"type":"system","subtype":"thinking_tokens","session_id":"s4"})");
  EXPECT_EQ(base::TakeCapturedLogs(), "");
  Feed(R"({"type":"system","subtype":"init","session_id":"s5","model":"m"})");
  EXPECT_NE(base::TakeCapturedLogs().find("output.raw session=key-1 msg={"), std::string::npos);
  // Neither system message emits an event, yet the init line still sets the session id checked
  // next.
  EXPECT_EQ(log_.Events().size(), before);
  EXPECT_EQ(session_.SessionID(), "s5");
}

TEST(DebugLogTest, ToolCallsAndResultsGoToTheAgentDebugLogWhenEnabled) {
  auto root = base::TempDir::Create("velnor-claude-debuglog-");
  ASSERT_TRUE(root);
  ASSERT_TRUE(base::MkdirAll(root->path() + "/.velnor"));
  // The switch is written before the session is built, so it is in place whenever the session
  // looks for it.
  ASSERT_TRUE(base::WriteFile(root->path() + "/.velnor/debug.json", R"({"claude": true})"));
  Session s(SessionConfig{.agent_name = "claude", .session_key = "k9", .root_path = root->path()});
  s.Dispatch(claudelib::testing::Parse(
      R"({"type":"assistant","session_id":"s","message":{"role":"assistant","content":[)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"));
  s.Dispatch(claudelib::testing::Parse(
      R"({"type":"user","session_id":"s","message":{"role":"user","content":[]},)"
      R"("tool_use_result":{"stdout":"x"}})"));
  auto lines = base::Split(
      base::ReadFile(root->path() + "/.velnor/sessions/k9.debug.jsonl").value_or(""), "\n");
  // A missing file reads as empty text and fails here, before the lines are indexed. The check is
  // a minimum because a final newline can add an empty entry.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("name":"Bash")"), std::string::npos) << lines[0];
  // The tool result is logged as its bare JSON object, without the message around it.
  EXPECT_EQ(lines[1], R"({"stdout":"x"})");
}

// The cases fix the precedence: "is_error" overrides a "success" subtype, an error subtype
// overrides a "success" status, and several errors are joined with "; ". A result without any of
// these fields counts as failed, and error text is kept untrimmed.
TEST(ResultTest, ResultErrors) {
  struct Case {
    std::string json;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"subtype":"success"})", ""},
      {R"({"subtype":"success","is_error":true,"result":"boom"})", "boom"},
      {R"({"status":"success","subtype":"error_max_turns"})", "claude result: error_max_turns"},
      {R"({"subtype":"success","errors":["a","b"],"is_error":true})", "a; b"},
      {R"({"uuid":"r"})", "claude turn failed"},
      {R"({"status":"Error","result":" why "})", " why "},
  };
  for (const Case& c : cases) {
    // The case's opening brace is cut off and replaced by one that already holds the type, so each
    // case must be an object with at least one member.
    auto m = claudelib::testing::Parse(R"({"type":"result",)" + c.json.substr(1));
    base::Error err = ResultErr(*claudelib::MessageAs<claudelib::ResultMessage>(m));
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.json;
  }
  // Matching ignores surrounding spaces and case, and also finds a cancellation inside a longer
  // message. No error is not a cancellation.
  EXPECT_TRUE(IsTurnCanceledError(base::NewError(" Turn Cancelled ")));
  EXPECT_TRUE(IsTurnCanceledError(base::NewError("send: context canceled")));
  EXPECT_FALSE(IsTurnCanceledError(base::Error()));
}

TEST(ResultTest, TokenUsageAndTexts) {
  auto m = claudelib::testing::Parse(
      R"({"type":"result","modelUsage":{"a":{"inputTokens":3,"outputTokens":-2},)"
      R"("b":{"inputTokens":1,"cacheReadInputTokens":4}}})");
  auto usage = ClaudeTokenUsage(*claudelib::MessageAs<claudelib::ResultMessage>(m));
  ASSERT_TRUE(usage);
  // Without a "usage" object the per-model counts are summed, cache reads included: 3 + 1 + 4 = 8.
  EXPECT_EQ(usage->input_tokens, 8);
  // The negative count of model "a" is treated as 0 and does not lower the total.
  EXPECT_EQ(usage->output_tokens, 0);
  auto none = claudelib::testing::Parse(R"({"type":"result"})");
  EXPECT_FALSE(ClaudeTokenUsage(*claudelib::MessageAs<claudelib::ResultMessage>(none)));

  const std::string long_text(301, 'a');
  // The leading spaces are trimmed before measuring, so 301 characters remain and the last one is
  // cut.
  EXPECT_EQ(Preview("  " + long_text), std::string(300, 'a') + "...(truncated)");
  EXPECT_EQ(TruncateRaw(std::string(2000, 'x')).size(), 1038u);
  EXPECT_EQ(TruncateRaw("short"), "short");
  // The pair holds reply text first and thinking second, and the spaces around a delta are kept
  // because they are part of the running text.
  EXPECT_EQ(ExtractDeltas(R"({"delta":{"type":"thinking_delta","thinking":" t "}})").second, " t ");
  EXPECT_EQ(ExtractDeltas(R"({"text":"top"})").first, "top");
  // Input that does not parse gives two empty strings rather than an error.
  EXPECT_EQ(ExtractDeltas("not json"), (std::pair<std::string, std::string>{}));
  EXPECT_TRUE(IsKnownNonDisplayPartialEvent(R"({"delta":{"type":"signature_delta"}})"));
  // "message_delta" is not on the quiet list, which is why the session test above finds an
  // "unhandled" log line for it.
  EXPECT_FALSE(IsKnownNonDisplayPartialEvent(R"({"type":"message_delta"})"));
}

}  // namespace
}  // namespace velnor::agent::claude
