#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <map>
#include <set>

#include "lib/base/context.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

namespace types = agent::types;

// What a reader of a session can see: exchanges, auxiliary records, revision, context window
// and bindings. The edit must leave it wholly as before or wholly as after.
struct View {
  std::vector<Exchange> exchanges;
  std::vector<ExchangeAux> aux;
  int64_t history_revision = 0;
  types::ContextWindow window;
  std::vector<AgentBinding> bindings;
  friend bool operator==(const View&, const View&) = default;
};

std::ostream& operator<<(std::ostream& os, const View& v) {
  os << "{exchanges:";
  for (const auto& e : v.exchanges) os << e.seq << ",";
  os << " aux:";
  for (const auto& a : v.aux) os << a.seq << ",";
  os << " rev:" << v.history_revision << " window:" << v.window.total_tokens << " bindings:";
  for (const auto& b : v.bindings) os << b.agent << "/" << b.agent_session_id << ",";
  return os << "}";
}

// Fails the steps named in `failing` while armed.
struct Faults {
  std::set<std::string, std::less<>> failing;
  bool armed = false;
  std::vector<std::string> seen;
  base::Status operator()(std::string_view step) {
    seen.emplace_back(step);
    if (armed && failing.contains(step)) {
      return base::Unexpected(base::Errorf("injected failure at %s", step));
    }
    return {};
  }
};

class HistoryEditTest : public StoreTest {
 protected:
  std::unique_ptr<Manager> NewFaultyStore() {
    return NewStore({Manager::WithFaultHook([this](std::string_view s) { return faults_(s); })});
  }

  // A session with user 1, agent 2, user 3, agent 4, auxiliary records at 2 and 4, a binding of
  // "claude" with a cursor, and a context window.
  void MakeSession(Manager& m, const std::string& key) {
    ASSERT_TRUE(m.Create(ctx_, {.key = key, .type = "chat"}).has_value());
    const char* roles[] = {"user", "agent", "user", "agent"};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(m.AddExchangeForAgent(ctx_, key,
                                        {.role = roles[i],
                                         .content = "message <" + std::to_string(i + 1) + ">",
                                         .agent = "claude"})
                      .has_value());
    }
    ASSERT_TRUE(m.AddExchangeAux(ctx_, key, {.seq = 2, .plan = types::PlanUpdate{.content = "p2"}})
                    .has_value());
    ASSERT_TRUE(
        m.AddExchangeAux(ctx_, key,
                         {.seq = 4, .tool_call = types::ToolCall{.call_id = "t4", .kind = "edit"}})
            .has_value());
    ASSERT_TRUE(m.UpdateAgentState(ctx_, key, "claude", 4, "claude-session").has_value());
    ASSERT_TRUE(
        m.UpdateExternalSessionCursor(ctx_, key, "claude", "/src/log.jsonl", 99, 7).has_value());
    auto s = m.Get(ctx_, key);
    ASSERT_TRUE(s.has_value());
    Session caller = **s;
    ASSERT_TRUE(
        m.UpdateLastContextWindow(ctx_, &caller, {.total_tokens = 100, .model_context_window = 200})
            .has_value());
  }

  Exchange Target(Manager& m, const std::string& key, int64_t seq) {
    auto s = m.Get(ctx_, key);
    EXPECT_TRUE(s.has_value());
    for (const auto& e : (*s)->exchanges) {
      if (e.seq == seq) return e;
    }
    ADD_FAILURE() << "no exchange " << seq;
    return {};
  }

  View Read(Manager& m, const std::string& key) {
    View v;
    auto s = m.Get(ctx_, key);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (!s) return v;
    v.exchanges = (*s)->exchanges;
    v.history_revision = (*s)->history_revision;
    v.window = (*s)->last_context_window;
    v.aux =
        internal::ParseExchangeAuxLog(ReadOrEmpty(MetaPath("sessions/" + key + ".aux.jsonl")), 0);
    for (const std::string agent : {"claude", "codex"}) {
      auto b = m.FindAgentBinding(ctx_, key, agent);
      EXPECT_TRUE(b.has_value());
      if (b && *b) v.bindings.push_back(**b);
    }
    // The log on disk agrees with the record.
    EXPECT_EQ(
        internal::ParseExchangeLog(ReadOrEmpty(MetaPath("sessions/" + key + ".jsonl")), key, 0),
        v.exchanges);
    return v;
  }

  size_t JournalRows(const std::string& key) {
    return QueryColumn("SELECT session_key FROM session_edit_journal WHERE session_key = ?", {key})
        .size();
  }

  static View Cut(View v, const AgentBinding& b) {
    std::erase_if(v.exchanges, [](const Exchange& e) { return e.seq >= 3; });
    std::erase_if(v.aux, [](const ExchangeAux& a) { return a.seq >= 3; });
    v.history_revision += 1;
    v.window = {};
    v.bindings = {b};
    return v;
  }

  // A session like MakeSession's whose agent reply 2 is a text of text_bytes, kept in its log
  // (the store reads it from there once it is read anew).
  std::string MakeLongSession(const std::string& key, size_t text_bytes) {
    auto m = NewStore();
    EXPECT_TRUE(m->Create(ctx_, {.key = key, .type = "chat"}).has_value());
    std::string text;
    for (size_t i = 0; text.size() < text_bytes; ++i) {
      text += "line " + std::to_string(i) + " \"<&>\" \xc3\xa9\n";
    }
    const std::string contents[] = {"ask", text, "again", "short"};
    const char* roles[] = {"user", "agent", "user", "agent"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(m->AddExchangeForAgent(
                       ctx_, key, {.role = roles[i], .content = contents[i], .agent = "claude"})
                      .has_value());
    }
    EXPECT_TRUE(
        m->AddExchangeAux(ctx_, key, {.seq = 4, .plan = types::PlanUpdate{.content = "p4"}}));
    return text;
  }

  int64_t FileSize(const std::string& path) {
    auto info = base::Stat(path);
    EXPECT_TRUE(info.has_value()) << path;
    return info ? info->size : 0;
  }

  Faults faults_;
};

