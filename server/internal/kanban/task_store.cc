// The task database of one root: opening and migrating it, the row mapping, and the task, run
// and event queries and updates.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <type_traits>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

// Single-row lookups return this when nothing matches. Callers compare against it with base::Is to
// tell an absent row from a failed query, as TaskMessageTarget does for a stage without runs.
const base::Error kErrNoRows = base::NewError("sql: no rows in result set");

namespace internal {

using sqlite::Db;
using sqlite::Stmt;
using sqlite::Value;

// ScanTask reads these columns by position, 0 for id up to 29 for the current run's status, so a
// column added or moved here has to be matched there. ListTaskItems also cuts this text at the
// first COALESCE. The query has to provide the aliases t and cur; COALESCE turns the NULLs of a
// task without a current run into empty text.
const char* const kTaskSelect =
    "SELECT t.id, t.task_number, t.root_id, t.task_template_id, t.task_template_name, "
    "t.create_worktree, t.worktree_branch_mode, t.worktree_branch, t.current_stage_index, "
    "t.status, t.scheduler_admitted, t.main_session_key, t.worktree_root_id, t.worktree_path, "
    "t.aux_ask_user_waiting, t.aux_has_plan, t.aux_has_todos, t.aux_has_task, "
    "t.aux_session_error, t.labels_json, t.created_at, t.updated_at, t.completed_at, "
    "t.published, t.block_reason, t.group_id, t.agent_override, t.model_override, "
    "COALESCE(cur.stage_name, ''), COALESCE(cur.status, '')";
// The current stage's newest run, found per row through the task/stage/creation index; the
// same choice as LatestStageRun, made inside the list query instead of one query per task.
std::string TaskFrom(std::string_view tasks) {
  // The argument is pasted in as SQL, either a table name or a subquery in parentheses, and must
  // yield the columns of tasks. The LEFT JOIN keeps tasks whose current stage has no run.
  return std::string(" FROM ") + std::string(tasks) +
         " t LEFT JOIN stage_runs cur ON cur.id = (SELECT r.id FROM stage_runs r "
         "WHERE r.task_id = t.id AND r.stage_index = t.current_stage_index "
         "ORDER BY r.created_at DESC LIMIT 1)";
}
// The order is fixed by ScanStageRun, which reads positions 0 to 14. ByTask also selects with this
// list and depends on task_id being among the columns.
const char* const kStageRunColumns =
    "id, task_id, stage_index, stage_name, role, status, session_key, input, rendered_prompt, "
    "started_at, finished_at, created_at, updated_at, trigger, result";
// The order is fixed by ScanTaskEvent, which reads positions 0 to 7.
const char* const kTaskEventColumns =
    "id, task_id, stage_run_id, type, payload_json, created_at, receiver_task_id, handled_at";
// This text goes both into a partial index and into the queries that name that index. Keeping it
// in one constant stops the two from drifting apart, which would make the INDEXED BY queries fail.
const char* const kAdmittedCondition = "scheduler_admitted<>0";
// A task is closed when it is cancelled, or when it is published, successful, unblocked and no
// longer admitted. So a failed task keeps its group open, and so does a successful one that still
// has scheduler_admitted=1. PassGroupsOn uses this to find finished groups.
const char* const kOpenInGroupCondition =
    "NOT (status='cancelled' OR (published=1 AND status='success' AND block_reason='' AND "
    "scheduler_admitted=0))";
// Ordinary events have an empty receiver and never match; a message matches until its handled_at
// is filled. A message that has been stamped with a stage_run_id but not handled still counts.
const char* const kUnhandledMessageCondition = "receiver_task_id<>'' AND handled_at=''";

namespace {

int64_t Bool(bool b) { return b ? 1 : 0; }

// A stored time; text that does not parse reads as the zero time.
base::Time ReadTime(const std::string& text) {
  auto t = base::ParseTime(text);
  return t ? *t : base::Time();
}

std::string LabelsJSON(const std::vector<std::string>& labels) {
  return base::json::Write(base::json::StringArray(labels));
}

}  // namespace

// Queries sort and compare created_at and updated_at as text, so the writers in this store all
// format them through this one function.
std::string TimeText(const base::Time& t) { return t.Format(); }

// Keys are sorted at every depth, so equal content gives equal text whatever order the fields were
// added in. The sorting works on a copy and leaves the caller's object as it was.
std::string EventPayload(const boost::json::object& obj) {
  boost::json::value v = obj;
  base::json::SortKeysDeep(v);
  return base::json::Write(v);
}

// ---- row mapping ----

base::Result<Task> ScanTask(const Stmt& row) {
  // Columns are read by their position in kTaskSelect. A query may append columns after position
  // 29, as ListTaskItems does, but may not shift the earlier ones.
  Task t;
  // published is a true boolean column: anything but 0 or 1 is a broken row, reported as such.
  const int64_t published = row.Int(23);
  // NULL is tested apart from the number, since SQLite reads a NULL as the integer 0. Because
  // ReadAll stops at the first failing scan, one broken row makes the whole list fail instead of
  // vanishing from it.
  if (row.IsNull(23) || (published != 0 && published != 1)) {
    return base::Unexpected(base::Errorf(
        "sql: Scan error on column index 23, name \"published\": couldn't convert %s into type "
        "bool",
        base::Quote(row.Text(23))));
  }
  t.id = row.Text(0);
  t.task_number = row.Int(1);
  t.root_id = row.Text(2);
  t.task_template_id = row.Text(3);
  t.task_template_name = row.Text(4);
  t.create_worktree = row.Int(5) != 0;
  t.worktree_branch_mode = row.Text(6);
  t.worktree_branch = row.Text(7);
  t.current_stage_index = row.Int(8);
  t.status = row.Text(9);
  t.scheduler_admitted = row.Int(10) != 0;
  t.main_session_key = row.Text(11);
  t.worktree_root_id = row.Text(12);
  t.worktree_path = row.Text(13);
  t.aux_flags.ask_user_waiting = row.Int(14) != 0;
  t.aux_flags.has_plan = row.Int(15) != 0;
  t.aux_flags.has_todos = row.Int(16) != 0;
  t.aux_flags.has_task = row.Int(17) != 0;
  t.aux_flags.session_error = base::Trimmed(row.Text(18));
  // Labels that do not decode read as none.
  std::vector<std::string> labels;
  // Decoding goes into a local vector, so text that fails halfway cannot leave part of its labels
  // on the task.
  if (base::json::DecodeText(row.Text(19), &labels)) t.labels = std::move(labels);
  t.created_at = ReadTime(row.Text(20));
  t.updated_at = ReadTime(row.Text(21));
  // The completion time stays text, unlike the two times above: empty means that the task has not
  // been completed, which a parsed time would not show.
  t.completed_at = row.Text(22);
  t.published = published == 1;
  t.block_reason = row.Text(24);
  t.group_id = row.Text(25);
  t.agent = row.Text(26);
  // NULL and empty text stay distinct here: NULL means that no model override is set, and
  // UpdateTaskOrchestration writes it back as NULL.
  t.model = row.TextOrNull(27);
  t.current_stage_name = row.Text(28);
  t.current_stage_status = row.Text(29);
  return t;
}

// Unlike ScanTask this returns the plain struct and cannot fail; ReadAll picks its branch by that
// return type.
StageRun ScanStageRun(const Stmt& row) {
  StageRun r;
  r.id = row.Text(0);
  r.task_id = row.Text(1);
  r.stage_index = row.Int(2);
  r.stage_name = row.Text(3);
  r.role = row.Text(4);
  r.status = row.Text(5);
  r.session_key = row.Text(6);
  r.input = row.Text(7);
  r.rendered_prompt = row.Text(8);
  r.started_at = row.Text(9);
  r.finished_at = row.Text(10);
  r.created_at = ReadTime(row.Text(11));
  r.updated_at = ReadTime(row.Text(12));
  r.trigger = row.Text(13);
  r.result = row.Text(14);
  return r;
}

// An empty receiver_task_id marks an ordinary event, an empty handled_at a message still waiting.
// Both stay text so that the SQL conditions and the struct agree on what empty means.
TaskEvent ScanTaskEvent(const Stmt& row) {
  TaskEvent e;
  e.id = row.Text(0);
  e.task_id = row.Text(1);
  e.stage_run_id = row.Text(2);
  e.type = row.Text(3);
  e.payload = row.Text(4);
  e.created_at = ReadTime(row.Text(5));
  e.receiver_task_id = row.Text(6);
  e.handled_at = row.Text(7);
  return e;
}

// ---- row operations ----

base::Status InsertTask(Db* db, const Task& t) {
  // The row is written by two statements: this insert, then the update of the orchestration
  // columns. The caller has to hold a transaction for the two to succeed or fail together, as
  // CreateTaskWithDependencies does. An id already in the table fails on the primary key.
  VELNOR_RETURN_IF_ERROR(db->Exec(
      "INSERT INTO tasks (id, task_number, root_id, task_template_id, task_template_name, "
      "create_worktree, worktree_branch_mode, worktree_branch, current_stage_index, status, "
      "scheduler_admitted, main_session_key, worktree_root_id, worktree_path, "
      "aux_ask_user_waiting, aux_has_plan, aux_has_todos, aux_has_task, aux_session_error, "
      "labels_json, created_at, updated_at, completed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {t.id,
       t.task_number,
       t.root_id,
       t.task_template_id,
       t.task_template_name,
       Bool(t.create_worktree),
       t.worktree_branch_mode,
       t.worktree_branch,
       t.current_stage_index,
       t.status,
       Bool(t.scheduler_admitted),
       t.main_session_key,
       t.worktree_root_id,
       t.worktree_path,
       Bool(t.aux_flags.ask_user_waiting),
       Bool(t.aux_flags.has_plan),
       Bool(t.aux_flags.has_todos),
       Bool(t.aux_flags.has_task),
       base::Trimmed(t.aux_flags.session_error),
       LabelsJSON(t.labels),
       TimeText(t.created_at),
       TimeText(t.updated_at),
       t.completed_at}));
  // The insert does not name the override, group, published and block columns, so they hold their
  // defaults until this update fills them in.
  return UpdateTaskOrchestration(db, t);
}

