// The user's task operations: approve and go on, send back, jump, pause, resume, fail, cancel
// and complete, with the steps they share with the execution (loading a task for a move and
// putting it on a stage).
//
// Every operation decides and writes under the operation lock, so that it never interleaves
// with a scheduling pass: a move writes the whole task row, and without the lock an admission
// made between its read and its write would be undone.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

const base::Error kErrTargetOutOfRange = base::NewError("target stage out of range");
const base::Error kErrStageRunning = base::NewError("current stage is running");
const base::Error kErrInputRequired = base::NewError("current stage input required");
const base::Error kErrJumpOutOfRange = base::NewError("stage_index out of range");
const base::Error kErrNotFinalStage = base::NewError("task is not in final stage");
const base::Error kErrNotWaiting = base::NewError("task is not waiting for user");
const base::Error kErrUnsupportedManaged =
    base::NewError("unsupported task operation; use to-task, from-task or cancel");
const base::Error kErrManagedPause =
    base::NewError("individual orchestrated tasks do not support pause");
const base::Error kErrManagedResume =
    base::NewError("individual orchestrated tasks do not support resume");
const base::Error kErrManagedFail = base::NewError("report task problems with -from-task");
const base::Error kErrManagedComplete =
    base::NewError("orchestrated tasks deliver results through -from-task with completed: true");

bool InRange(int64_t i, const TaskTemplate& t) {
  return i >= 0 && i < static_cast<int64_t>(t.stages.size());
}

// The task's and the new run's status on a stage.
std::pair<std::string, std::string> TargetStatus(const StageTemplate& stage, bool admitted) {
  if (stage.role == kRoleUser && !stage.auto_advance) {
    return {std::string(kStatusWaitingUser), std::string(kStatusWaitingUser)};
  }
  return {std::string(admitted ? kStatusRunning : kStatusQueued), std::string(kStatusPending)};
}

}  // namespace

base::Result<LoadedTask> Service::Impl::LoadForMove(const base::Context& ctx,
                                                    const std::string& root_id,
                                                    const std::string& task_id) {
  LoadedTask out;
  VELNOR_ASSIGN_OR_RETURN(out.store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(out.task, out.store->GetTask(ctx, task_id));
  VELNOR_ASSIGN_OR_RETURN(out.tmpl, ExecutionTemplate(out.task));
  return out;
}

base::Result<TaskDetail> Service::Impl::MoveTo(const base::Context& ctx, TaskStore* store,
                                               const Task& task_in, const TaskTemplate& tmpl,
                                               int64_t target, const std::string& event_type,
                                               const std::string& run_status,
                                               const std::string& reason) {
  const base::Time now = Now();
  // The run the task leaves takes the move's status in the move's own transaction.
  std::string left_run_id;
  if (!run_status.empty()) {
    if (auto left = store->LatestStageRun(ctx, task_in.id, task_in.current_stage_index)) {
      left_run_id = left->id;
    }
  }
  const StageTemplate& stage = tmpl.stages[static_cast<size_t>(target)].snapshot;
  auto [task_status, run_state] = TargetStatus(stage, task_in.scheduler_admitted);
  Task task = task_in;
  task.current_stage_index = target;
  task.status = task_status;
  task.aux_flags.session_error.clear();
  task.updated_at = now;
  StageRun run{.id = NewID("run"),
               .task_id = task.id,
               .stage_index = target,
               .stage_name = stage.name,
               .role = stage.role,
               .status = run_state,
               .created_at = now,
               .updated_at = now};
  TaskEvent ev = NewEvent(
      task.id, run.id, event_type,
      internal::EventPayload({{"reason", base::Trimmed(reason)}, {"stage_index", target}}), now);
  VELNOR_RETURN_IF_ERROR(store->MoveTaskFrom(ctx, left_run_id, run_status, task, run, ev));
  return store->GetDetail(ctx, task.id);
}

base::Result<TaskDetail> Service::Impl::Relative(const base::Context& ctx, const TaskMoveRequest& r,
                                                 int step) {
  base::Result<TaskDetail> out;
  {
    std::unique_lock op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(r.root_id));
    VELNOR_ASSIGN_OR_RETURN(TaskDetail d, store->GetDetail(ctx, r.task_id));
    if (!d.task.group_id.empty()) {
      if (step > 0) {
        // The orchestrated advance takes the lock itself; a task's group never changes, so the
        // decision holds once the lock is let go.
        op.unlock();
        return NextManaged(ctx, r);
      }
      VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, d.task.group_id));
      if (g.status == kStatusSuccess || g.status == kStatusCancelled) {
        return base::Unexpected(kErrTaskGroupTerminal);
      }
      return base::Unexpected(kErrUnsupportedManaged);
    }
    VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, r.root_id, r.task_id));
    const int64_t current = lt.task.current_stage_index;
    const int64_t target = current + step;
    if (!InRange(target, lt.tmpl)) return base::Unexpected(kErrTargetOutOfRange);
    if (!InRange(current, lt.tmpl)) return base::Unexpected(kErrCurrentOutOfRange);
    VELNOR_ASSIGN_OR_RETURN(StageRun cur, lt.store->LatestStageRun(ctx, lt.task.id, current));
    if (step > 0) {
      if (cur.status == kStatusRunning) return base::Unexpected(kErrStageRunning);
      const std::string& prompt =
          lt.tmpl.stages[static_cast<size_t>(target)].snapshot.prompt_template;
      const bool needs_input =
          prompt.find("{previous_input}") != std::string::npos ||
          (current == 0 && prompt.find("{task_initial_input}") != std::string::npos);
      if (needs_input && base::Trimmed(cur.input).empty())
        return base::Unexpected(kErrInputRequired);
      if (lt.task.create_worktree && base::Trimmed(lt.task.worktree_path).empty()) {
        auto made = EnsureTaskWorktree(ctx, lt.store, lt.task);
        if (!made) {
          VELNOR_RETURN_IF_ERROR(
              RecordTaskError(ctx, lt.store, cur.id, made.error().Message(), lt.task));
          return base::Unexpected(made.error());
        }
        lt.task = std::move(*made);
      }
    }
    out = MoveTo(ctx, lt.store, lt.task, lt.tmpl, target,
                 step > 0 ? "user_approved" : "user_rejected",
                 std::string(step > 0 ? kRunApproved : kRunRejected), r.reason);
    if (!out) return out;
  }
  if (step > 0) Schedule(r.root_id);
  RunTask(r.root_id, r.task_id);
  return out;
}

