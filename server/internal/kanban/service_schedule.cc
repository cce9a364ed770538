// The scheduler: coalesced scheduling requests (one worker per root and one pending flag), the
// pass that admits queued tasks into free slots, admission with the task's worktree, the
// starter of executions, and the user's run-now.
#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

const base::Error kErrNotQueued = base::NewError("task is not queued");
const base::Error kErrManagedNotReady =
    base::NewError("task cannot start: publication, group state or dependencies are not ready");

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s->find(from, pos)) != std::string::npos; pos += to.size()) {
    s->replace(pos, from.size(), to);
  }
}

bool HoldsSlot(const Task& t) { return t.scheduler_admitted && !IsFinalTaskStatus(t.status); }

}  // namespace

std::string BuildAgentPrompt(std::string_view prompt_template,
                             const std::map<std::string, std::string>& values) {
  std::string out(prompt_template);
  for (const auto& [name, value] : values) ReplaceAll(&out, "{" + name + "}", value);
  return out;
}

std::string RenderWorktreeName(std::string_view name_template, const Task& task) {
  std::string name = base::Trimmed(name_template);
  if (name.empty()) name = "task-{task_number}";
  name = BuildAgentPrompt(name, {{"task_id", task.id},
                                 {"task_number", std::to_string(task.task_number)},
                                 {"root_id", task.root_id},
                                 {"template_name", task.task_template_name}});
  name = base::Trimmed(name);
  if (name.empty() || name == "task-0") {
    std::string_view id = task.id;
    if (auto slash = id.find_last_of('/'); slash != std::string_view::npos) {
      id = id.substr(slash + 1);
    }
    return std::string(id);
  }
  return name;
}

std::pair<std::string, std::string> NormalizeTaskWorktreeBranch(std::string_view mode_in,
                                                                std::string_view branch_in) {
  std::string mode = base::Trimmed(mode_in), branch = base::Trimmed(branch_in);
  if (mode == "existing") {
    if (!branch.empty()) return {"existing", branch};
    return {"new", ""};
  }
  return {"new", branch};
}

namespace {

// The admitted, unfinished tasks that take the slots task competes for, in list order.
std::vector<const Task*> SlotTakers(const std::vector<Task>& tasks, const Task& task) {
  std::vector<const Task*> out;
  for (const Task& other : tasks) {
    if (other.id == task.id || !HoldsSlot(other)) continue;
    bool takes = false;
    if (!task.create_worktree) {
      takes = !other.create_worktree;
    } else if (other.create_worktree) {
      takes = task.group_id.empty()
                  ? other.group_id.empty() && other.task_template_id == task.task_template_id
                  : other.group_id == task.group_id;
    }
    if (takes) out.push_back(&other);
  }
  return out;
}

size_t SlotLimit(const Task& task, const TaskTemplate& tmpl) {
  return task.create_worktree && tmpl.max_concurrency > 0
             ? static_cast<size_t>(tmpl.max_concurrency)
             : 1;
}

}  // namespace

bool HasSlot(const std::vector<Task>& tasks, const Task& task, const TaskTemplate& tmpl) {
  return SlotTakers(tasks, task).size() < SlotLimit(task, tmpl);
}

void Service::Impl::Schedule(const std::string& root_id_in, bool forced) {
  if (runner() == nullptr) return;
  std::string root_id = base::Trimmed(root_id_in);
  if (root_id.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (forced) schedule_forced_.insert(root_id);
    if (schedule_run_.contains(root_id)) {
      schedule_pend_.insert(root_id);
      return;
    }
    schedule_run_.insert(root_id);
    workers_.Add(1);
  }
  Spawn([this, root_id] {
    while (true) {
      bool forced_pass = false;
      {
        std::lock_guard lock(mu_);
        forced_pass = schedule_forced_.erase(root_id) > 0;
      }
      if (auto st = SchedulePass(run_ctx_, root_id, forced_pass); !st) {
        base::Logf("[kanban] schedule.error root=%s err=%v", root_id, st.error());
      }
      std::lock_guard lock(mu_);
      if (schedule_pend_.erase(root_id) > 0 && !closed_) continue;
      schedule_run_.erase(root_id);
      break;
    }
    workers_.Done();
  });
}

