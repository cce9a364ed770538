#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

namespace types = agent::types;

class ChangesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
  }
  SessionPtr MustCreate(CreateInput in) {
    auto s = m_->Create(ctx_, in);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
  bool Exists(const std::string& rel) { return base::Exists(MetaPath(rel)).value_or(false); }
  std::unique_ptr<Manager> m_;
};

TEST_F(ChangesTest, DeleteRemovesRowBindingsJournalAndLogs) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "old message"}));
  ASSERT_TRUE(m_->AddExchangeAux(ctx_, "k", {.seq = 1, .plan = types::PlanUpdate{.content = "p"}}));
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", "claude", 1, "c-1"));
  // The journal of an edit that never finished.
  ExecSQL(
      "INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, ?)",
      {std::string("k"),
       internal::Blob{ExchangeLine({.seq = 1, .role = "user", .content = "old message"}) + "\n"},
       internal::Blob{""}});

  ASSERT_TRUE(m_->Delete(ctx_, "k").has_value());
  EXPECT_FALSE(Exists("sessions/k.jsonl"));
  EXPECT_FALSE(Exists("sessions/k.aux.jsonl"));
  EXPECT_TRUE(QueryColumn("SELECT key FROM sessions").empty());
  EXPECT_TRUE(QueryColumn("SELECT agent FROM session_agent_bindings").empty());
  EXPECT_TRUE(QueryColumn("SELECT session_key FROM session_edit_journal").empty());
  EXPECT_TRUE(base::Is(m_->Get(ctx_, "k").error(), kErrSessionNotFound));
  EXPECT_TRUE(base::Is(m_->Delete(ctx_, "k").error(), kErrSessionNotFound));

  // A new session under the same key starts empty: nothing of the old one comes back.
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  auto fresh = NewStore();
  auto s = fresh->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->exchanges.empty());
  EXPECT_TRUE((*s)->agent_ctx_seq.empty());
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), "");
}

TEST_F(ChangesTest, DeleteFailures) {
  EXPECT_EQ(m_->Delete(ctx_, "  ").error().Message(), "session key required");
  ASSERT_TRUE(MustCreate({.key = "plain", .type = "chat"}));  // no auxiliary log
  EXPECT_TRUE(m_->Delete(ctx_, "plain").has_value());
  EXPECT_TRUE(base::Is(m_->Delete(ctx_, "nothing").error(), kErrSessionNotFound));
}

TEST_F(ChangesTest, DeletedParentStillNamedByChildrenUntilDetached) {
  ASSERT_TRUE(MustCreate({.key = "p", .type = "chat"}));
  auto c1 = MustCreate(
      {.key = "c1", .type = "chat", .parent_session_key = "p", .parent_tool_call_id = "t1"});
  ASSERT_TRUE(MustCreate({.key = "c2", .type = "chat", .parent_session_key = "p"}));
  ASSERT_TRUE(MustCreate({.key = "other", .type = "chat", .parent_session_key = "q"}));
  const base::Time c1_updated = c1->updated_at;
  ASSERT_TRUE(m_->Delete(ctx_, "p").has_value());
  EXPECT_EQ((*m_->Get(ctx_, "c1"))->parent_session_key, "p");

  // A cancelled request stops the update and leaves everything as it was.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  auto st = m_->DetachChildren(cancelled, "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(c1->parent_session_key, "p");

  ASSERT_TRUE(m_->DetachChildren(ctx_, "  p ").has_value());
  EXPECT_EQ(c1->parent_session_key, "");
  EXPECT_EQ(c1->parent_tool_call_id, "");
  EXPECT_EQ(c1->updated_at, c1_updated);
  auto fresh = NewStore();
  for (const char* k : {"c1", "c2"}) {
    auto s = fresh->Get(ctx_, k);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->parent_session_key, "") << k;
    EXPECT_EQ((*s)->parent_tool_call_id, "") << k;
  }
  EXPECT_EQ((*fresh->Get(ctx_, "c1"))->updated_at, c1_updated);
  EXPECT_EQ((*fresh->Get(ctx_, "other"))->parent_session_key, "q");
}

TEST_F(ChangesTest, Detach) {
  auto top = MustCreate({.key = "top", .type = "chat"});
  const base::Time top_updated = top->updated_at;
  auto got = m_->Detach(ctx_, "top");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->updated_at, top_updated);

  auto child = MustCreate(
      {.key = "c", .type = "chat", .parent_session_key = "top", .parent_tool_call_id = "t"});
  const base::Time child_updated = child->updated_at;
  got = m_->Detach(ctx_, "c");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), child.get());
  EXPECT_EQ(child->parent_session_key, "");
  EXPECT_EQ(child->parent_tool_call_id, "");
  EXPECT_GT(child->updated_at, child_updated);
  EXPECT_EQ((*NewStore()->Get(ctx_, "c"))->parent_session_key, "");
  EXPECT_TRUE(base::Is(m_->Detach(ctx_, "none").error(), kErrSessionNotFound));
}

