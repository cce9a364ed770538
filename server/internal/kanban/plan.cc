// The task operations that respect task groups besides creation: editing a task before its
// first execution, deleting a task that never ran, and adding a plan of child tasks to a group.
#include <boost/json.hpp>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

// Edits, deletes and bulk-creates tasks under one lock, op_mu_, in a shared pattern: read the
// current state, refuse with an error if a rule is broken, write in one SQLite transaction, then
// announce the change. Editing and planning validate the dependency graph as it would look
// afterwards, before anything is written; deletion counts references inside its transaction. The
// group update (BumpGroup or AppendToGroup) runs in the same transaction as the task rows, so the
// two are written together. Announcements follow the transaction, so a write that failed is not
// reported as a change.
const base::Error kErrFinishedConfig = base::NewError(
    "completed or cancelled task configuration cannot be edited; send execution instructions "
    "with -to-task for completed tasks");
const base::Error kErrConfigAfterStart =
    base::NewError("execution configuration can only change before first execution");
const base::Error kErrPlanConflict = base::NewError("plan version conflict");
const base::Error kErrGroupedRequired = base::NewError("grouped task required");
const base::Error kErrWorktreeCreated = base::NewError("worktree already created");
const base::Error kErrAgentRequired = base::NewError("agent required");
const base::Error kErrNotDeletable =
    base::NewError("only unexecuted unpublished tasks without a worktree can be deleted");
const base::Error kErrReferenced = base::NewError("task is referenced by other tasks");
const base::Error kErrPlanSize = base::NewError("plan requires 1–100 child tasks");
const base::Error kErrRefRequired = base::NewError("each task requires a local ref");
const base::Error kErrDuplicateRef = base::NewError("duplicate local ref");

// The text of kErrPlanSize spells out the same limit, so the two must change together.
constexpr size_t kMaxPlanItems = 100;

// Three signs must agree: no session key, no scheduler admission, and still at stage 0. A key made
// of blanks counts as none. Admission alone, before any session exists, already closes the task to
// configuration edits.
bool BeforeFirstExecution(const Task& t) {
  return base::Trimmed(t.main_session_key).empty() && !t.scheduler_admitted &&
         t.current_stage_index == 0;
}

// Tests presence, not content, so an empty dependency list still counts as configuration.
// plan_version is left out because it is a precondition rather than a setting: a patch holding
// nothing else leaves status and published alone.
bool HasConfig(const TaskPatch& p) {
  return p.input || p.agent || p.model || p.create_worktree || p.worktree_branch_mode ||
         p.worktree_branch || p.depends_on;
}

}  // namespace

