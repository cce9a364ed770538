// The application context as the task board's runner: the chat session a stage runs in, the
// stage's turn streamed live like a browser's message, group turns in a parent session, the
// board's announcements to every client, and the task flags that follow a task's session.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {

namespace types = agent::types;

namespace {

// Lets the task board work through chat sessions. A stage is given a session key, reused or new
// according to its policy, and its prompt then runs as a turn under that key; a group turn is
// dressed up as a stage execution and takes the same path in the parent session. Board changes go
// out as broadcasts to the clients. In the other direction, events streamed from a session become
// flag patches, which a shared helper writes to the task the session belongs to, if it has one.
// The chat use cases, the turns and the board service can each be absent, and are checked before
// use.
const base::Error kErrTaskRootIDRequired = base::NewError("root_id required");
const base::Error kErrSessionKeyRequired = base::NewError("session_key required");
const base::Error kErrPromptRequired = base::NewError("agent prompt required");
const base::Error kErrParentNotFound = base::NewError("parent session not found");
const base::Error kErrNotChat = base::NewError("source must be a chat session");
const base::Error kErrNoChatUseCases = base::NewError("chat use cases not configured");
const base::Error kErrNoTurns = base::NewError("session turns not configured");

// "<template> / #<n>", "#<n>" without a template name, the name alone without a number.
std::string StageSessionName(const kanban::Task& task) {
  std::string name = base::Trimmed(task.task_template_name);
  // Zero or less counts as no number. If the template name is empty too, the result is empty and
  // EnsureAgentSession builds a name from the prompt instead.
  if (task.task_number > 0) {
    std::string number = "#" + std::to_string(task.task_number);
    name = name.empty() ? number : name + " / " + number;
  }
  return name;
}

}  // namespace

// ---- the runner ----

session::SessionPtr AppTaskRunner::FindSession(const base::Context& ctx, const std::string& root_id,
                                               const std::string& key) {
  // A blank key is answered without a lookup, since a run or task that has had no session yet
  // carries one.
  if (chat_ == nullptr || base::Trimmed(key).empty()) return nullptr;
  // A failed lookup and a missing session both come back as null, and EnsureAgentSession moves on
  // to its next choice. ParentSession is the variant that keeps the error.
  auto s = chat_->GetSession(ctx, root_id, key, 0, 0);
  return s ? *s : nullptr;
}

// Tries the candidates in order and creates a session when none fits. With an empty policy, a run
// key that is not found and a main key "k1" that is, the answer is "k1" and nothing is created.
// RunAgentStage takes its key from the run and refuses a blank one, so the key returned here has
// to be in the run before the turn starts.
base::Result<std::string> AppTaskRunner::EnsureAgentSession(
    const base::Context& ctx, const kanban::AgentStageExecution& exec) {
  if (base::Trimmed(exec.root_id).empty()) return base::Unexpected(kErrTaskRootIDRequired);
  if (chat_ == nullptr) return base::Unexpected(kErrNoChatUseCases);
  const std::string& policy_raw = exec.stage.session_reuse_policy;
  // The run's own session comes first under the other policies, so asking again for the same run
  // gives the same session and not a second one.
  if (FindSession(ctx, exec.root_id, exec.run.session_key) && policy_raw != "always_new") {
    return base::Trimmed(exec.run.session_key);
  }
  const std::string policy = base::Trimmed(policy_raw);
  if (policy.empty() || policy == "task_main") {
    // The key alone is not enough: a main session that can no longer be found falls through to
    // creating a new one.
    if (FindSession(ctx, exec.root_id, exec.task.main_session_key)) {
      return base::Trimmed(exec.task.main_session_key);
    }
  } else if (policy == "same_stage") {
    if (FindSession(ctx, exec.root_id, exec.run.session_key))
      return base::Trimmed(exec.run.session_key);
  }
  std::string name = StageSessionName(exec.task);
  if (base::Trimmed(name).empty()) name = usecase::BuildFallbackSessionName(exec.prompt);
  // The task id stored here is what later leads from a session key back to its task in
  // UpdateTaskAuxFlagsForSession; without it the session's events would set no flags.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr made,
                          chat_->CreateSession(ctx, {.root_id = exec.root_id,
                                                     .type = "chat",
                                                     .task_id = exec.task.id,
                                                     .agent = exec.stage.agent,
                                                     .model = exec.stage.model,
                                                     .plan_mode = exec.stage.plan_mode,
                                                     .name = name}));
  // Announced only for a session just made, as the reuse paths have returned by now. Clients thus
  // hear of the session before the stage's turn streams into it.
  fanout_.BroadcastSessionMetaUpdated(exec.root_id, made.get());
  return made->key;
}

