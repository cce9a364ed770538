// Background tasks and subagents: the card of a task, the status words, and what each of the
// four task messages shows, fed to the session's dispatcher one line at a time.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/claudeagent/testing/testing.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/claude/internal/session.h"

namespace velnor::agent::claude {
namespace {

namespace claudelib = ::velnor::claudeagent;
using acp::testing::EventLog;

// Writes each item as "type:text;", for example "text:Detail;", so that one string comparison
// covers the number, order and text of the items. An empty result means no content.
std::string ContentText(const types::ToolCall& c) {
  std::string out;
  for (const auto& item : c.content) out += item.type + ":" + item.text + ";";
  return out;
}

// The meta is compared as written JSON, so the tests fix the order of its keys as well as their
// values. A card without meta gives "".
std::string MetaText(const types::ToolCall& c) {
  return c.meta.present() ? base::json::Write(c.meta.get()) : "";
}

// Both helpers are tested directly, without a session, as the handlers rely on them for every
// choice of status and for hiding tasks.
TEST(ClaudeTask, StatusWordsAndIgnoredTypes) {
  // " KILLED " needs both trimming and lowering to match. "pending", "paused", "" and "done" all
  // take the fallback; "done" in particular shows that a word which sounds finished does not end a
  // card unless it is listed.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"failed", "failed"},
           {" KILLED ", "failed"},
           {"Completed", "complete"},
           {"running", "running"},
           {"pending", "running"},
           {"paused", "running"},
           {"", "running"},
           {"done", "running"},
       }) {
    EXPECT_EQ(ClaudeTaskRunStatus(in), want) << in;
  }
  // "local_bash_x" guards against a prefix match, and "" against hiding tasks whose type is
  // unknown.
  for (const auto& [in, want] : std::vector<std::pair<std::string, bool>>{
           {"local_bash", true},
           {" LOCAL_Bash\t", true},
           {"local_agent", false},
           {"local_bash_x", false},
           {"", false},
       }) {
    EXPECT_EQ(IsIgnoredClaudeTaskType(in), want) << in;
  }
}

// Calls the card builder with blanks in different places, to fix the order in which the fallbacks
// for id, title and status are tried.
TEST(ClaudeTask, CardFallbacksContentAndMeta) {
  // The first fields are the arguments, the want_ fields the resulting card. The content is in
  // ContentText's form and the meta in MetaText's; "what" only labels a failure.
  struct Case {
    std::string what, id, status, title, detail;
    SubagentMeta ref;
    std::string want_id, want_title, want_status, want_content, want_meta;
  };
  // Shared by every case. Its "rawType" collides with the builder's own on purpose: the meta must
  // say "kept" while raw_type stays "claude_task". The replaced key keeps its earlier place, so it
  // is expected before "subtype".
  const base::json::Value extra(boost::json::object{{"subtype", "task_x"}, {"rawType", "kept"}});
  // In the second case " t1 " becomes the call id "t1", and "Detail" moves up to be the title,
  // which leaves the content empty. In the third case nothing is given at all, so "claude-task"
  // becomes the call id and then, through it, the title. The last case has both a subagent type
  // and a task id, and the title takes the former.
  for (const Case& c : std::vector<Case>{
           {"everything given, trimmed",
            " tu ",
            " complete ",
            " Title ",
            " Detail ",
            {.parent_tool_use_id = " tu ",
            .task_id = "t",
            .subagent_type = "explorer",
            .task_description = "d"},
            "tu",
            "Title",
            "complete",
            "text:Detail;",
            R"({"parentToolUseId":"tu","taskId":"t","subagentType":"explorer",)"
            R"("taskDescription":"d","rawType":"kept","subtype":"task_x"})"},
           {"the task id names the call; the detail titles it and is no content",
            "",
            "",
            "",
            "Detail",
            {.task_id = " t1 "},
            "t1",
            "Detail",
            "running",
            "",
            R"({"taskId":"t1","rawType":"kept","subtype":"task_x"})"},
           {"no texts at all",
            " ",
            "",
            "",
            "",
            {},
            "claude-task",
            "claude-task",
            "running",
            "",
            R"({"rawType":"kept","subtype":"task_x"})"},
           {"the subagent type titles before the task id",
            "",
            "",
            "",
            "",
            {.task_id = "t2", .subagent_type = " explorer "},
            "t2",
            "explorer",
            "running",
            "",
            R"({"taskId":"t2","subagentType":"explorer","rawType":"kept","subtype":"task_x"})"},
       }) {
    types::ToolCall got = ClaudeTaskToolCall(c.id, c.status, c.title, c.detail, extra, c.ref);
    EXPECT_EQ(got.call_id, c.want_id) << c.what;
    EXPECT_EQ(got.title, c.want_title) << c.what;
    EXPECT_EQ(got.status, c.want_status) << c.what;
    EXPECT_EQ(got.kind, "task") << c.what;
    EXPECT_EQ(got.raw_type, "claude_task") << c.what;
    // The builder sets no locations, as a task card is not tied to a place in a file.
    EXPECT_TRUE(got.locations.empty()) << c.what;
    EXPECT_EQ(ContentText(got), c.want_content) << c.what;
    EXPECT_EQ(MetaText(got), c.want_meta) << c.what;
  }
  // Without extra meta the card still says what it is.
  EXPECT_EQ(MetaText(ClaudeTaskToolCall("a", "", "", "", base::json::Value(), {})),
            R"({"rawType":"claude_task"})");
}