// Applies the patch to a local copy of the task, so any return before the transaction leaves the
// stored rows as they were. Later checks read values already merged from the patch, which makes
// the order of the blocks matter.
base::Result<TaskDetail> Service::Impl::PatchTask(const base::Context& ctx,
                                                  const std::string& root_id,
                                                  const std::string& task_id,
                                                  const TaskPatch& patch) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, root_id, task_id));
  TaskStore* store = lt.store;
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  Task task = std::move(lt.task);
  const bool before_first = BeforeFirstExecution(task);
  // A task that failed without ever running may still be repaired by an edit. Success and
  // cancelled stay closed even if the task never ran.
  const bool failed_before_start = task.status == kStatusFail && before_first;
  if (IsFinalTaskStatus(task.status) && !failed_before_start) {
    return base::Unexpected(kErrFinishedConfig);
  }
  const bool config = HasConfig(patch);
  if (config && !before_first) return base::Unexpected(kErrConfigAfterStart);
  // Optimistic check: a caller that planned against version 4 is refused once the group has
  // reached 5. Without plan_version in the patch, the edit goes ahead whatever the group's
  // version.
  if (patch.plan_version) {
    VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, task.group_id));
    if (g.plan_version != *patch.plan_version) return base::Unexpected(kErrPlanConflict);
  }
  if (patch.depends_on) {
    if (task.group_id.empty()) return base::Unexpected(kErrGroupedRequired);
    VELNOR_ASSIGN_OR_RETURN(GroupGraph graph, ReadGroupGraph(ctx, store, task.group_id));
    // Replaces this task's whole edge list, then validates the full graph, because a loop can run
    // through other tasks. If A already depends on B, a patch making B depend on A is only visible
    // as a cycle when both edges are present.
    graph.edges[task.id] = *patch.depends_on;
    VELNOR_RETURN_IF_ERROR(ValidateDAG(graph.edges));
  }
  if (patch.create_worktree) {
    if (!base::Trimmed(task.worktree_path).empty()) return base::Unexpected(kErrWorktreeCreated);
    task.create_worktree = *patch.create_worktree;
  }
  if (patch.worktree_branch_mode) {
    const std::string& mode = *patch.worktree_branch_mode;
    if (mode != "new" && mode != "existing") return base::Unexpected(kErrInvalidBranchMode);
    task.worktree_branch_mode = mode;
  }
  if (patch.worktree_branch) task.worktree_branch = *patch.worktree_branch;
  // Checked after mode and branch are merged, so a patch may send just one of them. Switching to
  // "existing" passes if the task already stores a branch name, and fails if that name is blank.
  if (task.create_worktree && task.worktree_branch_mode == "existing" &&
      base::Trimmed(task.worktree_branch).empty()) {
    return base::Unexpected(kErrExistingBranchRequired);
  }
  if (patch.agent) {
    std::string agent = base::Trimmed(*patch.agent);
    if (agent.empty()) return base::Unexpected(kErrAgentRequired);
    task.agent = agent;
    // A model belongs to the agent it was chosen for, so naming an agent drops the stored one,
    // even if the agent is unchanged. This must precede the model assignment below, or a patch
    // carrying both would lose its new model.
    task.model.reset();
  }
  if (patch.model) task.model = *patch.model;
  // Built from the edited copy, so the validator sees the new agent and model. Without a
  // TaskAgentValidator capability the stages go unchecked.
  VELNOR_ASSIGN_OR_RETURN(TaskTemplate tmpl, ExecutionTemplate(task));
  if (auto* validator = Capability<TaskAgentValidator>()) {
    for (const TaskTemplateStage& s : tmpl.stages) {
      if (s.snapshot.role != kRoleAgent) continue;
      VELNOR_RETURN_IF_ERROR(validator->ValidateTaskAgent(s.snapshot));
    }
  }
  if (config) {
    // An edit revives a task that failed before starting: it waits for the user again, with the
    // old failure's reason and flags cleared.
    if (failed_before_start) {
      task.status = std::string(kStatusWaitingUser);
      task.block_reason.clear();
      task.aux_flags = TaskAuxFlags{};
    }
    // Runs after the revival and overrides its status. A failed grouped task therefore ends as
    // pending and unpublished, while a failed ungrouped one ends as waiting for the user.
    if (!task.group_id.empty()) {
      task.published = false;
      task.status = std::string(kStatusPending);
    }
  }
  const base::Time now = Now();
  task.updated_at = now;
  boost::json::value payload = ToJson(patch);
  TaskEvent ev = NewEvent(
      task.id, "", "task_edited",
      internal::EventPayload(payload.is_object() ? payload.get_object() : boost::json::object{}),
      now);
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, task));
    // The input lives on the stage 0 run, not on the task row. Rewriting it in place is sound
    // because input is configuration, and the check above has already refused it for a task past
    // its first execution.
    if (patch.input) {
      VELNOR_RETURN_IF_ERROR(
          db->Exec("UPDATE stage_runs SET input=? WHERE task_id=? AND stage_index=0",
                   {*patch.input, task.id}));
    }
    if (patch.depends_on) {
      VELNOR_RETURN_IF_ERROR(internal::ReplaceDependencies(db, task.id, *patch.depends_on));
    }
    VELNOR_RETURN_IF_ERROR(internal::BumpGroup(db, task.group_id, now));
    return internal::InsertTaskEvent(db, ev);
  }));
  TaskGroupChanged(ctx, store, task.group_id);
  return Changed(ctx, store, task.id);
}

// Removes the task with its runs, events and outgoing dependencies. Status plays no part in the
// decision; publication, a session key, scheduler admission or a worktree path each block it.
base::Status Service::Impl::DeleteTask(const base::Context& ctx, const std::string& root_id,
                                       const std::string& task_id) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  VELNOR_ASSIGN_OR_RETURN(Task task, store->GetTask(ctx, task_id));
  if (task.published || !task.main_session_key.empty() || task.scheduler_admitted ||
      !task.worktree_path.empty()) {
    return base::Unexpected(kErrNotDeletable);
  }
  const base::Time now = Now();
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    // Counts tasks that depend on this one, before any delete. The opposite direction, what this
    // task itself depends on, does not block and is removed below.
    VELNOR_ASSIGN_OR_RETURN(
        int64_t refs,
        internal::QueryInt(db, "SELECT COUNT(*) FROM task_dependencies WHERE depends_on=?",
                           {task.id}));
    if (refs > 0) return base::Unexpected(kErrReferenced);
    // Rows that refer to the task go first and its own row last. Each statement takes exactly one
    // parameter, the task id, so an added statement must do the same.
    for (const char* stmt :
         {"DELETE FROM task_dependencies WHERE task_id=?",
          "DELETE FROM task_events WHERE task_id=?", "DELETE FROM stage_runs WHERE task_id=?",
          "DELETE FROM tasks WHERE id=?"}) {
      VELNOR_RETURN_IF_ERROR(db->Exec(stmt, {task.id}));
    }
    return internal::BumpGroup(db, task.group_id, now);
  }));
  TaskGroupChanged(ctx, store, task.group_id);
  if (auto* notifier = Capability<TaskDeletedNotifier>()) {
    notifier->TaskDeleted(store->Root().id, task.id);
  }
  return {};
}

