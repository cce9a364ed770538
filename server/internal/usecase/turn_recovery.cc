// What happens when an agent's send fails during a turn (cancellations are normal ends, refusals
// of the account stop the agent's runtime, other failures after reply text are retried with
// "continue"), and the two operations that act on a running turn from outside: cancel and answer.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace internal {

// Sorts the errors of a failed send into cancelled, refused for good and retryable, and acts on
// each. RecoverAgentTurn re-sends on the same agent session until a send succeeds, the attempts
// run out, or the error shows that another try is pointless. The Service methods reach a turn
// through the registry's turn table or the agent pool, since they are called from outside the
// turn. A cancel marks the turn before it touches the agent, so that the failure this causes is
// already known as the cancel's own.
const char kRecoveryMessage[] = "遇到错误，重试中...";

// The error's kind decides first and its text second, because an error that came as plain text
// from an agent carries no kind. The text is lower-cased and searched for substrings: "Request
// Cancelled by user" matches through the bare "cancelled", while the spelling with one l matches
// only after "context " or "turn ". An empty error is not a cancellation.
bool IsCanceledTurnError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::kCanceled)) return true;
  std::string msg = base::ToLower(base::TrimSpace(err.Message()));
  for (std::string_view t :
       {"context canceled", "context cancelled", "turn canceled", "turn cancelled", "cancelled"}) {
    if (msg.find(t) != std::string::npos) return true;
  }
  return false;
}

// Judges by text alone: "Error 429: Too Many Requests" is lower-cased and matches on the first
// entry. New entries must be in lower case, or they can never match. An error without text counts
// as recoverable and is therefore retried.
bool IsNonRecoverableAgentError(const base::Error& err) {
  if (!err) return false;
  std::string msg = base::ToLower(base::TrimSpace(err.Message()));
  if (msg.empty()) return false;
  static constexpr std::array<std::string_view, 10> kTexts = {"429",
                                                              "too many requests",
                                                              "exceeded retry limit",
                                                              "rate limit",
                                                              "ratelimit",
                                                              "usage limit",
                                                              "usagelimitexceeded",
                                                              "remote compaction failed",
                                                              "compact_remote",
                                                              "responsetoomanyfailedattempts"};
  for (auto t : kTexts) {
    if (msg.find(t) != std::string::npos) return true;
  }
  return false;
}

// A zero or negative delay succeeds at once without looking at the context; otherwise the status
// of the sleep is passed on, and a failure there ends the recovery loop.
base::Status WaitForRecoveryDelay(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return {};
  return base::SleepFor(ctx, d);
}

// Works from mild to harsh: ask the session to stop its turn, kill the agent's process, and close
// the session only if no kill succeeded. Failures are only logged, because the caller already has
// the error that matters, given here as cause. Either pointer may be null, and a blank agent name
// skips the kill.
void CancelRuntimeAfterNonRecoverableError(agent::types::Session* s, agent::Pool* pool,
                                           const std::string& agent_name,
                                           const base::Error& cause) {
  std::string agent(base::TrimSpace(agent_name));
  if (s != nullptr) {
    if (auto st = s->CancelCurrentTurn(); !st) {
      base::Logf("[session] turn.cancel_after_non_recoverable.error agent=%s cause=%v err=%v",
                 agent, cause, st.error());
    }
  }
  if (pool != nullptr && !agent.empty()) {
    if (pool->KillAgentProcess(agent).ok) {
      base::Logf("[session] runtime.kill_after_non_recoverable.done agent=%s cause=%v", agent,
                 cause);
      return;
    }
  }
  if (s != nullptr) {
    if (auto st = s->Close(); !st) {
      base::Logf("[session] runtime.close_after_non_recoverable.error agent=%s cause=%v err=%v",
                 agent, cause, st.error());
    }
  }
}

