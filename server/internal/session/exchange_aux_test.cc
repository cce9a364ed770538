/*
 * Checks the auxiliary records from both ends: the pure rules for merging, compacting and
 * truncating are called directly, while the fixture tests go through a Manager backed by files.
 * The fixture tests write through the public methods or place a log file by hand, then read back
 * and compare exact JSON, so field order and omitted fields are part of what is fixed here. Tool
 * calls are followed along both paths to GetFullToolCall, the pending table in memory and the log
 * on disk. Expected error texts are compared word for word, so rewording a message breaks these
 * tests.
 */
#include "server/internal/session/exchange_aux.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

namespace types = agent::types;
using types::ToolCall;
using types::ToolCallContentItem;

ToolCallContentItem Text(std::string t) { return {.type = "text", .text = std::move(t)}; }

// The source has spaces and mixed case on purpose, so each test using this helper also relies on
// the trimmed, case-blind comparison. Phase and shell are passed through raw for tests that need
// odd values.
ToolCall UserShell(std::string shell, std::string phase) {
  ToolCall tc{
      .call_id = "c", .status = "complete", .kind = "execute", .raw_type = "commandExecution"};
  tc.meta.SetString("source", " UserShell ");
  tc.meta.SetString("phase", phase);
  tc.meta.SetString("shell", shell);
  return tc;
}

// gtest builds a new fixture for each test, so pending calls held by one test's manager do not
// reach the next.
class AuxTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(AuxTest, AddValidatesAndWritesOneLine) {
  // Each row breaks one rule and is otherwise valid, so the message shows which check refused it.
  // The last row passes the record checks and fails on the key when the log path is formed.
  struct Case {
    std::string key;
    ExchangeAux rec;
    std::string want;
  } cases[] = {
      {" ", {.seq = 1, .thought = "t"}, "session key required"},
      {"k", {.seq = 0, .thought = "t"}, "aux seq required"},
      {"k", {.seq = 3, .thought = "  "}, "aux content required"},
      {"a/b", {.seq = 3, .thought = "t"}, "invalid session key: a/b"},
  };
  for (const auto& c : cases) {
    auto st = m_->AddExchangeAux(ctx_, c.key, c.rec);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The session's existence is not checked; "line" is written even when 0.
  ASSERT_TRUE(m_->AddExchangeAux(ctx_, "k", {.seq = 2, .plan = types::PlanUpdate{.content = "p"}})
                  .has_value());
  ToolCall tc{.call_id = "c1", .status = "running", .kind = "other"};
  // Set in the order z, a, while the expected line has a before z: meta is written sorted by key.
  tc.meta.SetString("z", "1");
  tc.meta.SetString("a", "2");
  ASSERT_TRUE(
      m_->AddExchangeAux(ctx_, "k", {.seq = 2, .line = 4, .tool_call = tc, .thought = "why"})
          .has_value());
  // The log keeps the full record: the thought beside the tool call is still there, since
  // compaction happens on reading. The empty title is left out of the JSON.
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.aux.jsonl")),
            R"({"seq":2,"line":0,"plan":{"content":"p"}})"
            "\n"
            R"({"seq":2,"line":4,"toolcall":{"callId":"c1","status":"running","kind":"other",)"
            R"("meta":{"a":"2","z":"1"}},"thought":"why"})"
            "\n");
}