const AgentBinding kNewBinding{
    .session_key = "ignored", .agent = "codex", .agent_session_id = "thread-9", .agent_ctx_seq = 2};

TEST_F(HistoryEditTest, CutsBothLogsAndReplacesBindings) {
  auto m = NewFaultyStore();
  MakeSession(*m, "k");
  const View before = Read(*m, "k");
  ASSERT_EQ(before.exchanges.size(), 4u);
  ASSERT_EQ(before.aux.size(), 2u);
  ASSERT_EQ(before.bindings.size(), 1u);
  EXPECT_EQ(before.bindings[0].external_source_offset, 99);
  ASSERT_TRUE(m->UpsertPendingExchangeAux(ctx_, "k",
                                          {.seq = 5, .tool_call = types::ToolCall{.call_id = "p"}})
                  .has_value());

  auto edited = m->ReplaceHistoryBefore(ctx_, "k", kNewBinding, Target(*m, "k", 3));
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  const AgentBinding want_binding{
      .session_key = "k", .agent = "codex", .agent_session_id = "thread-9", .agent_ctx_seq = 2};
  View want = Cut(before, want_binding);
  EXPECT_EQ(Read(*m, "k"), want);
  EXPECT_EQ((*edited)->agent_ctx_seq, (std::map<std::string, int64_t>{{"codex", 2}}));
  EXPECT_GT((*edited)->updated_at, before.exchanges.back().timestamp);
  EXPECT_EQ(JournalRows("k"), 0u);
  EXPECT_EQ(m->Get(ctx_, "k")->get(), edited->get());  // the new record is the cached one

  // A fresh store reads the same from disk and the index.
  auto fresh = NewStore();
  EXPECT_EQ(Read(*fresh, "k"), want);
  EXPECT_EQ((*fresh->Get(ctx_, "k"))->agent_ctx_seq, (*edited)->agent_ctx_seq);

  // Pending tool calls are gone; the next exchange continues at seq 3.
  EXPECT_TRUE(base::IsNotExist(m->GetFullToolCall(ctx_, "k", "p").error()));
  auto seq = m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "edited"});
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, 3);
}

TEST_F(HistoryEditTest, WithoutBindingLeavesNone) {
  auto m = NewStore();
  MakeSession(*m, "k");
  auto edited = m->ReplaceHistoryBefore(ctx_, "k", std::nullopt, Target(*m, "k", 3));
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  EXPECT_TRUE((*edited)->agent_ctx_seq.empty());
  EXPECT_TRUE(Read(*m, "k").bindings.empty());
  EXPECT_TRUE((*NewStore()->Get(ctx_, "k"))->agent_ctx_seq.empty());
}

TEST_F(HistoryEditTest, TargetMustBeTheLastUserMessageAsSeen) {
  auto m = NewStore();
  MakeSession(*m, "k");
  const View before = Read(*m, "k");
  Exchange last = Target(*m, "k", 3);
  Exchange other_content = last;
  other_content.content += "!";
  Exchange other_time = last;
  other_time.timestamp = last.timestamp.Add(std::chrono::nanoseconds(1));
  for (const Exchange& t : {Target(*m, "k", 1), other_content, other_time}) {
    auto r = m->ReplaceHistoryBefore(ctx_, "k", kNewBinding, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "message changed; reload the session before editing");
  }
  EXPECT_EQ(Read(*m, "k"), before);
  EXPECT_EQ(JournalRows("k"), 0u);
}

