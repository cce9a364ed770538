// The task board service: its lifecycle (runner, loop, close), the per-root databases opened on
// first use, the template operations with the rules that protect running work, and the thin
// public surface over the inner workings.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

const base::Error kErrRootIDRequired = base::NewError("root_id required");
const base::Error kErrServiceClosed = base::NewError("task service is closed");
const base::Error kErrNoRootProvider = base::NewError("root provider not configured");

// Start falls back to this when the tick in the options is zero or negative.
constexpr base::Duration kDefaultTick = std::chrono::seconds(5);

}  // namespace

// A const at namespace scope is local to its file unless an earlier declaration says extern, as
// service.h does for this one. Code elsewhere that refers to it needs that declaration and this
// definition to stay in step.
const base::Error kErrStopTaskExecution = base::NewError("stop task execution");
const base::Error kErrStageTurnCancelled = base::NewError("stage turn cancelled");
const base::Error kErrNoRunner = base::NewError("task runner not configured");
const base::Error kErrNoTemplateStore = base::NewError("template store not configured");
const base::Error kErrInvalidBranchMode = base::NewError("invalid branch mode");
const base::Error kErrExistingBranchRequired = base::NewError("existing branch name required");
const base::Error kErrChildInputRequired = base::NewError("child input required");
const base::Error kErrFirstStageUser = base::NewError("task template first stage must be user");
const base::Error kErrReasonRequired = base::NewError("reason required");
const base::Error kErrCurrentOutOfRange = base::NewError("current stage out of range");
const base::Error kErrGroupTerminal = base::NewError("group is terminal");
const base::Error kErrTaskGroupTerminal = base::NewError("task group is terminal");

// Construction opens no database and starts no thread. It makes run_ctx_, the context that Stop
// and Close cancel to end the service's work.
Service::Impl::Impl(TemplateStore* templates, RootProvider* roots, ServiceOptions opts)
    : templates_(templates), roots_(roots), opts_(std::move(opts)) {
  std::tie(run_ctx_, cancel_) = base::WithCancel(base::Background());
}

void Service::Impl::SetRunner(Runner* runner) {
  std::lock_guard lock(mu_);
  runner_.store(runner);
}

// The caller must have counted the work on workers_ beforehand. Once fn is accepted, giving that
// count back is no longer done here, so fn's side has to do it, or Close would wait on workers_
// forever.
void Service::Impl::Spawn(std::function<void()> fn) {
  // Refused once Close has joined the threads: the count the caller took is given back.
  if (!threads_.Go(std::move(fn))) workers_.Done();
}

void Service::Impl::Start(const base::Context& ctx) {
  // A tick of 0 or of minus one second becomes 5 s, while one of 200 ms is kept.
  const base::Duration tick = opts_.tick > base::Duration::zero() ? opts_.tick : kDefaultTick;
  {
    std::lock_guard lock(mu_);
    // A further Start has no effect and its ctx is ignored. This holds even after the loop has
    // ended, because a finished thread stays joinable until it is joined.
    if (closed_ || loop_.joinable()) return;
  }
  // The loop wakes for a tick, for the end of ctx, or for Close.
  auto [loop_ctx, loop_cancel] = base::WithCancel(ctx);
  // loop_ctx descends from the caller's ctx alone, so this registration ties it to run_ctx_ as
  // well. Through it Stop also ends the loop, since Stop cancels run_ctx_ too.
  auto stop = std::make_shared<base::Context::Registration>(
      run_ctx_.OnDone([loop_cancel] { loop_cancel(); }));
  // The thread keeps both contexts: loop_ctx tells it when to end, and ctx tells it afterwards
  // which side ended it.
  loop_ = std::jthread([this, ctx, loop_ctx, tick, stop] {
    auto pass = [this] {
      if (roots_ != nullptr) {
        for (const fs::RootInfo& root : roots_->ListRoots()) Schedule(root.id, /*forced=*/false);
      }
    };
    base::Ticker::Run(loop_ctx, tick, pass, {.run_at_once = true});
    stop->Stop();
    // When the caller's ctx ended, the loop closes the service itself, on its own thread. After a
    // plain Stop, ctx is still live, so the loop just ends and the databases stay open until
    // someone calls Close.
    if (ctx.Done()) Close();
  });
}

// The flag is set before the cancel and under the same lock, so work that notices the cancel and
// then takes mu_ finds stopping_ already true. closed_ stays false, so StoreOf still answers and
// turns that are ending can be recorded.
void Service::Impl::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cancel_();
}

