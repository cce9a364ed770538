#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
  }
  // Creates a session with the given messages, alternating user and agent from the first.
  void Make(const std::string& key, const std::string& name,
            const std::vector<std::string>& messages = {}) {
    ASSERT_TRUE(m_->Create(ctx_, {.key = key, .type = "chat", .name = name}).has_value());
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_TRUE(m_->AddExchangeForAgent(
                        ctx_, key, {.role = i % 2 ? "agent" : "user", .content = messages[i]})
                      .has_value());
    }
  }
  std::vector<SearchHit> Search(std::string_view q, int limit = 0) {
    auto r = m_->Search(ctx_, q, limit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : std::vector<SearchHit>();
  }
  static std::vector<std::string> Keys(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.key);
    return out;
  }
  std::string LogPath(const std::string& key) { return MetaPath("sessions/" + key + ".jsonl"); }
  std::unique_ptr<Manager> m_;
};

TEST_F(SearchTest, ShortQueriesAndLimits) {
  for (int i = 0; i < 60; ++i) Make("s" + std::to_string(100 + i), "item " + std::to_string(i));
  EXPECT_TRUE(Search("  m  ").empty());
  EXPECT_EQ(Search(" it ").size(), 20u);
  EXPECT_EQ(Search("item", 0).size(), 20u);
  EXPECT_EQ(Search("item", -3).size(), 20u);
  EXPECT_EQ(Search("item", 7).size(), 7u);
  EXPECT_EQ(Search("item", 80).size(), 50u);
}

TEST_F(SearchTest, NameHitsRankAndComeFirst) {
  Make("content", "notes", {"how do I build this"});
  Make("c", "rebuild");
  Make("b", "build tools");
  Make("a", "  Build ");
  Make("both", "unrelated", {"x"});
  Make("named-and-said", "builder", {"build build build"});
  ExecSQL("UPDATE sessions SET name = '  Build ' WHERE key = 'a'");
  auto hits = Search("BUILD");
  ASSERT_EQ(Keys(hits), (std::vector<std::string>{"a", "named-and-said", "b", "c", "content"}));
  EXPECT_EQ(hits[0].match_score, 120);
  EXPECT_EQ(hits[0].snippet, "Build");  // the trimmed name
  EXPECT_EQ(hits[0].name, "  Build ");  // the name as stored
  EXPECT_EQ(hits[0].seq, 0);
  EXPECT_EQ(hits[1].match_score, 100);
  EXPECT_EQ(hits[1].match_type, "name");  // once, as a name hit
  EXPECT_EQ(hits[2].match_score, 100);
  EXPECT_EQ(hits[3].match_score, 80);
  EXPECT_EQ(hits[4].match_type, "user");
  EXPECT_EQ(hits[4].match_score, 65);
  EXPECT_EQ(hits[4].seq, 1);
}

TEST_F(SearchTest, EnoughNameHitsReadNoLog) {
  for (int i = 0; i < 25; ++i) Make("n" + std::to_string(i), "match " + std::to_string(i));
  Make("broken", "other");
  // A log that cannot be read: searching it would fail the search.
  ASSERT_TRUE(base::RemoveFile(LogPath("broken")));
  ASSERT_TRUE(base::MkdirAll(LogPath("broken")));
  EXPECT_EQ(Search("match", 20).size(), 20u);
  auto r = m_->Search(ctx_, "match", 30);
  EXPECT_FALSE(r.has_value());
}

TEST_F(SearchTest, BestContentHitOfASession) {
  // A user message matching late beats a reply matching at once.
  Make("k", "s", {std::string(40, 'x') + " needle", "needle first"});
  auto hits = Search("needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match_type, "user");
  EXPECT_EQ(hits[0].match_score, 65);
  EXPECT_EQ(hits[0].seq, 1);

  // Same type: the earlier position, then the lower seq.
  Make("k2", "s", {"ab needle", "r", "needle", "r", "needle"});
  hits = Search("needle", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].key, "k2");
  EXPECT_EQ(hits[0].seq, 3);

  // (The blank user message is not stored: the replies are seqs 1 and 3.)
  Make("replies", "s", {"", "the needle", "x", "a needle"});
  hits = Search("needle", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match_type, "reply");
  EXPECT_EQ(hits[0].match_score, 60);
  EXPECT_EQ(hits[0].seq, 3);
}