TEST_F(HistoryEditTest, CancelledContextChangesNothing) {
  auto m = NewStore();
  MakeSession(*m, "k");
  const View before = Read(*m, "k");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = m->ReplaceHistoryBefore(ctx, "k", kNewBinding, Target(*m, "k", 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_EQ(Read(*m, "k"), before);
  EXPECT_EQ(JournalRows("k"), 0u);
}

// A failure at every step of the edit, alone or with its recovery failing too (which is what a
// crash at that step leaves behind): the session reads wholly as before, both in the same store
// and in a fresh one (a restart).
TEST_F(HistoryEditTest, FailureAtEveryStepLeavesTheOldHistory) {
  const std::vector<std::string_view> steps = {
      internal::kStepEditReadAux,       internal::kStepEditJournal,
      internal::kStepEditJournalWrite,  internal::kStepEditBegin,
      internal::kStepEditUpdateSession, internal::kStepEditDeleteBindings,
      internal::kStepEditInsertBinding, internal::kStepEditWriteAux,
      internal::kStepEditWriteHistory,  internal::kStepEditDeleteJournal,
      internal::kStepEditCommit,
  };
  // Every step is reached by a successful edit, so no case below passes by not failing.
  {
    auto m = NewFaultyStore();
    MakeSession(*m, "probe");
    faults_.seen.clear();
    ASSERT_TRUE(m->ReplaceHistoryBefore(ctx_, "probe", kNewBinding, Target(*m, "probe", 3)));
    for (auto step : steps) {
      EXPECT_NE(std::find(faults_.seen.begin(), faults_.seen.end(), step), faults_.seen.end())
          << step;
    }
  }
  int n = 0;
  for (auto step : steps) {
    for (bool crash : {false, true}) {
      SCOPED_TRACE(std::string(step) + (crash ? " (recovery fails too)" : ""));
      const std::string key = "k" + std::to_string(n++);
      auto m = NewFaultyStore();
      MakeSession(*m, key);
      const View before = Read(*m, key);
      faults_.failing = {std::string(step)};
      if (crash) {
        faults_.failing.insert(std::string(internal::kStepRecoverWriteHistory));
        faults_.failing.insert(std::string(internal::kStepRecoverWriteAux));
      }
      faults_.armed = true;
      auto r = m->ReplaceHistoryBefore(ctx_, key, kNewBinding, Target(*m, key, 3));
      faults_.armed = false;
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find("injected failure at " + std::string(step)),
                std::string::npos)
          << r.error().Message();
      if (step == internal::kStepEditCommit) {
        EXPECT_TRUE(r.error().Message().starts_with("commit edited history: "));
      }
      if (crash) {
        // A restart: a fresh store finds whatever the failed edit left and restores it.
        auto fresh = NewStore();
        EXPECT_EQ(Read(*fresh, key), before);
        EXPECT_EQ(Read(*m, key), before);
      } else {
        EXPECT_EQ(Read(*m, key), before);
        EXPECT_EQ(Read(*NewStore(), key), before);
      }
      EXPECT_EQ(JournalRows(key), 0u);
      // And the session can still be edited afterwards.
      auto again = m->ReplaceHistoryBefore(ctx_, key, kNewBinding, Target(*m, key, 3));
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      AgentBinding b = kNewBinding;
      b.session_key = key;
      EXPECT_EQ(Read(*m, key), Cut(before, b));
    }
  }
}

TEST_F(HistoryEditTest, FailedExchangeLogWriteRestoresAndDropsCache) {
  auto m = NewFaultyStore();
  MakeSession(*m, "k");
  const std::string log_before = ReadOrEmpty(MetaPath("sessions/k.jsonl"));
  const std::string aux_before = ReadOrEmpty(MetaPath("sessions/k.aux.jsonl"));
  auto cached = m->Get(ctx_, "k");
  ASSERT_TRUE(cached.has_value());
  faults_.failing = {std::string(internal::kStepEditWriteHistory)};
  faults_.armed = true;
  auto r = m->ReplaceHistoryBefore(ctx_, "k", kNewBinding, Target(*m, "k", 3));
  faults_.armed = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "injected failure at edit.write_history");
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), log_before);
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.aux.jsonl")), aux_before);
  EXPECT_EQ(JournalRows("k"), 0u);
  auto after = m->Get(ctx_, "k");
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->get(), cached->get());  // dropped and read anew
}