// Writes the whole changeable part of the task, so values in a stale Task replace newer ones in
// the row. The id, number, root, template and creation time are never touched. Like InsertTask it
// takes two statements and needs a transaction around it. An id without a row changes nothing and
// gives no error from SQL.
base::Status UpdateTaskCore(Db* db, const Task& t) {
  VELNOR_RETURN_IF_ERROR(db->Exec(
      "UPDATE tasks SET create_worktree = ?, worktree_branch_mode = ?, worktree_branch = ?, "
      "current_stage_index = ?, status = ?, scheduler_admitted = ?, main_session_key = ?, "
      "worktree_root_id = ?, worktree_path = ?, aux_ask_user_waiting = ?, aux_has_plan = ?, "
      "aux_has_todos = ?, aux_has_task = ?, aux_session_error = ?, labels_json = ?, "
      "updated_at = ?, completed_at = ? WHERE id = ?",
      {Bool(t.create_worktree), t.worktree_branch_mode, t.worktree_branch, t.current_stage_index,
       t.status, Bool(t.scheduler_admitted), t.main_session_key, t.worktree_root_id,
       t.worktree_path, Bool(t.aux_flags.ask_user_waiting), Bool(t.aux_flags.has_plan),
       Bool(t.aux_flags.has_todos), Bool(t.aux_flags.has_task),
       base::Trimmed(t.aux_flags.session_error), LabelsJSON(t.labels), TimeText(t.updated_at),
       t.completed_at, t.id}));
  return UpdateTaskOrchestration(db, t);
}

// Shared by InsertTask and UpdateTaskCore, so that the columns added for groups and overrides are
// listed in a single place for both paths.
base::Status UpdateTaskOrchestration(Db* db, const Task& t) {
  return db->Exec(
      "UPDATE tasks SET agent_override=?, model_override=?, group_id=?, published=?, "
      "block_reason=? WHERE id=?",
      {t.agent, t.model ? Value(*t.model) : Value(nullptr), t.group_id, Bool(t.published),
       t.block_reason, t.id});
}

// The times started_at and finished_at are passed through as text, empty until they happen; only
// the creation and update times are formatted here. A run id that already exists is refused by the
// primary key, not replaced.
base::Status InsertStageRun(Db* db, const StageRun& r) {
  return db->Exec(
      "INSERT INTO stage_runs (id, task_id, stage_index, stage_name, role, status, session_key, "
      "input, rendered_prompt, started_at, finished_at, created_at, updated_at, trigger, result) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.id, r.task_id, r.stage_index, r.stage_name, r.role, r.status, r.session_key, r.input,
       r.rendered_prompt, r.started_at, r.finished_at, TimeText(r.created_at),
       TimeText(r.updated_at), r.trigger, r.result});
}

// Does a single insert and opens no transaction, so it can run inside the caller's. Some callers
// drop its result on purpose, others let a failure undo their whole change.
base::Status InsertTaskEvent(Db* db, const TaskEvent& e) {
  return db->Exec(
      "INSERT INTO task_events (id, task_id, stage_run_id, type, payload_json, created_at, "
      "receiver_task_id, handled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.id, e.task_id, e.stage_run_id, e.type, e.payload, TimeText(e.created_at),
       e.receiver_task_id, e.handled_at});
}

// The addition happens inside the UPDATE, so no version is read first and then written back stale.
// An empty group id is a task outside any group and has nothing to bump.
base::Status BumpGroup(Db* db, const std::string& group_id, const base::Time& now) {
  if (group_id.empty()) return {};
  return db->Exec("UPDATE task_groups SET plan_version=plan_version+1,updated_at=? WHERE id=?",
                  {TimeText(now), group_id});
}

// A new task makes a finished group active again; a group in another status keeps it. The version
// rises either way: a group at success with version 4 becomes active at 5, a paused one at 4 stays
// paused at 5. Both statements need the caller's transaction to count as one step.
base::Status AppendToGroup(Db* db, const std::string& group_id, const base::Time& now) {
  if (group_id.empty()) return {};
  VELNOR_RETURN_IF_ERROR(db->Exec(
      "UPDATE task_groups SET status='active',block_reason='' WHERE id=? AND status='success'",
      {group_id}));
  return BumpGroup(db, group_id, now);
}

// ---- opening and migration ----