TEST_F(ChangesTest, RenameAndPin) {
  auto s = MustCreate({.key = "k", .type = "chat"});
  EXPECT_EQ(m_->Rename(ctx_, "k", "   ").error().Message(), "session name required");
  EXPECT_EQ(m_->Rename(ctx_, "none", "   ").error().Message(), "session name required");
  ASSERT_TRUE(m_->Rename(ctx_, "k", "  Build tools ").has_value());
  EXPECT_EQ(s->name, "Build tools");
  const base::Time renamed_at = s->updated_at;
  ASSERT_TRUE(m_->Rename(ctx_, "k", "Build tools").has_value());
  EXPECT_EQ(s->updated_at, renamed_at);
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->name, "Build tools");

  ASSERT_TRUE(m_->SetPinned(ctx_, "k", true).has_value());
  ASSERT_TRUE(s->pinned_at.has_value());
  const base::Time pinned_at = *s->pinned_at;
  ASSERT_TRUE(m_->SetPinned(ctx_, "k", true).has_value());
  EXPECT_EQ(*s->pinned_at, pinned_at);
  EXPECT_EQ(s->updated_at, renamed_at);
  EXPECT_EQ(*(*NewStore()->Get(ctx_, "k"))->pinned_at, pinned_at);
  ASSERT_TRUE(m_->SetPinned(ctx_, "k", false).has_value());
  EXPECT_FALSE(s->pinned_at.has_value());
  EXPECT_EQ(s->updated_at, renamed_at);
  EXPECT_FALSE((*NewStore()->Get(ctx_, "k"))->pinned_at.has_value());
}

TEST_F(ChangesTest, SettingUpdates) {
  auto s = MustCreate({.key = "k", .type = "chat", .model = "gpt"});
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "hi"}));
  // A separate record of the same session, as callers get with an after-sequence.
  auto separate = m_->Get(ctx_, "k", 1);
  ASSERT_TRUE(separate.has_value());
  Session* caller = separate->get();

  for (auto st : {m_->UpdateModel(ctx_, nullptr, "m"), m_->UpdateShell(ctx_, nullptr, "sh"),
                  m_->UpdatePlanMode(ctx_, nullptr, true),
                  m_->UpdateLastContextWindow(ctx_, nullptr, {1, 2})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "session required");
  }
  Session blank{.key = "  "};
  EXPECT_EQ(m_->UpdateModel(ctx_, &blank, "m").error().Message(), "session required");

  base::Time t = s->updated_at;
  ASSERT_TRUE(m_->UpdateModel(ctx_, caller, "  gpt  ").has_value());
  EXPECT_EQ(s->updated_at, t);
  ASSERT_TRUE(m_->UpdateModel(ctx_, caller, " opus ").has_value());
  EXPECT_EQ(s->model, "opus");
  EXPECT_GT(s->updated_at, t);
  EXPECT_EQ(caller->model, "gpt");  // the caller's own record is left alone
  EXPECT_NE(caller->updated_at, s->updated_at);

  t = s->updated_at;
  ASSERT_TRUE(m_->UpdateShell(ctx_, caller, " bash ").has_value());
  EXPECT_EQ(s->shell, "bash");
  EXPECT_EQ(caller->shell, "bash");
  EXPECT_GT(s->updated_at, t);
  EXPECT_EQ(caller->updated_at, s->updated_at);

  Session other{.key = "k"};
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, false).has_value());  // unchanged
  EXPECT_FALSE(other.plan_mode);
  other.plan_mode = true;
  t = s->updated_at;
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, false).has_value());  // still unchanged
  EXPECT_FALSE(other.plan_mode);                                     // but the caller is told
  EXPECT_EQ(s->updated_at, t);
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, true).has_value());
  EXPECT_TRUE(s->plan_mode);
  EXPECT_GT(s->updated_at, t);
  EXPECT_EQ(other.updated_at, s->updated_at);

  t = s->updated_at;
  ASSERT_TRUE(m_->UpdateLastContextWindow(ctx_, &other, {0, 1000}).has_value());
  EXPECT_EQ(s->last_context_window.model_context_window, 0);
  ASSERT_TRUE(m_->UpdateLastContextWindow(ctx_, &other, {500, 1000}).has_value());
  EXPECT_EQ(s->last_context_window.total_tokens, 500);
  EXPECT_EQ(other.last_context_window.model_context_window, 1000);
  EXPECT_EQ(s->updated_at, t);

  auto stored = NewStore()->Get(ctx_, "k");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->model, "opus");
  EXPECT_EQ((*stored)->shell, "bash");
  EXPECT_TRUE((*stored)->plan_mode);
  EXPECT_EQ((*stored)->last_context_window.total_tokens, 500);
  EXPECT_EQ((*stored)->updated_at, s->updated_at);

  Session missing{.key = "missing"};
  EXPECT_TRUE(base::Is(m_->UpdateModel(ctx_, &missing, "x").error(), kErrSessionNotFound));
}

TEST(InferFromSession, AgentAndLastExchangeSettings) {
  EXPECT_EQ(InferAgentFromSession(nullptr), "");
  EXPECT_EQ(InferModeFromSession(nullptr), "");
  Session s;
  s.exchanges = {{.seq = 1, .agent = " claude ", .mode = "plan", .effort = "high"},
                 {.seq = 2, .agent = "  ", .fast_service = " fast "}};
  EXPECT_EQ(InferAgentFromSession(&s), "claude");
  EXPECT_EQ(InferModeFromSession(&s), "");  // only the last exchange counts
  EXPECT_EQ(InferEffortFromSession(&s), "");
  EXPECT_EQ(InferFastServiceFromSession(&s), "fast");

  Session bound{.agent_ctx_seq = {{"codex", 4}}};
  EXPECT_EQ(InferAgentFromSession(&bound), "codex");
  EXPECT_EQ(InferEffortFromSession(&bound), "");
  bound.agent_ctx_seq["claude"] = 1;
  EXPECT_EQ(InferAgentFromSession(&bound), "");
}

}  // namespace
}  // namespace velnor::session
