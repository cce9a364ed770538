// The task board's inner workings, shared by the files of the service: the state behind
// Service, the steps the operations share (loading a task for a move, putting it on a stage,
// admission, recording errors) and the threads it owns.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/strings.h"
#include "lib/base/sync.h"
#include "lib/base/time.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

// A task as a move or an execution works on it.
struct LoadedTask {
  TaskStore* store = nullptr;
  Task task;
  TaskTemplate tmpl;
};

class Service::Impl {
 public:
  Impl(TemplateStore* templates, RootProvider* roots, ServiceOptions opts);

  // ---- lifecycle (service.cc) ----
  void SetRunner(Runner* runner);
  void Start(const base::Context& ctx);
  void Close();
  base::Result<TaskStore*> StoreOf(const std::string& root_id);
  // Repairs what an earlier process left running in a task group; once per opening.
  base::Status RecoverManaged(TaskStore* store);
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
  void Schedule(const std::string& root_id);
  base::Status SchedulePass(const base::Context& ctx, const std::string& root_id);
  base::Result<TaskDetail> AdmitTask(const base::Context& ctx, TaskStore* store, Task task,
                                     const TaskTemplate& tmpl);
  base::Result<Task> EnsureTaskWorktree(const base::Context& ctx, TaskStore* store, Task task);
  void RunTask(const std::string& root_id, const std::string& task_id);
  base::Result<TaskDetail> RunNow(const base::Context& ctx, const TaskMoveRequest& r);
  bool IsRunning(const std::string& key);

  // ---- execution (service_execute.cc) ----
  base::Status ExecuteTask(const base::Context& ctx, const std::string& root_id,
                           const std::string& task_id);
  base::Status RunAgentStage(const base::Context& ctx, TaskStore* store, Task task,
                             const TaskTemplate& tmpl, const StageTemplate& stage, StageRun run);
  std::map<std::string, std::string> PromptValues(const base::Context& ctx, TaskStore* store,
                                                  const Task& task, const StageRun& run);
  base::Status WaitForUser(const base::Context& ctx, TaskStore* store, const std::string& reason,
                           Task task, StageRun run);
  base::Status FinishTask(const base::Context& ctx, TaskStore* store, const std::string& status,
                          const std::string& event_type, Task task, const std::string& reason);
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

  TemplateStore* const templates_;
  RootProvider* const roots_;
  const ServiceOptions opts_;

  // The operation lock; taken before mu_.
  std::mutex op_mu_;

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
  std::set<std::string> running_;
  std::set<std::string> rerun_;  // running executions asked to start again when they end
  std::map<std::string, base::CancelFunc> execution_cancels_;
  std::map<std::string, std::unique_ptr<TaskStore>> stores_;
  std::set<std::string> schedule_run_;
  std::set<std::string> schedule_pend_;

  // The threads of the loop, the workers and the executions.
  struct Thread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::list<Thread> threads_;
  std::jthread loop_;
};

// The text trimmed of white space.
inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "task runner not configured".
extern const base::Error kErrNoRunner;

// The task's execution key: the root id, "/" and the task id.
inline std::string ExecutionKey(const std::string& root_id, const std::string& task_id) {
  return root_id + "/" + task_id;
}

}  // namespace velnor::kanban