base::Status AppTaskRunner::RemoveAgentSession(const base::Context& ctx, const std::string& root_id,
                                               const std::string& session_key) {
  if (chat_ == nullptr) return base::Unexpected(kErrNoChatUseCases);
  // Not through the chat's delete, which asks the board for the session's groups: the board
  // calls this as it stops, and may have closed by then.
  return chat_->DeleteUnusedSession(ctx, root_id, session_key);
}

// Blocks until the turn is over and returns its outcome. The inputs are checked before anything is
// started, so an incomplete execution leaves no trace in the session.
base::Status AppTaskRunner::RunAgentStage(const base::Context& ctx,
                                          const kanban::AgentStageExecution& exec) {
  if (base::Trimmed(exec.root_id).empty()) return base::Unexpected(kErrTaskRootIDRequired);
  if (base::Trimmed(exec.run.session_key).empty()) return base::Unexpected(kErrSessionKeyRequired);
  if (base::Trimmed(exec.prompt).empty()) return base::Unexpected(kErrPromptRequired);
  if (chat_ == nullptr) return base::Unexpected(kErrNoChatUseCases);
  // Trimmed to agree with the keys EnsureAgentSession returns, because the turn is registered and
  // cancelled by this key.
  const std::string key = base::Trimmed(exec.run.session_key);
  const kanban::StageTemplate& stage = exec.stage;
  if (turns_ == nullptr) return base::Unexpected(kErrNoTurns);
  // As for a browser's message: the adapters deliver every event of the turn, and the turn
  // stores its exchanges and the agent's session id, before the turn returns, and
  // "session.done" follows its last event. A turn that was asked to stop (by the user, an
  // edit, the service) did not do the stage's work: the board hears that it was cancelled.
  TurnResult r = turns_->Run(
      ctx, SessionTurn{.root_id = exec.root_id,
                       .runtime_root_path = exec.runtime_root_path,
                       .key = key,
                       .session_type = "chat",
                       .session_name = fanout_.SessionTitle(exec.root_id, key),
                       .user = PendingUserMessage{.agent = stage.agent,
                                                  .model = stage.model,
                                                  .mode = stage.mode,
                                                  .effort = stage.effort,
                                                  .fast_service =
                                                      NormalizeFastServiceValue(stage.fast_service),
                                                  .plan_mode = stage.plan_mode,
                                                  .content = exec.prompt,
                                                  .timestamp = base::Time::Now()},
                       .entry = SessionTurn::Entry::kTaskStage,
                       .task_id = exec.task.id});
  // Tested before the status, so a stopped turn is reported as cancelled whatever status it ended
  // with. RunGroupTurn looks for this very error.
  if (r.cancelled()) return base::Unexpected(kanban::kErrStageTurnCancelled);
  return r.status;
}

// Sends the state as it stands at the call, not a difference from an earlier one, and to all
// clients, whether or not they are bound to the task's session.
void AppTaskRunner::TaskUpdated(const std::string& root_id, const kanban::TaskDetail& detail) {
  hub_->BroadcastAll(
      {.type = "task.updated",
       .payload = MakeJson(boost::json::object{{"root_id", root_id},
                                               {"task", kanban::ToJson(detail.task)},
                                               {"detail", kanban::ToJson(detail)}})});
}

// The two ids are all that is sent, so a client has to find its own copy of the task by them.
void AppTaskRunner::TaskDeleted(const std::string& root_id, const std::string& task_id) {
  hub_->BroadcastAll(
      {.type = "task.deleted",
       .payload = MakeJson(boost::json::object{{"root_id", root_id}, {"task_id", task_id}})});
}

// The root id comes from the group itself, not from a separate argument as in the task
// announcements.
void AppTaskRunner::GroupUpdated(const kanban::TaskGroup& group) {
  hub_->BroadcastAll({.type = "task-group.updated",
                      .payload = MakeJson(boost::json::object{{"root_id", group.root_id},
                                                              {"group", kanban::ToJson(group)}})});
}

// On success the pointer is never null, so callers use it without a check of their own.
base::Result<session::SessionPtr> AppTaskRunner::ParentSession(const base::Context& ctx,
                                                               const std::string& root_id,
                                                               const std::string& key) {
  if (chat_ == nullptr) return base::Unexpected(kErrNoChatUseCases);
  auto s = chat_->GetSession(ctx, root_id, key, 0, 0);
  if (!s) {
    // Only "not found" is turned into the board's own error. Other failures keep their cause, so a
    // broken store is not reported as a missing parent.
    if (base::Is(s.error(), session::kErrSessionNotFound)) {
      return base::Unexpected(kErrParentNotFound);
    }
    return base::Unexpected(s.error());
  }
  // A successful lookup can still hold a null pointer, which counts as not found.
  if (!*s) return base::Unexpected(kErrParentNotFound);
  return *s;
}

