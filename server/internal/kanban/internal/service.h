// The task board's inner workings, shared by the files of the service: the state behind
// Service, the steps the operations share (loading a task for a move, putting it on a stage,
// admission, recording errors) and the threads it owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/strings.h"
#include "lib/base/sync.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

// A task as a move or an execution works on it.
struct LoadedTask {
  TaskStore* store = nullptr;
  Task task;
  TaskTemplate tmpl;
};

// A root as one scheduling pass sees it, read once at the pass's start and kept up to date by the
// pass's own changes. It holds what a pass can act on or decides by, not the whole root: the
// tasks that are queued, pending in a group, holding a slot or receiving messages, and the tasks
// those depend on (in the whole list's order); the groups that are active, paused or
// coordinating (oldest first), and which of them have only effectively complete tasks; the
// dependencies of the tasks held; every unhandled message.
struct PassView {
  std::vector<Task> tasks;
  std::map<std::string, size_t> index;  // task id to its place in tasks
  std::vector<TaskGroup> groups;
  std::map<std::string, size_t> group_index;
  std::set<std::string> finished_groups;  // with tasks, every one effectively complete
  std::map<std::string, std::vector<std::string>> deps;
  std::map<std::string, std::vector<TaskEvent>> inboxes;

  const Task* Find(const std::string& id) const {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &tasks[it->second];
  }
  const TaskGroup* FindGroup(const std::string& id) const {
    auto it = group_index.find(id);
    return it == group_index.end() ? nullptr : &groups[it->second];
  }
  const std::vector<TaskEvent>& Inbox(const std::string& id) const {
    static const std::vector<TaskEvent> kNone;
    auto it = inboxes.find(id);
    return it == inboxes.end() ? kNone : it->second;
  }
};

class Service::Impl {
 public:
  Impl(TemplateStore* templates, RootProvider* roots, ServiceOptions opts);

  // ---- lifecycle (service.cc) ----
  void SetRunner(Runner* runner);
  void Start(const base::Context& ctx);
  void Stop();
  void Close();
  base::Result<TaskStore*> StoreOf(const std::string& root_id);
  // Repairs what an earlier process left running in a task group; once per opening.
  base::Status RecoverManaged(TaskStore* store);
  // Records an execution whose agent turn was cut off by the end of the process or the service:
  // the task lets go of its slot and is paused (failed with a block reason in a group), its
  // running runs fail, and an "execution_interrupted" event says so. A cancelled task only lets
  // go of its slot, its running runs cancelled.
  base::Status WriteInterrupted(const base::Context& ctx, TaskStore* store, Task task,
                                const std::string& run_id, base::Time now);
  Runner* runner() const { return runner_.load(); }
  template <class T>
  T* Capability() const {
    return dynamic_cast<T*>(runner());
  }
  base::Time Now() const { return base::Time::Now(); }
  base::Status WaitIdle(const base::Context& ctx) { return workers_.Wait(ctx); }

  // ---- creation and input (service_create.cc) ----
  base::Result<TaskTemplate> ExecutionTemplate(const Task& task);
  base::Result<TaskTemplate> CreationTemplate(const base::Context& ctx, TaskStore* store,
                                              const CreateTaskInput& in);
  base::Result<TaskDetail> CreateTask(const base::Context& ctx, const CreateTaskInput& in);
  base::Result<TaskDetail> UpdateCurrentInput(const base::Context& ctx, const UpdateTaskInput& in);

  // ---- moves (service_moves.cc) ----
  base::Result<LoadedTask> LoadForMove(const base::Context& ctx, const std::string& root_id,
                                       const std::string& task_id);
  // Puts the task on stage target with a fresh run; run_status, when not empty, is given to the
  // run the task leaves.
  base::Result<TaskDetail> MoveTo(const base::Context& ctx, TaskStore* store, const Task& task,
                                  const TaskTemplate& tmpl, int64_t target,
                                  const std::string& event_type, const std::string& run_status,
                                  const std::string& reason);
  base::Result<TaskDetail> Relative(const base::Context& ctx, const TaskMoveRequest& r, int step);
  base::Result<TaskDetail> Jump(const base::Context& ctx, const TaskMoveRequest& r);
  base::Result<TaskDetail> StatusChange(const base::Context& ctx, const TaskMoveRequest& r,
                                        const std::string& op);
  base::Result<TaskDetail> Complete(const base::Context& ctx, const TaskMoveRequest& r);

