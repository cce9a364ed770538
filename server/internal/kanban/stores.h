// The task board's stores: the per-root task database and the template store, and the rules
// that guard template changes against unfinished tasks.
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

// ---- the task store ----

// The task database of one root (tasks/task-kanban.db in its metadata directory): tasks, their
// stage runs, the event log with its messages, groups and dependencies. Plain data operations:
// no rules and no locks beyond the one connection, which serialises every operation; callers
// order related reads and writes themselves. Missing rows: kErrNoRows from the single lookups,
// empty lists from the lists, nothing from the updates. Thread-safe.
class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // Closes the database; later operations fail.
  virtual base::Status Close() = 0;
  // The root as the store was opened with it.
  virtual const fs::RootInfo& Root() const = 0;

  // Stores a new task with its first run, its creation event and its dependencies in one
  // transaction; a number below 1 becomes the highest of the root plus one. A task of a group
  // reopens a finished group and raises its plan version. Returns the task as stored.
  virtual base::Result<Task> CreateTaskWithDependencies(const base::Context& ctx, Task task,
                                                        const StageRun& first_run,
                                                        const TaskEvent& created,
                                                        const std::vector<std::string>& deps) = 0;

  // Tasks matching the filter, each with its current stage; most recently updated first, or
  // newest created first when paged. "cursor task not found; restart pagination without
  // -cursor" for a cursor that no task carries.
  virtual base::Result<std::vector<Task>> ListTasks(const base::Context& ctx,
                                                    const TaskListFilter& filter) = 0;
  // ListTasks with every task's runs and events (its dependencies are not read).
  virtual base::Result<std::vector<TaskDetail>> ListTaskDetails(const base::Context& ctx,
                                                                const TaskListFilter& filter) = 0;
  // ListTasks with the input of each task's first run of stage 0 (the oldest) and the task's
  // dependencies, and nothing else of its runs and events, nor its current stage's name and
  // status: what a page of the summary list needs.
  virtual base::Result<std::vector<TaskListItem>> ListTaskItems(const base::Context& ctx,
                                                                const TaskListFilter& filter) = 0;
  // The "queued" tasks, oldest first.
  virtual base::Result<std::vector<Task>> ListQueuedTasks(const base::Context& ctx) = 0;
  // The tasks of a template that are not final; 0 for a blank id.
  virtual base::Result<int64_t> CountUnfinishedTasksByTemplate(const base::Context& ctx,
                                                               std::string_view template_id) = 0;
  virtual base::Result<Task> GetTask(const base::Context& ctx, std::string_view task_id) = 0;
  // The task with its runs, events and dependencies.
  virtual base::Result<TaskDetail> GetDetail(const base::Context& ctx,
                                             std::string_view task_id) = 0;
  // The task's runs, oldest first.
  virtual base::Result<std::vector<StageRun>> ListStageRuns(const base::Context& ctx,
                                                            std::string_view task_id) = 0;
  // The events the task wrote, oldest first (not the messages a group sent to it).
  virtual base::Result<std::vector<TaskEvent>> ListEvents(const base::Context& ctx,
                                                          std::string_view task_id) = 0;
  // The newest run of the task at that stage.
  virtual base::Result<StageRun> LatestStageRun(const base::Context& ctx, std::string_view task_id,
                                                int64_t stage_index) = 0;

  // Writes every changeable column of the task.
  virtual base::Status UpdateTask(const base::Context& ctx, const Task& task) = 0;
  // Sets the status (and the admission when given); a final change also stamps completed_at and
  // clears the ask-user flag.
  virtual base::Status UpdateTaskStatus(const base::Context& ctx, std::string_view task_id,
                                        std::string_view status, std::optional<bool> admitted,
                                        bool final) = 0;
  // Writes the given flags; nothing at all when none is given.
  virtual base::Status UpdateTaskAuxFlags(const base::Context& ctx, std::string_view task_id,
                                          const TaskAuxFlagsPatch& patch) = 0;
  // The same and the event, in one transaction (the event also when no flag is given); an event
  // that cannot be written leaves the flags written.
  virtual base::Status UpdateTaskAuxFlagsWithEvent(const base::Context& ctx,
                                                   std::string_view task_id,
                                                   const TaskAuxFlagsPatch& patch,
                                                   const TaskEvent& event) = 0;
  // The task, the new run (when its id is not blank) and the event, in one transaction.
  virtual base::Status MoveTask(const base::Context& ctx, const Task& task, const StageRun& run,
                                const TaskEvent& event) = 0;
  // The task, written as UpdateTask does, and the event, in one transaction; an event that cannot
  // be written leaves the task written.
  virtual base::Status UpdateTaskWithEvent(const base::Context& ctx, const Task& task,
                                           const TaskEvent& event) = 0;
  // The same as MoveTask after setting the status of the run the task leaves (as
  // UpdateStageRunStatus); a status that cannot be set leaves the run as it was and the move goes
  // on.
  virtual base::Status MoveTaskFrom(const base::Context& ctx, std::string_view left_run_id,
                                    std::string_view left_status, const Task& task,
                                    const StageRun& run, const TaskEvent& event) = 0;
  // The task, the run's changeable columns and the event (when its id is not blank), in one
  // transaction.
  virtual base::Status UpdateTaskAndStageRun(const base::Context& ctx, const Task& task,
                                             const StageRun& run, const TaskEvent& event) = 0;
  // Sets a run's status; a final one stamps finished_at.
  virtual base::Status UpdateStageRunStatus(const base::Context& ctx, std::string_view run_id,
                                            std::string_view status) = 0;
  virtual base::Status UpdateStageRunInput(const base::Context& ctx, std::string_view run_id,
                                           const std::string& input) = 0;
  virtual base::Status AddEvent(const base::Context& ctx, const TaskEvent& event) = 0;

  // The ids the task depends on, in text order.
  virtual base::Result<std::vector<std::string>> Dependencies(const base::Context& ctx,
                                                              const std::string& task_id) = 0;
  // The unhandled messages addressed to a task or group, oldest first (delivered ones too).
  virtual base::Result<std::vector<TaskEvent>> Inbox(const base::Context& ctx,
                                                     const std::string& receiver_id) = 0;
  // The conversation between the group's parent session and its tasks, oldest first.
  virtual base::Result<std::vector<GroupMessage>> GroupMessageHistory(const base::Context& ctx,
                                                                      const TaskGroup& group) = 0;
  // The messages the task sent or received, oldest first.
  virtual base::Result<std::vector<TaskEvent>> Messages(const base::Context& ctx,
                                                        const std::string& task_id) = 0;
  // The group's record; kErrNoRows for an id without one.
  virtual base::Result<TaskGroup> GetGroup(const base::Context& ctx,
                                           const std::string& group_id) = 0;
};

