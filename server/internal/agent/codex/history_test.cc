// Reading a Codex session file into exchanges: merging, proposed plans, tool calls, rollbacks,
// history bases and incremental reads of a growing file.
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/codex/testing/rollouts.h"

namespace velnor::agent::codex {
namespace {

using testing::Agent;
using testing::Call;
using testing::Lines;
using testing::Meta;
using testing::Output;
using testing::Rec;
using testing::Rollback;
using testing::User;
using testing::WriteAt;

// The three times rise in this order as instants: kT3 is written with a +01:00 offset, so
// 11:00:03.5 there is 10:00:03.5Z, two and a half seconds after kT1.
constexpr std::string_view kT1 = "2026-12-17T10:00:01Z", kT2 = "2026-12-17T10:00:02Z",
                           kT3 = "2026-12-17T11:00:03.5+01:00";

base::Time T(std::string_view s) { return base::ParseTime(s).value(); }

class HistoryTest : public testing::CodexHomeTest {
 protected:
  // A zero after sets no time bound. A failed read is recorded as a test failure and gives an
  // empty list, because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::vector<types::ImportedExchange> Read(const std::string& path, base::Time after = {}) {
    auto got = ReadCodexImportedExchanges(path, after);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<types::ImportedExchange>{};
  }
  // Flattens exchanges to text such as "user:u1,agent:a1", so one comparison checks their number,
  // order, roles and merged content. No exchanges give "".
  std::string Roles(const std::vector<types::ImportedExchange>& ex) {
    std::string out;
    for (const auto& e : ex) out += (out.empty() ? "" : ",") + e.role + ":" + e.content;
    return out;
  }
};

TEST_F(HistoryTest, MergesConsecutiveMessagesAndAnchorsRecords) {
  const std::string path = SessionPath("s1");
  // Two user messages in a row, then only agent-side records up to the end, so the whole file must
  // fold into one user and one agent exchange. The reasoning record between them leaves no trace
  // in the result.
  WriteAt(path, Lines({Meta("s1", root_), User("first", std::string(kT1)),
                       User("second", std::string(kT2)),
                       Rec("response_item", R"({"type":"reasoning","summary":[]})"),
                       Agent("one\ntwo\n<proposed_plan>\n  step A\n</proposed_plan>\nthree"),
                       Call("shell", "c1", R"({"command":"ls"})"), Output("c1", "a.txt"),
                       Agent("<proposed_plan> </proposed_plan>")}));
  auto ex = Read(path);
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].content, "first\n\nsecond");
  // A merged exchange carries the time of its last message, kT2, not that of its first.
  EXPECT_EQ(ex[0].timestamp, T(kT2));
  EXPECT_EQ(ex[1].content,
            "one\ntwo\n\nthree\n\n<proposed_plan> </proposed_plan>");  // an empty plan stays text
  // The aux entries are the plan and the shell call. The blank plan at the end adds none.
  ASSERT_EQ(ex[1].aux.size(), 2u);
  ASSERT_TRUE(ex[1].aux[0].plan);
  // The plan is taken out of the text and anchored by the number of text lines before it: "one"
  // and "two" make 2.
  EXPECT_EQ(ex[1].aux[0].line, 2);
  EXPECT_EQ(ex[1].aux[0].plan->content, "step A");
  ASSERT_TRUE(ex[1].aux[1].tool_call);
  EXPECT_EQ(ex[1].aux[1].line, 4);  // after the four lines of the text before it
  // The status and the text come from the separate output record, which is joined to the call by
  // the call id c1.
  EXPECT_EQ(ex[1].aux[1].tool_call->status, "complete");
  EXPECT_EQ(ex[1].aux[1].tool_call->content[0].text, "a.txt");
}