  // ---- scheduling and admission (service_schedule.cc) ----
  // Asks for a pass of the root. One that is not forced (the loop's tick) is skipped when the
  // root's database has not changed since the last pass began and nothing waits on the outside.
  void Schedule(const std::string& root_id, bool forced = true);
  base::Status SchedulePass(const base::Context& ctx, const std::string& root_id, bool forced);
  // Reads what a pass needs of the root, once.
  base::Result<PassView> ReadPassView(const base::Context& ctx, TaskStore* store);
  // Records on a queued task, once per holder, which task holds the slot it waits for.
  void NoteSlotWait(const base::Context& ctx, TaskStore* store, const Task& task,
                    const Task& holder);
  base::Result<TaskDetail> AdmitTask(const base::Context& ctx, TaskStore* store, Task task,
                                     const TaskTemplate& tmpl);
  base::Result<Task> EnsureTaskWorktree(const base::Context& ctx, TaskStore* store, Task task);
  // messages: deliver the task's messages instead of running its stages.
  void RunTask(const std::string& root_id, const std::string& task_id, bool messages = false);
  base::Result<TaskDetail> RunNow(const base::Context& ctx, const TaskMoveRequest& r);
  // Asks the runner to end the agent's turn in the task's main session, on a worker.
  void StopTaskTurn(const Task& task);
  // Ends the task's execution: its context is cancelled and, when a turn runs, the turn stopped.
  void StopExecution(const Task& task, bool turn_running);
  bool IsRunning(const std::string& key);

  // ---- execution (service_execute.cc) ----
  base::Status ExecuteTask(const base::Context& ctx, const std::string& root_id,
                           const std::string& task_id);
  base::Status RunAgentStage(const base::Context& ctx, TaskStore* store, Task task,
                             const TaskTemplate& tmpl, const StageTemplate& stage, StageRun run);
  // Deletes the chat session made for a stage start that was then not made.
  void RemoveUnusedSession(const Task& task, const std::string& key);
  std::map<std::string, std::string> PromptValues(const base::Context& ctx, TaskStore* store,
                                                  const Task& task, const StageRun& run);
  // Parks the task for the user; false when it was parked already and nothing was written. The
  // caller holds the operation lock and announces the task.
  base::Result<bool> WaitForUserLocked(const base::Context& ctx, TaskStore* store,
                                       const std::string& reason, Task task, StageRun run);
  // Ends the task with the status and writes the event; the caller holds the operation lock and
  // announces the task.
  base::Status FinishTaskLocked(const base::Context& ctx, TaskStore* store,
                                const std::string& status, const std::string& event_type, Task task,
                                const std::string& reason);
  base::Status FailTask(const base::Context& ctx, TaskStore* store, const std::string& run_id,
                        const base::Error& err, const Task& task);
  base::Status RecordTaskError(const base::Context& ctx, TaskStore* store,
                               const std::string& run_id, const std::string& message,
                               const Task& task);
  base::Result<TaskDetail> UpdateTaskAuxFlags(const base::Context& ctx, const std::string& root_id,
                                              const std::string& task_id,
                                              const std::string& event_type,
                                              const TaskAuxFlagsPatch& patch);
  // Reads the task's detail and hands it to the runner; a failing read is not reported.
  void Announce(const base::Context& ctx, TaskStore* store, const std::string& task_id);
  TaskEvent NewEvent(const std::string& task_id, const std::string& run_id, const std::string& type,
                     const std::string& payload, base::Time now) const;