// Makes one line of program output. The body is pasted in unescaped after a comma, so it must hold
// at least one complete JSON member and no outer braces; an empty body would leave a trailing
// comma and break the JSON.
std::string Sys(std::string_view subtype, std::string_view body) {
  return R"({"type":"system","subtype":")" + std::string(subtype) +
         R"(","uuid":"u","session_id":"s1",)" + std::string(body) + "}";
}

// The start used by most cases: task t1, begun by tool call tu1. Its description becomes the title
// and its prompt the content, so later cards can be recognised by "Find bugs" and "tu1" coming
// from the record.
const std::string kStarted =
    Sys("task_started",
        R"("task_id":"t1","tool_use_id":"tu1","description":"Find bugs","prompt":"Look at x",)"
        R"("subagent_type":"explorer","task_type":"local_agent","workflow_name":"")");

// One expected event. Apart from the meta, every field is compared, so an empty title here means
// that the event must carry an empty title.
struct Want {
  std::string type, call_id, title, status, content;
  std::string meta = "";  // the whole meta as JSON; "" checks nothing
};

// Holds a session whose updates go to a log. Lines are fed through Dispatch, so parsing, the task
// handlers and the emitted events are tested together.
class TaskMessagesTest : public ::testing::Test {
 protected:
  // Also called by hand between cases, so it must replace everything an earlier case left behind.
  void SetUp() override {
    base::CaptureLogs(true);
    // Replaced before the log: the old session is destroyed while the log its handler writes to
    // still exists.
    session_ = std::make_unique<Session>(SessionConfig{.agent_name = "claude", .session_key = "k"});
    log_ = std::make_unique<EventLog>();
    session_->OnUpdate(log_->Handler());
  }
  void TearDown() override { base::CaptureLogs(false); }

  // Sends all lines to the same session first and collects afterwards, so records and pending
  // calls carry over from line to line. Events that hold something other than a tool call are left
  // out of the result.
  std::vector<std::pair<std::string, types::ToolCall>> Feed(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) session_->Dispatch(claudelib::testing::Parse(l));
    std::vector<std::pair<std::string, types::ToolCall>> out;
    for (const types::Event& e : log_->Events()) {
      if (const auto* c = std::get_if<types::ToolCall>(&e.data)) out.emplace_back(e.type, *c);
    }
    return out;
  }

  std::unique_ptr<EventLog> log_;  // outlives the session that calls it
  std::unique_ptr<Session> session_;
};

