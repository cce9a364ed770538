// Orchestrated execution: when a task of a group may run, its promotion to the queue, one
// orchestrated agent turn with its prompt, the classification of the turn's outcome and what it
// leaves on the task, its run, its messages and the parent's inbox, and the failure record.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

// The report or cancel intent an event carries; nullopt when the payload does not read as one.
struct Report {
  std::string message;
  bool completed = false;
  // The id of the run the report was made in; empty when the payload names none, which matches no
  // run.
  std::string execution_id;
};
// A missing or null member keeps its default, but one of the wrong type rejects the whole payload:
// {"message":"hi","completed":null} gives "hi" and false, {"completed":"yes"} gives nullopt.
// Invalid UTF-8 is let through so that a report with broken bytes can still be read.
std::optional<Report> ReadReport(const std::string& payload) {
  auto parsed = base::json::Parse(payload, {.allow_invalid_utf8 = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const boost::json::object& o = parsed->get_object();
  Report r;
  if (const auto* m = o.if_contains("message"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    r.message = std::string(m->get_string());
  }
  if (const auto* c = o.if_contains("completed"); c != nullptr && !c->is_null()) {
    if (!c->is_bool()) return std::nullopt;
    r.completed = c->get_bool();
  }
  if (const auto* e = o.if_contains("execution_id"); e != nullptr && !e->is_null()) {
    if (!e->is_string()) return std::nullopt;
    r.execution_id = std::string(e->get_string());
  }
  return r;
}

// Checks the range itself, so an index outside the template is simply false.
bool StageIs(const TaskTemplate& t, int64_t i, std::string_view role) {
  return i >= 0 && i < static_cast<int64_t>(t.stages.size()) &&
         t.stages[static_cast<size_t>(i)].snapshot.role == role;
}

// Marks the messages a turn was given with its run id, which is how FinishManagedRun tells them
// from later arrivals. Messages already handled are left untouched. Each update stands alone, so a
// failure midway leaves the earlier ones tagged.
base::Status TagMessages(const base::Context& ctx, internal::SqliteTaskStore* sql,
                         const std::vector<TaskEvent>& inbox, const std::string& tag) {
  for (const TaskEvent& m : inbox) {
    VELNOR_RETURN_IF_ERROR(sql->Exec(
        ctx, "UPDATE task_events SET stage_run_id=? WHERE id=? AND handled_at=''", {tag, m.id}));
  }
  return {};
}

}  // namespace

// Joins the message texts with a blank line between them; no messages give an empty string.
std::string TaskMessagesPrompt(const std::vector<TaskEvent>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += TaskEventText(messages[i].payload);
  }
  return out;
}

// Asks the store afresh, and a failed read counts as not ready. ManagedReadyIn applies the same
// rule to a loaded view, so a change to one belongs in the other as well.
bool Service::Impl::ManagedReady(const base::Context& ctx, TaskStore* store, const Task& task) {
  // "publish_approval" is the one block reason that doesn't hold a task back once it is published.
  if (!task.block_reason.empty() && task.block_reason != "publish_approval") return false;
  if (task.group_id.empty() || !task.published) return false;
  auto g = store->GetGroup(ctx, task.group_id);
  if (!g || !g->published || (g->status != "active" && g->status != "coordinating")) return false;
  auto deps = store->Dependencies(ctx, task.id);
  if (!deps) return false;
  for (const std::string& id : *deps) {
    auto dep = store->GetTask(ctx, id);
    // Success alone is not enough: a dependency that still holds its admission or carries a block
    // reason keeps this task waiting, as does one from another group.
    if (!dep || dep->group_id != task.group_id || dep->status != kStatusSuccess ||
        dep->scheduler_admitted || !dep->block_reason.empty()) {
      return false;
    }
  }
  return true;
}

// Reads only the view, without touching the store. A task with no entry in deps has no
// dependencies, but a listed dependency absent from the view blocks it, so the view has to include
// the tasks depended on.
bool ManagedReadyIn(const PassView& view, const Task& task) {
  if (!task.block_reason.empty() && task.block_reason != "publish_approval") return false;
  if (task.group_id.empty() || !task.published) return false;
  const TaskGroup* g = view.FindGroup(task.group_id);
  if (g == nullptr || !g->published || (g->status != "active" && g->status != "coordinating")) {
    return false;
  }
  if (auto deps = view.deps.find(task.id); deps != view.deps.end()) {
    for (const std::string& id : deps->second) {
      const Task* dep = view.Find(id);
      if (dep == nullptr || dep->group_id != task.group_id || dep->status != kStatusSuccess ||
          dep->scheduler_admitted || !dep->block_reason.empty()) {
        return false;
      }
    }
  }
  return true;
}

// Promotes the ready pending tasks to the queue one write at a time; if a write fails, the earlier
// promotions stand and the rest are not tried.
base::Status Service::Impl::RefreshManaged(const base::Context& ctx, TaskStore* store,
                                           PassView* view) {
  for (Task& t : view->tasks) {
    if (t.group_id.empty() || t.status != kStatusPending || !ManagedReadyIn(*view, t)) continue;
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskStatus(ctx, t.id, kStatusQueued, std::nullopt, false));
    // The view is updated along with the store, so that whatever reads it next sees the task as
    // queued.
    t.status = std::string(kStatusQueued);
    Announce(ctx, store, t.id);
  }
  return {};
}

