/*
 * Pins the exact JSON text of the agent's event, catalog and importer records, along with the
 * small rules their methods compute. Most cases build a record, write it through W and compare the
 * whole string, so key order, key spelling and left-out members are all part of the check. Read
 * goes the other way, from text to record, and the round trips join the two to show that a stored
 * record comes back equal. Malformed input goes to FromJson directly, because Read reports a
 * failed decode as a test failure.
 */
#include "server/internal/agent/types/events.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::types {
namespace {

// The ToJson overload is picked by T, so one helper serves the records of all three headers.
template <class T>
std::string W(const T& v) {
  return base::json::Write(ToJson(v));
}

// FromJson fills a record that already exists, so T must be default-constructible, and members the
// text does not mention keep their defaults.
template <class T>
T Read(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value());
  T out;
  auto st = FromJson(*v, &out);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out;
}

TEST(EventsJson, ToolCallKeysOrderAndOmittedEmpties) {
  ToolCall tc;
  tc.call_id = "c1";
  tc.status = "running";
  tc.kind = "edit";
  // Title, content, locations, raw type and meta are still empty here, so none of their keys may
  // appear.
  EXPECT_EQ(W(tc), R"({"callId":"c1","status":"running","kind":"edit"})");

  tc.title = "edit a.txt";
  tc.raw_type = "Edit";
  ToolCallContentItem diff{.type = "diff", .path = "a.txt", .new_text = "new"};
  ToolCallContentItem diff_empty_old = diff;
  // Unset and empty differ for the old text: the first item has no oldText key, while this one
  // must write it as "".
  diff_empty_old.old_text = "";
  tc.content = {diff, diff_empty_old};
  // The line works the same way: an explicit 0 is written, and the location without a line gets no
  // key.
  tc.locations = {{.path = "a.txt", .line = 0}, {.path = "b.txt"}};
  // Set as zeta then alpha but expected as alpha then zeta: meta keys come out sorted, whatever
  // the order they were set in.
  tc.meta.SetString("zeta", "z");
  tc.meta.SetBool("alpha", true);
  EXPECT_EQ(W(tc), R"({"callId":"c1","title":"edit a.txt","status":"running","kind":"edit",)"
                   R"("content":[{"type":"diff","path":"a.txt","newText":"new"},)"
                   R"({"type":"diff","path":"a.txt","oldText":"","newText":"new"}],)"
                   R"("locations":[{"path":"a.txt","line":0},{"path":"b.txt"}],)"
                   R"("rawType":"Edit","meta":{"alpha":true,"zeta":"z"}})");

  // The stored form reads back to the same record.
  EXPECT_EQ(Read<ToolCall>(W(tc)), tc);
}

// The list has two distinct empty states, unset (null) and set with nothing in it ([]). Both have
// to survive writing and reading, or a reader could not tell them apart.
TEST(EventsJson, TodoUpdateNullVersusEmpty) {
  TodoUpdate absent;
  EXPECT_EQ(W(absent), R"({"items":null})");
  TodoUpdate empty{.items = std::vector<TodoItem>{}};
  EXPECT_EQ(W(empty), R"({"items":[]})");
  TodoUpdate one{.items = std::vector<TodoItem>{{.content = "x", .status = "pending"}}};
  EXPECT_EQ(W(one), R"({"items":[{"content":"x","status":"pending"}]})");

  EXPECT_FALSE(Read<TodoUpdate>(R"({"items":null})").items.has_value());
  EXPECT_EQ(Read<TodoUpdate>(R"({"items":[]})"), empty);
  EXPECT_EQ(Read<TodoUpdate>(W(one)), one);
}