struct TaskStoreOptions {
  Clock clock;          // the wall clock when unset
  RandomSource random;  // the system's source when unset
  // How long a statement waits for another process's lock on the file before it fails.
  int busy_timeout_ms = 5000;
};

// Opens (creating and migrating) the task database of the root. A failed migration closes the
// database and returns its error.
base::Result<std::unique_ptr<TaskStore>> NewTaskStore(const fs::RootInfo& root,
                                                      TaskStoreOptions opts = {});
// The path of the root's task database, creating its metadata directory.
base::Result<std::string> TaskDBPath(const fs::RootInfo& root);

// ---- the template store ----

// The stage and task templates of the user, in stage_template.json and task_template.json of one
// directory. Every operation holds the store's lock from its read to its write; files are replaced
// atomically. A file is parsed again when it changed on disk (by the store or by hand), not on
// every read. Thread-safe.
class TemplateStore {
 public:
  virtual ~TemplateStore() = default;
  // Sorted by lower-cased name, ties in file order; never null.
  virtual base::Result<std::vector<StageTemplate>> ListStageTemplates() = 0;
  // As ListStageTemplates; a missing task_template.json is seeded from the default file first.
  virtual base::Result<std::vector<TaskTemplate>> ListTaskTemplates() = 0;
  virtual base::Result<TaskTemplate> GetTaskTemplate(std::string_view id) = 0;
  // Normalise, check, give id and times, insert or replace by id, write; the stored form.
  virtual base::Result<StageTemplate> SaveStageTemplate(const StageTemplate& t) = 0;
  virtual base::Result<TaskTemplate> SaveTaskTemplate(const TaskTemplate& t) = 0;
  virtual base::Status DeleteStageTemplate(std::string_view id) = 0;
  virtual base::Status DeleteTaskTemplate(std::string_view id) = 0;
};

struct TemplateStoreOptions {
  Clock clock;          // the wall clock when unset
  RandomSource random;  // the system's source when unset
  // Where a missing task_template.json is seeded from, in order; unset: beside the executable,
  // share/velnor under its directory's parent, then the working directory.
  std::optional<std::vector<std::string>> seed_paths;
  // Whether a change holds the configuration import's lock (base::StateImportLock): so for the
  // state directory's store, whose files an import replaces; not for a scratch store that the
  // import itself uses to check templates.
  bool import_locked = true;
};

// The store on the state directory; fails only when that cannot be named.
base::Result<std::unique_ptr<TemplateStore>> NewTemplateStore(TemplateStoreOptions opts = {});
// The store on dir; cannot fail.
std::unique_ptr<TemplateStore> NewTemplateStoreAt(std::string dir, TemplateStoreOptions opts = {});
// The candidate paths of the default task_template.json, in order, without blanks or repeats.
std::vector<std::string> DefaultTaskTemplateSeedPaths();

// The counts of unfinished tasks of a template that the template rules consult: the sum over
// every root the board knows; the first failure ends it.
using UnfinishedTaskCounter =
    std::function<base::Result<int64_t>(const base::Context& ctx, std::string_view template_id)>;
// The counter over the roots that provider lists (blank ids skipped), each root's store found by
// store_of. With no provider it counts 0.
class RootProvider;
UnfinishedTaskCounter CountUnfinishedInRoots(
    RootProvider* provider,
    std::function<base::Result<TaskStore*>(const base::Context&, const std::string& root_id)>
        store_of);
// The board's rules over the store: a task template with unfinished tasks may change only its
// concurrency limit, and may not be deleted.
base::Result<TaskTemplate> SaveTaskTemplateChecked(const base::Context& ctx, TemplateStore* store,
                                                   const UnfinishedTaskCounter& count,
                                                   const TaskTemplate& t);
base::Status DeleteTaskTemplateChecked(const base::Context& ctx, TemplateStore* store,
                                       const UnfinishedTaskCounter& count, std::string_view id);

}  // namespace velnor::kanban