// Works in two locked phases around an unlocked one: choose the stage and build the prompt, run
// the agent, then record the outcome. A message turn differs in that it needs no admission and
// reuses the task's session.
base::Status Service::Impl::ExecuteManagedTurn(const base::Context& ctx, TaskStore* store,
                                               bool message_turn, const Task& given) {
  std::unique_lock op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  Runner* r = runner();
  if (r == nullptr) return base::Unexpected(kErrNoRunner);
  // The given task may be out of date by the time the lock is held, so only its id is used.
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, given.id));
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate tmpl, ExecutionTemplate(task));
  if (!message_turn) {
    // The task lost its admission or its running status before the lock was taken: there is
    // nothing to run, and that is not an error.
    if (!task.scheduler_admitted || task.status != kStatusRunning) return {};
  } else {
    // A message turn may start from another status. The change is made on the local copy and
    // reaches the store with the writes below.
    if (task.status == kStatusCancelled) return {};
    task.status = std::string(kStatusRunning);
  }
  const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
  if (task.current_stage_index < 0 || task.current_stage_index >= stages) {
    return base::Unexpected(kErrCurrentOutOfRange);
  }
  VELNOR_ASSIGN_OR_RETURN(StageRun run,
                          store->LatestStageRun(ctx, task.id, task.current_stage_index));
  // A template with a single stage has nothing to move on to, so its stage 0 is run itself. After
  // the move the run is read again, since the one loaded above belongs to stage 0.
  if (task.current_stage_index == 0 && stages > 1) {
    // The published input is approved without the user.
    VELNOR_ASSIGN_OR_RETURN(TaskDetail moved, MoveTo(ctx, store, task, tmpl, 1, "input_approved",
                                                     std::string(kRunApproved), "published input"));
    task = std::move(moved.task);
    VELNOR_ASSIGN_OR_RETURN(run, store->LatestStageRun(ctx, task.id, task.current_stage_index));
  }
  const StageTemplate& stage = tmpl.stages[static_cast<size_t>(task.current_stage_index)].snapshot;
  // The user's stage has no agent turn, so the admission is given back at once instead of being
  // held while the user thinks.
  if (stage.role == kRoleUser) {
    task.status = std::string(kStatusWaitingUser);
    task.scheduler_admitted = false;
    task.updated_at = Now();
    VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
    (void)Changed(ctx, store, task.id);
    return {};
  }
  // A pending run is used as it stands. Any other status means the run has already had its turn,
  // so a new one is added for the same stage; its trigger "events" matters for the prompt choice
  // below.
  if (run.status != kStatusPending) {
    const base::Time now = Now();
    run = StageRun{.trigger = "events",
                   .id = NewID("run"),
                   .task_id = task.id,
                   .stage_index = task.current_stage_index,
                   .stage_name = stage.name,
                   .role = std::string(kRoleAgent),
                   .status = std::string(kStatusPending),
                   .created_at = now,
                   .updated_at = now};
    VELNOR_RETURN_IF_ERROR(
        store->MoveTask(ctx, task, run, NewEvent(task.id, "", "execution_queued", "{}", now)));
  }

  // The prompt: the stage's own, the hint, then what this turn adds to it.
  const std::string stage_prompt =
      BuildAgentPrompt(stage.prompt_template, PromptValues(ctx, store, task, run));
  std::string prompt = stage_prompt + "\n\n" + std::string(kOrchestrationHint);
  // The input is appended only if the template has not already placed it: with the input "shorten
  // the intro" found in the stage prompt, no section is added.
  if (!run.input.empty() && stage_prompt.find(run.input) == std::string::npos) {
    prompt += "\n\n## 本轮要求\n" + run.input;
  }
  VELNOR_ASSIGN_OR_RETURN(TaskGroup group, store->GetGroup(ctx, task.group_id));
  if (!base::Trimmed(group.project_context).empty()) {
    prompt += "\n\n## 共享上下文\n" + group.project_context;
  }
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> deps, store->Dependencies(ctx, task.id));
  // Each dependency contributes its newest non-empty result: from runs with the results "A", "B"
  // and "" it is "B". If none has a result, the heading with the status stands alone.
  for (const std::string& dep : deps) {
    VELNOR_ASSIGN_OR_RETURN(TaskDetail d, store->GetDetail(ctx, dep));
    prompt += "\n\n## 前置任务 " + dep + " (" + d.task.status + ")\n";
    for (auto it = d.stage_runs.rbegin(); it != d.stage_runs.rend(); ++it) {
      if (!it->result.empty()) {
        prompt += it->result;
        break;
      }
    }
  }
  VELNOR_ASSIGN_OR_RETURN(std::vector<TaskEvent> inbox, store->Inbox(ctx, task.id));
  for (const TaskEvent& m : inbox) prompt += "\n\n## 父会话消息\n" + TaskEventText(m.payload);

  AgentStageExecution exec{.root_id = task.root_id,
                           .runtime_root_path = task.worktree_path,
                           .task = task,
                           .stage = stage,
                           .run = run,
                           .prompt = prompt};
  std::string key;
  if (message_turn) {
    key = task.main_session_key;
  } else {
    auto ensured = r->EnsureAgentSession(ctx, exec);
    if (!ensured) {
      // ManagedRunnerError takes op_mu_ itself, so it has to be released first.
      op.unlock();
      return ManagedRunnerError(ctx, store, ensured.error(), task);
    }
    key = *ensured;
  }
  // A session that carries on has had its earlier prompt, so it gets just the new messages. With
  // the saved key "s1", an ensured key "s1" and an "events" run, only they are sent; an ensured
  // key "s2" gets the full prompt, since that session has seen none of it.
  if (!inbox.empty() &&
      (message_turn || (key == task.main_session_key && run.trigger == "events"))) {
    prompt = TaskMessagesPrompt(inbox);
  }
  const base::Time now = Now();
  task.main_session_key = key;
  run.session_key = key;
  run.status = std::string(kStatusRunning);
  // Records the text actually sent, which may be the messages alone.
  run.rendered_prompt = prompt;
  run.started_at = internal::TimeText(now);
  task.updated_at = now;
  VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
      ctx, task, run, NewEvent(task.id, run.id, "stage_started", "{}", now)));
  // Done before the lock is released, so every message in this prompt is tagged before another
  // operation guarded by op_mu_ can add one.
  VELNOR_RETURN_IF_ERROR(TagMessages(ctx, sql, inbox, run.id));
  (void)Changed(ctx, store, task.id);
  // The turn runs unlocked: the agent's reports, new messages and a cancel all go through
  // ManagedAction, which needs this mutex, and a completion is accepted only while the turn is
  // running.
  op.unlock();

  // exec was filled before the session key, the running status and the final prompt were known, so
  // these three are replaced.
  exec.task = task;
  exec.run = run;
  exec.prompt = prompt;
  base::Status turn = r->RunAgentStage(ctx, exec);
  if (ctx.Done() || (!turn && base::Is(turn.error(), kErrStageTurnCancelled))) {
    // Cut off by the service's end, or stopped by someone, not done: recorded as the recovery
    // at the next start records a turn cut off by the end of the process.
    const base::Context bg = base::Background();
    // The turn's own context may be done by now, so the interruption is written with a background
    // context.
    std::lock_guard relock(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(Task now_task, store->GetTask(bg, task.id));
    VELNOR_ASSIGN_OR_RETURN(StageRun latest, store->LatestStageRun(bg, task.id, run.stage_index));
    // If a newer run exists or this one has already been closed, its record stands and nothing is
    // overwritten.
    if (latest.id != run.id || latest.status != kStatusRunning) return {};
    VELNOR_RETURN_IF_ERROR(WriteInterrupted(bg, store, now_task, "", Now()));
    (void)Changed(bg, store, task.id);
    return {};
  }
  return FinishManagedRun(ctx, store, inbox, turn ? base::Error() : turn.error(), task, run);
}