// Adds 1 to 100 tasks to a group in one transaction, so a plan is stored whole or not at all. Only
// a cancelled group is refused by status.
base::Result<GroupGraph> Service::Impl::CreateGroupTasks(const base::Context& ctx,
                                                         const std::string& root_id,
                                                         const std::string& group_id,
                                                         const std::vector<ChildPlanItem>& items) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  VELNOR_ASSIGN_OR_RETURN(GroupGraph graph, ReadGroupGraph(ctx, store, group_id));
  if (graph.group.status == kStatusCancelled) return base::Unexpected(kErrGroupTerminal);
  if (items.empty() || items.size() > kMaxPlanItems) return base::Unexpected(kErrPlanSize);
  // Maps each local ref to a fresh task id in a pass of its own, so an item can depend on one
  // listed after it.
  std::map<std::string, std::string> ids;
  for (const ChildPlanItem& item : items) {
    if (item.ref.empty()) return base::Unexpected(kErrRefRequired);
    if (ids.contains(item.ref)) return base::Unexpected(kErrDuplicateRef);
    ids[item.ref] = NewID("task");
  }
  // Holds what can be worked out before the transaction, which keeps template lookups and
  // validation out of it. The task number is still missing at this point.
  struct Prepared {
    std::string ref;
    Task task;
    StageRun run;
    TaskEvent event;
    std::vector<std::string> deps;
  };
  std::vector<Prepared> plan;
  for (const ChildPlanItem& item : items) {
    if (base::Trimmed(item.task.input).empty()) return base::Unexpected(kErrChildInputRequired);
    CreateTaskInput in = item.task;
    in.root_id = root_id;
    in.group_id = graph.group.id;
    VELNOR_ASSIGN_OR_RETURN(TaskTemplate tmpl, CreationTemplate(ctx, store, in));
    if (tmpl.stages.empty()) return base::Unexpected(kErrFirstStageUser);
    Prepared p{.ref = item.ref};
    p.deps = in.depends_on;
    // A dependency matching a ref in this plan becomes that item's new id; anything else is kept
    // as given, as an id of an existing task. With refs a and b and deps {b, task-7}, only b is
    // replaced.
    for (std::string& dep : p.deps) {
      if (auto it = ids.find(dep); it != ids.end()) dep = it->second;
    }
    const std::string& id = ids[item.ref];
    graph.edges[id] = p.deps;
    const base::Time now = Now();
    auto [mode, branch] = NormalizeTaskWorktreeBranch(in.worktree_branch_mode, in.worktree_branch);
    p.task.id = id;
    p.task.root_id = root_id;
    p.task.group_id = graph.group.id;
    p.task.task_template_id = tmpl.id;
    p.task.task_template_name = tmpl.name;
    p.task.agent = in.agent;
    if (!in.model.empty()) p.task.model = in.model;
    p.task.create_worktree = in.create_worktree;
    p.task.worktree_branch_mode = mode;
    p.task.worktree_branch = branch;
    p.task.status = std::string(kStatusPending);
    p.task.created_at = now;
    p.task.updated_at = now;
    // The opening run carries the input and waits for the user, while the task itself is pending.
    // Reading front() relies on the empty-stages check above.
    p.run = StageRun{.id = NewID("run"),
                     .task_id = id,
                     .stage_index = 0,
                     .stage_name = tmpl.stages.front().snapshot.name,
                     .role = std::string(kRoleUser),
                     .status = std::string(kStatusWaitingUser),
                     .input = in.input,
                     .created_at = now,
                     .updated_at = now};
    p.event = NewEvent(id, "", "task_created", internal::EventPayload({{"input", in.input}}), now);
    plan.push_back(std::move(p));
  }
  VELNOR_RETURN_IF_ERROR(ValidateDAG(graph.edges));
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    // Numbers continue from the highest in the whole tasks table, not per group. With a maximum of
    // 41, three items get 42, 43 and 44; an empty table starts at 1. Reading the maximum inside
    // the transaction ties it to the inserts.
    VELNOR_ASSIGN_OR_RETURN(
        int64_t number,
        internal::QueryInt(db, "SELECT COALESCE(MAX(task_number),0) FROM tasks", {}));
    for (Prepared& p : plan) {
      p.task.task_number = ++number;
      if (auto st = internal::InsertTask(db, p.task); !st) {
        // Names the caller's local ref, since the generated id would mean nothing to them.
        return base::Unexpected(base::Errorf("create %s: %w", p.ref, st.error()));
      }
      VELNOR_RETURN_IF_ERROR(internal::InsertStageRun(db, p.run));
      VELNOR_RETURN_IF_ERROR(internal::InsertTaskEvent(db, p.event));
      VELNOR_RETURN_IF_ERROR(internal::ReplaceDependencies(db, p.task.id, p.deps));
    }
    return internal::AppendToGroup(db, graph.group.id, Now());
  }));
  // The tasks are already stored, so a failure while announcing one is dropped rather than
  // reported as a failed plan.
  for (const Prepared& p : plan) (void)Changed(ctx, store, p.task.id);
  TaskGroupChanged(ctx, store, graph.group.id);
  // Read afresh because the local graph gained only edges, not the new tasks or the group's
  // updated row.
  return ReadGroupGraph(ctx, store, graph.group.id);
}

}  // namespace velnor::kanban
