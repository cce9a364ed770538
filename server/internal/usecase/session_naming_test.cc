// Session names: the fallback name, the scoring and cleaning of titles, and the naming agent's
// suggestion against a real store, preferences and pool with scripted agent sessions.
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

using testing::ScriptedTurn;

// Twelve words score exactly kSessionNameMinScore, the lowest score for which an agent is asked.
// At 66 characters the text is also over the name limit, so its fallback name ends in "...".
const std::string kTwelveWords =
    "please refactor the parser so that it keeps offsets of every token";
// One word fewer scores 11, just below the minimum.
const std::string kElevenWords = "please refactor the parser so that it keeps offsets of tokens";

TEST(SessionNamingTest, FallbackNameScoreAndCleaning) {
  EXPECT_EQ(BuildFallbackSessionName("  fix \n the\tbuild  "), "fix the build");
  EXPECT_EQ(BuildFallbackSessionName("   "), "");
  // The limit counts the kept characters and not the dots, so 70 characters become 60 plus "...",
  // 63 in all.
  const std::string long_text(70, 'x');
  EXPECT_EQ(BuildFallbackSessionName(long_text), std::string(60, 'x') + "...");
  // 61 Chinese characters: cut by characters, not bytes.
  std::string han;
  // Each character takes three bytes, so the 183 bytes are cut at byte 180, the end of the 60th
  // character.
  for (int i = 0; i < 61; ++i) han += "\u4e2d";
  EXPECT_EQ(BuildFallbackSessionName(han), han.substr(0, 60 * 3) + "...");

  struct ScoreCase {
    std::string text;
    int64_t score;
  };
  // A run of ASCII letters and digits counts one, and so does each other character that is neither
  // space nor punctuation. The twelve Chinese characters therefore score 12 with or without commas
  // between them.
  for (const auto& c : std::vector<ScoreCase>{
           {kElevenWords, 11},
           {kTwelveWords, 12},
           {"\u4fee\u590d\u767b\u5f55\u9875\u9762\u7684\u6837\u5f0f\u95ee\u9898\u5427", 12},
           {"\u4fee,\u590d,\u767b,\u5f55,\u9875,\u9762,\u7684,\u6837,\u5f0f,\u95ee,\u9898,\u5427",
            12},
           {"v2.0 is out!", 4},  // "v2", "0", "is", "out"
           {"caf\u00e9 ok", 3},  // "caf", "é", "ok"
       }) {
    EXPECT_EQ(internal::SessionNameScore(c.text), c.score) << c.text;
  }

  struct CleanCase {
    std::string in, out;
  };
  // Quotes are trimmed at both ends first, then punctuation at the back only. In the fifth case
  // the full stop shields the closing quote from the first step, so that quote remains.
  for (const auto& c : std::vector<CleanCase>{
           {"  \"Parser offsets\"  ", "Parser offsets"},
           {"\u201cParser offsets\u201d", "Parser offsets"},
           {"Parser offsets.", "Parser offsets"},
           {"\u89e3\u6790\u5668\u3002", "\u89e3\u6790\u5668"},
           {"\"Parser offsets\".", "Parser offsets\""},  // quotes go before punctuation
           {"Fix\n  the   build!?", "Fix the build"},
       }) {
    EXPECT_EQ(internal::NormalizeSessionNameCandidate(c.in), c.out) << c.in;
  }
  // The message goes into the prompt through the same cleaning as a title, so its outer quotes and
  // spaces are gone.
  const std::string prompt = internal::BuildSessionNamePrompt("  \"hello there\"  ");
  EXPECT_TRUE(
      prompt.starts_with("Generate a concise session title for the user's first message.\n"
                         "Rules:\n- Reply with the title only.\n"));
  EXPECT_TRUE(prompt.ends_with("\n\nUser message:\nhello there")) << prompt;
}

