// One chat turn end to end: the user's message becomes a prompt for the session's agent
// session, the agent's events are forwarded while the reply is collected, and when the agent is
// done the two exchanges, the auxiliary records and the agent binding are stored.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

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

// An adapter hands an event to the handler it read before OnUpdate replaced it, so a late event
// may still be on its way when the send returns. The gate makes the turn's state unreachable
// from then on: once closed, no delivery is inside the handler or enters it.
struct DeliveryGate {
  std::mutex mu;  // held while an event is handled; guards open
  bool open = true;
};

// The locals of one chat turn, shared by its phases. The members are declared in the order the
// turn brings them up, so they end in the reverse order: the pending records are cleared once
// the turn's handlers are gone, and the turn stops being the session's active one last.
struct TurnLocals {
  TurnLocals(Service& service, const base::Context& caller_ctx, SendMessageInput input,
             base::Time user_time)
      : svc(service), ctx(caller_ctx), in(std::move(input)), user_ts(user_time) {
    std::tie(turn_ctx, cancel) = base::WithCancel(ctx);
    sends = std::make_shared<std::atomic<int>>(0);
    // An agent that ignores a cancel would hold the turn, and the session with it, for good.
    unconfirmed_cancel = std::make_shared<std::atomic<bool>>(false);
    cancel_deadline =
        std::make_shared<base::Timer>([cancel = cancel, unconfirmed_cancel = unconfirmed_cancel] {
          unconfirmed_cancel->store(true);
          cancel();
        });
    cancel_asked = std::make_shared<std::atomic<bool>>(false);
    svc.registry()->Turns()->Register(
        in.root_id, in.key, [cancel = cancel] { cancel(); }, sends,
        [timer = cancel_deadline] {
          if (!timer->Active()) (void)timer->Reset(kCancelConfirmWait);
        },
        cancel_asked);
    unregister.emplace([this] {
      svc.registry()->Turns()->Unregister(in.root_id, in.key);
      (void)cancel_deadline->Stop();
      cancel();
    });
  }
  TurnLocals(const TurnLocals&) = delete;
  TurnLocals& operator=(const TurnLocals&) = delete;

  Service& svc;
  const base::Context& ctx;  // the caller's: the turn is stored under it
  SendMessageInput in;
  const base::Time user_ts;

  // The turn's own context; its end stops the agent's work.
  base::Context turn_ctx;
  base::CancelFunc cancel;
  std::shared_ptr<std::atomic<int>> sends;
  std::shared_ptr<std::atomic<bool>> cancel_asked;  // someone asked the turn to stop
  std::shared_ptr<std::atomic<bool>> unconfirmed_cancel;
  std::shared_ptr<base::Timer> cancel_deadline;
  std::optional<Defer<std::function<void()>>> unregister;

  // Prepare.
  std::shared_ptr<session::Manager> store;
  session::SessionPtr sess;
  std::string agent_name;
  std::string mode;
  std::string fast;
  int64_t reply_seq = 0;
  agent::Pool* pool = nullptr;
  std::shared_ptr<fs::SharedFileWatcher> watcher;
  std::string root_dir;
  std::string runtime_root;
  bool first_message = false;
  std::string developer_instructions;
  bool append_tips = false;

  // Open and prompt.
  internal::Acquired acquired;
  agent::SessionPtr live;
  std::string prompt;
  internal::TurnState state;
  std::optional<Defer<std::function<void()>>> clear_pending;

  // The events' path and the stream.
  internal::SubagentSessionInput children;
  std::optional<internal::ClaudeSubagentRouter> router;
  fs::RootInfo root;
  std::optional<internal::TurnEventHandler> handler;
  std::shared_ptr<DeliveryGate> gate;
  std::string pool_key;
  internal::SendFunc send;
  base::Error failure;
  bool failed = false;  // a failure other than a cancel
};

