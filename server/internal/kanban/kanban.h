// The task board's records and interfaces as the rest of the service sees them: the records the
// application context reads, the operations it calls, and the runner interfaces through which
// the board calls back into the application context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/fs/root.h"

namespace velnor::kanban {

// A stage of a task template.
struct StageTemplate {
  std::string id;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  bool plan_mode = false;
  std::string session_reuse_policy;  // saved trimmed; "task_main" when empty
};

struct TaskTemplate {
  std::string id;
};

// One run of a stage of a task.
struct StageRun {
  std::string session_key;
};

struct Task {
  std::string id;
  int64_t task_number = 0;
  std::string root_id;
  std::string task_template_name;
  std::string main_session_key;
};

// A group of tasks orchestrated by a parent chat session.
struct TaskGroup {
  std::string root_id;
  std::string session_key;
};

struct TaskDetail {
  Task task;
  std::vector<StageRun> stage_runs;
};

// What an agent stage runs with.
struct AgentStageExecution {
  std::string root_id;
  std::string runtime_root_path;  // the directory the agent works in, e.g. a task worktree
  Task task;
  StageTemplate stage;
  StageRun run;
  std::string prompt;  // rendered
};

// A worktree made for a task or a chat session.
struct WorktreeInfo {
  std::string root_id;
  std::string path;
  friend bool operator==(const WorktreeInfo&, const WorktreeInfo&) = default;
};

struct TaskAuxFlags {
  bool ask_user_waiting = false;
  bool has_plan = false;
  bool has_todos = false;
  bool has_task = false;
  std::string session_error;
};
// A change of some of a task's display flags; an absent field is left as it is.
struct TaskAuxFlagsPatch {
  std::optional<bool> ask_user_waiting;
  std::optional<bool> has_plan;
  std::optional<bool> has_todos;
  std::optional<bool> has_task;
  std::optional<std::string> session_error;
};

// The roots the board works on.
class RootProvider {
 public:
  virtual ~RootProvider() = default;
  virtual base::Result<fs::RootInfo> GetRoot(const std::string& root_id) = 0;
  virtual std::vector<fs::RootInfo> ListRoots() = 0;
};

// What the board needs done outside itself while it carries a task out.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<WorktreeInfo> CreateTaskWorktree(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& name,
                                                        const std::string& branch_mode,
                                                        const std::string& branch) = 0;
  // The key of the chat session the stage runs in, created when the policy asks for one.
  virtual base::Result<std::string> EnsureAgentSession(const base::Context& ctx,
                                                       const AgentStageExecution& exec) = 0;
  // Runs the stage's prompt as one chat turn; returns when it has ended.
  virtual base::Status RunAgentStage(const base::Context& ctx, const AgentStageExecution& exec) = 0;
  virtual void TaskUpdated(const std::string& root_id, const TaskDetail& detail) = 0;
};

// Optional capabilities of a Runner, looked for at run time.
class TaskExecutionStopper {
 public:
  virtual ~TaskExecutionStopper() = default;
  virtual base::Status StopTaskExecution(const base::Context& ctx, const Task& task) = 0;
};
class TaskAgentValidator {
 public:
  virtual ~TaskAgentValidator() = default;
  virtual base::Status ValidateTaskAgent(const StageTemplate& stage) = 0;
};
class TaskDeletedNotifier {
 public:
  virtual ~TaskDeletedNotifier() = default;
  virtual void TaskDeleted(const std::string& root_id, const std::string& task_id) = 0;
};
class GroupUpdatedNotifier {
 public:
  virtual ~GroupUpdatedNotifier() = default;
  virtual void GroupUpdated(const TaskGroup& group) = 0;
};

// Optional: how task groups reach their parent chat session.
class GroupRunner {
 public:
  virtual ~GroupRunner() = default;
  virtual bool GroupSessionBusy(const std::string& root_id, const std::string& session_key) = 0;
  virtual base::Status RunGroupTurn(const base::Context& ctx, const TaskGroup& group,
                                    const std::string& prompt) = 0;
  virtual base::Status ValidateGroupSession(const base::Context& ctx, const std::string& root_id,
                                            const std::string& session_key) = 0;
};

// The store of stage and task templates.
class TemplateStore {
 public:
  virtual ~TemplateStore() = default;
  virtual base::Result<std::vector<StageTemplate>> ListStageTemplates() = 0;
  virtual base::Result<std::vector<TaskTemplate>> ListTaskTemplates() = 0;
  virtual base::Result<StageTemplate> SaveStageTemplate(const StageTemplate& t) = 0;
  virtual base::Result<TaskTemplate> SaveTaskTemplate(const TaskTemplate& t) = 0;
};

// The task board.
class Service {
 public:
  virtual ~Service() = default;
  // Stores the given flags on the task and records an event of that type when it is not blank.
  virtual base::Result<TaskDetail> UpdateTaskAuxFlags(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& task_id,
                                                      const std::string& event_type,
                                                      const TaskAuxFlagsPatch& patch) = 0;
  // Removes the groups whose parent session is listed, with their tasks; returns the keys of
  // those tasks' sessions.
  virtual base::Result<std::vector<std::string>> DeleteSessionGroups(
      const base::Context& ctx, const std::string& root_id,
      const std::vector<std::string>& session_keys) = 0;
  // Starts one scheduling pass over the root's board on a thread of its own; returns at once.
  virtual void Schedule(const std::string& root_id) = 0;
  // The template store; may be null.
  virtual TemplateStore* Templates() = 0;
};

}  // namespace velnor::kanban