// The first caller does the work in a fixed order: refuse new use, cancel, wait for workers and
// threads, then close the databases. The waiting happens without mu_, because a worker that calls
// StoreOf needs that lock to finish.
void Service::Impl::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      // A second Close waits for the first, so that whoever closes the service knows it closed;
      // only the loop, which the first may be joining, does not wait for it.
      if (loop_.get_id() != std::this_thread::get_id()) {
        // Suppose another thread is in Close and has reached the join of the loop. If the loop's
        // own call waited here for close_done_, each would wait for the other and neither would
        // end.
        close_cv_.wait(lock, [&] { return close_done_; });
      }
      return;
    }
    // From here StoreOf refuses, so stores_ gains no entry while the shutdown runs.
    closed_ = true;
    cancel_();
  }
  // Workers may hold plain TaskStore pointers, so they have to be finished before the stores are
  // closed below.
  workers_.Wait();
  threads_.Close();
  // A thread cannot join itself. When the loop called Close, loop_ stays joinable and is joined by
  // the jthread's destructor when Impl is destroyed.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  {
    std::lock_guard lock(mu_);
    // A failed close is ignored so that the remaining stores are still closed. The entries stay in
    // the map, so the store objects live as long as Impl does.
    for (auto& [id, store] : stores_) (void)store->Close();
    close_done_ = true;
  }
  close_cv_.notify_all();
}

// Returns the root's store, opening it on first use. stores_ keeps ownership, so callers must not
// delete the pointer or keep it beyond the service. mu_ must not be held by the caller, as it is
// taken here; it stays held through opening and recovery, so two first callers cannot open the
// same database twice.
base::Result<TaskStore*> Service::Impl::StoreOf(const std::string& root_id_in) {
  // " r1 " and "r1" lead to the same store, and an id of blanks counts as missing.
  std::string root_id(base::TrimSpace(root_id_in));
  if (root_id.empty()) return base::Unexpected(kErrRootIDRequired);
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(kErrServiceClosed);
  // A root that is already open is answered without asking the provider again.
  if (auto it = stores_.find(root_id); it != stores_.end()) return it->second.get();
  if (roots_ == nullptr) return base::Unexpected(kErrNoRootProvider);
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, roots_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<TaskStore> store, NewTaskStore(root, opts_.store));
  // Recovery runs before the store enters the map, so no caller sees tasks still marked as running
  // by a dead process, and work started by this process is never mistaken for interrupted work. On
  // failure nothing is kept, and the next call opens and recovers afresh.
  if (auto st = RecoverManaged(store.get()); !st) {
    (void)store->Close();
    return base::Unexpected(st.error());
  }
  TaskStore* out = store.get();
  stores_[root_id] = std::move(store);
  return out;
}

// Work that died with an earlier process. A group whose parent session was in a group turn is
// blocked, and every admitted task of a group fails with an event addressed to its group; a
// cancelled one only lets go of its admission. An ungrouped task that was running gives its slot
// back: one whose agent turn was cut off is paused with that run failed and an event that says
// so, for the user to resume or move; one between turns goes back to the queue.
base::Status Service::Impl::RecoverManaged(TaskStore* store) {
  // Recovery needs direct SQL, so a store of another kind is accepted as it is.
  auto* sql = dynamic_cast<internal::SqliteTaskStore*>(store);
  if (sql == nullptr) return {};
  const base::Context ctx = base::Background();
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [](sqlite::Db* db) {
    return db->Exec(
        "UPDATE task_groups SET status='blocked',block_reason='execution_interrupted: inspect "
        "parent session then resume' WHERE status='coordinating'");
  }));
  // The list is read in full first, then each task is written separately. If one write fails, the
  // tasks already settled have lost their admission, so a later attempt skips them and goes on
  // with the rest.
  std::vector<Task> tasks;
  VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(tasks, internal::AdmittedTasksOn(db));
    return {};
  }));
  for (Task t : tasks) {
    if (!t.scheduler_admitted) continue;
    const bool grouped = !t.group_id.empty();
    // An ungrouped task that is admitted but not running, for example a paused one, is left
    // untouched and keeps its admission.
    if (!grouped && t.status != kStatusRunning) continue;
    const base::Time now = Now();
    auto run = store->LatestStageRun(ctx, t.id, t.current_stage_index);
    // With no latest run to be had, the task counts as being between turns.
    const bool cut_off = run && run->status == kStatusRunning;
    // The stage index is not changed. An ungrouped task at stage 2 whose latest run has finished
    // becomes queued, still at stage 2, and needs no event.
    if (!grouped && !cut_off) {
      t.scheduler_admitted = false;
      t.updated_at = now;
      t.status = std::string(kStatusQueued);
      VELNOR_RETURN_IF_ERROR(store->UpdateTask(ctx, t));
      continue;
    }
    // A grouped task gets here even between turns, then with an empty run id; its event names no
    // run in either case. An ungrouped one gets here only with a run that was cut off.
    VELNOR_RETURN_IF_ERROR(WriteInterrupted(ctx, store, t, cut_off ? run->id : "", now));
  }
  return {};
}