bool AppTaskRunner::GroupSessionBusy(const std::string& root_id, const std::string& session_key) {
  // The owner of the turns decides whenever there is one; the chat's own record is asked only in
  // its absence. With neither, the session counts as idle.
  return turns_ != nullptr ? turns_->Running(root_id, session_key)
                           : chat_ != nullptr && chat_->SessionTurnActive(root_id, session_key);
}

base::Status AppTaskRunner::ValidateGroupSession(const base::Context& ctx,
                                                 const std::string& root_id,
                                                 const std::string& session_key) {
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, ParentSession(ctx, root_id, session_key));
  // RunGroupTurn looks the parent up again but does not repeat this type check, so a group's
  // session has to pass here beforehand.
  if (s->type != "chat") return base::Unexpected(kErrNotChat);
  return {};
}

base::Status AppTaskRunner::RunGroupTurn(const base::Context& ctx, const kanban::TaskGroup& group,
                                         const std::string& prompt) {
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s,
                          ParentSession(ctx, group.root_id, group.session_key));
  // Used when no exchange names an agent, which includes a parent session without exchanges.
  std::string agent = "codex";
  const session::ExchangeList& ex = s->exchanges;
  // Walks back from the last exchange to the nearest one that names an agent: for "codex", "x" and
  // an empty name, the choice is "x". Counting from size() down and reading i - 1 keeps the
  // unsigned index from wrapping on an empty list.
  for (size_t i = ex.size(); i > 0; --i) {
    if (!ex[i - 1].agent.empty()) {
      agent = ex[i - 1].agent;
      break;
    }
  }
  // Only the fields a group turn has are filled in. The task stays at its default, so the turn is
  // tied to no task, and mode, effort and fast service keep their defaults too.
  kanban::AgentStageExecution exec;
  exec.root_id = group.root_id;
  exec.stage.agent = agent;
  // Model and plan mode come from the session itself, while the agent comes from its exchanges.
  exec.stage.model = s->model;
  exec.stage.plan_mode = s->plan_mode;
  exec.run.session_key = group.session_key;
  exec.prompt = prompt;
  // A group turn that was stopped leaves the group as a finished one does (its messages are
  // marked handled), as before.
  base::Status st = RunAgentStage(ctx, exec);
  if (!st && base::Is(st.error(), kanban::kErrStageTurnCancelled)) return {};
  return st;
}

base::Status AppTaskRunner::StopTaskExecution(const base::Context& ctx, const kanban::Task& task) {
  // Without a main session there is nothing to stop. This comes before the check of the turns, so
  // such a task stops successfully even where no turns are configured.
  if (task.main_session_key.empty()) return {};
  if (turns_ == nullptr) return base::Unexpected(kErrNoTurns);
  // The service is named as the one who stops the turn, which keeps this apart from a user's own
  // cancel.
  return turns_->Cancel(ctx, task.root_id, task.main_session_key, TurnCanceller::kService);
}

base::Status AppTaskRunner::ValidateTaskAgent(const kanban::StageTemplate& stage) {
  agent::Prober* prober = app_->GetProber();
  // Without a prober there is no list to compare with, so any agent name is accepted.
  if (prober == nullptr) return {};
  for (const types::Status& st : prober->GetConfiguredStatuses()) {
    // Only the name is compared, exactly and with case. The rest of the status is not looked at,
    // so a configured agent passes even if it is not available at the moment.
    if (st.name == stage.agent) return {};
  }
  return base::Unexpected(
      base::Errorf("unknown agent %q; query available agents first", stage.agent));
}

// ---- the live context's task board hooks ----

void AppLiveContext::ScheduleTaskBoard(const std::string& root_id) {
  // Does nothing when there is no board service, so callers need not ask first.
  if (auto kanban = app_->GetKanbanService()) (*kanban)->Schedule(root_id);
}

void AppLiveContext::ClearTaskAskUserWaiting(const std::string& root_id, const std::string& task_id,
                                             const std::string& session_key) {
  auto kanban = app_->GetKanbanService();
  // The caller already knows the task here, so no session is looked up; the session key serves
  // only the log line below.
  if (!kanban || base::Trimmed(task_id).empty()) return;
  // The background context keeps the update from being dropped when the request that led to it is
  // cancelled.
  auto d = (*kanban)->UpdateTaskAuxFlags(base::Background(), root_id, task_id,
                                         "aux_ask_user_answered", {.ask_user_waiting = false});
  if (!d) {
    base::Logf("[kanban] task.aux_flags.update.error root=%s task=%s session=%s err=%v", root_id,
               task_id, session_key, d.error());
  }
}