TEST_F(AuxTest, GetCompactsAndFilters) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  // Written by hand because AddExchangeAux would refuse seq 0 and could not produce the damaged
  // line. The two records at seq 5 tell a bare thought from a thought beside a tool call.
  std::string log =
      R"({"seq":0,"line":0,"plan":{"content":"zero"}})"
      "\n"
      "garbage\n"
      R"({"seq":3,"line":0,"plan":{"content":"three"}})"
      "\n"
      R"({"seq":5,"line":1,"thought":"only a thought"})"
      "\n"
      R"({"seq":5,"line":2,"thought":"hidden","thought_id":"t1","toolcall":{"callId":"c",)"
      R"("status":"complete","kind":"read","content":[{"type":"text","text":"big"}],)"
      R"("meta":{"output":"o"}}})"
      "\n"
      R"({"seq":6,"line":0,"todo":{"items":null},"thought":"kept with a todo"})"
      "\n";
  ASSERT_TRUE(base::WriteFile(MetaPath("sessions/k.aux.jsonl"), log).has_value());
  // The bound is exclusive of what came before: 4 skips seq 3 and leaves 5 and 6.
  auto got = m_->GetExchangeAux(ctx_, "k", 4);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // Seq 5 has two records in the log, but the one with just a thought is dropped, so the tool call
  // is at index 0.
  ASSERT_EQ(got->at(5).size(), 1u);
  const ExchangeAux& r = got->at(5)[0];
  EXPECT_EQ(r.thought, "");
  EXPECT_EQ(r.thought_id, "t1");
  ASSERT_TRUE(r.tool_call.has_value());
  EXPECT_TRUE(r.tool_call->content.empty());
  // "output" was the sole meta entry, so erasing it leaves meta empty, and the JSON below has no
  // "meta" at all.
  EXPECT_TRUE(r.tool_call->meta.empty());
  EXPECT_EQ(got->at(6)[0].thought, "kept with a todo");
  EXPECT_EQ(base::json::Write(ToJson(*got)),
            R"({"5":[{"seq":5,"line":2,"toolcall":{"callId":"c","status":"complete",)"
            R"("kind":"read"},"thought_id":"t1"}],"6":[{"seq":6,"line":0,"thought":)"
            R"("kept with a todo","todo":{"items":null}}]})");

  // With 0 as the bound, seqs 3, 5 and 6 remain.
  auto all = m_->GetExchangeAux(ctx_, "k", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);  // seq 0 and the damaged line are never read
  // A session without a log gives an empty map, not an error.
  auto missing = m_->GetExchangeAux(ctx_, "other", 0);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(CompactToolCall, KindsAndMeta) {
  ToolCall edit{.call_id = "e", .kind = "edit", .content = {Text("diff")}};
  edit.meta.SetString("output", "o");
  // Compares the whole call, so both the content and the meta "output" must survive for this kind.
  EXPECT_EQ(CompactToolCall(edit), edit);

  ToolCall other{.call_id = "o", .kind = "other", .content = {Text("x")}};
  other.meta.SetString("output", "o");
  ToolCall compact = CompactToolCall(other);
  EXPECT_TRUE(compact.content.empty());
  EXPECT_TRUE(compact.meta.empty());
  // An empty status is still written while the empty title is omitted, so clients can count on the
  // "status" field.
  EXPECT_EQ(base::json::Write(types::ToJson(compact)),
            R"({"callId":"o","status":"","kind":"other"})");
  // A second entry shows that "output" is erased by name and the rest of meta is kept.
  other.meta.SetString("keep", "k");
  EXPECT_EQ(CompactToolCall(other).meta.Keys(), std::vector<std::string>{"keep"});

  // Kinds are compared exactly.
  ToolCall cap{.kind = "Edit", .content = {Text("x")}};
  EXPECT_TRUE(CompactToolCall(cap).content.empty());
}

TEST(CompactToolCall, UserShellOutputIsCutAtUTF8Boundary) {
  ToolCall tc = UserShell("bash", "final");
  // 200000 bytes of two-byte characters, with the budget falling inside one of them.
  std::string text;
  while (text.size() < 200000) text += "é";
  // Not a text item, so it passes whole and takes nothing from the budget.
  ToolCallContentItem diff{.type = "diff", .path = "p"};
  // "after" stands behind the text that gets cut, so it must be missing from the result.
  tc.content = {diff, Text(text), Text("after")};
  tc.meta.SetString("output", "dropped");
  ToolCall c = CompactToolCall(tc);
  // Two items remain: the diff and the cut text.
  ASSERT_EQ(c.content.size(), 2u);
  EXPECT_EQ(c.content[0], diff);
  const std::string& cut = c.content[1].text;
  EXPECT_LE(cut.size(), kUserShellContentBudget);
  EXPECT_TRUE(cut.ends_with(kTruncatedMarker));
  std::string body = cut.substr(0, cut.size() - kTruncatedMarker.size());
  EXPECT_TRUE(base::ValidUTF8(body));
  // The budget 131072 less the 15 marker bytes is 131057. Characters start at even offsets here,
  // so that offset is a continuation byte and the cut moves back one, to 131056.
  EXPECT_EQ(body.size(), 131056u);  // 131057 falls inside a character
  EXPECT_FALSE(c.meta.contains("output"));
  EXPECT_TRUE(PreserveCommandExecutionContent(tc));
  // The copy differs from the accepted call in its source alone, so the refusal can come from
  // nothing else.
  ToolCall not_shell = tc;
  not_shell.meta.SetBool("source", true);  // not text: counts as empty
  EXPECT_FALSE(PreserveCommandExecutionContent(not_shell));
}