// Runs SuggestSessionName against a store, preferences and a pool that live in a temporary
// directory. A test creates a session, queues the agent's turn in book_ and then calls Suggest.
// Members are destroyed in reverse order, so tmp_ outlives the store and the pool.
class SuggestSessionNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-naming-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    std::string root_dir = base::paths::Join({tmp_->path(), "proj"});
    std::string home = base::paths::Join({tmp_->path(), "home"});
    std::string state = base::paths::Join({tmp_->path(), "state"});
    for (const auto& d : {root_dir, home, state}) ASSERT_TRUE(base::MkdirAll(d).has_value());
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir);
    // Home and state lie beside the project directory and not in it, so what is kept there stays
    // out of the root.
    root.home_dir = home;
    store_ = session::NewManager(root, config::Environment(state, home));
    registry_ = std::make_unique<testing::FakeRegistry>(root, store_);
    auto prefs = preferences::Store::NewAt(base::paths::Join({state, "preferences.json"}));
    ASSERT_TRUE(prefs.has_value());
    prefs_ = std::move(*prefs);
    // The registry gets a plain pointer, as it does for the pool below; the fixture keeps the
    // ownership.
    registry_->prefs = prefs_.get();
    // The outer call fixes the agent's name and the inner function makes a session for each open
    // request. Both agents draw on the same book_, so a test can queue a reply without saying
    // which agent will take it.
    auto maker = [this](std::string name) {
      return [this, name](const agent::testing::FakeOpenRequest& r) {
        return std::make_shared<testing::ScriptedSession>(name, r.key, r.serial, book_, "m");
      };
    };
    runtimes_.claude->opener.SetMaker(maker("claude"));
    runtimes_.codex->opener.SetMaker(maker("codex"));
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                  agent::Definition{.name = "codex", .command = "codex-bin"}};
    pool_ = std::make_unique<agent::Pool>(cfg, runtimes_.Make());
    registry_->pool = pool_.get();
  }
  // The pool is closed while book_ and the runtimes still exist, since the scripted sessions use
  // them.
  void TearDown() override { pool_->CloseAll(); }

  // The session starts with the fallback name of its first message, because a suggestion is made
  // only while the name equals it. Tests must pass the same message to Suggest. The check is
  // EXPECT, as ASSERT cannot be used in a function that returns a value.
  std::string NewSession(const std::string& first_message) {
    auto s = store_->Create(
        ctx_, {.type = "chat", .agent = "claude", .name = BuildFallbackSessionName(first_message)});
    EXPECT_TRUE(s.has_value());
    return (*s)->key;
  }
  // Reads the session from the store again, so a test sees the stored name and not just the
  // returned record.
  std::string Name(const std::string& key) { return (*store_->Get(ctx_, key))->name; }
  // Queues one turn and must come before the Suggest that uses it. The text is captured by value
  // because the turn runs after this function has returned.
  void Reply(std::string text) {
    book_->Push([text](ScriptedTurn& t) -> base::Status {
      t.Chunk(text);
      t.Done();
      return {};
    });
  }
  base::Result<session::SessionPtr> Suggest(const std::string& key, const std::string& msg) {
    return Service(registry_.get()).SuggestSessionName(ctx_, "proj", key, "claude", "", msg);
  }
  // The sum over both agents, so an unchanged number shows that neither was opened.
  int Opened() { return runtimes_.claude->opener.opened() + runtimes_.codex->opener.opened(); }

  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> tmp_;
  std::shared_ptr<session::Manager> store_;
  std::unique_ptr<testing::FakeRegistry> registry_;
  std::unique_ptr<preferences::Store> prefs_;
  agent::testing::FakeRuntimes runtimes_;
  std::shared_ptr<testing::ScriptBook> book_ = std::make_shared<testing::ScriptBook>();
  std::unique_ptr<agent::Pool> pool_;
};

TEST_F(SuggestSessionNameTest, LongFirstMessageTakesTheCleanedTitle) {
  std::string key = NewSession(kTwelveWords);
  // The full stop hides the closing quote from the quote trimming, so the expected title keeps
  // that quote.
  Reply("\"Parser token offsets\".");
  auto got = Suggest(key, kTwelveWords);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->name, "Parser token offsets\"");
  EXPECT_EQ(Name(key), "Parser token offsets\"");
  auto sessions = runtimes_.claude->opener.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto naming = testing::AsScripted(sessions[0]);
  ASSERT_EQ(naming->prompts().size(), 1u);
  // The agent gets the whole message, including the last word that the fallback name cuts off.
  EXPECT_TRUE(naming->prompts()[0].ends_with("User message:\n" + kTwelveWords));
  // The naming session is closed again, and it ran outside the root.
  EXPECT_EQ(pool_->Get(internal::AgentPoolSessionKey("name-" + key, "claude")), nullptr);
}

