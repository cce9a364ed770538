// The task board's records: statuses, templates, tasks, stage runs, events, groups, and their
// JSON forms.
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

// A task as the summary list shows it: the task with its dependencies (without its current
// stage's name and status) and the input of its first run of stage 0.
struct TaskListItem {
  Task task;
  std::string first_input;  // empty without such a run
  friend bool operator==(const TaskListItem&, const TaskListItem&) = default;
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

}  // namespace velnor::kanban
