/*
 * Tests small changes to a session and its deletion by comparing up to three views of it: a record
 * the test got earlier, the record the store hands out now, and what a new store loads from the
 * database and the logs. A stored change must show in the second and third while the first stays
 * as it was. Failures are brought about with a fault hook inside a delete, a cancelled context,
 * and a second connection that holds the write lock; after them, cache and storage must still
 * agree. One test reads records from several threads during writes.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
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
  // The store's record of the session now (records handed out never change).
  SessionPtr Cached(const std::string& key) {
    auto s = m_->Get(ctx_, key);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
  bool Exists(const std::string& rel) { return base::Exists(MetaPath(rel)).value_or(false); }
  std::unique_ptr<Manager> m_;
};

TEST_F(ChangesTest, DeleteRemovesRowBindingsJournalAndLogs) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "old message"}));
  // The auxiliary entry makes the store write a second file, so the delete has both logs to
  // remove.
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
  // The manager that did the delete could answer from its cache. A new one loads from rows,
  // journal and logs, where anything left over would show.
  auto fresh = NewStore();
  auto s = fresh->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->exchanges.empty());
  EXPECT_TRUE((*s)->agent_ctx_seq.empty());
  EXPECT_EQ(ReadOrEmpty(MetaPath("sessions/k.jsonl")), "");
}

// A delete that fails half-way changes nothing, so that trying again finishes it.
TEST_F(ChangesTest, FailedDeleteKeepsTheSessionWhole) {
  bool fail = true;
  // The hook holds fail by reference, so the same store can be made to work later by changing the
  // flag. Steps other than the one for the bindings pass.
  auto m = NewStore({Manager::WithFaultHook([&](std::string_view step) -> base::Status {
    if (fail && step == internal::kStepDeleteBindings) {
      return base::Unexpected(base::NewError("injected"));
    }
    return {};
  })});
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "hi"}));
  ASSERT_TRUE(m->UpdateAgentState(ctx_, "k", "claude", 1, "c-1"));

  // The fault strikes after the sessions row was deleted inside the transaction and before the
  // bindings were. Finding both again shows the rollback, and the log is there because files are
  // removed only after the commit.
  EXPECT_EQ(m->Delete(ctx_, "k").error().Message(), "injected");
  EXPECT_EQ(QueryColumn("SELECT key FROM sessions"), std::vector<std::string>{"k"});
  EXPECT_EQ(QueryColumn("SELECT agent FROM session_agent_bindings"),
            std::vector<std::string>{"claude"});
  EXPECT_TRUE(Exists("sessions/k.jsonl"));
  ASSERT_TRUE(m->Get(ctx_, "k").has_value());

  fail = false;
  ASSERT_TRUE(m->Delete(ctx_, "k").has_value());
  EXPECT_TRUE(QueryColumn("SELECT key FROM sessions").empty());
  EXPECT_TRUE(QueryColumn("SELECT agent FROM session_agent_bindings").empty());
  EXPECT_FALSE(Exists("sessions/k.jsonl"));
}

// A store still held by a running turn when its root is renamed away: once closed, it fails
// to write rather than bring the old directory back and store the turn there, unseen.
TEST_F(ChangesTest, StoreOfARenamedRootWritesNothingAtTheOldPath) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  ASSERT_TRUE(m_->Shutdown().has_value());
  ASSERT_TRUE(base::Rename(root_dir_, root_dir_ + "-renamed"));
  EXPECT_FALSE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "late"}));
  // value_or(true) counts a failed check as an existing directory, so an error cannot make this
  // expectation pass.
  EXPECT_FALSE(base::Exists(root_dir_).value_or(true));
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
  // Kept to show below that DetachChildren is not an update of the child: its updated_at must come
  // out the same in the cache and after a reload.
  const base::Time c1_updated = c1->updated_at;
  ASSERT_TRUE(m_->Delete(ctx_, "p").has_value());
  EXPECT_EQ((*m_->Get(ctx_, "c1"))->parent_session_key, "p");

  // A cancelled request stops the update and leaves everything as it was.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  auto st = m_->DetachChildren(cancelled, "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  // The cancelled statement fails before the loop over cached records is reached, so the cache
  // does not run ahead of the database.
  EXPECT_EQ(Cached("c1")->parent_session_key, "p");

  ASSERT_TRUE(m_->DetachChildren(ctx_, "  p ").has_value());
  EXPECT_EQ(Cached("c1")->parent_session_key, "");
  EXPECT_EQ(Cached("c1")->parent_tool_call_id, "");
  EXPECT_EQ(Cached("c1")->updated_at, c1_updated);
  EXPECT_EQ(c1->parent_session_key, "p");  // a held record never changes
  auto fresh = NewStore();
  for (const char* k : {"c1", "c2"}) {
    auto s = fresh->Get(ctx_, k);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->parent_session_key, "") << k;
    EXPECT_EQ((*s)->parent_tool_call_id, "") << k;
  }
  EXPECT_EQ((*fresh->Get(ctx_, "c1"))->updated_at, c1_updated);
  // This child of q shows that the update is limited to the given parent. No session q was ever
  // created, and Create accepted the name all the same.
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
  // The pointers are compared, not the contents: what Detach returns is the same object the store
  // now hands out.
  EXPECT_EQ(got->get(), Cached("c").get());
  EXPECT_EQ((*got)->parent_session_key, "");
  EXPECT_EQ((*got)->parent_tool_call_id, "");
  // Detaching one session by its own key does count as an update, in contrast to DetachChildren.
  EXPECT_GT((*got)->updated_at, child_updated);
  EXPECT_EQ(child->parent_session_key, "top");  // a held record never changes
  EXPECT_EQ((*NewStore()->Get(ctx_, "c"))->parent_session_key, "");
  EXPECT_TRUE(base::Is(m_->Detach(ctx_, "none").error(), kErrSessionNotFound));
}

TEST_F(ChangesTest, RenameAndPin) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  EXPECT_EQ(m_->Rename(ctx_, "k", "   ").error().Message(), "session name required");
  // The name is checked before the session is looked up, so the unknown key goes unnoticed here.
  EXPECT_EQ(m_->Rename(ctx_, "none", "   ").error().Message(), "session name required");
  ASSERT_TRUE(m_->Rename(ctx_, "k", "  Build tools ").has_value());
  EXPECT_EQ(Cached("k")->name, "Build tools");
  const base::Time renamed_at = Cached("k")->updated_at;
  // Equal to the stored name, which was trimmed to "Build tools" when first set. This counts as no
  // change, and updated_at keeps its value.
  ASSERT_TRUE(m_->Rename(ctx_, "k", "Build tools").has_value());
  EXPECT_EQ(Cached("k")->updated_at, renamed_at);
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->name, "Build tools");

  ASSERT_TRUE(m_->SetPinned(ctx_, "k", true).has_value());
  ASSERT_TRUE(Cached("k")->pinned_at.has_value());
  const base::Time pinned_at = *Cached("k")->pinned_at;
  ASSERT_TRUE(m_->SetPinned(ctx_, "k", true).has_value());
  EXPECT_EQ(*Cached("k")->pinned_at, pinned_at);
  // Neither pinning nor unpinning is an update of the session, so both leave the time of the
  // rename.
  EXPECT_EQ(Cached("k")->updated_at, renamed_at);
  EXPECT_EQ(*(*NewStore()->Get(ctx_, "k"))->pinned_at, pinned_at);
  ASSERT_TRUE(m_->SetPinned(ctx_, "k", false).has_value());
  EXPECT_FALSE(Cached("k")->pinned_at.has_value());
  EXPECT_EQ(Cached("k")->updated_at, renamed_at);
  EXPECT_FALSE((*NewStore()->Get(ctx_, "k"))->pinned_at.has_value());
}

TEST_F(ChangesTest, RenameIfNameIsRenamesOnlyTheExpectedName) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat", .name = "fix the build"}));
  auto got = m_->RenameIfNameIs(ctx_, "k", " fix the build ", "Build fix");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->name, "Build fix");
  // The name is no longer the expected one: nothing changes, no error.
  got = m_->RenameIfNameIs(ctx_, "k", "fix the build", "Another");
  ASSERT_TRUE(got.has_value());
  // Success with a null record: callers have to check both the result and the pointer before they
  // use the record.
  EXPECT_EQ(*got, nullptr);
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->name, "Build fix");
  EXPECT_TRUE(base::Is(m_->RenameIfNameIs(ctx_, "none", "a", "b").error(), kErrSessionNotFound));
  EXPECT_EQ(m_->RenameIfNameIs(ctx_, "k", "Build fix", " ").error().Message(),
            "session name required");
}

TEST_F(ChangesTest, SettingUpdates) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat", .model = "gpt"}));
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "hi"}));
  // A separate record of the same session, as callers get with an after-sequence.
  auto separate = m_->Get(ctx_, "k", 1);
  ASSERT_TRUE(separate.has_value());
  // Some of the update methods write back into the record they are given, so the test hands them a
  // private copy.
  Session separate_copy = **separate;
  Session* caller = &separate_copy;

  // All four calls are made while the list is built. The window {1, 2} is a valid one, so it is
  // the missing caller that is refused.
  for (auto st : {m_->UpdateModel(ctx_, nullptr, "m"), m_->UpdateShell(ctx_, nullptr, "sh"),
                  m_->UpdatePlanMode(ctx_, nullptr, true),
                  m_->UpdateLastContextWindow(ctx_, nullptr, {1, 2})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "session required");
  }
  Session blank{.key = "  "};
  EXPECT_EQ(m_->UpdateModel(ctx_, &blank, "m").error().Message(), "session required");

  base::Time t = Cached("k")->updated_at;
  ASSERT_TRUE(m_->UpdateModel(ctx_, caller, "  gpt  ").has_value());
  EXPECT_EQ(Cached("k")->updated_at, t);
  ASSERT_TRUE(m_->UpdateModel(ctx_, caller, " opus ").has_value());
  EXPECT_EQ(Cached("k")->model, "opus");
  EXPECT_GT(Cached("k")->updated_at, t);
  EXPECT_EQ(caller->model, "gpt");  // the caller's own record is left alone
  // After a model change the caller's copy is behind the store in model and time alike. The shell
  // and plan mode updates below do bring their caller up to date.
  EXPECT_NE(caller->updated_at, Cached("k")->updated_at);

  t = Cached("k")->updated_at;
  ASSERT_TRUE(m_->UpdateShell(ctx_, caller, " bash ").has_value());
  EXPECT_EQ(Cached("k")->shell, "bash");
  EXPECT_EQ(caller->shell, "bash");
  EXPECT_GT(Cached("k")->updated_at, t);
  EXPECT_EQ(caller->updated_at, Cached("k")->updated_at);

  // The key is all that the update reads from its caller, so a record made by hand will do.
  Session other{.key = "k"};
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, false).has_value());  // unchanged
  EXPECT_FALSE(other.plan_mode);
  // Set wrong on purpose: the store holds false, so the update changes nothing there but must
  // still correct the caller.
  other.plan_mode = true;
  t = Cached("k")->updated_at;
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, false).has_value());  // still unchanged
  EXPECT_FALSE(other.plan_mode);                                     // but the caller is told
  EXPECT_EQ(Cached("k")->updated_at, t);
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &other, true).has_value());
  EXPECT_TRUE(Cached("k")->plan_mode);
  EXPECT_GT(Cached("k")->updated_at, t);
  EXPECT_EQ(other.updated_at, Cached("k")->updated_at);

  t = Cached("k")->updated_at;
  ASSERT_TRUE(m_->UpdateLastContextWindow(ctx_, &other, {0, 1000}).has_value());
  EXPECT_EQ(Cached("k")->last_context_window.model_context_window, 0);
  ASSERT_TRUE(m_->UpdateLastContextWindow(ctx_, &other, {500, 1000}).has_value());
  EXPECT_EQ(Cached("k")->last_context_window.total_tokens, 500);
  EXPECT_EQ(other.last_context_window.model_context_window, 1000);
  // Storing a context window is not an update of the session, so its time is the same as before.
  EXPECT_EQ(Cached("k")->updated_at, t);

  auto stored = NewStore()->Get(ctx_, "k");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->model, "opus");
  EXPECT_EQ((*stored)->shell, "bash");
  EXPECT_TRUE((*stored)->plan_mode);
  EXPECT_EQ((*stored)->last_context_window.total_tokens, 500);
  EXPECT_EQ((*stored)->updated_at, Cached("k")->updated_at);

  Session missing{.key = "missing"};
  EXPECT_TRUE(base::Is(m_->UpdateModel(ctx_, &missing, "x").error(), kErrSessionNotFound));
}

// The status of an operation whose value does not matter here.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Turns a record into one string, so that a single comparison covers all the fields ToJson writes.
std::string JsonOf(const Session& s) { return base::json::Write(ToJson(s)); }

TEST_F(ChangesTest, FailedWriteLeavesCacheAndDatabaseAlike) {
  // Each write below has to wait out the busy timeout before it fails. A short one keeps the loop
  // over the operations fast.
  auto m = NewStore({Manager::WithBusyTimeout(std::chrono::milliseconds(50))});
  ASSERT_TRUE(m->Create(ctx_, {.key = "p", .type = "chat"}).has_value());
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat", .parent_session_key = "p"}).has_value());
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "hi"}).has_value());
  auto before = m->Get(ctx_, "k");
  ASSERT_TRUE(before.has_value());
  const std::string stored = JsonOf(**before);
  // Cache and storage must agree before the failures start; otherwise the comparisons after them
  // would prove nothing.
  ASSERT_EQ(JsonOf(**NewStore()->Get(ctx_, "k")), stored);
  // The row and the bindings as another connection reads them.
  auto row = [&] {
    // json_array folds the columns into one value per row, because QueryColumn returns one column.
    // The count covers the whole bindings table, so a binding added by a failed UpdateAgentState
    // would show.
    return QueryColumn(
        "SELECT json_array(name, parent_session_key, model, shell, plan_mode, pinned_at, "
        "related_files_json, related_worktree_json, last_context_window_total_tokens, "
        "updated_at, (SELECT COUNT(*) FROM session_agent_bindings)) FROM sessions "
        "WHERE key = 'k'");
  };
  const auto row_before = row();

  // Another connection holds the write lock: reads go on, every write fails.
  auto holder = internal::Db::Open(RootDB(), 1000);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("BEGIN IMMEDIATE").has_value());
  Session caller = **before;
  // The calls are wrapped in functions so that each runs inside the loop and the checks follow it
  // directly. If they ran while the array was filled, a change could not be traced to one
  // operation.
  struct Op {
    const char* name;
    std::function<base::Status()> run;
  } ops[] = {
      {"Rename", [&] { return StatusOf(m->Rename(ctx_, "k", "other")); }},
      {"SetPinned", [&] { return StatusOf(m->SetPinned(ctx_, "k", true)); }},
      {"Detach", [&] { return StatusOf(m->Detach(ctx_, "k")); }},
      {"DetachChildren", [&] { return m->DetachChildren(ctx_, "p"); }},
      {"UpdateModel", [&] { return m->UpdateModel(ctx_, &caller, "opus"); }},
      {"UpdateShell", [&] { return m->UpdateShell(ctx_, &caller, "zsh"); }},
      {"UpdatePlanMode", [&] { return m->UpdatePlanMode(ctx_, &caller, true); }},
      {"UpdateLastContextWindow",
       [&] {
         return m->UpdateLastContextWindow(ctx_, &caller, {5, 9});
       }},
      {"UpdateAgentState", [&] { return m->UpdateAgentState(ctx_, "k", "codex", 3, "thread"); }},
      {"AddRelatedFile",
       [&] { return m->AddRelatedFile(ctx_, "k", {.repo_kind = "plain", .path = "a.txt"}); }},
      {"RecordRelatedWorktree",
       [&] { return StatusOf(m->RecordRelatedWorktree(ctx_, "k", "proj", "/w", "main", "abc")); }},
  };
  for (const auto& op : ops) {
    auto st = op.run();
    ASSERT_FALSE(st.has_value()) << op.name;
    // Requires the failure to come from the lock. An operation refused for some other reason, such
    // as a bad argument, would prove nothing about a failed write.
    EXPECT_EQ(internal::SqliteCodeOf(st.error()), internal::kSqliteBusy) << op.name;
    auto now = m->Get(ctx_, "k");
    ASSERT_TRUE(now.has_value()) << op.name;
    // The same object must come back, not just an equal one: a failed write may not replace the
    // cached record.
    EXPECT_EQ(now->get(), before->get()) << op.name;
    EXPECT_EQ(JsonOf(caller), stored) << op.name;
    EXPECT_EQ(row(), row_before) << op.name;
  }

  // An exchange whose line reached the log stays in the record, which keeps the times its row
  // still holds: the record reads as a fresh load of log and row does.
  auto seq = m->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = "reply"});
  ASSERT_FALSE(seq.has_value());
  auto now = m->Get(ctx_, "k");
  ASSERT_TRUE(now.has_value());
  // The log is a file and does not need the database lock, so the reply got there although the
  // call reports an error. A later load would read it, so the cached record has to show it as
  // well.
  EXPECT_EQ((*now)->exchanges.size(), 2u);
  EXPECT_EQ((*now)->updated_at, (*before)->updated_at);
  EXPECT_EQ((*before)->exchanges.size(), 1u);
  ASSERT_TRUE((*holder)->Exec("COMMIT").has_value());
  EXPECT_EQ(JsonOf(**now), JsonOf(**NewStore()->Get(ctx_, "k")));

  // Once the lock is gone the same changes go through.
  auto renamed = m->Rename(ctx_, "k", "other");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)->name, "other");
  EXPECT_EQ((*NewStore()->Get(ctx_, "k"))->name, "other");
}

TEST_F(ChangesTest, HeldRecordNeverChanges) {
  ASSERT_TRUE(MustCreate({.key = "p", .type = "chat"}));
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat", .parent_session_key = "p"}));
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "hi"}).has_value());
  const SessionPtr held = Cached("k");
  const std::string seen = JsonOf(*held);

  // The setting updates can write into the record passed to them, so they get a copy, and held can
  // change only through the store itself.
  Session caller = *held;
  ASSERT_TRUE(m_->Rename(ctx_, "k", "renamed").has_value());
  ASSERT_TRUE(m_->SetPinned(ctx_, "k", true).has_value());
  ASSERT_TRUE(m_->UpdateModel(ctx_, &caller, "opus").has_value());
  ASSERT_TRUE(m_->UpdateShell(ctx_, &caller, "zsh").has_value());
  ASSERT_TRUE(m_->UpdatePlanMode(ctx_, &caller, true).has_value());
  ASSERT_TRUE(m_->UpdateLastContextWindow(ctx_, &caller, {5, 9}).has_value());
  ASSERT_TRUE(m_->UpdateAgentState(ctx_, "k", "codex", 3, "").has_value());
  ASSERT_TRUE(m_->AddRelatedFile(ctx_, "k", {.repo_kind = "plain", .path = "a.txt"}).has_value());
  ASSERT_TRUE(m_->RecordRelatedWorktree(ctx_, "k", "proj", "/w", "main", "abc").has_value());
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = "yo"}).has_value());
  ASSERT_TRUE(m_->DetachChildren(ctx_, "p").has_value());
  EXPECT_EQ(JsonOf(*held), seen);

  const SessionPtr now = Cached("k");
  // A different object shows that the store replaced its record. The checks after it make sure
  // that the changes took place, since held would also stay the same if nothing had happened.
  EXPECT_NE(now.get(), held.get());
  EXPECT_EQ(now->name, "renamed");
  EXPECT_TRUE(now->pinned_at.has_value());
  EXPECT_EQ(now->model, "opus");
  EXPECT_EQ(now->shell, "zsh");
  EXPECT_TRUE(now->plan_mode);
  EXPECT_EQ(now->last_context_window.total_tokens, 5);
  EXPECT_EQ(now->agent_ctx_seq.at("codex"), 3);
  EXPECT_EQ(now->related_files.size(), 1u);
  EXPECT_TRUE(now->related_worktree.has_value());
  EXPECT_EQ(now->exchanges.size(), 2u);
  EXPECT_EQ(now->parent_session_key, "");
}

TEST_F(ChangesTest, ReadersNeverSeeARecordChanging) {
  ASSERT_TRUE(MustCreate({.key = "k", .type = "chat"}));
  constexpr int kAppends = 200;
  std::atomic<bool> done = false;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto s = m_->Get(ctx_, "k");
        ASSERT_TRUE(s.has_value());
        // Reading a record while the store goes on changing the session: what was read once
        // reads the same again, and its exchanges run 1, 2, 3 ...
        const std::string first = JsonOf(**s);
        for (size_t i = 0; i < (*s)->exchanges.size(); ++i) {
          // Index i must hold sequence i + 1, so in a record of 5 exchanges the last, at index 4,
          // has 5. A gap or a half-finished append would break this.
          ASSERT_EQ((*s)->exchanges[i].seq, static_cast<int64_t>(i + 1));
        }
        ASSERT_EQ(JsonOf(**s), first);
      }
    });
  }
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "m"}).has_value());
    // True for 0, 20 and so on up to 180, which mixes 10 renames into the 200 appends and lets the
    // readers meet both kinds of change.
    if (i % 20 == 0) {
      ASSERT_TRUE(m_->Rename(ctx_, "k", "n" + std::to_string(i)).has_value());
    }
  }
  done = true;
  // Destroying a std::jthread joins it. done has to be set first, as the readers loop until they
  // see it and the join would otherwise not return.
  readers.clear();
  EXPECT_EQ(Cached("k")->exchanges.size(), static_cast<size_t>(kAppends));
}

TEST(InferFromSession, AgentAndLastExchangeSettings) {
  EXPECT_EQ(InferAgentFromSession(nullptr), "");
  EXPECT_EQ(InferModeFromSession(nullptr), "");
  Session s;
  s.exchanges = {{.seq = 1, .agent = " claude ", .mode = "plan", .effort = "high"},
                 {.seq = 2, .agent = "  ", .fast_service = " fast "}};
  // The newest exchange has a blank agent, so the search goes on to the one before it and trims
  // what it finds.
  EXPECT_EQ(InferAgentFromSession(&s), "claude");
  EXPECT_EQ(InferModeFromSession(&s), "");  // only the last exchange counts
  EXPECT_EQ(InferEffortFromSession(&s), "");
  EXPECT_EQ(InferFastServiceFromSession(&s), "fast");

  // With no exchanges the agent comes from agent_ctx_seq, while the effort has no such fallback.
  Session bound{.agent_ctx_seq = {{"codex", 4}}};
  EXPECT_EQ(InferAgentFromSession(&bound), "codex");
  EXPECT_EQ(InferEffortFromSession(&bound), "");
  bound.agent_ctx_seq["claude"] = 1;
  // Two entries leave the agent undecided, and the result is empty rather than a guess.
  EXPECT_EQ(InferAgentFromSession(&bound), "");
}

}  // namespace
}  // namespace velnor::session
