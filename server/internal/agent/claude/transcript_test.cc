// Transcript lines as chat exchanges: merging, tool calls at their lines and their results,
// the lines that are passed over, and the incremental reading through the cache.
#include "server/internal/agent/claude/internal/transcript.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "server/internal/agent/claude/testing/transcripts.h"

namespace velnor::agent::claude {
namespace {

using testing::Entry;
using testing::Line;
using testing::Str;

// Three rising times; the middle one has a fraction, to show that it survives parsing and
// formatting.
constexpr std::string_view kT1 = "2026-12-01T10:00:00Z";
constexpr std::string_view kT2 = "2026-12-01T10:00:05.5Z";
constexpr std::string_view kT3 = "2026-12-01T10:00:09Z";

// The input is pasted in as raw JSON, while id and name are put between quotes unescaped, so tests
// must keep those two plain.
std::string ToolUse(std::string_view id, std::string_view name, std::string_view input = "{}") {
  return R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","input":)" + std::string(input) + "}";
}
// The content is raw JSON as well, so a plain string needs Str around it. Without an error the
// is_error field is left out altogether, which covers the case of the missing field.
std::string ToolResult(std::string_view id, std::string_view content, bool is_error = false) {
  return R"({"type":"tool_result","tool_use_id":")" + std::string(id) + R"(","content":)" +
         std::string(content) + (is_error ? R"(,"is_error":true})" : "}");
}
std::string Text(std::string_view text) { return R"({"type":"text","text":)" + Str(text) + "}"; }
std::string List(std::initializer_list<std::string> blocks) {
  return "[" + base::JoinStrings(std::vector<std::string>(blocks), ",") + "]";
}

// One exchange as a line of text: role, content, time and uuid, then each tool call.
std::vector<std::string> Render(const ImportedExchangeLocators& got) {
  std::vector<std::string> out;
  for (const auto& l : got) {
    const auto& e = l.exchange;
    std::string s = e.role + "|" + e.content + "|" +
                    (e.timestamp.IsZero() ? "-" : e.timestamp.Format()) + "|" +
                    l.claude_last_message_uuid;
    for (const auto& a : e.aux) {
      // Each entry is expected to hold a call, so it is read without a check.
      const auto& c = *a.tool_call;
      s += " [" + std::to_string(a.line) + " " + c.call_id + " " + c.kind + " " + c.status;
      if (std::string out = c.meta.GetString("output"); !out.empty()) s += " out=" + out;
      s += "]";
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Adds the newline a line has in the file, so Feed is also shown to put up with it.
ImportedExchangeLocators Parse(const std::vector<std::string>& lines) {
  ClaudeHistoryParser p;
  for (const auto& line : lines) EXPECT_TRUE(p.Feed(line + "\n"));
  return p.Snapshot();
}

TEST(ClaudeHistoryParser, Exchanges) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    // One string per exchange as Render writes it, so a wrong merge or split shows up as a
    // different number of strings.
    std::vector<std::string> want;
  };
  // A complete edit input, which the case below needs only for its kind and line.
  const std::string edit_input = R"({"file_path":"/r/a.txt","old_string":"x","new_string":"y"})";
  // In the shifting case the first message has two lines, so the call of the second moves from 0
  // to 2 and that of the third from 1 to 3; the uuid stays a2 because the third line has none. In
  // the case with results, the one for "nope" carries the latest time, yet the reply stays at the
  // second time, since an unknown call moves nothing.
  for (const Case& c : std::vector<Case>{
           {"consecutive user texts make one exchange",
            {Line({.content = Str("A"), .uuid = "u1", .timestamp = std::string(kT1)}),
             Line({.content = List({Text(" B "), Text("<command-name>/x</command-name>")}),
             .uuid = "u2",
             .timestamp = std::string(kT2)})},
            {"user|A\n\nB|2026-12-01T10:00:05.5Z|u2"}},
           {"tool calls stand at the lines of the text before them",
            {Line({.type = "assistant",
            .content = List({Text("x"), ToolUse("b", "Bash", R"({"command":"ls"})"), Text("y"),
                             ToolUse("e", "Edit", edit_input)}),
            .uuid = "a1"})},
            {"agent|x\n\ny|-|a1 [1 b execute running] [3 e edit running]"}},
           {"a merged message's calls shift by the lines before it",
            {Line({.type = "assistant", .content = Str("l1\nl2"), .uuid = "a1"}),
             Line({.type = "assistant", .content = List({ToolUse("b", "Bash")}), .uuid = "a2"}),
             Line({.type = "assistant", .content = List({Text("z"), ToolUse("t", "Think")})})},
            {"agent|l1\nl2\n\nz|-|a2 [2 b execute running] [3 t think running]"}},
           {"reads and searches leave no trace, not even their results' times",
            {Line({.type = "assistant",
            .content = List({Text("t"), ToolUse("r", "Read"), ToolUse("g", "Grep")}),
            .timestamp = std::string(kT1)}),
             Line({.content = List({ToolResult("r", Str("file body"))}),
             .timestamp = std::string(kT3)})},
            {"agent|t|2026-12-01T10:00:00Z|"}},
           {"results finish their calls and move the reply's time",
            {Line({.type = "assistant",
            .content = List({ToolUse("b1", "Bash"), ToolUse("b2", "Bash")}),
            .timestamp = std::string(kT1)}),
             Line({.content = List({ToolResult("b1", Str("boom"), true)}),
             .timestamp = std::string(kT2)}),
             Line({.content = List({ToolResult("b2", R"([{"type":"text","text":"ok"}])")})}),
             Line(
                 {.content = List({ToolResult("nope", Str("x"))}), .timestamp = std::string(kT3)})},
            {"agent||2026-12-01T10:00:05.5Z| [0 b1 execute failed out=boom] "
             "[0 b2 execute complete out=ok]"}},
           {"tool results do not split the reply, user texts do",
            {Line({.type = "assistant", .content = List({Text("a"), ToolUse("b", "Bash")})}),
             Line({.content = List({ToolResult("b", Str("out"))})}),
             Line({.content = Str("<local-command-stdout>x</local-command-stdout>")}),
             Line({.type = "assistant", .content = List({Text("b")})}),
             Line({.content = Str("next")}), Line({.type = "assistant", .content = Str("c")})},
            {"agent|a\n\nb|-| [1 b execute complete out=out]", "user|next|-|", "agent|c|-|"}},
           {"lines that are not user or assistant entries are passed over",
            {"not json", "[1,2]", "", R"({"type":"user"})", R"({"type":"user","message":"text"})",
             Line({.type = "system", .content = Str("sys")}),
             Line({.type = " Assistant ", .content = Str("kept"), .timestamp = "yesterday"}),
             R"({"type":7,"message":{"content":"x"}})"},
            {"agent|kept|-|"}},
       }) {
    // The label is printed on failure, as all cases share this one check.
    EXPECT_EQ(Render(Parse(c.lines)), c.want) << c.what;
  }
}

TEST(ClaudeHistoryParser, ResultsOfEditsAndQuestions) {
  const std::string edit_input = R"({"file_path":"/r/a.txt","old_string":"x","new_string":"y"})";
  // The middle question has blanks around it and gets no answer, so the numbering must skip it
  // without closing the gap.
  const std::string ask_input =
      R"({"questions":[{"question":"Q0?"},{"question":" Q1? "},{"question":"Q2?"}]})";
  // One user line finishes both calls. The answers stand beside the message and not inside a
  // block, so only the question call may pick them up.
  auto got = Parse({
      Line({.type = "assistant",
            .content = List(
                {ToolUse("e", "Edit", edit_input), ToolUse("q", "AskUserQuestion", ask_input)})}),
      Line({.content = List({ToolResult("e", Str("done")), ToolResult("q", Str("answered"))}),
            .tool_use_result = R"({"answers":{"Q0?":" red ","Q2?":"3","Elsewhere?":"x"}})"}),
  });
  // These sizes are asserted because the indexing below would run past the end otherwise.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].exchange.aux.size(), 2u);
  const types::ToolCall& edit = *got[0].exchange.aux[0].tool_call;
  EXPECT_EQ(edit.status, "complete");
  ASSERT_EQ(edit.content.size(), 1u);
  EXPECT_EQ(edit.content[0].type, "diff");  // the diff stays
  EXPECT_EQ(edit.meta.GetString("output"), "done");
  const types::ToolCall& ask = *got[0].exchange.aux[1].tool_call;
  EXPECT_EQ(ask.kind, "ask_user");
  // Compared as exact text, because the answers are matched against the questions parsed from it.
  EXPECT_EQ(ask.meta.GetString("input"), ask_input);
  ASSERT_NE(ask.meta.Find("answers"), nullptr);
  // " red " comes out trimmed, q_1 is absent for want of an answer, and "Elsewhere?" is dropped
  // because no question has that text.
  EXPECT_EQ(base::json::Write(*ask.meta.Find("answers")), R"({"q_0":"red","q_2":"3"})");
}

// Taking a snapshot part-way must not disturb the parser. A cut after the second line falls
// between call b and its result, and a cut after the fourth between c and its result, so the links
// from ids to calls have to outlive the snapshot.
TEST(ClaudeHistoryParser, PortionsGiveWhatTheWholeGives) {
  std::vector<std::string> lines = {
      Line({.content = Str("hi"), .uuid = "u1"}),
      Line({.type = "assistant",
            .content = List({Text("one\ntwo"), ToolUse("b", "Bash")}),
            .uuid = "a1"}),
      Line({.content = List({ToolResult("b", Str("x"))}), .uuid = "u2"}),
      Line({.type = "assistant", .content = List({ToolUse("c", "Bash")}), .uuid = "a2"}),
      Line({.content = List({ToolResult("c", Str("y"))})}),
  };
  const auto whole = Render(Parse(lines));
  // Both ends are included: 0 takes the snapshot of an empty parser, and lines.size() takes it
  // when nothing is left to feed.
  for (size_t cut = 0; cut <= lines.size(); ++cut) {
    ClaudeHistoryParser p;
    // Fed without a newline, unlike in Parse, so both forms of a line are covered.
    for (size_t i = 0; i < cut; ++i) ASSERT_TRUE(p.Feed(lines[i]));
    (void)p.Snapshot();
    for (size_t i = cut; i < lines.size(); ++i) ASSERT_TRUE(p.Feed(lines[i]));
    EXPECT_EQ(Render(p.Snapshot()), whole) << "cut at " << cut;
  }
}

TEST(ReadClaudeImportedExchanges, GrowingFilesAndTimeBounds) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string path = tmp->path() + "/s.jsonl";
  // Kept for the whole test and only added to, so each later write holds the earlier bytes
  // unchanged at its start.
  std::string data = Line({.content = Str("first"), .timestamp = std::string(kT1)}) + "\n" +
                     Line({.type = "assistant",
                           .content = Str("r1"),
                           .uuid = "a1",
                           .timestamp = std::string(kT2)}) +
                     "\n";
  testing::WriteAt(path, data, 0);
  auto all = ReadClaudeImportedExchangeLocators(path, {});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Render(*all), (std::vector<std::string>{"user|first|2026-12-01T10:00:00Z|",
                                                    "agent|r1|2026-12-01T10:00:05.5Z|a1"}));

