// The task board's service: creation, moves, scheduling, stage execution, groups and their
// orchestration, and the requests its operations take.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/kanban/records.h"
#include "server/internal/kanban/runner.h"
#include "server/internal/kanban/stores.h"

namespace velnor::kanban {

// ---- the board's requests ----

// A request to create a task (JSON keys as the member names).
struct CreateTaskInput {
  std::string group_id;
  std::vector<std::string> depends_on;
  std::string agent;  // override of the first agent stage's agent; empty keeps it
  std::string model;  // override of its model; empty keeps it
  std::string root_id;
  std::string task_template_id;
  std::string input;  // the first stage's input
  bool create_worktree = false;
  std::string worktree_branch_mode;  // "new" (also when empty) or "existing"
  std::string worktree_branch;
};

// A replacement of the current stage's input; with create_worktree, also the worktree options.
struct UpdateTaskInput {
  std::string root_id;
  std::string task_id;
  std::string input;
  std::optional<bool> create_worktree;
  std::string worktree_branch_mode;
  std::string worktree_branch;
};

// One child task of a group plan: its local reference, by which the other items of the same
// plan name it in their depends_on, and its creation request.
struct ChildPlanItem {
  std::string ref;
  CreateTaskInput task;
};

// The request of the user's task operations.
struct TaskMoveRequest {
  std::string root_id;
  std::string task_id;
  std::string reason;
  int64_t stage_index = 0;  // the target of Jump
};

// "stop task execution": a stage's failure was recorded on the task; its execution ends quietly.
extern const base::Error kErrStopTaskExecution;

// The prompt: every "{name}" of a value replaced by the value; other braces stay as they are.
std::string BuildAgentPrompt(std::string_view prompt_template,
                             const std::map<std::string, std::string>& values);
// A task worktree's name: the template ("task-{task_number}" when blank) with "{task_id}",
// "{task_number}", "{root_id}" and "{template_name}" filled in; the task id's last path element
// when that gives nothing or "task-0".
std::string RenderWorktreeName(std::string_view name_template, const Task& task);
// The branch options as the worktree creation takes them: "existing" keeps a non-blank branch,
// everything else becomes "new" with the trimmed branch (blank: the creation names it).
std::pair<std::string, std::string> NormalizeTaskWorktreeBranch(std::string_view mode,
                                                                std::string_view branch);
// Whether task may be admitted beside the other tasks of its root: worktree-less tasks share
// one slot per root; tasks with a worktree have max_concurrency slots (at least 1) per group,
// or per template when ungrouped. Only admitted, unfinished tasks take slots.
bool HasSlot(const std::vector<Task>& tasks, const Task& task, const TaskTemplate& tmpl);

struct ServiceOptions {
  // How each root's database is opened (clock, random source, busy time-out).
  TaskStoreOptions store;
  // The period of the loop that schedules every root; 5 s when zero.
  base::Duration tick = base::Duration::zero();
};

// The task board: per-root task databases opened on first use, the scheduler that admits queued
// tasks into slots, the executions that carry tasks through their stages, and the user's task
// operations. Everything that concerns chat sessions, worktrees and clients goes through the
// Runner. Thread-safe.
//
// Locks: one operation lock serialises every scheduling pass with the operations that read,
// decide and write (creation, moves, run-now, the failure path of an execution); it is taken
// before the service lock, which guards only maps and flags. No agent turn runs under either.
class Service {
 public:
  // Neither is owned; both may be null (templates: "template store not configured"; roots:
  // "root provider not configured").
  explicit Service(TemplateStore* templates = nullptr, RootProvider* roots = nullptr,
                   ServiceOptions opts = {});
  // Close.
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs the runner (not owned; it must outlive Close). Before it, nothing runs.
  void SetRunner(Runner* runner);
  // Starts the loop that schedules every root now and every tick; Close when ctx ends.
  void Start(const base::Context& ctx);
  // Cancels every pass and execution without waiting for them, and starts no other: a turn that
  // then ends was cut off by the service's end, and is recorded so. For the start of a shutdown,
  // before the agents' processes are closed.
  void Stop();
  // Cancels every pass and execution, waits for them, closes the databases. Idempotent.
  void Close();

