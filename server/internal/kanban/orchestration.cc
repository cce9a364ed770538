// The orchestration operations on one task: a message from the parent ("to-task"), a report to
// the parent ("from-task"), cancel, and the user's next on a task of a group.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

// Each refusal below is returned before the operation stores anything itself, so a refused call
// leaves the task, its run and its events as they were.
const base::Error kErrNotOrchestrated = base::NewError("not an orchestrated task");
const base::Error kErrCompletedOnlyFromTask =
    base::NewError("completed is only supported by from-task");
const base::Error kErrUnsupported =
    base::NewError("unsupported task operation; use to-task, from-task or cancel");
const base::Error kErrMessageRequired = base::NewError("message required");
const base::Error kErrCompletionInactive =
    base::NewError("completion requires an active task execution");
const base::Error kErrRecipientCancelled = base::NewError("recipient task is cancelled");
const base::Error kErrNoAgentStage = base::NewError("task template has no agent stage");
const base::Error kErrNotReady = base::NewError("task is not ready to advance");
const base::Error kErrNotPublished = base::NewError("task is not published");
const base::Error kErrFinalStage =
    base::NewError("final agent stage requires a delivery message with completed: true");
const base::Error kErrNotDelivered = base::NewError("agent stage has not delivered");

// Indexes the stages without a range check: the caller must first have i in 0 to the stage count
// less one. StageIs in the execution code is the variant that accepts an index out of range.
bool IsAgentStage(const TaskTemplate& t, int64_t i) {
  return t.stages[static_cast<size_t>(i)].snapshot.role == kRoleAgent;
}

}  // namespace

