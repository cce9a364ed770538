// Agent bindings: the link of a session to an agent's own conversation (its id and how much of
// the session it has seen) and, for imported sessions, the import cursor.
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;

namespace internal {

// SelectBindings builds each of its queries from this list, so every row handed to
// ScanAgentBinding has the same columns in the same order. Change the list and ScanAgentBinding
// together.
const char* const kBindingColumns =
    "session_key, agent, agent_session_id, agent_ctx_seq, external_source_path, "
    "external_source_offset, external_source_mtime_ns";

// The conflict target needs a unique key on (session_key, agent), which gives a session at most
// one binding per agent. A second write for the same pair replaces the agent's session id and
// position with the values of the rejected insert, which SQL exposes as "excluded".
const char* const kUpsertBindingSQL =
    "INSERT INTO session_agent_bindings (session_key, agent, agent_session_id, agent_ctx_seq) "
    "VALUES (?, ?, ?, ?) "
    "ON CONFLICT(session_key, agent) DO UPDATE SET "
    "agent_session_id = excluded.agent_session_id, agent_ctx_seq = excluded.agent_ctx_seq";

// The tail is glued directly to the table name, so it must start with a space, as in " WHERE agent
// = ?". It becomes part of the SQL text; values belong in args, in the order of the question
// marks. No match gives an empty vector, not an error.
base::Result<std::vector<AgentBinding>> SelectBindings(Db& db, std::string_view tail,
                                                       const std::vector<Value>& args) {
  VELNOR_ASSIGN_OR_RETURN(Stmt rows,
                          db.Query(std::string("SELECT ") + kBindingColumns +
                                       " FROM session_agent_bindings" + std::string(tail),
                                   args));
  std::vector<AgentBinding> out;
  while (true) {
    // A failure midway returns the error and drops the rows gathered so far, so callers don't see
    // a partial list.
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    out.push_back(ScanAgentBinding(rows));
  }
  return out;
}

// Merges stored positions into the session's per-agent map. A stored position overwrites the entry
// for its agent, while agents without a binding keep what they had. If an agent appears twice, the
// later element wins.
void ApplyBindings(Session* s, const std::vector<AgentBinding>& bindings) {
  for (const auto& b : bindings) {
    if (!base::TrimSpace(b.agent).empty()) s->agent_ctx_seq[b.agent] = b.agent_ctx_seq;
  }
}

}  // namespace internal

namespace {
base::Error Required(const char* what) { return base::NewError(what); }
// Takes the vector by value so that the first element can be moved out instead of copied. An empty
// result becomes nullopt, which lets callers tell "no binding" from a failed query.
std::optional<AgentBinding> FirstOf(std::vector<AgentBinding> found) {
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}
}  // namespace

// The caller must hold mu_ and have rejected blank keys, since nothing is checked here. Text is
// trimmed before it is stored, which is why the lookups trim their arguments too. Positions below
// 1 are stored as 0: -3 becomes 0, 7 stays 7.
base::Status Manager::UpsertAgentBindingLocked(const AgentBinding& b) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // The cursor is not written here: a new row starts without one, an existing row keeps its own.
  return db->Exec(
      internal::kUpsertBindingSQL,
      {base::Trimmed(b.session_key), base::Trimmed(b.agent), base::Trimmed(b.agent_session_id),
       b.agent_ctx_seq < 1 ? int64_t{0} : b.agent_ctx_seq});
}

// Records how far an agent has read, first in the database and then in the cache, so a failed
// write returns before the cached record changes. With an agent session id, position 12 ends up in
// both places; position -1 stores 0 in the row and leaves the cached position alone.
base::Status Manager::UpdateAgentState(const base::Context&, std::string_view session_key,
                                       std::string_view agent, int64_t position,
                                       std::string_view agent_session_id) {
  if (base::TrimSpace(session_key).empty()) return base::Unexpected(Required("session required"));
  if (base::TrimSpace(agent).empty()) return base::Unexpected(Required("agent required"));
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr c, GetSessionLocked(session_key, 0));
  // Without the agent's own session id there is nothing to resume: the position lives only in
  // the cached record until the next load.
  if (!base::TrimSpace(agent_session_id).empty()) {
    VELNOR_RETURN_IF_ERROR(
        UpsertAgentBindingLocked(AgentBinding{.session_key = c->key,
                                              .agent = std::string(agent),
                                              .agent_session_id = std::string(agent_session_id),
                                              .agent_ctx_seq = position}));
  }
  if (position >= 0) {
    // The change goes into a copy that then replaces the cached entry, so code still holding the
    // earlier SessionPtr doesn't see its map change underneath it.
    auto next = std::make_shared<Session>(*c);
    next->agent_ctx_seq[std::string(agent)] = position;
    CacheLocked(c->key, std::move(next));
  }
  return {};
}