namespace {

// IF NOT EXISTS lets these run on every open, but it also leaves an existing table exactly as it
// is. A column added to a definition here therefore reaches older databases only through the lists
// of added columns below.
constexpr const char* kCreateBase[] = {
    "CREATE TABLE IF NOT EXISTS tasks ("
    "id TEXT PRIMARY KEY, "
    "task_number INTEGER NOT NULL DEFAULT 0, "
    "root_id TEXT NOT NULL, "
    "task_template_id TEXT NOT NULL, "
    "task_template_name TEXT NOT NULL, "
    "create_worktree INTEGER NOT NULL DEFAULT 0, "
    "worktree_branch_mode TEXT NOT NULL DEFAULT '', "
    "worktree_branch TEXT NOT NULL DEFAULT '', "
    "current_stage_index INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "scheduler_admitted INTEGER NOT NULL DEFAULT 0, "
    "main_session_key TEXT NOT NULL DEFAULT '', "
    "worktree_root_id TEXT NOT NULL DEFAULT '', "
    "worktree_path TEXT NOT NULL DEFAULT '', "
    "aux_ask_user_waiting INTEGER NOT NULL DEFAULT 0, "
    "aux_has_plan INTEGER NOT NULL DEFAULT 0, "
    "aux_has_todos INTEGER NOT NULL DEFAULT 0, "
    "aux_has_task INTEGER NOT NULL DEFAULT 0, "
    "aux_session_error TEXT NOT NULL DEFAULT '', "
    "labels_json TEXT NOT NULL DEFAULT '[]', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "completed_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS stage_runs ("
    "id TEXT PRIMARY KEY, "
    "task_id TEXT NOT NULL, "
    "stage_index INTEGER NOT NULL, "
    "stage_name TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', "
    "session_key TEXT NOT NULL DEFAULT '', "
    "input TEXT NOT NULL DEFAULT '', "
    "rendered_prompt TEXT NOT NULL DEFAULT '', "
    "started_at TEXT NOT NULL DEFAULT '', "
    "finished_at TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS task_events ("
    "id TEXT PRIMARY KEY, "
    "task_id TEXT NOT NULL, "
    "stage_run_id TEXT NOT NULL DEFAULT '', "
    "type TEXT NOT NULL, "
    "payload_json TEXT NOT NULL DEFAULT '{}', "
    "created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_status_created ON tasks(status, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_stage_runs_task_stage "
    "ON stage_runs(task_id, stage_index, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_task_events_task_created ON task_events(task_id, created_at)",
};

// Columns later versions added to tasks, in the order they came.
constexpr const char* kTaskColumnsAdded[] = {
    "create_worktree INTEGER NOT NULL DEFAULT 0",
    "worktree_branch_mode TEXT NOT NULL DEFAULT ''",
    "worktree_branch TEXT NOT NULL DEFAULT ''",
    "task_number INTEGER NOT NULL DEFAULT 0",
    "aux_ask_user_waiting INTEGER NOT NULL DEFAULT 0",
    "aux_has_plan INTEGER NOT NULL DEFAULT 0",
    "aux_has_todos INTEGER NOT NULL DEFAULT 0",
    "aux_has_task INTEGER NOT NULL DEFAULT 0",
    "aux_session_error TEXT NOT NULL DEFAULT ''",
};

// Columns of task parents and snapshots that tasks no longer carry.
constexpr const char* kLegacyTaskColumns[] = {
    "template_snapshot_json", "is_parent_task", "parent_task_id", "plan_version", "project_context",
};

// The definition is the text that follows ADD COLUMN: name, type, constraints and default.
struct AddedColumn {
  const char* table;
  const char* definition;
};
// SQLite accepts a NOT NULL column on a table with rows only with a non-NULL default, so each such
// entry carries one. model_override is the one entry that allows NULL, which stands for no
// override. New and old databases alike get these columns from here, since kCreateBase does not
// name them.
constexpr AddedColumn kOrchestrationColumns[] = {
    {"tasks", "agent_override TEXT NOT NULL DEFAULT ''"},
    {"tasks", "model_override TEXT"},
    {"tasks", "group_id TEXT NOT NULL DEFAULT ''"},
    {"tasks", "published INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "block_reason TEXT NOT NULL DEFAULT ''"},
    {"stage_runs", "trigger TEXT NOT NULL DEFAULT ''"},
    {"stage_runs", "result TEXT NOT NULL DEFAULT ''"},
    {"task_events", "receiver_task_id TEXT NOT NULL DEFAULT ''"},
    {"task_events", "handled_at TEXT NOT NULL DEFAULT ''"},
};

// These run after the orchestration columns exist, because the group and inbox indexes are built
// on them. The dependency table refuses a repeated edge by its primary key and a task depending on
// itself by its CHECK; a longer cycle, such as A on B and B on A, passes both.
constexpr const char* kCreateOrchestration[] = {
    "CREATE TABLE IF NOT EXISTS task_groups ("
    "id TEXT PRIMARY KEY, "
    "root_id TEXT NOT NULL, "
    "session_key TEXT NOT NULL, "
    "title TEXT NOT NULL DEFAULT '', "
    "project_context TEXT NOT NULL DEFAULT '', "
    "published INTEGER NOT NULL DEFAULT 0, "
    "plan_version INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'active', "
    "block_reason TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_groups_session ON task_groups(session_key)",
    "CREATE INDEX IF NOT EXISTS idx_tasks_group ON tasks(group_id)",
    "CREATE TABLE IF NOT EXISTS task_dependencies ("
    "task_id TEXT NOT NULL, "
    "depends_on TEXT NOT NULL, "
    "PRIMARY KEY(task_id, depends_on), "
    "CHECK(task_id <> depends_on))",
    "CREATE INDEX IF NOT EXISTS idx_dependencies_upstream ON task_dependencies(depends_on)",
    "CREATE INDEX IF NOT EXISTS idx_events_inbox ON task_events(receiver_task_id, handled_at)",
    // The paged list's order, newest created first: a page is read from here instead of
    // sorting the whole root's tasks for every page. Older versions maintain it unread.
    "CREATE INDEX IF NOT EXISTS idx_tasks_created_page ON tasks(rtrim(created_at, 'Z'), id)",
    // Tasks by number: the cursor of every page after the first, and the number filter.
    "CREATE INDEX IF NOT EXISTS idx_tasks_number ON tasks(task_number)",
};

// The rows a scheduling pass reads, each set through a partial index of its own so that a pass
// costs what is live on the board, not what it holds. The queries name the same conditions
// (SQLite uses a partial index only for a query whose terms contain the index's) and the index
// (INDEXED BY: a query that could not use it fails instead of scanning the table).
std::vector<std::string> PassIndexes() {
  // The statements are put together at run time to embed the shared condition constants. IF NOT
  // EXISTS goes by the index name alone: when a condition changes, a database that already has the
  // index keeps the old definition, and the INDEXED BY queries can no longer use it. A changed
  // condition therefore needs a new index name or a drop first.
  return {
      std::string("CREATE INDEX IF NOT EXISTS idx_tasks_admitted ON tasks(id) WHERE ") +
          kAdmittedCondition,
      std::string("CREATE INDEX IF NOT EXISTS idx_tasks_group_open ON tasks(group_id) WHERE ") +
          kOpenInGroupCondition,
      std::string("CREATE INDEX IF NOT EXISTS idx_events_unhandled ON task_events(created_at, id) "
                  "WHERE ") +
          kUnhandledMessageCondition,
      "CREATE INDEX IF NOT EXISTS idx_groups_status ON task_groups(status)",
  };
}

base::Status AddColumn(Db* db, std::string_view table, std::string_view definition) {
  // SQLite has no ADD COLUMN IF NOT EXISTS, so the statement is simply tried, and the
  // duplicate-column error is taken as already done. Other errors go back to Migrate and end it.
  auto st = db->Exec(base::Sprintf("ALTER TABLE %s ADD COLUMN %s", table, definition));
  if (!st && sqlite::IsDuplicateColumnError(st.error())) return {};
  return st;
}

base::Status DropLegacyTaskColumns(Db* db) {
  std::vector<std::string> have;
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt rows, db->Query("PRAGMA table_info(tasks)"));
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      // Column 1 of a table_info row is the column's name; column 0 is its position.
      have.push_back(rows.Text(1));
    }
  }
  // SQLite refuses to drop a column that an index still uses, so the index has to go before the
  // columns.
  VELNOR_RETURN_IF_ERROR(db->Exec("DROP INDEX IF EXISTS idx_tasks_parent"));
  for (const char* column : kLegacyTaskColumns) {
    if (std::find(have.begin(), have.end(), column) == have.end()) continue;
    auto st = db->Exec(std::string("ALTER TABLE tasks DROP COLUMN ") + column);
    // A column that turns out to be gone already is the wanted end state, so only other errors
    // count.
    if (!st && !sqlite::IsNoSuchColumnError(st.error())) return st;
  }
  return {};
}

// Rows from before numbering get the numbers after the highest, in the order of their creation.
base::Status BackfillTaskNumbers(Db* db) {
  // The ids are collected before anything is written, so the updates do not run under an open read
  // of the same table. If the highest number is 7 and two rows have number 0, the older becomes 8
  // and the newer 9.
  std::vector<std::string> ids;
  {
    VELNOR_ASSIGN_OR_RETURN(
        Stmt rows, db->Query("SELECT id FROM tasks WHERE task_number = 0 ORDER BY created_at ASC"));
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      ids.push_back(rows.Text(0));
    }
  }
  // On a database that is already numbered this is the usual way out, without the query for the
  // highest number.
  if (ids.empty()) return {};
  int64_t highest = 0;
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt max, db->Query("SELECT COALESCE(MAX(task_number), 0) FROM tasks"));
    VELNOR_ASSIGN_OR_RETURN(bool row, max.Step());
    if (row) highest = max.Int(0);
  }
  for (const std::string& id : ids) {
    // The pre-increment hands out the next number and remembers it, so no two rows of this loop
    // share one. Migrate's transaction keeps other writers from taking the same numbers meanwhile.
    VELNOR_RETURN_IF_ERROR(
        db->Exec("UPDATE tasks SET task_number = ? WHERE id = ?", {++highest, id}));
  }
  return {};
}

}  // namespace

// Runs on every open, so each step has to be harmless when repeated. The order matters: tables
// before the columns added to them, columns before the indexes and conditions that name them, and
// numbering last, when task_number is certain to exist.
base::Status Migrate(Db* db) {
  // One transaction for every step: a second process opening the file meanwhile waits rather
  // than seeing half a schema, and a step that fails leaves the file as it was.
  VELNOR_RETURN_IF_ERROR(db->Begin(/*immediate=*/true));
  // The guard is set up straight after Begin, so that an early return from a failing step below
  // ends the transaction without committing it.
  sqlite::Tx tx(db);
  for (const char* sql : kCreateBase) VELNOR_RETURN_IF_ERROR(db->Exec(sql));
  for (const char* column : kTaskColumnsAdded)
    VELNOR_RETURN_IF_ERROR(AddColumn(db, "tasks", column));
  VELNOR_RETURN_IF_ERROR(DropLegacyTaskColumns(db));
  for (const AddedColumn& c : kOrchestrationColumns) {
    VELNOR_RETURN_IF_ERROR(AddColumn(db, c.table, c.definition));
  }
  for (const char* sql : kCreateOrchestration) VELNOR_RETURN_IF_ERROR(db->Exec(sql));
  for (const std::string& sql : PassIndexes()) VELNOR_RETURN_IF_ERROR(db->Exec(sql));
  VELNOR_RETURN_IF_ERROR(BackfillTaskNumbers(db));
  return tx.Commit();
}

// ---- the store ----

SqliteTaskStore::SqliteTaskStore(fs::RootInfo root, std::unique_ptr<Db> db, TaskStoreOptions opts)
    : root_(std::move(root)),
      clock_(opts.clock ? std::move(opts.clock) : Clock([] { return base::Time::Now(); })),
      random_(std::move(opts.random)),
      db_(std::move(db)) {}

// Close can be called twice, so an earlier explicit Close does no harm here. A destructor has no
// way to report the result; a caller who needs it has to call Close first.
SqliteTaskStore::~SqliteTaskStore() { (void)Close(); }

