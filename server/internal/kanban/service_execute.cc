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

const base::Error kErrAgentRequired = base::NewError("agent stage requires agent");

boost::json::object PatchPayload(const TaskAuxFlagsPatch& p) {
  boost::json::object out;
  if (p.ask_user_waiting) out["ask_user_waiting"] = *p.ask_user_waiting;
  if (p.has_plan) out["has_plan"] = *p.has_plan;
  if (p.has_todos) out["has_todos"] = *p.has_todos;
  if (p.has_task) out["has_task"] = *p.has_task;
  if (p.session_error) out["session_error"] = Trimmed(*p.session_error);
  return out;
}

}  // namespace

base::Status Service::Impl::ExecuteTask(const base::Context& ctx, const std::string& root_id,
                                        const std::string& task_id) {
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, root_id, task_id));
  if (!lt.task.group_id.empty()) {
    return ExecuteManagedTurn(ctx, lt.store, /*message_turn=*/false, lt.task);
  }
  TaskStore* store = lt.store;
  Task task = std::move(lt.task);
  const TaskTemplate& tmpl = lt.tmpl;
  const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
  while (true) {
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    if (task.status == kStatusPaused || task.status == kStatusQueued) return {};
    if (IsFinalTaskStatus(task.status)) return {};
    const int64_t index = task.current_stage_index;
    if (index < 0 || index >= stages) {
      return FinishTask(ctx, store, std::string(kStatusSuccess), "completed", task, "");
    }
    VELNOR_ASSIGN_OR_RETURN(StageRun run, store->LatestStageRun(ctx, task.id, index));
    const StageTemplate& stage = tmpl.stages[static_cast<size_t>(index)].snapshot;
    // Advances past a stage that is done: finish after the last one, else move on.
    auto advance = [&]() -> base::Result<bool> {
      if (index == stages - 1) {
        VELNOR_RETURN_IF_ERROR(
            FinishTask(ctx, store, std::string(kStatusSuccess), "completed", task, ""));
        return false;
      }
      VELNOR_ASSIGN_OR_RETURN(TaskDetail moved,
                              MoveTo(ctx, store, task, tmpl, index + 1, "auto_advanced", "", ""));
      task = std::move(moved.task);
      return true;
    };
    if (stage.role == kRoleUser) {
      if (run.status == kRunApproved || run.status == kStatusSuccess) {
        VELNOR_ASSIGN_OR_RETURN(bool more, advance());
        if (!more) return {};
        continue;
      }
      return WaitForUser(ctx, store, "user_input_required", task, run);
    }
    if (stage.role == kRoleAgent) {
      if (run.status == kStatusSuccess) {
        if (!stage.auto_advance) return WaitForUser(ctx, store, "agent_stage_done", task, run);
        VELNOR_ASSIGN_OR_RETURN(bool more, advance());
        if (!more) return {};
        continue;
      }
      if (run.status == kStatusWaitingUser) return {};
      base::Status st = RunAgentStage(ctx, store, task, tmpl, stage, run);
      if (!st) {
        if (base::Is(st.error(), kErrStopTaskExecution)) return {};
        return st;
      }
      VELNOR_ASSIGN_OR_RETURN(task, store->GetTask(ctx, task.id));
      continue;
    }
    base::Error err = base::Errorf("unsupported stage role %q", stage.role);
    return FailTask(ctx, store, run.id, err, task);
  }
}

