// Stage execution: the loop that carries an admitted task through its stages, one agent stage
// as a chat turn through the runner, parking for the user, finishing, the recording of errors
// on a task, and the task's display flags.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

const base::Error kErrAgentStageRequiresAgent = base::NewError("agent stage requires agent");

boost::json::object PatchPayload(const TaskAuxFlagsPatch& p) {
  boost::json::object out;
  if (p.ask_user_waiting) out["ask_user_waiting"] = *p.ask_user_waiting;
  if (p.has_plan) out["has_plan"] = *p.has_plan;
  if (p.has_todos) out["has_todos"] = *p.has_todos;
  if (p.has_task) out["has_task"] = *p.has_task;
  if (p.session_error) out["session_error"] = base::Trimmed(*p.session_error);
  return out;
}

// Whether the task still stands on the stage for its execution to go on: the user has not
// paused, requeued, finished or moved it.
bool StillOn(const Task& t, int64_t stage_index) {
  return t.current_stage_index == stage_index && t.status != kStatusPaused &&
         t.status != kStatusQueued && !IsFinalTaskStatus(t.status);
}

}  // namespace

base::Status Service::Impl::ExecuteTask(const base::Context& ctx, const std::string& root_id,
                                        const std::string& task_id) {
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, root_id, task_id));
  if (!lt.task.group_id.empty()) {
    return ExecuteManagedTurn(ctx, lt.store, /*message_turn=*/false, lt.task);
  }
  TaskStore* store = lt.store;
  const TaskTemplate& tmpl = lt.tmpl;
  const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
  while (true) {
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    // Each step reads the task and decides under the operation lock, so that a pause, a cancel
    // or a move the user made since the last step is never written over; only the agent's turn
    // runs without it.
    std::unique_lock op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, task_id));
    if (task.status == kStatusPaused || task.status == kStatusQueued) return {};
    if (IsFinalTaskStatus(task.status)) return {};
    const int64_t index = task.current_stage_index;
    // Finishes the task, or puts it on the next stage; the change is announced without the lock.
    auto finish = [&]() -> base::Status {
      VELNOR_RETURN_IF_ERROR(
          FinishTaskLocked(ctx, store, std::string(kStatusSuccess), "completed", task, ""));
      op.unlock();
      Announce(ctx, store, task.id);
      return {};
    };
    if (index < 0 || index >= stages) return finish();
    VELNOR_ASSIGN_OR_RETURN(StageRun run, store->LatestStageRun(ctx, task.id, index));
    const StageTemplate& stage = tmpl.stages[static_cast<size_t>(index)].snapshot;
    auto advance = [&]() -> base::Status {
      if (index == stages - 1) return finish();
      VELNOR_RETURN_IF_ERROR(MoveTo(ctx, store, task, tmpl, index + 1, "auto_advanced", "", ""));
      op.unlock();
      Announce(ctx, store, task.id);
      return {};
    };
    auto wait_for_user = [&](const std::string& reason) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(bool wrote, WaitForUserLocked(ctx, store, reason, task, run));
      op.unlock();
      if (wrote) Announce(ctx, store, task.id);
      return {};
    };
    if (stage.role == kRoleUser) {
      if (run.status != kRunApproved && run.status != kStatusSuccess) {
        return wait_for_user("user_input_required");
      }
      VELNOR_RETURN_IF_ERROR(advance());
      continue;
    }
    if (stage.role == kRoleAgent) {
      if (run.status == kStatusSuccess) {
        if (!stage.auto_advance) return wait_for_user("agent_stage_done");
        VELNOR_RETURN_IF_ERROR(advance());
        continue;
      }
      if (run.status == kStatusWaitingUser) return {};
      // A failed turn parked the task for the user, whose resume or move is what starts the
      // stage again; a start asked for while that turn ran does not.
      if (run.status == kStatusFail && task.status == kStatusWaitingUser) return {};
      op.unlock();
      base::Status st = RunAgentStage(ctx, store, task, tmpl, stage, run);
      if (!st) {
        if (base::Is(st.error(), kErrStopTaskExecution)) return {};
        return st;
      }
      continue;
    }
    op.unlock();
    base::Error err = base::Errorf("unsupported stage role %q", stage.role);
    return FailTask(ctx, store, run.id, err, task);
  }
}

std::map<std::string, std::string> Service::Impl::PromptValues(const base::Context& ctx,
                                                               TaskStore* store, const Task& task,
                                                               const StageRun& run) {
  std::string previous = base::Trimmed(run.input);
  if (previous.empty() && run.stage_index > 0) {
    if (auto before = store->LatestStageRun(ctx, task.id, run.stage_index - 1)) {
      previous = before->input;
    }
  }
  std::string initial = previous;
  if (auto first = store->LatestStageRun(ctx, task.id, 0)) initial = first->input;
  return {{"previous_input", previous},
          {"task_initial_input", initial},
          {"task_number", std::to_string(task.task_number)}};
}