// The directory has to exist before the database file can be created in it. The commit hook is set
// before Migrate, so the migration's own commit already runs it, and it holds its own copy of root
// because it outlives the caller's reference. The store object is made only once the schema is
// complete.
base::Result<std::unique_ptr<SqliteTaskStore>> SqliteTaskStore::Open(const fs::RootInfo& root,
                                                                     TaskStoreOptions opts) {
  VELNOR_ASSIGN_OR_RETURN(const std::string path, TaskDBPath(root));
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(path), fs::kMetaDirMode));
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<Db> db, Db::Open(path, opts.busy_timeout_ms));
  // The database is opened once, maybe before the root became a repository: each write keeps
  // the metadata out of its git.
  db->OnCommit([root] { root.KeepMetaOutOfGit(); });
  if (auto st = Migrate(db.get()); !st) {
    (void)db->Close();
    // The first error is the one reported; the result of closing the half-prepared database is
    // dropped.
    return base::Unexpected(st.error());
  }
  return std::unique_ptr<SqliteTaskStore>(
      new SqliteTaskStore(root, std::move(db), std::move(opts)));
}

// The connection is moved out under the lock, so it cannot close in the middle of another call.
// Afterwards db_ is null: a second Close returns success, and the other methods get the closed
// error from DbLocked.
base::Status SqliteTaskStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  std::unique_ptr<Db> db = std::move(db_);
  return db->Close();
}

std::string SqliteTaskStore::NewID(std::string_view prefix) const {
  // The qualification is needed: inside the class the plain name finds this member, which takes
  // only a prefix. The store's own random source and clock are passed on, so ids follow the ones
  // given in the options.
  return kanban::NewID(prefix, random_, clock_);
}

// The caller must already hold mu_, and may use the pointer only while it does, since Close takes
// the connection away under the same lock. The context is checked first, so a cancelled call does
// not start any work.
base::Result<Db*> SqliteTaskStore::DbLocked(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  if (!db_) return base::Unexpected(base::NewError("sql: database is closed"));
  return db_.get();
}

// Runs fn as one write: a failing fn returns before Commit, and nothing it did is kept. The
// immediate begin takes the write lock at the start, so what fn reads cannot be changed by another
// writer before fn writes. fn must work on the Db it is given, because the store's public methods
// lock mu_ themselves.
base::Status SqliteTaskStore::WithTx(const base::Context& ctx,
                                     const std::function<base::Status(Db*)>& fn) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  VELNOR_RETURN_IF_ERROR(db->Begin(/*immediate=*/true));
  sqlite::Tx tx(db);
  VELNOR_RETURN_IF_ERROR(fn(db));
  return tx.Commit();
}

// For reads made of several queries: the transaction gives them all one state of the database,
// even when another process commits in between. It begins without the immediate flag, so it does
// not ask for the write lock up front. As with WithTx, fn must stay on the given Db.
base::Status SqliteTaskStore::WithRead(const base::Context& ctx,
                                       const std::function<base::Status(Db*)>& fn) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  VELNOR_RETURN_IF_ERROR(db->Begin());
  sqlite::Tx tx(db);
  VELNOR_RETURN_IF_ERROR(fn(db));
  return tx.Commit();
}

// For a change that is a single statement: SQLite makes one statement atomic by itself, so no
// explicit transaction is opened. Unlike WithTx it hands the context on to the execution.
base::Status SqliteTaskStore::ExecOne(const base::Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return db->Exec(ctx, sql, args);
}

// ---- queries on a connection ----

namespace {

// Every row of a query through scan; the first failing step or scan ends it.
template <class T, class Scan>
base::Result<std::vector<T>> ReadAll(Db* db, std::string_view sql, const std::vector<Value>& args,
                                     Scan scan) {
  std::vector<T> out;
  VELNOR_ASSIGN_OR_RETURN(Stmt rows, db->Query(sql, args));
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) return out;
    // A scan that returns T directly, like ScanStageRun, cannot fail and its value is stored as it
    // is. One that returns a Result, like ScanTask, is unwrapped in the other branch, and its
    // error ends the read without the rows gathered so far.
    if constexpr (std::is_same_v<decltype(scan(rows)), T>) {
      out.push_back(scan(rows));
    } else {
      VELNOR_ASSIGN_OR_RETURN(T item, scan(rows));
      out.push_back(std::move(item));
    }
  }
}

base::Result<std::vector<Task>> QueryTasks(Db* db, const std::string& where_order,
                                           const std::vector<Value>& args,
                                           std::string_view tasks = "tasks") {
  // where_order is joined on directly, so it has to begin with a space and name the columns
  // through the alias t. Arguments fill the question marks in text order, those inside the tasks
  // subquery first.
  return ReadAll<Task>(db, kTaskSelect + TaskFrom(tasks) + where_order, args, ScanTask);
}

base::Result<Task> GetTaskOn(Db* db, const std::string& id) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<Task> found, QueryTasks(db, " WHERE t.id = ?", {id}));
  // An empty result turns into kErrNoRows here, so callers can tell a missing task from a query
  // that failed.
  if (found.empty()) return base::Unexpected(kErrNoRows);
  return std::move(found.front());
}

base::Result<std::vector<StageRun>> StageRunsOn(Db* db, const std::string& task_id) {
  // The oldest run comes first, the opposite of LatestStageRun, which takes the newest of one
  // stage.
  return ReadAll<StageRun>(db,
                           std::string("SELECT ") + kStageRunColumns +
                               " FROM stage_runs WHERE task_id = ? ORDER BY created_at ASC",
                           {task_id}, ScanStageRun);
}

base::Result<std::vector<TaskEvent>> EventsOn(Db* db, const std::string& task_id) {
  return ReadAll<TaskEvent>(db,
                            std::string("SELECT ") + kTaskEventColumns +
                                " FROM task_events WHERE task_id = ? ORDER BY created_at ASC",
                            {task_id}, ScanTaskEvent);
}

// The rows of a run or event table for several tasks in one query, by task id, each task's
// oldest first (as StageRunsOn and EventsOn give them one task at a time).
template <class T>
base::Result<std::map<std::string, std::vector<T>>> ByTask(Db* db, const char* columns,
                                                           const char* table,
                                                           const std::vector<std::string>& ids,
                                                           T (*scan)(const Stmt&)) {
  // The ids travel as one JSON array in a single parameter that json_each unpacks, so the SQL is
  // the same for any number of tasks and does not meet SQLite's limit on bound values. A task
  // without rows gets no entry, and callers look up with find.
  std::map<std::string, std::vector<T>> out;
  if (ids.empty()) return out;
  VELNOR_ASSIGN_OR_RETURN(std::vector<T> rows,
                          ReadAll<T>(db,
                                     std::string("SELECT ") + columns + " FROM " + table +
                                         " WHERE task_id IN (SELECT value FROM json_each(?)) "
                                         "ORDER BY task_id, created_at ASC",
                                     {base::json::Write(base::json::StringArray(ids))}, scan));
  // The map entry is found before push_back moves the row, so task_id is still intact when it
  // serves as the key.
  for (T& row : rows) out[row.task_id].push_back(std::move(row));
  return out;
}

base::Result<std::vector<std::string>> DependenciesOn(Db* db, const std::string& task_id) {
  // The text order gives the same list on every read, whatever order the dependencies were stored
  // in.
  return ReadAll<std::string>(
      db, "SELECT depends_on FROM task_dependencies WHERE task_id=? ORDER BY depends_on", {task_id},
      [](const Stmt& row) { return row.Text(0); });
}

// The dependencies of several tasks by task id, each task's in text order (as DependenciesOn
// gives them one task at a time); a task without any has no entry.
base::Result<std::map<std::string, std::vector<std::string>>> DependenciesByTask(
    Db* db, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (ids.empty()) return out;
  using Edge = std::pair<std::string, std::string>;
  // Each edge is a pair of the task and what it depends on. The query sorts by both, so appending
  // in row order already leaves each task's list sorted.
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<Edge> edges,
      ReadAll<Edge>(db,
                    "SELECT task_id, depends_on FROM task_dependencies WHERE task_id IN (SELECT "
                    "value FROM json_each(?)) ORDER BY task_id, depends_on",
                    {base::json::Write(base::json::StringArray(ids))}, [](const Stmt& row) {
                      return Edge{row.Text(0), row.Text(1)};
                    }));
  for (Edge& e : edges) out[e.first].push_back(std::move(e.second));
  return out;
}

// A list query: the rows ("tasks", or a subquery of it) and what follows them.
struct ListQuery {
  // The two SQL parts and the arguments belong together: the arguments match the question marks of
  // tasks followed by those of where_order. For a limited list all the marks are in the subquery,
  // otherwise all are in where_order.
  std::string tasks = "tasks";
  std::string where_order;
  std::vector<Value> args;
};

