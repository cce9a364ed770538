/*
 * Checks how a session's exchanges are numbered, written to its JSON-lines log, and read back, and
 * how the log, the SQLite index and the cached record stay in step. A typical test appends through
 * one Manager or writes raw log text, compares exact bytes or rows, then opens a fresh store on
 * the same root so that the result comes from disk and not from a cache. Damaged, torn and
 * out-of-range logs, failed index writes and bad keys are covered too. Separate tests cover the
 * copyable exchange list and the piecewise writing of very long texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <thread>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

using ::testing::HasSubstr;

// As a seq this value has no successor, since adding one would overflow. That makes kInt64Max - 1
// the highest seq that loads.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Every test starts from a session "k" whose log holds nothing yet. Its model "gpt-5" is what log
// lines carry when the appended input names no model.
class ExchangesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
    ASSERT_TRUE(m_->Create(ctx_, {.key = "k", .type = "chat", .model = "gpt-5"}).has_value());
  }
  // Splitting on the line feed gives one more element than there are lines, because the last line
  // is ended too: two exchanges give three elements, the last one empty.
  std::vector<std::string> LogLines() {
    return base::Split(ReadOrEmpty(MetaPath("sessions/k.jsonl")), "\n");
  }
  // Replaces the whole log without telling any open Manager. Tests open a new store afterwards, so
  // that the record is built from this text and not taken from an earlier load.
  void WriteLog(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(MetaPath("sessions/k.jsonl"), content).has_value());
  }
  // Builds a complete log line, line feed included. The content is pasted in unescaped, so it must
  // not hold quotes, backslashes or control characters unless the line is meant to be damaged.
  static std::string Line(int64_t seq, const std::string& content) {
    return "{\"seq\":" + std::to_string(seq) + ",\"role\":\"user\",\"content\":\"" + content +
           "\",\"timestamp\":\"2025-01-01T00:00:00Z\"}\n";
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(ExchangesTest, AppendWritesOneLinePerExchange) {
  // The zero for cache_write_tokens is set on purpose: a count that is given must show up in the
  // line even when it is zero.
  auto usage =
      agent::types::TokenUsage{.input_tokens = 3, .output_tokens = 4, .cache_write_tokens = 0};
  auto s1 = m_->AddExchangeForAgentAt(ctx_, "k", {.role = "user", .content = "a<b>&c"},
                                      base::Time::FromUnix(1740816930));
  // The padded fields show which values are trimmed. Agent, mode, effort and display name lose
  // their spaces, while fast_service is stored exactly as given. Empty content is accepted here
  // because the role is not "user".
  auto s2 = m_->AddExchangeForAgentAt(ctx_, "k",
                                      {.role = "agent",
                                       .content = "",
                                       .agent = " claude ",
                                       .mode = " plan ",
                                       .effort = " high",
                                       .fast_service = " on ",
                                       .model_display_name = " GPT 5 ",
                                       .token_usage = usage},
                                      base::Time::FromUnix(1740816930, 500000000));
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(*s1, 1);
  EXPECT_EQ(*s2, 2);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);  // two lines, each ended by a line feed
  EXPECT_EQ(lines[0], R"({"seq":1,"role":"user","model":"gpt-5","content":"a\u003cb\u003e\u0026c",)"
                      R"("timestamp":"2025-03-01T08:15:30Z"})");
  // Content is written even when empty. The half second appears as ".5" without trailing zeros,
  // whereas the whole second of the first line has no fraction at all.
  EXPECT_EQ(lines[1],
            R"({"seq":2,"role":"agent","agent":"claude","model":"gpt-5",)"
            R"("model_display_name":"GPT 5","mode":"plan","effort":"high","fast_service":" on ",)"
            R"("content":"","token_usage":{"inputTokens":3,"outputTokens":4,)"
            R"("cacheWriteTokens":0},"timestamp":"2025-03-01T08:15:30.5Z"})");
  EXPECT_EQ(lines[2], "");

  auto s = m_->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->exchanges.size(), 2u);
  // The session's time is that of the last exchange, as passed in, not the moment of the call.
  EXPECT_EQ((*s)->updated_at, base::Time::FromUnix(1740816930, 500000000));
  // Appending a reply gives its agent an entry but does not advance it; the entry is found under
  // the trimmed name.
  EXPECT_EQ((*s)->agent_ctx_seq.at("claude"), 0);

  // Reading the log back gives the same exchanges.
  auto m2 = NewStore();
  auto loaded = m2->Get(ctx_, "k");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->exchanges, (*s)->exchanges);
}

TEST_F(ExchangesTest, BlankMessagesAndRoles) {
  // A blank user message is no error: the call succeeds with seq 0, which no stored exchange has,
  // and leaves the log untouched.
  auto none = m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "   "});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), "");
  // The role is compared and stored as it stands, capital and trailing space included. Seq 1 shows
  // that the skipped message used up no number.
  auto reply = m_->AddExchangeForAgent(ctx_, "k", {.role = "Assistant ", .content = ""});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, 1);
  EXPECT_THAT(LogLines()[0], HasSubstr(R"("role":"Assistant ","model":"gpt-5","content":"")"));

  auto missing = m_->AddExchangeForAgent(ctx_, "nope", {.role = "user", .content = "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kErrSessionNotFound));
  // A blank key is refused with its own message, distinct from the not-found error of a key that
  // merely has no session.
  auto blank = m_->AddExchangeForAgent(ctx_, " ", {.role = "user", .content = "x"});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "session required");
}

TEST_F(ExchangesTest, AppendReopensClosedSession) {
  auto db = internal::Db::Open(RootDB(), 1000);
  ASSERT_TRUE(db.has_value());
  // The row is closed behind the back of m_, so a new store is needed to see it.
  ASSERT_TRUE((*db)->Exec("UPDATE sessions SET closed_at = '2025-01-01T00:00:00Z'").has_value());
  auto m2 = NewStore();
  auto s = m2->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->closed_at.has_value());
  ASSERT_TRUE(m2->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "x"}).has_value());
  EXPECT_TRUE((*s)->closed_at.has_value());  // a held record never changes
  EXPECT_FALSE((*m2->Get(ctx_, "k"))->closed_at.has_value());
  // The row is read through the separate connection, which proves that the reopening reached the
  // database and not just the cached record.
  auto row = (*db)->Query("SELECT closed_at FROM sessions WHERE key = 'k'");
  ASSERT_TRUE(row.has_value() && row->Step().value_or(false));
  EXPECT_TRUE(row->IsNull(0));
}

TEST_F(ExchangesTest, NextSeqPassesTheHighestAfterAGap) {
  // Seq 2 was damaged and is dropped on load: seqs 1 and 3 remain.
  WriteLog(Line(1, "one") + "{\"seq\":2,\"role\":broken\n" + Line(3, "three"));
  auto m2 = NewStore();
  auto seq = m2->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "four"});
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, 4);  // not 3, which would collide with the existing seq 3
  // A third store reads the log again, so the order checked here is that of the lines on disk,
  // with the damaged one skipped once more.
  auto m3 = NewStore();
  auto s = m3->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> contents;
  for (const auto& e : (*s)->exchanges) contents.push_back(e.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "three", "four"}));
}

TEST_F(ExchangesTest, ParseToleratesDamagedAndRepeatedLines) {
  // Each case is raw log text and the (seq, content) pairs that must come out, in order. For a
  // repeated seq a blank record loses to a non-blank one whichever comes first; of two differing
  // non-blank ones the last wins but takes the first one's place, so 3:x, 4:y, 3:z gives 3:z, 4:y.
  // A missing or negative seq becomes the highest so far plus one: 7 is followed by 8.
  struct Case {
    std::string name, log;
    // Only exchanges with a greater seq are returned: with 2, seqs 1 to 4 come back as 3 and 4.
    int64_t after;
    std::vector<std::pair<int64_t, std::string>> want;
    // Cases that leave this out get false from aggregate initialization, so they also assert that
    // the warning is absent.
    bool conflict_logged;
  } cases[] = {
      {"damaged line", Line(1, "a") + "not json\n" + Line(2, "b"), 0, {{1, "a"}, {2, "b"}}},
      {"blank duplicate keeps first", Line(3, "x") + Line(3, "  "), 0, {{3, "x"}}},
      {"conflicting duplicate keeps last at first position",
       Line(3, "x") + Line(4, "y") + Line(3, "z"),
       0,
       {{3, "z"}, {4, "y"}},
       true},
      {"duplicate over blank", Line(3, "") + Line(3, "z"), 0, {{3, "z"}}},
      {"missing seq numbered after highest",
       Line(7, "a") + R"({"role":"user","content":"b"})"
                      "\n",
       0,
       {{7, "a"}, {8, "b"}}},
      {"negative seq", Line(2, "a") + Line(-1, "b"), 0, {{2, "a"}, {3, "b"}}},
      {"after seq",
       Line(1, "a") + Line(2, "b") + Line(3, "c") + Line(4, "d"),
       2,
       {{3, "c"}, {4, "d"}}},
      {"crlf and blank lines",
       "\r\n" + Line(1, "a").substr(0, Line(1, "a").size() - 1) + "\r\n\n",
       0,
       {{1, "a"}}},
      {"bad timestamp skipped",
       R"({"seq":1,"role":"user","content":"a","timestamp":"later"})"
       "\n" +
           Line(2, "b"),
       0,
       {{2, "b"}}},
      // A seq that no exchange could follow is damaged, and so is one that numbering would have
      // to carry past it.
      {"seq that cannot be followed",
       Line(kInt64Max, "a") + R"({"role":"user","content":"b"})"
                              "\n",
       0,
       {{1, "b"}}},
      {"numbering up to the last seq",
       Line(kInt64Max - 1, "a") +
           R"({"role":"user","content":"b"})"
           "\n" +
           Line(5, "c"),
       0,
       {{kInt64Max - 1, "a"}, {5, "c"}}},
  };
  for (const auto& c : cases) {
    base::CaptureLogs(true);
    auto got = internal::ParseExchangeLog(c.log, "k", c.after);
    std::string logs = base::TakeCapturedLogs();
    base::CaptureLogs(false);
    std::vector<std::pair<int64_t, std::string>> pairs;
    for (const auto& e : got) pairs.emplace_back(e.seq, e.content);
    EXPECT_EQ(pairs, c.want) << c.name;
    // The comparison works in both directions: the warning must appear for the real conflict and
    // must not appear for the others, such as a blank duplicate of the same seq 3.
    EXPECT_EQ(logs.find("[session/load] conflicting duplicate seq session=k seq=3; using last "
                        "non-empty record") != std::string::npos,
              c.conflict_logged)
        << c.name << ": " << logs;
  }
}

TEST_F(ExchangesTest, ConcurrentAppendsGetDistinctSeqs) {
  constexpr int kThreads = 4, kEach = 25;
  {
    // The inner scope matters: the jthread destructors join at its end, so all 100 appends are
    // finished before the log is read again.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop changes t while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto seq = m_->AddExchangeForAgent(
              ctx_, "k", {.role = "user", .content = std::to_string(t) + ":" + std::to_string(i)});
          EXPECT_TRUE(seq.has_value());
        }
      });
    }
  }
  auto m2 = NewStore();
  auto s = m2->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->exchanges.size(), static_cast<size_t>(kThreads * kEach));
  // Comparing by position checks more than uniqueness: the lines must also stand in the log in seq
  // order, 1 to 100 without a gap.
  for (size_t i = 0; i < (*s)->exchanges.size(); ++i) {
    EXPECT_EQ((*s)->exchanges[i].seq, static_cast<int64_t>(i + 1));
  }
}

TEST_F(ExchangesTest, AppendAfterATornTailKeepsTheNewLine) {
  const std::string whole = Line(1, "a");
  const std::string unended = whole.substr(0, whole.size() - 1);
  // A last line that is complete except for its line feed still counts as an exchange. One cut
  // after 20 bytes, at {"seq":2,"role":"use, does not, so its seq 2 is free for the new exchange.
  struct Case {
    std::string name, log;
    std::vector<std::pair<int64_t, std::string>> want;
    std::string want_before;  // what the log holds before the new line
  } cases[] = {
      {"last line without its line feed", unended, {{1, "a"}, {2, "new"}}, unended + "\n"},
      // Both tails as a kill -9 in the middle of a write leaves them.
      {"cut in the middle of a line",
       whole + Line(2, "b").substr(0, 20),
       {{1, "a"}, {2, "new"}},
       whole + Line(2, "b").substr(0, 20) + "\n"},
      {"whole log", whole, {{1, "a"}, {2, "new"}}, whole},
  };
  for (const auto& c : cases) {
    WriteLog(c.log);
    auto m = NewStore();
    auto seq = m->AddExchangeForAgentAt(ctx_, "k", {.role = "user", .content = "new"},
                                        base::Time::FromUnix(1740816930));
    ASSERT_TRUE(seq.has_value()) << c.name << ": " << seq.error().Message();
    EXPECT_EQ(*seq, 2) << c.name;
    const std::string log = ReadOrEmpty(MetaPath("sessions/k.jsonl"));
    // The old bytes stay as they were. At most a line feed is added, which keeps the new line from
    // being glued to the fragment and lost with it; a log that already ends in one gets no second.
    EXPECT_TRUE(log.starts_with(c.want_before)) << c.name << ": " << log;
    EXPECT_TRUE(log.ends_with("\"content\":\"new\",\"timestamp\":\"2025-03-01T08:15:30Z\"}\n"))
        << c.name << ": " << log;
    // The store is a temporary and is gone after this statement, so the record it returned has to
    // stay valid without it.
    auto s = NewStore()->Get(ctx_, "k");
    ASSERT_TRUE(s.has_value()) << c.name;
    std::vector<std::pair<int64_t, std::string>> pairs;
    for (const auto& e : (*s)->exchanges) pairs.emplace_back(e.seq, e.content);
    EXPECT_EQ(pairs, c.want) << c.name;
  }
}

// A batch stores what the same appends one by one store, in one write after a torn tail.
TEST_F(ExchangesTest, BatchAppendMatchesSingleAppends) {
  // Ten bytes leave only the fragment {"seq":1," in the log. It holds no readable exchange, so the
  // batch starts numbering at 1.
  WriteLog(Line(1, "a").substr(0, 10));
  auto m = NewStore();
  const base::Time t = base::Time::FromUnix(1740816930);
  auto seqs =
      m->AddExchangesForAgentAt(ctx_, "k",
                                {{.in = {.role = "user", .content = "q"}, .at = t},
                                 {.in = {.role = "user", .content = "  "}, .at = t},
                                 {.in = {.role = "agent", .content = "", .agent = " claude "},
                                  .at = t.Add(std::chrono::seconds(1))}});
  ASSERT_TRUE(seqs.has_value()) << seqs.error().Message();
  // There is one result per input, in input order. The blank user message yields 0 and takes no
  // number, so the reply after it gets 2.
  EXPECT_EQ(*seqs, (std::vector<int64_t>{1, 0, 2}));
  auto cached = m->Get(ctx_, "k");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)->updated_at, t.Add(std::chrono::seconds(1)));
  EXPECT_EQ((*cached)->agent_ctx_seq.at("claude"), 0);
  auto loaded = NewStore()->Get(ctx_, "k");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->exchanges, (*cached)->exchanges);
  ASSERT_EQ((*loaded)->exchanges.size(), 2u);
  EXPECT_EQ((*loaded)->exchanges[1].agent, "claude");

  // The auxiliary batch: a bad record fails it before anything is written.
  ExchangeAux plan{.seq = 2, .plan = agent::types::PlanUpdate{}};
  // The first record is valid and only the second lacks a seq, so an implementation that wrote
  // while checking would leave the plan behind.
  auto bad = m->AddExchangeAuxBatch(ctx_, "k", {plan, ExchangeAux{.seq = 0, .thought = "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "aux seq required");
  ASSERT_TRUE(m->AddExchangeAuxBatch(ctx_, "k", {plan, ExchangeAux{.seq = 1, .thought = "t"}}));
  auto aux_lines = base::Split(ReadOrEmpty(MetaPath("sessions/k.aux.jsonl")), "\n");
  // Two lines and the empty end make three elements. A plan left over from the failed batch would
  // make it four.
  ASSERT_EQ(aux_lines.size(), 3u);
  EXPECT_THAT(aux_lines[0], HasSubstr("\"seq\":2"));
  EXPECT_THAT(aux_lines[1], HasSubstr("\"thought\":\"t\""));
}

TEST_F(ExchangesTest, AuxiliaryAppendAfterATornTail) {
  const std::string aux = MetaPath("sessions/k.aux.jsonl");
  const std::string first =
      ExchangeAuxLine({.seq = 2, .plan = agent::types::PlanUpdate{.content = "p"}});
  // The auxiliary log starts with one whole line and the first 12 bytes of another, as an
  // interrupted write would leave it.
  ASSERT_TRUE(base::WriteFile(aux, first + "\n" + first.substr(0, 12)).has_value());
  ASSERT_TRUE(
      m_->AddExchangeAux(ctx_, "k", {.seq = 4, .todo = agent::types::TodoUpdate{}}).has_value());
  auto got = m_->GetExchangeAux(ctx_, "k", 0);
  ASSERT_TRUE(got.has_value());
  // The result is keyed by seq and holds the whole first record and the new one; the fragment
  // between them is passed over.
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->contains(2));
  EXPECT_TRUE(got->contains(4));
  // The fragment is not removed from the file, only closed with a line feed so that the new record
  // starts on its own line.
  EXPECT_EQ(ReadOrEmpty(aux), first + "\n" + first.substr(0, 12) + "\n" +
                                  ExchangeAuxLine({.seq = 4, .todo = agent::types::TodoUpdate{}}) +
                                  "\n");
}

// A turn's end stored at once leaves the log, the row, the binding and the cached record as
// the single steps do one after the other, whatever the turn holds.
TEST_F(ExchangesTest, ATurnIsStoredAsItsStepsWouldStoreIt) {
  // The cases vary what a turn may lack: a blank user message, an unchanged or empty model, no
  // agent session id, or a window without a size. The last two carry a reply too long for a single
  // piece.
  struct Case {
    std::string name, user, model, agent_session_id;
    agent::types::ContextWindow window;
    std::string reply = "answer";
  };
  std::string long_reply;  // written in pieces, past a megabyte
  while (long_reply.size() < (3u << 19)) long_reply += "a \"quote\" <tag> \u20ac \n\x01 ";
  const std::vector<Case> cases = {
      {"all", "hello", "gpt-5.1", "S1", {.total_tokens = 120, .model_context_window = 4000}},
      {"blank user, same model", "  ", "gpt-5", "S2", {}},
      {"no agent session", "hi", "", "", {.total_tokens = 7, .model_context_window = 0}},
      {"a long reply", "hello", "gpt-5", "S3", {}, long_reply},
      {"a long reply, blank user", " ", "gpt-5", "S4", {}, long_reply},
  };
  // The user's time lies 100 seconds before the fixed clock, which stamps the reply. Mixing up the
  // two sources would therefore show in the log bytes.
  const base::Time at = base::Time::FromUnix(1740816900);
  auto fixed = [] { return base::Time::FromUnix(1740817000); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewStore({Manager::WithClock(fixed)});
    // Both sessions are made anew for each case. The result of the deletion is ignored because the
    // first round has nothing to delete. The "before" message makes the turn follow an existing
    // exchange, so its numbering does not start at 1.
    for (const std::string key : {"steps", "turn"}) {
      (void)m->Delete(ctx_, key);
      ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat", .model = "gpt-5"}));
      ASSERT_TRUE(m->AddExchangeForAgent(ctx_, key, {.role = "user", .content = "before"}));
    }
    const ExchangeInput user{.role = "user", .content = c.user, .agent = "codex", .mode = "m"};
    ExchangeInput reply = user;
    reply.role = "agent";
    reply.content = c.reply;
    reply.token_usage = agent::types::TokenUsage{.input_tokens = 1, .output_tokens = 2};

    // The update calls take a pointer to a record they may change, so they are given a copy; the
    // one returned by Get is shared and must stay as it is.
    Session caller = **m->Get(ctx_, "steps");
    ASSERT_TRUE(m->UpdateModel(ctx_, &caller, c.model));
    auto user_seq = m->AddExchangeForAgentAt(ctx_, "steps", user, at);
    auto reply_seq = m->AddExchangeForAgent(ctx_, "steps", reply);
    ASSERT_TRUE(user_seq && reply_seq);
    ASSERT_TRUE(m->UpdateLastContextWindow(ctx_, &caller, c.window));
    // The number of exchanges held after the reply becomes the agent's context seq: 3 with
    // "before", user and reply, but 2 when the user message is blank. AddTurn is not told this
    // number and has to arrive at it by itself.
    const auto held = static_cast<int64_t>((*m->Get(ctx_, "steps"))->exchanges.size());
    ASSERT_TRUE(m->UpdateAgentState(ctx_, "steps", "codex", held, c.agent_session_id));

    // Only the user message comes with a time. The reply's time is taken from the clock, as in the
    // single append above.
    auto stored = m->AddTurn(ctx_, "turn",
                             {.model = c.model,
                              .user = user,
                              .user_at = at,
                              .reply = reply,
                              .context_window = c.window,
                              .agent = "codex",
                              .agent_session_id = c.agent_session_id});
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->user_seq, *user_seq);
    EXPECT_EQ(stored->reply_seq, *reply_seq);

    // The two logs must agree byte for byte, which works because no line names its session and
    // both use the same clock.
    EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/turn.jsonl")),
              ReadOrEmpty(MetaPath("sessions/steps.jsonl")));
    auto row = [&](const std::string& key) {
      // In SQL, joining anything with NULL gives NULL, so without COALESCE an open session's
      // closed_at would blank out the whole compared string.
      return QueryColumn(
          "SELECT model || '|' || updated_at || '|' || COALESCE(closed_at, '') || '|' || "
          "last_context_window_total_tokens || '|' || last_context_window_model_context_window "
          "FROM sessions WHERE key = ?",
          {key});
    };
    EXPECT_EQ(row("turn"), row("steps"));
    auto binding = [&](const std::string& key) {
      return QueryColumn(
          "SELECT agent || '|' || agent_session_id || '|' || agent_ctx_seq "
          "FROM session_agent_bindings WHERE session_key = ?",
          {key});
    };
    EXPECT_EQ(binding("turn"), binding("steps"));
    auto fresh = NewStore();
    // The first store shows what the calls did to the cached records, the fresh one what a load
    // from disk gives; a turn could be right in one and wrong in the other.
    for (Manager* store : {m.get(), fresh.get()}) {
      auto a = store->Get(ctx_, "steps"), b = store->Get(ctx_, "turn");
      ASSERT_TRUE(a && b);
      EXPECT_EQ((*b)->model, (*a)->model);
      EXPECT_EQ((*b)->agent_ctx_seq, (*a)->agent_ctx_seq);
      EXPECT_EQ((*b)->last_context_window, (*a)->last_context_window);
      EXPECT_EQ((*b)->updated_at, (*a)->updated_at);
      ASSERT_EQ((*b)->exchanges.size(), (*a)->exchanges.size());
    }
  }
}

// When the index cannot be written the turn's exchanges are still in the log and the cached
// record, and the index has none of the turn: neither its model, nor its time, nor its binding.
TEST_F(ExchangesTest, ATurnWhoseIndexWriteFailsKeepsItsExchanges) {
  // The short timeout makes the blocked index write give up after 20 milliseconds instead of
  // holding up the test.
  auto m = NewStore({Manager::WithBusyTimeout(std::chrono::milliseconds(20))});
  ASSERT_TRUE(m->Create(ctx_, {.key = "t", .type = "chat", .model = "gpt-5"}));
  const std::vector<std::string> row_before =
      QueryColumn("SELECT model || '|' || updated_at FROM sessions WHERE key = 't'");
  // The lock is taken only after the session exists and its row has been noted, since both need
  // the database.
  auto other = internal::Db::Open(RootDB(), 5000);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));  // holds the write lock
  auto stored = m->AddTurn(ctx_, "t",
                           {.model = "gpt-6",
                            .user = {.role = "user", .content = "q", .agent = "codex"},
                            .reply = {.role = "agent", .content = "a", .agent = "codex"},
                            .agent = "codex",
                            .agent_session_id = "S1"});
  ASSERT_FALSE(stored);
  (*other)->Rollback();
  // Closes the second connection once its transaction is rolled back, so that the reads below meet
  // no lock.
  other->reset();

  auto cached = m->Get(ctx_, "t");
  ASSERT_TRUE(cached);
  ASSERT_EQ((*cached)->exchanges.size(), 2u);
  // The cached model stays with the row's value although the exchanges were added; otherwise the
  // cache and the index would disagree until the next load.
  EXPECT_EQ((*cached)->model, "gpt-5");
  EXPECT_EQ(QueryColumn("SELECT model || '|' || updated_at FROM sessions WHERE key = 't'"),
            row_before);
  EXPECT_TRUE(QueryColumn("SELECT agent FROM session_agent_bindings").empty());
  // A fresh store finds both exchanges because loading takes them from the log, which does not
  // depend on the index write.
  auto reloaded = NewStore()->Get(ctx_, "t");
  ASSERT_TRUE(reloaded);
  ASSERT_EQ((*reloaded)->exchanges.size(), 2u);
  EXPECT_EQ((*reloaded)->exchanges[0].content, "q");
  EXPECT_EQ((*reloaded)->exchanges[1].content, "a");
}

TEST_F(ExchangesTest, AppendAfterTheLastFollowableSeq) {
  // A seq that cannot be followed reads as a damaged line: the next append numbers past the rest.
  WriteLog(Line(1, "a") + Line(kInt64Max, "z"));
  auto m = NewStore();
  auto seq = m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "b"});
  ASSERT_TRUE(seq.has_value()) << seq.error().Message();
  EXPECT_EQ(*seq, 2);

  // After the last seq that can be followed, nothing more can be numbered: the append fails
  // and changes nothing.
  WriteLog(Line(kInt64Max - 1, "a"));
  // The log was replaced, so the store that still knows the old one cannot be used any more.
  m = NewStore();
  auto before = m->Get(ctx_, "k");
  ASSERT_TRUE(before.has_value());
  // The next number would be kInt64Max, which a later load would drop as damaged, so the append is
  // refused rather than writing a line that cannot be read back.
  auto refused = m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "b"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "exchange seq out of range: k");
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), Line(kInt64Max - 1, "a"));
  // Comparing the pointers shows that the refused append did not even replace the cached record
  // with an equal copy.
  EXPECT_EQ(m->Get(ctx_, "k")->get(), before->get());
}

// The key is built with an explicit length of 17, which is 12 bytes of "victim.jsonl", the NUL and
// 4 more. Without the length the string would end at the NUL and the test would try a harmless
// key.
TEST_F(ExchangesTest, KeyWithANulByteReachesNoOtherLog) {
  // The kernel reads a path up to its first NUL byte: "sessions/victim.jsonl\0evil.jsonl" (and
  // the auxiliary log's name alike) would be the log of the session "victim".
  const std::string evil("victim.jsonl\0evil", 17);
  ASSERT_TRUE(m_->Create(ctx_, {.key = "victim", .type = "chat"}).has_value());
  ASSERT_TRUE(
      m_->AddExchangeForAgent(ctx_, "victim", {.role = "user", .content = "mine"}).has_value());
  const std::string victim_log = MetaPath("sessions/victim.jsonl");
  // The victim's log is noted before any of the calls with the bad key and compared at the end, so
  // a read, append or deletion that strayed into it would show.
  const std::string victim = ReadOrEmpty(victim_log);
  ASSERT_FALSE(victim.empty());

  const std::string invalid = "invalid session key: " + evil;
  auto created = m_->Create(ctx_, {.key = evil, .type = "chat"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), invalid);
  auto aux = m_->AddExchangeAux(ctx_, evil, {.seq = 1, .thought = "x"});
  ASSERT_FALSE(aux.has_value());
  EXPECT_EQ(aux.error().Message(), invalid);
  auto read = m_->GetExchangeAux(ctx_, evil, 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), invalid);
  // The path functions have no error to return; an empty string is how they refuse a key.
  EXPECT_EQ(m_->ExchangeLogPath(evil), "");
  EXPECT_EQ(m_->ExchangeLogAbsolutePath(evil), "");

  // A row of such a key (stored before keys were checked) reads and deletes no log either.
  ExecSQL(
      "INSERT INTO sessions (key, type, name, related_files_json, created_at, updated_at) "
      "VALUES (?, 'chat', 'E', '[]', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
      {evil});
  // Having a row is not enough: the key is checked again on loading, before a log path is made
  // from it.
  auto got = NewStore()->Get(ctx_, evil);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), invalid);
  auto deleted = m_->Delete(ctx_, evil);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().Message(), invalid);

  EXPECT_EQ(ReadOrEmpty(victim_log), victim);
  auto kept = NewStore()->Get(ctx_, "victim");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ((*kept)->exchanges.size(), 1u);
  EXPECT_EQ((*kept)->exchanges[0].content, "mine");
}

// Appending to a list must not be visible in copies made earlier, and a plain vector grown
// alongside serves as the reference.
TEST(ExchangeList, CopiesKeepWhatTheyHeld) {
  std::vector<Exchange> plain;
  for (int64_t i = 1; i <= 40; ++i) plain.push_back({.seq = i, .content = std::to_string(i)});
  ExchangeList list(plain);
  std::vector<ExchangeList> copies;
  for (int64_t i = 41; i <= 110; ++i) {
    // The copy is taken before the append, so copy n holds seqs 1 to 40 + n. The last of the 70
    // copies has n = 69 and therefore 109 entries, one fewer than the list.
    copies.push_back(list);
    list.push_back({.seq = i, .content = std::to_string(i)});
    plain.push_back({.seq = i, .content = std::to_string(i)});
  }
  EXPECT_EQ(list, ExchangeList(plain));
  EXPECT_EQ(list.ToVector(), plain);
  EXPECT_EQ(list.size(), 110u);
  EXPECT_EQ(list.MaxSeq(), 110);
  EXPECT_EQ(list.back().content, "110");
  EXPECT_EQ(std::prev(list.rend())->seq, 1);
  // Seqs start at 1 and positions at 0, so seq 77 is found 76 steps from the beginning.
  EXPECT_EQ(std::find_if(list.begin(), list.end(), [](const Exchange& e) { return e.seq == 77; }) -
                list.begin(),
            76);
  // Every copy still holds exactly what the list held when it was made.
  for (size_t n = 0; n < copies.size(); ++n) {
    const ExchangeList& c = copies[n];
    ASSERT_EQ(c.size(), 40 + n) << n;
    EXPECT_EQ(c.MaxSeq(), static_cast<int64_t>(40 + n)) << n;
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i].seq, static_cast<int64_t>(i + 1)) << n;
  }
  // Clearing the list must leave the copies alone as well, and an empty list reports 0 as its
  // highest seq.
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.MaxSeq(), 0);
  EXPECT_EQ(copies.back().size(), 109u);
}

TEST_F(ExchangesTest, LongLinesLoad) {
  std::string big(100 * 1024, 'x');
  // The short second line shows that reading goes on at the right place after the long one.
  WriteLog(Line(1, big) + Line(2, "b"));
  auto m2 = NewStore();
  auto s = m2->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->exchanges.size(), 2u);
  // At 100 KiB the text is still held in the record itself, unlike the longer reply in the next
  // test, whose content stays in the log.
  EXPECT_EQ((*s)->exchanges[0].content.size(), big.size());
}

// A long reply is written straight into its line in pieces (not made a JSON value first): the
// line is the one the writer makes, every field and escape included, wherever a piece ends (in a
// character, in a broken one, in a run of stray bytes), and a stored reply reads back whole.
TEST_F(ExchangesTest, ALongTextIsWrittenAsTheWriterWould) {
  constexpr size_t kPiece = 1 << 20;
  std::string mixed;
  while (mixed.size() < 2 * kPiece + 1000) {
    mixed += "a \"quote\" <tag> & \\ \n\t\u00e9 \u20ac \xe2\x80\xa8 \x01 ";
  }
  std::string euros;
  while (euros.size() < kPiece + 100) euros += "\u20ac";
  // Pieces end at multiples of 1048576 bytes, which leaves remainder 1 when divided by 3, the
  // length of a euro sign. With no "x" in front the cut falls one byte into a character, with one
  // "x" between two characters, and with two "x" two bytes in. The last two texts put an
  // unfinished character and a run of stray bytes across the cut.
  const std::vector<std::string> texts = {
      mixed + "\xff",
      euros,
      "x" + euros,
      "xx" + euros,
      std::string(kPiece - 1, 'x') + "\xe2\x82" + std::string(100, 'y'),
      std::string(kPiece + 10, '\x80') + "z",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const Exchange ex{
        .seq = 7,
        .role = "agent",
        .agent = "codex",
        .model = "gpt-5",
        .model_display_name = "GPT-5",
        .mode = "plan",
        .effort = "high",
        .fast_service = "on",
        .content = texts[i],
        .token_usage = agent::types::TokenUsage{.input_tokens = 3, .output_tokens = 4},
        .timestamp = base::Time::FromUnix(1735689600)};
    // The ordinary JSON writer sets the standard, with the same HTML escaping that the log lines
    // use.
    const std::string want = base::json::Write(ToJson(ex), {.escape_html = true});
    size_t pieces = 0;
    std::string line;
    ASSERT_TRUE(WriteExchangeLine(ex, [&](std::string_view piece) {
      ++pieces;
      EXPECT_LE(piece.size(), 6 * kPiece + 64) << i;  // a byte is six at most, escaped
      line += piece;
      return base::Status();
    }));
    EXPECT_GT(pieces, 2u) << i;
    // The texts are compared inside EXPECT_TRUE, so a failure prints the index and not megabytes
    // of text.
    EXPECT_TRUE(line == want) << i;
    EXPECT_TRUE(ExchangeLine(ex) == want) << i;
  }
  // The role spells out an empty content field and stands before the real one in the line. A
  // writer that finds the place for the text by searching must not stop at it.
  Exchange spelt{.seq = 1, .role = "\"content\":\"\"", .content = euros};
  EXPECT_TRUE(ExchangeLine(spelt) == base::json::Write(ToJson(spelt), {.escape_html = true}));

  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = mixed}));
  auto read = NewStore()->Get(ctx_, "k");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ((*read)->exchanges.size(), 1u);
  EXPECT_TRUE(ContentEquals((*read)->exchanges[0], mixed));
  // A reply this long is not kept in memory after loading: content is empty and content_in_log is
  // set instead. Code that needs the text cannot rely on content alone, which is why the
  // comparison above goes through ContentEquals.
  EXPECT_TRUE((*read)->exchanges[0].content.empty());
  EXPECT_NE((*read)->exchanges[0].content_in_log, nullptr);
}

TEST_F(ExchangesTest, LogPaths) {
  EXPECT_EQ(m_->ExchangeLogPath("k"), ".velnor/sessions/k.jsonl");
  EXPECT_EQ(m_->ExchangeLogAbsolutePath("k"), MetaPath("sessions/k.jsonl"));
  // Separators of either kind, the parent directory and the empty key are refused, since each
  // could lead out of the sessions directory or name no session.
  for (const char* bad : {"a/b", "..", "a\\b", ""}) {
    EXPECT_EQ(m_->ExchangeLogPath(bad), "") << bad;
    EXPECT_EQ(m_->ExchangeLogAbsolutePath(bad), "") << bad;
  }
  // The internal function reports the reason as an error, where the Manager's methods return just
  // an empty string.
  auto err = internal::ExchangePath(root_, "x/../y");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "invalid session key: x/../y");

  // A home-location root names its log by the same logical path, inside the home directory.
  fs::RootInfo home_root = root_;
  home_root.meta_location = "home";
  Manager hm(home_root, *env_);
  EXPECT_EQ(hm.ExchangeLogPath("k"), ".velnor/sessions/k.jsonl");
  EXPECT_EQ(hm.ExchangeLogAbsolutePath("k"),
            base::paths::Join({home_, ".velnor", "proj", "sessions", "k.jsonl"}));
  // Resolving the logical path through the root must lead to the same file as the absolute one, or
  // callers given one or the other would open different logs.
  auto resolved = home_root.ResolvePath(hm.ExchangeLogPath("k"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, hm.ExchangeLogAbsolutePath("k"));

  // Without a metadata directory there is no log.
  Manager none(fs::RootInfo{}, *env_);
  EXPECT_EQ(none.ExchangeLogPath("k"), "");
  // The key itself is valid here, so the error has to name the missing directory and not the key.
  auto nomd = internal::ExchangePath(fs::RootInfo{}, "k");
  ASSERT_FALSE(nomd.has_value());
  EXPECT_EQ(nomd.error().Message(), "managed dir required");
}

}  // namespace
}  // namespace velnor::session
