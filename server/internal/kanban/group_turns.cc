// Group turns: in each scheduling pass, the acceptance-ready notice of a finished group (once
// per plan version) and the delivery of a group's inbox to its idle parent session as one
// agent turn, with the outcome that makes the group active again or blocked.
#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

// Builds a header line, then one block per message set off by a blank line, and with an acceptance
// notice the task list. A report "A is done" from task_a becomes "task_id=task_a", then "A is
// done". The header names the plan version the group has at the start of the turn.
std::string GroupTurnPrompt(const TaskGroup& group, const std::vector<TaskEvent>& messages,
                            const std::vector<TaskDetail>& tasks) {
  std::string out = base::Sprintf("Velnor task group: root_id=%s group_id=%s plan_version=%d",
                                  group.root_id, group.id, group.plan_version) +
                    "\n";
  bool acceptance = false;
  for (const TaskEvent& m : messages) {
    out += "\n";
    // A message stored under the group's own id, such as the acceptance notice, has no sending
    // task to name.
    if (m.task_id != group.id) out += "task_id=" + m.task_id + "\n";
    out += TaskEventText(m.payload) + "\n";
    acceptance = acceptance || m.type == "acceptance_ready";
  }
  if (acceptance) {
    for (const TaskDetail& d : tasks) {
      // The newline goes before each entry: the first follows a blank line, the others come line
      // by line, and the prompt ends without a newline.
      out += "\n" + base::Sprintf("Task #%d id=%s status=%s", d.task.task_number, d.task.id,
                                  d.task.status);
    }
  }
  return out;
}

// Starts at most one turn per group and leaves the wait for its end to RunGroupTurn on a worker.
// Without a GroupRunner nothing is posted or claimed. An error returns at once, so the groups
// after it wait for another pass.
base::Status Service::Impl::RefreshGroups(const base::Context& ctx, TaskStore* store,
                                          PassView* view) {
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  auto* gr = Capability<GroupRunner>();
  if (gr == nullptr) return {};
  const std::string root_id = store->Root().id;
  for (TaskGroup& listed : view->groups) {
    const std::string group_id = listed.id;
    // A "coordinating" group already has a turn under way, and a "blocked" one waits to be
    // resumed.
    if (listed.status != "active" && listed.status != "paused") continue;
    GroupGraph graph{.group = listed, .messages = view->Inbox(group_id)};
    // Changes go into this copy; the view's entry is replaced only after the transaction has
    // succeeded.
    TaskGroup g = graph.group;
    // Acceptable (GroupAcceptable): published, with tasks, every one effectively complete.
    if (g.status == "active" && graph.messages.empty() && g.published &&
        view->finished_groups.contains(group_id)) {
      int64_t posted = 0;
      // Counts handled notices too, so a delivered one is not posted again. With version 1
      // announced, a group now at version 2 counts 0 and gets a new notice.
      VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(
            posted, internal::QueryInt(db,
                                       "SELECT COUNT(*) FROM task_events WHERE task_id=? AND "
                                       "type='acceptance_ready' AND "
                                       "json_extract(payload_json, '$.plan_version')=?",
                                       {g.id, g.plan_version}));
        return {};
      }));
      if (posted == 0) {
        TaskEvent ev = NewEvent(g.id, "", "acceptance_ready",
                                internal::EventPayload({{"message", kAcceptanceMessage},
                                                        {"plan_version", g.plan_version}}),
                                Now());
        // Addressed to the group itself, the notice turns up in the inbox read again below and
        // goes out in this same pass.
        ev.receiver_task_id = g.id;
        VELNOR_RETURN_IF_ERROR(store->AddEvent(ctx, ev));
        VELNOR_ASSIGN_OR_RETURN(graph.messages, store->Inbox(ctx, g.id));
      }
    }
    if (graph.messages.empty()) continue;
    if (gr->GroupSessionBusy(root_id, g.session_key)) {
      // Nothing in the database changes when the parent's turn ends: the next tick looks again.
      std::lock_guard lock(mu_);
      schedule_retry_.insert(root_id);
      continue;
    }

    const std::string key = GroupTurnKey(root_id, g.session_key);
    // An early exit that spares the reads below; the test that decides is made under mu_ together
    // with the insert.
    if (IsRunning(key)) continue;
    // The turn's prompt lists the group's tasks when it carries the acceptance notice.
    if (std::ranges::any_of(graph.messages,
                            [](const TaskEvent& m) { return m.type == "acceptance_ready"; })) {
      VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(std::vector<Task> tasks, internal::GroupTasksOn(db, group_id));
        for (Task& t : tasks) graph.tasks.push_back(TaskDetail{.task = std::move(t)});
        return {};
      }));
    }
    base::Context turn_ctx;
    base::CancelFunc turn_cancel;
    {
      std::lock_guard lock(mu_);
      // Test and claim share one lock, so two passes cannot both take the key. Groups with the
      // same parent session share a key: the second is skipped here and keeps its messages for a
      // later pass.
      if (closed_ || running_.contains(key)) continue;
      running_.insert(key);
      std::tie(turn_ctx, turn_cancel) = base::WithCancel(run_ctx_);
      execution_cancels_[key] = turn_cancel;
      workers_.Add(1);
    }
    const std::string turn_id = NewID("group_turn");
    // A paused group keeps its status through the turn.
    if (g.status == "active") g.status = "coordinating";
    g.updated_at = Now();
    // Status and claims are stored together or not at all. The turn id on each message later tells
    // which ones this turn handled; a report arriving meanwhile lacks it and stays in the inbox.
    auto started = sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
      VELNOR_RETURN_IF_ERROR(internal::SaveGroup(db, g));
      for (const TaskEvent& m : graph.messages) {
        VELNOR_RETURN_IF_ERROR(
            db->Exec("UPDATE task_events SET stage_run_id=? WHERE id=?", {turn_id, m.id}));
      }
      return {};
    });
    // No worker will start, so the claim is undone here; a key left behind would keep this parent
    // session from getting further turns.
    if (!started) {
      {
        std::lock_guard lock(mu_);
        running_.erase(key);
        execution_cancels_.erase(key);
        turn_cancel();
      }
      workers_.Done();
      return started;
    }
    for (TaskEvent& m : graph.messages) m.stage_run_id = turn_id;
    graph.group = g;
    listed = g;
    AnnounceGroup(g);
    // The group and its messages are captured by value because the worker outlives this loop
    // iteration.
    Spawn([this, turn_ctx, store, gr, turn_id, g, graph, key] {
      RunGroupTurn(turn_ctx, store, gr, turn_id, g, graph, key);
    });
  }
  return {};
}

