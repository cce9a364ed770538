// Session fork over a real store and pool: the fork point from the real Claude Code importer,
// the renumbered history with its auxiliary records, ACP agents, and deletion on failure.
#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/testing/transcripts.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::claude::testing::Line;
using agent::claude::testing::Str;
using agent::claude::testing::WriteAt;

// Checks session forking at two levels: the helpers that pick a fork point and build a name, and
// ForkSession run on a service over a workspace's store, pool and recording runtimes. The fixture
// writes a Claude Code transcript and imports it, so a fork can be followed from an imported
// message to the input that the runtime receives. The tests then read back the exchanges, the
// agent bindings and those recorded inputs. Failing forks are judged by the number of stored
// sessions.
constexpr std::string_view kForkSourceID = "11111111-2222-3333-4444-555555555555";

// Content stays at its default, and an agent that is left out is the empty name, as for exchange 7
// below.
session::Exchange Ex(int64_t seq, std::string role, std::string agent = "") {
  return {.seq = seq, .role = std::move(role), .agent = std::move(agent)};
}

TEST(ForkTarget, TurnIndexCountsTheTargetAgentsReplies) {
  session::Session s;
  // The list mixes what the count must tell apart: "assistant" is a reply role just like "agent",
  // " claude " matches once trimmed, codex's reply at 4 is passed over, and 9 lies beyond the
  // target.
  s.exchanges = std::vector<session::Exchange>{
      Ex(1, "user"),           Ex(2, "agent", "claude"),       Ex(3, "user"),
      Ex(4, "agent", "codex"), Ex(5, "assistant", " claude "), Ex(6, "user"),
      Ex(7, "agent"),          Ex(8, "agent", "claude"),       Ex(9, "agent", "claude")};
  auto t = internal::ResolveForkTarget(&s, 8);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->turn_index, 4);  // 2, 5, the unnamed 7 and 8 itself
  // Seq 3 exists but is a user message, while 42 is in no exchange, so the two lookups must fail
  // with different errors.
  struct Case {
    int64_t seq;
    std::string error;
  } cases[] = {{3, "fork target must be an agent message"}, {42, "message not found"}};
  for (const auto& c : cases) {
    auto bad = internal::ResolveForkTarget(&s, c.seq);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.error);
  }
  // A null session gives an error result and is not dereferenced.
  EXPECT_EQ(internal::ResolveForkTarget(nullptr, 1).error().Message(), "session required");
}

TEST(ForkTarget, Names) {
  session::Session s;
  s.name = " Refactor ";
  EXPECT_EQ(internal::BuildForkSessionName(s, 6), "Refactor#6");
  // Seq 0 adds no suffix; only the trimming of the name remains.
  EXPECT_EQ(internal::BuildForkSessionName(s, 0), "Refactor");
  s.name = "";
  EXPECT_EQ(internal::BuildForkSessionName(s, 6), "Fork#6");
  // A name of 80 characters is kept whole and gets no suffix; "#6" would have made it 82.
  s.name = std::string(80, 'n');
  EXPECT_EQ(internal::BuildForkSessionName(s, 6), std::string(80, 'n'));
}

