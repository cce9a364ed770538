// The session requests of the "/ws" handler: "session.message" (its turn handed to the owner of
// the sessions' turns), the queue (changed by the same owner), "session.ready", "session.cancel",
// plan mode, answers and slash commands (run by the owner, streamed by the handler to the
// requester).
#include <boost/json.hpp>

#include <condition_variable>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/pool.h"
#include "server/internal/api/stream/internal/ws_internal.h"
#include "server/internal/api/stream/session_turns.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/session/manager.h"

namespace velnor::api {

namespace types = agent::types;

namespace {

// The texts of these two errors reach the client unchanged through SendError, so they are part of
// what a user may see.
const base::Error kErrNoWorktrees = base::NewError("session worktrees not available");
const base::Error kErrNoChat = base::NewError("chat use cases not configured");

// Whitespace runs collapsed; at most 60 characters, then "...".
std::string FallbackSessionName(std::string_view text) {
  // For example "  fix\n the   bug " becomes "fix the bug". The limit counts characters, not
  // bytes, so a multi-byte character is not cut in half; a text of 61 characters gives the first
  // 60 plus "...", 63 in all.
  std::string joined = base::JoinStrings(base::Fields(text), " ");
  if (base::RuneCount(joined) <= 60) return joined;
  return std::string(base::TruncateRunes(joined, 60)) + "...";
}

}  // namespace

// Gives the worktree directory for a session's turns, or "" when it has none of its own. A related
// worktree alone is not enough: the session must also belong to a task or have the source
// "worktree". A null session gives "" too.
std::string SessionRuntimeRootPath(const session::Session* s) {
  if (s == nullptr || !s->related_worktree) return "";
  if (base::TrimSpace(s->task_id).empty() && base::TrimSpace(s->source) != "worktree") return "";
  return std::string(base::TrimSpace(s->related_worktree->path));
}

// This implementation refuses every request. HandleSessionMessage then deletes the session it has
// just made and answers "session.create_failed".
base::Result<SessionWorktree> LiveContext::CreateSessionWorktree(const base::Context&,
                                                                 const std::string&,
                                                                 const std::string&,
                                                                 const std::string&) {
  return base::Unexpected(kErrNoWorktrees);
}

// The context hangs on the agent pool, not on a connection, so work under it goes on after a
// client leaves and ends with the pool. Without a pool only the returned function ends it. The
// cancel pointer must not be null, and the caller must call what it receives when the work is
// done.
base::Context WSHandler::SessionMessageContext(std::function<void()>* cancel) {
  agent::Pool* pool = ctx_ != nullptr ? ctx_->AgentPool() : nullptr;
  auto [ctx, c] = base::WithCancel(pool != nullptr ? pool->Context() : base::Background());
  *cancel = c;
  return ctx;
}

void WSHandler::StartTitleTask(const std::string& root_id, const std::string& key,
                               const std::string& agent, const std::string& text) {
  // Without chat use cases the session simply keeps the name made by FallbackSessionName.
  usecase::Service* chat = ctx_ != nullptr ? ctx_->Chat() : nullptr;
  if (chat == nullptr) return;
  // Not tied to the connection; it ends with the agent pool, at shutdown at the latest.
  Spawn([this, chat, root_id, key, agent, text] {
    std::function<void()> cancel;
    base::Context bg = SessionMessageContext(&cancel);
    auto named = chat->SuggestSessionName(bg, root_id, key, agent, "", text);
    // Called before the result is looked at, so the context is released on the error path as well.
    cancel();
    if (!named) {
      base::Logf("[session-name] async.error root=%s session=%s agent=%s err=%v", root_id, key,
                 agent, named.error());
      return;
    }
    // Null without an error means there is no new name to announce.
    if (*named == nullptr) return;
    base::Logf("[session-name] async.broadcast root=%s session=%s name=%q", root_id, key,
               base::LogValue((*named)->name));
    BroadcastSessionMetaUpdated(root_id, named->get());
  });
}

// Changes only a runtime that is already open in the pool; the callers store the mode first. A
// failure is logged and not returned, so the stored mode stands even when the running agent did
// not follow.
void SwitchSessionRuntimePlanMode(agent::Pool* pool, const base::Context& ctx,
                                  const std::string& key, const session::Session& s, bool on) {
  if (pool == nullptr) return;
  std::string agent = session::InferAgentFromSession(&s);
  std::string k(base::TrimSpace(key));
  std::string a = base::ToLower(base::TrimSpace(agent));
  if (k.empty()) return;
  // The pool key is the lower-case agent name, a dash and the session key: agent "Codex" with key
  // "k1" gives "codex-k1", and no agent gives plain "k1". It must match the key the runtime was
  // opened under, or the switch finds nothing and silently does nothing.
  auto rt = pool->Get(a.empty() ? k : a + "-" + k);
  if (!rt) return;
  if (auto st = rt->SetPlanMode(ctx, on); !st) {
    base::Logf("[session/plan] runtime.switch.error session=%s agent=%s plan_mode=%t err=%v", key,
               agent, on, st.error());
  }
}

// ---- "session.message" ----

void WSHandler::HandleSessionMessage(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                                     const std::string& raw_id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  std::string type = GetString(&p, "type");
  std::string agent = GetString(&p, "agent");
  // The trimmed id serves to recognise repeats; errors are sent with the id as it came.
  std::string request_id(base::TrimSpace(raw_id));
  auto [plan, text] = ParsePlanMessage(GetString(&p, "content"));
  // The text is checked after the plan part is split off, so a message with nothing besides it is
  // refused. Only the type "command" may come without an agent.
  if (text.empty() || type.empty() || (agent.empty() && type != "command")) {
    return SendError(c, raw_id, "invalid_request", "content, type and agent required");
  }
  // The pool opens only configured agents (by exact name): a message for any other could never
  // be answered, so it is refused before a session is made for it.
  if (type != "command" && ctx_ != nullptr) {
    if (agent::Pool* pool = ctx_->AgentPool(); pool != nullptr && !pool->Config().GetAgent(agent)) {
      return SendError(c, raw_id, "invalid_request", "agent not configured: " + agent);
    }
  }
  base::Time at = base::Time::Now();
  if (!request_id.empty()) {
    // Reserved before a session is made or changed, so a repeated id makes neither a second
    // session nor a second turn: it is answered as accepted, with the time of the first request. A
    // request without an id is not recognised as a repeat and runs each time.
    auto [first, reserved] = ReserveClientRequest(request_id);
    if (!reserved) return SendAccepted(c, request_id, root_id, key, first);
    at = first;
  }
  // A request that fails before its turn is handed over gives its id back, so a retry runs.
  auto fail = [&](const std::string& code, const base::Error& err) {
    ReleaseClientRequest(request_id);
    SendError(c, raw_id, code, err.Message());
  };
  std::shared_ptr<session::Manager> store;
  // A missing store is no error yet: a message for an existing key goes on without it, and only
  // the creation of a new session fails below.
  if (ctx_ != nullptr) {
    if (auto s = ctx_->GetSessionManager(root_id); s) store = *s;
  }

  std::string name, runtime_dir;
  if (!key.empty()) {
    session::SessionPtr s;
    if (store) {
      // When the lookup fails, the message is still handed over, with an empty name and runtime
      // directory and the plan flag as the client sent it.
      if (auto got = store->Get(ctx, key)) s = *got;
    }
    if (s) {
      name = s->name;
      runtime_dir = SessionRuntimeRootPath(s.get());
      bool stored_plan = s->plan_mode;
      // A message can turn plan mode on but not off. With the flag sent and the session not in
      // plan mode, the change is stored before the turn starts; the other way round, the stored
      // mode wins below.
      if (plan && !stored_plan) {
        // The update gets a snapshot, so the session object returned by the store is not written
        // to here.
        session::Session copy = store->Snapshot(*s);
        if (auto st = store->UpdatePlanMode(ctx, &copy, true); !st) {
          return fail("session.plan_mode_failed", st.error());
        }
        SwitchSessionRuntimePlanMode(ctx_ != nullptr ? ctx_->AgentPool() : nullptr, ctx, key, copy,
                                     true);
        if (auto again = store->Get(ctx, key)) {
          stored_plan = (*again)->plan_mode;
          BroadcastSessionMetaUpdated(root_id, again->get());
        }
      }
      // The turn follows the session, not the message: a message without the flag, sent to a
      // session in plan mode, still runs as a plan turn.
      plan = stored_plan;
    }
  } else {
    // The session has a usable name at once; the title task may replace it later.
    name = FallbackSessionName(text);
    // A command session gets no worktree, even when the client asks for one.
    bool want_worktree = GetBool(&p, "create_worktree") && type != "command";
    if (!store) {
      // The manager is asked for again only to obtain its error, since the first lookup kept just
      // the store.
      base::Error err = ctx_ == nullptr ? kErrNoChat : ctx_->GetSessionManager(root_id).error();
      return fail("session.create_failed", err);
    }
    auto created = store->Create(ctx, {.type = type,
                                       .source = want_worktree ? "worktree" : "",
                                       .agent = agent,
                                       .model = GetString(&p, "model"),
                                       .shell = GetString(&p, "shell"),
                                       .plan_mode = plan,
                                       .name = name});
    if (!created) return fail("session.create_failed", created.error());
    session::SessionPtr s = *created;
    key = s->key;
    if (want_worktree) {
      auto wt = ctx_->CreateSessionWorktree(ctx, root_id, GetString(&p, "worktree_branch_mode"),
                                            GetString(&p, "worktree_branch"));
      // Without its worktree the new session is of no use, so it is deleted again, and fail frees
      // the id for a retry that starts from the beginning.
      if (!wt) {
        (void)store->Delete(ctx, key);
        return fail("session.create_failed", wt.error());
      }
      runtime_dir = wt->path;
      // The branch the worktree reports comes first; the requested name stands in when it reports
      // none.
      std::string branch = wt->branch.empty() ? GetString(&p, "worktree_branch") : wt->branch;
      auto rec = store->RecordRelatedWorktree(ctx, key, root_id, wt->path, branch, wt->head);
      // The session and its worktree stay: the id stays taken, so a retry makes no second pair.
      if (!rec) return SendError(c, raw_id, "session.create_failed", rec.error().Message());
      // Read again so that the broadcast below carries the worktree just recorded.
      if (auto again = store->Get(ctx, key)) s = *again;
    }
    BroadcastSessionMetaUpdated(root_id, s.get());
    // Only a new session gets here, so an existing one is not renamed by later messages.
    if (type != "command") StartTitleTask(root_id, key, agent, text);
  }
  // Written before the turn is submitted, so the client learns the session key before events of
  // that turn can arrive.
  if (!request_id.empty()) SendAccepted(c, request_id, root_id, key, at);
  // Bound before Submit, so the client is already attached to the session when its first event is
  // sent.
  hub_->BindSessionClient(key, c->client_id);

  SessionTurn job;
  job.root_id = root_id;
  job.runtime_root_path = runtime_dir;
  job.key = key;
  job.request_id = request_id;
  job.session_type = type;
  job.session_name = name;
  job.shell = GetString(&p, "shell");
  job.terminal_cols = GetInt(&p, "terminal_cols");
  // The values worked out above are used rather than the raw request: the session's plan mode, the
  // content without its plan part and, for a request with an id, the time it was reserved.
  job.user =
      PendingUserMessage{.agent = agent,
                         .model = GetString(&p, "model"),
                         .mode = GetString(&p, "agent_mode"),
                         .effort = GetString(&p, "effort"),
                         .fast_service = NormalizeFastServiceValue(GetString(&p, "fast_service")),
                         .plan_mode = plan,
                         .content = text,
                         .timestamp = at};
  job.client_ctx = ParseClientContext(&p, root_id);
  job.exclude_client_id = c->client_id;
  // The handler's part ends here. No result comes back, and the request id stays taken, so a later
  // repeat is only acknowledged.
  turns_->Submit(std::move(job));
}

// ---- ready, cancel and the queue ----

void WSHandler::HandleSessionReady(const std::string& client_id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  // Ignored without an answer: this handler gets neither the connection nor a request id to reply
  // to.
  if (root_id.empty() || key.empty()) return;
  // The replay binds the client itself, once it counts as replaying: bound here first, the
  // client would be sent live events that its replay then sends again, ahead of older ones.
  hub_->ReplayPending(root_id, client_id, key, GetString(&p, "event_cursor"));
}

void WSHandler::HandleSessionCancel(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                                    const std::string& id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  if (root_id.empty() || key.empty()) {
    return SendError(c, id, "invalid_request", "root_id and session_key required");
  }
  base::Logf("[ws] session.cancel root=%s session=%s request=%s", root_id, key, id);
  // The queue is frozen before the turn is cancelled; in the other order, the end of the turn
  // could start the next queued message right after the user pressed stop.
  if (turns_->FreezeQueue(root_id, key)) {
    base::Logf("[ws] session.queue.freeze root=%s session=%s request=%s", root_id, key, id);
  }
  base::Status st = turns_->Cancel(ctx, root_id, key, TurnCanceller::kUser);
  if (!st) {
    // The turn was not stopped, so the queue is released again; left frozen, the waiting messages
    // would be stuck behind a cancel that did not happen.
    turns_->UnfreezeQueue(root_id, key);
    base::Logf("[ws] session.cancel.error root=%s session=%s request=%s err=%v", root_id, key, id,
               st.error());
    SendError(c, id, "session.cancel_failed", st.error().Message());
  }
}

void WSHandler::HandleQueueRemove(const std::shared_ptr<WSConn>& c, const std::string& id,
                                  const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  std::string qid(base::TrimSpace(GetString(&p, "queue_id")));
  if (root_id.empty() || key.empty() || qid.empty()) {
    return SendError(c, id, "invalid_request", "root_id, session_key and queue_id required");
  }
  // The answer does not depend on whether the entry was still queued, so "accepted" means the
  // request was handled, not that something was removed. A request without an id gets no answer.
  turns_->RemoveQueued(root_id, key, qid);
  if (!id.empty()) SendAccepted(c, id, root_id, key, base::Time());
}

void WSHandler::HandleQueueUpdate(const std::shared_ptr<WSConn>& c, const std::string& id,
                                  const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  std::string qid(base::TrimSpace(GetString(&p, "queue_id")));
  std::string content = GetString(&p, "content");
  // The content is trimmed only for this check. A text of blanks is refused, while any other goes
  // to the queue with its spaces as typed.
  if (root_id.empty() || key.empty() || qid.empty() || base::TrimSpace(content).empty()) {
    return SendError(c, id, "invalid_request",
                     "root_id, session_key, queue_id and content required");
  }
  turns_->UpdateQueued(root_id, key, qid, content);
  if (!id.empty()) SendAccepted(c, id, root_id, key, base::Time());
}

void WSHandler::HandleQueueSendNow(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                                   const std::string& id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  std::string qid(base::TrimSpace(GetString(&p, "queue_id")));
  if (root_id.empty() || key.empty() || qid.empty()) {
    return SendError(c, id, "invalid_request", "root_id, session_key and queue_id required");
  }
  // Bound first, so this client is attached to the session before the promoted message can start
  // to run.
  hub_->BindSessionClient(key, c->client_id);
  // The message is promoted before the answer goes out, since only this step tells whether it is
  // still queued. An entry that has already gone gives "not_found", and the running turn is left
  // alone.
  if (!turns_->PromoteQueued(root_id, key, qid)) {
    return SendError(c, id, "not_found", "queued message not found");
  }
  if (!id.empty()) SendAccepted(c, id, root_id, key, base::Time());
  // The request has been accepted by now, so an error in this step is only logged; a second,
  // contradicting answer would confuse the client.
  if (base::Status st = turns_->SendQueuedNow(ctx, root_id, key); !st) {
    base::Logf("[ws] session.queue.send_now.cancel.error root=%s session=%s request=%s err=%v",
               root_id, key, id, st.error());
  }
}

// ---- plan mode and answers ----

void WSHandler::HandlePlanModeSet(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                                  const std::string& raw_id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  if (root_id.empty() || key.empty()) {
    return SendError(c, raw_id, "invalid_request", "root_id and session_key required");
  }
  bool on = GetBool(&p, "enabled");
  if (ctx_ == nullptr)
    return SendError(c, raw_id, "session.plan_mode_failed", kErrNoChat.Message());
  auto store = ctx_->GetSessionManager(root_id);
  if (!store) return SendError(c, raw_id, "session.plan_mode_failed", store.error().Message());
  auto s = (*store)->Get(ctx, key);
  if (!s) return SendError(c, raw_id, "session.plan_mode_failed", s.error().Message());
  session::Session copy = (*store)->Snapshot(**s);
  // Kept before the update, which gets a pointer to the copy and may change it; compared
  // afterwards, the two modes could look equal and the runtime would not be switched.
  bool was = copy.plan_mode;
  if (auto st = (*store)->UpdatePlanMode(ctx, &copy, on); !st) {
    return SendError(c, raw_id, "session.plan_mode_failed", st.error().Message());
  }
  // The mode is stored in any case, but the running agent is told only when it really changes.
  if (was != on)
    SwitchSessionRuntimePlanMode(ctx_ != nullptr ? ctx_->AgentPool() : nullptr, ctx, key, copy, on);
  // Read again so the broadcast shows what the store now holds, not what was asked for.
  auto again = (*store)->Get(ctx, key);
  if (!again) return SendError(c, raw_id, "session.plan_mode_failed", again.error().Message());
  std::string id(base::TrimSpace(raw_id));
  // The requester gets "accepted" and later "session.done", because no turn runs that would end
  // the request. Unlike the queue handlers, this one answers even when the id is empty.
  SendAccepted(c, id, root_id, key, base::Time());
  BroadcastSessionMetaUpdated(root_id, again->get());
  (void)WriteJSON(
      c, {.id = id,
          .type = "session.done",
          .payload = MakeJson(boost::json::object{{"root_id", root_id}, {"session_key", key}})});
}

void WSHandler::HandleAnswerQuestion(const base::Context& ctx, const std::shared_ptr<WSConn>& c,
                                     const std::string& id, const Payload& p) {
  std::string root_id = GetString(&p, "root_id");
  std::string key = GetString(&p, "session_key");
  std::string tool_use_id = GetString(&p, "tool_use_id");
  if (key.empty() || tool_use_id.empty()) {
    return SendError(c, id, "invalid_request", "session_key and tool_use_id required");
  }
  std::optional<std::map<std::string, std::string>> answers;
  if (auto it = p.find("answers"); it != p.end()) answers = ParseStringMap(it->value());
  // A request without "answers" leaves the optional unset and gets the same error as an empty map.
  if (!answers || answers->empty()) return SendError(c, id, "invalid_request", "answers required");
  usecase::Service* chat = ctx_ != nullptr ? ctx_->Chat() : nullptr;
  base::Status st =
      chat != nullptr
          ? chat->AnswerQuestion(ctx, root_id, key, GetString(&p, "agent"), tool_use_id, *answers)
          : base::Status(base::Unexpected(kErrNoChat));
  if (!st) return SendError(c, id, "session.answer_question_failed", st.error().Message());
  // The context cannot be null here: without it there is no chat service, and the failed status
  // has already returned. The waiting mark is cleared only once the answer has been taken, and
  // only for a session that belongs to a task; a failed lookup is passed over, as the answer has
  // been delivered.
  if (auto store = ctx_->GetSessionManager(root_id); store && *store) {
    if (auto s = (*store)->Get(ctx, key); s && !base::TrimSpace((*s)->task_id).empty()) {
      ctx_->ClearTaskAskUserWaiting(root_id, std::string(base::TrimSpace((*s)->task_id)), key);
    }
  }
  (void)WriteJSON(c,
                  {.id = id,
                   .type = "session.answer_question.accepted",
                   .payload = MakeJson(boost::json::object{
                       {"root_id", root_id}, {"session_key", key}, {"tool_use_id", tool_use_id}})});
}

// ---- slash commands ----

void WSHandler::HandleSlashCommandRun(const std::shared_ptr<WSConn>& c, const std::string& raw_id,
                                      const Payload& p) {
  const std::string root_id = GetString(&p, "root_id");
  const std::string agent = GetString(&p, "agent");
  std::string command = base::ToLower(base::TrimSpace(GetString(&p, "command")));
  // Only one slash is removed: " /Status " becomes "status", but "//status" becomes "/status" and
  // is refused below.
  if (command.starts_with("/")) command.erase(0, 1);
  if (root_id.empty() || agent.empty() || command.empty()) {
    return SendError(c, raw_id, "invalid_request", "root_id, agent and command required");
  }
  const std::string request_id(base::TrimSpace(raw_id));
  std::string key = GetString(&p, "session_key");
  if (key.empty()) {
    // A run outside a session needs a key of its own: the id "r7" gives "transient-r7". Without an
    // id, the command and the time in nanoseconds keep separate runs apart.
    key = !request_id.empty()
              ? "transient-" + request_id
              : base::Sprintf("transient-%s-%d", command, base::Time::Now().UnixNanos());
  }
  // Checked before the id is reserved, so a refused command leaves the id free.
  if (agent != "codex" || (command != "status" && command != "login")) {
    return SendError(c, raw_id, "unsupported_slash_command",
                     "only codex /status and /login are supported");
  }
  if (!request_id.empty()) {
    bool reserved = ReserveClientRequest(request_id).second;
    // A repeat is acknowledged too, so a client that missed the first answer still gets one,
    // though the command does not run again.
    SendAccepted(c, request_id, root_id, key, base::Time());
    if (!reserved) return;  // a repeated request runs once
  }
  hub_->BindSessionClient(key, c->client_id);
  std::function<void()> cancel;
  base::Context run_ctx = SessionMessageContext(&cancel);
  // Counts the updates being forwarded, so the end of the run can wait for them. It is shared
  // because the forwarder can outlive this call.
  auto tracker = std::make_shared<TurnUpdateTracker>();
  // The forwarder stays on the pooled agent session after the run: it owns what it uses, holds
  // the connection weakly (the pool must not keep it open) and writes only while the run lasts.
  auto live = std::make_shared<std::atomic<bool>>(true);
  // Builds each frame of the run with the same four identifying fields, plus what the caller adds.
  // It captures copies, since the forwarder may call it after this function has returned.
  auto frame = [root_id, key, command, request_id](std::string type,
                                                   boost::json::object extra) -> WSResponse {
    boost::json::object o{{"root_id", root_id},
                          {"session_key", key},
                          {"command", command},
                          {"request_id", request_id}};
    for (auto& [k, v] : extra) o[k] = std::move(v);
    return {.id = request_id, .type = std::move(type), .payload = MakeJson(std::move(o))};
  };
  usecase::RunTransientSlashCommandInput in{
      .root_id = root_id,
      .key = key,
      .agent = agent,
      .model = GetString(&p, "model"),
      .mode = GetString(&p, "agent_mode"),
      .effort = GetString(&p, "effort"),
      .fast_service = NormalizeFastServiceValue(GetString(&p, "fast_service")),
      .command = command,
      .on_update = [this, conn = std::weak_ptr<WSConn>(c), tracker, live,
                    frame](const types::Event& ev) {
        // Begun before the live check and ended after the write, so an update in the middle of
        // being sent counts as unfinished for WaitIdle.
        tracker->Begin();
        auto c = conn.lock();
        if (live->load() && c) {
          // Updates that have no stream event of their own are dropped here.
          if (auto se = UpdateToEvent(ev.type, ev.session_id, ev.data)) {
            (void)WriteJSON(c, frame("session.slash_command.stream", {{"event", ToJson(*se)}}));
          }
        }
        tracker->End();
      }};
  // The owner runs it as the key's turn: one at a time with the session's others, stopped by a
  // "session.cancel" like them.
  base::Status st = turns_->RunSlashCommand(run_ctx, std::move(in));
  // A failed run is reported as an error event in the stream and still goes on to the "done"
  // frame, so the client can wait for that one frame in both cases.
  if (!st) {
    base::Logf("[ws] session.slash_command.error root=%s session=%s command=%s request=%s err=%v",
               root_id, key, command, request_id, st.error());
    StreamEvent err{
        .type = "error",
        .data = MakeJson(boost::json::object{{"message", NormalizeAgentErrorMessage(st.error())}})};
    (void)WriteJSON(c, frame("session.slash_command.stream", {{"event", ToJson(err)}}));
  }
  // Gives updates still on their way the chance to be written ahead of "done". A timeout is only
  // logged, as the client must get its final frame anyway.
  if (!tracker->WaitIdle(run_ctx, std::chrono::milliseconds(50), std::chrono::seconds(2))) {
    base::Logf(
        "[ws] session.slash_command.done.wait_timeout root=%s session=%s command=%s "
        "request=%s",
        root_id, key, command, request_id);
  }
  // Cleared before "done" is written, so an update that starts after this is dropped instead of
  // following the final frame.
  live->store(false);
  (void)WriteJSON(c, frame("session.slash_command.done", {}));
  // Comes last because WaitIdle above still uses this context.
  cancel();
}

}  // namespace velnor::api
