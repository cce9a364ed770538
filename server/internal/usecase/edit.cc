// Editing the last user message: interrupting the running turn, checking that the message is
// still the latest one as the client saw it, bringing the agent's conversation back to before
// it, and cutting the stored history before it.
#include <chrono>
#include <mutex>

#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace types = agent::types;

namespace {

// Closes a pool key on every way out.
class PoolKeyCloser {
 public:
  // The pool is borrowed and must outlive this object; the key is kept as a copy, so the caller
  // may reuse its own string.
  PoolKeyCloser(agent::Pool* pool, std::string key) : pool_(pool), key_(std::move(key)) {}
  ~PoolKeyCloser() { pool_->Close(key_); }
  // Not copyable, since a copy would close the same key a second time.
  PoolKeyCloser(const PoolKeyCloser&) = delete;
  PoolKeyCloser& operator=(const PoolKeyCloser&) = delete;

 private:
  agent::Pool* pool_;
  std::string key_;
};

}  // namespace

// Accepts a null session and refuses it like a closed one or one that is not a chat. The exchange
// comes back as a copy, so it stays valid after the session is gone.
base::Result<session::Exchange> ValidateEditTarget(const session::Session* s,
                                                   const EditTarget& target) {
  if (s == nullptr || s->type != "chat" || s->closed_at) {
    return base::Unexpected(base::NewError("editing requires an open chat session"));
  }
  const session::Exchange* last_user = nullptr;
  // Searches from the end, so replies after the message do not hide it: with user 1 and agent 2,
  // it finds 1.
  for (auto it = s->exchanges.rbegin(); it != s->exchanges.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr) return base::Unexpected(base::NewError("user message not found"));
  // A seq of zero or less means that the client gave none; content and timestamp must match in
  // either case.
  const bool seq_ok = target.seq <= 0 || target.seq == last_user->seq;
  if (!seq_ok || !session::ContentEquals(*last_user, target.original_content) ||
      last_user->timestamp != target.original_timestamp) {
    return base::Unexpected(
        base::NewError("only the latest unchanged user message can be edited; reload the session"));
  }
  return *last_user;
}

// Having nothing to interrupt is a success: no registry, no running turn, or a turn that has no
// agent session yet.
base::Status Service::InterruptSessionForEdit(const std::string& root_id, const std::string& key) {
  if (registry_ == nullptr) return {};
  std::optional<internal::ActiveTurn> turn = registry_->Turns()->Get(root_id, key);
  if (!turn) return {};
  // Marked before the session check, so a turn still waiting for its agent session also carries
  // the request.
  internal::MarkCancelAsked(*turn);
  if (!turn->session) return {};
  return turn->session->CancelCurrentTurn();
}

