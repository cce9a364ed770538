// The two routes that feed user messages to the owner of the sessions' turns without a
// WebSocket: the edit of the latest user message (stop the reply, cut the history before the
// message, send the new text) and the submission of one message to an open chat session.
#include <boost/json.hpp>
#include <cstdio>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/sessions/session_routes.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/session_turns.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// 4 << 20 is 4194304 bytes (4 MiB). Both routes of this file pass it as the limit for their whole
// JSON body, not for the message text alone.
constexpr uint64_t kMessageBodyLimit = 4 << 20;

// "<prefix>20261217083015.123456789": the time in UTC without separators, then nanoseconds.
std::string requestID(std::string_view prefix, base::Time at) {
  // The remainder of a negative number is negative in C++, so one modulo would give a minus sign
  // for times before 1970. Adding a second and taking the remainder again keeps the value in
  // 0..999999999: -1 gives -1, then 999999999, and stays there.
  const int64_t nanos = ((at.UnixNanos() % 1000000000) + 1000000000) % 1000000000;
  // The fraction needs 11 bytes: the dot, nine digits padded with zeros (5 ns gives ".000000005")
  // and the terminator.
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  return std::string(prefix) + base::FormatUTC(at, "%Y%m%d%H%M%S") + frac;
}

// A time member in RFC 3339 text; absent and null leave *out zero.
base::Status getTime(const json::object& body, std::string_view key, base::Time* out) {
  const json::value* v = body.if_contains(key);
  // Success without a value: *out keeps what the caller put there. The edit handler relies on
  // this, as it starts from a zero time and rejects a zero one with its own message.
  if (v == nullptr || v->is_null()) return {};
  std::string text;
  VELNOR_RETURN_IF_ERROR(base::json::Get(body, key, &text));
  auto t = base::ParseTime(text);
  if (!t) {
    return base::Unexpected(base::NewError("parsing time " + base::json::QuoteString(text) + ": " +
                                           t.error().Message()));
  }
  *out = *t;
  return {};
}

// Runs fn at scope exit unless dismissed.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace

// Works in a fixed order: check the body, match the target against the pending or stored message,
// claim the session with BeginEdit, stop the running turn, cut the history, tell the clients, then
// hand the new turn over through FinishEdit. Failures up to the claim leave the session as it was;
// after it, end_edit gives the claim back.
void SessionRoutes::HandleSessionEdit(net::Request& req, net::Response& resp) {
  auto body = ReadStrictBodyObject(
      req, kMessageBodyLimit,
      {"root_id", "session_key", "seq", "content", "original_content", "original_timestamp"});
  if (!body) return RespondError(resp, 400, body.error());
  usecase::EditTarget target;
  std::string content;
  // The list is built before the loop starts, so all six members are read even when an early one
  // fails. The error reported is the first in list order.
  for (base::Status st :
       {base::json::Get(*body, "root_id", &target.root_id),
        base::json::Get(*body, "session_key", &target.key),
        base::json::Get(*body, "seq", &target.seq), base::json::Get(*body, "content", &content),
        base::json::Get(*body, "original_content", &target.original_content),
        getTime(*body, "original_timestamp", &target.original_timestamp)}) {
    if (!st) return RespondError(resp, 400, st.error());
  }
  // The content is trimmed only for this test; the text sent on later keeps its spaces. An empty
  // original_content passes here, and so does a seq of 0.
  if (base::Trimmed(content).empty() || target.root_id.empty() || target.key.empty() ||
      target.seq < 0 || target.original_timestamp.IsZero()) {
    return RespondErrorText(resp, 400, "session, message and original timestamp required");
  }
  const std::string root = target.root_id, key = target.key;
  if (deps_.app == nullptr) {
    return RespondError(resp, 404, usecase::kErrServicesNotConfigured);
  }
  auto store = deps_.app->GetSessionManager(root);
  if (!store) return RespondError(resp, 404, store.error());
  auto snapshot = (*store)->EditSnapshot(req.ctx(), key);
  if (!snapshot) return RespondError(resp, 409, snapshot.error());

  // A running turn's user message is not stored yet: it is matched by text and time, and found
  // again by them once the interrupted turn has stored it.
  StreamHub* hub = deps_.app->GetSessionStreamHub();
  // The pending message is looked at first, since ValidateEditTarget works on the snapshot, which
  // does not hold it yet. Only one of the two checks runs.
  if (auto pending = hub->GetPendingUserExchange(key)) {
    if (pending->content != target.original_content ||
        pending->timestamp != target.original_timestamp) {
      return RespondErrorText(resp, 409, "only the latest user message can be edited");
    }
    target.seq = 0;
  } else if (auto valid = usecase::ValidateEditTarget(&*snapshot, target); !valid) {
    return RespondError(resp, 409, valid.error());
  }
  TurnSubmitter* turns = deps_.turns;
  if (turns == nullptr) return RespondErrorText(resp, 503, "message runner not configured");

  // A false result means another edit holds this session, so nothing may be released here. After a
  // true one, FinishEdit has to be called exactly once on every path.
  if (!turns->BeginEdit(root, key)) {
    return RespondErrorText(resp, 409, "another edit is in progress");
  }
  // Covers each early return below: FinishEdit without a turn ends the edit and starts nothing.
  // The success path dismisses it and calls FinishEdit itself.
  ScopeExit end_edit([turns, key] { turns->FinishEdit(key, std::nullopt); });

  // Ask the reply to stop on every tick until the session is quiet.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(req.ctx(), deps_.edit_timeout);
  // Declared after end_edit, so it is destroyed first: the timeout context is cancelled before the
  // edit is given up.
  ScopeExit release_wait([cancel = cancel_wait] { cancel(); });
  auto now = [this] { return deps_.clock ? deps_.clock() : base::Time::Now(); };
  // True means the wait ran its course and the loop may go on; false makes the caller give up. A
  // configured edit_sleep replaces the real wait, as deps_.clock replaces the real time.
  auto sleep = [this](const base::Context& ctx, base::Duration d) {
    return deps_.edit_sleep ? deps_.edit_sleep(ctx, d) : !ctx.WaitFor(d);
  };
  usecase::Service svc(deps_.app);
  const base::Time deadline = now().Add(deps_.edit_timeout);
  // A session without a running turn skips the loop and is not interrupted. Otherwise both limits
  // come from edit_timeout: wait_ctx can end the sleep, and the deadline is compared with now()
  // after each sleep, before Running is asked again.
  while (turns->Running(root, key)) {
    if (auto st = turns->InterruptForEdit(root, key); !st) {
      return RespondError(resp, 409, st.error());
    }
    if (!sleep(wait_ctx, deps_.edit_poll) || now() >= deadline) {
      return RespondErrorText(resp, 409, "could not stop the current reply; retry editing");
    }
  }

  // Runs only once no turn is running, so the interrupted turn's message can be found in the
  // history. It shares wait_ctx, so the time spent waiting above counts against it too.
  auto edited = svc.PrepareEditedSession(wait_ctx, target);
  if (!edited) return RespondError(resp, 409, edited.error());
  const session::Session& s = *edited->session;
  // Sent before the new turn is handed over, so that clients drop the old messages from from_seq
  // on before the new one appears. The cut raises the revision by one, so a session now at 1 is
  // announced as going from 0 to 1.
  BroadcastToAll(deps_.app, "session.truncated",
                 json::object{{"root_id", root},
                              {"session_key", key},
                              {"from_seq", edited->exchange.seq},
                              {"previous_revision", s.history_revision - 1},
                              {"history_revision", s.history_revision}});

  // One reading of the clock serves both the request id and the message's timestamp, so the two
  // agree to the nanosecond.
  const base::Time at = base::Time::Now();
  const std::string request_id = requestID("edit-", at);
  // Without this the guard would call FinishEdit a second time at return, after the new turn was
  // already handed over.
  end_edit.Dismiss();
  const session::Exchange& ex = edited->exchange;
  // Agent, model, mode, effort and fast_service come from the message being replaced, so the new
  // text runs under the same settings. Plan mode is taken from the session instead.
  turns->FinishEdit(key, SessionTurn{.root_id = root,
                                     .runtime_root_path = SessionRuntimeRootPath(&s),
                                     .key = key,
                                     .request_id = request_id,
                                     .session_type = s.type,
                                     .session_name = s.name,
                                     .user = PendingUserMessage{.agent = ex.agent,
                                                                .model = ex.model,
                                                                .mode = ex.mode,
                                                                .effort = ex.effort,
                                                                .fast_service = ex.fast_service,
                                                                .plan_mode = s.plan_mode,
                                                                .content = content,
                                                                .timestamp = at},
                                     .client_ctx = ParseClientContext(nullptr, root)});
  RespondJSON(resp, 202, json::object{{"session_key", key}, {"request_id", request_id}});
}