// Builds one event up front; each operation's branch then adjusts a copy of the task and that
// event, and the shared tail stores both in one transaction. Three paths leave before the tail: a
// cancel outside a group, a cancel of a running turn, and a message to a task of no group.
base::Result<TaskDetail> Service::Impl::ManagedAction(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& task_id,
                                                      const std::string& op_name,
                                                      const ManagedInput& in) {
  // A unique_lock, since the cancel of an ungrouped task has to release it before the move takes
  // the same mutex.
  std::unique_lock op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, root_id, task_id));
  TaskStore* store = lt.store;
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  Task task = std::move(lt.task);
  const TaskTemplate& tmpl = lt.tmpl;
  const bool grouped = !task.group_id.empty();
  if (!grouped && op_name == "cancel") {
    // A task of no group is cancelled by the user's cancel move, the message as its reason (the
    // move takes the lock itself; a task's group never changes). The move's route announces
    // what it returns; this one announces it here.
    op.unlock();
    auto out =
        StatusChange(ctx, {.root_id = root_id, .task_id = task_id, .reason = in.message}, "cancel");
    if (out) {
      if (Runner* r = runner()) r->TaskUpdated(out->task.root_id, *out);
    }
    return out;
  }
  // From here on an ungrouped task can only be the receiver of a "to-task" message.
  if (!grouped && op_name != "to-task") return base::Unexpected(kErrNotOrchestrated);
  // Cancel skips this check, so a task can still be cancelled after its group has ended.
  if (grouped && op_name != "cancel") {
    VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, task.group_id));
    if (g.status == kStatusSuccess || g.status == kStatusCancelled) {
      return base::Unexpected(kErrTaskGroupTerminal);
    }
  }
  if (in.completed && op_name != "from-task") return base::Unexpected(kErrCompletedOnlyFromTask);
  const base::Time now = Now();
  TaskEvent ev = NewEvent(task.id, "", op_name, ManagedPayload(in), now);

  if (op_name == "cancel") {
    // A grouped cancel must give a reason, and white space alone does not count as one.
    if (base::Trimmed(in.message).empty()) return base::Unexpected(kErrReasonRequired);
    VELNOR_ASSIGN_OR_RETURN(StageRun run,
                            store->LatestStageRun(ctx, task.id, task.current_stage_index));
    // FinishManagedRun recognises a cancel by the event type together with this run id; without
    // the id the intent would not be matched to the turn it is meant to end.
    ev.stage_run_id = run.id;
    ev.type = "intent_cancel";
    // A turn has started once its run is "running" (written under this lock); an admission
    // whose turn has not started is released here, since no outcome will release it.
    const bool active =
        run.status == kStatusRunning && (task.scheduler_admitted || task.status == kStatusRunning);
    task.status = std::string(kStatusCancelled);
    if (!active) task.scheduler_admitted = false;
    // The intent is stored before the task: if the second write fails, the intent alone already
    // makes FinishManagedRun classify the turn as cancelled. The admission stays set in this
    // branch.
    if (active) {
      // The running turn ends through its outcome, which finds the intent and releases the
      // admission; the stop only ends the agent's turn sooner.
      VELNOR_RETURN_IF_ERROR(store->AddEvent(ctx, ev));
      task.updated_at = Now();
      VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
      StopTaskTurn(task);
      return Changed(ctx, store, task.id);
    }
  } else if (op_name == "from-task") {
    if (base::Trimmed(in.message).empty()) return base::Unexpected(kErrMessageRequired);
    ev.receiver_task_id = task.group_id;
    // Kept as a result and not unwrapped: a plain report goes through even when the stage has no
    // run, while a completion needs one.
    auto run = store->LatestStageRun(ctx, task.id, task.current_stage_index);
    if (in.completed) {
      if (!run) return base::Unexpected(run.error());
      if (task.status != kStatusRunning || run->status != kStatusRunning) {
        return base::Unexpected(kErrCompletionInactive);
      }
      // A completion is not mailed to the parent. FinishManagedRun picks it out of the task's own
      // events when the turn ends and decides there what the parent hears.
      ev.receiver_task_id.clear();
    }
    // The payload is built again with the run's id, because FinishManagedRun ignores reports whose
    // execution id is not that of the run it is closing.
    if (run) ev.payload = ManagedPayload(in, run->id);
  } else if (op_name == "to-task") {
    if (base::Trimmed(in.message).empty()) return base::Unexpected(kErrMessageRequired);
    if (task.status == kStatusCancelled) return base::Unexpected(kErrRecipientCancelled);
    ev.receiver_task_id = task.id;
    // Outside a group there is no plan version to raise and no state to reset: the message is
    // stored and the scheduler is woken.
    if (!grouped) {
      VELNOR_RETURN_IF_ERROR(store->AddEvent(ctx, ev));
      Schedule(store->Root().id);
      return Changed(ctx, store, task.id);
    }
    // Only an idle task is reset. An admitted or running one keeps its state, and the message
    // waits in its inbox, where FinishManagedRun finds it undelivered and turns the outcome into a
    // follow-up.
    if (!task.scheduler_admitted && task.status != kStatusRunning) {
      const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
      if (task.current_stage_index < 0 || task.current_stage_index >= stages) {
        return base::Unexpected(kErrCurrentOutOfRange);
      }
      // A finished task resumes at the nearest agent stage at or before its current one. With the
      // roles user, agent, user and index 2, the walk skips 2 and stops at 1.
      if (task.status == kStatusSuccess) {
        int64_t i = task.current_stage_index;
        while (i >= 0 && !IsAgentStage(tmpl, i)) --i;
        if (i < 0) return base::Unexpected(kErrNoAgentStage);
        task.current_stage_index = i;
      }
      // Without a session the task becomes pending, the status RefreshManaged promotes to the
      // queue; with one it waits as waiting_user, which RefreshManaged passes over. At a later
      // user stage the status is left alone and only the fields below are cleared.
      if (task.current_stage_index == 0 || IsAgentStage(tmpl, task.current_stage_index)) {
        task.status =
            std::string(task.main_session_key.empty() ? kStatusPending : kStatusWaitingUser);
      }
      task.block_reason.clear();
      task.completed_at.clear();
      task.aux_flags = TaskAuxFlags{};
    }
    // The event is filed under the group, while receiver_task_id still names the task as the one
    // to read it.
    ev.task_id = task.group_id;
  } else {
    return base::Unexpected(kErrUnsupported);
  }

  task.updated_at = Now();
  // Task, plan version and event succeed or fail together, so a message can't be stored without
  // the state change that lets the task act on it.
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, task));
    if (op_name == "to-task") {
      VELNOR_RETURN_IF_ERROR(internal::BumpGroup(db, task.group_id, task.updated_at));
    }
    return internal::InsertTaskEvent(db, ev);
  }));
  if (op_name == "to-task") TaskGroupChanged(ctx, store, task.group_id);
  Schedule(store->Root().id);
  return Changed(ctx, store, task.id);
}