// Works in a fixed order: check the target, prepare the replacement agent session, cut the
// history, then close the old pooled sessions. Errors in the first two stages return before the
// stored history is touched.
base::Result<EditedSession> Service::PrepareEditedSession(const base::Context& ctx,
                                                          const EditTarget& target) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  // Lock order: the send lock, then the sync lock (released first).
  std::shared_ptr<std::mutex> send_lock = registry_->Turns()->SendLock(target.key);
  // The shared pointer is declared before the guard and so keeps the mutex alive until the guard
  // has unlocked it.
  std::lock_guard hold_send(*send_lock);
  std::shared_ptr<std::mutex> sync_lock =
      internal::ExternalSessionSyncLock(target.root_id, target.key);
  std::lock_guard hold_sync(*sync_lock);

  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(target.root_id));
  // Read under both locks; the check and the replacement below work from this one snapshot.
  VELNOR_ASSIGN_OR_RETURN(session::Session snap, store->EditSnapshot(ctx, target.key));
  VELNOR_ASSIGN_OR_RETURN(session::Exchange user, ValidateEditTarget(&snap, target));
  // Messages without an agent name fall back to the agent inferred from the session.
  std::string agent = base::Trimmed(user.agent);
  if (agent.empty()) agent = session::InferAgentFromSession(&snap);
  agent::Pool* pool = registry_->GetAgentPool();
  if (pool == nullptr || agent.empty()) {
    return base::Unexpected(base::NewError("agent unavailable"));
  }
  if (!pool->Config().GetAgent(agent)) {
    return base::Unexpected(base::NewError("agent not configured"));
  }
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(target.root_id));
  std::string work_dir = root.root_path;
  // A related worktree with a path replaces the root's directory, both for finding the fork point
  // and for opening the session.
  if (snap.related_worktree && !snap.related_worktree->path.empty()) {
    work_dir = snap.related_worktree->path;
  }

  const bool acp = internal::IsACPAgent(pool, agent);
  // The "edit-" prefix and the clock in nanoseconds keep this key apart from the conversation's
  // own pool key, so GetOrCreate does not hand back the old session.
  agent::OpenSessionInput open{
      .session_key = "edit-" + snap.key + "-" +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
      .agent_name = agent,
      .model = user.model,
      .mode = user.mode,
      .effort = user.effort,
      .fast_service = acp ? "" : user.fast_service,
      .plan_mode = snap.plan_mode,
      .root_path = work_dir,
  };
  // Stays empty when no earlier reply exists; the history is then cut without a new binding.
  std::optional<session::AgentBinding> replacement;
  // Filled only after an open succeeds; from then on each return, early or not, closes the
  // temporary session.
  std::optional<PoolKeyCloser> temporary;
  if (!acp) {
    // Finds the agent's last reply before the edited message. For user 1, reply 2, user 3, editing
    // 3 gives 2. Replies that name no agent count as this agent's; those of other agents are
    // passed over.
    int64_t previous = 0;
    for (const auto& ex : snap.exchanges) {
      if (ex.seq >= user.seq) continue;
      if (internal::IsAgentExchangeRole(ex.role) && (ex.agent == agent || ex.agent.empty())) {
        previous = ex.seq;
      }
    }
    if (previous > 0) {
      VELNOR_ASSIGN_OR_RETURN(internal::ForkTarget reply,
                              internal::ResolveForkTarget(&snap, previous));
      VELNOR_ASSIGN_OR_RETURN(std::optional<session::AgentBinding> binding,
                              store->FindAgentBinding(ctx, snap.key, agent));
      if (!binding) return base::Unexpected(base::NewError("agent session binding missing"));
      VELNOR_ASSIGN_OR_RETURN(auto importer, ResolveExternalSessionImporter(agent));
      // The raw pointer is valid only as long as importer, which owns the object, stays in scope.
      auto* resolver = dynamic_cast<types::ForkPointResolver*>(importer.get());
      if (resolver == nullptr) {
        return base::Unexpected(base::NewError("agent does not support fork points"));
      }
      // Must be set before GetOrCreate, which reads it from open.
      VELNOR_ASSIGN_OR_RETURN(open.fork_point,
                              resolver->ResolveForkPointByAgentTurnIndex(
                                  ctx, {.root_path = work_dir,
                                        .agent_session_id = binding->agent_session_id,
                                        .agent_turn_index = reply.turn_index}));
      VELNOR_ASSIGN_OR_RETURN(agent::SessionPtr forked, pool->GetOrCreate(ctx, open));
      temporary.emplace(pool, open.session_key);
      // The id is copied out because the binding needs it after the temporary session is closed.
      const std::string id = base::Trimmed(forked->SessionID());
      if (id.empty()) return base::Unexpected(base::NewError("fork returned no session id"));
      replacement =
          session::AgentBinding{.agent = agent, .agent_session_id = id, .agent_ctx_seq = previous};
    }
  } else {
    // For ACP agents no fork point is set: a new session is opened, and its binding leaves
    // agent_ctx_seq at its default.
    VELNOR_ASSIGN_OR_RETURN(agent::SessionPtr fresh, pool->GetOrCreate(ctx, open));
    temporary.emplace(pool, open.session_key);
    const std::string id = base::Trimmed(fresh->SessionID());
    if (id.empty()) return base::Unexpected(base::NewError("new ACP session returned no id"));
    replacement = session::AgentBinding{.agent = agent, .agent_session_id = id};
  }

  // The pooled sessions are closed only after this succeeds, so a failed cut leaves the old
  // conversation's sessions open.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr cut,
                          store->ReplaceHistoryBefore(ctx, snap.key, replacement, user));

  // The pooled sessions of the old conversation are done with.
  for (const auto& [old_agent, seq] : snap.agent_ctx_seq) {
    const std::string pool_key = internal::AgentPoolSessionKey(snap.key, old_agent);
    // The update callback is taken off before the close.
    if (agent::SessionPtr live = pool->Get(pool_key)) live->OnUpdate(nullptr);
    pool->Close(pool_key);
  }
  // The editing agent may be absent from agent_ctx_seq, for example when it was inferred, so its
  // key is closed by name as well.
  pool->Close(internal::AgentPoolSessionKey(snap.key, agent));
  // The caller gets the agent actually used, even where the stored message named none.
  user.agent = agent;
  return EditedSession{.session = std::move(cut), .exchange = std::move(user)};
}

}  // namespace velnor::usecase