// Settles one interrupted task on its own copy of the record. The task, its runs and its event are
// written in a single transaction, so another failure midway cannot leave a released slot beside a
// run still marked as running.
base::Status Service::Impl::WriteInterrupted(const base::Context& ctx, TaskStore* store, Task t,
                                             const std::string& run_id, base::Time now) {
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  t.scheduler_admitted = false;
  t.updated_at = now;
  if (t.status == kStatusCancelled) {
    // Cancelled already: it only lets go of its slot, and its turn's run ends cancelled.
    return sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
      VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, t));
      return db->Exec(
          "UPDATE stage_runs SET status='cancelled',finished_at=? WHERE task_id=? AND "
          "status='running'",
          {internal::TimeText(now), t.id});
    });
  }
  TaskEvent ev;
  if (!t.group_id.empty()) {
    t.status = std::string(kStatusFail);
    t.block_reason =
        "execution_interrupted: inspect the existing session, then send instructions with "
        "-to-task";
    ev = NewEvent(t.id, "", "execution_interrupted",
                  internal::EventPayload({{"message", t.block_reason}}), now);
    // Despite the field's name, this holds a group id, which is how the event reaches the group.
    ev.receiver_task_id = t.group_id;
  } else {
    // Here the explanation goes into the event alone; block_reason keeps whatever it held.
    t.status = std::string(kStatusPaused);
    ev = NewEvent(t.id, run_id, "execution_interrupted",
                  internal::EventPayload(
                      {{"message",
                        "execution_interrupted: inspect the existing session, then resume or "
                        "move the task"}}),
                  now);
  }
  VELNOR_RETURN_IF_ERROR(sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_RETURN_IF_ERROR(internal::UpdateTaskCore(db, t));
    // This covers all of the task's running runs, not just the latest. For a task between turns it
    // matches no row, which is not an error.
    VELNOR_RETURN_IF_ERROR(
        db->Exec("UPDATE stage_runs SET status='fail',finished_at=? WHERE task_id=? AND "
                 "status='running'",
                 {internal::TimeText(now), t.id}));
    return internal::InsertTaskEvent(db, ev);
  }));
  // Logged after the commit, so the line appears only for a recovery that was really stored.
  base::Logf("[kanban] interrupted execution requires recovery task=%s", t.id);
  return {};
}

// Builds the event in memory; the caller inserts it. The time is passed in so that the event and
// the rows written with it carry the same moment.
TaskEvent Service::Impl::NewEvent(const std::string& task_id, const std::string& run_id,
                                  const std::string& type, const std::string& payload,
                                  base::Time now) const {
  return TaskEvent{.id = NewID("event"),
                   .task_id = task_id,
                   .stage_run_id = run_id,
                   .type = type,
                   .payload = payload,
                   .created_at = now};
}

void Service::Impl::Announce(const base::Context& ctx, TaskStore* store,
                             const std::string& task_id) {
  (void)Changed(ctx, store, task_id);
}

// ---- the public surface ----

Service::Service(TemplateStore* templates, RootProvider* roots, ServiceOptions opts)
    : impl_(std::make_unique<Impl>(templates, roots, std::move(opts))) {}

// Closing first makes sure no worker still uses Impl when its members are destroyed. After an
// earlier explicit Close this returns without repeating the work.
Service::~Service() { impl_->Close(); }

void Service::SetRunner(Runner* runner) { impl_->SetRunner(runner); }
void Service::Start(const base::Context& ctx) { impl_->Start(ctx); }
void Service::Stop() { impl_->Stop(); }
void Service::Close() { impl_->Close(); }
base::Status Service::WaitIdle(const base::Context& ctx) { return impl_->WaitIdle(ctx); }
TemplateStore* Service::Templates() { return impl_->templates_; }
// The three counters are loaded one after another, so while passes are running they may not belong
// to the same instant.
Service::SchedulerStats Service::Stats() const {
  return {.passes = impl_->passes_.load(),
          .task_reads = impl_->task_reads_.load(),
          .admissions = impl_->admissions_.load()};
}

namespace {

// The counter reaches each database through StoreOf, so counting may open a root and run its
// recovery. It holds a bare pointer to Impl and must not outlive it, nor be called with mu_ held.
UnfinishedTaskCounter CounterOf(Service::Impl* impl) {
  return CountUnfinishedInRoots(
      impl->roots_,
      [impl](const base::Context&, const std::string& root_id) { return impl->StoreOf(root_id); });
}

}  // namespace

