// The group rows of the task database: reading, listing and saving groups.
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban::internal {

using sqlite::Db;
using sqlite::Stmt;
using sqlite::Value;

// Moves groups between rows of task_groups and TaskGroup values. Both reads build their SELECT
// from this column list and pass each stepped row to ScanGroup, which picks columns by position,
// so the list and those indexes must change together. SaveGroup spells out the same columns in its
// own INSERT and writes without comparing plan_version with the stored one.
const char* const kGroupColumns =
    "id,root_id,session_key,title,project_context,published,plan_version,status,block_reason,"
    "created_at,updated_at";

namespace {

// Text that does not parse becomes a default Time instead of an error, so a bad timestamp does not
// make its group unreadable.
base::Time ReadStoredTime(const std::string& text) {
  auto t = base::ParseTime(text);
  return t ? *t : base::Time();
}

}  // namespace

TaskGroup ScanGroup(const Stmt& row) {
  return TaskGroup{.id = row.Text(0),
                   .root_id = row.Text(1),
                   .session_key = row.Text(2),
                   .title = row.Text(3),
                   .project_context = row.Text(4),
                   .published = row.Int(5) != 0,
                   .plan_version = row.Int(6),
                   .status = row.Text(7),
                   .block_reason = row.Text(8),
                   .created_at = ReadStoredTime(row.Text(9)),
                   .updated_at = ReadStoredTime(row.Text(10))};
}

base::Result<TaskGroup> GetGroupOn(Db* db, const std::string& group_id) {
  VELNOR_ASSIGN_OR_RETURN(
      Stmt row, db->Query(std::string("SELECT ") + kGroupColumns + " FROM task_groups WHERE id=?",
                          {group_id}));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  // A missing group is an error here, while QueryInt turns a missing row into 0.
  if (!found) return base::Unexpected(kErrNoRows);
  return ScanGroup(row);
}

base::Result<std::vector<TaskGroup>> ListGroupsOn(Db* db) {
  // The id breaks ties, so groups with equal created_at keep a stable order.
  VELNOR_ASSIGN_OR_RETURN(Stmt rows, db->Query(std::string("SELECT ") + kGroupColumns +
                                               " FROM task_groups ORDER BY created_at,id"));
  std::vector<TaskGroup> out;
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    out.push_back(ScanGroup(rows));
  }
  return out;
}

// For an id already stored, only the columns in the SET list change: saving a group with a new
// title keeps the old title, and created_at stays as first inserted.
base::Status SaveGroup(Db* db, const TaskGroup& g) {
  return db->Exec(
      "INSERT INTO task_groups (id,root_id,session_key,title,project_context,published,"
      "plan_version,status,block_reason,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET published=excluded.published,"
      "plan_version=excluded.plan_version,status=excluded.status,"
      "block_reason=excluded.block_reason,updated_at=excluded.updated_at",
      {g.id, g.root_id, g.session_key, g.title, g.project_context, int64_t{g.published ? 1 : 0},
       g.plan_version, g.status, g.block_reason, TimeText(g.created_at), TimeText(g.updated_at)});
}

// Reads column 0 of the first row only; 0 can mean either a stored 0 or no row.
base::Result<int64_t> QueryInt(Db* db, std::string_view sql, const std::vector<Value>& args) {
  VELNOR_ASSIGN_OR_RETURN(Stmt row, db->Query(sql, args));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  return found ? row.Int(0) : 0;
}

}  // namespace velnor::kanban::internal
