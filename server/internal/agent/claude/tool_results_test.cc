// Tool results finishing pending calls, task-list cards, and the readers of result values.
#include "server/internal/agent/claude/internal/tool_results.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/internal/agent/claude/internal/questions.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;

base::json::Value Parse(std::string_view text) { return base::json::Value::Parse(text).value(); }

// Comparing the whole call as JSON also catches members that should be absent.
std::string ToolCallJson(const types::ToolCall& call) {
  return base::json::Write(types::ToJson(call));
}

// An empty result leaves tool_use_result unset, which is a different case from "null", a value
// that is present but null. Leaving out parent makes ToolResultUpdate look for the id inside the
// result.
claudelib::UserMessage Result(std::string_view result, std::optional<std::string> parent = {},
                              std::vector<claudelib::UserContentBlock> blocks = {}) {
  claudelib::UserMessage m;
  if (!result.empty()) m.tool_use_result = Parse(result);
  m.parent_tool_use_id = std::move(parent);
  m.message.content = std::move(blocks);
  return m;
}

// The steps build on each other: two calls are tracked under different kinds of key, then one is
// popped and the other cancelled.
TEST(PendingToolCalls, KeysTakingAndCancelling) {
  PendingToolCalls pending;
  pending.Track(NewRunningToolCall(" ", "Bash", "tool_use", ""));  // blank id: ignored
  EXPECT_FALSE(pending.PopOnly());
  types::ToolCall keyed = NewRunningToolCall("card", "TaskGet", "tool_use", "");
  // The spaces test trimming on the way in, and the differing call_id "card" shows which of the
  // two becomes the key.
  keyed.meta.SetString("toolUseId", " tu_1 ");
  pending.Track(keyed);
  pending.Track(NewRunningToolCall("tu_2", "Bash", "tool_use", ""));
  EXPECT_TRUE(pending.Has(" tu_1"));
  EXPECT_FALSE(pending.Has("card"));
  EXPECT_FALSE(pending.Has(""));
  EXPECT_FALSE(pending.PopOnly());  // two wait
  // The key only finds the call; what comes out still carries its own call_id.
  EXPECT_EQ(pending.Pop("tu_1")->call_id, "card");
  EXPECT_FALSE(pending.Pop("tu_1"));
  EXPECT_FALSE(pending.Cancel("missing", "turn canceled"));

  // This call has no toolUseId in its meta, so it was filed under its call_id.
  types::ToolCall cancelled = pending.Cancel(" tu_2 ", "turn canceled").value();
  EXPECT_EQ(ToolCallJson(cancelled),
            R"({"callId":"tu_2","title":"Bash","status":"failed","kind":"execute",)"
            R"("content":[{"type":"text","text":"turn canceled"}],"rawType":"tool_use",)"
            R"("meta":{"canceled":true,"error":"turn canceled"}})");
  EXPECT_FALSE(pending.Has("tu_2"));
  // A call that has content keeps it; a blank message adds none.
  types::ToolCall with_content = NewRunningToolCall("x", "Read", "", "");
  with_content.content = {{.type = "text", .text = "kept"}};
  EXPECT_EQ(CancelledToolCall(with_content, "closed").content, with_content.content);
  EXPECT_TRUE(CancelledToolCall(NewRunningToolCall("y", "Read", "", ""), " ").content.empty());
}

// The order matters, since each match uses up a call: b goes first by its id, which leaves a as
// the only one for the last steps.
TEST(ToolResultUpdate, MatchingResultsToCalls) {
  PendingToolCalls pending;
  pending.Track(NewRunningToolCall("a", "Bash", "tool_use", R"({"command":"ls"})"));
  pending.Track(NewRunningToolCall("b", "Bash", "tool_use", R"({"command":"pwd"})"));
  // No result at all, or a null one: nothing, even with calls waiting.
  EXPECT_FALSE(ToolResultUpdate(pending, Result("", "a")));
  // Null is refused before the pop, which is why a can still be matched further down.
  EXPECT_FALSE(ToolResultUpdate(pending, Result("null", "a")));
  // No id while two wait: nothing, both stay.
  EXPECT_FALSE(ToolResultUpdate(pending, Result(R"({"stdout":"x"})")));
  // Both must survive, as PopOnly removes nothing when more than one call waits.
  EXPECT_TRUE(pending.Has("a") && pending.Has("b"));
  // The id inside the result when the message names none.
  EXPECT_EQ(ToolResultUpdate(pending, Result(R"({"tool_use_id":" b ","stdout":"x"})"))->call_id,
            "b");
  // An id that names no pending call drops the result, even with one call left.
  EXPECT_FALSE(ToolResultUpdate(pending, Result(R"({"stdout":"x"})", "zzz")));
  // Shows that the fallback to the only waiting call is closed once an id was given, even a wrong
  // one.
  EXPECT_TRUE(pending.Has("a"));
  // No id and one call left: that call.
  EXPECT_EQ(
      ToolCallJson(ToolResultUpdate(pending, Result(R"({"stdout":"hi\n","stderr":""})")).value()),
      R"({"callId":"a","title":"Run command","status":"complete","kind":"execute",)"
      R"("content":[{"type":"text","text":"hi\n"}],"rawType":"tool_use",)"
      R"("meta":{"command":"ls","output":"hi\n"}})");
  EXPECT_FALSE(pending.Has("a"));
}