// The context window is written even when untouched, with both counts at 0, while token usage and
// the parent id appear only once they are set.
TEST(EventsJson, MessageDoneAlwaysHasContextWindow) {
  MessageDone d;
  EXPECT_EQ(W(d), R"({"contextWindow":{"totalTokens":0,"modelContextWindow":0}})");
  // The cache count is 0 but set, so its key is written; the default TokenUsage in SmallPayloads
  // leaves it unset and has no such key.
  d.token_usage = TokenUsage{.input_tokens = 5, .output_tokens = 7, .cache_read_tokens = 0};
  d.parent_tool_use_id = "p";
  EXPECT_EQ(W(d), R"({"contextWindow":{"totalTokens":0,"modelContextWindow":0},)"
                  R"("tokenUsage":{"inputTokens":5,"outputTokens":7,"cacheReadTokens":0},)"
                  R"("parentToolUseId":"p"})");
  EXPECT_EQ(Read<MessageDone>(W(d)), d);
}

// Each row pairs a written record with its full text. The rules for empty text differ by record:
// ThoughtChunk keeps an empty content and LoginNotice an empty status, but CompactNotice drops its
// empty status.
TEST(EventsJson, SmallPayloads) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {W(MessageChunk{.content = "hi", .task_id = "t"}), R"({"content":"hi","taskId":"t"})"},
      {W(ThoughtChunk{.id = "r1", .content = ""}), R"({"id":"r1","content":""})"},
      {W(PlanUpdate{.content = "p", .delta = true}), R"({"content":"p","delta":true})"},
      {W(PlanUpdate{.id = "i", .content = "p"}), R"({"id":"i","content":"p"})"},
      {W(CompactNotice{}), R"({})"},
      {W(CompactNotice{.status = "running"}), R"({"status":"running"})"},
      {W(LoginNotice{}), R"({"status":""})"},
      {W(LoginNotice{.status = "running", .user_code = "AB"}),
       R"({"status":"running","userCode":"AB"})"},
      {W(RecoveryStatus{.message = "retrying"}), R"({"message":"retrying"})"},
      {W(TokenUsage{}), R"({"inputTokens":0,"outputTokens":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A default EventData is written as null; one that holds a record gives that record's bare
  // object, with no type name around it.
  EXPECT_EQ(base::json::Write(PayloadToJson(EventData{})), "null");
  EXPECT_EQ(base::json::Write(PayloadToJson(EventData{RecoveryStatus{.message = "m"}})),
            R"({"message":"m"})");
}

TEST(EventsJson, DecodingErrorsAndTolerance) {
  ToolCall tc;
  // A number is not converted to text: the wrong kind for one member fails the whole record.
  auto bad = base::json::Parse(R"({"callId":1})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(FromJson(*bad, &tc).has_value());
  auto bad_list = base::json::Parse(R"({"callId":"a","content":"nope"})");
  ASSERT_TRUE(bad_list.has_value());
  EXPECT_FALSE(FromJson(*bad_list, &tc).has_value());
  // This is valid JSON, so the failure has to come from FromJson, which wants an object at the
  // top.
  auto not_object = base::json::Parse(R"([1])");
  EXPECT_FALSE(FromJson(*not_object, &tc).has_value());

  // Unknown keys are ignored and null leaves the zero value.
  auto ok = Read<ToolCall>(R"({"callId":"a","title":null,"extra":{"x":1},"meta":null})");
  EXPECT_EQ(ok.call_id, "a");
  EXPECT_EQ(ok.title, "");
  EXPECT_TRUE(ok.meta.empty());
}

// Kinds are matched exactly, so "Edit" and "edit " with a trailing space do not count as writes
// although "edit" does.
TEST(ToolCallQueries, WriteOperationAndAffectedPaths) {
  struct Case {
    std::string kind;
    bool write;
  } cases[] = {{"edit", true},  {"delete", true}, {"move", true},  {"Edit", false},
               {"read", false}, {"", false},      {"edit ", false}};
  for (const auto& c : cases) {
    ToolCall tc{.kind = c.kind};
    EXPECT_EQ(tc.IsWriteOperation(), c.write) << c.kind;
  }
  ToolCall tc;
  // Three locations give two paths: the empty one is skipped and the repeated one is kept, so a
  // caller that wants distinct paths must remove duplicates itself.
  tc.locations = {{.path = "a"}, {.path = ""}, {.path = "a"}};
  EXPECT_EQ(tc.GetAffectedPaths(), (std::vector<std::string>{"a", "a"}));
}

TEST(ToolCallMeta, ValueSemantics) {
  base::json::Value a;
  a.SetString("output", "x");
  a.Set("n", boost::json::value(3));
  // The copy must be independent: erasing from b may not touch a.
  base::json::Value b = a;
  b.Erase("output");
  EXPECT_TRUE(a.contains("output"));
  EXPECT_FALSE(b.contains("output"));
  EXPECT_EQ(a.GetString("output"), "x");
  EXPECT_EQ(a.GetString("n"), "");  // not text
  // "n" was set after "output" yet comes first, so the keys are sorted by name.
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"n", "output"}));
  EXPECT_NE(a, b);
  // "output" is now the later addition in b but was the earlier one in a, so equality may not
  // depend on insertion order.
  b.SetString("output", "x");
  EXPECT_EQ(a, b);
  // An empty table counts as none: it is left out when written and reads back as absent.
  EXPECT_TRUE(base::json::Value(boost::json::object{}).empty());
  EXPECT_EQ(Read<ToolCall>(R"({"callId":"c","meta":{}})"), ToolCall{.call_id = "c"});
}