// Runs whole message sequences, since what a later card shows depends on what the start recorded
// and on which calls are pending.
TEST_F(TaskMessagesTest, EachMessageShowsTheTaskCard) {
  // The lines go to one fresh session in order. An empty want list asserts that no tool call event
  // comes out at all.
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  // In the updates case "killed" gives failed with "boom" as content, "Completed" gives complete,
  // and "paused" gives running with the patch's own title "New"; the first two take "Find bugs"
  // from the record. In the local_bash case only the start names the type, so the other three
  // messages are hidden through the record, and " b1 " still finds it because ids are trimmed. In
  // the last case the finishing update keeps the prompt as its content, not "found 2", because the
  // tracked card took the call's place.
  const std::vector<Case> cases = {
      {"a started task is a running card in place of its tool call",
       {kStarted},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;",
         R"({"parentToolUseId":"tu1","taskId":"t1","subagentType":"explorer",)"
         R"("taskDescription":"Find bugs","rawType":"claude_task","subtype":"task_started",)"
         R"("taskType":"local_agent","workflowName":""})"}}},
      {"a started task without ids",
       {Sys("task_started", R"("description":"","prompt":"")")},
       {{"tool_call", "claude-task", "claude-task", "running", ""}}},
      {"progress keeps the title shown since the start",
       {kStarted, Sys("task_progress", R"("task_id":"t1","tool_use_id":"tu1",)"
                                       R"("description":"Find bugs","last_tool_name":"Read",)"
                                       R"("summary":"Read 3 files")")},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;"},
        {"tool_update", "tu1", "", "running", "text:Read 3 files;",
         R"({"parentToolUseId":"tu1","taskId":"t1","taskDescription":"Find bugs",)"
         R"("rawType":"claude_task","subtype":"task_progress","lastToolName":"Read",)"
         R"("progress":"Read 3 files"})"}}},
      {"progress of a task not pending is titled by its description; a summary equal to it is "
       "no content",
       {Sys("task_progress", R"("task_id":"t9","description":"Scan","summary":" Scan ")")},
       {{"tool_update", "t9", "Scan", "running", "",
         R"({"taskId":"t9","taskDescription":"Scan","rawType":"claude_task",)"
         R"("subtype":"task_progress","lastToolName":"","progress":"Scan"})"}}},
      {"updates map their status and take the recorded description",
       {kStarted,
        Sys("task_updated", R"("task_id":"t1","patch":{"status":"killed","error":"boom"})"),
        Sys("task_updated",
            R"("task_id":"t1","patch":{"status":"Completed","is_backgrounded":true})"),
        Sys("task_updated", R"("task_id":"t1","patch":{"status":"paused","description":"New"})")},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;"},
        {"tool_update", "tu1", "Find bugs", "failed", "text:boom;",
         R"({"parentToolUseId":"tu1","taskId":"t1","subagentType":"explorer",)"
         R"("taskDescription":"Find bugs","rawType":"claude_task","subtype":"task_updated",)"
         R"("error":"boom","isBackgrounded":null})"},
        {"tool_update", "tu1", "Find bugs", "complete", "",
         R"({"parentToolUseId":"tu1","taskId":"t1","subagentType":"explorer",)"
         R"("taskDescription":"Find bugs","rawType":"claude_task","subtype":"task_updated",)"
         R"("error":"","isBackgrounded":true})"},
        {"tool_update", "tu1", "New", "running", ""}}},
      {"an update of a task never seen names it by its task id",
       {Sys("task_updated", R"("task_id":"t7","patch":{"status":"failed"})")},
       {{"tool_update", "t7", "t7", "failed", ""}}},
      {"notifications: stopped is cancelled, only lower-case failed fails",
       {kStarted,
        Sys("task_notification",
            R"("task_id":"t1","status":"stopped","output_file":"/o","summary":"Halted")"),
        Sys("task_notification", R"("task_id":"t1","status":"Failed","summary":"x")"),
        Sys("task_notification", R"("task_id":"t1","status":"failed","summary":"y")"),
        Sys("task_notification",
            R"("task_id":"t1","tool_use_id":"tu2","status":"completed","summary":"z")")},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;"},
        {"tool_update", "tu1", "Halted", "cancelled", "",
         R"({"parentToolUseId":"tu1","taskId":"t1","subagentType":"explorer",)"
         R"("taskDescription":"Halted","rawType":"claude_task","subtype":"task_notification",)"
         R"("outputFile":"/o","summary":"Halted"})"},
        {"tool_update", "tu1", "x", "complete", ""},
        {"tool_update", "tu1", "y", "failed", ""},
        {"tool_update", "tu2", "z", "complete", ""}}},
      {"a notification without summary is titled by the subagent type, else the task id",
       {kStarted, Sys("task_notification", R"("task_id":"t1","status":"completed","summary":" ")"),
        Sys("task_notification", R"("task_id":"t8","status":"completed")")},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;"},
        {"tool_update", "tu1", "explorer", "complete", "",
         R"({"parentToolUseId":"tu1","taskId":"t1","subagentType":"explorer",)"
         R"("rawType":"claude_task","subtype":"task_notification","outputFile":""})"},
        {"tool_update", "t8", "t8", "complete", ""}}},
      {"a local_bash task shows nothing, from start to end",
       {Sys("task_started", R"("task_id":"b1","tool_use_id":"tb","task_type":" LOCAL_Bash ")"),
        Sys("task_progress", R"("task_id":"b1","tool_use_id":"tb","summary":"s")"),
        Sys("task_updated", R"("task_id":" b1 ","patch":{"status":"completed"})"),
        Sys("task_notification", R"("task_id":"b1","status":"completed","summary":"s")")},
       {}},
      {"the Task call's result finishes the card",
       {kStarted,
        R"({"type":"user","session_id":"s1","parent_tool_use_id":null,)"
        R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1",)"
        R"("content":"found 2"}]},"tool_use_result":{"tool_use_id":"tu1","content":"found 2"}})"},
       {{"tool_call", "tu1", "Find bugs", "running", "text:Look at x;"},
        {"tool_update", "tu1", "Find bugs", "complete", "text:Look at x;"}}},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test, not per case. Without this call the record of t1,
    // its pending card and the logged events would leak into the next case, and the counts below
    // would be wrong.
    SetUp();
    auto got = Feed(c.lines);
    // Must be an ASSERT, because the loop indexes c.want by the position in got. A mismatch ends
    // the whole test, so later cases are not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [type, call] = got[i];
      const Want& w = c.want[i];
      EXPECT_EQ(type, w.type) << c.what << " #" << i;
      EXPECT_EQ(call.call_id, w.call_id) << c.what << " #" << i;
      EXPECT_EQ(call.title, w.title) << c.what << " #" << i;
      EXPECT_EQ(call.status, w.status) << c.what << " #" << i;
      // Kind and raw type are checked on every event, including the update caused by the tool
      // result, which must still look like a task card.
      EXPECT_EQ(call.kind, "task") << c.what << " #" << i;
      EXPECT_EQ(call.raw_type, "claude_task") << c.what << " #" << i;
      EXPECT_EQ(ContentText(call), w.content) << c.what << " #" << i;
      if (!w.meta.empty()) {
        EXPECT_EQ(MetaText(call), w.meta) << c.what << " #" << i;
      }
    }
    // Shown, not logged raw.
    EXPECT_EQ(base::TakeCapturedLogs().find("output.raw"), std::string::npos) << c.what;
  }
}

// Covers the flush in HandleTaskMessage: text received before a task starts must be shown before
// its card.
TEST_F(TaskMessagesTest, BufferedTextComesBeforeTheCardAndTheSessionIDIsTaken) {
  // The delta carries session id s0 while the started line carries s1, so the check at the end can
  // tell which line the id was taken from.
  session_->Dispatch(claudelib::testing::Parse(
      R"({"type":"stream_event","uuid":"p","session_id":"s0","event":{"type":"content_block_delta",)"
      R"("delta":{"type":"text_delta","text":"Starting a helper"}}})"));
  // The delta alone emits nothing, which proves that the text is still buffered when the task
  // message arrives. Otherwise the order checked below would hold even without the flush.
  EXPECT_TRUE(log_->Types().empty());
  session_->Dispatch(claudelib::testing::Parse(kStarted));
  EXPECT_EQ(log_->Types(), (std::vector<std::string>{"message_chunk", "tool_call"}));
  EXPECT_EQ(log_->Payloads<types::MessageChunk>("message_chunk")[0].content, "Starting a helper");
  EXPECT_EQ(session_->SessionID(), "s1");
}

}  // namespace
}  // namespace velnor::agent::claude