// Brings up the session and the turn's settings and announces the turn's start.
base::Status PrepareTurn(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  internal::ApplyMessageRuntimeDefaults(t.svc, t.in);

  VELNOR_ASSIGN_OR_RETURN(t.store, t.svc.registry()->GetSessionManager(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(t.sess, t.store->Get(t.ctx, in.key));
  // A long reply waits for the store in a file of the service's temporary directory.
  if (auto* src = Capability<EnvironmentSource>(t.svc.registry())) {
    t.state.reply.SetSpillDir(src->GetEnvironment().Get("TMPDIR"));
  }
  if (in.plan_mode && *in.plan_mode != t.sess->plan_mode) {
    VELNOR_RETURN_IF_ERROR(updatePlanMode(t.store.get(), t.ctx, *t.sess, *in.plan_mode));
    VELNOR_ASSIGN_OR_RETURN(t.sess, t.store->Get(t.ctx, in.key));
  }
  t.agent_name = base::Trimmed(in.agent);
  t.mode = internal::ResolveRuntimeMode(t.sess.get(), in.mode);
  t.fast = internal::ResolveRuntimeFastService(in.agent, t.sess.get(), in.fast_service);
  // The user's message takes the seq after the highest stored, the reply the one after it; a
  // blank message is not stored, so its reply takes the user's seq. Clients count the turn's
  // reply as the announced base plus 2.
  const bool blank_message = base::TrimSpace(in.content).empty();
  t.reply_seq = t.sess->exchanges.HeldSeq() + (blank_message ? 1 : 2);
  if (in.on_start) {
    in.on_start(MessageStart{.model = in.model,
                             .mode = t.mode,
                             .effort = in.effort,
                             .fast_service = t.fast,
                             .base_exchange_seq = t.reply_seq - 2});
  }
  return {};
}

// For a turn answered by an agent: checks the model and finds the pool, the file watcher, the
// directory the agent runs in and where the reply tips go.
base::Status PrepareAgentTurn(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  if (auto st = t.svc.ValidateAgentModel(in.agent, in.model); !st) {
    base::Logf("[session/model] validate.error root=%s session=%s agent=%s model=%q err=%v",
               in.root_id, in.key, t.agent_name, base::Trimmed(in.model), st.error());
    return st;
  }

  t.pool = t.svc.registry()->GetAgentPool();
  // Without a pool the message could be neither answered nor stored: say so instead of
  // returning as if the turn had happened.
  if (t.pool == nullptr) return base::Unexpected(kErrAgentPoolNotConfigured);

  if (auto w = t.svc.registry()->GetFileWatcher(in.root_id, t.store); w && *w) {
    t.watcher = *w;
    t.watcher->RegisterSession(t.sess->key);
  }
  if (auto d = t.store->Root().RootDir()) t.root_dir = *d;
  t.runtime_root = base::Trimmed(in.runtime_root_path);
  t.runtime_root = t.runtime_root.empty() ? t.root_dir : base::paths::Clean(t.runtime_root);

  t.first_message = t.sess->exchanges.empty();
  if (t.first_message) {
    if (t.pool->SupportsDeveloperInstructions(in.agent)) {
      t.developer_instructions = internal::kReplyTips;
    } else {
      t.append_tips = true;
    }
  }
  return {};
}

// Opens (or reuses) the agent session of the turn and builds its prompt.
base::Status OpenAndPrompt(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  VELNOR_ASSIGN_OR_RETURN(
      t.acquired, internal::EnsureAgentSession(
                      t.svc, t.turn_ctx,
                      internal::AcquireInput{.pool = t.pool,
                                             .manager = t.store.get(),
                                             .session = t.sess.get(),
                                             .agent = in.agent,
                                             .model = in.model,
                                             .mode = in.mode,
                                             .effort = in.effort,
                                             .fast_service = in.fast_service,
                                             .runtime_root_path = t.runtime_root,
                                             .developer_instructions = t.developer_instructions}));
  t.live = t.acquired.session;
  t.svc.registry()->Turns()->SetSession(in.root_id, t.sess->key, t.live);

  t.prompt = t.svc.BuildPrompt(BuildPromptInput{.session = t.sess.get(),
                                                .manager = t.store.get(),
                                                .agent = in.agent,
                                                .content = in.content,
                                                .client_ctx = in.client_ctx,
                                                .agent_ctx_seq = t.acquired.agent_ctx_seq,
                                                .runtime_root_path = t.runtime_root,
                                                .first_message = t.first_message,
                                                .append_reply_tips = t.append_tips});

  t.state.agent_seq = t.reply_seq;
  t.clear_pending.emplace(
      [&t] { t.store->ClearPendingExchangeAux(base::Background(), t.sess->key); });
  return {};
}

// Builds the path of the agent's events into the turn: the sub-agent router, the turn's event
// handler behind its delivery gate, and the send that installs them on the agent session.
void ConnectEvents(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  t.children = internal::SubagentSessionInput{.root_id = in.root_id,
                                              .parent = t.sess,
                                              .agent = in.agent,
                                              .model = in.model,
                                              .mode = in.mode,
                                              .effort = in.effort,
                                              .fast_service = in.fast_service,
                                              .root_abs = t.runtime_root,
                                              .manager = t.store,
                                              .on_created = in.on_sub_session_created,
                                              .on_update = in.on_sub_session_update,
                                              .turns = t.svc.registry()->Turns()};
  t.router.emplace(t.children);
  t.children.pool = t.pool;

  t.root = t.store->Root();
  t.handler.emplace(internal::TurnEventHandler::Deps{.root = &t.root,
                                                     .root_dir = t.root_dir,
                                                     .runtime_root = t.runtime_root,
                                                     .session_key = t.sess->key,
                                                     .manager = t.store.get(),
                                                     .watcher = t.watcher.get(),
                                                     .on_update = in.on_update,
                                                     .router = &*t.router,
                                                     .subagents = t.children},
                    &t.state);
  t.gate = std::make_shared<DeliveryGate>();
  t.pool_key = internal::AgentPoolSessionKey(t.sess->key, in.agent);
  t.send = [&t](const base::Context& c, types::Session* s,
                const std::string& text) -> base::Status {
    s->OnUpdate([gate = t.gate, handler = &*t.handler](const types::EventType& type,
                                                       const std::string& sid,
                                                       const types::EventData& data) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      handler->Handle(types::Event{.type = type, .session_id = sid, .data = data});
    });
    agent::ReleaseFunc release = t.pool->BeginSessionUse(t.pool_key);
    ++*t.sends;
    auto st = s->SendMessage(c, text);
    --*t.sends;
    if (release) release();
    return st;
  };
}

// Sends the prompt and forwards the agent's events while the reply is collected, recovering
// the turn when the agent stopped after it had begun to answer; leaves the outcome in
// t.failure once no event reaches the turn any more.
void StreamReply(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  base::Error& failure = t.failure;
  if (auto st = t.send(t.turn_ctx, t.live.get(), t.prompt); !st) failure = st.error();
  if (failure && !internal::IsCanceledTurnError(failure)) {
    if (internal::IsNonRecoverableAgentError(failure)) {
      base::Logf(
          "[session] turn.send.non_recoverable root=%s session=%s agent=%s "
          "action=fail_without_recovery err=%v",
          in.root_id, t.sess->key, t.agent_name, failure);
      internal::CancelRuntimeAfterNonRecoverableError(t.live.get(), t.pool, in.agent, failure);
    } else if (base::Is(failure, types::kErrAgentGone)) {
      // Nothing is left on this session to answer a "continue"; it is replaced when stored.
      base::Logf(
          "[session] turn.send.agent_gone root=%s session=%s agent=%s "
          "action=fail_without_recovery",
          in.root_id, t.sess->key, t.agent_name);
    } else if (base::Is(failure, types::kErrNotLoggedIn)) {
      // Asking again cannot help before the user logs in.
      base::Logf(
          "[session] turn.send.not_logged_in root=%s session=%s agent=%s "
          "action=fail_without_recovery err=%v",
          in.root_id, t.sess->key, t.agent_name, failure);
    } else if (t.state.reply_arrived) {
      if (in.on_update) {
        in.on_update(types::Event{.type = std::string(types::kEventRecovery),
                                  .data = types::RecoveryStatus{internal::kRecoveryMessage}});
      }
      auto recovered = internal::RecoverAgentTurn(&t.svc, t.turn_ctx,
                                                  internal::RecoverInput{
                                                      .root_id = in.root_id,
                                                      .session_key = t.sess->key,
                                                      .manager = t.store.get(),
                                                      .session = t.sess.get(),
                                                      .agent = t.agent_name,
                                                      .current = t.live,
                                                      .prompt = t.prompt,
                                                      .reply_arrived = t.state.reply_arrived,
                                                      .send = t.send,
                                                  });
      if (recovered) {
        failure = base::Error();
        t.live = *recovered;
      } else {
        failure = recovered.error();
      }
    } else {
      base::Logf(
          "[session] turn.send.no_response root=%s session=%s agent=%s "
          "action=fail_without_recovery",
          in.root_id, t.sess->key, t.agent_name);
    }
  }
  // The agent no longer delivers into this turn's state once the send returned.
  t.live->OnUpdate(nullptr);
  {
    std::lock_guard lock(t.gate->mu);
    t.gate->open = false;
  }
  t.handler->FlushThoughts();
  t.router->FinishAll();

  t.failed = failure && !internal::IsCanceledTurnError(failure);
  if (t.failed) {
    base::Logf("[session] turn.send.error root=%s session=%s agent=%s err=%v", in.root_id,
               t.sess->key, t.agent_name, failure);
  }
}

// Stores the turn under the caller's context, so that a cancelled turn is kept: the agent's
// defaults, the two exchanges, the auxiliary records and the agent binding; then closes or
// restarts an agent that is gone or did not confirm a cancel, and tells the prober how it went.
base::Status StoreTurn(TurnLocals& t) {
  const SendMessageInput& in = t.in;
  const base::Context& ctx = t.ctx;
  session::Manager* store = t.store.get();
  const base::Error& failure = t.failure;
  const std::string model = internal::ResolveRuntimeModel(t.sess.get(), t.live.get(), in.model);
  const std::string effort = internal::ResolveRuntimeEffort(in.agent, t.sess.get(), in.effort);
  if (preferences::Store* prefs = t.svc.registry()->GetPreferences()) {
    auto changed = prefs->UpdateAgentDefaultsIfChanged(in.agent, model, effort, t.fast);
    if (!changed) {
      base::Logf("[preferences] agent_defaults.update.error agent=%s err=%v", in.agent,
                 changed.error());
    } else if (*changed) {
      base::Logf(
          "[preferences] agent_defaults.update.done agent=%s model=%q effort=%q fast_service=%q",
          in.agent, model, effort, t.fast);
      if (in.on_agent_defaults_changed) in.on_agent_defaults_changed(t.agent_name);
    }
  }
  const std::string display_name =
      internal::ResolveExchangeModelDisplayName(t.svc, in.agent, model);

  session::ExchangeInput user{.role = "user",
                              .content = in.content,
                              .agent = in.agent,
                              .mode = t.mode,
                              .effort = effort,
                              .fast_service = t.fast,
                              .model_display_name = display_name};
  session::ExchangeInput reply = user;
  reply.role = "agent";
  // A failure cut the reply short: the stored text says so (a cancelled reply is the user's
  // own choice and is kept as it is). A program that is not logged in answers with nothing but
  // that notice, which is the whole of its reply.
  const bool cut_short = t.failed && !base::Is(failure, types::kErrNotLoggedIn);
  // The reply is not needed past here: it moves into the stored exchange rather than being
  // copied (a long reply would otherwise be held twice more), made one string of its own size.
  internal::ReplyPieces::Taken taken = t.state.reply.Take();
  if (taken.long_text) {
    // A long reply goes from its file to the log in pieces, never held whole.
    if (cut_short) internal::MarkIncompleteReply(taken.long_text.get(), failure);
    reply.long_content = std::move(taken.long_text);
  } else {
    reply.content = std::move(taken.text);
    if (cut_short) reply.content = internal::IncompleteReply(reply.content, failure);
  }
  reply.token_usage = t.state.last_token_usage;
  // The model, both exchanges, the context window and the agent's binding go to the store
  // together: one write of the exchange log and one transaction of the index.
  const bool user_stored = !base::TrimSpace(user.content).empty();
  auto stored_turn =
      store->AddTurn(ctx, t.sess->key,
                     session::TurnRecords{.model = model,
                                          .user = std::move(user),
                                          .user_at = t.user_ts,
                                          .reply = std::move(reply),
                                          .context_window = t.state.last_context_window,
                                          .agent = in.agent,
                                          .agent_session_id = t.live->SessionID()});
  if (!stored_turn) {
    // The user exchange leads the turn's write: its failure is the user exchange's, unless a
    // blank message left the reply alone.
    if (user_stored) {
      base::Logf("[session] persist.user.error root=%s session=%s agent=%s err=%v", in.root_id,
                 t.sess->key, t.agent_name, stored_turn.error());
    } else {
      base::Logf("[session] persist.agent.error root=%s session=%s agent=%s err=%v", in.root_id,
                 t.sess->key, t.agent_name, stored_turn.error());
    }
    return base::Unexpected(stored_turn.error());
  }
  for (auto& rec : internal::DedupeExchangeAuxBuffer(t.state.buffered)) {
    // The records belong to the reply wherever the store put it.
    rec.seq = stored_turn->reply_seq;
    rec = internal::HydratePendingToolCallAux(ctx, store, t.sess->key, std::move(rec));
    VELNOR_RETURN_IF_ERROR(store->AddExchangeAux(ctx, t.sess->key, rec));
  }
  if (t.failed && base::Is(failure, types::kErrAgentGone)) {
    // The agent program is gone: the next turn opens a fresh one, resuming the conversation.
    base::Logf("[session] runtime.gone root=%s session=%s agent=%s action=close_pooled", in.root_id,
               t.sess->key, t.agent_name);
    t.pool->Close(t.pool_key);
  } else if (t.unconfirmed_cancel->load()) {
    base::Logf("[session] turn.cancel.unconfirmed root=%s session=%s agent=%s action=restart_agent",
               in.root_id, t.sess->key, t.agent_name);
    internal::RestartUnresponsiveAgent(t.pool, in.agent, t.pool_key);
  }
  if (agent::Prober* prober = t.svc.registry()->GetProber()) {
    if (t.failed) {
      prober->ReportRuntimeFailure(in.agent, failure);
    } else if (!t.state.agent_retry.empty()) {
      // The turn ended (cancelled, as a rule) with the agent still retrying: it has not got
      // through, so it is not known to work, and its last notice says why.
      prober->ReportRuntimeFailure(in.agent, base::NewError(t.state.agent_retry));
    } else {
      prober->ReportSuccess(in.agent);
    }
  }
  if (t.failed) return base::Unexpected(failure);
  // An error that reads as a cancel is stored as a cancel's (the chat shows none), but a turn
  // that nobody asked to stop was not cancelled: its caller hears of the agent's error.
  if (failure && !t.turn_ctx.Done() && !t.cancel_asked->load()) return base::Unexpected(failure);
  return {};
}

}  // namespace

base::Status Service::SendMessage(const base::Context& ctx, SendMessageInput in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  const base::Time user_ts = internal::SendMessageUserTimestamp(base::Time::Now(), in);

  std::shared_ptr<std::mutex> send_lock = registry_->Turns()->SendLock(in.key);
  std::lock_guard held(*send_lock);
  // Registers the turn as the session's active one (cancellable) until it ends.
  TurnLocals turn(*this, ctx, std::move(in), user_ts);

  VELNOR_RETURN_IF_ERROR(PrepareTurn(turn));
  if (turn.sess->type == "command") {
    turn.in.user_timestamp = turn.user_ts;
    return SendCommandMessage(turn.turn_ctx, turn.store.get(), *turn.sess, turn.in);
  }
  VELNOR_RETURN_IF_ERROR(PrepareAgentTurn(turn));
  VELNOR_RETURN_IF_ERROR(OpenAndPrompt(turn));
  ConnectEvents(turn);
  StreamReply(turn);
  return StoreTurn(turn);
}

}  // namespace velnor::usecase
