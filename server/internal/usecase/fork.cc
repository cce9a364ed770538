// Session fork: a new chat session holding the history up to one agent reply, bound to a fork
// of the agent's own conversation cut at that reply (a new, empty agent session for ACP agents).
#include <boost/json.hpp>

#include <map>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace json = boost::json;
namespace types = agent::types;

namespace internal {

// Accepts both spellings of the role, whatever their case or surrounding blanks.
bool IsAgentExchangeRole(std::string_view role) {
  std::string r = base::ToLower(base::TrimSpace(role));
  return r == "agent" || r == "assistant";
}

bool IsACPAgent(const agent::Pool* pool, const std::string& agent) {
  return AgentProtocol(pool, agent) == agent::kProtocolACP;
}

// Finds the exchange with this seq and its place, counted from 1, among the replies of the same
// agent; the agent's own history knows turns but not our seqs. With claude replying at 2 and 6 and
// codex at 4, seq 6 gives turn 2, because codex's reply is skipped. The exchange is returned as a
// copy, so the result does not depend on the session staying alive.
base::Result<ForkTarget> ResolveForkTarget(const session::Session* s, int64_t seq) {
  if (s == nullptr) return base::Unexpected(base::NewError("session required"));
  const session::Exchange* target = nullptr;
  for (const auto& ex : s->exchanges) {
    if (ex.seq == seq) {
      target = &ex;
      break;
    }
  }
  if (target == nullptr) return base::Unexpected(base::NewError("message not found"));
  if (!IsAgentExchangeRole(target->role)) {
    return base::Unexpected(base::NewError("fork target must be an agent message"));
  }
  std::string agent = base::Trimmed(target->agent);
  // May still be empty after this; the loop below then counts the replies of every agent.
  if (agent.empty()) agent = base::Trimmed(session::InferAgentFromSession(s));
  int count = 0;
  for (const auto& ex : s->exchanges) {
    // Relies on exchanges being in ascending seq order: the first later one ends the count.
    if (ex.seq > target->seq) break;
    // Compares addresses, so the target itself counts without another look at its agent.
    if (&ex == target) {
      ++count;
      break;
    }
    if (!IsAgentExchangeRole(ex.role)) continue;
    const std::string own = base::Trimmed(ex.agent);
    // A reply with no agent recorded counts as one of the target's agent.
    if (agent.empty() || own.empty() || own == agent) ++count;
  }
  if (count == 0) return base::Unexpected(base::NewError("agent turn not found"));
  return ForkTarget{.turn_index = count, .exchange = *target};
}

// The model recorded with the reply wins; the session's own model is used only when the reply has
// none, and the result may be empty.
std::string ResolveForkModel(const session::Session& s, const session::Exchange& target) {
  if (std::string m = base::Trimmed(target.model); !m.empty()) return m;
  return base::Trimmed(s.model);
}

// A session "Fix a" forked at seq 4 becomes "Fix a#4", and one without a name "Fork#4". The limit
// of 80 applies to the whole name, suffix included.
std::string BuildForkSessionName(const session::Session& s, int64_t seq) {
  std::string base_name = base::Trimmed(s.name);
  if (base_name.empty()) base_name = "Fork";
  std::string name = seq > 0 ? base_name + "#" + std::to_string(seq) : base_name;
  return std::string(base::TruncateRunes(name, 80));
}

// Copies the exchanges up to and including seq in one batch, then their auxiliary records under
// the new numbers, and returns how many exchanges were stored. The steps are not undone here on
// failure: the caller deletes the fork.
base::Result<int64_t> CopyForkHistory(const base::Context& ctx, session::Manager* store,
                                      const session::Session* source, const session::Session* fork,
                                      int64_t seq, const std::string& agent) {
  if (store == nullptr || source == nullptr || fork == nullptr) {
    return base::Unexpected(base::NewError("session required"));
  }
  std::vector<session::TimedExchangeInput> batch;
  // Runs parallel to batch: the seq returned at index i belongs to source_seqs[i], so both must be
  // filled together.
  std::vector<int64_t> source_seqs;
  for (const auto& ex : source->exchanges) {
    if (ex.seq <= 0 || ex.seq > seq) continue;
    std::string own = base::Trimmed(ex.agent);
    // A long text goes from the source's log to the fork's in pieces.
    batch.push_back({.in = {.role = ex.role,
                            .content = ex.content,
                            .long_content = ex.content_in_log,
                            .agent = own.empty() ? base::Trimmed(agent) : own,
                            .mode = ex.mode,
                            .effort = ex.effort,
                            .fast_service = ex.fast_service,
                            .model_display_name = ex.model_display_name,
                            .token_usage = ex.token_usage},
                     .at = ex.timestamp});
    source_seqs.push_back(ex.seq);
  }
  VELNOR_ASSIGN_OR_RETURN(std::vector<int64_t> seqs,
                          store->AddExchangesForAgentAt(ctx, fork->key, batch));
  std::map<int64_t, int64_t> renumbered;
  int64_t copied = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    // An exchange without a positive new seq is neither counted nor mapped, so its auxiliary
    // records are left behind too.
    if (seqs[i] <= 0) continue;
    renumbered[source_seqs[i]] = seqs[i];
    ++copied;
  }
  VELNOR_ASSIGN_OR_RETURN(session::AuxBySeq records, store->GetExchangeAux(ctx, source->key, 0));
  std::vector<session::ExchangeAux> aux;
  // Moves each record to its exchange's number in the fork. If source seqs 2 and 5 became 1 and 2,
  // the records of 5 go to 2; those of exchanges after the fork point have no entry in the map and
  // are skipped.
  for (const auto& [old_seq, recs] : records) {
    auto it = renumbered.find(old_seq);
    if (it == renumbered.end()) continue;
    for (session::ExchangeAux rec : recs) {
      rec.seq = it->second;
      aux.push_back(std::move(rec));
    }
  }
  VELNOR_RETURN_IF_ERROR(store->AddExchangeAuxBatch(ctx, fork->key, aux));
  return copied;
}

}  // namespace internal

