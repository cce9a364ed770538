// Task creation and the current stage's input: the template a task runs with (its overrides on
// the first agent stage), the checks of a creation request, the initial records, and the
// replacement of a stage's input.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

// Creates tasks and replaces the input of the stage a task stands on. A creation request is
// checked, its template is resolved with the requested agent and model, and a task, its first
// stage run and a "task_created" event are then stored together. The overrides are kept on the
// task, not in the template, so execution resolves the template again and applies them afresh.
// Creation and direct input edits hold op_mu_, which the execution loop also takes for its
// decisions, so neither acts on a state the other is changing.
const base::Error kErrTemplateIDRequired =
    base::NewError("task_template_id required; list templates with velnor -task-templates");
const base::Error kErrDepsNeedGroup = base::NewError("dependencies require a task group");
const base::Error kErrWorktreeFirstStage =
    base::NewError("create_worktree can only be changed in first stage");
const base::Error kErrWorktreeExists =
    base::NewError("create_worktree cannot be changed after worktree is created");

// The first agent stage, or null.
StageTemplate* FirstAgentStage(TaskTemplate& t) {
  // The pointer leads into t.stages, so edits through it change the caller's template, and it is
  // valid only while that vector lives and is not resized.
  for (TaskTemplateStage& s : t.stages) {
    if (s.snapshot.role == kRoleAgent) return &s.snapshot;
  }
  return nullptr;
}

// Clears the settings that were chosen for the template's own agent, since they may mean nothing
// to another one. Callers must therefore set a requested model after this call, or it would be
// wiped.
void OverrideAgent(StageTemplate* stage, const std::string& agent) {
  stage->agent = agent;
  stage->model.clear();
  stage->mode.clear();
  stage->effort.clear();
  stage->fast_service.clear();
}

}  // namespace

// Looks the template up by the task's template id on each call and puts the task's stored
// overrides on it again.
base::Result<TaskTemplate> Service::Impl::ExecutionTemplate(const Task& task) {
  if (templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  // The store hands out a copy, so the stored template never changes through it.
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate t, templates_->GetTaskTemplate(task.task_template_id));
  if (StageTemplate* stage = FirstAgentStage(t)) {
    if (!task.agent.empty()) OverrideAgent(stage, task.agent);
    // An unset model keeps the stage's own, or the blank left by an agent override. With template
    // agent "a" and model "m1", a task naming only agent "b" runs "b" with no model, while one
    // naming only "m2" runs "a" with "m2".
    if (task.model) stage->model = *task.model;
  }
  return t;
}

base::Result<TaskTemplate> Service::Impl::CreationTemplate(const base::Context& ctx,
                                                           TaskStore* store,
                                                           const CreateTaskInput& in) {
  std::string id = base::Trimmed(in.task_template_id);
  if (id.empty()) return base::Unexpected(kErrTemplateIDRequired);
  if (!in.group_id.empty()) {
    VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, in.group_id));
    // Only a cancelled group refuses the task here; any other status lets it through.
    if (g.status == kStatusCancelled) return base::Unexpected(kErrGroupTerminal);
  }
  if (templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate t, templates_->GetTaskTemplate(id));
  if (StageTemplate* stage = FirstAgentStage(t)) {
    if (!in.agent.empty()) OverrideAgent(stage, in.agent);
    if (!in.model.empty()) stage->model = in.model;
  }
  // Runs after the overrides, so the agent and model that will really be used are checked. It
  // covers every agent stage, not just the overridden one, and is skipped when the capability is
  // absent.
  if (auto* validator = Capability<TaskAgentValidator>()) {
    for (const TaskTemplateStage& s : t.stages) {
      if (s.snapshot.role != kRoleAgent) continue;
      VELNOR_RETURN_IF_ERROR(validator->ValidateTaskAgent(s.snapshot));
    }
  }
  return t;
}

