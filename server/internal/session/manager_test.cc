/*
 * Exercises the session store against a metadata directory on disk and its SQLite index: creating,
 * reading, listing, counting, rolling back an interrupted edit and copying records. Tests act
 * through one store and then often open a second one over the same root. The second starts with an
 * empty cache, so what it returns must come from the index and the logs, not from memory. States
 * that the store's own calls do not produce here are written with raw SQL or straight into the log
 * files. Building a store does no input or output, so raw SQL runs only after some store operation
 * has opened the database.
 */
#include "server/internal/session/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/json.hpp>

#include <regex>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

using ::testing::HasSubstr;

// Adds two helpers to the shared fixture. GoogleTest builds a new fixture object for each test, so
// nothing held in its members carries over from one test to the next.
class ManagerTest : public StoreTest {
 protected:
  // Creates a session that the test takes for granted. A failure is recorded with the store's
  // message and null comes back, so a caller that goes on to use the record has to assert on it
  // first.
  SessionPtr MustCreate(Manager& m, CreateInput in) {
    auto s = m.Create(ctx_, in);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
  // Reduces a listing to its keys in order, so that one comparison checks both which sessions were
  // selected and how they were sorted.
  std::vector<std::string> Keys(const std::vector<SessionPtr>& list) {
    std::vector<std::string> keys;
    for (const auto& s : list) keys.push_back(s->key);
    return keys;
  }
};

TEST_F(ManagerTest, CreateMakesKeyRowAndEmptyLog) {
  auto m = NewStore();
  auto s = MustCreate(*m, {.type = "chat"});
  ASSERT_TRUE(s);
  // A made key is a run of digits, a dash and twelve lowercase hex digits. The match covers the
  // whole key, so text before or after that form fails too.
  EXPECT_TRUE(std::regex_match(s->key, std::regex("[0-9]+-[0-9a-f]{12}"))) << s->key;
  EXPECT_EQ(s->name, "New Session");
  EXPECT_TRUE(s->exchanges.empty());
  EXPECT_TRUE(s->related_files.empty());
  EXPECT_EQ(s->created_at, s->updated_at);
  EXPECT_EQ(s->history_revision, 0);
  auto log = base::ReadFile(MetaPath("sessions/" + s->key + ".jsonl"));
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, "");
  // The transcript, its directory and the sessions' database are the owner's alone.
  for (const auto& [rel, mode] :
       std::vector<std::pair<std::string, mode_t>>{{"sessions/" + s->key + ".jsonl", 0600},
                                                   {"sessions", 0700},
                                                   {"", 0700},
                                                   {std::string(internal::kRootDBFile), 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(MetaPath(rel).c_str(), &st), 0) << rel;
    // The mask 07777 keeps the set-user-id, set-group-id and sticky bits beside the nine
    // permission bits, so any of those being set fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }

  // The client form of a new session: only the always-written keys.
  std::string j = base::json::Write(ToJson(*s));
  // Compares the complete text, so an added, dropped or reordered key fails here. The type is
  // "chat" and the name was filled in by the store, since the request gave none.
  EXPECT_EQ(j, "{\"key\":\"" + s->key +
                   "\",\"history_revision\":0,\"type\":\"chat\",\"name\":\"New Session\","
                   "\"exchanges\":[],\"related_files\":[],"
                   "\"last_context_window\":{\"totalTokens\":0,\"modelContextWindow\":0},"
                   "\"created_at\":\"2025-03-01T08:15:31Z\","
                   "\"updated_at\":\"2025-03-01T08:15:31Z\"}");

  // A fresh store over the same root finds the row.
  auto m2 = NewStore();
  // This store never saw the create call, so the type and the creation time it returns were read
  // back from the index.
  auto again = m2->Get(ctx_, s->key);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->type, "chat");
  EXPECT_EQ((*again)->created_at, s->created_at);
}

// The parent key, agent, model and name lose their surrounding blanks, while the type is stored
// exactly as passed: "  chat " stays as it is, both in the record and in the row.
TEST_F(ManagerTest, CreateTrimsFieldsButKeepsType) {
  auto m = NewStore();
  auto s = MustCreate(*m, {.type = "  chat ",
                           .parent_session_key = " p ",
                           .agent = " codex ",
                           .model = " gpt ",
                           .name = "  Named  "});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, "  chat ");
  EXPECT_EQ(s->parent_session_key, "p");
  EXPECT_EQ(s->model, "gpt");
  EXPECT_EQ(s->name, "Named");
  // The agent's name is trimmed before it becomes the map key, and its position starts at 0.
  EXPECT_EQ(s->agent_ctx_seq, (std::map<std::string, int64_t>{{"codex", 0}}));