void Service::Impl::RunGroupTurn(const base::Context& turn_ctx, TaskStore* store, GroupRunner* gr,
                                 const std::string& turn_id, const TaskGroup& group,
                                 const GroupGraph& graph, const std::string& key) {
  const std::string prompt = GroupTurnPrompt(group, graph.messages, graph.tasks);
  base::Status turn = gr->RunGroupTurn(turn_ctx, group, prompt);
  {
    // Taken after the turn has returned, so that a long turn does not hold op_mu_.
    std::lock_guard op(op_mu_);
    // The outcome is written whatever became of the turn's context.
    const base::Context bg = base::Background();
    auto sql = internal::AsSql(store);
    auto current = store->GetGroup(bg, group.id);
    if (sql && current) {
      // Starts from the stored group, not the one passed in, because its status may have changed
      // during the turn.
      TaskGroup g = *current;
      g.updated_at = Now();
      const std::string& s = g.status;
      if (!turn) {
        // Even a group completed during the turn is blocked if the turn then fails; a status
        // outside these four, such as "cancelled", stays.
        if (s == "coordinating" || s == "active" || s == kStatusSuccess || s == "paused") {
          g.status = "blocked";
          g.block_reason = turn.error().Message();
        }
      } else if (s == "coordinating") {
        // A pause or completion made during a successful turn is kept.
        g.status = "active";
      }
      auto written = (*sql)->WithTx(bg, [&](sqlite::Db* db) -> base::Status {
        // After a failed turn handled_at stays empty, so the messages can be delivered again after
        // a resume.
        if (turn) {
          VELNOR_RETURN_IF_ERROR(db->Exec(
              "UPDATE task_events SET handled_at=? WHERE receiver_task_id=? AND stage_run_id=? "
              "AND handled_at=''",
              {internal::TimeText(Now()), g.id, turn_id}));
        }
        return internal::SaveGroup(db, g);
      });
      if (written) {
        AnnounceGroup(g);
      } else {
        // Left as it was, the group would stay "coordinating" with its messages claimed and
        // never get another turn: it is blocked instead, so that the user can resume it and
        // have the messages delivered again.
        base::Logf("[kanban] group_turn.outcome.error root=%s group=%s turn=%s err=%v",
                   group.root_id, group.id, turn_id, written.error());
        g = *current;
        g.status = "blocked";
        g.block_reason = "group turn outcome not saved: " + written.error().Message();
        g.updated_at = Now();
        // Touches just the group's row, so it can succeed where the update of task_events was what
        // failed.
        auto blocked = (*sql)->Exec(
            bg, "UPDATE task_groups SET status=?,block_reason=?,updated_at=? WHERE id=?",
            {g.status, g.block_reason, internal::TimeText(g.updated_at), g.id});
        if (blocked) {
          AnnounceGroup(g);
        } else {
          base::Logf("[kanban] group_turn.block.error root=%s group=%s turn=%s err=%v",
                     group.root_id, group.id, turn_id, blocked.error());
        }
      }
    }
  }
  {
    // The key is released after the outcome is stored, so no new turn for this session starts
    // before that.
    std::lock_guard lock(mu_);
    if (auto it = execution_cancels_.find(key); it != execution_cancels_.end()) {
      it->second();
      execution_cancels_.erase(it);
    }
    running_.erase(key);
  }
  // Comes after the release, or the pass could still find the key taken. It picks up messages that
  // arrived during the turn and other groups of the same parent session.
  Schedule(store->Root().id);
  workers_.Done();
}

}  // namespace velnor::kanban