// ---- task flags of task sessions ----

void AppContext::ClearTaskAuxFlagsForSession(const std::string& root_id, const std::string& key) {
  // Lists all five flags with their cleared values. The empty error string is spelled out, whereas
  // the patches for a single flag leave that field out.
  UpdateTaskAuxFlagsForSession(root_id, key, "aux_flags_cleared",
                               {.ask_user_waiting = false,
                                .has_plan = false,
                                .has_todos = false,
                                .has_task = false,
                                .session_error = std::string()});
}

void AppContext::UpdateTaskSessionErrorForSession(const std::string& root_id,
                                                  const std::string& key,
                                                  const std::string& message) {
  std::string text = base::Trimmed(message);
  // A blank message is ignored and does not erase an earlier error; erasing is left to
  // ClearTaskAuxFlagsForSession.
  if (text.empty()) return;
  UpdateTaskAuxFlagsForSession(root_id, key, "agent_session_error", {.session_error = text});
}

void AppContext::UpdateTaskAuxFlagsFromEvent(const std::string& root_id, const std::string& key,
                                             const StreamEvent& ev) {
  // Reads the tool's kind and status out of the event, and fails when the data is absent, is no
  // object or has no string as its kind. Such an event then matches no branch below and changes no
  // flag.
  auto tool = [&](std::string* kind, std::string* status) {
    if (!ev.data || !ev.data->is_object()) return false;
    const boost::json::object& o = ev.data->as_object();
    auto k = o.find("kind");
    if (k == o.end() || !k->value().is_string()) return false;
    *kind = std::string(k->value().as_string());
    // The status is optional. When missing it stays empty, which cannot equal "complete", so an
    // update without one leaves the waiting flag alone.
    if (auto s = o.find("status"); s != o.end() && s->value().is_string()) {
      *status = std::string(s->value().as_string());
    }
    return true;
  };
  std::string kind, status;
  // For a new call the kind alone decides, as a question is waiting from the moment it is asked.
  // Kinds other than "task" and "ask_user" set nothing.
  if (ev.type == "tool_call" && tool(&kind, &status)) {
    if (kind == "task") {
      UpdateTaskAuxFlagsForSession(root_id, key, "aux_task_seen", {.has_task = true});
    } else if (kind == "ask_user") {
      UpdateTaskAuxFlagsForSession(root_id, key, "aux_ask_user_waiting",
                                   {.ask_user_waiting = true});
    }
  } else if (ev.type == "plan_update") {
    UpdateTaskAuxFlagsForSession(root_id, key, "aux_plan_seen", {.has_plan = true});
  } else if (ev.type == "todo_update") {
    UpdateTaskAuxFlagsForSession(root_id, key, "aux_todos_seen", {.has_todos = true});
  } else if (ev.type == "tool_call_update" && tool(&kind, &status) && kind == "ask_user" &&
             base::Trimmed(status) == "complete") {
    // Reached only by a finished question: an update with status "running" leaves the flag raised.
    UpdateTaskAuxFlagsForSession(root_id, key, "aux_ask_user_answered",
                                 {.ask_user_waiting = false});
  }
}

// Goes from session key to session to task id, and returns quietly where a step finds nothing.
// Callers can therefore pass events of any session without knowing whether it belongs to a task.
void AppContext::UpdateTaskAuxFlagsForSession(const std::string& root_id, const std::string& key,
                                              const std::string& event_type,
                                              const kanban::TaskAuxFlagsPatch& patch) {
  auto store = GetSessionManager(root_id);
  // Both a failed result and a null manager inside a good one end here; the session below gets the
  // same double check.
  if (!store || !*store) return;
  auto s = (*store)->Get(base::Background(), key);
  if (!s || !*s) return;
  // A blank id marks an ordinary chat session, which has no flags to keep.
  const std::string task_id = base::Trimmed((*s)->task_id);
  if (task_id.empty()) return;
  auto kanban = GetKanbanService();
  if (!kanban) return;
  auto d = (*kanban)->UpdateTaskAuxFlags(base::Background(), root_id, task_id, event_type, patch);
  // The failure is only logged. Callers get no status, so a flag that could not be written does
  // not hold up the handling of the event itself.
  if (!d) {
    base::Logf("[kanban] task.aux_flags.update.error root=%s task=%s session=%s err=%v", root_id,
               task_id, key, d.error());
  }
}

}  // namespace velnor::api