TEST_F(SearchTest, NewerSessionsFillTheLimitFirst) {
  Make("old", "s", {"needle in a user message"});
  Make("new", "s", {"", "needle in a reply"});
  auto hits = Search("needle", 1);
  ASSERT_EQ(Keys(hits), std::vector<std::string>{"new"});
  hits = Search("needle", 2);
  ASSERT_EQ(Keys(hits), (std::vector<std::string>{"old", "new"}));  // user before reply
}

TEST_F(SearchTest, SameScoreOrdersNewerThenKey) {
  Make("b", "s", {"needle"});
  Make("a", "s", {"needle"});
  Make("c", "s", {"needle"});
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"c", "a", "b"}));
  ExecSQL("UPDATE sessions SET updated_at = ?", {std::string("2025-05-05T00:00:00Z")});
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SearchTest, QueriesWithEscapedCharactersFindTheirMessages) {
  const std::vector<std::string> texts = {"say \"hi\" now", "a <b> tag", "x && y",
                                          "C:\\path\\to",   "tab\there", "ÉCOLE Ünïcode"};
  for (size_t i = 0; i < texts.size(); ++i) Make("q" + std::to_string(i), "s", {texts[i]});
  struct Case {
    std::string query, key;
  } cases[] = {{"\"hi\"", "q0"}, {"<b>", "q1"},   {"&&", "q2"}, {"\\path\\", "q3"},
               {"b\th", "q4"},   {"école", "q5"}, {"üNÏ", "q5"}};
  for (const auto& c : cases) {
    auto hits = Search(c.query);
    ASSERT_EQ(Keys(hits), std::vector<std::string>{c.key}) << c.query;
    EXPECT_EQ(hits[0].match_type, "user");
  }
  EXPECT_TRUE(Search("\"content\"").empty());  // the line's keys are not its message
}

TEST_F(SearchTest, SnippetsCountCharacters) {
  Make("k10", "s", {"abcdefghijWORLD123456789012345678901234"});
  Make("k11", "s", {"xabcdefghijWORLD123456789012345678901234"});
  Make("hello", "s", {"  Hello world  "});
  Make("wide", "s", {"ééééééééééééWORLDxyz"});
  std::map<std::string, std::string> snippets;
  for (const auto& h : Search("world")) snippets[h.key] = h.snippet;
  EXPECT_EQ(snippets["k10"], "abcdefghijWORLD123456789012345678...");
  EXPECT_EQ(snippets["k11"], "...abcdefghijWORLD123456789012345678...");
  EXPECT_EQ(snippets["hello"], "Hello world");
  EXPECT_EQ(snippets["wide"], "...ééééééééééWORLDxyz");
}

TEST(BuildSearchSnippet, Windows) {
  EXPECT_EQ(internal::BuildSearchSnippet("   ", 0, 2), "");
  EXPECT_EQ(internal::BuildSearchSnippet("Hello world", 6, 5), "Hello world");
  // The window is trimmed inside the ellipses.
  EXPECT_EQ(internal::BuildSearchSnippet("0123456789          needle", 20, 6), "...needle");
  EXPECT_EQ(internal::BuildSearchSnippet("中文中文中文中文中文中文查询", 12, 2),
            "...中文中文中文中文中文查询");
}