base::Status Service::Impl::RunAgentStage(const base::Context& ctx, TaskStore* store, Task task,
                                          const TaskTemplate&, const StageTemplate& stage,
                                          StageRun run) {
  Runner* r = runner();
  if (r == nullptr) return base::Unexpected(kErrNoRunner);
  if (base::Trimmed(stage.agent).empty())
    return FailTask(ctx, store, run.id, kErrAgentStageRequiresAgent, task);
  AgentStageExecution exec{
      .root_id = task.root_id,
      .runtime_root_path = base::Trimmed(task.worktree_path),
      .task = task,
      .stage = stage,
      .run = run,
      .prompt = BuildAgentPrompt(stage.prompt_template, PromptValues(ctx, store, task, run))};
  auto key = r->EnsureAgentSession(ctx, exec);
  if (!key) return FailTask(ctx, store, run.id, key.error(), task);
  // A session that neither the task nor the run had was made for this start.
  const bool made =
      *key != base::Trimmed(task.main_session_key) && *key != base::Trimmed(run.session_key);
  // The start is written on the task as it stands now: a pause, a cancel or a move made while
  // the session was found wins, and the turn does not start (the loop reads the task again).
  bool started = false;
  base::Status start = [&]() -> base::Status {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(task, store->GetTask(ctx, task.id));
    if (!StillOn(task, run.stage_index)) return {};
    VELNOR_ASSIGN_OR_RETURN(StageRun latest, store->LatestStageRun(ctx, task.id, run.stage_index));
    if (latest.id != run.id || latest.status != run.status) return {};
    const base::Time now = Now();
    const std::string policy = base::Trimmed(stage.session_reuse_policy);
    if ((policy.empty() || policy == "task_main") && base::Trimmed(task.main_session_key).empty()) {
      task.main_session_key = *key;
    }
    run.status = std::string(kStatusRunning);
    run.session_key = *key;
    run.rendered_prompt = exec.prompt;
    run.started_at = internal::TimeText(now);
    task.status = std::string(kStatusRunning);
    task.aux_flags = TaskAuxFlags{};
    task.updated_at = now;
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
        ctx, task, run,
        NewEvent(task.id, run.id, "stage_started",
                 internal::EventPayload({{"stage_index", run.stage_index}}), now)));
    started = true;
    return {};
  }();
  if (!started) {
    // A session made for a start that was not made goes again, so that none is left unused.
    if (made) RemoveUnusedSession(task, *key);
    return start;
  }
  Announce(ctx, store, task.id);

  exec.task = task;
  exec.run = run;
  base::Status turn = r->RunAgentStage(ctx, exec);
  // A turn that ended with the execution's context was cut off, not done: the service stops (a
  // cancel or a fail ends the run before it ends the context). It is recorded as the recovery at
  // the next start records a turn cut off by the end of the process; so is a turn that someone
  // stopped (the user, an edit): its reply is not the stage's result.
  const bool cut_off = ctx.Done() || (!turn && base::Is(turn.error(), kErrStageTurnCancelled));
  // The outcome is written whatever became of ctx, on the task and its run as they stand now: a
  // pause, a cancel or a move made during the turn stays.
  const base::Context bg = base::Background();
  const base::Time end = Now();
  if (!turn && !cut_off) {
    base::Logf("[kanban] agent_stage.session_error root=%s task=%s run=%s err=%v", task.root_id,
               task.id, run.id, turn.error());
  }
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(Task now_task, store->GetTask(bg, task.id));
    VELNOR_ASSIGN_OR_RETURN(StageRun latest, store->LatestStageRun(bg, task.id, run.stage_index));
    // A run that a cancel finished, or that a move left behind, keeps what it has.
    if (latest.id != run.id || latest.status != kStatusRunning) {
      return base::Unexpected(kErrStopTaskExecution);
    }
    run.finished_at = internal::TimeText(end);
    if (cut_off) {
      VELNOR_RETURN_IF_ERROR(WriteInterrupted(bg, store, now_task, run.id, end));
    } else if (!turn) {
      const std::string message = base::Trimmed(turn.error().Message());
      run.status = std::string(kStatusFail);
      if (IsFinalTaskStatus(now_task.status)) {
        (void)store->UpdateStageRunStatus(bg, run.id, kStatusFail);
        return base::Unexpected(kErrStopTaskExecution);
      }
      if (now_task.status == kStatusRunning && now_task.current_stage_index == run.stage_index) {
        now_task.status = std::string(kStatusWaitingUser);
      }
      now_task.aux_flags.session_error = message;
      now_task.updated_at = end;
      VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
          bg, now_task, run,
          NewEvent(task.id, run.id, "agent_session_error",
                   internal::EventPayload({{"message", message}}), end)));
    } else {
      // A task finished meanwhile keeps its run as it was. A paused one records the result, so
      // that its resume goes on from it instead of sending the stage's prompt again.
      if (IsFinalTaskStatus(now_task.status)) return base::Unexpected(kErrStopTaskExecution);
      if (now_task.status == kStatusWaitingUser) return {};
      run.status = std::string(kStatusSuccess);
      now_task.updated_at = end;
      VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
          bg, now_task, run,
          NewEvent(task.id, run.id, "stage_succeeded",
                   internal::EventPayload({{"stage_index", run.stage_index}}), end)));
    }
  }
  Announce(bg, store, task.id);
  if (!turn || cut_off) return base::Unexpected(kErrStopTaskExecution);
  return {};
}