// Each filter pushes its condition and its value in the same step, which keeps the positional
// arguments in line. A blank text filter is left out. Status queued with number 12 and no limit
// gives WHERE 1=1 AND t.status = ? AND t.task_number = ? with the arguments queued and 12, ordered
// by latest update.
base::Result<ListQuery> ListQueryOf(Db* db, const TaskListFilter& f) {
  // The condition that is always true keeps the WHERE clause valid when no filter is set.
  std::vector<std::string> conds = {"1=1"};
  std::vector<Value> args;
  const std::string template_id = base::Trimmed(f.template_id), status = base::Trimmed(f.status),
                    after = base::Trimmed(f.updated_after),
                    before = base::Trimmed(f.updated_before);
  if (!template_id.empty()) {
    conds.push_back("t.task_template_id = ?");
    args.emplace_back(template_id);
  }
  if (!status.empty()) {
    conds.push_back("t.status = ?");
    args.emplace_back(status);
  }
  // Assigned numbers start at 1, so 0 can mean no filter. A stage index of 0 is a real stage,
  // which is why that filter is an optional instead.
  if (f.task_number > 0) {
    conds.push_back("t.task_number = ?");
    args.emplace_back(f.task_number);
  }
  if (f.stage_index) {
    conds.push_back("t.current_stage_index = ?");
    args.emplace_back(*f.stage_index);
  }
  // Both time bounds are exclusive and compared as text with the stored form, so they have to come
  // in the format that TimeText writes.
  if (!after.empty()) {
    conds.push_back("t.updated_at > ?");
    args.emplace_back(after);
  }
  if (!before.empty()) {
    conds.push_back("t.updated_at < ?");
    args.emplace_back(before);
  }
  std::string order = "t.updated_at DESC, t.created_at DESC";
  if (f.paged) {
    // Without the trailing Z, text order is time order for the stored form (a time on a whole
    // second would otherwise sort after the times with a fraction within that second).
    order = "rtrim(t.created_at, 'Z') DESC, t.id DESC";
    // The cursor is a task number; it is resolved to that task's creation time and id, because the
    // order is by these two and not by number. The page then holds what comes after that task.
    if (f.cursor > 0) {
      std::string created, id;
      {
        VELNOR_ASSIGN_OR_RETURN(
            Stmt cur,
            db->Query("SELECT created_at, id FROM tasks WHERE task_number = ?", {f.cursor}));
        VELNOR_ASSIGN_OR_RETURN(bool row, cur.Step());
        // When the cursor's task is gone its place in the order is unknown, so the list reports
        // that rather than starting again at the newest task unnoticed.
        if (!row) {
          return base::Unexpected(
              base::NewError("cursor task not found; restart pagination without -cursor"));
        }
        created = cur.Text(0);
        id = cur.Text(1);
      }
      // The first condition follows from the second; it lets the page start in the index at
      // the cursor rather than walk there from the newest task.
      conds.push_back("rtrim(t.created_at, 'Z') <= rtrim(?, 'Z')");
      // The id decides between tasks created at the same instant. With the cursor at time C and id
      // b, a task at C with id a still follows, while one at C with id c belongs before the cursor
      // and is left out.
      conds.push_back(
          "(rtrim(t.created_at, 'Z') < rtrim(?, 'Z') OR (t.created_at = ? AND t.id < ?))");
      // The creation time is bound three times, for the index bound, the strictly-older test and
      // the equal test, and then the id. The order has to follow the question marks in the two
      // conditions above.
      args.emplace_back(created);
      args.emplace_back(created);
      args.emplace_back(created);
      args.emplace_back(id);
    }
  }
  std::string sql = " WHERE " + base::JoinStrings(conds, " AND ") + " ORDER BY " + order;
  // A limit of zero or less means no limit. All rows are then wanted, so the conditions go
  // straight onto the joined query without a subquery.
  if (f.limit <= 0) return ListQuery{.where_order = std::move(sql), .args = std::move(args)};
  // A page is chosen first and only its rows are decorated: decorating before the limit would
  // look up the current run of every task of the root.
  args.emplace_back(f.limit);
  // The order appears twice: inside it decides which rows make the page, outside it sorts the
  // result, because SQL does not promise that a subquery's order survives the join. The limit is
  // the last argument, as its mark comes last in the subquery.
  return ListQuery{.tasks = "(SELECT * FROM tasks t" + sql + " LIMIT ?)",
                   .where_order = " ORDER BY " + order,
                   .args = std::move(args)};
}

base::Result<std::vector<Task>> ListTasksOn(Db* db, const TaskListFilter& f) {
  // The cursor lookup and the list are separate queries. ListTaskDetails and ListTaskItems run
  // them in one read transaction; ListTasks holds only the store's mutex.
  VELNOR_ASSIGN_OR_RETURN(ListQuery q, ListQueryOf(db, f));
  return QueryTasks(db, q.where_order, q.args, q.tasks);
}

}  // namespace

base::Result<std::map<std::string, std::vector<std::string>>> GroupEdgesOn(
    Db* db, const std::string& group_id) {
  // The LEFT JOIN returns at least one row per task of the group, so a task without dependencies
  // is present with an empty list. In DependenciesByTask and its relatives such a task is missing
  // from the map.
  std::map<std::string, std::vector<std::string>> out;
  VELNOR_ASSIGN_OR_RETURN(
      Stmt rows, db->Query("SELECT t.id, d.depends_on FROM tasks t LEFT JOIN task_dependencies d "
                           "ON d.task_id = t.id WHERE t.group_id = ? ORDER BY t.id, d.depends_on",
                           {group_id}));
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    // Indexing the map creates the task's entry even when the dependency is NULL; only a real
    // dependency is then added to it.
    std::vector<std::string>& deps = out[rows.Text(0)];
    if (!rows.IsNull(1)) deps.push_back(rows.Text(1));
  }
  return out;
}

// The default filter sets no condition and no limit, so this reads all tasks with the latest
// update first.
base::Result<std::vector<Task>> ListAllTasksOn(Db* db) { return ListTasksOn(db, {}); }

base::Result<std::map<std::string, std::vector<TaskEvent>>> InboxesOn(Db* db) {
  // All inboxes come from one query, keyed by receiver. Rows arrive by creation time and then id,
  // and appending keeps that order within each inbox, the same order Inbox gives for one receiver.
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<TaskEvent> rows,
      ReadAll<TaskEvent>(db,
                         std::string("SELECT ") + kTaskEventColumns +
                             " FROM task_events INDEXED BY idx_events_unhandled "
                             "WHERE " +
                             kUnhandledMessageCondition + " ORDER BY created_at,id",
                         {}, ScanTaskEvent));
  std::map<std::string, std::vector<TaskEvent>> out;
  for (TaskEvent& e : rows) out[e.receiver_task_id].push_back(std::move(e));
  return out;
}

base::Result<std::vector<Task>> PassTasksOn(Db* db) {
  // Live tasks are the queued ones, pending ones in a group, admitted ones not finished, and
  // receivers of unhandled messages. pick adds what these depend on, one level deep: if pending B
  // depends on finished A, A is read so its status is known, but A's own dependencies are not.
  // UNION drops repeats, and a receiver id that is no task matches no row.
  const std::string pick =
      std::string(
          "WITH live(id) AS (SELECT id FROM tasks WHERE status='queued' "
          "UNION SELECT id FROM tasks WHERE status='pending' AND group_id<>'' "
          "UNION SELECT id FROM tasks INDEXED BY idx_tasks_admitted WHERE ") +
      kAdmittedCondition + " AND status NOT IN ('success','fail','cancelled')" +
      " UNION SELECT receiver_task_id FROM task_events INDEXED BY idx_events_unhandled WHERE " +
      kUnhandledMessageCondition +
      "), pick(id) AS (SELECT id FROM live UNION SELECT d.depends_on FROM task_dependencies d "
      "JOIN live l ON d.task_id = l.id) ";
  // A subquery has no rowid of its own, so it is carried out as list_order to settle ties between
  // tasks with equal times. ScanTask is not affected, since kTaskSelect names its columns.
  return ReadAll<Task>(
      db,
      pick + kTaskSelect +
          TaskFrom("(SELECT rowid AS list_order, * FROM tasks WHERE id IN (SELECT id FROM pick))") +
          " ORDER BY t.updated_at DESC, t.created_at DESC, t.list_order",
      {}, ScanTask);
}

base::Result<std::vector<Task>> AdmittedTasksOn(Db* db) {
  // Takes each task with the admission flag set, also one already finished, which PassTasksOn
  // would not pick on that ground. The order is the same as there, including the rowid tie-break.
  return QueryTasks(db, " ORDER BY t.updated_at DESC, t.created_at DESC, t.list_order", {},
                    std::string("(SELECT rowid AS list_order, * FROM tasks INDEXED BY "
                                "idx_tasks_admitted WHERE ") +
                        kAdmittedCondition + ")");
}

base::Result<std::vector<Task>> GroupTasksOn(Db* db, const std::string& group_id) {
  // Here t is the table itself, so rowid can be named directly for the tie-break that the
  // subqueries have to carry as list_order.
  return QueryTasks(db,
                    " WHERE t.group_id = ? ORDER BY t.updated_at DESC, t.created_at DESC, t.rowid",
                    {group_id});
}