void SessionRoutes::HandleSessionUserMessage(net::Request& req, net::Response& resp) {
  auto body = ReadStrictBodyObject(req, kMessageBodyLimit, {"root_id", "message"});
  if (!body) return RespondError(resp, 400, body.error());
  std::string root, message;
  for (base::Status st :
       {base::json::Get(*body, "root_id", &root), base::json::Get(*body, "message", &message)}) {
    if (!st) return RespondError(resp, 400, st.error());
  }
  // The trimmed root and key are used from here on, while the message is trimmed only to see
  // whether it is blank.
  root = base::Trimmed(root);
  const std::string key = base::Trimmed(req.PathParam("key"));
  if (root.empty() || key.empty() || base::Trimmed(message).empty()) {
    return RespondErrorText(resp, 400, "root_id, session key and message required");
  }
  usecase::Service svc(deps_.app);
  auto got = svc.GetSession(req.ctx(), root, key, 0, 0);
  if (!got || *got == nullptr) return RespondErrorText(resp, 404, "session not found");
  const session::SessionPtr s = *got;
  const std::string agent = session::InferAgentFromSession(s.get());
  if (s->type != "chat" || s->closed_at.has_value() || agent.empty()) {
    return RespondErrorText(resp, 409, "an open chat session with an agent is required");
  }
  auto [plan, text] = ParsePlanMessage(message);
  // A message that was not blank can still leave no text once ParsePlanMessage has split off the
  // plan request, hence a second check.
  if (text.empty()) return RespondErrorText(resp, 400, "message required");
  // Checked before plan mode is touched, so a message nobody can run does not change the session.
  if (deps_.turns == nullptr) return RespondErrorText(resp, 503, "message runner not configured");

  bool plan_mode = s->plan_mode;
  // A message can turn plan mode on but not off: without a plan request the session's own setting
  // is kept. The order matters: the change is stored first, and only if that succeeds are the
  // runtime switched and the clients told.
  if (plan && !plan_mode) {
    auto store = deps_.app->GetSessionManager(root);
    if (!store) return RespondError(resp, 500, store.error());
    session::Session updated = (*store)->Snapshot(*s);
    if (auto st = (*store)->UpdatePlanMode(req.ctx(), &updated, true); !st) {
      return RespondError(resp, 500, st.error());
    }
    plan_mode = true;
    SwitchSessionRuntimePlanMode(deps_.app->GetAgentPool(), req.ctx(), key, updated, true);
    deps_.app->GetSessionStreamHub()->BroadcastAll(
        {.type = "session.meta.updated",
         .payload =
             MakeJson(json::object{{"root_id", root}, {"session", SessionMetaShapeA(updated)}})});
  }

  const base::Time at = base::Time::Now();
  const std::string request_id = requestID("cli-", at);
  // The answer is 202 whatever Submit returns; the caller reads from "queued" which of the two
  // happened.
  const bool queued = deps_.turns->Submit(
      {.root_id = root,
       .runtime_root_path = SessionRuntimeRootPath(s.get()),
       .key = key,
       .request_id = request_id,
       .session_type = s->type,
       .session_name = s->name,
       .user = PendingUserMessage{.agent = agent,
                                  .model = s->model,
                                  .mode = session::InferModeFromSession(s.get()),
                                  .effort = session::InferEffortFromSession(s.get()),
                                  .fast_service = session::InferFastServiceFromSession(s.get()),
                                  .plan_mode = plan_mode,
                                  .content = text,
                                  .timestamp = at},
       .client_ctx = ParseClientContext(nullptr, root)});
  RespondJSON(
      resp, 202,
      json::object{
          {"root_id", root}, {"session_key", key}, {"request_id", request_id}, {"queued", queued}});
}

}  // namespace velnor::api