void Service::Impl::RemoveUnusedSession(const Task& task, const std::string& key) {
  auto* remover = Capability<AgentSessionRemover>();
  if (remover == nullptr) return;
  if (auto st = remover->RemoveAgentSession(base::Background(), task.root_id, key); !st) {
    base::Logf("[kanban] agent_stage.session_remove.error root=%s task=%s session=%s err=%v",
               task.root_id, task.id, key, st.error());
  }
}

base::Result<bool> Service::Impl::WaitForUserLocked(const base::Context& ctx, TaskStore* store,
                                                    const std::string& reason, Task task,
                                                    StageRun run) {
  if (task.status == kStatusWaitingUser && run.status == kStatusWaitingUser) return false;
  const base::Time now = Now();
  task.status = std::string(kStatusWaitingUser);
  task.updated_at = now;
  if (run.status != kRunApproved && run.status != kStatusSuccess) {
    run.status = std::string(kStatusWaitingUser);
  }
  VELNOR_RETURN_IF_ERROR(
      store->UpdateTaskAndStageRun(ctx, task, run,
                                   NewEvent(task.id, run.id, "waiting_user",
                                            internal::EventPayload({{"reason", reason}}), now)));
  return true;
}

base::Status Service::Impl::FinishTaskLocked(const base::Context& ctx, TaskStore* store,
                                             const std::string& status,
                                             const std::string& event_type, Task task,
                                             const std::string& reason) {
  const base::Time now = Now();
  task.status = status;
  task.scheduler_admitted = false;
  task.updated_at = now;
  task.completed_at = internal::TimeText(now);
  // The task and its event in one transaction: one commit; an event that cannot be written does
  // not undo the finish.
  return store->UpdateTaskWithEvent(
      ctx, task,
      NewEvent(task.id, "", event_type, internal::EventPayload({{"reason", base::Trimmed(reason)}}),
               now));
}

base::Status Service::Impl::FailTask(const base::Context& ctx, TaskStore* store,
                                     const std::string& run_id, const base::Error& err,
                                     const Task& task) {
  VELNOR_RETURN_IF_ERROR(RecordTaskError(ctx, store, run_id, err ? err.Message() : "", task));
  return base::Unexpected(err);
}

base::Status Service::Impl::RecordTaskError(const base::Context& ctx, TaskStore* store,
                                            const std::string& run_id, const std::string& msg,
                                            const Task& given) {
  const std::string message = base::Trimmed(msg);
  if (message.empty()) return {};
  VELNOR_RETURN_IF_ERROR(store->GetTask(ctx, given.id));
  // Only the error's column is written, so that the record never undoes a change made by
  // another operation since the task was read.
  VELNOR_RETURN_IF_ERROR(store->UpdateTaskAuxFlags(ctx, given.id, {.session_error = message}));
  (void)store->AddEvent(ctx, NewEvent(given.id, base::Trimmed(run_id), "task_error",
                                      internal::EventPayload({{"message", message}}), Now()));
  Announce(ctx, store, given.id);
  return {};
}

base::Result<TaskDetail> Service::Impl::UpdateTaskAuxFlags(const base::Context& ctx,
                                                           const std::string& root_id,
                                                           const std::string& task_id,
                                                           const std::string& event_type,
                                                           const TaskAuxFlagsPatch& patch) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, task_id));
  if (IsFinalTaskStatus(task.status) && patch.ask_user_waiting.value_or(false)) {
    return store->GetDetail(ctx, task.id);
  }
  if (std::string type = base::Trimmed(event_type); !type.empty()) {
    // The flags and their event in one transaction: one commit per change of a turn's flags.
    auto run = store->LatestStageRun(ctx, task.id, task.current_stage_index);
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskAuxFlagsWithEvent(
        ctx, task.id, patch,
        NewEvent(task.id, run ? run->id : "", type,
                 internal::EventPayload({{"aux_flags", PatchPayload(patch)}}), Now())));
  } else {
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskAuxFlags(ctx, task.id, patch));
  }
  auto detail = store->GetDetail(ctx, task.id);
  if (detail) {
    if (Runner* r = runner()) r->TaskUpdated(root_id, *detail);
  }
  return detail;
}

}  // namespace velnor::kanban