// Works in two phases. Everything that can be checked or resolved without writing comes first: the
// target reply, its agent, the binding and the fork point. Only then is the session created,
// marked unfinished, and filled, opened at the agent, bound and finished, with undo after each
// failing step. New checks belong before Create, where a failure leaves nothing to remove.
base::Result<session::SessionPtr> Service::ForkSession(const base::Context& ctx,
                                                       const std::string& root_id,
                                                       const std::string& session_key, int64_t seq,
                                                       bool independent) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  const std::string key = base::Trimmed(session_key);
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  if (seq < 1) return base::Unexpected(base::NewError("seq required"));
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr source, store->Get(ctx, key));
  VELNOR_ASSIGN_OR_RETURN(internal::ForkTarget target,
                          internal::ResolveForkTarget(source.get(), seq));
  // Must choose the agent just as ResolveForkTarget does, since turn_index counts that agent's
  // replies and is applied to the conversation bound to it.
  std::string agent = base::Trimmed(target.exchange.agent);
  if (agent.empty()) agent = base::Trimmed(session::InferAgentFromSession(source.get()));
  if (agent.empty()) return base::Unexpected(base::NewError("agent not found for fork target"));
  VELNOR_ASSIGN_OR_RETURN(std::optional<session::AgentBinding> binding,
                          store->FindAgentBinding(ctx, source->key, agent));
  // Required for ACP agents too, although their fork opens a new session: the source record below
  // carries this id.
  if (!binding || base::Trimmed(binding->agent_session_id).empty()) {
    return base::Unexpected(base::NewError("agent session binding not found"));
  }
  agent::Pool* pool = registry_->GetAgentPool();
  if (pool == nullptr) return base::Unexpected(kErrAgentPoolNotConfigured);
  const bool acp = internal::IsACPAgent(pool, agent);

  types::ResolveForkPointOutput fork_point;
  // For an ACP agent the fork point keeps its default value, and the agent starts without the
  // earlier conversation.
  if (!acp) {
    VELNOR_ASSIGN_OR_RETURN(auto importer, ResolveExternalSessionImporter(agent));
    // The resolver is the importer seen through another interface and is not owned separately, so
    // the importer has to live until the call below is done. Importers need not implement it.
    auto* resolver = dynamic_cast<types::ForkPointResolver*>(importer.get());
    if (resolver == nullptr) {
      return base::Unexpected(base::NewError("agent does not support fork point resolution"));
    }
    VELNOR_ASSIGN_OR_RETURN(fork_point, resolver->ResolveForkPointByAgentTurnIndex(
                                            ctx, {.root_path = root.root_path,
                                                  .agent_session_id = binding->agent_session_id,
                                                  .agent_turn_index = target.turn_index}));
  }

  // Keys in sorted order, as the record is written everywhere.
  const std::string record = base::json::Write(json::object{
      {"agent", agent},
      {"agent_session_id", binding->agent_session_id},
      {"seq", target.exchange.seq},
      {"session_key", source->key},
      {"type", "fork"},
  });
  // An independent fork has no parent key, but its source record still names the session and seq
  // it came from. The unfinished mark is what lets the store clean up after a kill.
  VELNOR_ASSIGN_OR_RETURN(
      session::SessionPtr created,
      store->Create(ctx, {.type = "chat",
                          .parent_session_key = independent ? "" : source->key,
                          .source = record,
                          .agent = agent,
                          .model = internal::ResolveForkModel(*source, target.exchange),
                          .plan_mode = source->plan_mode,
                          .name = internal::BuildForkSessionName(*source, target.exchange.seq),
                          .unfinished = true}));
  // Until the binding is stored every failure removes the new session again; a kill before
  // then leaves it marked unfinished, and the store removes it when it next opens.
  auto undo = [&](const base::Error& err) -> base::Result<session::SessionPtr> {
    (void)store->Delete(ctx, created->key);
    // The result of the deletion is ignored, so the caller sees the error that stopped the fork.
    return base::Unexpected(err);
  };
  auto copied = internal::CopyForkHistory(ctx, store.get(), source.get(), created.get(),
                                          target.exchange.seq, agent);
  if (!copied) return undo(copied.error());
  // Records how much of the fork's history the agent already has. A conversation cut at the reply
  // holds what was copied, so four copied exchanges give 4; a new ACP session has seen nothing and
  // gets 0.
  const int64_t agent_ctx_seq = acp ? 0 : *copied;
  // The pool key is built from the new session's key, so the fork gets an entry of its own and
  // does not share the source's. Mode, effort and service come from the chosen reply, not from the
  // session's present settings.
  const agent::OpenSessionInput open{
      .session_key = internal::AgentPoolSessionKey(created->key, agent),
      .agent_name = agent,
      .model = internal::ResolveForkModel(*source, target.exchange),
      .mode = base::Trimmed(target.exchange.mode),
      .effort = base::Trimmed(target.exchange.effort),
      .fast_service = base::Trimmed(target.exchange.fast_service),
      .plan_mode = source->plan_mode,
      .root_path = root.root_path,
      .agent_ctx_seq = agent_ctx_seq,
      .fork_point = fork_point,
  };
  // The opened session outlives the request: it waits in the pool for the fork's first turn.
  auto opened = pool->GetOrCreate(pool->Context(), open);
  if (!opened) return undo(opened.error());
  const std::string forked_id = base::Trimmed((*opened)->SessionID());
  // Without an id of its own the fork could not be bound to its conversation, so this counts as a
  // failure.
  if (forked_id.empty()) return undo(base::NewError("forked agent session id not found"));
  auto reloaded = store->Get(ctx, created->key);
  if (!reloaded) return undo(reloaded.error());
  // Uses the same agent_ctx_seq as the opening above, so that the stored state and the opened
  // session agree on what the agent has seen.
  auto bound = store->UpdateAgentState(ctx, created->key, agent, agent_ctx_seq, forked_id);
  if (!bound) return undo(bound.error());
  // Comes last, once history and binding are stored; earlier, a kill could leave an incomplete
  // fork that looks finished.
  if (auto finished = store->FinishCreate(ctx, created->key); !finished) {
    return undo(finished.error());
  }

  // Read again to return the session as stored, with its history and binding. There is no undo
  // from here on: the fork is complete, and a failed read returns its error but leaves the session
  // in place.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr done, store->Get(ctx, created->key));
  base::Logf(
      "[session/fork] done root=%s parent=%s child=%s agent=%s seq=%d turn=%d "
      "source_agent_session=%s fork_agent_session=%s",
      base::Trimmed(root_id), source->key, done->key, agent, target.exchange.seq, target.turn_index,
      binding->agent_session_id, forked_id);
  return done;
}

}  // namespace velnor::usecase