TEST(ToolResultUpdate, OutputByKind) {
  // An empty want_content means the content the call started with, not that there must be none.
  struct Case {
    std::string what, tool, input, result;
    std::vector<claudelib::UserContentBlock> blocks;
    std::string want_output;  // meta "output"; "" for none
    std::vector<types::ToolCallContentItem> want_content;
  };
  const std::string edit = R"({"file_path":"/a","old_string":"x","new_string":"y"})";
  // The content expected from the start for the edit input above; a finished edit must still hold
  // it.
  const types::ToolCallContentItem diff{
      .type = "diff", .path = "/a", .old_text = "x", .new_text = "y"};
  auto text = [](std::string t) {
    return std::vector<types::ToolCallContentItem>{{.type = "text", .text = std::move(t)}};
  };
  // Each result is present and not null, even {} and [], or the call would not be popped at all.
  // The read and search rows get their output from the blocks: {"content":["one","","two"]} drops
  // the empty part and joins the rest to "one\ntwo". The image row has two blocks, neither a
  // tool_result, so both are skipped and no output is set.
  for (const Case& c : std::vector<Case>{
           {"stderr when stdout is blank",
            "Bash",
            R"({"command":"x"})",
            R"({"stdout":" ","stderr":"boom"})",
            {},
            "boom",
            text("boom")},
           {"both blank: the generic summary",
            "Bash",
            R"({"command":"x"})",
            R"({"stdout":"","stderr":"","output":"fallback"})",
            {},
            "fallback",
            text("fallback")},
           {"a command result of another shape",
            "Bash",
            R"({"command":"x"})",
            R"("{\"stdout\":\"inner\"}")",
            {},
            "inner",
            text("inner")},
           {"an edit keeps its diff", "Edit", edit, R"({"content":"done"})", {}, "done", {diff}},
           {"a read's content becomes the output",
            "Read",
            R"({"file_path":"/a"})",
            R"({"file":{"content":"ignored"}})",
            {{.type = "tool_result", .text = "line 1\nline 2"}},
            "line 1\nline 2",
            text("line 1\nline 2")},
           {"a text holding a number stays as it is",
            "Read",
            R"({"file_path":"/a"})",
            R"(1)",
            {{.type = "text", .text = " 42 "}},
            " 42 ",
            text(" 42 ")},
           {"blocks that are no result among several give nothing",
            "Read",
            R"({"file_path":"/a"})",
            R"({})",
            {{.type = "text", .text = "a"}, {.type = "image", .text = "b"}},
            "",
            {}},
           {"a JSON text block gives its member",
            "Grep",
            R"({"pattern":"p"})",
            R"([])",
            {{.type = "tool_result", .text = R"({"content":["one","","two"]})"}},
            "one\ntwo",
            text("one\ntwo")},
       }) {
    // Fresh for each case, so a call left over from one row cannot be matched by the next.
    PendingToolCalls pending;
    types::ToolCall call = NewRunningToolCall("id", c.tool, "tool_use", c.input);
    pending.Track(call);
    std::optional<types::ToolCall> got =
        ToolResultUpdate(pending, Result(c.result, "id", c.blocks));
    // Stops the test on failure, because the lines below dereference got.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->status, "complete") << c.what;
    EXPECT_EQ(got->meta.GetString("output"), c.want_output) << c.what;
    // The comparison is with the copy made before tracking, which the update cannot have changed.
    EXPECT_EQ(got->content, c.want_content.empty() ? call.content : c.want_content) << c.what;
  }
}