TEST_F(SearchTest, MissingDamagedAndOverlongLines) {
  Make("nolog", "s");
  ASSERT_TRUE(base::RemoveFile(LogPath("nolog")));
  Make("damaged", "s");
  Make("long", "s");
  ASSERT_TRUE(base::AppendFile(LogPath("damaged"),
                               "not json needle\n{\"seq\":1,\"role\":\"user\",\"content\":\"  \"}\n"
                               "{\"seq\":2,\"role\":\"user\",\"content\":\"real needle\","
                               "\"timestamp\":\"2025-01-01T00:00:00Z\"}\r\n"
                               "{\"seq\":3,\"role\":\"user\",\"content\":\"half needle"));
  // One line over the limit is skipped; the lines around it are still searched.
  std::string huge =
      ExchangeLine({.seq = 1,
                    .role = "user",
                    .content = "needle " + std::string(internal::kSearchMaxLine, 'z'),
                    .timestamp = base::Time::FromUnix(1)});
  ASSERT_TRUE(base::AppendFile(LogPath("long"), huge + "\n"));
  ASSERT_TRUE(base::AppendFile(
      LogPath("long"),
      ExchangeLine({.seq = 2, .role = "agent", .content = "reply needle"}) + "\n" + huge));
  auto hits = Search("needle");
  ASSERT_EQ(Keys(hits), (std::vector<std::string>{"damaged", "long"}));
  EXPECT_EQ(hits[0].seq, 2);
  EXPECT_EQ(hits[0].snippet, "real needle");
  EXPECT_EQ(hits[1].match_type, "reply");
  EXPECT_EQ(hits[1].seq, 2);
}

TEST_F(SearchTest, LineJustUnderTheLimitIsSearched) {
  Make("k", "s");
  std::string line = ExchangeLine({.seq = 1, .role = "user", .content = "needle "});
  line.insert(line.find("needle"), internal::kSearchMaxLine - line.size(), 'z');
  ASSERT_EQ(line.size(), internal::kSearchMaxLine);
  ASSERT_TRUE(base::AppendFile(LogPath("k"), line + "\n"));
  EXPECT_EQ(Search("needle").size(), 1u);
}

TEST_F(SearchTest, HitCarriesMetadataAndJsonForm) {
  ASSERT_TRUE(m_->Create(ctx_, {.key = "child",
                                .type = "chat",
                                .parent_session_key = "p",
                                .parent_tool_call_id = "t",
                                .model = "opus",
                                .name = "Search me"})
                  .has_value());
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "child", "claude", 1, "c1").has_value());
  auto hits = Search("search");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].agent, "claude");
  std::string j = base::json::Write(ToJson(hits[0]));
  EXPECT_EQ(j,
            "{\"key\":\"child\",\"type\":\"chat\",\"parent_session_key\":\"p\","
            "\"parent_tool_call_id\":\"t\",\"agent\":\"claude\",\"model\":\"opus\","
            "\"name\":\"Search me\",\"created_at\":\"2025-03-01T08:15:31Z\","
            "\"updated_at\":\"2025-03-01T08:15:31Z\",\"match_type\":\"name\","
            "\"match_score\":100,\"seq\":0,\"snippet\":\"Search me\"}");
  // Two bindings: no agent.
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "child", "codex", 1, "t1").has_value());
  EXPECT_EQ(Search("search")[0].agent, "");
}

TEST_F(SearchTest, RunsBesideAppends) {
  Make("busy", "s");
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (int i = 0; i < 60; ++i) {
      EXPECT_TRUE(m_->AddExchangeForAgent(
                        ctx_, "busy", {.role = "user", .content = "needle " + std::to_string(i)})
                      .has_value());
    }
    done = true;
  });
  int searches = 0;
  while (!done || searches == 0) {
    auto hits = m_->Search(ctx_, "needle", 0);
    ASSERT_TRUE(hits.has_value()) << hits.error().Message();
    ASSERT_LE(hits->size(), 1u);
    ++searches;
  }
  writer.join();
  auto hits = Search("needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].seq, 1);
}