// All checks come before the first write, so a refused request leaves no records. The lock is held
// from the checks to the store call, so no other holder of op_mu_ can act in between.
base::Result<TaskDetail> Service::Impl::CreateTask(const base::Context& ctx,
                                                   const CreateTaskInput& in) {
  std::lock_guard op(op_mu_);
  // An empty mode passes here and is left to NormalizeTaskWorktreeBranch below.
  if (in.create_worktree && !in.worktree_branch_mode.empty()) {
    if (in.worktree_branch_mode != "new" && in.worktree_branch_mode != "existing") {
      return base::Unexpected(kErrInvalidBranchMode);
    }
    if (in.worktree_branch_mode == "existing" && base::Trimmed(in.worktree_branch).empty()) {
      return base::Unexpected(kErrExistingBranchRequired);
    }
  }
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(in.root_id));
  const bool grouped = !in.group_id.empty();
  if (grouped && base::Trimmed(in.input).empty()) return base::Unexpected(kErrChildInputRequired);
  if (!grouped && !in.depends_on.empty()) return base::Unexpected(kErrDepsNeedGroup);
  if (grouped) {
    // Only the error matters here: the group has to be readable before its edges are.
    VELNOR_RETURN_IF_ERROR(store->GetGroup(ctx, in.group_id));
    // The group's graph with the new task under "__new__".
    std::map<std::string, std::vector<std::string>> graph;
    VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
    VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(graph, internal::GroupEdgesOn(db, in.group_id));
      return {};
    }));
    // A placeholder key serves because the task's id is not made until later. If b depends on a
    // and the new task on b, the graph checked is {b: [a], __new__: [b]}.
    graph["__new__"] = in.depends_on;
    VELNOR_RETURN_IF_ERROR(ValidateDAG(graph));
  }

  // The creation step proper.
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate tmpl, CreationTemplate(ctx, store, in));
  // The run built below is a user run holding the request's input, so the first stage must be a
  // user stage. The emptiness test must come first, as front() on an empty vector is undefined.
  if (tmpl.stages.empty() || tmpl.stages.front().snapshot.role != kRoleUser) {
    return base::Unexpected(kErrFirstStageUser);
  }
  const StageTemplate& first = tmpl.stages.front().snapshot;
  const base::Time now = Now();
  const std::string input = base::Trimmed(in.input);
  auto [mode, branch] = NormalizeTaskWorktreeBranch(in.worktree_branch_mode, in.worktree_branch);

  Task task;
  task.id = NewID("task");
  task.root_id = base::Trimmed(in.root_id);
  task.task_template_id = tmpl.id;
  task.task_template_name = tmpl.name;
  task.group_id = in.group_id;
  task.agent = in.agent;
  // Left unset rather than empty when no model was asked for, because ExecutionTemplate takes any
  // set value as an override.
  if (!in.model.empty()) task.model = in.model;
  task.create_worktree = in.create_worktree;
  task.worktree_branch_mode = mode;
  task.worktree_branch = branch;
  task.created_at = now;
  task.updated_at = now;

  StageRun run;
  run.id = NewID("run");
  run.task_id = task.id;
  run.stage_name = first.name;
  run.role = std::string(kRoleUser);
  run.input = input;
  run.created_at = now;
  run.updated_at = now;
  // Being in a group outranks auto_advance: such a task starts pending, with its input run still
  // waiting.
  if (grouped) {
    task.status = std::string(kStatusPending);
    run.status = std::string(kStatusWaitingUser);
  } else if (first.auto_advance) {
    task.status = std::string(kStatusQueued);
    // ExecuteTask passes a user stage only when its run is approved or successful, so this lets
    // the task move straight on to the next stage once it is admitted.
    run.status = std::string(kRunApproved);
    run.finished_at = internal::TimeText(now);
  } else {
    task.status = std::string(kStatusWaitingUser);
    run.status = std::string(kStatusWaitingUser);
  }
  TaskEvent created = NewEvent(
      task.id, run.id, "task_created",
      internal::EventPayload({{"auto_advance", first.auto_advance}, {"input", input}}), now);

  VELNOR_ASSIGN_OR_RETURN(
      Task stored, store->CreateTaskWithDependencies(ctx, task, run, created, in.depends_on));
  auto detail = store->GetDetail(ctx, stored.id);
  if (detail && first.auto_advance) Schedule(task.root_id);
  if (detail && grouped) {
    if (auto* notifier = Capability<GroupUpdatedNotifier>()) {
      if (auto g = store->GetGroup(ctx, in.group_id)) notifier->GroupUpdated(*g);
    }
  }
  return detail;
}

