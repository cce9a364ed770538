// Small changes of one session's metadata, deleting a session with its logs, and the settings
// inferred from a session's exchanges.
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/list_index.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;

namespace {

bool BlankKey(const Session* s) { return s == nullptr || base::TrimSpace(s->key).empty(); }

base::Error SessionRequired() { return base::NewError("session required"); }

}  // namespace

// ---- delete ----

base::Status Manager::Delete(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  return DeleteSessionLocked(key);
}

// Deletes in three stages: the rows in one transaction, then what memory holds for the session,
// then the two log files. The files come last because their removal cannot be rolled back; a
// transaction that fails therefore leaves the logs in place beside the row. The caller must hold
// mu_.
base::Status Manager::DeleteSessionLocked(std::string_view key) {
  if (base::TrimSpace(key).empty()) {
    return base::Unexpected(base::NewError("session key required"));
  }
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string k(key);
  // The row and what hangs off it go together: a failure half-way would leave bindings and
  // logs that no later delete can reach, since the row is what it looks for.
  const internal::ListIndex::Pending pending = list_index_->Prepare(*db, k);
  VELNOR_RETURN_IF_ERROR(db->Begin(true));
  // Made only once Begin has succeeded. A return before Commit destroys it, which rolls back the
  // rows deleted so far.
  internal::Tx tx(db);
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt st, db->Query("DELETE FROM sessions WHERE key = ?", {k}));
    VELNOR_RETURN_IF_ERROR(st.Run());
    if (st.Changes() == 0) return base::Unexpected(kErrSessionNotFound);
  }
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepDeleteBindings));
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM session_agent_bindings WHERE session_key = ?", {k}));
  // An interrupted edit's journal must go too: left behind, it would restore the old logs over
  // a later session created under the same key.
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM session_edit_journal WHERE session_key = ?", {k}));
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM session_unfinished WHERE session_key = ?", {k}));
  VELNOR_RETURN_IF_ERROR(tx.Commit());
  // Memory follows only after the commit. If the list index or the cache were changed earlier, a
  // failed transaction would leave them without a session that is still stored.
  list_index_->Commit(*db, pending, std::nullopt);
  UncacheLocked(k);
  unfinished_here_.erase(k);
  NoteExchangeLogWriteLocked(k);

  for (auto path_of : {&internal::ExchangePath, &internal::AuxPath}) {
    VELNOR_ASSIGN_OR_RETURN(std::string rel, path_of(root_, key));
    VELNOR_RETURN_IF_ERROR(root_.EnsureMetaDir());
    auto removed = internal::RemoveMetaFileNoFollow(root_, rel);
    // A missing file is no error, since a session need not have an auxiliary log. Any other
    // failure is returned at once.
    if (!removed && !base::IsNotExist(removed.error())) return removed;
  }
  return {};
}

// ---- parent links ----

base::Status Manager::DetachChildren(const base::Context& ctx, std::string_view parent_key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string parent = base::Trimmed(parent_key);
  // One statement detaches all children in the database, including those not loaded in sessions_.
  // It runs before the loop, so that on an error or a cancelled ctx the cached records still match
  // their rows.
  VELNOR_RETURN_IF_ERROR(
      db->Exec(ctx,
               "UPDATE sessions SET parent_session_key = '', parent_tool_call_id = '' "
               "WHERE parent_session_key = ?",
               {parent}));
  for (auto& [k, s] : sessions_) {
    if (s->parent_session_key != parent) continue;
    // Records in sessions_ are shared with callers, so the change goes into a copy that replaces
    // the old one in the map. updated_at is left alone, unlike in Detach.
    auto detached = std::make_shared<Session>(*s);
    detached->parent_session_key.clear();
    detached->parent_tool_call_id.clear();
    s = std::move(detached);
  }
  return {};
}

// The callback edits the record it is given and returns whether anything changed. For a session
// that has no parent and no tool call id it returns false, and updated_at stays as it was.
base::Result<SessionPtr> Manager::Detach(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  return ChangeSessionLocked(key, [&](Session& n) {
    if (n.parent_session_key.empty() && n.parent_tool_call_id.empty()) return false;
    n.parent_session_key.clear();
    n.parent_tool_call_id.clear();
    n.updated_at = now_();
    return true;
  });
}

// ---- name and pin ----

base::Result<SessionPtr> Manager::Rename(const base::Context&, std::string_view key,
                                         std::string_view name) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::Unexpected(base::NewError("session name required"));
  std::lock_guard lock(mu_);
  return ChangeSessionLocked(key, [&](Session& n) {
    if (n.name == trimmed) return false;
    n.name = trimmed;
    n.updated_at = now_();
    return true;
  });
}