base::Result<std::vector<StageTemplate>> Service::ListStageTemplates(const base::Context&) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  return impl_->templates_->ListStageTemplates();
}
base::Result<StageTemplate> Service::SaveStageTemplate(const base::Context&,
                                                       const StageTemplate& t) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  return impl_->templates_->SaveStageTemplate(t);
}
base::Status Service::DeleteStageTemplate(const base::Context&, std::string_view id) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  return impl_->templates_->DeleteStageTemplate(id);
}
base::Result<std::vector<TaskTemplate>> Service::ListTaskTemplates(const base::Context&) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  return impl_->templates_->ListTaskTemplates();
}
base::Result<TaskTemplate> Service::SaveTaskTemplate(const base::Context& ctx,
                                                     const TaskTemplate& t) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  // The save goes through the checked helper, not straight to the store, so that unfinished tasks
  // in the roots can be counted before the template changes.
  return SaveTaskTemplateChecked(ctx, impl_->templates_, CounterOf(impl_.get()), t);
}
base::Status Service::DeleteTaskTemplate(const base::Context& ctx, std::string_view id) {
  if (impl_->templates_ == nullptr) return base::Unexpected(kErrNoTemplateStore);
  return DeleteTaskTemplateChecked(ctx, impl_->templates_, CounterOf(impl_.get()), id);
}
base::Result<TaskTemplate> Service::TaskExecutionTemplate(const Task& task) {
  return impl_->ExecutionTemplate(task);
}

base::Result<TaskDetail> Service::CreateTask(const base::Context& ctx, const CreateTaskInput& in) {
  return impl_->CreateTask(ctx, in);
}
base::Result<TaskDetail> Service::GetTask(const base::Context& ctx, const std::string& root_id,
                                          const std::string& task_id) {
  // Even a plain read can be the first use of a root, and then it opens and recovers the database
  // before answering.
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, impl_->StoreOf(root_id));
  return store->GetDetail(ctx, task_id);
}
base::Result<std::vector<TaskDetail>> Service::ListTaskDetails(const base::Context& ctx,
                                                               const std::string& root_id,
                                                               const TaskListFilter& filter) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, impl_->StoreOf(root_id));
  return store->ListTaskDetails(ctx, filter);
}
base::Result<std::vector<TaskListItem>> Service::ListTaskItems(const base::Context& ctx,
                                                               const std::string& root_id,
                                                               const TaskListFilter& filter) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, impl_->StoreOf(root_id));
  return store->ListTaskItems(ctx, filter);
}
base::Result<TaskDetail> Service::UpdateCurrentInput(const base::Context& ctx,
                                                     const UpdateTaskInput& in) {
  return impl_->UpdateCurrentInput(ctx, in);
}
base::Result<std::vector<TaskEvent>> Service::Messages(const base::Context& ctx,
                                                       const std::string& root_id,
                                                       const std::string& task_id) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, impl_->StoreOf(root_id));
  return store->Messages(ctx, task_id);
}

// Next and Prev share one path and differ only in the sign of the step.
base::Result<TaskDetail> Service::Next(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->Relative(ctx, r, +1);
}
base::Result<TaskDetail> Service::Prev(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->Relative(ctx, r, -1);
}
base::Result<TaskDetail> Service::Jump(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->Jump(ctx, r);
}
// Pause, Resume, Fail and Cancel share StatusChange and are told apart by this word alone, so it
// must match what StatusChange expects.
base::Result<TaskDetail> Service::Pause(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->StatusChange(ctx, r, "pause");
}
base::Result<TaskDetail> Service::Resume(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->StatusChange(ctx, r, "resume");
}
base::Result<TaskDetail> Service::Fail(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->StatusChange(ctx, r, "fail");
}
base::Result<TaskDetail> Service::Cancel(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->StatusChange(ctx, r, "cancel");
}
base::Result<TaskDetail> Service::Complete(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->Complete(ctx, r);
}
base::Result<TaskDetail> Service::RunNow(const base::Context& ctx, const TaskMoveRequest& r) {
  return impl_->RunNow(ctx, r);
}

base::Result<TaskDetail> Service::UpdateTaskAuxFlags(const base::Context& ctx,
                                                     const std::string& root_id,
                                                     const std::string& task_id,
                                                     const std::string& event_type,
                                                     const TaskAuxFlagsPatch& patch) {
  return impl_->UpdateTaskAuxFlags(ctx, root_id, task_id, event_type, patch);
}

base::Result<std::vector<std::string>> Service::DeleteSessionGroups(
    const base::Context& ctx, const std::string& root_id,
    const std::vector<std::string>& session_keys) {
  return impl_->DeleteSessionGroups(ctx, root_id, session_keys);
}

void Service::Schedule(const std::string& root_id) { impl_->Schedule(root_id); }

std::unique_ptr<Service> NewService(TemplateStore* templates, RootProvider* roots,
                                    ServiceOptions opts) {
  return std::make_unique<Service>(templates, roots, std::move(opts));
}

}  // namespace velnor::kanban