TEST_F(HistoryTest, ToolCallCounterAndShell) {
  const std::string path = SessionPath("s1");
  WriteAt(
      path,
      Lines(
          {Meta("s1", root_), User("go"),
           Rec("world_state",
               R"({"state":{"environments":{"environments":{"local":{"shell":" zsh "}}}}})"),
           Rec("response_item", R"({"type":"function_call","name":"spawn_agent"})"),
           Rec("response_item", R"({"type":"function_call","name":"shell"})"),
           Rec("response_item",
               R"j({"type":"custom_tool_call","name":"exec","call_id":"e","input":"tools.exec_command({cmd: \"ls\"})"})j")}));
  auto ex = Read(path);
  // No agent message is in the file, yet there is an agent exchange: the tool calls alone create
  // it.
  ASSERT_EQ(ex.size(), 2u);
  ASSERT_EQ(ex[1].aux.size(), 2u);
  EXPECT_EQ(ex[1].aux[0].line, 0);
  EXPECT_EQ(ex[1].aux[0].tool_call->call_id, "codex-import-tool-2");  // the rejected call counted
  // The shell name comes from the world_state record, trimmed from " zsh ", and wraps the command
  // that was written inside the exec call's script text.
  EXPECT_EQ(ex[1].aux[1].tool_call->title, "zsh -lc 'ls'");
}

TEST_F(HistoryTest, RollbacksDropTheLatestTurns) {
  // One rollback record to place after three complete turns, and the exchanges that must be left.
  struct Case {
    std::string name, rollback, want;
    std::string call_status = "";  // of the call in u3's turn; "" when rolled back
  };
  // The file has three turns. Rolling back 2 leaves the first, and rolling back 5 empties the list
  // without an error. A count of 1.9 drops one turn, and 0.5 becomes 0 and drops none, so only
  // there does the call c3 survive.
  for (const Case& c : std::vector<Case>{
           {"two of three", Rollback(2), "user:u1,agent:a1"},
           {"more than there are", Rollback(5), ""},
           {"fraction rounds down",
            Rec("event_msg", R"({"type":"thread_rolled_back","num_turns":1.9})"),
            "user:u1,agent:a1,user:u2,agent:a2"},
           {"below one", Rec("event_msg", R"({"type":"thread_rolled_back","num_turns":0.5})"),
            "user:u1,agent:a1,user:u2,agent:a2,user:u3,agent:a3", "complete"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = SessionPath("r");
    // The output of c3 comes after the rollback, so it arrives when its call may already be gone.
    WriteAt(path, Lines({Meta("r", root_), User("u1"), Agent("a1"), User("u2"), Agent("a2"),
                         User("u3"), Call("shell", "c3", R"({"command":"x"})"), Agent("a3"),
                         c.rollback, Output("c3", "late output")}));
    // The cases rewrite one path, and the reader keeps what it read of a path between calls.
    // Dropping that makes each case start from the first line.
    ForgetCodexCachedFile(path);
    auto ex = Read(path);
    EXPECT_EQ(Roles(ex), c.want);
    // The output of a call that a rollback removed changes nothing.
    std::string status;
    // Keeps the status of the last tool call found. It stays "" when no call is left, which is
    // what the cases with a removed turn expect.
    for (const auto& e : ex) {
      for (const auto& a : e.aux) {
        if (a.tool_call) status = a.tool_call->status;
      }
    }
    EXPECT_EQ(status, c.call_status);
  }
}

TEST_F(HistoryTest, TimeBoundKeepsLaterExchangesOnly) {
  const std::string path = SessionPath("s1");
  WriteAt(path, Lines({Meta("s1", root_), User("old", std::string(kT1)), Agent("untimed"),
                       User("new", std::string(kT3))}));
  // The bound is exclusive: "old" is exactly at kT1 and is left out. An exchange without a time is
  // left out too once a bound is set.
  EXPECT_EQ(Roles(Read(path, T(kT1))), "user:new");
  EXPECT_EQ(Read(path, T(kT1))[0].timestamp, T("2026-12-17T10:00:03.5Z"));
  // Without a bound the untimed exchange is kept as well.
  EXPECT_EQ(Read(path).size(), 3u);
}

TEST_F(HistoryTest, GrowingFileReadsOnlyTheNewLines) {
  const std::string path = SessionPath("s1");
  const std::string head = Lines({Meta("s1", root_), User("one"), Agent("reply")});
  // The file ends inside a JSON record with no newline, as when it is read while being written.
  // The first read must neither fail on that tail nor count it as read.
  WriteAt(path, head + R"({"type":"response_item","payload":{"type":"mess)");
  EXPECT_EQ(Roles(Read(path)), "user:one,agent:reply");
  // The head is the same, and whole lines now stand where the cut record was, so reading has to go
  // on from the end of the last complete line.
  WriteAt(path, head + Lines({User("two"), Agent("again")}));
  EXPECT_EQ(Roles(Read(path)), "user:one,agent:reply,user:two,agent:again");
  auto loc = ReadCodexImportedExchangeLocators(path, {});
  ASSERT_TRUE(loc);
  std::vector<int64_t> counts;
  for (const auto& l : *loc) counts.push_back(l.codex_user_count_after);
  // The count for an exchange takes in the user messages up to and including it, so a reply has
  // the same number as the user message it answers.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 2, 2}));
}

TEST_F(HistoryTest, HistoryBasesAreSplicedInFront) {
  const std::string base_text = Lines({Meta("T", root_), User("base one"), Agent("base reply")});
  const std::string extra = Lines({User("after the cut")});
  // The base file is longer than the part that the child refers to: the offset used below is the
  // size of base_text, so "after the cut" must not show up.
  WriteAt(codex_home_ + "/archived_sessions/rollout-2026-12-01-T.jsonl", base_text + extra);
  // The type of end is left open so that the same helper can write a whole number or a fraction
  // such as 12.5 as the offset.
  auto child_meta = [&](std::string_view thread, auto end) {
    return Rec("session_meta", R"({"id":"C","cwd":)" + testing::Q(root_) +
                                   R"(,"history_mode":"paginated","history_base":{"thread_id":)" +
                                   testing::Q(thread) + R"(,"end_byte_offset":)" +
                                   base::json::Write(boost::json::value(end)) + "}}");
  };
  const std::string path = SessionPath("C");
  WriteAt(path, Lines({child_meta("T", static_cast<int64_t>(base_text.size())), User("mine"),
                       Agent("ok")}));
  EXPECT_EQ(Roles(Read(path)), "user:base one,agent:base reply,user:mine,agent:ok");
  // An offset that is no integer does not make a history base: the line is read as it is.
  WriteAt(path, Lines({child_meta("T", 12.5), User("mine")}));
  EXPECT_EQ(Roles(Read(path)), "user:mine");
  // An offset that is no integer does not make a history base: the line is read as it is.
  WriteAt(path, Lines({child_meta("T", 12.5), User("mine")}));
  EXPECT_EQ(Roles(Read(path)), "user:mine");

  struct Case {
    std::string name, meta, error;
  };
  // Each case breaks one condition on a base: the offset lies past the end of T's file, no file
  // has the thread id, the offset is 0, or the session C refers to itself.
  for (const Case& c : std::vector<Case>{
           {"short base", child_meta("T", 1'000'000), "Codex history base prefix is incomplete"},
           {"missing base", child_meta("NOPE", 10), "Codex history base NOPE not found"},
           {"no offset", child_meta("T", 0), "invalid Codex history base"},
           {"names itself", child_meta("C", 10), "cyclic or excessively deep Codex history base"},
       }) {
    SCOPED_TRACE(c.name);
    WriteAt(path, Lines({c.meta, User("mine")}));
    // Calls the reader directly, because Read would record the expected error as a test failure.
    auto got = ReadCodexImportedExchanges(path, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(ImportedExchanges, MergeAndTurnRules) {
  std::vector<types::ImportedExchange> ex;
  // The first number returned is the index of the exchange that was written to. Blank text without
  // aux adds nothing and gives -1.
  EXPECT_EQ(AppendMergedCodexExchange(ex, "agent", "  ", {}, {}), std::make_pair(-1, 0));
  EXPECT_EQ(AppendMergedCodexExchange(ex, "agent", "a\nb\nc", {}, {}), std::make_pair(0, 0));
  EXPECT_EQ(AppendMergedCodexExchange(ex, "agent", "", {}, {{.tool_call = types::ToolCall{}}}),
            std::make_pair(0, 0));
  // Empty text with a tool call still joins the agent exchange. The call is anchored after the
  // three lines of "a\nb\nc".
  EXPECT_EQ(ex[0].aux[0].line, 3);
  EXPECT_EQ(ImportedCodexAssistantLine(""), 0);
  // The empty line after a final newline counts, so "x\n" has 2 lines, while empty text has 0.
  EXPECT_EQ(ImportedCodexAssistantLine("x\n"), 2);

  std::vector<ImportedExchangeLocator> locs;
  for (auto [role, count] : std::vector<std::pair<std::string, int>>{
           {"user", 1}, {"agent", 1}, {"user", 2}, {"agent", 2}, {"user", 3}}) {
    locs.push_back({.exchange = {.role = role}, .codex_user_count_after = count});
  }
  auto turns = BuildImportedTurns(locs);
  // Five locators make two turns, since the last user message has no agent reply to close its
  // turn.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].agent.codex_user_count_after, 2);
  EXPECT_EQ(turns[1].users.size(), 1u);
}

}  // namespace
}  // namespace velnor::agent::codex