// Takes one of three paths: a grouped task at stage 0 goes through PatchTask, a request that sets
// create_worktree rewrites task and run together, and any other changes just the run's input.
base::Result<TaskDetail> Service::Impl::UpdateCurrentInput(const base::Context& ctx,
                                                           const UpdateTaskInput& in) {
  {
    // A grouped task at its input stage is edited through its group's plan.
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(in.root_id));
    VELNOR_ASSIGN_OR_RETURN(TaskDetail before, store->GetDetail(ctx, in.task_id));
    if (!before.task.group_id.empty() && before.task.current_stage_index == 0) {
      TaskPatch patch{.input = in.input, .create_worktree = in.create_worktree};
      // An empty mode or branch counts as not given and stays unset in the patch.
      if (!in.worktree_branch_mode.empty()) patch.worktree_branch_mode = in.worktree_branch_mode;
      if (!in.worktree_branch.empty()) patch.worktree_branch = in.worktree_branch;
      return PatchTask(ctx, in.root_id, in.task_id, patch);
    }
  }
  // Under the operation lock: the worktree switch writes the whole task row, which must not
  // undo an admission made meanwhile.
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(in.root_id));
  // Read again under the lock, since the copy read above may be out of date by now.
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, in.task_id));
  VELNOR_ASSIGN_OR_RETURN(StageRun run,
                          store->LatestStageRun(ctx, task.id, task.current_stage_index));
  const std::string input = base::Trimmed(in.input);
  const base::Time now = Now();
  // Tests whether the field was given, not its value, so an explicit false also takes this path
  // and its checks.
  if (in.create_worktree) {
    if (task.current_stage_index != 0) return base::Unexpected(kErrWorktreeFirstStage);
    // Once a worktree path is recorded, the choice can no longer be changed.
    if (!base::Trimmed(task.worktree_path).empty()) return base::Unexpected(kErrWorktreeExists);
    auto [mode, branch] = NormalizeTaskWorktreeBranch(in.worktree_branch_mode, in.worktree_branch);
    task.create_worktree = *in.create_worktree;
    task.worktree_branch_mode = mode;
    task.worktree_branch = branch;
    // New input makes the earlier session error stale, so both paths clear it.
    task.aux_flags.session_error.clear();
    task.updated_at = now;
    run.input = input;
    TaskEvent ev = NewEvent(task.id, run.id, "stage_input_updated",
                            internal::EventPayload({{"create_worktree", task.create_worktree},
                                                    {"input", input},
                                                    {"worktree_branch", branch},
                                                    {"worktree_branch_mode", mode}}),
                            now);
    VELNOR_RETURN_IF_ERROR(store->UpdateTaskAndStageRun(ctx, task, run, ev));
  } else {
    VELNOR_RETURN_IF_ERROR(store->UpdateStageRunInput(ctx, run.id, input));
    // Skips a needless write when no error is recorded. The input is already stored by now, so a
    // failure to clear the flag or add the event does not fail the call.
    if (!task.aux_flags.session_error.empty()) {
      (void)store->UpdateTaskAuxFlags(ctx, task.id, {.session_error = std::string()});
    }
    (void)store->AddEvent(ctx, NewEvent(task.id, run.id, "stage_input_updated",
                                        internal::EventPayload({{"input", input}}), now));
  }
  auto detail = store->GetDetail(ctx, task.id);
  if (detail) {
    // The runner is told only when the fresh detail could be read, so it receives the stored
    // state.
    if (Runner* r = runner()) r->TaskUpdated(task.root_id, *detail);
  }
  return detail;
}

}  // namespace velnor::kanban