// Unlike UpdateAgentState, this insists on an agent session id and writes only the row, without
// loading the session or updating its cached position.
base::Status Manager::UpsertAgentBinding(const base::Context&, const AgentBinding& b) {
  if (base::TrimSpace(b.session_key).empty()) {
    return base::Unexpected(Required("session key required"));
  }
  if (base::TrimSpace(b.agent).empty()) return base::Unexpected(Required("agent required"));
  if (base::TrimSpace(b.agent_session_id).empty()) {
    return base::Unexpected(Required("agent session id required"));
  }
  std::lock_guard lock(mu_);
  return UpsertAgentBindingLocked(b);
}

base::Status Manager::UpdateExternalSessionCursor(const base::Context&,
                                                  std::string_view session_key,
                                                  std::string_view agent,
                                                  std::string_view source_path, int64_t offset,
                                                  int64_t mtime_ns) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // A plain UPDATE creates no row, so the binding has to be there before its cursor can be saved.
  // The agent's session id and position are left as they are.
  return db->Exec(
      "UPDATE session_agent_bindings SET external_source_path = ?, external_source_offset = ?, "
      "external_source_mtime_ns = ? WHERE session_key = ? AND agent = ?",
      {base::Trimmed(source_path), offset, mtime_ns, base::Trimmed(session_key),
       base::Trimmed(agent)});
}

// Needs mu_ held by the caller. The pair is the upsert's conflict key, so at most one row can
// match.
base::Result<std::optional<AgentBinding>> Manager::SelectAgentBindingLocked(
    std::string_view key, std::string_view agent) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_ASSIGN_OR_RETURN(std::vector<AgentBinding> found,
                          internal::SelectBindings(*db, " WHERE session_key = ? AND agent = ?",
                                                   {base::Trimmed(key), base::Trimmed(agent)}));
  return FirstOf(std::move(found));
}

// Turns a missing binding into kErrSessionNotFound, for callers that need one to exist. It takes
// no lock itself because FindAgentBinding acquires mu_.
base::Result<AgentBinding> Manager::GetAgentBinding(const base::Context& ctx,
                                                    std::string_view session_key,
                                                    std::string_view agent) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<AgentBinding> b, FindAgentBinding(ctx, session_key, agent));
  if (!b) return base::Unexpected(kErrSessionNotFound);
  return *std::move(b);
}

base::Result<std::optional<AgentBinding>> Manager::FindAgentBinding(const base::Context&,
                                                                    std::string_view session_key,
                                                                    std::string_view agent) {
  if (base::TrimSpace(session_key).empty()) {
    return base::Unexpected(Required("session key required"));
  }
  if (base::TrimSpace(agent).empty()) return base::Unexpected(Required("agent required"));
  std::lock_guard lock(mu_);
  return SelectAgentBindingLocked(session_key, agent);
}

base::Result<std::optional<AgentBinding>> Manager::FindAgentBindingByAgentSession(
    const base::Context&, std::string_view agent, std::string_view agent_session_id) {
  if (base::TrimSpace(agent).empty()) return base::Unexpected(Required("agent required"));
  if (base::TrimSpace(agent_session_id).empty()) {
    return base::Unexpected(Required("agent session id required"));
  }
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // The upsert's key doesn't cover agent_session_id, so several sessions may carry the same one.
  // LIMIT 1 without an ORDER BY then returns one of them, with no promise as to which.
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<AgentBinding> found,
      internal::SelectBindings(*db, " WHERE agent = ? AND agent_session_id = ? LIMIT 1",
                               {base::Trimmed(agent), base::Trimmed(agent_session_id)}));
  return FirstOf(std::move(found));
}

// A blank argument or a failed query comes back as an error, so false means only that the lookup
// ran and found nothing.
base::Result<bool> Manager::HasAgentBinding(const base::Context& ctx, std::string_view agent,
                                            std::string_view agent_session_id) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<AgentBinding> b,
                          FindAgentBindingByAgentSession(ctx, agent, agent_session_id));
  return b.has_value();
}

}  // namespace velnor::session