TEST_F(HistoryEditTest, RecoveryFailureIsJoinedAndRetried) {
  auto m = NewFaultyStore();
  MakeSession(*m, "k");
  const View before = Read(*m, "k");
  faults_.failing = {std::string(internal::kStepEditDeleteJournal),
                     std::string(internal::kStepRecoverWriteAux)};
  faults_.armed = true;
  auto r = m->ReplaceHistoryBefore(ctx_, "k", kNewBinding, Target(*m, "k", 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "injected failure at edit.delete_journal\ninjected failure at recover.write_aux");
  EXPECT_EQ(JournalRows("k"), 1u);

  // Lookups fail while the recovery keeps failing, at any of its steps, and keep the row.
  for (auto step : {internal::kStepRecoverWriteHistory, internal::kStepRecoverWriteAux,
                    internal::kStepRecoverDeleteJournal}) {
    faults_.failing = {std::string(step)};
    auto got = m->Get(ctx_, "k");
    ASSERT_FALSE(got.has_value()) << step;
    EXPECT_EQ(got.error().Message(), "injected failure at " + std::string(step));
    EXPECT_EQ(JournalRows("k"), 1u);
  }
  faults_.armed = false;
  EXPECT_EQ(Read(*m, "k"), before);
  EXPECT_EQ(JournalRows("k"), 0u);
}

TEST_F(HistoryEditTest, HandMadeJournalRowIsRecovered) {
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "on disk"}));
  }
  std::string history, aux;
  for (int i = 1; i <= 4; ++i) {
    history += ExchangeLine({.seq = i,
                             .role = i % 2 ? "user" : "agent",
                             .content = "journal " + std::to_string(i),
                             .timestamp = base::Time::FromUnix(1700000000 + i)}) +
               "\n";
  }
  aux =
      ExchangeAuxLine({.seq = 4, .thought = "x", .plan = types::PlanUpdate{.content = "p"}}) + "\n";
  // As a crash in the middle of an edit leaves it, in a store that has not looked at it yet.
  ExecSQL("INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, ?)",
          {std::string("k"), internal::Blob{history}, internal::Blob{aux}});
  auto fresh = NewStore();
  auto s = fresh->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ((*s)->exchanges.size(), 4u);
  EXPECT_EQ((*s)->exchanges[3].content, "journal 4");
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), history);
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.aux.jsonl")), aux);
  EXPECT_EQ(JournalRows("k"), 0u);

  // A row whose auxiliary part is NULL restores an empty auxiliary log.
  ExecSQL("INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, NULL)",
          {std::string("k"), internal::Blob{history}});
  ASSERT_TRUE(fresh->Get(ctx_, "k").has_value());
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.aux.jsonl")), "");
}

// An edit of a session that holds a long text, done or undone by a failure: its journal row goes
// whole through the database and out again, and the space it took is given back to the file
// system once the row is gone (the database does not keep the history's size for good); the log
// holds the text byte for byte.
TEST_F(HistoryEditTest, TheJournalOfALongHistoryLeavesNoSpaceBehind) {
  constexpr size_t kText = 3u << 20;
  struct Case {
    std::string name;
    std::string_view failing;  // empty: the edit is done
  } cases[] = {{"done", ""}, {"undone", internal::kStepEditWriteHistory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "long-" + c.name;
    const std::string text = MakeLongSession(key, kText);
    const int64_t db_before = FileSize(RootDB());
    const std::string log_before = ReadOrEmpty(MetaPath("sessions/" + key + ".jsonl"));
    auto m = NewFaultyStore();  // the text read from the log
    auto s = m->Get(ctx_, key);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->exchanges[1].content_in_log);
    faults_.failing = {std::string(c.failing)};
    faults_.armed = true;
    auto r = m->ReplaceHistoryBefore(ctx_, key, kNewBinding, Target(*m, key, 3));
    faults_.armed = false;
    EXPECT_EQ(r.has_value(), c.failing.empty());
    EXPECT_EQ(JournalRows(key), 0u);
    EXPECT_LT(FileSize(RootDB()), db_before + static_cast<int64_t>(kText / 4))
        << "the database keeps the journal's pages";
    auto after = NewStore()->Get(ctx_, key);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ((*after)->exchanges.size(), c.failing.empty() ? 2u : 4u);
    auto read = ContentText((*after)->exchanges[1]);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == text);
    if (!c.failing.empty()) {
      EXPECT_TRUE(ReadOrEmpty(MetaPath("sessions/" + key + ".jsonl")) == log_before);
    }
  }
}