// A task-list call as the message translation keeps it pending.
types::ToolCall TaskListCall(std::string_view id, std::string_view tool, std::string_view input) {
  types::ToolCall call = NewRunningToolCall(id, tool, "tool_use", input);
  // These two entries drive the path under test: taskTool makes IsTaskListToolCall true, and
  // toolUseId is the key the call waits under.
  call.meta.SetString("taskTool", tool);
  call.meta.SetString("toolUseId", id);
  return call;
}

// Follows one task through create and update, then checks the fallbacks by calling
// TaskListToolResultUpdate directly. That function works on a copy, so the same call can be used
// for several results.
TEST(TaskListResults, OneCardPerTask) {
  PendingToolCalls pending;
  pending.Track(TaskListCall("tu_c", "TaskCreate", R"({"subject":"Docs"})"));
  // The numeric id 7 becomes the text "7" in both the meta and the card id. The call under tu_c
  // leaves with the card's id and the status "running".
  EXPECT_EQ(ToolCallJson(ToolResultUpdate(pending, Result(R"({"task":{"id":7}})", "tu_c")).value()),
            R"({"callId":"claude-task-list:7","title":"Docs","status":"running","kind":"task",)"
            R"("rawType":"tool_use","meta":{"input":"{\"subject\":\"Docs\"}","subject":"Docs",)"
            R"("taskId":"7","taskTool":"TaskCreate","toolUseId":"tu_c"}})");

  // This result holds no id, so the 7 comes from the call's input and leads to the same card as
  // the create. The status is read from statusChange.to, where "completed" normalizes to
  // "complete"; title and content were cleared and so do not appear in the JSON.
  pending.Track(TaskListCall("tu_u", "TaskUpdate", R"({"taskId":"7"})"));
  EXPECT_EQ(
      ToolCallJson(
          ToolResultUpdate(pending,
                           Result(R"({"success":true,"statusChange":{"to":"completed"}})", "tu_u"))
              .value()),
      R"({"callId":"claude-task-list:7","status":"complete","kind":"task",)"
      R"("rawType":"tool_use","meta":{"input":"{\"taskId\":\"7\"}","taskId":"7",)"
      R"("taskStatus":"complete","taskTool":"TaskUpdate","toolUseId":"tu_u"}})");

  // Neither the result nor the call names a status: complete. No id: the call keeps its own.
  types::ToolCall update = TaskListCall("tu_v", "TaskUpdate", "{}");
  EXPECT_EQ(TaskListToolResultUpdate(Parse("{}"), update)->status, "complete");
  EXPECT_EQ(TaskListToolResultUpdate(Parse("{}"), update)->call_id, "tu_v");
  // With an empty result the status given in the input is used.
  update = TaskListCall("tu_v", "TaskUpdate", R"({"taskId":"3","status":"failed"})");
  EXPECT_EQ(TaskListToolResultUpdate(Parse("{}"), update)->status, "failed");
  // The result's status beats the "failed" of the call. It sits two levels down, in result.task,
  // and is normalized to lower case.
  EXPECT_EQ(TaskListToolResultUpdate(Parse(R"({"result":{"task":{"status":"Cancelled"}}})"), update)
                ->status,
            "cancelled");

  // TaskList and TaskGet without output leave no trace.
  types::ToolCall list = TaskListCall("tu_l", "TaskList", "");
  EXPECT_FALSE(TaskListToolResultUpdate(Parse("{}"), list));
  // The generic summary does not read a member named tasks, so this too counts as no output.
  EXPECT_FALSE(TaskListToolResultUpdate(Parse(R"({"tasks":[]})"), list));
  // The list keeps tu_l as its id, where a get or an update would move to a card.
  EXPECT_EQ(ToolCallJson(TaskListToolResultUpdate(Parse(R"({"content":"#1 Docs"})"), list).value()),
            R"({"callId":"tu_l","title":"TaskList","status":"complete","kind":"task",)"
            R"("content":[{"type":"text","text":"#1 Docs"}],"rawType":"tool_use",)"
            R"("meta":{"output":"#1 Docs","taskTool":"TaskList","toolUseId":"tu_l"}})");
  types::ToolCall get = TaskListCall("tu_g", "TaskGet", R"({"taskId":"4"})");
  EXPECT_FALSE(TaskListToolResultUpdate(Parse("[]"), get));
  // The text carries no id, so the card is named after the taskId in the call's input.
  types::ToolCall got = TaskListToolResultUpdate(Parse(R"({"text":"Task 4"})"), get).value();
  EXPECT_EQ(got.call_id, "claude-task-list:4");
  EXPECT_EQ(got.meta.GetString("output"), "Task 4");

  // Only task-list calls are cards.
  EXPECT_TRUE(IsTaskListToolCall(get));
  // It has no taskTool in its meta, and that entry is what marks a task-list call.
  types::ToolCall plain = NewRunningToolCall("t", "Task", "tool_use", "");
  EXPECT_FALSE(IsTaskListToolCall(plain));
  // Refused in spite of the text in the result: the tool name is checked before any output is
  // read.
  EXPECT_FALSE(TaskListToolResultUpdate(Parse(R"({"text":"x"})"), plain));
}

TEST(ResultValues, IdsStatusesAndFields) {
  // An empty id or status means that the reader must find none.
  struct IdCase {
    std::string result, id, status;
  };
  // The rows move the id and status through the levels searched. In the second, 12.0 at the top
  // wins over "x" in task and prints as "12". In the fifth, "pending" normalizes to "", and the
  // search goes on into result, which has no status either. An object inside a string is opened,
  // while a list or plain text yields nothing.
  for (const IdCase& c : std::vector<IdCase>{
           {R"({"taskId":" 9 ","status":"done"})", "9", "complete"},
           {R"({"id":12.0,"task":{"id":"x"}})", "12", ""},
           {R"({"task":{"taskId":"t","status":"in_progress"}})", "t", "running"},
           {R"({"result":{"id":"r","statusChange":{"to":"error"}}})", "r", "failed"},
           {R"({"result":{"task":{"id":5}},"status":"pending"})", "5", ""},
           {R"("{\"id\":\"from text\"}")", "from text", ""},
           {R"(["id"])", "", ""},
           {R"("plain")", "", ""},
       }) {
    EXPECT_EQ(ExtractTaskListResultID(Parse(c.result)), c.id) << c.result;
    EXPECT_EQ(ExtractTaskListResultStatus(Parse(c.result)), c.status) << c.result;
  }
  // Copied out of the parsed value, which is a temporary and gone after this statement.
  boost::json::object o =
      Parse(R"({"s":" a ","i":5,"f":1.5,"b":false,"n":null,"l":[],"o":{}})").get().as_object();
  EXPECT_EQ(StringField(o, "missing"), "");
  EXPECT_EQ(StringField(o, "s"), "a");
  EXPECT_EQ(StringField(o, "i"), "5");
  EXPECT_EQ(StringField(o, "f"), "1.5");
  EXPECT_EQ(StringField(o, "b"), "false");
  // Only checks that something comes back; the exact JSON text of these values is not fixed here.
  for (std::string_view key : {"n", "l", "o"}) EXPECT_FALSE(StringField(o, key).empty()) << key;
  // tool_use_id is a number and toolUseId is blank, so both are passed over and the last key, id,
  // decides.
  EXPECT_EQ(ExtractToolResultCallID(Parse(R"({"id":"x","toolUseId":" ","tool_use_id":7})")), "x");
  EXPECT_EQ(ExtractToolResultCallID(Parse(R"({"parent_tool_use_id":"p","id":"x"})")), "p");
}

TEST(ResultValues, GenericSummary) {
  struct Case {
    std::string value, want;
  };
  // In the first row text is tried before error but is blank, so "e" wins. In the second the empty
  // stdout gives way to content, whose number 3 adds nothing. The string "7" parses to a number
  // without text and so stays "7", whereas a bare true has no original text to fall back on.
  for (const Case& c : std::vector<Case>{
           {R"({"error":"e","text":" "})", "e"},
           {R"({"stdout":"","content":[{"text":"a"},"b",3]})", "a\nb"},
           {R"(" ")", ""},
           {R"(" raw ")", " raw "},
           {R"("{\"stdout\":\"out\"}")", "out"},
           {R"("7")", "7"},
           {R"(true)", ""},
           {R"(null)", ""},
           {R"({"other":"x"})", ""},
       }) {
    EXPECT_EQ(SummarizeGenericToolResult(Parse(c.value)), c.want) << c.value;
  }
  // The read kind has no summary of its own, not even for a content member; ToolResultUpdate turns
  // to the message blocks instead.
  EXPECT_EQ(SummarizeToolResult("read", Parse(R"({"content":"x"})")), "");
  // The blank content fails the edit's own check, and the generic summary then finds output.
  EXPECT_EQ(SummarizeToolResult("edit", Parse(R"({"content":" ","output":"o"})")), "o");
}

}  // namespace
}  // namespace velnor::agent::claude
