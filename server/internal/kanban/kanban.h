// The task board's records and interfaces as the rest of the service sees them: the records the
// application context and the HTTP API read, the per-root task store and the template store, the
// operations the application context calls, and the runner interfaces through which the board
// calls back into the application context.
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

namespace velnor::kanban {

// ---- values ----

// Task statuses; the last three are final.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusWaitingUser = "waiting_user";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFail = "fail";
inline constexpr std::string_view kStatusCancelled = "cancelled";
// Stage-run statuses besides those shared with tasks.
inline constexpr std::string_view kRunApproved = "approved";
inline constexpr std::string_view kRunRejected = "rejected";
// Stage roles.
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAgent = "agent";

// True for "success", "fail" and "cancelled".
bool IsFinalTaskStatus(std::string_view status);

// The error a lookup of a row that does not exist returns; compare by identity (base::Is).
extern const base::Error kErrNoRows;  // "sql: no rows in result set"

// Where the stores take the time and random bytes from; tests replace both.
using Clock = std::function<base::Time()>;
// n random bytes, or an error when the source fails.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

// A new identifier: the prefix, "_" and 16 lower-case hexadecimal digits of 8 random bytes; when
// the random source fails, the clock's UTC time as 14 digits of date and time and 9 digits of
// nanoseconds instead. Never fails. Without arguments: the system's source and the wall clock.
std::string NewID(std::string_view prefix);
std::string NewID(std::string_view prefix, const RandomSource& random, const Clock& clock);

// ---- templates ----

// A stage definition; also the snapshot of a stage inside a task template.
struct StageTemplate {
  std::string id;
  std::string name;
  std::string role;  // "user" or "agent"; saved as "user" when empty
  bool auto_advance = false;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  bool plan_mode = false;
  std::string session_reuse_policy;  // saved trimmed; "task_main" when empty
  std::string prompt_template;
  base::Time created_at;
  base::Time updated_at;
  friend bool operator==(const StageTemplate&, const StageTemplate&) = default;
};

// One stage slot of a task template.
struct TaskTemplateStage {
  std::string id;
  std::string stage_template_id;  // where the snapshot was copied from; never resolved
  int64_t position = 0;
  StageTemplate snapshot;
  friend bool operator==(const TaskTemplateStage&, const TaskTemplateStage&) = default;
};

// A kind of task: its stages in order; the first is a user stage.
struct TaskTemplate {
  std::string id;
  std::string name;
  std::string description;
  int64_t max_concurrency = 0;  // at least 1 once saved
  std::vector<TaskTemplateStage> stages;
  base::Time created_at;
  base::Time updated_at;
  friend bool operator==(const TaskTemplate&, const TaskTemplate&) = default;
};

// ---- task records ----

struct TaskAuxFlags {
  bool ask_user_waiting = false;
  bool has_plan = false;
  bool has_todos = false;
  bool has_task = false;
  std::string session_error;
  friend bool operator==(const TaskAuxFlags&, const TaskAuxFlags&) = default;
};
// A change of some of a task's display flags; an absent field is left as it is.
struct TaskAuxFlagsPatch {
  std::optional<bool> ask_user_waiting;
  std::optional<bool> has_plan;
  std::optional<bool> has_todos;
  std::optional<bool> has_task;
  std::optional<std::string> session_error;
};

// One task of a root's board. Members in the order of its JSON form.
struct Task {
  std::string group_id;
  std::string agent;                 // agent override; empty for none
  std::optional<std::string> model;  // model override; absent for none, "" is an override
  bool published = false;
  std::string block_reason;
  std::vector<std::string> depends_on;  // filled by GetDetail only
  std::string id;
  int64_t task_number = 0;
  std::string root_id;
  std::string task_template_id;
  std::string task_template_name;
  bool create_worktree = false;
  std::string worktree_branch_mode;
  std::string worktree_branch;
  int64_t current_stage_index = 0;
  std::string status;
  bool scheduler_admitted = false;
  std::string main_session_key;
  std::string worktree_root_id;
  std::string worktree_path;
  std::vector<std::string> labels;
  base::Time created_at;
  base::Time updated_at;
  std::string completed_at;  // RFC 3339 text; empty while unfinished
  // Not stored: the newest run of the current stage.
  std::string current_stage_name;
  std::string current_stage_status;
  TaskAuxFlags aux_flags;
  friend bool operator==(const Task&, const Task&) = default;
};

// One run of a stage of a task.
struct StageRun {
  std::string trigger;  // "events" for a delivery of queued messages; else empty
  std::string result;
  std::string id;
  std::string task_id;
  int64_t stage_index = 0;
  std::string stage_name;
  std::string role;
  std::string status;
  std::string session_key;
  std::string input;
  std::string rendered_prompt;
  std::string started_at;   // text; empty when unset
  std::string finished_at;  // text; empty when unset
  base::Time created_at;
  base::Time updated_at;
  friend bool operator==(const StageRun&, const StageRun&) = default;
};

// One entry of a task's event log; with a receiver, a message waiting in the receiver's inbox.
struct TaskEvent {
  std::string receiver_task_id;
  std::string handled_at;  // text; empty while unhandled
  std::string id;
  std::string task_id;
  std::string stage_run_id;
  std::string type;
  std::string payload;  // the stored JSON text; travels as a JSON string
  base::Time created_at;
  friend bool operator==(const TaskEvent&, const TaskEvent&) = default;
};

struct TaskDetail {
  Task task;
  std::vector<StageRun> stage_runs;  // never null in JSON
  std::vector<TaskEvent> events;     // never null in JSON
  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
};

// A group of tasks orchestrated by a parent chat session.
struct TaskGroup {
  std::string id;
  std::string root_id;
  std::string session_key;
  std::string title;
  std::string project_context;
  bool published = false;
  int64_t plan_version = 0;
  std::string status;
  std::string block_reason;
  base::Time created_at;
  base::Time updated_at;
  friend bool operator==(const TaskGroup&, const TaskGroup&) = default;
};

// One entry of a group's conversation between its parent session and its tasks.
struct GroupMessage {
  std::string from;
  std::string to;
  std::string message;
  base::Time timestamp;
  friend bool operator==(const GroupMessage&, const GroupMessage&) = default;
};

// The view of one group: its record, its tasks (stage runs without rendered prompts, no events),
// each task's dependencies, the group's inbox and, when asked for, the conversation history.
struct GroupGraph {
  TaskGroup group;
  std::vector<TaskDetail> tasks;
  std::map<std::string, std::vector<std::string>> edges;
  std::vector<TaskEvent> messages;
  std::vector<GroupMessage> message_history;  // omitted from JSON when empty
};

// The body of a group operation or of an orchestration operation on a task.
struct ManagedInput {
  std::string message;
  bool completed = false;               // omitted when false
  std::optional<int64_t> plan_version;  // null when absent
};

// A partial edit of a task; an absent field leaves the setting as it is.
struct TaskPatch {
  std::optional<std::string> input;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<bool> create_worktree;
  std::optional<std::string> worktree_branch_mode;
  std::optional<std::string> worktree_branch;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<int64_t> plan_version;  // guards the edit; not configuration
};

// The filter of a task list; blank texts and non-positive numbers do not filter.
struct TaskListFilter {
  std::string template_id;
  std::string status;
  int64_t task_number = 0;
  std::optional<int64_t> stage_index;  // set: only tasks at this stage (0 included)
  std::string updated_after;           // updated_at text greater than this
  std::string updated_before;          // updated_at text less than this
  int64_t limit = 0;
  // Newest created first, continuing after the task numbered cursor when it is positive.
  bool paged = false;
  int64_t cursor = 0;
};

// The JSON forms (keys in member order; times RFC 3339 in UTC).
boost::json::value ToJson(const StageTemplate& v);
boost::json::value ToJson(const TaskTemplateStage& v);
boost::json::value ToJson(const TaskTemplate& v);
boost::json::value ToJson(const TaskAuxFlags& v);
boost::json::value ToJson(const Task& v);
boost::json::value ToJson(const StageRun& v);
boost::json::value ToJson(const TaskEvent& v);
boost::json::value ToJson(const TaskDetail& v);
boost::json::value ToJson(const TaskGroup& v);
boost::json::value ToJson(const GroupMessage& v);
boost::json::value ToJson(const GroupGraph& v);
boost::json::value ToJson(const ManagedInput& v);
boost::json::value ToJson(const TaskPatch& v);  // all eight keys, null when absent
base::Status FromJson(const boost::json::value& j, StageTemplate* out);
base::Status FromJson(const boost::json::value& j, TaskTemplateStage* out);
base::Status FromJson(const boost::json::value& j, TaskTemplate* out);
base::Status FromJson(const boost::json::value& j, TaskAuxFlags* out);
base::Status FromJson(const boost::json::value& j, Task* out);
base::Status FromJson(const boost::json::value& j, StageRun* out);
base::Status FromJson(const boost::json::value& j, TaskEvent* out);
base::Status FromJson(const boost::json::value& j, TaskDetail* out);
base::Status FromJson(const boost::json::value& j, TaskGroup* out);
base::Status FromJson(const boost::json::value& j, ManagedInput* out);
base::Status FromJson(const boost::json::value& j, TaskPatch* out);

// The text of a message event: the payload's "message", followed by a line "Result: " and its
// "result" when that is not empty; the payload itself when it is not a JSON object.
std::string TaskEventText(std::string_view payload);

// Checks that a group's dependency graph (every task of the group a key, mapped to the ids it
// depends on) names only its keys, repeats no dependency and has no cycle. Errors:
// "duplicate dependency: <id>", "dependency <id> is outside this task group",
// "dependency cycle: a -> b -> a".
base::Status ValidateDAG(const std::map<std::string, std::vector<std::string>>& graph);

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
  // The task, the new run (when its id is not blank) and the event, in one transaction.
  virtual base::Status MoveTask(const base::Context& ctx, const Task& task, const StageRun& run,
                                const TaskEvent& event) = 0;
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
// directory. Every operation reads its file anew and holds the store's lock from its read to its
// write; files are replaced atomically. Thread-safe.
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
