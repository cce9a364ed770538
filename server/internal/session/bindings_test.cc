/*
 * Checks what a manager keeps for a pair of session key and agent name: the agent's own session
 * id, a sequence position and a cursor into an external source. The fixture gives each test a
 * store with one session, "k", and the tests change bindings through that manager. Cached record
 * and database can differ on purpose, so several tests open a second manager with NewStore, which
 * starts without a cache and shows what a reload gives.
 */
#include <gtest/gtest.h>

#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

class BindingsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
    ASSERT_TRUE(m_->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  }
  // The lookup answers on two levels: an error means it failed, an empty optional means the pair
  // has no binding. Both come back as nullopt, but an error is also recorded as a test failure, so
  // EXPECT_FALSE on the result cannot hide a failed lookup.
  std::optional<AgentBinding> Find(std::string_view agent, Manager* m = nullptr) {
    auto b = (m ? m : m_.get())->FindAgentBinding(ctx_, "k", agent);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
    return b ? *b : std::nullopt;
  }
  std::unique_ptr<Manager> m_;
};

TEST_F(BindingsTest, StateWithoutAgentSessionIdStaysInMemory) {
  // The id is blank once trimmed, so position 7 reaches the cached record alone. No binding is
  // written, and the fresh manager below has nothing to load.
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", "claude", 7, "  ").has_value());
  EXPECT_EQ((*m_->Get(ctx_, "k"))->agent_ctx_seq.at("claude"), 7);
  EXPECT_FALSE(Find("claude").has_value());
  auto fresh = NewStore();
  EXPECT_TRUE((*fresh->Get(ctx_, "k"))->agent_ctx_seq.empty());

  // With an id the binding is stored, and a reload reads the position from it.
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", " claude ", 9, " sess-1 ").has_value());
  auto b = Find("claude");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (AgentBinding{.session_key = "k",
                              .agent = "claude",
                              .agent_session_id = "sess-1",
                              .agent_ctx_seq = 9}));
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->agent_ctx_seq,
            (std::map<std::string, int64_t>{{"claude", 9}}));
}

TEST_F(BindingsTest, NegativePositionKeepsCacheAndStoresZero) {
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", "codex", 3, "").has_value());
  // With a position of -1 the cached 3 stays as it is, while the id is still stored and the new
  // binding gets 0, not -1 or the cached 3.
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", "codex", -1, "thread").has_value());
  EXPECT_EQ((*m_->Get(ctx_, "k"))->agent_ctx_seq.at("codex"), 3);
  auto b = Find("codex");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->agent_ctx_seq, 0);
  EXPECT_EQ(b->agent_session_id, "thread");
}