// gtest builds a new fixture object for each test, so a failing open or a pool set to null in one
// test does not reach the next.
class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ws_.ok());
    // The importer is given the workspace's home, the same directory under which ImportTwoTurns
    // writes its transcript.
    ws_.registry->importers["claude"] =
        agent::claude::NewImporter("claude", config::Environment(ws_.state, ws_.home));
  }
  // A Claude Code transcript of two turns, imported: user 1, reply 2 (a Bash call), user 3,
  // reply 4 (a Bash call).
  std::string ImportTwoTurns() {
    // Claude Code keeps one directory per project, named after the project's path, and one file
    // per session, named by the session id; the transcript has to sit exactly there to be found.
    const std::string path = ws_.home + "/.claude/projects/" +
                             claudeagent::ClaudeProjectDirName(ws_.root_dir) + "/" +
                             std::string(kForkSourceID) + ".jsonl";
    auto user = [&](std::string_view text, std::string_view ts, std::string_view uuid) {
      return Line({.content = Str(text),
                   .uuid = std::string(uuid),
                   .timestamp = std::string(ts),
                   .session_id = std::string(kForkSourceID),
                   .cwd = ws_.root_dir}) +
             "\n";
    };
    // The id serves twice, in the text ("reply b1") and as the id of the tool call ("b1"), so a
    // test can tell from either one which turn was copied.
    auto reply = [](std::string_view id, std::string_view ts, std::string_view uuid) {
      return Line({.type = "assistant",
                   .content = R"([{"type":"text","text":"reply )" + std::string(id) +
                              R"("},{"type":"tool_use","id":")" + std::string(id) +
                              R"(","name":"Bash","input":{"command":"ls"}}])",
                   .uuid = std::string(uuid),
                   .timestamp = std::string(ts)}) +
             "\n";
    };
    WriteAt(path,
            user("one", "2026-12-01T10:00:00Z", "u1") + reply("b1", "2026-12-01T10:00:01Z", "a1") +
                user("two", "2026-12-01T10:00:02Z", "u2") +
                reply("b2", "2026-12-01T10:00:03Z", "a2"),
            1'800'000'000);
    auto out = svc_.ImportExternalSession(base::Background(), "proj", "claude",
                                          std::string(kForkSourceID));
    // ASSERT_TRUE cannot be used here because it returns void from a function that returns a
    // string; after a failure the caller gets an empty key.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? out->session_key : "";
  }
  size_t Count() {
    auto n = ws_.store->Count(base::Background(), {});
    return n ? static_cast<size_t>(*n) : 0;
  }

  // ws_ must be declared before svc_: the service takes the registry's pointer while it is
  // constructed, and is destroyed before the workspace that owns it.
  testing::Workspace ws_{testing::TestAgents()};
  Service svc_{ws_.registry.get()};
};

TEST_F(ForkTest, ForksAClaudeConversationAtAReply) {
  const std::string key = ImportTwoTurns();
  ASSERT_TRUE(ws_.store->Rename(base::Background(), key, "Refactor"));
  // The final false keeps the link to the parent session; the fork further down passes true and
  // gets an empty parent.
  auto fork = svc_.ForkSession(base::Background(), "proj", key, 2, false);
  ASSERT_TRUE(fork.has_value()) << fork.error().Message();
  const session::Session& f = **fork;
  EXPECT_EQ(f.name, "Refactor#2");
  EXPECT_EQ(f.parent_session_key, key);
  // The source is compared as text, so the order of its keys and the absence of spaces are part of
  // the check.
  EXPECT_EQ(f.source, R"({"agent":"claude","agent_session_id":")" + std::string(kForkSourceID) +
                          R"(","seq":2,"session_key":")" + key + R"(","type":"fork"})");
  // Forking at 2 keeps exchanges 1 and 2 of the four.
  ASSERT_EQ(f.exchanges.size(), 2u);
  EXPECT_EQ(f.exchanges[1].content, "reply b1");
  auto aux = ws_.store->GetExchangeAux(base::Background(), f.key, 0);
  ASSERT_TRUE(aux.has_value());
  ASSERT_EQ(aux->size(), 1u);
  EXPECT_EQ(aux->at(2)[0].tool_call->call_id, "b1");  // the later reply's call is not copied
  auto binding = ws_.store->FindAgentBinding(base::Background(), f.key, "claude");
  // The outer has_value says that the store could be read, the inner one that a binding was found.
  ASSERT_TRUE(binding.has_value() && binding->has_value());
  // The opened Claude session already holds the conversation up to the fork point, so both copied
  // exchanges count as known to the agent.
  EXPECT_EQ((*binding)->agent_ctx_seq, 2);
  EXPECT_EQ((*binding)->agent_session_id, "claude-thread-1");
  {
    // The mutex guards the recorded inputs. The block releases it before the second fork, which
    // records another input.
    std::lock_guard lock(ws_.runtimes.claude->mu);
    ASSERT_EQ(ws_.runtimes.claude->inputs.size(), 1u);
    const auto& in = ws_.runtimes.claude->inputs[0];
    EXPECT_EQ(in.fork_agent_session_id, kForkSourceID);
    // "a1" is the uuid of the transcript line of reply 2, so sequence number 2 was mapped back to
    // Claude's own message.
    EXPECT_EQ(in.fork_claude_message_uuid, "a1");
    EXPECT_EQ(in.session_key, "claude-" + f.key);
  }
  // The opened session waits in the pool for the fork's first turn.
  EXPECT_NE(ws_.pool->Get("claude-" + f.key), nullptr);
  // The source is unchanged.
  EXPECT_EQ(ws_.Stored(key)->exchanges.size(), 4u);

  // The second reply forks at the second turn; independent forks have no parent.
  auto second = svc_.ForkSession(base::Background(), "proj", key, 4, true);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)->parent_session_key, "");
  EXPECT_EQ((*second)->exchanges.size(), 4u);
  std::lock_guard lock(ws_.runtimes.claude->mu);
  EXPECT_EQ(ws_.runtimes.claude->inputs.back().fork_claude_message_uuid, "a2");
}