  // The agent position lives only in the cached record until a binding exists.
  auto m2 = NewStore();
  auto again = m2->Get(ctx_, s->key);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->agent_ctx_seq.empty());
  EXPECT_EQ((*again)->type, "  chat ");
}

// Each refusal is checked by its exact message. A key made only of spaces is an error and does not
// count as a request for a made key; slashes, backslashes and double dots are refused because the
// key becomes part of the log's file name.
TEST_F(ManagerTest, CreateFailures) {
  auto m = NewStore();
  struct Case {
    CreateInput in;
    std::string want;
  } cases[] = {
      {{.type = "  "}, "session type required"},
      {{.key = " ", .type = "chat"}, "session key required"},
      {{.key = "a/b", .type = "chat"}, "invalid session key: a/b"},
      {{.key = "a..b", .type = "chat"}, "invalid session key: a..b"},
      {{.key = "a\\b", .type = "chat"}, "invalid session key: a\\b"},
  };
  for (const auto& c : cases) {
    auto s = m->Create(ctx_, c.in);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  // Nothing was written, and listing still works.
  auto list = m->List(ctx_, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  ASSERT_TRUE(MustCreate(*m, {.key = "k1", .type = "chat"}));
  // The same store refuses the key a second time; the store opened below has nothing cached and
  // must reach the same answer from the index.
  auto dup = m->Create(ctx_, {.key = "k1", .type = "chat"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "session already exists: k1");
  auto m2 = NewStore();  // after a restart the row is found
  auto dup2 = m2->Create(ctx_, {.key = "k1", .type = "chat"});
  ASSERT_FALSE(dup2.has_value());
  EXPECT_EQ(dup2.error().Message(), "session already exists: k1");
}

TEST_F(ManagerTest, CreateKeepsExistingLog) {
  // The log is put in place before any store exists, so the create call meets a file that already
  // holds one exchange.
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  std::string line =
      R"({"seq":1,"role":"user","content":"old","timestamp":"2025-01-01T00:00:00Z"})";
  ASSERT_TRUE(base::WriteFile(MetaPath("sessions/k.jsonl"), line + "\n").has_value());
  auto m = NewStore();
  auto s = MustCreate(*m, {.key = "k", .type = "chat"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->exchanges.empty());  // the record being created has none
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), line + "\n");
  // The first store has cached the record without exchanges, so only a store with an empty cache
  // shows that the kept line belongs to the session's history.
  auto m2 = NewStore();
  auto loaded = m2->Get(ctx_, "k");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ((*loaded)->exchanges.size(), 1u);
  EXPECT_EQ((*loaded)->exchanges[0].content, "old");
}

TEST_F(ManagerTest, GetCachedAndAfterSeq) {
  auto m = NewStore();
  ASSERT_TRUE(MustCreate(*m, {.key = "k", .type = "chat"}));
  for (int i = 1; i <= 8; ++i) {
    // Odd numbers are user messages and even ones replies. No content is blank, so none is dropped
    // and the seq matches the loop counter from 1 to 8.
    auto seq = m->AddExchangeForAgent(
        ctx_, "k", {.role = i % 2 ? "user" : "agent", .content = "m" + std::to_string(i)});
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(*seq, i);
  }
  auto a = m->Get(ctx_, "k");
  auto b = m->Get(ctx_, "k");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // the same shared record

  // Of the seqs 1 to 8, those above 5 are 6, 7 and 8, hence three exchanges. The result is a
  // separate record, and the shared one still holds all eight.
  auto tail = m->Get(ctx_, "k", 5);
  ASSERT_TRUE(tail.has_value());
  EXPECT_NE(tail->get(), a->get());
  ASSERT_EQ((*tail)->exchanges.size(), 3u);
  EXPECT_EQ((*tail)->exchanges[0].seq, 6);
  EXPECT_EQ((*a)->exchanges.size(), 8u);

  auto missing = m->Get(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kErrSessionNotFound));
  // A blank key is rejected as a bad argument with its own message, unlike an unknown key, which
  // gives the not-found error.
  auto blank = m->Get(ctx_, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "session key required");
}

// Cached tells whether a read of the session's whole record would find it in the cache: after a
// create or a full read, through Get or List, and no longer once the session is deleted.
TEST_F(ManagerTest, CachedFollowsTheCache) {
  auto m = NewStore();
  ASSERT_TRUE(MustCreate(*m, {.key = "k", .type = "chat"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "j", .type = "chat"}));
  EXPECT_TRUE(m->Cached("k"));
  EXPECT_FALSE(m->Cached("nope"));

  auto fresh = NewStore();  // a new start
  EXPECT_FALSE(fresh->Cached("k"));
  ASSERT_TRUE(fresh->Get(ctx_, "k", 1).has_value());
  EXPECT_FALSE(fresh->Cached("k")) << "a partial read caches nothing";
  ASSERT_TRUE(fresh->Get(ctx_, "k").has_value());
  EXPECT_TRUE(fresh->Cached("k"));
  EXPECT_FALSE(fresh->Cached("j"));
  // A full listing loads each session it returns, so "j" enters the cache without ever having been
  // asked for by key.
  ASSERT_TRUE(fresh->List(ctx_, {}).has_value());
  EXPECT_TRUE(fresh->Cached("j"));
  ASSERT_TRUE(fresh->Delete(ctx_, "k").has_value());
  EXPECT_FALSE(fresh->Cached("k"));
  // Deleting "k" takes only its own key out of the cache; "j" stays.
  EXPECT_TRUE(fresh->Cached("j"));
}

TEST_F(ManagerTest, ListFiltersLimitsAndOrder) {
  auto m = NewStore();
  // Created in order: a (oldest) ... d (newest); c and d are children of a.
  ASSERT_TRUE(MustCreate(*m, {.key = "a", .type = "chat"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "b", .type = "chat"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "c", .type = "chat", .parent_session_key = "a"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "d", .type = "chat", .parent_session_key = "a"}));
  auto b = m->Get(ctx_, "b");
  ASSERT_TRUE(b.has_value());
  // Serves as the limit in the time cases. Both limits are strict, so "b" is missing on either
  // side: before it lies only "a", after it "d" and "c".
  base::Time b_time = (*b)->updated_at;

  struct Case {
    std::string name;
    ListFilter f;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {}, {"d", "c", "b", "a"}},
      {"limit", {.limit = 2}, {"d", "c"}},
      {"top level", {.top_level_only = true}, {"b", "a"}},
      {"children", {.parent_session_key = " a ", .top_level_only = true}, {"d", "c"}},
      {"before", {.before_time = b_time}, {"a"}},
      {"after", {.after_time = b_time}, {"d", "c"}},
      {"before wins", {.before_time = b_time, .after_time = b_time}, {"a"}},
  };
  // Runs every filter through List and then through Count, which must agree on the selection. The
  // children case passes " a " to show that the parent key is trimmed and that top_level_only
  // gives way to it.
  for (const auto& c : cases) {
    auto list = m->List(ctx_, c.f);
    ASSERT_TRUE(list.has_value()) << c.name;
    EXPECT_EQ(Keys(*list), c.want) << c.name;
    // The limit of 1 is passed to show that Count ignores it: the first case still has to count 4.
    auto n = m->Count(ctx_, {.before_time = c.f.before_time,
                             .after_time = c.f.after_time,
                             .parent_session_key = c.f.parent_session_key,
                             .top_level_only = c.f.top_level_only,
                             .limit = 1});
    ASSERT_TRUE(n.has_value());
    // A case with its own limit wants a shortened list, 2 of 4 keys, so its length says nothing
    // about the count.
    if (c.f.limit == 0) {
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }
  // Listed records are the cached ones.
  auto list = m->List(ctx_, {});
  ASSERT_TRUE(list.has_value());
  // The order is d, c, b, a, so index 2 is "b", and it must be the same object that Get returned
  // earlier.
  EXPECT_EQ((*list)[2].get(), b->get());
}

// Counts are kept between pages, and follow every change to the index: one made through this
// store, a deletion, and one made by another store of the same root (another process).
TEST_F(ManagerTest, CountsFollowChangesMadeHereAndElsewhere) {
  auto m = NewStore();
  auto other = NewStore();
  // Counts top-level sessions only. A failure yields -1, which no real count equals, so the
  // comparison in the caller fails too.
  auto count = [&](Manager& s) {
    auto n = s.Count(ctx_, {.top_level_only = true});
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  };
  EXPECT_EQ(count(*m), 0);
  ASSERT_TRUE(MustCreate(*m, {.key = "a", .type = "chat"}));
  EXPECT_EQ(count(*m), 1);
  // Nothing changed since the line before, so this count may come from memory and must still be
  // right.
  EXPECT_EQ(count(*m), 1);
  ASSERT_TRUE(MustCreate(*other, {.key = "b", .type = "chat"}));
  // The second session was written through another connection, so the 1 counted before must not be
  // handed out again.
  EXPECT_EQ(count(*m), 2);
  ASSERT_TRUE(m->Delete(ctx_, "a"));
  EXPECT_EQ(count(*m), 1);
  EXPECT_EQ(count(*other), 1);
}

// The counts of the lists without a parent key are kept in memory between changes: after every
// kind of change, made here or by another connection, and over stored texts that are no times
// of this store or no texts at all, each equals SQLite's own count of the same filter.
TEST_F(ManagerTest, CountsEqualSQLiteAfterEveryChange) {
  // Fractions of every length: ".4Z" sorts after ".45Z", and a whole second after both.
  auto m = NewStore({Manager::WithClock([n = int64_t{0}]() mutable {
    // The seconds advance on each third call and the fraction on every call: 30.4, 30.45, 30, then
    // 31.000000005, 31.123456789, 31.04. Stored times therefore run backwards at places, and their
    // text order differs from their time order.
    static constexpr int64_t kNanos[] = {400000000, 450000000, 0, 5, 123456789, 40000000};
    const int64_t i = n++;
    return base::Time::FromUnix(1740816930 + i / 3, kNanos[i % 6]);
  })});
  auto other = NewStore();
  // Compares Count with SQLite's own COUNT for each mix of parent condition, direction and time
  // limit. An ASSERT in here leaves only the lambda, so the test goes on to its next step.
  auto check = [&](const std::string& step) {
    std::vector<std::string> texts = QueryColumn("SELECT updated_at FROM sessions");
    std::vector<base::Time> times = {base::Time()};
    for (const std::string& t : texts) {
      // Each stored time serves as a limit, and so does the time one nanosecond later, which tests
      // the strict comparison on both sides of a row. A text that does not parse gives no limit,
      // but its row is still counted.
      if (auto parsed = base::ParseTime(t)) {
        times.push_back(*parsed);
        times.push_back(parsed->Add(std::chrono::nanoseconds(1)));
      }
    }
    for (bool top : {false, true}) {
      for (const base::Time& t : times) {
        for (bool before : {true, false}) {
          ListFilter f{.top_level_only = top};
          (before ? f.before_time : f.after_time) = t;
          std::string sql = "SELECT COUNT(*) FROM sessions WHERE 1";
          if (top) sql += " AND parent_session_key = ''";
          std::vector<internal::Value> args;
          // The zero time means no limit, so the first pass of the loop counts without a time
          // condition in either direction.
          if (!t.IsZero()) {
            sql += before ? " AND updated_at < ?" : " AND updated_at > ?";
            // The limit is bound as text, so SQLite compares it with the column the way it
            // compares the stored values with each other.
            args.push_back(internal::TimeText(t));
          }
          auto n = m->Count(ctx_, f);
          ASSERT_TRUE(n.has_value()) << step;
          EXPECT_EQ(std::to_string(*n), QueryColumn(sql, args).at(0))
              << step << " top=" << top << " before=" << before << " t=" << t.Format();
        }
      }
    }
  };
  ASSERT_TRUE(m->Count(ctx_, {}).has_value());  // opens the database
  check("empty");
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(MustCreate(*m, {.key = k, .type = "chat"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "a1", .type = "chat", .parent_session_key = "a"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "a2", .type = "chat", .parent_session_key = "a"}));
  check("created");
  // These three changes alter rows without adding or removing any, so the totals stay and only the
  // counts limited by time can move.
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "a", {.role = "user", .content = "hi"}).has_value());
  ASSERT_TRUE(m->Rename(ctx_, "b", "Build").has_value());
  ASSERT_TRUE(m->SetPinned(ctx_, "c", true).has_value());
  check("updated");
  ASSERT_TRUE(m->Detach(ctx_, "a1").has_value());
  check("detached");
  ASSERT_TRUE(m->DetachChildren(ctx_, "a").has_value());
  check("children detached");
  ASSERT_TRUE(m->Delete(ctx_, "b").has_value());
  // The second delete fails because the row is gone; the count must not drop again for it.
  ASSERT_FALSE(m->Delete(ctx_, "b").has_value());
  check("deleted");
  ASSERT_TRUE(MustCreate(*other, {.key = "o", .type = "chat"}));
  check("created elsewhere");
  // The time equals 08:15:30 UTC, but its text begins with "10" after the T and so sorts behind
  // the texts beginning with "08". A count that compared times instead of texts would differ from
  // SQLite here.
  ExecSQL("UPDATE sessions SET updated_at = '2025-03-01T10:15:30+02:00' WHERE key = 'a'");
  check("offset time");
  // A create through this store straight after an outside change: the counts must take in both the
  // edited row and the new one.
  ASSERT_TRUE(MustCreate(*m, {.key = "d", .type = "chat"}));
  check("created after a rebuild");
  // The text starts like a stored time and runs on. A longer text sorts after its own prefix, so
  // cutting it to the usual length could change which side of a limit it falls on.
  ExecSQL("UPDATE sessions SET updated_at = ? WHERE key = 'c'",
          {std::string("2025-03-01T08:15:30.123456789Z and then some more text")});
  check("long text");
  // SQLite sorts a blob after every text, whatever its bytes. This row therefore passes each
  // "after" limit and fails each "before" limit, though its bytes spell an ordinary time.
  ExecSQL("UPDATE sessions SET updated_at = ? WHERE key = 'c'",
          {internal::Blob{std::string("2025-03-01T08:15:31Z")}});
  check("blob");
  ExecSQL("UPDATE sessions SET updated_at = '2025-03-01T08:15:31Z' WHERE key = 'c'");
  ASSERT_TRUE(m->Delete(ctx_, "d").has_value());
  check("texts again");
}