base::Result<PassGroups> PassGroupsOn(Db* db) {
  // Two yes-or-no columns follow the group's own: whether the group has any task, and whether it
  // has an open one. Both are worked out inside the query, so no tasks are loaded. The second
  // repeats the exact condition of idx_tasks_group_open, which INDEXED BY demands.
  VELNOR_ASSIGN_OR_RETURN(
      Stmt rows,
      db->Query(std::string("SELECT ") + kGroupColumns +
                ", EXISTS(SELECT 1 FROM tasks WHERE tasks.group_id = g.id), "
                "EXISTS(SELECT 1 FROM tasks INDEXED BY idx_tasks_group_open WHERE "
                "tasks.group_id = g.id AND " +
                kOpenInGroupCondition +
                ") FROM task_groups g WHERE g.status IN ('active','paused','coordinating') "
                "ORDER BY g.created_at, g.id"));
  PassGroups out;
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    out.groups.push_back(ScanGroup(rows));
    // Positions 11 and 12 are the two EXISTS columns, so they move if kGroupColumns changes its
    // length. A group with tasks and none open is finished; a group still without tasks gives 0
    // and 0 and is not.
    if (rows.Int(11) != 0 && rows.Int(12) == 0) out.finished.insert(out.groups.back().id);
  }
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> DependenciesOfOn(
    Db* db, const std::vector<std::string>& task_ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (task_ids.empty()) return out;
  // The ids go in as one JSON array, as in ByTask. A task without dependencies has no entry in the
  // result, so callers must treat a missing key as an empty list.
  VELNOR_ASSIGN_OR_RETURN(
      Stmt rows, db->Query("SELECT task_id, depends_on FROM task_dependencies WHERE task_id IN "
                           "(SELECT value FROM json_each(?)) ORDER BY task_id, depends_on",
                           {base::json::Write(base::json::StringArray(task_ids))}));
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    out[rows.Text(0)].push_back(rows.Text(1));
  }
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> DependenciesByTaskOn(Db* db) {
  std::map<std::string, std::vector<std::string>> out;
  // Reads the whole dependency table, so the cost grows with all edges stored and not with the
  // tasks of interest; DependenciesOfOn is the narrow form.
  VELNOR_ASSIGN_OR_RETURN(
      Stmt rows,
      db->Query("SELECT task_id, depends_on FROM task_dependencies ORDER BY task_id, depends_on"));
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    out[rows.Text(0)].push_back(rows.Text(1));
  }
  return out;
}

// Joins two counters, as neither is enough alone. data_version moves when another connection
// commits but not for this one's writes; total_changes counts the rows changed by this connection
// only. An unequal pair means that something may have changed. Both belong to the open connection,
// so stamps compare only within the same store object.
base::Result<std::pair<int64_t, int64_t>> SqliteTaskStore::ChangeStamp(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  VELNOR_ASSIGN_OR_RETURN(Stmt version, db->Query("PRAGMA data_version"));
  VELNOR_ASSIGN_OR_RETURN(bool row, version.Step());
  const int64_t others = row ? version.Int(0) : 0;
  VELNOR_ASSIGN_OR_RETURN(Stmt changes, db->Query("SELECT total_changes()"));
  VELNOR_ASSIGN_OR_RETURN(row, changes.Step());
  return std::pair<int64_t, int64_t>(others, row ? changes.Int(0) : 0);
}

// ---- creating ----

base::Result<Task> SqliteTaskStore::CreateTaskWithDependencies(
    const base::Context& ctx, Task task, const StageRun& first_run, const TaskEvent& created,
    const std::vector<std::string>& deps) {
  // The highest number is read inside the write transaction, whose lock is taken at its start:
  // two creations, in this process or another, cannot read the same highest number.
  VELNOR_RETURN_IF_ERROR(WithTx(ctx, [&](Db* db) -> base::Status {
    // A number below 1 asks for the next free one: with a highest of 41 the task gets 42, and in
    // an empty table COALESCE gives 0 and the task gets 1. A number that the caller has set is
    // kept.
    if (task.task_number < 1) {
      VELNOR_ASSIGN_OR_RETURN(Stmt max,
                              db->Query("SELECT COALESCE(MAX(task_number), 0) FROM tasks"));
      VELNOR_ASSIGN_OR_RETURN(bool row, max.Step());
      task.task_number = (row ? max.Int(0) : 0) + 1;
    }
    VELNOR_RETURN_IF_ERROR(InsertTask(db, task));
    VELNOR_RETURN_IF_ERROR(InsertStageRun(db, first_run));
    VELNOR_RETURN_IF_ERROR(InsertTaskEvent(db, created));
    VELNOR_RETURN_IF_ERROR(ReplaceDependencies(db, task.id, deps));
    // Joining the group belongs to the same transaction, so a finished group does not become
    // active for a task whose insert failed, nor does a task land in a group still marked
    // finished.
    return AppendToGroup(db, task.group_id, Now());
  }));
  // The lambda works on this function's own copy of the task, so the returned value carries the
  // assigned number while the caller's argument is unchanged.
  return task;
}

// ---- reading ----

base::Result<std::vector<Task>> SqliteTaskStore::ListTasks(const base::Context& ctx,
                                                           const TaskListFilter& filter) {
  // Holding the mutex is enough for a list without a cursor, since a single statement already sees
  // one state of the database.
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return ListTasksOn(db, filter);
}

base::Result<std::vector<TaskDetail>> SqliteTaskStore::ListTaskDetails(
    const base::Context& ctx, const TaskListFilter& filter) {
  std::vector<TaskDetail> out;
  // Tasks, runs and events come from three queries, and the read transaction makes them fit
  // together: no run can show up that is newer than its task's state. The dependencies are not
  // loaded here, unlike in ListTaskItems and GetDetail.
  VELNOR_RETURN_IF_ERROR(WithRead(ctx, [&](Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(std::vector<Task> tasks, ListTasksOn(db, filter));
    // Two queries for the whole list rather than two per task.
    std::vector<std::string> ids;
    ids.reserve(tasks.size());
    for (const Task& t : tasks) ids.push_back(base::Trimmed(t.id));
    VELNOR_ASSIGN_OR_RETURN(
        auto runs, ByTask<StageRun>(db, kStageRunColumns, "stage_runs", ids, ScanStageRun));
    VELNOR_ASSIGN_OR_RETURN(
        auto events, ByTask<TaskEvent>(db, kTaskEventColumns, "task_events", ids, ScanTaskEvent));
    out.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      TaskDetail d;
      // The lookups go through ids, which runs parallel to tasks, so the task itself can be moved
      // out as the last step. A task without runs or events keeps empty lists.
      if (auto it = runs.find(ids[i]); it != runs.end()) d.stage_runs = it->second;
      if (auto it = events.find(ids[i]); it != events.end()) d.events = it->second;
      d.task = std::move(tasks[i]);
      out.push_back(std::move(d));
    }
    return {};
  }));
  return out;
}

base::Result<std::vector<TaskListItem>> SqliteTaskStore::ListTaskItems(
    const base::Context& ctx, const TaskListFilter& filter) {
  // The task columns of kTaskSelect without the current run, then the input of the oldest stage
  // 0 run (through the task/stage/creation index): one query and one lookup a row.
  static const std::string kSelect = [] {
    std::string select = kTaskSelect;
    // The cut relies on this exact text being in kTaskSelect. If it were reworded there, rfind
    // would return npos and resize would throw on the first call.
    select.resize(select.rfind("COALESCE(cur.stage_name"));
    // The two empty strings hold positions 28 and 29, so ScanTask still fits and the first input
    // lands at position 30. There is no cur alias in this query, which is why the columns naming
    // it have to be cut.
    return select +
           "'', '', (SELECT r.input FROM stage_runs r WHERE r.task_id = t.id AND "
           "r.stage_index = 0 ORDER BY r.created_at ASC LIMIT 1)";
  }();
  std::vector<TaskListItem> items;
  // The page and its dependencies are read in one transaction, so the edges match the tasks they
  // are attached to.
  VELNOR_RETURN_IF_ERROR(WithRead(ctx, [&](Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(ListQuery q, ListQueryOf(db, filter));
    VELNOR_ASSIGN_OR_RETURN(
        items, ReadAll<TaskListItem>(db, kSelect + " FROM " + q.tasks + " t" + q.where_order,
                                     q.args, [](const Stmt& row) -> base::Result<TaskListItem> {
                                       VELNOR_ASSIGN_OR_RETURN(Task task, ScanTask(row));
                                       // Position 30 is the column appended after the task's own 0
                                       // to 29.
                                       return TaskListItem{.task = std::move(task),
                                                           .first_input = row.Text(30)};
                                     }));
    // The dependencies of the whole page in one query, not one a task.
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const TaskListItem& item : items) ids.push_back(item.task.id);
    VELNOR_ASSIGN_OR_RETURN(auto deps, DependenciesByTask(db, ids));
    for (TaskListItem& item : items) {
      // DependenciesByTask has no entry for a task without dependencies, so that task's list stays
      // empty.
      if (auto it = deps.find(item.task.id); it != deps.end()) {
        item.task.depends_on = std::move(it->second);
      }
    }
    return {};
  }));
  return items;
}