// Settles the outcome in rising order of precedence: the default for the stage, the agent's
// reports, the runner's error, then messages not yet seen. A cancel intent beats them all. The
// result is then written in one transaction.
base::Status Service::Impl::FinishManagedRun(const base::Context& ctx, TaskStore* store,
                                             const std::vector<TaskEvent>& delivered,
                                             const base::Error& runner_err, const Task& given,
                                             StageRun run) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, given.id));
  VELNOR_ASSIGN_OR_RETURN(std::vector<TaskEvent> events, store->ListEvents(ctx, task.id));
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate tmpl, ExecutionTemplate(task));
  const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
  const int64_t index = task.current_stage_index;
  if (index < 0 || index >= stages) return base::Unexpected(kErrCurrentOutOfRange);
  const bool final_stage = index >= stages - 1;

  // The outcome if the agent ended without a completed report: on the last stage the task waits
  // with a notice, on an earlier one the stage counts as done with no message.
  std::string kind = final_stage ? "waiting" : "stage_done";
  std::string message = final_stage ? std::string(kNoResultMessage) : std::string();
  bool reported_to_parent = false;  // a report of this run that went to the parent
  // A completed report later in the list replaces an earlier one, and once a cancel is found no
  // report displaces it.
  for (const TaskEvent& e : events) {
    if (e.type == "intent_cancel" && e.stage_run_id == run.id) {
      kind = "cancel";
      auto in = ReadReport(e.payload);
      message = in ? in->message : "";
    } else if (e.type == "from-task") {
      auto report = ReadReport(e.payload);
      // Skips reports made in other runs of the task, which stay in its event list.
      if (!report || report->execution_id != run.id) continue;
      if (!report->completed) {
        reported_to_parent = true;
      } else if (kind != "cancel") {
        kind = "complete";
        message = report->message;
      }
    }
  }
  // An error outweighs even a completed report: the turn is recorded as failed and the error
  // becomes the message.
  if (runner_err && kind != "cancel") {
    kind = "fail";
    message = runner_err.Message();
  }
  // Completion finishes the task only on the last stage. With three stages, a completed report at
  // index 1 becomes "stage_done" and one at index 2 stays "complete"; the run keeps the result
  // either way.
  if (kind == "complete") {
    run.result = message;
    if (!final_stage) kind = "stage_done";
  }
  VELNOR_ASSIGN_OR_RETURN(std::vector<TaskEvent> inbox, store->Inbox(ctx, task.id));
  if (kind != "cancel") {
    // A message without this run's tag arrived after the prompt was built, so the agent has not
    // seen it. The task then stays open for it, even if the turn completed or failed.
    for (const TaskEvent& m : inbox) {
      if (m.stage_run_id != run.id) {
        kind = "followup";
        break;
      }
    }
  }

  const base::Time now = Now();
  task.scheduler_admitted = false;
  task.updated_at = now;
  run.finished_at = internal::TimeText(now);
  // Follows the runner's error and not the kind: a follow-up after an error leaves the run failed
  // while the task carries on.
  run.status = std::string(runner_err ? kStatusFail : kStatusSuccess);
  if (kind == "fail") {
    task.status = std::string(kStatusFail);
    task.block_reason = message;
    run.status = std::string(kStatusFail);
  } else if (kind == "cancel") {
    task.status = std::string(kStatusCancelled);
  } else if (kind == "waiting") {
    task.status = std::string(kStatusWaitingUser);
    task.block_reason.clear();
  } else if (kind == "complete") {
    task.status = std::string(kStatusSuccess);
    task.completed_at = run.finished_at;
    task.block_reason.clear();
  } else if (kind == "followup") {
    // The same choice as for a "to-task" message: pending leads through the queue to a first
    // session, waiting_user keeps the existing one.
    task.status = std::string(task.main_session_key.empty() ? kStatusPending : kStatusWaitingUser);
    task.block_reason.clear();
    task.completed_at.clear();
    run.result = message;
  } else {  // stage_done
    task.status = std::string(kStatusWaitingUser);
  }
  // Taken from the stage that just ran, before the index moves on.
  const bool auto_advance = tmpl.stages[static_cast<size_t>(index)].snapshot.auto_advance;

  // The steps share the captured task: advancing changes its index and status, and the update and
  // the event after it rely on those new values.
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    // The finished stage's message becomes the next run's input. From index 1 of 3, a user stage
    // at 2 leaves the task waiting_user, while an agent stage there queues it with a pending run
    // for ExecuteManagedTurn to pick up.
    if (kind == "stage_done" && auto_advance) {
      const int64_t next = task.current_stage_index + 1;
      if (next < stages) {
        const StageTemplate& ns = tmpl.stages[static_cast<size_t>(next)].snapshot;
        const bool user = ns.role == kRoleUser;
        task.current_stage_index = next;
        task.completed_at.clear();
        task.status = std::string(user ? kStatusWaitingUser : kStatusQueued);
        VELNOR_RETURN_IF_ERROR(internal::InsertStageRun(
            db, StageRun{.id = NewID("run"),
                         .task_id = task.id,
                         .stage_index = next,
                         .stage_name = ns.name,
                         .role = ns.role,
                         .status = std::string(user ? kStatusWaitingUser : kStatusPending),
                         .input = message,
                         .created_at = task.updated_at,
                         .updated_at = task.updated_at}));
      }
    }
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, task));
    VELNOR_RETURN_IF_ERROR(
        db->Exec("UPDATE stage_runs SET status=?,result=?,finished_at=? WHERE id=?",
                 {run.status, run.result, run.finished_at, run.id}));
    // After an error the delivered messages stay unhandled, so a later turn reads them from the
    // inbox again. Their tag is this run's, so they didn't count as a follow-up above.
    if (!runner_err) {
      for (const TaskEvent& m : delivered) {
        VELNOR_RETURN_IF_ERROR(
            db->Exec("UPDATE task_events SET handled_at=? WHERE id=?", {run.finished_at, m.id}));
      }
    }
    TaskEvent ev = NewEvent(task.id, run.id, "execution_" + kind,
                            internal::EventPayload({{"message", message}}), task.updated_at);
    if (!task.group_id.empty()) {
      // The parent hears of a failure, of a wait it has no report about yet, and of a stage that
      // stops for the user. An advance to another agent stage is recorded on the task alone.
      const bool to_parent = kind == "fail" || (kind == "waiting" && !reported_to_parent) ||
                             (kind == "stage_done" && task.status == kStatusWaitingUser);
      if (to_parent) {
        ev.receiver_task_id = task.group_id;
        // On a message this field marks the run it was delivered to, so one addressed to the
        // parent starts without it.
        ev.stage_run_id.clear();
      }
      if (kind == "stage_done" && task.status == kStatusWaitingUser) {
        // After an automatic advance the index points at the user's stage, and without one still
        // at the agent's; that decides which notice the parent gets.
        const bool user_stage = StageIs(tmpl, task.current_stage_index, kRoleUser);
        ev.type = "stage_confirmation_required";
        ev.payload = internal::EventPayload(
            {{"message", std::string(user_stage ? kUserStageNotice : kStageDoneNotice)},
             {"result", message}});
      }
    }
    return internal::InsertTaskEvent(db, ev);
  }));
  (void)Changed(ctx, store, task.id);
  return {};
}