base::Result<TaskDetail> Service::Impl::Jump(const base::Context& ctx, const TaskMoveRequest& r) {
  base::Result<TaskDetail> out;
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(r.root_id));
    VELNOR_ASSIGN_OR_RETURN(TaskDetail d, store->GetDetail(ctx, r.task_id));
    if (!d.task.group_id.empty()) {
      VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, d.task.group_id));
      if (g.status == kStatusSuccess || g.status == kStatusCancelled) {
        return base::Unexpected(kErrTaskGroupTerminal);
      }
      return base::Unexpected(kErrUnsupportedManaged);
    }
    VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, r.root_id, r.task_id));
    if (!InRange(r.stage_index, lt.tmpl)) return base::Unexpected(kErrJumpOutOfRange);
    out = MoveTo(ctx, lt.store, lt.task, lt.tmpl, r.stage_index, "moved", "", r.reason);
    if (!out) return out;
  }
  RunTask(r.root_id, r.task_id);
  return out;
}

base::Result<TaskDetail> Service::Impl::StatusChange(const base::Context& ctx,
                                                     const TaskMoveRequest& r,
                                                     const std::string& op_name) {
  base::Result<TaskDetail> out;
  bool released = false, grouped_cancel = false;
  Task stop;  // a cancelled or failed task whose execution ends, with the session of its turn
  bool turn_running = false;
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(r.root_id));
    VELNOR_ASSIGN_OR_RETURN(TaskDetail d, store->GetDetail(ctx, r.task_id));
    if (!d.task.group_id.empty()) {
      if (op_name == "pause") return base::Unexpected(kErrManagedPause);
      if (op_name == "resume") return base::Unexpected(kErrManagedResume);
      if (op_name == "fail") return base::Unexpected(kErrManagedFail);
      if (op_name != "cancel") return base::Unexpected(kErrUnsupportedManaged);
      grouped_cancel = true;
    } else {
      std::string status, event;
      if (op_name == "pause") {
        status = kStatusPaused, event = "paused";
      } else if (op_name == "resume") {
        status = d.task.scheduler_admitted ? kStatusRunning : kStatusQueued, event = "resumed";
      } else if (op_name == "fail") {
        status = kStatusFail, event = "stage_failed", released = true;
      } else {
        status = kStatusCancelled, event = "cancelled", released = true;
      }
      VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
      std::optional<StageRun> open_run;
      if (op_name == "cancel" || op_name == "fail") {
        // The current stage's open run ends with the task, so that it is neither shown running
        // for ever nor keeps a move from going on; its turn is stopped below.
        stop = d.task;
        if (auto run = store->LatestStageRun(ctx, d.task.id, d.task.current_stage_index);
            run && (run->status == kStatusRunning || run->status == kStatusPending ||
                    run->status == kStatusWaitingUser)) {
          open_run = *run;
          turn_running = run->status == kStatusRunning;
          if (!base::Trimmed(run->session_key).empty()) stop.main_session_key = run->session_key;
        }
      }
      // The status, the end of the open run and the event are one transaction: one sync of the
      // file for the user's write, not three. As before, a run or an event that cannot be
      // written does not undo the change of status (a failed statement leaves the transaction).
      VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
        VELNOR_RETURN_IF_ERROR(internal::UpdateTaskStatusOn(
            db, r.task_id, status, released ? std::optional<bool>(false) : std::nullopt, released,
            sql->Now()));
        if (open_run) {
          (void)internal::UpdateStageRunStatusOn(
              db, open_run->id, op_name == "fail" ? kStatusFail : kStatusCancelled, sql->Now());
        }
        (void)internal::InsertTaskEvent(
            db, NewEvent(d.task.id, "", event,
                         internal::EventPayload({{"reason", base::Trimmed(r.reason)}}), Now()));
        return {};
      }));
      out = store->GetDetail(ctx, r.task_id);
      if (!out) return out;
    }
  }
  if (grouped_cancel) {
    // Only an empty reason gets the default; one of spaces is refused by the cancel itself.
    const std::string reason = r.reason.empty() ? "Cancelled by user" : r.reason;
    return ManagedAction(ctx, r.root_id, r.task_id, "cancel", {.message = reason});
  }
  if (!stop.id.empty()) StopExecution(stop, turn_running);
  if (released) Schedule(r.root_id);
  if (op_name == "resume") {
    Schedule(r.root_id);
    RunTask(r.root_id, r.task_id);
  }
  return out;
}