TEST_F(BindingsTest, Validation) {
  // The calls run while the array is being filled, so st holds a finished result and the loop only
  // compares messages. Each case leaves exactly one required value blank or unset.
  struct Case {
    base::Status st;
    std::string want;
  } cases[] = {
      {m_->UpdateAgentState(ctx_, " ", "a", 1, "i"), "session required"},
      {m_->UpdateAgentState(ctx_, "k", " ", 1, "i"), "agent required"},
      {m_->UpsertAgentBinding(ctx_, {.agent = "a", .agent_session_id = "i"}),
       "session key required"},
      {m_->UpsertAgentBinding(ctx_, {.session_key = "k", .agent_session_id = "i"}),
       "agent required"},
      {m_->UpsertAgentBinding(ctx_, {.session_key = "k", .agent = "a"}),
       "agent session id required"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.want;
    EXPECT_EQ(c.st.error().Message(), c.want);
  }
  EXPECT_EQ(m_->GetAgentBinding(ctx_, "", "a").error().Message(), "session key required");
  EXPECT_EQ(m_->FindAgentBinding(ctx_, "k", "").error().Message(), "agent required");
  EXPECT_EQ(m_->FindAgentBindingByAgentSession(ctx_, "a", " ").error().Message(),
            "agent session id required");
  EXPECT_EQ(m_->FindAgentBindingByAgentSession(ctx_, "", "i").error().Message(), "agent required");
  EXPECT_EQ(m_->HasAgentBinding(ctx_, "a", "").error().Message(), "agent session id required");
  // A key that is well formed but unknown passes the blank checks and ends in kErrSessionNotFound,
  // which base::Is recognises without comparing text.
  EXPECT_TRUE(
      base::Is(m_->UpdateAgentState(ctx_, "none", "a", 1, "i").error(), kErrSessionNotFound));
}

TEST_F(BindingsTest, UpsertKeepsTheCursor) {
  // The session's existence is not checked.
  ASSERT_TRUE(m_->UpsertAgentBinding(ctx_, {.session_key = "k",
                                            .agent = "claude",
                                            .agent_session_id = "s1",
                                            .agent_ctx_seq = 2,
                                            .external_source_path = "/ignored",
                                            .external_source_offset = 5})
                  .has_value());
  EXPECT_EQ(Find("claude")->external_source_path, "");
  ASSERT_TRUE(m_->UpdateExternalSessionCursor(ctx_, " k ", "claude", " /src/s.jsonl ", 1234, 5678));
  // A second upsert of the same pair replaces id and position, s1 and 2 becoming s2 and 6, but
  // must leave the cursor set just above, or 1234 and 5678 would be lost.
  ASSERT_TRUE(m_->UpsertAgentBinding(
      ctx_, {.session_key = "k", .agent = "claude", .agent_session_id = "s2", .agent_ctx_seq = 6}));
  auto b = Find("claude");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->agent_session_id, "s2");
  EXPECT_EQ(b->agent_ctx_seq, 6);
  EXPECT_EQ(b->ExternalCursor().source_path, "/src/s.jsonl");
  EXPECT_EQ(b->ExternalCursor().offset, 1234);
  EXPECT_EQ(b->ExternalCursor().mod_time_unix_nano, 5678);
  // The cached record is not changed by an upsert; a reload shows the position.
  EXPECT_TRUE((*m_->Get(ctx_, "k"))->agent_ctx_seq.empty());
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->agent_ctx_seq.at("claude"), 6);

  // A cursor for a pair without a binding changes nothing.
  ASSERT_TRUE(m_->UpdateExternalSessionCursor(ctx_, "k", "codex", "/x", 1, 1));
  EXPECT_FALSE(Find("codex").has_value());
}

TEST_F(BindingsTest, LookupsAndExactAgentNames) {
  ASSERT_TRUE(m_->UpsertAgentBinding(
      ctx_, {.session_key = "k", .agent = "claude", .agent_session_id = "same"}));
  ASSERT_TRUE(m_->UpsertAgentBinding(
      ctx_, {.session_key = "k", .agent = "Claude", .agent_session_id = "other"}));
  EXPECT_EQ(Find("claude")->agent_session_id, "same");
  EXPECT_EQ(Find("Claude")->agent_session_id, "other");
  // The two lookups treat a missing binding differently: GetAgentBinding returns
  // kErrSessionNotFound, while FindAgentBinding succeeds with an empty optional.
  EXPECT_TRUE(base::Is(m_->GetAgentBinding(ctx_, "k", "codex").error(), kErrSessionNotFound));
  EXPECT_EQ(m_->GetAgentBinding(ctx_, " k ", " claude ")->agent_session_id, "same");

  auto by_id = m_->FindAgentBindingByAgentSession(ctx_, " claude ", " same ");
  ASSERT_TRUE(by_id.has_value());
  ASSERT_TRUE(by_id->has_value());
  EXPECT_EQ((*by_id)->session_key, "k");
  // The id "other" belongs to "Claude". Agent names are compared with their case, so under
  // "claude" it is not found.
  EXPECT_FALSE(m_->FindAgentBindingByAgentSession(ctx_, "claude", "other")->has_value());
  EXPECT_TRUE(*m_->HasAgentBinding(ctx_, "Claude", "other"));
  EXPECT_FALSE(*m_->HasAgentBinding(ctx_, "codex", "same"));
}

}  // namespace
}  // namespace velnor::session
