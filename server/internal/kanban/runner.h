// What the board runs with: the interfaces through which it calls back into the application
// context (chat sessions, worktrees, clients, roots), and what an agent stage runs with.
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
#include "server/internal/fs/root.h"
#include "server/internal/kanban/records.h"

namespace velnor::kanban {

// ---- what the board runs with ----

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

// The roots the board works on.
class RootProvider {
 public:
  virtual ~RootProvider() = default;
  virtual base::Result<fs::RootInfo> GetRoot(const std::string& root_id) = 0;
  virtual std::vector<fs::RootInfo> ListRoots() = 0;
};

// A stage's turn that was asked to stop (by the user, an edit of its message, the service): it
// did not do the stage's work, and is recorded as one that the service's stop cut off.
extern const base::Error kErrStageTurnCancelled;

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
  // Runs the stage's prompt as one chat turn; returns when it has ended: kErrStageTurnCancelled
  // when someone asked the turn to stop, the agent's error when it failed.
  virtual base::Status RunAgentStage(const base::Context& ctx, const AgentStageExecution& exec) = 0;
  virtual void TaskUpdated(const std::string& root_id, const TaskDetail& detail) = 0;
};

// Optional capabilities of a Runner, looked for at run time.
class TaskExecutionStopper {
 public:
  virtual ~TaskExecutionStopper() = default;
  virtual base::Status StopTaskExecution(const base::Context& ctx, const Task& task) = 0;
};
class AgentSessionRemover {
 public:
  virtual ~AgentSessionRemover() = default;
  // Deletes a chat session that EnsureAgentSession made for a stage that then did not start.
  virtual base::Status RemoveAgentSession(const base::Context& ctx, const std::string& root_id,
                                          const std::string& session_key) = 0;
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

}  // namespace velnor::kanban