base::Result<std::vector<Task>> SqliteTaskStore::ListQueuedTasks(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  // The longest waiting task comes first, by creation and not by update; the other lists begin
  // with the latest.
  return QueryTasks(db, " WHERE t.status = 'queued' ORDER BY t.created_at ASC", {});
}

base::Result<int64_t> SqliteTaskStore::CountUnfinishedTasksByTemplate(
    const base::Context& ctx, std::string_view template_id) {
  const std::string id = base::Trimmed(template_id);
  // A blank template id counts as 0 without touching the database, so it gives no error even on a
  // closed store.
  if (id.empty()) return 0;
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  // Failed tasks count as finished here along with successful and cancelled ones; every other
  // status counts as unfinished.
  VELNOR_ASSIGN_OR_RETURN(
      Stmt row, db->Query("SELECT COUNT(1) FROM tasks WHERE task_template_id = ? AND status NOT "
                          "IN ('success', 'fail', 'cancelled')",
                          {id}));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  return found ? row.Int(0) : 0;
}

base::Result<Task> SqliteTaskStore::GetTask(const base::Context& ctx, std::string_view task_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return GetTaskOn(db, base::Trimmed(task_id));
}

base::Result<TaskDetail> SqliteTaskStore::GetDetail(const base::Context& ctx,
                                                    std::string_view task_id) {
  TaskDetail d;
  // The task is read first, so an unknown id ends with kErrNoRows before the other queries run.
  // The transaction keeps the four reads on one state. A failure returns the error, never the
  // partly filled detail.
  VELNOR_RETURN_IF_ERROR(WithRead(ctx, [&](Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(d.task, GetTaskOn(db, base::Trimmed(task_id)));
    VELNOR_ASSIGN_OR_RETURN(d.stage_runs, StageRunsOn(db, base::Trimmed(task_id)));
    VELNOR_ASSIGN_OR_RETURN(d.events, EventsOn(db, base::Trimmed(task_id)));
    VELNOR_ASSIGN_OR_RETURN(d.task.depends_on, DependenciesOn(db, d.task.id));
    return {};
  }));
  return d;
}

base::Result<std::vector<StageRun>> SqliteTaskStore::ListStageRuns(const base::Context& ctx,
                                                                   std::string_view task_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return StageRunsOn(db, base::Trimmed(task_id));
}

base::Result<std::vector<TaskEvent>> SqliteTaskStore::ListEvents(const base::Context& ctx,
                                                                 std::string_view task_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return EventsOn(db, base::Trimmed(task_id));
}

base::Result<StageRun> SqliteTaskStore::LatestStageRun(const base::Context& ctx,
                                                       std::string_view task_id,
                                                       int64_t stage_index) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  // ORDER BY with LIMIT 1 lets the index on task, stage and creation time deliver the newest run
  // directly. TaskFrom makes the same choice inside its join, so a change to the order has to be
  // made in both.
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<StageRun> runs,
      ReadAll<StageRun>(db,
                        std::string("SELECT ") + kStageRunColumns +
                            " FROM stage_runs WHERE task_id = ? AND stage_index = ? "
                            "ORDER BY created_at DESC LIMIT 1",
                        {base::Trimmed(task_id), stage_index}, ScanStageRun));
  // A stage that has not run yet is reported as kErrNoRows; TaskMessageTarget relies on this to
  // fall back to the main session.
  if (runs.empty()) return base::Unexpected(kErrNoRows);
  return std::move(runs.front());
}

// ---- updating ----

base::Status SqliteTaskStore::UpdateTask(const base::Context& ctx, const Task& task) {
  // A transaction is needed even for this single call, since UpdateTaskCore issues two statements.
  return WithTx(ctx, [&](Db* db) { return UpdateTaskCore(db, task); });
}

// Writes a few columns in place of the whole task, so it does not overwrite fields changed since
// the caller loaded it. It is one statement and therefore needs no transaction; code already
// inside one calls UpdateTaskStatusOn instead.
base::Status SqliteTaskStore::UpdateTaskStatus(const base::Context& ctx, std::string_view task_id,
                                               std::string_view status,
                                               std::optional<bool> admitted, bool final) {
  const base::Time now = Now();
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return UpdateTaskStatusOn(db, task_id, status, admitted, final, now);
}

// admitted left as nullopt keeps the stored flag. final stamps completed_at and clears the
// waiting-for-user flag; without it both stay as they are, so a later status that is not final
// does not erase an old completion time. Status success, admitted false and final true binds
// success, now, 0, now, 0 and the id.
base::Status UpdateTaskStatusOn(Db* db, std::string_view task_id, std::string_view status,
                                std::optional<bool> admitted, bool final, const base::Time& at) {
  const std::string now = TimeText(at);
  std::vector<std::string> sets = {"status = ?", "updated_at = ?"};
  std::vector<Value> args = {base::Trimmed(status), now};
  if (admitted) {
    sets.push_back("scheduler_admitted = ?");
    args.emplace_back(Bool(*admitted));
  }
  if (final) {
    sets.push_back("completed_at = ?");
    args.emplace_back(now);
    sets.push_back("aux_ask_user_waiting = ?");
    args.emplace_back(int64_t{0});
  }
  // The id is added after the optional values because its question mark is in the WHERE clause,
  // behind all the SET entries.
  args.emplace_back(base::Trimmed(task_id));
  return db->Exec("UPDATE tasks SET " + base::JoinStrings(sets, ", ") + " WHERE id = ?", args);
}

namespace {

// The statement that writes the given flags (and updated_at); nullopt when none is given.
std::optional<std::pair<std::string, std::vector<Value>>> AuxFlagsUpdate(
    std::string_view task_id, const TaskAuxFlagsPatch& patch, const base::Time& now) {
  std::vector<std::string> sets = {"updated_at = ?"};
  std::vector<Value> args = {TimeText(now)};
  // An absent flag is skipped and keeps its stored value, while a present false is written as 0.
  // The column text and the value are pushed together so that they stay in step.
  auto flag = [&](const char* set, const std::optional<bool>& v) {
    if (!v) return;
    sets.push_back(set);
    args.emplace_back(Bool(*v));
  };
  flag("aux_ask_user_waiting = ?", patch.ask_user_waiting);
  flag("aux_has_plan = ?", patch.has_plan);
  flag("aux_has_todos = ?", patch.has_todos);
  flag("aux_has_task = ?", patch.has_task);
  if (patch.session_error) {
    sets.push_back("aux_session_error = ?");
    args.emplace_back(base::Trimmed(*patch.session_error));
  }
  if (sets.size() == 1) return std::nullopt;  // nothing given: not even updated_at changes
  // The id belongs to the WHERE clause, so it may only be added after the last SET value.
  args.emplace_back(base::Trimmed(task_id));
  return std::make_pair("UPDATE tasks SET " + base::JoinStrings(sets, ", ") + " WHERE id = ?",
                        std::move(args));
}

}  // namespace

base::Status SqliteTaskStore::UpdateTaskAuxFlags(const base::Context& ctx, std::string_view task_id,
                                                 const TaskAuxFlagsPatch& patch) {
  auto update = AuxFlagsUpdate(task_id, patch, Now());
  // An empty patch ends here before the database is reached, so it succeeds without a write.
  if (!update) return {};
  return ExecOne(ctx, update->first, update->second);
}

base::Status SqliteTaskStore::UpdateTaskAuxFlagsWithEvent(const base::Context& ctx,
                                                          std::string_view task_id,
                                                          const TaskAuxFlagsPatch& patch,
                                                          const TaskEvent& event) {
  // The statement is prepared before the transaction starts, which keeps the write lock short.
  // Without any flag there is no update, but the event is still recorded.
  auto update = AuxFlagsUpdate(task_id, patch, Now());
  return WithTx(ctx, [&](Db* db) -> base::Status {
    if (update) VELNOR_RETURN_IF_ERROR(db->Exec(update->first, update->second));
    // A failed statement leaves the transaction open, so the flags stay; one that ended the
    // transaction makes the commit fail, and then nothing is written.
    (void)InsertTaskEvent(db, event);
    return {};
  });
}

base::Status SqliteTaskStore::UpdateTaskWithEvent(const base::Context& ctx, const Task& task,
                                                  const TaskEvent& event) {
  return WithTx(ctx, [&](Db* db) -> base::Status {
    // The task has to be saved, or the transaction fails; the event that follows is optional and
    // its failure does not undo the task.
    VELNOR_RETURN_IF_ERROR(UpdateTaskCore(db, task));
    (void)InsertTaskEvent(db, event);  // as for the flags' event above
    return {};
  });
}

base::Status SqliteTaskStore::MoveTask(const base::Context& ctx, const Task& task,
                                       const StageRun& run, const TaskEvent& event) {
  // With a blank left run id the step that closes the old run is skipped, so this is the same move
  // without a run to leave.
  return MoveTaskFrom(ctx, "", "", task, run, event);
}