TEST(CatalogJson, EmptyRecordsAndKeys) {
  EXPECT_EQ(W(ModelList{}), "{}");
  EXPECT_EQ(W(ModeList{}), "{}");
  EXPECT_EQ(W(CommandList{}), "{}");
  EXPECT_EQ(W(RuntimeDefaults{.model = "m"}), R"({"model":"m"})");
  ModelList ml{
      .current_model_id = "a",
      .models = {{.id = "a", .name = "A", .support_effort = true, .efforts = {"low", "high"}}}};
  // Key styles are mixed within one text, current_model_id beside supportEffort, so a change that
  // makes them uniform would break this.
  EXPECT_EQ(W(ml), R"({"current_model_id":"a","models":[{"id":"a","name":"A",)"
                   R"("supportEffort":true,"efforts":["low","high"]}]})");
  EXPECT_EQ(Read<ModelList>(W(ml)), ml);
  AskUserQuestionItem q{.question = "Which?", .options = {{.label = "x"}}, .multi_select = true};
  EXPECT_EQ(W(q), R"({"question":"Which?","options":[{"label":"x"}],"multiSelect":true})");
  // Given as b then a, the answers are written as a then b, which keeps the text the same for
  // equal records.
  AskUserAnswer ans{.tool_use_id = "t", .answers = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(W(ans), R"({"toolUseId":"t","answers":{"a":"1","b":"2"}})");
  EXPECT_EQ(Read<AskUserAnswer>(W(ans)), ans);
  EXPECT_EQ(W(CommandInfo{.name = "init", .argument_hint = "[x]"}),
            R"({"name":"init","argument_hint":"[x]"})");
}

TEST(ImporterJson, SummaryKeys) {
  ExternalSessionSummary s{.agent = "claude",
                           .agent_session_id = "id1",
                           .first_user_text = "hidden",
                           .updated_at = base::Time::FromUnix(1700000000, 500000000)};
  // The first user text is set above so that its absence here proves it is not serialised. The
  // 500000000 nanoseconds come out as .5, without trailing zeros.
  EXPECT_EQ(W(s),
            R"({"agent":"claude","agent_session_id":"id1","updated_at":"2023-11-14T22:13:20.5Z"})");
  // Unlike the empty catalog lists, which give {}, this result keeps its items key.
  EXPECT_EQ(W(ListExternalSessionsResult{}), R"({"items":[]})");
  auto back = Read<ExternalSessionSummary>(W(s));
  EXPECT_EQ(back.updated_at, s.updated_at);
  EXPECT_EQ(back.first_user_text, "");
  EXPECT_EQ(ListExternalSessionsInput{.limit = 0}.EffectiveLimit(), 20);
  EXPECT_EQ(ListExternalSessionsInput{.limit = -5}.EffectiveLimit(), 20);
  EXPECT_EQ(ListExternalSessionsInput{.limit = 3}.EffectiveLimit(), 3);
}

}  // namespace
}  // namespace velnor::agent::types