bool Service::Impl::IsRunning(const std::string& key) {
  std::lock_guard lock(mu_);
  return running_.contains(key);
}

base::Result<PassView> Service::Impl::ReadPassView(const base::Context& ctx, TaskStore* store) {
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  PassView view;
  task_reads_.fetch_add(1);
  VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(view.tasks, internal::PassTasksOn(db));
    VELNOR_ASSIGN_OR_RETURN(internal::PassGroups groups, internal::PassGroupsOn(db));
    view.groups = std::move(groups.groups);
    view.finished_groups = std::move(groups.finished);
    std::vector<std::string> ids;
    ids.reserve(view.tasks.size());
    for (const Task& t : view.tasks) ids.push_back(t.id);
    VELNOR_ASSIGN_OR_RETURN(view.deps, internal::DependenciesOfOn(db, ids));
    VELNOR_ASSIGN_OR_RETURN(view.inboxes, internal::InboxesOn(db));
    return {};
  }));
  for (size_t i = 0; i < view.tasks.size(); ++i) view.index[view.tasks[i].id] = i;
  for (size_t i = 0; i < view.groups.size(); ++i) view.group_index[view.groups[i].id] = i;
  return view;
}

// One pass over the root: the groups' turns, the promotion of grouped tasks, the delivery of
// messages, then the queued tasks, oldest first. The root is read once, at the start, through
// indexes: only the tasks and groups a pass can act on or decide by, so that a pass costs what is
// live on the board rather than its history. The view is kept up to date with the pass's own
// changes, so that each admission is decided on the tasks as they stand after the admissions
// before it. A pass of the loop's tick is skipped when the database has not changed since the
// last pass began: an idle board costs nothing.
base::Status Service::Impl::SchedulePass(const base::Context& ctx, const std::string& root_id,
                                         bool forced) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  VELNOR_ASSIGN_OR_RETURN(auto stamp, sql->ChangeStamp(ctx));
  {
    std::lock_guard lock(mu_);
    auto last = pass_stamps_.find(root_id);
    const bool retry = schedule_retry_.erase(root_id) > 0;
    if (!forced && !retry && last != pass_stamps_.end() && last->second == stamp) return {};
    pass_stamps_[root_id] = stamp;
  }
  passes_.fetch_add(1);
  VELNOR_ASSIGN_OR_RETURN(PassView view, ReadPassView(ctx, store));
  VELNOR_RETURN_IF_ERROR(RefreshGroups(ctx, store, &view));
  VELNOR_RETURN_IF_ERROR(RefreshManaged(ctx, store, &view));
  VELNOR_RETURN_IF_ERROR(DeliverTaskMessages(ctx, store, &view));
  std::vector<Task> queued;
  for (const Task& t : view.tasks) {
    if (t.status == kStatusQueued) queued.push_back(t);
  }
  std::stable_sort(queued.begin(), queued.end(),
                   [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  std::vector<Task>& all = view.tasks;
  for (const Task& task : queued) {
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    if (IsRunning(ExecutionKey(root_id, task.id))) continue;
    if (task.scheduler_admitted || task.status != kStatusQueued ||
        !base::Trimmed(task.aux_flags.session_error).empty()) {
      continue;
    }
    if (!task.group_id.empty() && !ManagedReadyIn(view, task)) continue;
    auto tmpl = ExecutionTemplate(task);
    if (!tmpl) {
      (void)RecordTaskError(ctx, store, "", tmpl.error().Message(), task);
      continue;
    }
    if (std::vector<const Task*> takers = SlotTakers(all, task);
        takers.size() >= SlotLimit(task, *tmpl)) {
      NoteSlotWait(ctx, store, task, *takers.front());
      continue;
    }
    slot_waits_.erase(task.id);
    auto admitted = AdmitTask(ctx, store, task, *tmpl);
    if (!admitted) {
      base::Logf("[kanban] task.admit.error root=%s task=%s err=%v", root_id, task.id,
                 admitted.error());
      continue;
    }
    admissions_.fetch_add(1);
    all[view.index.at(task.id)] = admitted->task;
    RunTask(root_id, task.id);
  }
  return {};
}

void Service::Impl::NoteSlotWait(const base::Context& ctx, TaskStore* store, const Task& task,
                                 const Task& holder) {
  // Once per holder, so that a task waiting behind one parked for the user says why.
  auto [it, fresh] = slot_waits_.try_emplace(task.id, holder.id);
  if (!fresh && it->second == holder.id) return;
  it->second = holder.id;
  const std::string message =
      base::Sprintf("waiting for a slot held by task #%d", holder.task_number);
  if (auto st = store->AddEvent(ctx, NewEvent(task.id, "", "waiting_for_slot",
                                              internal::EventPayload({{"holder_task_id", holder.id},
                                                                      {"message", message}}),
                                              Now()));
      !st) {
    slot_waits_.erase(task.id);
    return;
  }
  Announce(ctx, store, task.id);
}

base::Result<TaskDetail> Service::Impl::AdmitTask(const base::Context& ctx, TaskStore* store,
                                                  Task task, const TaskTemplate&) {
  if (task.create_worktree && base::Trimmed(task.worktree_path).empty()) {
    auto made = EnsureTaskWorktree(ctx, store, task);
    if (!made) {
      if (!task.group_id.empty()) {
        VELNOR_RETURN_IF_ERROR(RecordManagedFailure(ctx, store, made.error().Message(), task));
        return base::Unexpected(made.error());
      }
      // The task stays queued and unadmitted; the session error keeps later passes off it.
      VELNOR_RETURN_IF_ERROR(FailTask(ctx, store, "", made.error(), task));
      return base::Unexpected(made.error());
    }
    task = std::move(*made);
  }
  task.scheduler_admitted = true;
  task.status = std::string(kStatusRunning);
  task.updated_at = Now();
  VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
  auto detail = store->GetDetail(ctx, task.id);
  if (detail) {
    if (Runner* r = runner()) r->TaskUpdated(task.root_id, *detail);
  }
  return detail;
}

base::Result<Task> Service::Impl::EnsureTaskWorktree(const base::Context& ctx, TaskStore* store,
                                                     Task task) {
  if (!task.create_worktree || !base::Trimmed(task.worktree_path).empty()) return task;
  Runner* r = runner();
  if (r == nullptr) return base::Unexpected(kErrNoRunner);
  std::string name = RenderWorktreeName("", task);
  auto [mode, branch] =
      NormalizeTaskWorktreeBranch(task.worktree_branch_mode, task.worktree_branch);
  VELNOR_ASSIGN_OR_RETURN(WorktreeInfo info,
                          r->CreateTaskWorktree(ctx, task.root_id, name, mode, branch));
  task.worktree_root_id = info.root_id;
  task.worktree_path = info.path;
  task.aux_flags.session_error.clear();
  task.updated_at = Now();
  VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, task));
  return task;
}