TEST_F(ManagerTest, ListOrdersStoredTextsNotTimes) {
  // 08:15:30 exactly is stored as "...30Z", which sorts after "...30.5Z".
  auto m = NewStore({Manager::WithClock([n = 0]() mutable {
    // Only the first call returns the whole second; later calls return half a second more, so
    // "whole" is the older session.
    return (n++ == 0) ? base::Time::FromUnix(1740816930)
                      : base::Time::FromUnix(1740816930, 500000000);
  })});
  ASSERT_TRUE(m->Create(ctx_, {.key = "whole", .type = "chat"}).has_value());
  ASSERT_TRUE(m->Create(ctx_, {.key = "half", .type = "chat"}).has_value());
  auto list = m->List(ctx_, {});
  ASSERT_TRUE(list.has_value());
  // Newest first would put "half" ahead by time. The texts differ first at "Z" against ".", and
  // "Z" is the greater character, so "whole" leads.
  EXPECT_EQ(Keys(*list), (std::vector<std::string>{"whole", "half"}));
}

TEST_F(ManagerTest, ListPinnedIgnoresTimesAndLimit) {
  auto m = NewStore();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(MustCreate(*m, {.key = k, .type = "chat"}));
  // The pins are written past the first store, whose cached records do not learn of them; the
  // listing below therefore goes through a new store.
  ExecSQL("UPDATE sessions SET pinned_at = ? WHERE key = 'a'",
          {std::string("2025-03-02T00:00:00Z")});
  ExecSQL("UPDATE sessions SET pinned_at = ? WHERE key = 'c'",
          {std::string("2025-03-01T00:00:00Z")});
  ExecSQL("UPDATE sessions SET pinned_at = '' WHERE key = 'b'");
  auto m2 = NewStore();
  // Honoured, the time limit of one second after the epoch would exclude every session and the
  // limit would leave one. Both pinned sessions come back, the later pin first.
  auto pinned = m2->ListPinned(ctx_, {.before_time = base::Time::FromUnix(1), .limit = 1});
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(Keys(*pinned), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE((*pinned)[0]->pinned_at.has_value());
  EXPECT_EQ((*pinned)[0]->pinned_at->Format(), "2025-03-02T00:00:00Z");
}

TEST_F(ManagerTest, ListSurvivesUnreadableLog) {
  auto m = NewStore();
  ASSERT_TRUE(MustCreate(*m, {.key = "good", .type = "chat"}));
  ASSERT_TRUE(MustCreate(*m, {.key = "bad", .type = "chat", .name = "Bad one"}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "good", {.role = "user", .content = "hi"}));
  // Make the log of "bad" unreadable in a way that holds for root too: a directory.
  std::string bad_log = MetaPath("sessions/bad.jsonl");
  ASSERT_TRUE(base::RemoveFile(bad_log).has_value());
  ASSERT_TRUE(base::MkdirAll(bad_log).has_value());

  base::CaptureLogs(true);
  // The first store has "bad" in its cache and would never open the log, so a new one is needed to
  // meet the unreadable file.
  auto m2 = NewStore();
  auto list = m2->List(ctx_, {});
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // "good" was created first, but its exchange moved its update time past that of "bad", so it
  // leads the list.
  ASSERT_EQ(Keys(*list), (std::vector<std::string>{"good", "bad"}));
  EXPECT_EQ((*list)[1]->name, "Bad one");
  EXPECT_TRUE((*list)[1]->exchanges.empty());
  EXPECT_EQ((*list)[0]->exchanges.size(), 1u);
  EXPECT_THAT(logs, HasSubstr("[session/load] list.fallback session=bad"));

  // The failure is not hidden from a direct read, and the fallback record was not cached.
  EXPECT_FALSE(m2->Get(ctx_, "bad").has_value());
  auto pinned = m2->ListPinned(ctx_, {});
  EXPECT_TRUE(pinned.has_value());
}

TEST_F(ManagerTest, ListMetasFromIndexWithBindings) {
  auto m = NewStore();
  ASSERT_TRUE(MustCreate(*m, {.key = "a", .type = "chat"}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "a", {.role = "user", .content = "hi"}));
  // The binding goes into the index behind the store's back, so the cached record of "a" does not
  // show it. ListMetas does, because it builds its records from the index.
  ExecSQL(
      "INSERT INTO session_agent_bindings (session_key, agent, agent_session_id, "
      "agent_ctx_seq) VALUES ('a', 'claude', 'x1', 4)");
  auto metas = m->ListMetas(ctx_);
  ASSERT_TRUE(metas.has_value());
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_TRUE((*metas)[0]->exchanges.empty());
  EXPECT_EQ((*metas)[0]->agent_ctx_seq, (std::map<std::string, int64_t>{{"claude", 4}}));

  // A full load applies the binding too.
  auto m2 = NewStore();
  auto s = m2->Get(ctx_, "a");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->agent_ctx_seq.at("claude"), 4);
  EXPECT_EQ((*s)->exchanges.size(), 1u);
}