// Has three outcomes: an error, a null record without an error when the current name is not the
// expected one, and otherwise the session's record. Comparing and renaming happen under one hold
// of mu_, so another rename through this manager cannot slip in between.
base::Result<SessionPtr> Manager::RenameIfNameIs(const base::Context&, std::string_view key,
                                                 std::string_view expected, std::string_view name) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::Unexpected(base::NewError("session name required"));
  const std::string want = base::Trimmed(expected);
  std::lock_guard lock(mu_);
  bool matched = false;
  auto changed = ChangeSessionLocked(key, [&](Session& n) {
    if (base::Trimmed(n.name) != want) return false;
    // The flag is needed because the callback returns false in two cases. With current, expected
    // and new name all "a", nothing changes but the names match, so the caller still gets the
    // record.
    matched = true;
    if (n.name == trimmed) return false;
    n.name = trimmed;
    n.updated_at = now_();
    return true;
  });
  if (!changed) return changed;
  if (!matched) return SessionPtr();
  return changed;
}

base::Result<SessionPtr> Manager::SetPinned(const base::Context&, std::string_view key,
                                            bool pinned) {
  std::lock_guard lock(mu_);
  return ChangeSessionLocked(key, [&](Session& n) {
    // Pinning a pinned session returns false here, which keeps the time of the first pin. A pin
    // does not count as an update, so updated_at stays.
    if (pinned == n.pinned_at.has_value()) return false;
    if (pinned) {
      n.pinned_at = now_();
    } else {
      n.pinned_at.reset();
    }
    return true;
  });
}

// ---- settings ----

base::Status Manager::UpdateModel(const base::Context&, Session* caller, std::string_view model) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  const std::string m = base::Trimmed(model);
  std::lock_guard lock(mu_);
  // Only the key is taken from caller. Its own model and updated_at are not brought up to date,
  // unlike in UpdateShell.
  VELNOR_RETURN_IF_ERROR(ChangeSessionLocked(caller->key, [&](Session& n) {
    if (n.model == m) return false;
    n.model = m;
    n.updated_at = now_();
    return true;
  }));
  return {};
}

base::Status Manager::UpdateShell(const base::Context&, Session* caller, std::string_view shell) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  const std::string sh = base::Trimmed(shell);
  bool changed = false;
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, ChangeSessionLocked(caller->key, [&](Session& n) {
                            if (n.shell == sh) return false;
                            n.shell = sh;
                            n.updated_at = now_();
                            return changed = true;
                          }));
  if (changed) {
    caller->shell = s->shell;
    caller->updated_at = s->updated_at;
  }
  return {};
}

// The comparison is with the stored value, not the caller's. If caller says true while the store
// already has false and on is false, nothing changes in the store, but caller is set back to
// false.
base::Status Manager::UpdatePlanMode(const base::Context&, Session* caller, bool on) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  bool changed = false;
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, ChangeSessionLocked(caller->key, [&](Session& n) {
                            if (n.plan_mode == on) return false;
                            n.plan_mode = on;
                            n.updated_at = now_();
                            return changed = true;
                          }));
  caller->plan_mode = s->plan_mode;  // also when unchanged
  if (changed) caller->updated_at = s->updated_at;
  return {};
}

base::Status Manager::UpdateLastContextWindow(const base::Context&, Session* caller,
                                              const agent::types::ContextWindow& window) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  // A window without positive counts is ignored and still reported as success, so {0, 1000} keeps
  // the last known values.
  if (window.total_tokens <= 0 || window.model_context_window <= 0) return {};
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, ChangeSessionLocked(caller->key, [&](Session& n) {
                            auto& w = n.last_context_window;
                            if (w.total_tokens == window.total_tokens &&
                                w.model_context_window == window.model_context_window) {
                              return false;
                            }
                            w.total_tokens = window.total_tokens;
                            w.model_context_window = window.model_context_window;
                            return true;
                          }));
  caller->last_context_window = s->last_context_window;
  return {};
}

// ---- inference ----

std::string InferAgentFromSession(const Session* s) {
  if (s == nullptr) return "";
  for (auto it = s->exchanges.rbegin(); it != s->exchanges.rend(); ++it) {
    std::string_view agent = base::TrimSpace(it->agent);
    if (!agent.empty()) return std::string(agent);
  }
  // With no agent named in the exchanges, a single entry in agent_ctx_seq is unambiguous. With two
  // or more, nothing tells which one is meant, so the result is empty.
  if (s->agent_ctx_seq.size() == 1) return s->agent_ctx_seq.begin()->first;
  return "";
}

// Reads the last exchange only, with no search back as for the agent: "high" followed by an
// exchange without effort gives an empty result. The emptiness test also guards back(), which
// needs at least one element.
std::string InferEffortFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return base::Trimmed(s->exchanges.back().effort);
}

std::string InferFastServiceFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return base::Trimmed(s->exchanges.back().fast_service);
}

std::string InferModeFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return base::Trimmed(s->exchanges.back().mode);
}

}  // namespace velnor::session
