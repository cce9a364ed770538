// Small changes of one session's metadata, deleting a session with its logs, and the settings
// inferred from a session's exchanges.
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;

namespace {

std::string Trimmed(std::string_view v) { return std::string(base::TrimSpace(v)); }

bool BlankKey(const Session* s) { return s == nullptr || base::TrimSpace(s->key).empty(); }

base::Error SessionRequired() { return base::NewError("session required"); }

}  // namespace

// ---- delete ----

base::Status Manager::Delete(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  return DeleteSessionLocked(key);
}

base::Status Manager::DeleteSessionLocked(std::string_view key) {
  if (base::TrimSpace(key).empty()) {
    return base::Unexpected(base::NewError("session key required"));
  }
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string k(key);
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt st, db->Query("DELETE FROM sessions WHERE key = ?", {k}));
    VELNOR_RETURN_IF_ERROR(st.Run());
    if (st.Changes() == 0) return base::Unexpected(kErrSessionNotFound);
  }
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM session_agent_bindings WHERE session_key = ?", {k}));
  // An interrupted edit's journal must go too: left behind, it would restore the old logs over
  // a later session created under the same key.
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM session_edit_journal WHERE session_key = ?", {k}));
  sessions_.erase(k);

  for (auto path_of : {&internal::ExchangePath, &internal::AuxPath}) {
    VELNOR_ASSIGN_OR_RETURN(std::string rel, path_of(root_, key));
    VELNOR_RETURN_IF_ERROR(root_.EnsureMetaDir());
    VELNOR_ASSIGN_OR_RETURN(std::string abs, root_.ResolveMetaPath(rel));
    auto removed = base::RemoveFile(abs);
    if (!removed && !base::IsNotExist(removed.error())) return removed;
  }
  return {};
}

// ---- parent links ----

base::Status Manager::DetachChildren(const base::Context& ctx, std::string_view parent_key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string parent = Trimmed(parent_key);
  VELNOR_RETURN_IF_ERROR(
      db->Exec(ctx,
               "UPDATE sessions SET parent_session_key = '', parent_tool_call_id = '' "
               "WHERE parent_session_key = ?",
               {parent}));
  for (auto& [k, s] : sessions_) {
    if (s->parent_session_key == parent) {
      s->parent_session_key.clear();
      s->parent_tool_call_id.clear();
    }
  }
  return {};
}

base::Result<SessionPtr> Manager::Detach(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  if (s->parent_session_key.empty() && s->parent_tool_call_id.empty()) return s;
  // The change goes to a copy first, so that a failed write leaves the cached record as stored.
  Session copy = *s;
  copy.parent_session_key.clear();
  copy.parent_tool_call_id.clear();
  copy.updated_at = now_();
  VELNOR_RETURN_IF_ERROR(UpsertSessionMetaLocked(&copy));
  s->parent_session_key.clear();
  s->parent_tool_call_id.clear();
  s->updated_at = copy.updated_at;
  return s;
}

// ---- name and pin ----

base::Result<SessionPtr> Manager::Rename(const base::Context&, std::string_view key,
                                         std::string_view name) {
  const std::string n = Trimmed(name);
  if (n.empty()) return base::Unexpected(base::NewError("session name required"));
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  if (s->name == n) return s;
  s->name = n;
  s->updated_at = now_();
  VELNOR_RETURN_IF_ERROR(UpsertSessionMetaLocked(s.get()));
  return s;
}

base::Result<SessionPtr> Manager::SetPinned(const base::Context&, std::string_view key,
                                            bool pinned) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  if (pinned == s->pinned_at.has_value()) return s;
  if (pinned) {
    s->pinned_at = now_();
  } else {
    s->pinned_at.reset();
  }
  VELNOR_RETURN_IF_ERROR(UpsertSessionMetaLocked(s.get()));
  return s;
}

// ---- settings ----

base::Status Manager::UpdateModel(const base::Context&, Session* caller, std::string_view model) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(caller->key, 0));
  const std::string m = Trimmed(model);
  if (s->model == m) return {};
  s->model = m;
  s->updated_at = now_();
  return UpsertSessionMetaLocked(s.get());
}

base::Status Manager::UpdateShell(const base::Context&, Session* caller, std::string_view shell) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(caller->key, 0));
  const std::string sh = Trimmed(shell);
  if (s->shell == sh) return {};
  s->shell = sh;
  s->updated_at = now_();
  caller->shell = sh;
  caller->updated_at = s->updated_at;
  return UpsertSessionMetaLocked(s.get());
}

base::Status Manager::UpdatePlanMode(const base::Context&, Session* caller, bool on) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(caller->key, 0));
  if (s->plan_mode == on) {
    caller->plan_mode = on;
    return {};
  }
  s->plan_mode = on;
  s->updated_at = now_();
  caller->plan_mode = on;
  caller->updated_at = s->updated_at;
  return UpsertSessionMetaLocked(s.get());
}

base::Status Manager::UpdateLastContextWindow(const base::Context&, Session* caller,
                                              const agent::types::ContextWindow& window) {
  if (BlankKey(caller)) return base::Unexpected(SessionRequired());
  if (window.total_tokens <= 0 || window.model_context_window <= 0) return {};
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(caller->key, 0));
  if (s->last_context_window.total_tokens == window.total_tokens &&
      s->last_context_window.model_context_window == window.model_context_window) {
    caller->last_context_window = s->last_context_window;
    return {};
  }
  s->last_context_window.total_tokens = window.total_tokens;
  s->last_context_window.model_context_window = window.model_context_window;
  caller->last_context_window = s->last_context_window;
  return UpsertSessionMetaLocked(s.get());
}

// ---- inference ----

std::string InferAgentFromSession(const Session* s) {
  if (s == nullptr) return "";
  for (auto it = s->exchanges.rbegin(); it != s->exchanges.rend(); ++it) {
    std::string_view agent = base::TrimSpace(it->agent);
    if (!agent.empty()) return std::string(agent);
  }
  if (s->agent_ctx_seq.size() == 1) return s->agent_ctx_seq.begin()->first;
  return "";
}

std::string InferEffortFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return Trimmed(s->exchanges.back().effort);
}

std::string InferFastServiceFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return Trimmed(s->exchanges.back().fast_service);
}

std::string InferModeFromSession(const Session* s) {
  if (s == nullptr || s->exchanges.empty()) return "";
  return Trimmed(s->exchanges.back().mode);
}

}  // namespace velnor::session