  // Lines appended later, the last one without its newline yet and cut mid-way.
  data += Line({.content = Str("second"), .timestamp = std::string(kT3)}) + "\n" +
          R"({"type":"assistant","message":{"content":"unfin)";
  testing::WriteAt(path, data, 0);
  auto grown = ReadClaudeImportedExchanges(path, {});
  ASSERT_TRUE(grown);
  // Two old exchanges and "second"; the half line is not valid JSON yet and adds nothing.
  ASSERT_EQ(grown->size(), 3u);
  EXPECT_EQ((*grown)[2].content, "second");

  // Only exchanges strictly after the bound; those without time never.
  auto after = ReadClaudeImportedExchanges(path, *base::ParseTime(kT2));
  ASSERT_TRUE(after);
  // The bound equals the time of "r1", so that reply is out along with the earlier "first".
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].content, "second");

  // The unfinished line completed: it merges as a reply.
  data += R"(ished"}})";
  testing::WriteAt(path, data, 0);
  auto finished = ReadClaudeImportedExchanges(path, {});
  ASSERT_TRUE(finished);
  // The count grows from three to four only if the earlier read did not use up the half line; its
  // first part must be read again together with the rest.
  ASSERT_EQ(finished->size(), 4u);
  EXPECT_EQ((*finished)[3].content, "unfinished");
  // The copy is the caller's: changing it changes nothing cached.
  (*finished)[0].content = "changed";
  // Read again through the same path, so a list shared with the cache would show "changed" here.
  EXPECT_EQ((*ReadClaudeImportedExchanges(path, {}))[0].content, "first");

  // The file replaced by a shorter one is read anew.
  testing::WriteAt(path, Line({.content = Str("fresh")}) + "\n", 0);
  auto fresh = ReadClaudeImportedExchanges(path, {});
  ASSERT_TRUE(fresh);
  // A single exchange shows that nothing parsed from the former content is carried over.
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].content, "fresh");

  auto missing = ReadClaudeImportedExchanges(tmp->path() + "/none.jsonl", {});
  // A file that is not there is an error and not an empty history.
  EXPECT_FALSE(missing);
}

TEST(ParseTimeRFC3339, ZeroForWhatDoesNotParse) {
  EXPECT_TRUE(ParseTimeRFC3339("").IsZero());
  // Has the shape of a date, but there is no month 13.
  EXPECT_TRUE(ParseTimeRFC3339("2026-13-01").IsZero());
  // Noon at two hours ahead is ten o'clock in UTC, and all nine digits of the fraction are kept.
  EXPECT_EQ(ParseTimeRFC3339("2026-12-01T12:00:00.123456789+02:00").Format(),
            "2026-12-01T10:00:00.123456789Z");
}

}  // namespace
}  // namespace velnor::agent::claude