TEST_F(ForkTest, ACPAgentsGetANewAgentSession) {
  const std::string key = ws_.NewSession("gemini");
  for (auto [role, text] : {std::pair{"user", "q"}, std::pair{"agent", "a"}}) {
    ASSERT_TRUE(ws_.store->AddExchangeForAgent(base::Background(), key,
                                               {.role = role, .content = text, .agent = "gemini"}));
  }
  // The source is bound to a session of its own and is up to date at 2. The fork must take over
  // neither value, as the checks of its binding show.
  ASSERT_TRUE(ws_.store->UpdateAgentState(base::Background(), key, "gemini", 2, "acp-own"));
  // No importer for gemini: none is asked.
  auto fork = svc_.ForkSession(base::Background(), "proj", key, 2, false);
  ASSERT_TRUE(fork.has_value()) << fork.error().Message();
  auto binding = ws_.store->FindAgentBinding(base::Background(), (*fork)->key, "gemini");
  ASSERT_TRUE(binding.has_value() && binding->has_value());
  // The new agent session has seen none of the two copied exchanges, so its context starts at 0
  // although the fork's history is complete.
  EXPECT_EQ((*binding)->agent_ctx_seq, 0);
  EXPECT_EQ((*binding)->agent_session_id, "acp-thread-1");
  EXPECT_EQ((*fork)->exchanges.size(), 2u);
}

TEST_F(ForkTest, FailuresLeaveNoSessionBehind) {
  const std::string key = ImportTwoTurns();
  const size_t before = Count();
  // The failure is placed at the opening of the agent session; the unchanged count shows that no
  // half-made fork stays in the store.
  ws_.runtimes.claude->opener.FailOpens(1);
  auto failed = svc_.ForkSession(base::Background(), "proj", key, 2, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Count(), before);

  // This session has a reply but no agent binding, so a fork at 1 gets past the target check and
  // fails at the binding lookup.
  const std::string unbound = ws_.NewSession("claude");
  ASSERT_TRUE(ws_.store->AddExchangeForAgent(base::Background(), unbound,
                                             {.role = "agent", .content = "a", .agent = "claude"}));
  struct Case {
    std::string key;
    int64_t seq;
    std::string error;
  } cases[] = {
      {" ", 2, "session key required"},
      {key, 0, "seq required"},
      {key, 1, "fork target must be an agent message"},
      {key, 9, "message not found"},
      {unbound, 1, "agent session binding not found"},
  };
  for (const auto& c : cases) {
    auto got = svc_.ForkSession(base::Background(), "proj", c.key, c.seq, false);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // This comes last because the registry stays without a pool for the rest of the test.
  ws_.registry->pool = nullptr;
  EXPECT_EQ(svc_.ForkSession(base::Background(), "proj", key, 2, false).error().Message(),
            "agent pool not configured");
  // The one extra session is the unbound one made above; none of the failed forks added any.
  EXPECT_EQ(Count(), before + 1);
}

}  // namespace
}  // namespace velnor::usecase