  // ---- groups (groups.cc) ----
  base::Result<std::vector<TaskGroup>> ListGroups(const base::Context& ctx,
                                                  const std::string& root_id);
  base::Result<TaskGroup> CreateGroup(const base::Context& ctx, const TaskGroup& in);
  // The graph without message history.
  base::Result<GroupGraph> ReadGroupGraph(const base::Context& ctx, TaskStore* store,
                                          const std::string& group_id);
  base::Result<GroupGraph> GetGroupGraph(const base::Context& ctx, const std::string& root_id,
                                         const std::string& group_id);
  base::Result<TaskGroup> GroupAction(const base::Context& ctx, const std::string& root_id,
                                      const std::string& group_id, const std::string& op,
                                      const ManagedInput& in, TaskGroup* state);
  base::Result<TaskGroup> UpdateGroupContext(const base::Context& ctx, const std::string& root_id,
                                             const std::string& group_id, const std::string& text,
                                             int64_t plan_version);
  // Announces the group's current record; nothing for an empty id or a group that cannot be read.
  void TaskGroupChanged(const base::Context& ctx, TaskStore* store, const std::string& group_id);
  // Reads the task's detail and announces it; returns the detail and the read's error.
  base::Result<TaskDetail> Changed(const base::Context& ctx, TaskStore* store,
                                   const std::string& task_id);
  void AnnounceGroup(const TaskGroup& g);

  // ---- patch, deletion and plans (plan.cc) ----
  base::Result<TaskDetail> PatchTask(const base::Context& ctx, const std::string& root_id,
                                     const std::string& task_id, const TaskPatch& patch);
  base::Status DeleteTask(const base::Context& ctx, const std::string& root_id,
                          const std::string& task_id);
  base::Result<GroupGraph> CreateGroupTasks(const base::Context& ctx, const std::string& root_id,
                                            const std::string& group_id,
                                            const std::vector<ChildPlanItem>& items);

  // ---- orchestrated execution (orchestration_execution.cc) ----
  bool ManagedReady(const base::Context& ctx, TaskStore* store, const Task& task);
  base::Status RefreshManaged(const base::Context& ctx, TaskStore* store, PassView* view);
  // Takes the operation lock itself; the agent turn runs without it.
  base::Status ExecuteManagedTurn(const base::Context& ctx, TaskStore* store, bool message_turn,
                                  const Task& task);
  base::Status FinishManagedRun(const base::Context& ctx, TaskStore* store,
                                const std::vector<TaskEvent>& delivered,
                                const base::Error& runner_err, const Task& task, StageRun run);
  base::Status ManagedRunnerError(const base::Context& ctx, TaskStore* store,
                                  const base::Error& err, const Task& task);
  // The caller holds the operation lock.
  base::Status RecordManagedFailure(const base::Context& ctx, TaskStore* store,
                                    const std::string& message, Task task);

  // ---- orchestration operations (orchestration.cc) ----
  base::Result<TaskDetail> ManagedAction(const base::Context& ctx, const std::string& root_id,
                                         const std::string& task_id, const std::string& op,
                                         const ManagedInput& in);
  base::Result<TaskDetail> NextManaged(const base::Context& ctx, const TaskMoveRequest& r);
  // Accepts a grouped task that waits at its final stage, a user stage: it succeeds. The caller
  // holds the operation lock.
  base::Result<TaskDetail> AcceptManagedLocked(const base::Context& ctx, const LoadedTask& lt,
                                               const std::string& reason);

  // ---- group turns (group_turns.cc) ----
  base::Status RefreshGroups(const base::Context& ctx, TaskStore* store, PassView* view);
  void RunGroupTurn(const base::Context& turn_ctx, TaskStore* store, GroupRunner* gr,
                    const std::string& turn_id, const TaskGroup& group, const GroupGraph& graph,
                    const std::string& key);

  // ---- message delivery (task_messages.cc) ----
  base::Status DeliverTaskMessages(const base::Context& ctx, TaskStore* store, PassView* view);
  base::Status ExecuteTaskMessages(const base::Context& ctx, const std::string& root_id,
                                   const std::string& task_id);
  struct MessageTarget {
    std::string session_key;
    StageTemplate stage;
  };
  base::Result<MessageTarget> TaskMessageTarget(const base::Context& ctx, TaskStore* store,
                                                const Task& task, const TaskTemplate& tmpl);

  // ---- clean-up (session_cleanup.cc) ----
  base::Result<std::vector<std::string>> DeleteSessionGroups(
      const base::Context& ctx, const std::string& root_id,
      const std::vector<std::string>& session_keys);

  TemplateStore* const templates_;
  RootProvider* const roots_;
  const ServiceOptions opts_;

  // The operation lock; taken before mu_.
  std::mutex op_mu_;

  // Under op_mu_: for each queued task that waits for a slot, the task last named as holding it.
  std::map<std::string, std::string> slot_waits_;

  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> task_reads_{0};
  std::atomic<uint64_t> admissions_{0};