void Service::Impl::RunTask(const std::string& root_in, const std::string& task_in, bool messages) {
  if (runner() == nullptr) return;
  const std::string root_id = base::Trimmed(root_in), task_id = base::Trimmed(task_in);
  if (root_id.empty() || task_id.empty()) return;
  const std::string key = ExecutionKey(root_id, task_id);
  base::Context exec_ctx;
  base::CancelFunc exec_cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_ || stopping_) return;
    if (running_.contains(key)) {
      // A delivery of messages waits for the next pass after the running execution.
      if (messages) return;
      // The running execution may have read the task before the change that asked for this
      // start (an admission, a move): it runs once more when it ends.
      rerun_.insert(key);
      return;
    }
    running_.insert(key);
    std::tie(exec_ctx, exec_cancel) = base::WithCancel(run_ctx_);
    execution_cancels_[key] = exec_cancel;
    workers_.Add(1);
  }
  Spawn([this, root_id, task_id, key, exec_ctx, exec_cancel, messages]() mutable {
    bool delivery_failed = false;
    while (true) {
      base::Status st = messages ? ExecuteTaskMessages(exec_ctx, root_id, task_id)
                                 : ExecuteTask(exec_ctx, root_id, task_id);
      delivery_failed = messages && !st;
      messages = false;  // a run asked for meanwhile carries the stages on
      if (!st) {
        base::Logf("[kanban] task.execute.error root=%s task=%s err=%v", root_id, task_id,
                   st.error());
        // An ungrouped task's failure was recorded by the execution itself; a grouped task that
        // still holds its admission or runs fails, and its group hears of it.
        std::lock_guard op(op_mu_);
        const base::Context bg = base::Background();
        if (auto store = StoreOf(root_id)) {
          auto task = (*store)->GetTask(bg, task_id);
          if (task && !task->group_id.empty() &&
              (task->scheduler_admitted || task->status == kStatusRunning)) {
            (void)RecordManagedFailure(bg, *store, st.error().Message(), *task);
          }
        }
      }
      std::lock_guard lock(mu_);
      if (rerun_.erase(key) > 0 && !closed_ && !stopping_) {
        // A start asked for after a cancel stopped this execution runs on a context of its own.
        if (exec_ctx.Done()) {
          exec_cancel();
          std::tie(exec_ctx, exec_cancel) = base::WithCancel(run_ctx_);
          execution_cancels_[key] = exec_cancel;
        }
        continue;
      }
      running_.erase(key);
      execution_cancels_.erase(key);
      break;
    }
    exec_cancel();
    // A delivery that failed before it took its messages leaves them new: a pass now would start
    // it again at once, and fail again, for as long as the fault lasts. The next tick retries.
    if (!delivery_failed) {
      Schedule(root_id);
    } else {
      std::lock_guard lock(mu_);
      schedule_retry_.insert(root_id);
    }
    workers_.Done();
  });
}

