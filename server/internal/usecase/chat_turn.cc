// One chat turn end to end: the user's message becomes a prompt for the session's agent
// session, the agent's events are forwarded while the reply is collected, and when the agent is
// done the two exchanges, the auxiliary records and the agent binding are stored.
#include <mutex>
#include <string>

#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace types = agent::types;
using internal::Defer;

namespace {

// The store's updaters take the caller's record to find the cached one by key; a copy keeps
// the shared record out of reach of the caller's hands.
base::Status updatePlanMode(session::Manager* m, const base::Context& ctx,
                            const session::Session& s, bool on) {
  session::Session copy = s;
  return m->UpdatePlanMode(ctx, &copy, on);
}
base::Status updateModel(session::Manager* m, const base::Context& ctx, const session::Session& s,
                         const std::string& model) {
  session::Session copy = s;
  return m->UpdateModel(ctx, &copy, model);
}
base::Status updateContextWindow(session::Manager* m, const base::Context& ctx,
                                 const session::Session& s, const types::ContextWindow& w) {
  session::Session copy = s;
  return m->UpdateLastContextWindow(ctx, &copy, w);
}

}  // namespace

base::Status Service::SendMessage(const base::Context& ctx, SendMessageInput in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  base::Time user_ts = internal::SendMessageUserTimestamp(base::Time::Now(), in);

  std::shared_ptr<std::mutex> send_lock = internal::GetSessionSendLock(in.key);
  std::lock_guard held(*send_lock);

  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  auto sends = std::make_shared<std::atomic<int>>(0);
  // An agent that ignores a cancel would hold the turn, and the session with it, for good.
  auto unconfirmed_cancel = std::make_shared<std::atomic<bool>>(false);
  auto cancel_deadline = std::make_shared<base::Timer>([cancel, unconfirmed_cancel] {
    unconfirmed_cancel->store(true);
    cancel();
  });
  internal::RegisterActiveTurn(
      in.root_id, in.key, [cancel] { cancel(); }, sends,
      [timer = cancel_deadline] {
        if (!timer->Active()) (void)timer->Reset(kCancelConfirmWait);
      });
  Defer unregister([&] {
    internal::UnregisterActiveTurn(in.root_id, in.key);
    (void)cancel_deadline->Stop();
    cancel();
  });

  internal::ApplyMessageRuntimeDefaults(*this, in);

  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr sess, store->Get(ctx, in.key));
  if (in.plan_mode && *in.plan_mode != sess->plan_mode) {
    VELNOR_RETURN_IF_ERROR(updatePlanMode(store.get(), ctx, *sess, *in.plan_mode));
    VELNOR_ASSIGN_OR_RETURN(sess, store->Get(ctx, in.key));
  }
  const std::string agent_name = base::Trimmed(in.agent);
  std::string mode = internal::ResolveRuntimeMode(sess.get(), in.mode);
  std::string fast = internal::ResolveRuntimeFastService(in.agent, sess.get(), in.fast_service);
  // The user's message takes the seq after the highest stored, the reply the one after it; a
  // blank message is not stored, so its reply takes the user's seq. Clients count the turn's
  // reply as the announced base plus 2.
  const bool blank_message = base::TrimSpace(in.content).empty();
  const int64_t reply_seq = sess->exchanges.HeldSeq() + (blank_message ? 1 : 2);
  if (in.on_start) {
    in.on_start(MessageStart{.model = in.model,
                             .mode = mode,
                             .effort = in.effort,
                             .fast_service = fast,
                             .base_exchange_seq = reply_seq - 2});
  }
  if (sess->type == "command") {
    in.user_timestamp = user_ts;
    return SendCommandMessage(turn_ctx, store.get(), *sess, in);
  }
  if (auto st = ValidateAgentModel(in.agent, in.model); !st) {
    base::Logf("[session/model] validate.error root=%s session=%s agent=%s model=%q err=%v",
               in.root_id, in.key, agent_name, base::Trimmed(in.model), st.error());
    return st;
  }

  agent::Pool* pool = registry_->GetAgentPool();
  // Without a pool the message could be neither answered nor stored: say so instead of
  // returning as if the turn had happened.
  if (pool == nullptr) return base::Unexpected(kErrAgentPoolNotConfigured);

  std::shared_ptr<fs::SharedFileWatcher> watcher;
  if (auto w = registry_->GetFileWatcher(in.root_id, store); w && *w) {
    watcher = *w;
    watcher->RegisterSession(sess->key);
  }
  std::string root_dir;
  if (auto d = store->Root().RootDir()) root_dir = *d;
  std::string runtime_root = base::Trimmed(in.runtime_root_path);
  runtime_root = runtime_root.empty() ? root_dir : base::paths::Clean(runtime_root);

  const bool first_message = sess->exchanges.empty();
  std::string developer_instructions;
  bool append_tips = false;
  if (first_message) {
    if (pool->SupportsDeveloperInstructions(in.agent)) {
      developer_instructions = internal::kReplyTips;
    } else {
      append_tips = true;
    }
  }

  VELNOR_ASSIGN_OR_RETURN(
      internal::Acquired acquired,
      internal::EnsureAgentSession(
          *this, turn_ctx,
          internal::AcquireInput{.pool = pool,
                                 .manager = store.get(),
                                 .session = sess.get(),
                                 .agent = in.agent,
                                 .model = in.model,
                                 .mode = in.mode,
                                 .effort = in.effort,
                                 .fast_service = in.fast_service,
                                 .runtime_root_path = runtime_root,
                                 .developer_instructions = developer_instructions}));
  agent::SessionPtr live = acquired.session;
  internal::SetActiveTurnSession(in.root_id, sess->key, live);

  const std::string prompt = BuildPrompt(BuildPromptInput{.session = sess.get(),
                                                          .manager = store.get(),
                                                          .agent = in.agent,
                                                          .content = in.content,
                                                          .client_ctx = in.client_ctx,
                                                          .agent_ctx_seq = acquired.agent_ctx_seq,
                                                          .runtime_root_path = runtime_root,
                                                          .first_message = first_message,
                                                          .append_reply_tips = append_tips});

  internal::TurnState state;
  state.agent_seq = reply_seq;
  Defer clear_pending([&] { store->ClearPendingExchangeAux(base::Background(), sess->key); });

  internal::SubagentSessionInput children{.root_id = in.root_id,
                                          .parent = sess,
                                          .agent = in.agent,
                                          .model = in.model,
                                          .mode = in.mode,
                                          .effort = in.effort,
                                          .fast_service = in.fast_service,
                                          .root_abs = runtime_root,
                                          .manager = store,
                                          .on_created = in.on_sub_session_created,
                                          .on_update = in.on_sub_session_update};
  internal::ClaudeSubagentRouter router(children);
  children.pool = pool;

  fs::RootInfo root = store->Root();
  internal::TurnEventHandler handler(internal::TurnEventHandler::Deps{.root = &root,
                                                                      .root_dir = root_dir,
                                                                      .runtime_root = runtime_root,
                                                                      .session_key = sess->key,
                                                                      .manager = store.get(),
                                                                      .watcher = watcher.get(),
                                                                      .on_update = in.on_update,
                                                                      .router = &router,
                                                                      .subagents = children},
                                     &state);
  // An adapter hands an event to the handler it read before OnUpdate replaced it, so a late
  // event may still be on its way when the send returns. The gate makes the turn's state
  // unreachable from then on: once closed, no delivery is inside the handler or enters it.
  struct DeliveryGate {
    std::mutex mu;  // held while an event is handled; guards open
    bool open = true;
  };
  auto gate = std::make_shared<DeliveryGate>();
  const std::string pool_key = internal::AgentPoolSessionKey(sess->key, in.agent);
  internal::SendFunc send = [&](const base::Context& c, types::Session* s,
                                const std::string& text) -> base::Status {
    s->OnUpdate([gate, &handler](const types::EventType& type, const std::string& sid,
                                 const types::EventData& data) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      handler.Handle(types::Event{.type = type, .session_id = sid, .data = data});
    });
    agent::ReleaseFunc release = pool->BeginSessionUse(pool_key);
    ++*sends;
    auto st = s->SendMessage(c, text);
    --*sends;
    if (release) release();
    return st;
  };

  base::Error failure;
  if (auto st = send(turn_ctx, live.get(), prompt); !st) failure = st.error();
  if (failure && !internal::IsCanceledTurnError(failure)) {
    if (internal::IsNonRecoverableAgentError(failure)) {
      base::Logf(
          "[session] turn.send.non_recoverable root=%s session=%s agent=%s "
          "action=fail_without_recovery err=%v",
          in.root_id, sess->key, agent_name, failure);
      internal::CancelRuntimeAfterNonRecoverableError(live.get(), pool, in.agent, failure);
    } else if (base::Is(failure, types::kErrAgentGone)) {
      // Nothing is left on this session to answer a "continue"; it is replaced below.
      base::Logf(
          "[session] turn.send.agent_gone root=%s session=%s agent=%s "
          "action=fail_without_recovery",
          in.root_id, sess->key, agent_name);
    } else if (base::Is(failure, types::kErrNotLoggedIn)) {
      // Asking again cannot help before the user logs in.
      base::Logf(
          "[session] turn.send.not_logged_in root=%s session=%s agent=%s "
          "action=fail_without_recovery err=%v",
          in.root_id, sess->key, agent_name, failure);
    } else if (state.reply_arrived) {
      if (in.on_update) {
        in.on_update(types::Event{.type = std::string(types::kEventRecovery),
                                  .data = types::RecoveryStatus{internal::kRecoveryMessage}});
      }
      auto recovered = internal::RecoverAgentTurn(this, turn_ctx,
                                                  internal::RecoverInput{
                                                      .root_id = in.root_id,
                                                      .session_key = sess->key,
                                                      .manager = store.get(),
                                                      .session = sess.get(),
                                                      .agent = agent_name,
                                                      .current = live,
                                                      .prompt = prompt,
                                                      .reply_arrived = state.reply_arrived,
                                                      .send = send,
                                                  });
      if (recovered) {
        failure = base::Error();
        live = *recovered;
      } else {
        failure = recovered.error();
      }
    } else {
      base::Logf(
          "[session] turn.send.no_response root=%s session=%s agent=%s "
          "action=fail_without_recovery",
          in.root_id, sess->key, agent_name);
    }
  }
  // The agent no longer delivers into this turn's state once the send returned.
  live->OnUpdate(nullptr);
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }
  handler.FlushThoughts();
  router.FinishAll();

  const bool failed = failure && !internal::IsCanceledTurnError(failure);
  if (failed) {
    base::Logf("[session] turn.send.error root=%s session=%s agent=%s err=%v", in.root_id,
               sess->key, agent_name, failure);
  }

  const std::string model = internal::ResolveRuntimeModel(sess.get(), live.get(), in.model);
  const std::string effort = internal::ResolveRuntimeEffort(in.agent, sess.get(), in.effort);
  if (preferences::Store* prefs = registry_->GetPreferences()) {
    auto changed = prefs->UpdateAgentDefaultsIfChanged(in.agent, model, effort, fast);
    if (!changed) {
      base::Logf("[preferences] agent_defaults.update.error agent=%s err=%v", in.agent,
                 changed.error());
    } else if (*changed) {
      base::Logf(
          "[preferences] agent_defaults.update.done agent=%s model=%q effort=%q fast_service=%q",
          in.agent, model, effort, fast);
      if (in.on_agent_defaults_changed) in.on_agent_defaults_changed(agent_name);
    }
  }
  const std::string display_name =
      internal::ResolveExchangeModelDisplayName(*this, in.agent, model);

  // Everything from here on is stored under the caller's context, so a cancelled turn is kept.
  VELNOR_RETURN_IF_ERROR(updateModel(store.get(), ctx, *sess, model));
  session::ExchangeInput user{.role = "user",
                              .content = in.content,
                              .agent = in.agent,
                              .mode = mode,
                              .effort = effort,
                              .fast_service = fast,
                              .model_display_name = display_name};
  if (auto r = store->AddExchangeForAgentAt(ctx, sess->key, user, user_ts); !r) {
    base::Logf("[session] persist.user.error root=%s session=%s agent=%s err=%v", in.root_id,
               sess->key, agent_name, r.error());
    return base::Unexpected(r.error());
  }
  session::ExchangeInput reply = user;
  reply.role = "agent";
  // A failure cut the reply short: the stored text says so (a cancelled reply is the user's
  // own choice and is kept as it is). A program that is not logged in answers with nothing but
  // that notice, which is the whole of its reply.
  const bool cut_short = failed && !base::Is(failure, types::kErrNotLoggedIn);
  // The reply is not needed past here: it moves into the stored exchange rather than being
  // copied (a long reply would otherwise be held twice more).
  reply.content =
      cut_short ? internal::IncompleteReply(state.reply, failure) : std::move(state.reply);
  reply.token_usage = state.last_token_usage;
  auto stored_reply = store->AddExchangeForAgent(ctx, sess->key, std::move(reply));
  if (!stored_reply) {
    base::Logf("[session] persist.agent.error root=%s session=%s agent=%s err=%v", in.root_id,
               sess->key, agent_name, stored_reply.error());
    return base::Unexpected(stored_reply.error());
  }
  VELNOR_RETURN_IF_ERROR(updateContextWindow(store.get(), ctx, *sess, state.last_context_window));
  for (auto& rec : internal::DedupeExchangeAuxBuffer(state.buffered)) {
    // The records belong to the reply wherever the store put it.
    rec.seq = *stored_reply;
    rec = internal::HydratePendingToolCallAux(ctx, store.get(), sess->key, std::move(rec));
    VELNOR_RETURN_IF_ERROR(store->AddExchangeAux(ctx, sess->key, rec));
  }
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr stored, store->Get(ctx, sess->key));
  VELNOR_RETURN_IF_ERROR(store->UpdateAgentState(
      ctx, sess->key, in.agent, static_cast<int64_t>(stored->exchanges.size()), live->SessionID()));
  if (failed && base::Is(failure, types::kErrAgentGone)) {
    // The agent program is gone: the next turn opens a fresh one, resuming the conversation.
    base::Logf("[session] runtime.gone root=%s session=%s agent=%s action=close_pooled", in.root_id,
               sess->key, agent_name);
    pool->Close(pool_key);
  } else if (unconfirmed_cancel->load()) {
    base::Logf("[session] turn.cancel.unconfirmed root=%s session=%s agent=%s action=restart_agent",
               in.root_id, sess->key, agent_name);
    internal::RestartUnresponsiveAgent(pool, in.agent, pool_key);
  }
  if (agent::Prober* prober = registry_->GetProber()) {
    if (failed) {
      prober->ReportRuntimeFailure(in.agent, failure);
    } else if (!state.agent_retry.empty()) {
      // The turn ended (cancelled, as a rule) with the agent still retrying: it has not got
      // through, so it is not known to work, and its last notice says why.
      prober->ReportRuntimeFailure(in.agent, base::NewError(state.agent_retry));
    } else {
      prober->ReportSuccess(in.agent);
    }
  }
  if (failed) return base::Unexpected(failure);
  return {};
}

}  // namespace velnor::usecase