// An agent missing from the configuration takes the narrow path too: only the pool entry under
// pool_key is closed, as killing by name could hit a process that other sessions share. The agent
// name is trimmed for the lookup, the pool key is used as given.
void RestartUnresponsiveAgent(agent::Pool* pool, const std::string& agent_name,
                              const std::string& pool_key) {
  if (pool == nullptr) return;
  const std::string agent(base::TrimSpace(agent_name));
  std::optional<agent::Definition> def = pool->Config().GetAgent(agent);
  // Every Claude Code session has a program of its own; the other kinds share one per agent,
  // and that one has just shown it does not answer.
  if (!def || agent::EffectiveProtocol(*def, agent) == agent::kProtocolClaude) {
    pool->Close(pool_key);
    return;
  }
  (void)pool->KillAgentProcess(agent);
}

// Returns the current session once a "continue" has gone through, otherwise the error that ended
// the loop. The session and manager inputs are only checked for presence here; the sending itself
// goes through in.send and in.current.
base::Result<agent::SessionPtr> RecoverAgentTurn(const Service* svc, const base::Context& ctx,
                                                 const RecoverInput& in) {
  if (svc == nullptr) return base::Unexpected(kErrServicesNotConfigured);
  if (in.session == nullptr) return base::Unexpected(base::NewError("session required"));
  if (in.manager == nullptr) return base::Unexpected(base::NewError("session manager required"));
  if (!in.send) return base::Unexpected(base::NewError("send function required"));
  if (!in.current) return base::Unexpected(base::NewError("current session required"));
  // One arm is a temporary, so the conditional yields a value, and the const reference keeps it
  // alive until the function returns.
  const DelayFunc& delay = svc->options().recovery_delay ? svc->options().recovery_delay
                                                         : DelayFunc(WaitForRecoveryDelay);
  const std::string action = "continue";
  base::Error last;
  for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
    // The first attempt goes out at once and waits lie only between attempts: with three attempts
    // the order is send, wait, send, wait, send.
    if (attempt > 1) {
      base::Logf("[session/recovery] wait root=%s session=%s agent=%s attempt=%d/%d delay=%s",
                 in.root_id, in.session_key, in.agent, attempt, kRecoveryAttempts,
                 base::DurationString(kRecoveryDelay));
      // When the wait fails, its error is returned in place of the send error before it, so a
      // cancel during the wait reaches the caller as such.
      if (auto st = delay(ctx, kRecoveryDelay); !st) return base::Unexpected(st.error());
    }
    base::Logf("[session/recovery] send.start root=%s session=%s agent=%s attempt=%d/%d action=%s",
               in.root_id, in.session_key, in.agent, attempt, kRecoveryAttempts, action);
    auto st = in.send(ctx, in.current.get(), action);
    if (st) {
      base::Logf("[session/recovery] send.done root=%s session=%s agent=%s attempt=%d/%d action=%s",
                 in.root_id, in.session_key, in.agent, attempt, kRecoveryAttempts, action);
      return in.current;
    }
    last = st.error();
    // The context is asked as well, since a send broken off by its end may report an error whose
    // text says nothing of a cancel.
    if (IsCanceledTurnError(last) || ctx.Done()) return base::Unexpected(last);
    // Nothing is left on this session to answer a retry.
    if (base::Is(last, agent::types::kErrAgentGone) ||
        base::Is(last, agent::types::kErrNotLoggedIn)) {
      return base::Unexpected(last);
    }
    // A limit would meet the next "continue" just the same, so the remaining attempts are not
    // spent on it.
    if (IsNonRecoverableAgentError(last)) {
      base::Logf(
          "[session/recovery] send.non_recoverable root=%s session=%s agent=%s attempt=%d/%d "
          "action=%s err=%v",
          in.root_id, in.session_key, in.agent, attempt, kRecoveryAttempts, action, last);
      return base::Unexpected(last);
    }
    base::Logf(
        "[session/recovery] send.failed root=%s session=%s agent=%s attempt=%d/%d action=%s "
        "err=%v",
        in.root_id, in.session_key, in.agent, attempt, kRecoveryAttempts, action, last);
  }
  return base::Unexpected(last);
}

}  // namespace internal

bool IsCanceledTurn(const base::Error& err) { return internal::IsCanceledTurnError(err); }