 private:
  // Runs fn on a thread that Close joins; the caller has counted it in workers_.
  void Spawn(std::function<void()> fn);

  base::Context run_ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup workers_;
  std::atomic<Runner*> runner_{nullptr};

  // Guards everything below.
  std::mutex mu_;
  bool closed_ = false;
  bool stopping_ = false;    // Stop was called: no execution starts any more
  bool close_done_ = false;  // the first Close has finished
  std::condition_variable close_cv_;
  std::set<std::string> running_;
  std::set<std::string> rerun_;  // running executions asked to start again when they end
  std::map<std::string, base::CancelFunc> execution_cancels_;
  std::map<std::string, std::unique_ptr<TaskStore>> stores_;
  std::set<std::string> schedule_run_;
  std::set<std::string> schedule_pend_;
  std::set<std::string> schedule_forced_;  // roots whose pending pass was asked for by a change
  // For each root, the database's change stamp when its last pass began.
  std::map<std::string, std::pair<int64_t, int64_t>> pass_stamps_;
  // Roots whose last pass left work that waits on the outside (a busy parent session, a message
  // delivery that failed): the next tick runs a pass whatever the stamp says.
  std::set<std::string> schedule_retry_;

  // The threads of the workers and the executions.
  base::TaskGroup threads_;
  std::jthread loop_;
};

// Whether a task of a group may be queued and admitted, on the root as a pass sees it: published,
// unblocked, its group published and running, every dependency succeeded, let go of its slot and
// unblocked.
bool ManagedReadyIn(const PassView& view, const Task& task);
// A group is acceptable when it is published, has tasks and all of them are effectively
// complete; else the first reason.
base::Status GroupAcceptable(const GroupGraph& graph);
// The prompt of a group turn from its claimed messages in inbox order.
std::string GroupTurnPrompt(const TaskGroup& group, const std::vector<TaskEvent>& messages,
                            const std::vector<TaskDetail>& tasks);
// The texts of the messages, joined by a blank line.
std::string TaskMessagesPrompt(const std::vector<TaskEvent>& messages);
// The payload of a ManagedInput event: keys sorted, "completed" only when true.
std::string ManagedPayload(const ManagedInput& in, const std::string& execution_id = "");
// The execution key of a group turn in a parent session.
inline std::string GroupTurnKey(const std::string& root_id, const std::string& session_key) {
  return "group-session/" + root_id + "/" + session_key;
}

// Texts of orchestrated turns.
inline constexpr std::string_view kOrchestrationHint =
    "Read velnor -orchestration for CLI usage. Report with -from-task; set completed: true when "
    "the current stage is complete.";
inline constexpr std::string_view kNoResultMessage = "执行已结束，但未提交结果；请检查会话后继续";
inline constexpr std::string_view kUserStageNotice =
    "任务已进入人工输入阶段，等待用户提交输入并确认。";
inline constexpr std::string_view kStageDoneNotice =
    "当前阶段已完成，等待用户明确要求或手动推进；不要自行推进阶段。";
inline constexpr std::string_view kAcceptanceMessage =
    "All tasks completed. Perform overall acceptance, then complete this group or send "
    "instructions to specific tasks with -to-task.";

// "task runner not configured" and "template store not configured".
extern const base::Error kErrNoRunner;
extern const base::Error kErrNoTemplateStore;
// Refusals of a task's creation and of a group's plan alike: "invalid branch mode", "existing
// branch name required", "child input required", "task template first stage must be user".
extern const base::Error kErrInvalidBranchMode;
extern const base::Error kErrExistingBranchRequired;
extern const base::Error kErrChildInputRequired;
extern const base::Error kErrFirstStageUser;
// "reason required": a cancel of a group or of a grouped task without a message.
extern const base::Error kErrReasonRequired;
// "current stage out of range", "group is terminal" (group operations and plans) and "task group
// is terminal" (task operations and context changes).
extern const base::Error kErrCurrentOutOfRange;
extern const base::Error kErrGroupTerminal;
extern const base::Error kErrTaskGroupTerminal;

// The task's execution key: the root id, "/" and the task id.
inline std::string ExecutionKey(const std::string& root_id, const std::string& task_id) {
  return root_id + "/" + task_id;
}

}  // namespace velnor::kanban