// The caller holds op_mu_ from loading lt until this returns; otherwise the checks would judge a
// stale task. The task is copied because lt is read-only.
base::Result<TaskDetail> Service::Impl::AcceptManagedLocked(const base::Context& ctx,
                                                            const LoadedTask& lt,
                                                            const std::string& reason) {
  Task task = lt.task;
  VELNOR_ASSIGN_OR_RETURN(TaskGroup g, lt.store->GetGroup(ctx, task.group_id));
  if (g.status == kStatusSuccess || g.status == kStatusCancelled) {
    return base::Unexpected(kErrTaskGroupTerminal);
  }
  if (task.status != kStatusWaitingUser || task.scheduler_admitted) {
    return base::Unexpected(kErrNotReady);
  }
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(lt.store));
  VELNOR_ASSIGN_OR_RETURN(StageRun run,
                          lt.store->LatestStageRun(ctx, task.id, task.current_stage_index));
  const base::Time now = Now();
  task.status = std::string(kStatusSuccess);
  task.scheduler_admitted = false;
  task.block_reason.clear();
  task.updated_at = now;
  task.completed_at = internal::TimeText(now);
  TaskEvent ev = NewEvent(task.id, run.id, "completed",
                          internal::EventPayload({{"reason", base::Trimmed(reason)}}), now);
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, task));
    // A run that already ended in success keeps its status and finish time; any other becomes
    // approved, with the same time as the task's completion.
    VELNOR_RETURN_IF_ERROR(db->Exec(
        "UPDATE stage_runs SET status=?,finished_at=?,updated_at=? WHERE id=? AND status<>?",
        {std::string(kRunApproved), task.completed_at, task.completed_at, run.id,
         std::string(kStatusSuccess)}));
    return internal::InsertTaskEvent(db, ev);
  }));
  // Success here may be what dependent tasks were waiting for, so a scheduling pass is asked for
  // once the commit is done.
  Schedule(task.root_id);
  return Changed(ctx, lt.store, task.id);
}

// Moves the task exactly one stage forward, or accepts it when it stands on the last. The range
// check has to precede the calls that index the stages.
base::Result<TaskDetail> Service::Impl::NextManaged(const base::Context& ctx,
                                                    const TaskMoveRequest& r) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, r.root_id, r.task_id));
  const Task& task = lt.task;
  if (task.scheduler_admitted || task.status == kStatusFail || task.status == kStatusSuccess ||
      task.status == kStatusCancelled) {
    return base::Unexpected(kErrNotReady);
  }
  if (!task.published) return base::Unexpected(kErrNotPublished);
  const int64_t stages = static_cast<int64_t>(lt.tmpl.stages.size());
  if (task.current_stage_index < 0 || task.current_stage_index >= stages) {
    return base::Unexpected(kErrCurrentOutOfRange);
  }
  // With three stages this is index 2. An agent there finishes only through its own completed
  // report, so the user's next is refused.
  if (task.current_stage_index == stages - 1) {
    // A template that ends in a user stage ends with the acceptance there.
    if (IsAgentStage(lt.tmpl, task.current_stage_index)) return base::Unexpected(kErrFinalStage);
    return AcceptManagedLocked(ctx, lt, r.reason);
  }
  VELNOR_ASSIGN_OR_RETURN(StageRun run,
                          lt.store->LatestStageRun(ctx, task.id, task.current_stage_index));
  // An agent's run must have succeeded before it can be approved; a user stage's run has no such
  // condition.
  if (run.role == kRoleAgent && run.status != kStatusSuccess) {
    return base::Unexpected(kErrNotDelivered);
  }
  auto moved = MoveTo(ctx, lt.store, task, lt.tmpl, task.current_stage_index + 1, "user_approved",
                      std::string(kRunApproved), r.reason);
  if (moved) {
    Schedule(task.root_id);
    (void)Changed(ctx, lt.store, task.id);
  }
  return moved;
}

}  // namespace velnor::kanban