TEST_F(ManagerTest, InterruptedEditIsRolledBackOnLookup) {
  auto m = NewStore();
  ASSERT_TRUE(MustCreate(*m, {.key = "k", .type = "chat"}));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "m"}));
  }
  std::string history;
  // The journal gets four exchanges while the log holds two, so the number read back tells which
  // history won.
  for (int i = 1; i <= 4; ++i) {
    history += "{\"seq\":" + std::to_string(i) +
               ",\"role\":\"user\",\"content\":\"j\",\"timestamp\":\"2025-01-01T00:00:00Z\"}\n";
  }
  // A row in this table is what marks an edit as interrupted. It holds the contents that the log
  // files are to be given again.
  ExecSQL("INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, ?)",
          {std::string("k"), internal::Blob{history}, internal::Blob{""}});
  auto before = m->Get(ctx_, "k");  // the lookup restores the logs and drops the cached record
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)->exchanges.size(), 4u);
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), history);
  // Were the row still there, this lookup would roll back once more and drop the cached record,
  // and a different object would come back.
  auto again = m->Get(ctx_, "k");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), before->get());  // the journal row is gone
}

TEST_F(ManagerTest, NewManagerDoesNoIO) {
  // Calls the factory itself, without options, and then only the accessors, none of which may
  // touch the disk.
  auto m = NewManager(root_, *env_);
  EXPECT_EQ(m->MetaDir(), MetaDir());
  EXPECT_EQ(m->Root().id, "proj");
  // A failed check for existence counts as "exists", so an error cannot pass for a missing
  // directory.
  EXPECT_FALSE(base::Exists(MetaDir()).value_or(true));
}

TEST_F(ManagerTest, SnapshotIsADetachedCopy) {
  auto m = NewStore();
  auto s = MustCreate(*m, {.key = "k", .type = "chat"});
  ASSERT_TRUE(s);
  // The copy is taken by value before the exchange is added, so it keeps its empty history while
  // the store's current record grows to one exchange.
  Session copy = m->Snapshot(*s);
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "x"}));
  EXPECT_TRUE(copy.exchanges.empty());
  EXPECT_EQ((*m->Get(ctx_, "k"))->exchanges.size(), 1u);
}

}  // namespace
}  // namespace velnor::session