// Must be called without op_mu_ held. Returns the runner's own error once the failure is recorded,
// or the recording's error if that fails.
base::Status Service::Impl::ManagedRunnerError(const base::Context& ctx, TaskStore* store,
                                               const base::Error& err, const Task& task) {
  std::lock_guard op(op_mu_);
  VELNOR_RETURN_IF_ERROR(RecordManagedFailure(ctx, store, err.Message(), task));
  return base::Unexpected(err);
}

// The caller holds op_mu_. The task is written from the copy passed in, so that copy has to be
// current. The run is not touched: one still pending stays so and can be used by a later turn.
base::Status Service::Impl::RecordManagedFailure(const base::Context& ctx, TaskStore* store,
                                                 const std::string& message, Task task) {
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  task.status = std::string(kStatusFail);
  task.scheduler_admitted = false;
  task.block_reason = message;
  task.updated_at = Now();
  TaskEvent ev = NewEvent(task.id, "", "execution_fail",
                          internal::EventPayload({{"message", message}}), task.updated_at);
  // The failure goes to the parent's inbox, with no run named in it.
  ev.receiver_task_id = task.group_id;
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, task));
    return internal::InsertTaskEvent(db, ev);
  }));
  (void)Changed(ctx, store, task.id);
  return {};
}

}  // namespace velnor::kanban
