// The task store on SQLite, for the task board's own files: the store class with its write
// transactions, the row operations that run inside a caller's transaction, and the row mapping.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/sqlite/db.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban::internal {

// The task columns every task query selects, in row-mapping order, followed by the name and
// status of the newest run of the task's current stage (empty without one); the task table is
// "t". TaskFrom names the rows, the table "tasks" or a subquery of it, and joins that run.
extern const char* const kTaskSelect;
std::string TaskFrom(std::string_view tasks);
// The run and event columns in row-mapping order.
extern const char* const kStageRunColumns;
extern const char* const kTaskEventColumns;

// Reads a row of kTaskSelect. A flag that must be 0 or 1 and is not fails the row.
base::Result<Task> ScanTask(const sqlite::Stmt& row);
StageRun ScanStageRun(const sqlite::Stmt& row);
TaskEvent ScanTaskEvent(const sqlite::Stmt& row);

// Row operations; they run inside the caller's transaction on db.
base::Status InsertTask(sqlite::Db* db, const Task& t);
base::Status UpdateTaskCore(sqlite::Db* db, const Task& t);
base::Status UpdateTaskOrchestration(sqlite::Db* db, const Task& t);
base::Status InsertStageRun(sqlite::Db* db, const StageRun& r);
// TaskStore::UpdateTaskStatus and UpdateStageRunStatus at the time given.
base::Status UpdateTaskStatusOn(sqlite::Db* db, std::string_view task_id, std::string_view status,
                                std::optional<bool> admitted, bool final, const base::Time& at);
base::Status UpdateStageRunStatusOn(sqlite::Db* db, std::string_view run_id,
                                    std::string_view status, const base::Time& at);
base::Status InsertTaskEvent(sqlite::Db* db, const TaskEvent& e);
// Deletes the task's dependency rows and writes one per listed id, in order.
base::Status ReplaceDependencies(sqlite::Db* db, const std::string& task_id,
                                 const std::vector<std::string>& deps);
// Raises a group's plan version; nothing for an empty id.
base::Status BumpGroup(sqlite::Db* db, const std::string& group_id, const base::Time& now);
// Reopens a finished group that gains tasks, then raises its plan version; nothing for an
// empty id.
base::Status AppendToGroup(sqlite::Db* db, const std::string& group_id, const base::Time& now);

// The dependency graph of a group's tasks: every task of the group a key, mapped to the ids it
// depends on in text order; the group's rows only.
base::Result<std::map<std::string, std::vector<std::string>>> GroupEdgesOn(
    sqlite::Db* db, const std::string& group_id);

// Every task of the root, as ListTasks without a filter gives them.
base::Result<std::vector<Task>> ListAllTasksOn(sqlite::Db* db);
// Every unhandled message of the root, by receiver, each receiver's oldest first.
base::Result<std::map<std::string, std::vector<TaskEvent>>> InboxesOn(sqlite::Db* db);
// Every dependency of the root, by task, in text order.
base::Result<std::map<std::string, std::vector<std::string>>> DependenciesByTaskOn(sqlite::Db* db);

// What a scheduling pass reads, through indexes: the tasks it may act on (queued, pending in a
// group, holding a slot, receiving unhandled messages) with the tasks those depend on, in the
// order of the whole list (ListAllTasksOn; ties in the order of their rows).
base::Result<std::vector<Task>> PassTasksOn(sqlite::Db* db);
// The admitted tasks, finished or not, in the order of the whole list.
base::Result<std::vector<Task>> AdmittedTasksOn(sqlite::Db* db);
// A group's tasks in the order of the whole list.
base::Result<std::vector<Task>> GroupTasksOn(sqlite::Db* db, const std::string& group_id);
// The groups a pass may act on (active, paused, coordinating), oldest first, and of those the
// ones with tasks that are all effectively complete.
struct PassGroups {
  std::vector<TaskGroup> groups;
  std::set<std::string> finished;
};
base::Result<PassGroups> PassGroupsOn(sqlite::Db* db);
// The dependencies of the listed tasks, by task, in text order.
base::Result<std::map<std::string, std::vector<std::string>>> DependenciesOfOn(
    sqlite::Db* db, const std::vector<std::string>& task_ids);
// The conditions of the partial indexes that the pass reads through: an admitted task, a task
// that keeps its group from acceptance (not effectively complete), an unhandled message.
extern const char* const kAdmittedCondition;
extern const char* const kOpenInGroupCondition;
extern const char* const kUnhandledMessageCondition;

// Groups (orchestration_store.cc). ScanGroup reads a row of kGroupColumns.
extern const char* const kGroupColumns;
TaskGroup ScanGroup(const sqlite::Stmt& row);
base::Result<TaskGroup> GetGroupOn(sqlite::Db* db, const std::string& group_id);
// Ordered by created_at, then id.
base::Result<std::vector<TaskGroup>> ListGroupsOn(sqlite::Db* db);
// Inserts the group, or updates its published flag, plan version, status, block reason and
// updated_at.
base::Status SaveGroup(sqlite::Db* db, const TaskGroup& g);
// The first column of the first row of a query, as an integer (0 without a row).
base::Result<int64_t> QueryInt(sqlite::Db* db, std::string_view sql,
                               const std::vector<sqlite::Value>& args);

// Brings a database of any earlier version to the current schema in one transaction.
base::Status Migrate(sqlite::Db* db);

// An event payload: the object with its keys in ascending order, compact; "{}" when empty.
std::string EventPayload(const boost::json::object& obj);

// The stored form of a time: RFC 3339 in UTC with nanoseconds, trailing zeros dropped.
std::string TimeText(const base::Time& t);