std::map<std::string, std::string> Service::Impl::PromptValues(const base::Context& ctx,
                                                               TaskStore* store, const Task& task,
                                                               const StageRun& run) {
  std::string previous = Trimmed(run.input);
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
  if (Trimmed(stage.agent).empty()) return FailTask(ctx, store, run.id, kErrAgentRequired, task);
  const base::Time now = Now();
  AgentStageExecution exec{
      .root_id = task.root_id,
      .runtime_root_path = Trimmed(task.worktree_path),
      .task = task,
      .stage = stage,
      .run = run,
      .prompt = BuildAgentPrompt(stage.prompt_template, PromptValues(ctx, store, task, run))};
  auto key = r->EnsureAgentSession(ctx, exec);
  if (!key) return FailTask(ctx, store, run.id, key.error(), task);
  const std::string policy = Trimmed(stage.session_reuse_policy);
  if ((policy.empty() || policy == "task_main") && Trimmed(task.main_session_key).empty()) {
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
  Announce(ctx, store, task.id);

  exec.task = task;
  exec.run = run;
  base::Status turn = r->RunAgentStage(ctx, exec);
  const base::Time end = Now();
  if (!turn) {
    base::Logf("[kanban] agent_stage.session_error root=%s task=%s run=%s err=%v", task.root_id,
               task.id, run.id, turn.error());
    const std::string message = Trimmed(turn.error().Message());
    // The task as it stands now, not as it was when the turn began: a pause, a cancel or a move
    // made during the turn stays, and a finished task is left alone.
    VELNOR_ASSIGN_OR_RETURN(Task now_task, store->GetTask(ctx, task.id));
    run.status = std::string(kStatusFail);
    run.finished_at = internal::TimeText(end);
    if (IsFinalTaskStatus(now_task.status)) {
      (void)store->UpdateStageRunStatus(ctx, run.id, kStatusFail);
      return base::Unexpected(kErrStopTaskExecution);
    }
    if (now_task.status == kStatusRunning && now_task.current_stage_index == run.stage_index) {
      now_task.status = std::string(kStatusWaitingUser);
    }
    now_task.aux_flags.session_error = message;
    now_task.updated_at = end;
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
        ctx, now_task, run,
        NewEvent(task.id, run.id, "agent_session_error",
                 internal::EventPayload({{"message", message}}), end)));
    Announce(ctx, store, task.id);
    return base::Unexpected(kErrStopTaskExecution);
  }
  VELNOR_ASSIGN_OR_RETURN(Task after, store->GetTask(ctx, task.id));
  VELNOR_ASSIGN_OR_RETURN(StageRun latest,
                          store->LatestStageRun(ctx, after.id, after.current_stage_index));
  if (latest.status == kStatusWaitingUser || after.status == kStatusWaitingUser ||
      after.status == kStatusPaused || IsFinalTaskStatus(after.status)) {
    return {};
  }
  run.status = std::string(kStatusSuccess);
  run.finished_at = internal::TimeText(end);
  after.updated_at = end;
  VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(
      ctx, after, run,
      NewEvent(task.id, run.id, "stage_succeeded",
               internal::EventPayload({{"stage_index", run.stage_index}}), end)));
  Announce(ctx, store, task.id);
  return {};
}

base::Status Service::Impl::WaitForUser(const base::Context& ctx, TaskStore* store,
                                        const std::string& reason, Task task, StageRun run) {
  if (task.status == kStatusWaitingUser && run.status == kStatusWaitingUser) return {};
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
  Announce(ctx, store, task.id);
  return {};
}

base::Status Service::Impl::FinishTask(const base::Context& ctx, TaskStore* store,
                                       const std::string& status, const std::string& event_type,
                                       Task task, const std::string& reason) {
  const base::Time now = Now();
  task.status = status;
  task.scheduler_admitted = false;
  task.updated_at = now;
  task.completed_at = internal::TimeText(now);
  VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
  (void)store->AddEvent(ctx, NewEvent(task.id, "", event_type,
                                      internal::EventPayload({{"reason", Trimmed(reason)}}), now));
  Announce(ctx, store, task.id);
  return {};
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
  const std::string message = Trimmed(msg);
  if (message.empty()) return {};
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, given.id));
  const base::Time now = Now();
  task.aux_flags.session_error = message;
  task.updated_at = now;
  VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
  (void)store->AddEvent(ctx, NewEvent(task.id, Trimmed(run_id), "task_error",
                                      internal::EventPayload({{"message", message}}), now));
  Announce(ctx, store, task.id);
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
  VELNOR_RETURN_IF_ERROR(store->UpdateTaskAuxFlags(ctx, task.id, patch));
  if (std::string type = Trimmed(event_type); !type.empty()) {
    auto run = store->LatestStageRun(ctx, task.id, task.current_stage_index);
    (void)store->AddEvent(
        ctx, NewEvent(task.id, run ? run->id : "", type,
                      internal::EventPayload({{"aux_flags", PatchPayload(patch)}}), Now()));
  }
  auto detail = store->GetDetail(ctx, task.id);
  if (detail) {
    if (Runner* r = runner()) r->TaskUpdated(root_id, *detail);
  }
  return detail;
}

}  // namespace velnor::kanban