// Searches run beside each other and beside writes: every answer is right for some moment of
// the run, and a write is seen by the first search after it, however many searches were
// reading (and making digests of) that log while it was written.
TEST_F(SearchTest, ConcurrentSearchesAndWritesGiveRightAnswers) {
  constexpr int kSessions = 12;
  constexpr int kWrites = 48;
  for (int i = 0; i < kSessions; ++i) {
    Make("s" + std::to_string(i), "plain " + std::to_string(i), {"common words", "more text"});
  }
  std::atomic<int> written = 0;  // markers 0 .. written-1 are stored
  std::atomic<bool> failed = false, stop = false;
  auto marker = [](int k) { return "zqmarker" + std::to_string(k) + "x"; };
  std::vector<std::jthread> searchers;
  // Stops the searchers before they are joined, however this test body is left.
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stop_searchers{stop};
  for (int t = 0; t < 6; ++t) {
    searchers.emplace_back([&, t] {
      for (int round = 0; !stop && !failed; ++round) {
        // Every session holds "common" from the start, and no write takes it away.
        auto common = m_->Search(ctx_, "common", 50);
        if (!common || common->size() != kSessions) failed = true;
        // A marker stored before this search began is found, in its session only.
        const int seen = written;
        const int k = seen == 0 ? 0 : (round * 7 + t) % seen;
        auto hits = m_->Search(ctx_, marker(k), 0);
        if (!hits) {
          failed = true;
        } else if (seen > 0 &&
                   (hits->size() != 1 || (*hits)[0].key != "s" + std::to_string(k % kSessions))) {
          failed = true;
        }
        // A marker not yet written may or may not be found, never in the wrong session.
        auto ahead = m_->Search(ctx_, marker(seen + 1), 0);
        if (!ahead || ahead->size() > 1 ||
            (ahead->size() == 1 &&
             (*ahead)[0].key != "s" + std::to_string((seen + 1) % kSessions))) {
          failed = true;
        }
      }
    });
  }
  for (int k = 0; k < kWrites && !failed; ++k) {
    const std::string key = "s" + std::to_string(k % kSessions);
    ASSERT_TRUE(
        m_->AddExchangeForAgent(ctx_, key, {.role = "agent", .content = "now " + marker(k)}));
    if (k % 5 == 0) {
      ASSERT_TRUE(m_->Rename(ctx_, key, "plain renamed " + std::to_string(k)));
    }
    written = k + 1;
    auto hits = Search(marker(k));
    ASSERT_EQ(Keys(hits), std::vector<std::string>{key}) << marker(k);
    EXPECT_EQ(hits[0].match_type, "reply");
  }
  stop = true;
  searchers.clear();
  EXPECT_FALSE(failed);
  for (int k = 0; k < kWrites; ++k) {
    EXPECT_EQ(Keys(Search(marker(k))),
              std::vector<std::string>{"s" + std::to_string(k % kSessions)});
  }
}