class SqliteTaskStore final : public TaskStore {
 public:
  static base::Result<std::unique_ptr<SqliteTaskStore>> Open(const fs::RootInfo& root,
                                                             TaskStoreOptions opts);
  ~SqliteTaskStore() override;

  base::Status Close() override;
  const fs::RootInfo& Root() const override { return root_; }

  base::Result<Task> CreateTaskWithDependencies(const base::Context& ctx, Task task,
                                                const StageRun& first_run, const TaskEvent& created,
                                                const std::vector<std::string>& deps) override;
  base::Result<std::vector<Task>> ListTasks(const base::Context& ctx,
                                            const TaskListFilter& filter) override;
  base::Result<std::vector<TaskDetail>> ListTaskDetails(const base::Context& ctx,
                                                        const TaskListFilter& filter) override;
  base::Result<std::vector<TaskListItem>> ListTaskItems(const base::Context& ctx,
                                                        const TaskListFilter& filter) override;
  base::Result<std::vector<Task>> ListQueuedTasks(const base::Context& ctx) override;
  base::Result<int64_t> CountUnfinishedTasksByTemplate(const base::Context& ctx,
                                                       std::string_view template_id) override;
  base::Result<Task> GetTask(const base::Context& ctx, std::string_view task_id) override;
  base::Result<TaskDetail> GetDetail(const base::Context& ctx, std::string_view task_id) override;
  base::Result<std::vector<StageRun>> ListStageRuns(const base::Context& ctx,
                                                    std::string_view task_id) override;
  base::Result<std::vector<TaskEvent>> ListEvents(const base::Context& ctx,
                                                  std::string_view task_id) override;
  base::Result<StageRun> LatestStageRun(const base::Context& ctx, std::string_view task_id,
                                        int64_t stage_index) override;
  base::Status UpdateTask(const base::Context& ctx, const Task& task) override;
  base::Status UpdateTaskStatus(const base::Context& ctx, std::string_view task_id,
                                std::string_view status, std::optional<bool> admitted,
                                bool final) override;
  base::Status UpdateTaskAuxFlags(const base::Context& ctx, std::string_view task_id,
                                  const TaskAuxFlagsPatch& patch) override;
  base::Status UpdateTaskAuxFlagsWithEvent(const base::Context& ctx, std::string_view task_id,
                                           const TaskAuxFlagsPatch& patch,
                                           const TaskEvent& event) override;
  base::Status MoveTask(const base::Context& ctx, const Task& task, const StageRun& run,
                        const TaskEvent& event) override;
  base::Status UpdateTaskWithEvent(const base::Context& ctx, const Task& task,
                                   const TaskEvent& event) override;
  base::Status MoveTaskFrom(const base::Context& ctx, std::string_view left_run_id,
                            std::string_view left_status, const Task& task, const StageRun& run,
                            const TaskEvent& event) override;
  base::Status UpdateTaskAndStageRun(const base::Context& ctx, const Task& task,
                                     const StageRun& run, const TaskEvent& event) override;
  base::Status UpdateStageRunStatus(const base::Context& ctx, std::string_view run_id,
                                    std::string_view status) override;
  base::Status UpdateStageRunInput(const base::Context& ctx, std::string_view run_id,
                                   const std::string& input) override;
  base::Status AddEvent(const base::Context& ctx, const TaskEvent& event) override;
  base::Result<std::vector<std::string>> Dependencies(const base::Context& ctx,
                                                      const std::string& task_id) override;
  base::Result<std::vector<TaskEvent>> Inbox(const base::Context& ctx,
                                             const std::string& receiver_id) override;
  base::Result<std::vector<GroupMessage>> GroupMessageHistory(const base::Context& ctx,
                                                              const TaskGroup& group) override;
  base::Result<std::vector<TaskEvent>> Messages(const base::Context& ctx,
                                                const std::string& task_id) override;
  base::Result<TaskGroup> GetGroup(const base::Context& ctx, const std::string& group_id) override;

  // Runs fn in one write transaction on the store's connection. The write lock is taken at the
  // start, so that writers of the file in other processes wait for each other (busy time-out)
  // instead of one failing on a lock upgrade; rolled back when fn or the commit fails.
  base::Status WithTx(const base::Context& ctx, const std::function<base::Status(sqlite::Db*)>& fn);
  // The same for reads that must see one state of the file.
  base::Status WithRead(const base::Context& ctx,
                        const std::function<base::Status(sqlite::Db*)>& fn);
  // One statement on its own, outside any transaction.
  base::Status Exec(const base::Context& ctx, std::string_view sql,
                    const std::vector<sqlite::Value>& args) {
    return ExecOne(ctx, sql, args);
  }
  // A value that changes whenever the database changes, through this connection or another
  // process's.
  base::Result<std::pair<int64_t, int64_t>> ChangeStamp(const base::Context& ctx);
  base::Time Now() const { return clock_(); }
  std::string NewID(std::string_view prefix) const;

 private:
  SqliteTaskStore(fs::RootInfo root, std::unique_ptr<sqlite::Db> db, TaskStoreOptions opts);
  base::Result<sqlite::Db*> DbLocked(const base::Context& ctx);
  base::Status ExecOne(const base::Context& ctx, std::string_view sql,
                       const std::vector<sqlite::Value>& args);

  const fs::RootInfo root_;
  Clock clock_;
  RandomSource random_;
  std::mutex mu_;  // the connection: one statement or transaction at a time
  std::unique_ptr<sqlite::Db> db_;
};

// The store as the sqlite store it is; an error for a store of another kind.
inline base::Result<SqliteTaskStore*> AsSql(TaskStore* store) {
  auto* sql = dynamic_cast<SqliteTaskStore*>(store);
  if (sql == nullptr) return base::Unexpected(base::NewError("task store has no transactions"));
  return sql;
}

}  // namespace velnor::kanban::internal