base::Status Service::CancelSessionTurn(const base::Context& ctx, const std::string& root_id,
                                        const std::string& session_key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  std::string key(base::TrimSpace(session_key));
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  // Transient keys skip the session store and are looked up in the turn table as they are. Here
  // the context is cancelled and the agent is asked to stop as well, and a refusal by the agent is
  // only logged.
  if (key.starts_with("transient-")) {
    auto turn = registry_->Turns()->Get(root_id, key);
    // No running turn means there is nothing left to stop, which counts as success; a cancel that
    // comes late or twice does no harm.
    if (!turn) return {};
    internal::MarkCancelAsked(*turn);
    if (turn->cancel) turn->cancel();
    if (turn->session) {
      if (auto st = turn->session->CancelCurrentTurn(); !st) {
        base::Logf("[session] turn.cancel.error root=%s session=%s err=%v", root_id, key,
                   st.error());
      }
    }
    return {};
  }
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
  auto turn = registry_->Turns()->Get(root_id, s->key);
  if (!turn) return {};
  // Get hands out a copy of the table's entry, but its flag and send counter are shared pointers,
  // so the copy still speaks for the running turn.
  internal::MarkCancelAsked(*turn);
  // The turn has no agent session yet, so ending its context is the only way to stop it.
  if (!turn->session) {
    if (turn->cancel) turn->cancel();
    return {};
  }
  // Between sends (the prompt is being built, or a retry waits) no agent turn runs that the
  // agent could stop: the turn itself ends, as cancelled.
  const bool idle = turn->sends && turn->sends->load() == 0;
  // The agent ends its turn itself; the turn then stores its partial reply as usual.
  if (auto st = turn->session->CancelCurrentTurn(); !st) {
    base::Logf("[session] turn.cancel.error root=%s session=%s err=%v", root_id, s->key,
               st.error());
    // The agent could not be asked, so the context is ended instead. The caller still gets the
    // agent's error, although the turn has been told to stop.
    if (turn->cancel) turn->cancel();
    return st;
  }
  // The counter was read before the agent was asked, so a send that finishes in between is not
  // taken for an idle turn. A turn without a counter is never idle here and is left to the agent.
  if (idle && turn->cancel) turn->cancel();
  // An agent that never confirms must not keep the turn running: the turn ends itself a while
  // later.
  if (turn->cancel_requested) turn->cancel_requested();
  return {};
}

// Finds the live agent session first, then records the answer in the store, then hands it to the
// agent. In this order a question is not marked answered when no session is there to receive it.
base::Status Service::AnswerQuestion(const base::Context& ctx, const std::string& root_id,
                                     const std::string& session_key, const std::string& agent_name,
                                     const std::string& tool_use_id,
                                     const std::map<std::string, std::string>& answers) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  std::string key(base::TrimSpace(session_key));
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  std::string agent(base::TrimSpace(agent_name));
  if (agent.empty()) {
    // The stored session is read only when the caller named no agent; the name is needed because
    // the pool keys its sessions by session key and agent together.
    VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
    agent = std::string(base::TrimSpace(session::InferAgentFromSession(s.get())));
  }
  if (agent.empty()) return base::Unexpected(base::NewError("agent required"));
  agent::Pool* pool = registry_->GetAgentPool();
  if (pool == nullptr) return base::Unexpected(base::NewError("agent pool unavailable"));
  agent::SessionPtr live = pool->Get(internal::AgentPoolSessionKey(key, agent));
  if (!live) return base::Unexpected(base::NewError("agent session not found"));
  std::string id(base::TrimSpace(tool_use_id));
  // If the store refuses the mark, the agent is not given the answer and goes on waiting.
  VELNOR_RETURN_IF_ERROR(
      store->MarkPendingAskUserAnswered(ctx, key, id, answers, base::Time::Now()));
  return live->AnswerQuestion(ctx,
                              agent::types::AskUserAnswer{.tool_use_id = id, .answers = answers});
}

}  // namespace velnor::usecase