// A repeated search passes by the logs it read before; every way the store changes a log, a
// name or the index, and a change made through another connection, is seen by the next search.
TEST_F(SearchTest, RepeatedSearchesSeeEveryChange) {
  Make("a", "s", {"alpha"});
  Make("b", "s", {"beta"});
  Make("c", "s", {"gamma"});
  ASSERT_TRUE(Search("needle").empty());  // every log read once

  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "a", {.role = "agent", .content = "a needle"}));
  EXPECT_EQ(Keys(Search("needle")), std::vector<std::string>{"a"});
  ASSERT_TRUE(m_->AddExchangesForAgentAt(
      ctx_, "b",
      {{.in = {.role = "user", .content = "x"}}, {.in = {.role = "user", .content = "needle"}}}));
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"b", "a"}));

  // Deleted and made again under the same key, first empty, then with the word.
  ASSERT_TRUE(m_->Delete(ctx_, "a"));
  EXPECT_EQ(Keys(Search("needle")), std::vector<std::string>{"b"});
  Make("a", "s");
  EXPECT_EQ(Keys(Search("needle")), std::vector<std::string>{"b"});
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "a", {.role = "user", .content = "needle again"}));
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"a", "b"}));

  // A rename is a name hit at once.
  ASSERT_TRUE(m_->Rename(ctx_, "c", "needle work"));
  auto hits = Search("needle");
  ASSERT_EQ(Keys(hits), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(hits[0].match_type, "name");

  // The edit that cuts b's last user message takes its hit away.
  auto b = m_->Get(ctx_, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(m_->ReplaceHistoryBefore(ctx_, "b", std::nullopt, (*b)->exchanges.back()));
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"c", "a"}));

  // A second store on the same root (another connection) writes a log and a row.
  Make("d", "s", {"delta"});
  ASSERT_EQ(Search("needle").size(), 2u);
  auto other = NewStore();
  ASSERT_TRUE(other->AddExchangeForAgent(ctx_, "d", {.role = "user", .content = "needle too"}));
  EXPECT_EQ(Keys(Search("needle")), (std::vector<std::string>{"c", "d", "a"}));
  // And a change of the index alone, through another connection.
  ExecSQL("UPDATE sessions SET name = 'the needle' WHERE key = 'a'");
  hits = Search("needle");
  ASSERT_EQ(Keys(hits), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(hits[1].match_type, "name");
  ASSERT_TRUE(other->Shutdown());
}

TEST_F(SearchTest, ReadLogsAreRuledOutByTheirDigest) {
  Make("k", "s", {"some words here"});
  ASSERT_TRUE(Search("needle").empty());
  // The log changes behind the store's back: a query whose pairs it never held does not read
  // it again, one that may match does (and fails on the log, now a directory).
  ASSERT_TRUE(base::RemoveFile(LogPath("k")));
  ASSERT_TRUE(base::MkdirAll(LogPath("k")));
  EXPECT_TRUE(Search("needle").empty());
  EXPECT_FALSE(m_->Search(ctx_, "words", 0).has_value());
  // Deleting the session through the store forgets the digest with the log.
  ASSERT_TRUE(base::RemoveAll(LogPath("k")));
  ASSERT_TRUE(m_->Delete(ctx_, "k"));
  Make("k", "s", {"a needle"});
  EXPECT_EQ(Keys(Search("needle")), std::vector<std::string>{"k"});
}

TEST(SearchDigest, NeverRulesOutAText) {
  internal::SearchDigest d;
  for (std::string_view text : {"hello world", "école ünïcode", "x"}) d.Add(text);
  for (std::string_view q : {"hello", "o w", "world", "école", "ünï", "de"}) {
    EXPECT_TRUE(d.MayContain(q)) << q;
  }
  EXPECT_FALSE(d.MayContain("zz"));
  EXPECT_FALSE(d.MayContain("xx"));  // a single character gives no pair
  EXPECT_FALSE(internal::SearchDigest().MayContain("he"));
}

TEST(SearchHitOrder, RankScoreTimeKey) {
  base::Time t1 = base::Time::FromUnix(1), t2 = base::Time::FromUnix(2);
  SearchHit name{.key = "z", .updated_at = t1, .match_type = "name", .match_score = 80};
  SearchHit user{.key = "a", .updated_at = t2, .match_type = "user", .match_score = 65};
  SearchHit other{.key = "a", .updated_at = t2, .match_type = "other", .match_score = 999};
  EXPECT_TRUE(internal::SearchHitLess(name, user));
  EXPECT_TRUE(internal::SearchHitLess(user, other));
  SearchHit newer = user, older = user;
  newer.key = "b";
  older.updated_at = t1;
  EXPECT_TRUE(internal::SearchHitLess(newer, older));
  EXPECT_TRUE(internal::SearchHitLess(user, newer));  // same time: smaller key
  EXPECT_EQ(internal::SearchMatchTypeRank(" reply "), 2);
  EXPECT_EQ(internal::ScoreSessionName("  ", "ab"), 0);
}

}  // namespace
}  // namespace velnor::session