  // ---- templates ("template store not configured" without a store) ----
  base::Result<std::vector<StageTemplate>> ListStageTemplates(const base::Context& ctx);
  base::Result<StageTemplate> SaveStageTemplate(const base::Context& ctx, const StageTemplate& t);
  base::Status DeleteStageTemplate(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<TaskTemplate>> ListTaskTemplates(const base::Context& ctx);
  // A template with unfinished tasks in any root may change only its concurrency limit.
  base::Result<TaskTemplate> SaveTaskTemplate(const base::Context& ctx, const TaskTemplate& t);
  // Refused while unfinished tasks of the template exist in any root.
  base::Status DeleteTaskTemplate(const base::Context& ctx, std::string_view id);
  // The task's template with its agent and model overrides applied to the first agent stage.
  base::Result<TaskTemplate> TaskExecutionTemplate(const Task& task);

  // ---- tasks ----
  // Creates a task from its template (ungrouped: "waiting_user", or "queued" when the first
  // stage advances by itself; grouped: "pending").
  base::Result<TaskDetail> CreateTask(const base::Context& ctx, const CreateTaskInput& in);
  base::Result<TaskDetail> GetTask(const base::Context& ctx, const std::string& root_id,
                                   const std::string& task_id);
  base::Result<std::vector<TaskDetail>> ListTaskDetails(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const TaskListFilter& filter);
  // The tasks with their first input only (TaskStore::ListTaskItems).
  base::Result<std::vector<TaskListItem>> ListTaskItems(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const TaskListFilter& filter);
  // Replaces the current stage's input (and at stage 0, before a worktree exists, its options).
  base::Result<TaskDetail> UpdateCurrentInput(const base::Context& ctx, const UpdateTaskInput& in);
  // The messages the task sent or received, oldest first.
  base::Result<std::vector<TaskEvent>> Messages(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& task_id);

  // ---- the user's task operations ----
  base::Result<TaskDetail> Next(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Prev(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Jump(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Pause(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Resume(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Fail(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Cancel(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> Complete(const base::Context& ctx, const TaskMoveRequest& r);
  // Admits and starts a queued task at once, without the slot check.
  base::Result<TaskDetail> RunNow(const base::Context& ctx, const TaskMoveRequest& r);

  // ---- task edits and group plans ----
  // Edits a task's execution configuration before its first execution, and a grouped task's
  // dependencies; returns the task's detail after the edit.
  base::Result<TaskDetail> PatchTask(const base::Context& ctx, const std::string& root_id,
                                     const std::string& task_id, const TaskPatch& patch);
  // Removes a task that never ran, was never published and that no task depends on.
  base::Status DeleteTask(const base::Context& ctx, const std::string& root_id,
                          const std::string& task_id);
  // Adds 1 to 100 child tasks to the group in one transaction; the group's graph afterwards.
  base::Result<GroupGraph> CreateGroupTasks(const base::Context& ctx, const std::string& root_id,
                                            const std::string& group_id,
                                            const std::vector<ChildPlanItem>& items);

  // ---- task groups ----
  // The root's groups, oldest first.
  base::Result<std::vector<TaskGroup>> ListGroups(const base::Context& ctx,
                                                  const std::string& root_id);
  // A new "active" group bound to its parent chat session; only root_id, session_key, title and
  // project_context of the argument are used.
  base::Result<TaskGroup> CreateGroup(const base::Context& ctx, const TaskGroup& group);
  // The group's graph with its message history.
  base::Result<GroupGraph> GetGroupGraph(const base::Context& ctx, const std::string& root_id,
                                         const std::string& group_id);
  // Runs one group operation ("pause", "resume", "cancel", "publish", "approve-plan",
  // "complete"); returns the group afterwards. When state is given, it receives the group as it
  // stands also when the operation fails after the group was read.
  base::Result<TaskGroup> GroupAction(const base::Context& ctx, const std::string& root_id,
                                      const std::string& group_id, const std::string& op,
                                      const ManagedInput& in, TaskGroup* state = nullptr);
  // Replaces the shared project context when plan_version is the group's current one.
  base::Result<TaskGroup> UpdateGroupContext(const base::Context& ctx, const std::string& root_id,
                                             const std::string& group_id,
                                             const std::string& project_context,
                                             int64_t plan_version);
  // One orchestration operation on a task: "to-task", "from-task" or "cancel".
  base::Result<TaskDetail> ManagedAction(const base::Context& ctx, const std::string& root_id,
                                         const std::string& task_id, const std::string& op,
                                         const ManagedInput& in);

  // ---- what the application context calls ----
  // Stores the given flags on the task and records an event of that type when it is not blank.
  virtual base::Result<TaskDetail> UpdateTaskAuxFlags(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& task_id,
                                                      const std::string& event_type,
                                                      const TaskAuxFlagsPatch& patch);
  // Removes the groups whose parent session is listed, with their tasks, once their running
  // work has ended (or fails with ctx's error meanwhile); returns the keys of those tasks'
  // sessions.
  virtual base::Result<std::vector<std::string>> DeleteSessionGroups(
      const base::Context& ctx, const std::string& root_id,
      const std::vector<std::string>& session_keys);
  // Asks for one scheduling pass of the root on its worker; returns at once. Requests made while
  // a pass runs lead to exactly one more pass.
  virtual void Schedule(const std::string& root_id);
  // The template store; may be null.
  virtual TemplateStore* Templates();

  // Test and benchmark hook: waits until no scheduling worker or execution runs (or ctx ends).
  base::Status WaitIdle(const base::Context& ctx);
  // What the scheduler has done since the service was made.
  struct SchedulerStats {
    uint64_t passes = 0;      // scheduling passes run
    uint64_t task_reads = 0;  // readings of a root's whole task list by those passes
    uint64_t admissions = 0;  // tasks admitted by passes
  };
  SchedulerStats Stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new service; nothing runs before SetRunner and Start.
std::unique_ptr<Service> NewService(TemplateStore* templates, RootProvider* roots,
                                    ServiceOptions opts = {});

}  // namespace velnor::kanban