// An agent that answers at length gives a name no longer than a fallback name, cut as one is.
TEST_F(SuggestSessionNameTest, ALongReplyIsCutAsTheFallbackName) {
  struct Case {
    std::string reply, name;
  };
  std::string words;
  // Each word with its space is six bytes, 1.2 million in all, far over the 4096 bytes kept of a
  // reply. The first 60 characters are ten words, each with its space.
  for (int i = 0; i < 200000; ++i) words += "word" + std::to_string(i % 10) + " ";
  const std::string han = "\u6587";  // three bytes
  std::string han_text;
  // The byte bound falls inside a character here, as 4096 is 1365 times three plus one. The cut
  // character is dropped whole, and the name is then cut to 60 characters.
  for (int i = 0; i < 100000; ++i) han_text += han;
  std::string han_name;
  for (int i = 0; i < 60; ++i) han_name += han;
  // The last two cases are the edges of the limit: 61 characters are cut and marked, 60 are kept
  // as they are.
  const Case cases[] = {
      {words, words.substr(0, 60) + "..."},
      {han_text, han_name + "..."},
      {std::string(61, 'x'), std::string(60, 'x') + "..."},
      {std::string(60, 'x'), std::string(60, 'x')},
  };
  for (const Case& c : cases) {
    // Each case needs a new session: after a rename the name is no longer the fallback, and the
    // next suggestion would stop early.
    std::string key = NewSession(kTwelveWords);
    Reply(c.reply);
    auto got = Suggest(key, kTwelveWords);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_NE(*got, nullptr);
    // (Compared as a flag: a failing name may be megabytes long.)
    EXPECT_TRUE((*got)->name == c.name) << (*got)->name.substr(0, 200);
    EXPECT_TRUE(Name(key) == c.name) << Name(key).substr(0, 200);
  }
}

TEST_F(SuggestSessionNameTest, NothingChangesInTheQuietCases) {
  // Short message: no agent asked.
  std::string short_key = NewSession(kElevenWords);
  // The score of 11 ends the call before the pool is reached, so no reply has to be queued.
  auto got = Suggest(short_key, kElevenWords);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(Opened(), 0);

  // The user named the session before the suggestion.
  std::string named = NewSession(kTwelveWords);
  ASSERT_TRUE(store_->Rename(ctx_, named, "Mine").has_value());
  // This message scores high enough, so it is the changed name that stops the call.
  got = Suggest(named, kTwelveWords);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(Opened(), 0);

  // A reply equal to the fallback name, or empty once cleaned.
  const std::string twelve_short = "fix a b c d e f g h i j k";
  // The text has twelve one-word tokens and is under 60 characters, so it reaches the agent and
  // its fallback name is the text itself.
  std::string key = NewSession(twelve_short);
  // The first reply loses its full stop and equals the fallback; the second loses its spaces and
  // quotes and is empty. Neither renames the session, so one key serves both rounds and the cases
  // below.
  for (const std::string& reply : {twelve_short + ".", std::string(" \"\" ")}) {
    Reply(reply);
    got = Suggest(key, twelve_short);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr) << reply;
    EXPECT_EQ(Name(key), twelve_short);
  }

  // An agent failure is logged, not returned.
  book_->Push([](ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError("agent crashed"));
  });
  got = Suggest(key, twelve_short);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);

  // Disabled in the preferences: no agent session at all.
  const int before = Opened();
  ASSERT_TRUE(prefs_->UpdateSessionNamingDefaults("", "", true).has_value());
  Reply("Title");
  got = Suggest(key, twelve_short);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(Opened(), before);
}

TEST_F(SuggestSessionNameTest, NamingAgentOfThePreferencesIsAsked) {
  // Suggest still passes "claude"; the agent set in the preferences takes its place.
  ASSERT_TRUE(prefs_->UpdateSessionNamingDefaults("codex", "", false).has_value());
  std::string key = NewSession(kTwelveWords);
  Reply("Parser offsets");
  auto got = Suggest(key, kTwelveWords);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(runtimes_.claude->opener.opened(), 0);
  EXPECT_EQ(runtimes_.codex->opener.opened(), 1);
}

TEST_F(SuggestSessionNameTest, NameGivenWhileTheAgentAnswersIsKept) {
  std::string key = NewSession(kTwelveWords);
  // The turn runs inside the Suggest call, after the first check of the name has passed. Only the
  // second check, made as part of the rename, can notice the new name.
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    // The user renames the session while the naming agent is still answering.
    EXPECT_TRUE(store_->Rename(ctx_, key, "My own name").has_value());
    t.Chunk("Agent title");
    t.Done();
    return {};
  });
  auto got = Suggest(key, kTwelveWords);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Losing to the user's name is a normal outcome, so the result is a null session and not an
  // error.
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ(Name(key), "My own name");
}

}  // namespace
}  // namespace velnor::usecase
