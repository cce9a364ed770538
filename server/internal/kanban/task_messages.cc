// Delivery of the messages of idle tasks: each scheduling pass starts a message execution for
// every idle task with new messages and a chat session to take them; the execution runs an
// orchestrated message turn, or sends the messages as one prompt into the session.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

// Walks back from the current stage to the nearest agent stage and pairs it with a session. With
// stages agent, agent, non-agent and index 2, stage 2 is skipped, stage 1 is taken and stage 0 is
// not looked at. The returned session key can be empty, and both callers test for that.
base::Result<Service::Impl::MessageTarget> Service::Impl::TaskMessageTarget(
    const base::Context& ctx, TaskStore* store, const Task& task, const TaskTemplate& tmpl) {
  const int64_t stages = static_cast<int64_t>(tmpl.stages.size());
  const int64_t index = task.current_stage_index;
  // This range check also covers the index casts below and the one in ExecuteTaskMessages, which
  // runs after this method has succeeded.
  if (index < 0 || index >= stages) return base::Unexpected(kErrCurrentOutOfRange);
  const std::string main = base::Trimmed(task.main_session_key);
  for (int64_t i = index; i >= 0; --i) {
    const StageTemplate& stage = tmpl.stages[static_cast<size_t>(i)].snapshot;
    if (stage.role != kRoleAgent) continue;
    // A grouped task talks through its main session; only an ungrouped one looks up the session of
    // the stage's latest run.
    if (!task.group_id.empty()) return MessageTarget{main, stage};
    auto run = store->LatestStageRun(ctx, task.id, i);
    // kErrNoRows only means that the stage has not run yet, so the main session stands in; another
    // error ends the lookup.
    if (!run && !base::Is(run.error(), kErrNoRows)) return base::Unexpected(run.error());
    if (!run || base::Trimmed(run->session_key).empty()) return MessageTarget{main, stage};
    return MessageTarget{base::Trimmed(run->session_key), stage};
  }
  return MessageTarget{main, tmpl.stages[static_cast<size_t>(index)].snapshot};
}

base::Status Service::Impl::DeliverTaskMessages(const base::Context& ctx, TaskStore* store,
                                                PassView* view) {
  if (runner() == nullptr) return {};
  for (Task& t : view->tasks) {
    if (t.status == kStatusCancelled) continue;
    if (IsRunning(ExecutionKey(t.root_id, t.id))) continue;
    // An admitted task is left alone unless it is ungrouped and not running: an ungrouped admitted
    // task that waits for the user passes, a grouped admitted one does not.
    if (t.scheduler_admitted && !(t.group_id.empty() && t.status != kStatusRunning)) continue;
    bool fresh = false;
    // ExecuteTaskMessages stamps stage_run_id on the messages it takes. Counting only unstamped
    // ones keeps a failed send from being started again on every pass.
    for (const TaskEvent& m : view->Inbox(t.id)) fresh = fresh || m.stage_run_id.empty();
    if (!fresh) continue;
    // A task whose messages cannot be placed carries the reason; the others go on.
    auto tmpl = ExecutionTemplate(t);
    auto target = tmpl ? TaskMessageTarget(ctx, store, t, *tmpl)
                       : base::Result<MessageTarget>(base::Unexpected(tmpl.error()));
    if (!target) {
      const std::string message = target.error().Message();
      // The reason is recorded only when its text differs from the one the task carries, or each
      // pass would write the same error again.
      if (base::Trimmed(t.aux_flags.session_error) != base::Trimmed(message)) {
        base::Logf("[kanban] task.messages.error root=%s task=%s err=%v", t.root_id, t.id,
                   target.error());
        VELNOR_RETURN_IF_ERROR(RecordTaskError(ctx, store, "", message, t));
      }
      continue;
    }
    if (target->session_key.empty()) continue;
    // nullopt and false leave the admission flag and completion time as stored. The copy in the
    // view is changed too, so that the rest of the pass sees the new status.
    if (!t.group_id.empty() && (t.status == kStatusPending || t.status == kStatusQueued)) {
      VELNOR_RETURN_IF_ERROR(
          store->UpdateTaskStatus(ctx, t.id, kStatusWaitingUser, std::nullopt, false));
      t.status = std::string(kStatusWaitingUser);
      Announce(ctx, store, t.id);
    }
    RunTask(t.root_id, t.id, /*messages=*/true);
  }
  return {};
}

// Loads the task afresh and repeats the checks for cancellation and session, because both can
// change between the pass and this execution.
base::Status Service::Impl::ExecuteTaskMessages(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& task_id) {
  VELNOR_ASSIGN_OR_RETURN(LoadedTask lt, LoadForMove(ctx, root_id, task_id));
  TaskStore* store = lt.store;
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  if (lt.task.status == kStatusCancelled) return {};
  VELNOR_ASSIGN_OR_RETURN(MessageTarget target, TaskMessageTarget(ctx, store, lt.task, lt.tmpl));
  if (target.session_key.empty()) return {};
  const StageTemplate& current =
      lt.tmpl.stages[static_cast<size_t>(lt.task.current_stage_index)].snapshot;
  // The test is on the current stage, not on target.stage: a grouped task on a non-agent stage
  // goes on below and prompts with the stage the target lookup chose.
  if (!lt.task.group_id.empty() && current.role == kRoleAgent) {
    return ExecuteManagedTurn(ctx, store, /*message_turn=*/true, lt.task);
  }
  std::vector<TaskEvent> inbox;
  std::string prompt;
  {
    // Reading and stamping share one hold of op_mu_, which is released before the agent runs. The
    // inbox also returns messages stamped by an earlier failed send, so they go out again with the
    // new ones.
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(inbox, store->Inbox(ctx, lt.task.id));
    const std::string mark = NewID("message");
    prompt = TaskMessagesPrompt(inbox);
    for (const TaskEvent& m : inbox) {
      VELNOR_RETURN_IF_ERROR(sql->Exec(
          ctx, "UPDATE task_events SET stage_run_id=? WHERE id=? AND handled_at=''", {mark, m.id}));
    }
  }
  if (inbox.empty()) return {};
  Runner* r = runner();
  if (r == nullptr) return base::Unexpected(kErrNoRunner);
  AgentStageExecution exec{.root_id = root_id,
                           .runtime_root_path = lt.task.worktree_path,
                           .task = lt.task,
                           .stage = target.stage,
                           .run = StageRun{.session_key = target.session_key},
                           .prompt = base::Trimmed(prompt)};
  VELNOR_RETURN_IF_ERROR(r->RunAgentStage(ctx, exec));
  // handled_at is set only after the agent stage returned without error, and only for the messages
  // in this prompt; later arrivals stay unhandled for another pass.
  for (const TaskEvent& m : inbox) {
    VELNOR_RETURN_IF_ERROR(sql->Exec(ctx, "UPDATE task_events SET handled_at=? WHERE id=?",
                                     {internal::TimeText(Now()), m.id}));
  }
  return {};
}

}  // namespace velnor::kanban
