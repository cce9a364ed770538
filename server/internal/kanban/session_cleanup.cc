// The removal of the groups whose parent chat sessions are deleted: their running work is
// cancelled, and once it has ended the groups, their tasks and everything recorded for them
// are deleted; the sessions those tasks used are handed back for deletion too.
#include <set>

#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

constexpr base::Duration kCleanupTick = std::chrono::milliseconds(10);

}  // namespace

base::Result<std::vector<std::string>> Service::Impl::DeleteSessionGroups(
    const base::Context& ctx, const std::string& root_id,
    const std::vector<std::string>& session_keys) {
  std::vector<TaskGroup> groups;
  std::vector<std::string> task_ids;
  std::vector<std::string> keys;
  std::set<std::string> sessions;
  internal::SqliteTaskStore* sql = nullptr;
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
    VELNOR_ASSIGN_OR_RETURN(sql, internal::AsSql(store));
    std::vector<TaskGroup> all;
    VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(all, internal::ListGroupsOn(db));
      return {};
    }));
    const std::set<std::string> wanted(session_keys.begin(), session_keys.end());
    for (const TaskGroup& g : all) {
      if (!wanted.contains(g.session_key)) continue;
      VELNOR_ASSIGN_OR_RETURN(GroupGraph graph, ReadGroupGraph(ctx, store, g.id));
      groups.push_back(g);
      keys.push_back(GroupTurnKey(root_id, g.session_key));
      for (const TaskDetail& d : graph.tasks) {
        task_ids.push_back(d.task.id);
        keys.push_back(ExecutionKey(root_id, d.task.id));
        if (!d.task.main_session_key.empty()) sessions.insert(d.task.main_session_key);
        for (const StageRun& r : d.stage_runs) {
          if (!r.session_key.empty()) sessions.insert(r.session_key);
        }
      }
    }
    if (groups.empty()) return std::vector<std::string>{};
    VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
      for (const TaskGroup& g : groups) {
        VELNOR_RETURN_IF_ERROR(
            db->Exec("UPDATE task_groups SET status='cancelled' WHERE id=?", {g.id}));
        VELNOR_RETURN_IF_ERROR(
            db->Exec("UPDATE tasks SET status='cancelled',published=0 WHERE group_id=?", {g.id}));
      }
      return {};
    }));
  }

  {
    std::lock_guard lock(mu_);
    for (const std::string& key : keys) {
      if (auto it = execution_cancels_.find(key); it != execution_cancels_.end()) it->second();
    }
  }
  // The cancelled work writes its own bookkeeping under the operation lock before it leaves the
  // running set; the rows go only after that. The wait ends with the caller's context.
  auto any_running = [&] {
    std::lock_guard lock(mu_);
    for (const std::string& key : keys) {
      if (running_.contains(key)) return true;
    }
    return false;
  };
  while (any_running()) {
    if (ctx.WaitFor(kCleanupTick)) return base::Unexpected(ctx.Err());
  }

  {
    std::lock_guard op(op_mu_);
    VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
      for (const std::string& id : task_ids) {
        VELNOR_RETURN_IF_ERROR(
            db->Exec("DELETE FROM task_dependencies WHERE task_id=? OR depends_on=?", {id, id}));
        VELNOR_RETURN_IF_ERROR(
            db->Exec("DELETE FROM task_events WHERE task_id=? OR receiver_task_id=?", {id, id}));
        VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM stage_runs WHERE task_id=?", {id}));
        VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM tasks WHERE id=?", {id}));
      }
      for (const TaskGroup& g : groups) {
        VELNOR_RETURN_IF_ERROR(db->Exec(
            "DELETE FROM task_events WHERE task_id=? OR receiver_task_id=?", {g.id, g.id}));
        VELNOR_RETURN_IF_ERROR(db->Exec("DELETE FROM task_groups WHERE id=?", {g.id}));
      }
      return {};
    }));
  }
  if (auto* notifier = Capability<TaskDeletedNotifier>()) {
    for (const std::string& id : task_ids) notifier->TaskDeleted(root_id, id);
  }
  return std::vector<std::string>(sessions.begin(), sessions.end());
}

}  // namespace velnor::kanban