// Budgets of 10, 15 and 16 sit around the marker's 15 bytes: part of the marker, the whole marker,
// then one byte of text before it. In the last row the budget of 16 would keep one byte, but that
// splits the two-byte character, so no text is left.
TEST(TruncateToolCallContent, Budgets) {
  struct Case {
    std::string name;
    std::vector<ToolCallContentItem> items;
    int64_t budget;
    std::vector<std::string> want;
  } cases[] = {
      {"small budget takes marker bytes", {Text(std::string(20, 'a'))}, 10, {"\n...(trunc"}},
      {"budget 15 gives whole marker", {Text(std::string(20, 'a'))}, 15, {"\n...(truncated)"}},
      {"budget 16 cuts one byte", {Text(std::string(20, 'a'))}, 16, {"a\n...(truncated)"}},
      {"two halves kept, third dropped",
       {Text("aaaa"), Text("bbbb"), Text("c")},
       8,
       {"aaaa", "bbbb"}},
      {"zero budget", {Text("a")}, 0, {}},
      {"no items", {}, 10, {}},
      {"cut back to zero leaves marker",
       {Text("\xC3\xA9" + std::string(20, 'a'))},
       16,
       {"\n...(truncated)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Just the texts are compared; the items in this table are all of type "text".
    for (const auto& it : TruncateToolCallContent(c.items, c.budget)) got.push_back(it.text);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CompactExchangeAux, ThoughtOnlyIsDropped) {
  EXPECT_FALSE(CompactExchangeAux({.seq = 1, .thought = "t"}).has_value());
  // An empty plan is enough to keep the record, because the rule asks whether the plan is present,
  // not what it says. Without a tool call the thought stays too.
  auto plan = CompactExchangeAux({.seq = 1, .thought = "t", .plan = types::PlanUpdate{}});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->thought, "t");
}

TEST(MergeToolCall, LaterFieldsWinWhenSet) {
  // Five items against two in the update show that content is replaced rather than merged item by
  // item.
  ToolCall base{.call_id = "c",
                .title = "old",
                .status = "running",
                .kind = "edit",
                .content = {Text("1"), Text("2"), Text("3"), Text("4"), Text("5")},
                .locations = {{.path = "a"}}};
  base.meta.SetString("a", "1");
  base.meta.SetString("b", "1");
  // The blank title, the empty kind and the missing call id and locations must each leave the
  // base's value in place.
  ToolCall later{
      .title = "  ", .status = "complete", .kind = "", .content = {Text("x"), Text("y")}};
  later.meta.SetString("b", "2");
  ToolCall m = MergeToolCall(base, later);
  EXPECT_EQ(m.call_id, "c");
  EXPECT_EQ(m.title, "old");
  EXPECT_EQ(m.status, "complete");
  EXPECT_EQ(m.kind, "edit");
  EXPECT_EQ(m.content.size(), 2u);
  EXPECT_EQ(m.locations.size(), 1u);
  EXPECT_EQ(m.meta.GetString("a"), "1");
  EXPECT_EQ(m.meta.GetString("b"), "2");
  EXPECT_EQ(base.meta.GetString("b"), "1");  // the base is not changed
}

// The highest seq does not win by itself. Both records at seq 7 fail, one for the capital in
// "Final" and one for its blank shell, so the answer comes from seq 6, whose " final " is accepted
// after trimming and which beats seq 2.
TEST(InferCommandShell, LatestFinishedUserShell) {
  AuxBySeq recs;
  recs[2] = {{.seq = 2, .tool_call = UserShell("pwsh", "final")}};
  recs[6] = {{.seq = 6, .tool_call = UserShell("cmd.exe", " final ")}};
  recs[7] = {{.seq = 7, .tool_call = UserShell("zsh", "Final")},
             {.seq = 7, .tool_call = UserShell("  ", "final")}};
  EXPECT_EQ(InferCommandShellFromAux(recs), "cmd.exe");
  // With no records at all the result is the empty string.
  EXPECT_EQ(InferCommandShellFromAux({}), "");
}

TEST_F(AuxTest, PendingToolCalls) {
  // The id has spaces here and none in the second update, and the session keys differ in the same
  // way; both updates must still land on one entry.
  ToolCall first{.call_id = " c1 ", .title = "run", .status = "running", .kind = "execute"};
  ToolCall second{.call_id = "c1", .status = "complete"};
  second.meta.SetString("output", "done");
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, " k ", {.seq = 2, .tool_call = first}));
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, "k", {.seq = 2, .tool_call = second}));
  // Accepted without effect, since the record has no tool call.
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, "k", {.seq = 2, .thought = "ignored"}));
  auto full = m_->GetFullToolCall(ctx_, "k", " c1");
  ASSERT_TRUE(full.has_value());
  // The title comes from the first update, the status and output from the second, so the two were
  // merged rather than replaced.
  EXPECT_EQ(full->title, "run");
  EXPECT_EQ(full->status, "complete");
  EXPECT_EQ(full->meta.GetString("output"), "done");

  auto blank = m_->UpsertPendingExchangeAux(ctx_, " ", {.tool_call = first});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "session key required");

  // Pending calls were not written to the log, so after clearing there is nowhere left to find the
  // call and the lookup reports that it does not exist.
  m_->ClearPendingExchangeAux(ctx_, " k ");
  auto gone = m_->GetFullToolCall(ctx_, "k", "c1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::IsNotExist(gone.error()));
}