base::Result<TaskDetail> Service::Impl::Complete(const base::Context& ctx,
                                                 const TaskMoveRequest& r) {
  base::Result<TaskDetail> out;
  std::string root_id;
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, r.root_id, r.task_id));
    if (!lt.task.group_id.empty()) {
      // A grouped task's own completion is its delivery, except at a final user stage, where the
      // user accepts it.
      const int64_t last = static_cast<int64_t>(lt.tmpl.stages.size()) - 1;
      if (lt.task.current_stage_index == last && last >= 0 &&
          lt.tmpl.stages.back().snapshot.role == kRoleUser) {
        return AcceptManagedLocked(ctx, lt, r.reason);
      }
      return base::Unexpected(kErrManagedComplete);
    }
    if (IsFinalTaskStatus(lt.task.status)) return lt.store->GetDetail(ctx, lt.task.id);
    const int64_t current = lt.task.current_stage_index;
    if (!InRange(current, lt.tmpl)) return base::Unexpected(kErrCurrentOutOfRange);
    if (current != static_cast<int64_t>(lt.tmpl.stages.size()) - 1) {
      return base::Unexpected(kErrNotFinalStage);
    }
    if (lt.task.status != kStatusWaitingUser) return base::Unexpected(kErrNotWaiting);
    if (auto run = lt.store->LatestStageRun(ctx, lt.task.id, current);
        run && run->status != kStatusSuccess) {
      (void)lt.store->UpdateStageRunStatus(ctx, run->id, kRunApproved);
    }
    VELNOR_RETURN_IF_ERROR(FinishTaskLocked(ctx, lt.store, std::string(kStatusSuccess), "completed",
                                            lt.task, r.reason));
    out = Changed(ctx, lt.store, lt.task.id);
    if (!out) return out;
    root_id = lt.task.root_id;
  }
  Schedule(root_id);
  return out;
}

}  // namespace velnor::kanban
