// Editing the last user message: the history is cut before it, under a journal that holds both
// logs as they were, so that an edit interrupted at any point is undone on the next lookup.
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;

base::Result<Session> Manager::EditSnapshot(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  return *s;
}

base::Status Manager::RecoverHistoryEditLocked(std::string_view key) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverRead));
  std::string history, auxiliary;
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt row,
                            db->Query("SELECT history, auxiliary FROM session_edit_journal "
                                      "WHERE session_key = ?",
                                      {std::string(key)}));
    VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found) return {};
    history = row.Text(0);
    auxiliary = row.Text(1);
  }
  // An edit was interrupted: put both logs back as they were before it began. The row stays
  // until both are written, so a failure here is retried by the next lookup.
  VELNOR_ASSIGN_OR_RETURN(std::string log_path, internal::ExchangePath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::string aux_path, internal::AuxPath(root_, key));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverWriteHistory));
  NoteExchangeLogWriteLocked(key);
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollow(root_, log_path, history));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverWriteAux));
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollow(root_, aux_path, auxiliary));
  auto deleted = FaultLocked(internal::kStepRecoverDeleteJournal);
  if (deleted) {
    deleted =
        db->Exec("DELETE FROM session_edit_journal WHERE session_key = ?", {std::string(key)});
  }
  sessions_.erase(std::string(key));
  return deleted;
}

base::Result<SessionPtr> Manager::ReplaceHistoryBefore(const base::Context& ctx,
                                                       std::string_view key,
                                                       const std::optional<AgentBinding>& binding,
                                                       const Exchange& target) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  auto n = std::make_shared<Session>(*s);

  // Only the last user message can be edited, and only as the client last saw it.
  const Exchange* last_user = nullptr;
  for (auto it = n->exchanges.rbegin(); it != n->exchanges.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr || last_user->seq != target.seq ||
      !ContentEquals(*last_user, target.content) || last_user->timestamp != target.timestamp) {
    return base::Unexpected(base::NewError("message changed; reload the session before editing"));
  }
  const int64_t cut = target.seq;

  VELNOR_ASSIGN_OR_RETURN(std::string log_path, internal::ExchangePath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::string aux_path, internal::AuxPath(root_, key));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditReadAux));
  VELNOR_ASSIGN_OR_RETURN(std::vector<ExchangeAux> aux, LoadExchangeAuxEntriesLocked(key, 0));

  std::string full_history, kept_history, full_aux, kept_aux;
  for (const auto& ex : n->exchanges) {
    std::string line = ExchangeLine(ex) + "\n";
    full_history += line;
    if (ex.seq < cut) kept_history += line;
  }
  for (const auto& rec : aux) {
    std::string line = ExchangeAuxLine(rec) + "\n";
    full_aux += line;
    if (rec.seq < cut) kept_aux += line;
  }

  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string k(key);
  // The journal is written on its own, before the transaction: from here on, whatever happens,
  // the next lookup of the session puts the old logs back unless the commit deletes the row.
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditJournal));
  VELNOR_RETURN_IF_ERROR(db->Exec(
      ctx, "INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, ?)",
      {k, internal::Blob{full_history}, internal::Blob{full_aux}}));

  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditBegin));
  VELNOR_RETURN_IF_ERROR(db->Begin(ctx));
  internal::Tx tx(db);
  const base::Time now = now_();

  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditUpdateSession));
  VELNOR_RETURN_IF_ERROR(db->Exec(ctx,
                                  "UPDATE sessions SET history_revision = history_revision + 1, "
                                  "last_context_window_total_tokens = 0, "
                                  "last_context_window_model_context_window = 0, updated_at = ? "
                                  "WHERE key = ?",
                                  {internal::TimeText(now), k}));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditDeleteBindings));
  VELNOR_RETURN_IF_ERROR(
      db->Exec(ctx, "DELETE FROM session_agent_bindings WHERE session_key = ?", {k}));
  if (binding) {
    VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditInsertBinding));
    VELNOR_RETURN_IF_ERROR(
        db->Exec(ctx, internal::kUpsertBindingSQL,
                 {k, binding->agent, binding->agent_session_id, binding->agent_ctx_seq}));
  }

  // The auxiliary log goes first: failing there, the exchange log is still untouched and the
  // journal row alone (restoring the same content) is left for the next lookup.
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditWriteAux));
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollow(root_, aux_path, kept_aux));

  // From here the files have changed: a failure rolls the transaction back and restores them.
  auto rollback = [&](base::Error e) -> base::Result<SessionPtr> {
    db->Rollback();
    auto recovered = RecoverHistoryEditLocked(key);
    if (!recovered) return base::Unexpected(base::Join(e, recovered.error()));
    return base::Unexpected(e);
  };
  auto step = [&](std::string_view name, auto&& fn) -> base::Status {
    VELNOR_RETURN_IF_ERROR(FaultLocked(name));
    return fn();
  };
  if (auto st = step(internal::kStepEditWriteHistory,
                     [&] {
                       NoteExchangeLogWriteLocked(key);
                       return internal::WriteMetaFileNoFollow(root_, log_path, kept_history);
                     });
      !st) {
    return rollback(st.error());
  }
  if (auto st = step(internal::kStepEditDeleteJournal,
                     [&] {
                       return db->Exec(
                           ctx, "DELETE FROM session_edit_journal WHERE session_key = ?", {k});
                     });
      !st) {
    return rollback(st.error());
  }
  if (auto st = step(internal::kStepEditCommit, [&] { return tx.Commit(ctx); }); !st) {
    return rollback(base::Errorf("commit edited history: %w", st.error()));
  }

  std::vector<Exchange> kept;
  bool texts_in_old_log = false;
  for (const auto& ex : n->exchanges) {
    if (ex.seq >= cut) continue;
    kept.push_back(ex);
    texts_in_old_log = texts_in_old_log || ex.content_in_log != nullptr;
  }
  n->exchanges = std::move(kept);
  n->agent_ctx_seq.clear();
  if (binding && !base::TrimSpace(binding->agent).empty()) {
    n->agent_ctx_seq[binding->agent] = binding->agent_ctx_seq;
  }
  n->last_context_window = {};
  n->history_revision += 1;
  n->updated_at = now;
  if (texts_in_old_log) {
    // Its long texts still read from the replaced log, which stays on disk while anything
    // holds them: the cache lets the record go, and the next read finds them in the new log.
    sessions_.erase(k);
  } else {
    sessions_[k] = n;
  }
  pending_tool_calls_.erase(std::string(base::TrimSpace(key)));
  return n;
}

}  // namespace velnor::session