// A kill at any point of an edit of a long history (a piece into the journal, the logs
// written, the journal row deleted, the commit) leaves the session as it was, once a new store
// looks it up.
TEST_F(HistoryEditTest, AKillInTheMiddleOfAnEditLeavesTheOldHistory) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    std::string_view step;
    int call;  // the call of the step at which the process dies
  } cases[] = {{internal::kStepEditJournalWrite, 2},
               {internal::kStepEditWriteAux, 1},
               {internal::kStepEditWriteHistory, 1},
               {internal::kStepEditDeleteJournal, 1},
               {internal::kStepEditCommit, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step));
    const std::string key = "kill" + std::to_string(n++);
    const std::string text = MakeLongSession(key, 3u << 19);
    const View before = Read(*NewStore(), key);
    EXPECT_EXIT(
        {
          int calls = 0;
          auto m = NewStore({Manager::WithFaultHook([&](std::string_view step) -> base::Status {
            if (step == c.step && ++calls == c.call) ::raise(SIGKILL);
            return {};
          })});
          (void)m->ReplaceHistoryBefore(ctx_, key, kNewBinding, Target(*m, key, 3));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    auto fresh = NewStore();
    EXPECT_EQ(Read(*fresh, key), before);
    EXPECT_EQ(JournalRows(key), 0u);
    auto s = fresh->Get(ctx_, key);
    ASSERT_TRUE(s.has_value());
    auto read = ContentText((*s)->exchanges[1]);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == text);
  }
}

// A list looks at the journal once for all its sessions: only the journalled one is put back.
TEST_F(HistoryEditTest, ListRecoversOnlyTheJournalledSessions) {
  auto m = NewStore();
  for (const std::string key : {"a", "b", "c"}) {
    ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat"}).has_value());
    ASSERT_TRUE(m->AddExchangeForAgent(ctx_, key, {.role = "user", .content = "on disk " + key}));
  }
  const std::string history =
      ExchangeLine({.seq = 1, .role = "user", .content = "journal b"}) + "\n";
  ExecSQL("INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, '')",
          {std::string("b"), internal::Blob{history}});
  auto list = m->List(ctx_, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::map<std::string, std::string> first;
  for (const auto& s : *list)
    first[s->key] = s->exchanges.empty() ? "" : s->exchanges.front().content;
  EXPECT_EQ(first, (std::map<std::string, std::string>{
                       {"a", "on disk a"}, {"b", "journal b"}, {"c", "on disk c"}}));
  EXPECT_EQ(JournalRows("b"), 0u);
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/b.jsonl")), history);
}

// The search never reads a log older than its last rewrite, also when an edit is undone later.
TEST_F(HistoryEditTest, SearchSeesTheHistoryPutBack) {
  auto m = NewFaultyStore();
  MakeSession(*m, "k");  // the last user message is "message <3>"
  auto search = [&](std::string_view q) {
    auto r = m->Search(ctx_, q, 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->size() : 0;
  };
  ASSERT_EQ(search("<3>"), 1u);
  // An edit that fails after cutting the log and whose undoing fails too: the log is cut.
  faults_.failing = {std::string(internal::kStepEditCommit),
                     std::string(internal::kStepRecoverWriteHistory)};
  faults_.armed = true;
  ASSERT_FALSE(m->ReplaceHistoryBefore(ctx_, "k", kNewBinding, Target(*m, "k", 3)).has_value());
  faults_.armed = false;
  EXPECT_EQ(search("<3>"), 0u);
  // The next lookup puts the old history back; the search finds the message again.
  ASSERT_TRUE(m->Get(ctx_, "k").has_value());
  EXPECT_EQ(JournalRows("k"), 0u);
  EXPECT_EQ(search("<3>"), 1u);
}

TEST_F(HistoryEditTest, EditSnapshotIsPrivate) {
  auto m = NewStore();
  MakeSession(*m, "k");
  auto snap = m->EditSnapshot(ctx_, "k");
  ASSERT_TRUE(snap.has_value());
  snap->exchanges.clear();
  snap->agent_ctx_seq["other"] = 1;
  auto s = m->Get(ctx_, "k");
  EXPECT_EQ((*s)->exchanges.size(), 4u);
  EXPECT_FALSE((*s)->agent_ctx_seq.contains("other"));
  EXPECT_TRUE(base::Is(m->EditSnapshot(ctx_, "missing").error(), kErrSessionNotFound));
}

}  // namespace
}  // namespace velnor::session