// Closes the run being left, saves the task, opens the new run and records the event in one
// transaction, so no reader finds the task on its new stage without the run. Closing the old run
// is the optional part, and its result is dropped. The event is required here, unlike in
// UpdateTaskWithEvent: if it fails, the move is undone.
base::Status SqliteTaskStore::MoveTaskFrom(const base::Context& ctx, std::string_view left_run_id,
                                           std::string_view left_status, const Task& task,
                                           const StageRun& run, const TaskEvent& event) {
  const base::Time now = Now();
  return WithTx(ctx, [&](Db* db) -> base::Status {
    if (!base::TrimSpace(left_run_id).empty()) {
      (void)UpdateStageRunStatusOn(db, left_run_id, left_status, now);
    }
    VELNOR_RETURN_IF_ERROR(UpdateTaskCore(db, task));
    // A blank run id means that the move starts no run, and then only the task and the event are
    // written.
    if (!base::Trimmed(run.id).empty()) VELNOR_RETURN_IF_ERROR(InsertStageRun(db, run));
    return InsertTaskEvent(db, event);
  });
}

base::Status SqliteTaskStore::UpdateTaskAndStageRun(const base::Context& ctx, const Task& task,
                                                    const StageRun& run, const TaskEvent& event) {
  // Task and run change together or not at all. Of the run only status, session, input, prompt and
  // times are written; trigger and result stay as the insert left them, whatever the struct holds.
  return WithTx(ctx, [&](Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(UpdateTaskCore(db, task));
    VELNOR_RETURN_IF_ERROR(db->Exec(
        "UPDATE stage_runs SET status = ?, session_key = ?, input = ?, rendered_prompt = ?, "
        "started_at = ?, finished_at = ?, updated_at = ? WHERE id = ?",
        {run.status, run.session_key, run.input, run.rendered_prompt, run.started_at,
         run.finished_at, TimeText(Now()), run.id}));
    // A blank event id means that there is no event to record; a given one has to succeed or the
    // whole change is undone.
    if (!base::Trimmed(event.id).empty()) VELNOR_RETURN_IF_ERROR(InsertTaskEvent(db, event));
    return {};
  });
}

// The public form for a single change; MoveTaskFrom calls UpdateStageRunStatusOn directly, because
// it already holds the lock and a transaction.
base::Status SqliteTaskStore::UpdateStageRunStatus(const base::Context& ctx,
                                                   std::string_view run_id,
                                                   std::string_view status) {
  const base::Time now = Now();
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return UpdateStageRunStatusOn(db, run_id, status, now);
}

base::Status UpdateStageRunStatusOn(Db* db, std::string_view run_id, std::string_view status,
                                    const base::Time& at) {
  const std::string now = TimeText(at);
  // These five statuses end a run. For them the time is passed as finished; for others it is
  // empty, and the CASE then keeps the stored finished_at. So moving a run to a running status
  // leaves the column alone, and a final one stamps it with the same time as updated_at.
  const bool final = status == kRunApproved || status == kRunRejected || status == kStatusSuccess ||
                     status == kStatusFail || status == kStatusCancelled;
  const std::string finished = final ? now : std::string();
  return db->Exec(
      "UPDATE stage_runs SET status = ?, finished_at = CASE WHEN ? != '' THEN ? ELSE "
      "finished_at END, updated_at = ? WHERE id = ?",
      {base::Trimmed(status), finished, finished, now, base::Trimmed(run_id)});
}

// The input is stored exactly as given, without the trimming that the ids get, and the run's
// status and finish time stay untouched.
base::Status SqliteTaskStore::UpdateStageRunInput(const base::Context& ctx, std::string_view run_id,
                                                  const std::string& input) {
  return ExecOne(ctx, "UPDATE stage_runs SET input = ?, updated_at = ? WHERE id = ?",
                 {input, TimeText(Now()), base::Trimmed(run_id)});
}

base::Status SqliteTaskStore::AddEvent(const base::Context& ctx, const TaskEvent& event) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return InsertTaskEvent(db, event);
}

// ---- dependencies and messages ----

base::Status ReplaceDependencies(Db* db, const std::string& task_id,
                                 const std::vector<std::string>& deps) {
  // The old edges are deleted before the new ones go in, so the caller's transaction is needed to
  // keep others from seeing the task without dependencies. The given list must not hold the same
  // id twice or the task itself: the table's key and CHECK refuse these, and the error ends the
  // caller's change.
  VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM task_dependencies WHERE task_id=?", {task_id}));
  for (const std::string& dep : deps) {
    VELNOR_RETURN_IF_ERROR(
        db->Exec("INSERT INTO task_dependencies(task_id,depends_on) VALUES(?,?)", {task_id, dep}));
  }
  return {};
}

base::Result<std::vector<std::string>> SqliteTaskStore::Dependencies(const base::Context& ctx,
                                                                     const std::string& task_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return DependenciesOn(db, task_id);
}

base::Result<std::vector<TaskEvent>> SqliteTaskStore::Inbox(const base::Context& ctx,
                                                            const std::string& receiver_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  // Returns what has not been handled, including messages already stamped by an execution that did
  // not finish. The stamp matters only to DeliverTaskMessages, which looks for unstamped ones. The
  // id settles the order of messages with equal times.
  return ReadAll<TaskEvent>(db,
                            std::string("SELECT ") + kTaskEventColumns +
                                " FROM task_events WHERE receiver_task_id=? AND handled_at='' "
                                "ORDER BY created_at,id",
                            {receiver_id}, ScanTaskEvent);
}

base::Result<std::vector<TaskEvent>> SqliteTaskStore::Messages(const base::Context& ctx,
                                                               const std::string& task_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  // Takes messages in both directions, handled or not. The test for a non-empty receiver leaves
  // out the task's ordinary events, which share the table.
  return ReadAll<TaskEvent>(db,
                            std::string("SELECT ") + kTaskEventColumns +
                                " FROM task_events WHERE (task_id=? OR receiver_task_id=?) AND "
                                "receiver_task_id<>'' ORDER BY created_at,id",
                            {task_id, task_id}, ScanTaskEvent);
}

base::Result<std::vector<GroupMessage>> SqliteTaskStore::GroupMessageHistory(
    const base::Context& ctx, const TaskGroup& group) {
  std::vector<TaskEvent> events;
  {
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
    const std::string& g = group.id;
    // An event has to pass two tests. It must be a message to or from a task, or one addressed to
    // the group by someone else; and it must belong to the group, because the group sent it or a
    // task of the group is its sender or receiver. The group id is bound five times, once for each
    // question mark.
    VELNOR_ASSIGN_OR_RETURN(
        events,
        ReadAll<TaskEvent>(
            db,
            std::string("SELECT ") + kTaskEventColumns +
                " FROM task_events WHERE (type IN ('to-task','from-task') OR "
                "(receiver_task_id=? AND task_id<>?)) AND (task_id=? OR task_id IN (SELECT id "
                "FROM tasks WHERE group_id=?) OR receiver_task_id IN (SELECT id FROM tasks WHERE "
                "group_id=?)) ORDER BY created_at,id",
            {g, g, g, g, g}, ScanTaskEvent));
  }
  // Turning payloads into text needs no database, so it runs after the inner scope has released
  // the mutex.
  std::vector<GroupMessage> out;
  out.reserve(events.size());
  for (const TaskEvent& e : events) {
    // The group's session stands on one side of every entry. For to-task it is the sender and the
    // receiving task is the other end; for all other selected events it is the receiver and the
    // event's task_id is the sender.
    const bool to_task = e.type == "to-task";
    out.push_back(GroupMessage{
        .from = to_task ? group.session_key : e.task_id,
        .to = to_task ? e.receiver_task_id : group.session_key,
        .message = TaskEventText(e.payload),
        .timestamp = e.created_at,
    });
  }
  return out;
}

base::Result<TaskGroup> SqliteTaskStore::GetGroup(const base::Context& ctx,
                                                  const std::string& group_id) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, DbLocked(ctx));
  return GetGroupOn(db, group_id);
}

}  // namespace internal

// Making sure of the metadata directory is part of building the path, so this can fail and can
// touch the disk. The tasks directory below it is created by SqliteTaskStore::Open.
base::Result<std::string> TaskDBPath(const fs::RootInfo& root) {
  VELNOR_ASSIGN_OR_RETURN(const std::string meta, root.EnsureMetaDir());
  return base::paths::Join({meta, "tasks", "task-kanban.db"});
}

// Callers get the TaskStore interface and own the store. Code that needs SQL directly, such as
// ExecuteTaskMessages, goes back to the SQLite type through AsSql.
base::Result<std::unique_ptr<TaskStore>> NewTaskStore(const fs::RootInfo& root,
                                                      TaskStoreOptions opts) {
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<internal::SqliteTaskStore> store,
                          internal::SqliteTaskStore::Open(root, std::move(opts)));
  return std::unique_ptr<TaskStore>(std::move(store));
}

}  // namespace velnor::kanban