void Service::Impl::StopTaskTurn(const Task& task) {
  auto* stopper = Capability<TaskExecutionStopper>();
  if (stopper == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    workers_.Add(1);
  }
  Spawn([this, stopper, task] {
    if (auto st = stopper->StopTaskExecution(base::Background(), task); !st) {
      base::Logf("[kanban] task.stop.error root=%s task=%s err=%v", task.root_id, task.id,
                 st.error());
    }
    workers_.Done();
  });
}

void Service::Impl::StopExecution(const Task& task, bool turn_running) {
  {
    std::lock_guard lock(mu_);
    if (auto it = execution_cancels_.find(ExecutionKey(task.root_id, task.id));
        it != execution_cancels_.end()) {
      it->second();
    }
  }
  if (turn_running) StopTaskTurn(task);
}

base::Result<TaskDetail> Service::Impl::RunNow(const base::Context& ctx, const TaskMoveRequest& r) {
  base::Result<TaskDetail> out;
  Task task;
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(r.root_id));
    VELNOR_ASSIGN_OR_RETURN(task, store->GetTask(ctx, r.task_id));
    if (IsFinalTaskStatus(task.status)) return store->GetDetail(ctx, task.id);
    if (task.status != kStatusQueued) return base::Unexpected(kErrNotQueued);
    if (!task.group_id.empty() && !ManagedReady(ctx, store, task)) {
      return base::Unexpected(kErrManagedNotReady);
    }
    if (task.scheduler_admitted) {
      out = store->GetDetail(ctx, task.id);
    } else {
      auto tmpl = ExecutionTemplate(task);
      if (!tmpl) {
        (void)RecordTaskError(ctx, store, "", tmpl.error().Message(), task);
        return base::Unexpected(tmpl.error());
      }
      VELNOR_RETURN_IF_ERROR(AdmitTask(ctx, store, task, *tmpl));
      (void)store->AddEvent(
          ctx, NewEvent(task.id, "", "run_now",
                        internal::EventPayload({{"reason", base::Trimmed(r.reason)}}), Now()));
      out = store->GetDetail(ctx, task.id);
    }
  }
  if (out) RunTask(task.root_id, task.id);
  return out;
}

}  // namespace velnor::kanban