TEST_F(AuxTest, MarkAskUserAnswered) {
  // The empty kind checks that a question can be answered before its kind is known. The
  // "toolUseId" entry checks that answering keeps the meta already there.
  ToolCall ask{.call_id = "q", .status = "running", .kind = ""};
  ask.meta.SetString("toolUseId", "q");
  ToolCall exec{.call_id = "e", .status = "running", .kind = "execute"};
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, "k", {.tool_call = ask}));
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, "k", {.tool_call = exec}));
  base::Time at = base::Time::FromUnix(1740816930, 120000000);

  struct Case {
    std::string key, id;
    std::map<std::string, std::string> answers;
    std::string want;
  } cases[] = {
      {" ", "q", {{"a", "b"}}, "session key required"},
      {"k", " ", {{"a", "b"}}, "tool call id required"},
      {"k", "q", {{" ", "b"}, {"a", "  "}}, "answers required"},
      {"other", "q", {{"a", "b"}}, "pending tool call not found"},
      {"k", "missing", {{"a", "b"}}, "pending tool call not found"},
      {"k", "e", {{"a", "b"}}, "pending tool call is not ask_user"},
  };
  for (const auto& c : cases) {
    auto st = m_->MarkPendingAskUserAnswered(ctx_, c.key, c.id, c.answers, at);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Key, id and answer are trimmed, and "Drop" disappears because its answer is blank.
  ASSERT_TRUE(
      m_->MarkPendingAskUserAnswered(ctx_, "k", " q ", {{" Which? ", " yes "}, {"Drop", " "}}, at));
  auto full = m_->GetFullToolCall(ctx_, "k", "q");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, "ask_user");
  EXPECT_EQ(full->status, "complete");
  // The 120000000 nanoseconds given above appear as ".12", without trailing zeros.
  EXPECT_EQ(base::json::Write(full->meta.ToObject()),
            R"({"answeredAt":"2025-03-01T08:15:30.12Z","answers":{"Which?":"yes"},)"
            R"("toolUseId":"q"})");
}

TEST_F(AuxTest, SecretAnswersAreKeptMasked) {
  ToolCall ask{.call_id = "s", .status = "running", .kind = "ask_user"};
  // The second question is not marked and the third has no id, so the third must be reachable
  // through its text or its place.
  auto questions =
      base::json::Parse(R"([{"id":"token","question":"API token?","isSecret":true},)"
                        R"({"id":"name","question":"Name?"},{"question":"PIN?","isSecret":true}])");
  ASSERT_TRUE(questions);
  ask.meta.Set("questions", *questions);
  ASSERT_TRUE(m_->UpsertPendingExchangeAux(ctx_, "k", {.tool_call = ask}));
  // By id, by text and by place: every key naming a secret question is masked.
  ASSERT_TRUE(m_->MarkPendingAskUserAnswered(
      ctx_, "k", "s", {{"token", "sk-123"}, {"Name?", "Ada"}, {"q_2", "4711"}}, {}));
  auto full = m_->GetFullToolCall(ctx_, "k", "s");
  ASSERT_TRUE(full.has_value());
  // "token" matches by id and "q_2" by place, counted from 0 with the unmarked question included.
  // "Name?" belongs to that unmarked question and keeps its answer.
  EXPECT_EQ(base::json::Write(*full->meta.Find("answers")),
            R"({"Name?":"Ada","q_2":"********","token":"********"})");
}

TEST_F(AuxTest, FullToolCallFromLogMerges) {
  // The empty title in the second update must not erase "first", and the third update then
  // replaces it.
  for (const auto& [status, title] : std::vector<std::pair<std::string, std::string>>{
           {"running", "first"}, {"running", ""}, {"complete", "third"}}) {
    ToolCall tc{.call_id = "c", .title = title, .status = status, .kind = "execute"};
    ASSERT_TRUE(m_->AddExchangeAux(ctx_, "k", {.seq = 2, .tool_call = tc}));
  }
  // Shares the seq but not the id; if records were matched by seq, the title would end as "x".
  ASSERT_TRUE(m_->AddExchangeAux(
      ctx_, "k", {.seq = 2, .tool_call = ToolCall{.call_id = "other", .title = "x"}}));
  // Nothing was put in the pending table, so this result is built from the log alone.
  auto full = m_->GetFullToolCall(ctx_, "k", "c");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->title, "third");
  EXPECT_EQ(full->status, "complete");
  auto unknown = m_->GetFullToolCall(ctx_, "k", "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::IsNotExist(unknown.error()));
}

}  // namespace
}  // namespace velnor::session
