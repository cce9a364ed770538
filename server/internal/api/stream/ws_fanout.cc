// The fan-out of a session's turn to its clients, and the notifications that go with it.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/stream/hub_internal.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/session/manager.h"

namespace velnor::api {

namespace types = agent::types;

namespace {

// An unset time is written as null, so the key stays present in the shape.
boost::json::value TimeValueOrNull(const std::optional<base::Time>& t) {
  if (!t) return nullptr;
  return boost::json::string(t->Format());
}

boost::json::value WorktreeOrNull(const session::Session& s) {
  if (!s.related_worktree) return nullptr;
  return session::ToJson(*s.related_worktree);
}

// The keys shared by both shapes up to "name".
void PutHead(boost::json::object& o, const session::Session& s) {
  o["key"] = s.key;
  o["type"] = s.type;
  o["parent_session_key"] = s.parent_session_key;
  o["parent_tool_call_id"] = s.parent_tool_call_id;
  o["source"] = s.source;
  o["task_id"] = s.task_id;
  o["name"] = s.name;
}

// Mode, effort and fast service are inferred from the whole session, whereas model and plan mode
// are copied from its fields. Both shapes call this, so a key added here appears in both.
void PutSettings(boost::json::object& o, const session::Session& s) {
  o["model"] = s.model;
  o["mode"] = session::InferModeFromSession(&s);
  o["effort"] = session::InferEffortFromSession(&s);
  o["fast_service"] = session::InferFastServiceFromSession(&s);
  o["plan_mode"] = s.plan_mode;
  o["related_worktree"] = WorktreeOrNull(s);
}

}  // namespace

// Carries pinned_at but no agent, the reverse of shape B. Boost.JSON objects keep insertion order,
// so the order of these calls is the order of the keys in the output.
boost::json::object SessionMetaShapeA(const session::Session& s) {
  boost::json::object o;
  PutHead(o, s);
  PutSettings(o, s);
  o["pinned_at"] = TimeValueOrNull(s.pinned_at);
  o["updated_at"] = s.updated_at.Format();
  return o;
}

// The agent goes between the two shared groups, which is why they are separate helpers. This is
// the shape sent with "session.meta.updated".
boost::json::object SessionMetaShapeB(const session::Session& s) {
  boost::json::object o;
  PutHead(o, s);
  o["agent"] = session::InferAgentFromSession(&s);
  PutSettings(o, s);
  o["updated_at"] = s.updated_at.Format();
  return o;
}

std::string TailSummary(std::string_view text) { return SummaryTail(base::Trimmed(text)); }

// Tries the sources in order: the first content item with visible text, the first entry of
// "questions", the end of "input", then a fixed sentence. Content and question texts are used in
// full; only the input is shortened.
std::string AskUserSummary(const types::ToolCall& call) {
  for (const auto& item : call.content) {
    std::string_view t = base::TrimSpace(item.text);
    if (!t.empty()) return std::string(t);
  }
  // Once the first entry is an object, the answer comes from it alone: without a "question" string
  // the summary is empty and the input is not consulted.
  if (const boost::json::value* qs = call.meta.Find("questions");
      qs != nullptr && qs->is_array() && !qs->as_array().empty() &&
      qs->as_array().front().is_object()) {
    const auto& first = qs->as_array().front().as_object();
    auto it = first.find("question");
    if (it == first.end() || !it->value().is_string()) return "";
    return base::Trimmed(std::string_view(it->value().as_string()));
  }
  std::string input = base::Trimmed(call.meta.GetString("input"));
  if (!input.empty()) return "需要确认：" + SummaryTail(input);
  return "需要你继续输入";
}

// ---- operations ----

void SessionFanout::BroadcastSessionMetaUpdated(const std::string& root_id,
                                                const session::Session* s) {
  // Without a session the frame goes out bare, with neither root nor payload.
  if (s == nullptr) {
    hub_->BroadcastAll({.type = "session.meta.updated"});
    return;
  }
  boost::json::object p{{"root_id", root_id}, {"session", SessionMetaShapeB(*s)}};
  hub_->BroadcastAll({.type = "session.meta.updated", .payload = MakeJson(std::move(p))});
}

void SessionFanout::BroadcastAgentStatusChanged(const std::string& agent) {
  std::string name = base::Trimmed(agent);
  if (ctx_ == nullptr || name.empty()) return;
  // No status for this name means no broadcast, so clients keep what they last received.
  auto status = ctx_->AgentStatusPayload(name);
  if (!status) return;
  hub_->BroadcastAll({.type = "agent.status.changed", .payload = MakeJson(std::move(*status))});
}

void SessionFanout::SetSessionPendingReply(const std::string& root_id, const std::string& key,
                                           const std::string& name) {
  hub_->SetPendingReply(root_id, key, name);
}

void SessionFanout::BroadcastSessionUserMessageAt(
    const std::string& root_id, const std::string& key, const std::string& session_type,
    const std::string& session_name, const PendingUserMessage& message,
    std::optional<int64_t> base_exchange_seq, const std::string& exclude_client_id, bool queued) {
  // The task's flags are cleared before the message goes out, and also when the message is only
  // queued.
  if (ctx_ != nullptr) ctx_->ClearTaskAuxFlagsForSession(root_id, key);
  // The argument order differs from this method's: the hub takes base_exchange_seq last, after the
  // excluded client and the queued flag.
  hub_->BroadcastSessionUserMessageAt(root_id, key, session_type, session_name, message,
                                      exclude_client_id, queued, base_exchange_seq);
}

// Converts the event once, then updates the task flags, raises a notification if the agent asks
// the user something, and streams last. An event without a stream form stops at the top and has
// none of these effects.
void SessionFanout::BroadcastSessionUpdate(const std::string& root_id, const std::string& key,
                                           const types::Event& ev) {
  auto se = UpdateToEvent(ev.type, ev.session_id, ev.data);
  if (!se) return;
  if (ctx_ != nullptr) ctx_->UpdateTaskAuxFlagsFromEvent(root_id, key, *se);
  // Gets the original data besides the stream event, because the check needs the typed ToolCall
  // and the stream event holds only its JSON.
  NotifyAskUserIfNeeded(root_id, key, *se, ev.data);
  hub_->BroadcastSessionStream(root_id, key, se);
}

// The task and the clients get different texts. For {"message":"quota exceeded"} the task stores
// the whole trimmed JSON, while clients see "quota exceeded". A blank message leaves the task's
// error untouched but still streams "Unknown error".
void SessionFanout::BroadcastSessionError(const std::string& root_id, const std::string& key,
                                          const std::string& message) {
  if (ctx_ != nullptr) {
    std::string trimmed = base::Trimmed(message);
    if (!trimmed.empty()) ctx_->UpdateTaskSessionErrorForSession(root_id, key, trimmed);
  }
  StreamEvent ev{
      "error", MakeJson(boost::json::object{{"message", NormalizeAgentErrorMessage(message)}}), ""};
  hub_->BroadcastSessionStream(root_id, key, ev);
}

// Ends a turn in a fixed order: snapshot, notification, clearing of the pending state, the done
// frame, then the task board. The notify flag governs only the notification; the other steps run
// either way.
void SessionFanout::BroadcastSessionDone(const std::string& root_id, const std::string& key,
                                         const std::string& request_id, bool notify) {
  // Read before the pending state is cleared below.
  StreamHub::PendingSnapshot snap = hub_->PendingSessionSnapshot(key);
  std::string rid = base::Trimmed(request_id);
  // Scheduled runs are left out here because NotifyScheduled reports them with their own kinds.
  // The prefix is tested on the trimmed id, but the hub below receives the id as it was passed.
  if (notify && ctx_ != nullptr && !rid.starts_with("scheduled:")) {
    Notification n{.kind = "session.done", .root_id = root_id, .session_key = key};
    n.root_title = RootTitle(root_id);
    n.session_title = base::Trimmed(snap.session_title);
    // The stored session is read only when the snapshot has no title.
    if (n.session_title.empty()) n.session_title = SessionTitle(root_id, key);
    n.summary = base::Trimmed(snap.summary);
    // A request id serves as the event id unchanged. Without one, the snapshot's time is added, so
    // that later turns of the same session do not share an id.
    n.event_id =
        !rid.empty() ? rid : "session.done:" + root_id + ":" + key + ":" + snap.updated_at.Format();
    Deliver(n);
  }
  hub_->ClearSessionPending(key);
  hub_->BroadcastSessionDone(root_id, key, request_id);
  if (ctx_ != nullptr) ctx_->ScheduleTaskBoard(root_id);
}

void SessionFanout::BroadcastScheduledTaskDone(const std::string& root_id,
                                               const std::string& task_id,
                                               const std::string& task_name, const std::string& key,
                                               const std::string& result) {
  // A blank result is allowed: NotifyScheduled then takes the summary from the session's last
  // reply.
  NotifyScheduled(root_id, task_id, task_name, key, result, "", true);
}

void SessionFanout::BroadcastScheduledTaskFailed(const std::string& root_id,
                                                 const std::string& task_id,
                                                 const std::string& task_name,
                                                 const std::string& key,
                                                 const std::string& error_text) {
  // The result stays empty on purpose of the false flag: a failure is described by error_text and
  // gets no summary from the session.
  NotifyScheduled(root_id, task_id, task_name, key, "", error_text, false);
}

// ---- notifications ----

void SessionFanout::NotifyAskUserIfNeeded(const std::string& root_id, const std::string& key,
                                          const StreamEvent& ev, const types::EventData& data) {
  // Compares the stream type, so "tool_call_update" does not match and progress on a question
  // raises no further notification.
  if (ctx_ == nullptr || ev.type != types::kEventToolCall) return;
  const auto* call = std::get_if<types::ToolCall>(&data);
  if (call == nullptr || call->kind != types::kToolKindAskUser) return;
  Notification n{.kind = "session.ask_user", .root_id = root_id, .session_key = key};
  n.root_title = RootTitle(root_id);
  n.session_title = SessionTitle(root_id, key);
  n.summary = AskUserSummary(*call);
  // Built from the call alone, without a time: a repeated event for call "c1" of session "k1" in
  // root "proj" yields "session.ask_user:proj:k1:c1" again.
  n.event_id = "session.ask_user:" + root_id + ":" + key + ":" + call->call_id;
  Deliver(n);
}

void SessionFanout::NotifyScheduled(const std::string& root_id, const std::string& task_id,
                                    const std::string& task_name, const std::string& key,
                                    std::string result, const std::string& error_text, bool done) {
  if (ctx_ == nullptr) return;
  // The result is taken by value because it may be replaced here and is moved into the
  // notification below.
  if (done && base::TrimSpace(result).empty()) result = SessionSummary(root_id, key);
  Notification n{.kind = done ? "scheduled.done" : "scheduled.failed",
                 .root_id = root_id,
                 .session_key = key,
                 .task_id = task_id,
                 .task_name = task_name,
                 .summary = std::move(result),
                 .error_text = error_text};
  // The time separates the runs of one task, which root and task id alone would not.
  n.event_id = "scheduled:" + root_id + ":" + task_id + ":" + base::Time::Now().Format();
  n.root_title = RootTitle(root_id);
  Deliver(n);
}

// Without a context or a notifier the notification is dropped silently. The background context
// keeps delivery independent of the turn that caused it.
void SessionFanout::Deliver(const Notification& n) {
  Notifier* notifier = ctx_ != nullptr ? ctx_->GetNotifier() : nullptr;
  if (notifier != nullptr) notifier->Notify(base::Background(), n);
}

// Falls back to the trimmed root id, so a notification has a title even for a root without a name.
std::string SessionFanout::RootTitle(const std::string& root_id) {
  std::string name = ctx_ != nullptr ? base::Trimmed(ctx_->RootName(root_id)) : "";
  return name.empty() ? base::Trimmed(root_id) : name;
}

// Returns null for a missing context, a blank root or key, an unavailable store and a failed read
// alike. The errors are dropped, since callers use the session only to fill in titles and
// summaries.
session::SessionPtr SessionFanout::ReadSession(const std::string& root_id, const std::string& key) {
  if (ctx_ == nullptr || base::TrimSpace(root_id).empty() || base::TrimSpace(key).empty()) {
    return nullptr;
  }
  auto store = ctx_->GetSessionManager(root_id);
  if (!store || *store == nullptr) return nullptr;
  auto s = (*store)->Get(base::Background(), key);
  return s ? *s : nullptr;
}

std::string SessionFanout::SessionTitle(const std::string& root_id, const std::string& key) {
  auto s = ReadSession(root_id, key);
  return s ? base::Trimmed(s->name) : "";
}

// Walks from the newest exchange to the oldest and stops at the first reply, even if its summary
// is blank. The index is lowered inside the loop condition, so with two exchanges the body sees 1,
// then 0, and an empty list never enters it.
std::string SessionFanout::SessionSummary(const std::string& root_id, const std::string& key) {
  auto s = ReadSession(root_id, key);
  if (!s) return "";
  // Replies are stored with the role "agent"; "assistant" is read as a reply too.
  for (size_t i = s->exchanges.size(); i-- > 0;) {
    std::string_view role = base::TrimSpace(s->exchanges[i].role);
    if (role != "agent" && role != "assistant") continue;
    const session::Exchange& reply = s->exchanges[i];
    // A long reply's summary is its end's: the text kept with it past where it lies in the log.
    return TailSummary(reply.content_in_log ? reply.content_in_log->tail() : reply.content);
  }
  return "";
}

}  // namespace velnor::api
