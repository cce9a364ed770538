// Task groups: creating and listing them, the group view, the group operations with their
// plan-version checks, the shared project context, the acceptance condition, and the
// announcements of changed groups and tasks.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {

namespace {

const base::Error kErrSessionKeyRequired = base::NewError("parent session_key required");
const base::Error kErrNoGroupRunner = base::NewError("session orchestration runner unavailable");
const base::Error kErrContextChanged =
    base::NewError("task group changed; reload before saving shared context");
const base::Error kErrPlanVersionRequired = base::NewError("current plan_version required");
const base::Error kErrEmptyGroup = base::NewError("cannot publish empty group");
const base::Error kErrCompleteRequires =
    base::NewError("current plan_version and acceptance result required");
const base::Error kErrMessagesAwaiting = base::NewError(
    "group messages are awaiting automatic processing; wait for delivery to the parent "
    "conversation");
const base::Error kErrUnsupportedGroupOp = base::NewError("unsupported group operation");
const base::Error kErrNotAcceptable = base::NewError("published nonempty group required");

// A cancelled task counts as done whatever its other fields say. A successful one counts only if
// it is published, has no block reason and is no longer admitted by the scheduler, so success
// alone is not enough for acceptance.
bool EffectivelyComplete(const Task& t) {
  if (t.status == kStatusCancelled) return true;
  return t.published && t.status == kStatusSuccess && t.block_reason.empty() &&
         !t.scheduler_admitted;
}

// Only success and cancelled end a group. Paused, coordinating and active groups still accept
// operations and context edits.
bool GroupTerminal(const TaskGroup& g) {
  return g.status == kStatusSuccess || g.status == kStatusCancelled;
}

}  // namespace

// completed and execution_id are left out when false or empty, but plan_version is written even
// when unset, as null. A message "ok" with nothing else gives message "ok" and plan_version null.
std::string ManagedPayload(const ManagedInput& in, const std::string& execution_id) {
  boost::json::object obj{{"message", in.message}};
  if (in.completed) obj["completed"] = true;
  if (in.plan_version) {
    obj["plan_version"] = *in.plan_version;
  } else {
    obj["plan_version"] = nullptr;
  }
  if (!execution_id.empty()) obj["execution_id"] = execution_id;
  return internal::EventPayload(obj);
}

// The group must be published and have at least one task, so an empty group cannot pass just
// because no task fails the loop. The first task that is not effectively complete is named by its
// number and ends the check.
base::Status GroupAcceptable(const GroupGraph& graph) {
  if (!graph.group.published || graph.tasks.empty()) return base::Unexpected(kErrNotAcceptable);
  for (const TaskDetail& d : graph.tasks) {
    if (EffectivelyComplete(d.task)) continue;
    return base::Unexpected(
        base::Errorf("task #%d is not effectively complete", d.task.task_number));
  }
  return {};
}

// The notifier is an optional capability. Without one the announcement is skipped silently, and
// the stored change stands.
void Service::Impl::AnnounceGroup(const TaskGroup& g) {
  if (auto* notifier = Capability<GroupUpdatedNotifier>()) notifier->GroupUpdated(g);
}

// Re-reads the group so that listeners get its stored state. An empty id is a no-op, and a failed
// read is dropped because there is no result to carry it.
void Service::Impl::TaskGroupChanged(const base::Context& ctx, TaskStore* store,
                                     const std::string& group_id) {
  if (group_id.empty()) return;
  auto g = store->GetGroup(ctx, group_id);
  if (g) AnnounceGroup(*g);
}

// Loads the task again after a write and hands that fresh detail to the runner, if there is one.
// If the read fails, the runner is not told and the error goes back to the caller.
base::Result<TaskDetail> Service::Impl::Changed(const base::Context& ctx, TaskStore* store,
                                                const std::string& task_id) {
  auto detail = store->GetDetail(ctx, task_id);
  if (detail) {
    if (Runner* r = runner()) r->TaskUpdated(detail->task.root_id, *detail);
  }
  return detail;
}

base::Result<std::vector<TaskGroup>> Service::Impl::ListGroups(const base::Context& ctx,
                                                               const std::string& root_id) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  std::vector<TaskGroup> out;
  VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(out, internal::ListGroupsOn(db));
    return {};
  }));
  return out;
}

// Takes only root_id, session_key, title and project_context from the input. The id, status,
// version and times are set here, so values the caller puts in those fields are ignored.
base::Result<TaskGroup> Service::Impl::CreateGroup(const base::Context& ctx, const TaskGroup& in) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  // A key of blanks only is refused, but the key is validated and stored as given, not trimmed.
  if (base::Trimmed(in.session_key).empty()) return base::Unexpected(kErrSessionKeyRequired);
  auto* gr = Capability<GroupRunner>();
  if (gr == nullptr) return base::Unexpected(kErrNoGroupRunner);
  // The session is checked before anything is written, so a rejected session leaves no group
  // behind.
  VELNOR_RETURN_IF_ERROR(gr->ValidateGroupSession(ctx, in.root_id, in.session_key));
  const base::Time now = Now();
  TaskGroup g{.id = NewID("group"),
              .root_id = in.root_id,
              .session_key = in.session_key,
              .title = in.title,
              .project_context = in.project_context,
              .published = false,
              .plan_version = 0,
              .status = "active",
              .block_reason = "",
              .created_at = now,
              .updated_at = now};
  // The group is announced only after the transaction succeeds, so listeners do not hear of a
  // group that was not stored.
  VELNOR_RETURN_IF_ERROR(
      sql->WithTx(ctx, [&](sqlite::Db* db) { return internal::SaveGroup(db, g); }));
  AnnounceGroup(g);
  return g;
}

// Builds the view in steps: the group, its member tasks, the full detail of each, then the group's
// inbox. Any failing step fails the whole call, so callers do not get a partial graph. GroupAction
// bases its checks on this result.
base::Result<GroupGraph> Service::Impl::ReadGroupGraph(const base::Context& ctx, TaskStore* store,
                                                       const std::string& group_id) {
  GroupGraph graph;
  VELNOR_ASSIGN_OR_RETURN(graph.group, store->GetGroup(ctx, group_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  std::vector<Task> members;
  VELNOR_RETURN_IF_ERROR(sql->WithRead(ctx, [&](sqlite::Db* db) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(members, internal::GroupTasksOn(db, graph.group.id));
    return {};
  }));
  for (const Task& t : members) {
    VELNOR_ASSIGN_OR_RETURN(TaskDetail d, store->GetDetail(ctx, t.id));
    // Prompts and events are cleared only in this copy of the detail; the store is not written.
    for (StageRun& r : d.stage_runs) r.rendered_prompt.clear();
    d.events.clear();
    // Each task gets an entry, even with no dependencies: if B depends on A, the edges are A with
    // an empty list and B with A. This must come before the move below, which empties d.
    graph.edges[d.task.id] = d.task.depends_on;
    graph.tasks.push_back(std::move(d));
  }
  VELNOR_ASSIGN_OR_RETURN(graph.messages, store->Inbox(ctx, graph.group.id));
  return graph;
}

base::Result<GroupGraph> Service::Impl::GetGroupGraph(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& group_id) {
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(GroupGraph graph, ReadGroupGraph(ctx, store, group_id));
  // History is added only in this view. The checks in GroupAction use the inbox messages and do
  // without it.
  VELNOR_ASSIGN_OR_RETURN(graph.message_history, store->GroupMessageHistory(ctx, graph.group));
  return graph;
}

// Works in two phases. Under op_mu_ it checks the operation, stores the group with its event, and
// announces the result; for a cancel it then releases the lock and cancels the member tasks. An
// error that goes through fail also fills state, while a failed store lookup or graph read returns
// before state is touched.
base::Result<TaskGroup> Service::Impl::GroupAction(const base::Context& ctx,
                                                   const std::string& root_id,
                                                   const std::string& group_id,
                                                   const std::string& op_name,
                                                   const ManagedInput& in, TaskGroup* state) {
  TaskGroup g;
  // g is captured by reference, so state receives the group as it stands when fail is called.
  auto fail = [&](const base::Error& err) -> base::Result<TaskGroup> {
    if (state != nullptr) *state = g;
    return base::Unexpected(err);
  };
  {
    std::lock_guard op(op_mu_);
    VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
    VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
    VELNOR_ASSIGN_OR_RETURN(GroupGraph graph, ReadGroupGraph(ctx, store, group_id));
    g = graph.group;
    // This comes before the check for a repeated cancel, so repeating a cancel needs a reason too.
    if (op_name == "cancel" && base::Trimmed(in.message).empty()) return fail(kErrReasonRequired);
    // A group that is already cancelled skips the write, the event and the announcement, and goes
    // straight to its unfinished tasks. Without this case the terminal check below would refuse
    // the retry.
    const bool again = op_name == "cancel" && g.status == kStatusCancelled;
    if (!again) {
      if (GroupTerminal(g)) return fail(kErrGroupTerminal);
      const base::Time now = Now();
      // The event is only built here, for example "group_pause" for a pause. It is stored inside
      // the transaction below, so a refused operation leaves no event.
      TaskEvent ev = NewEvent(g.id, "", "group_" + op_name, ManagedPayload(in), now);
      const bool plan_op = op_name == "publish" || op_name == "approve-plan";
      if (op_name == "pause") {
        g.status = "paused";
      } else if (op_name == "resume") {
        g.status = "active";
        g.block_reason.clear();
      } else if (op_name == "cancel") {
        g.status = std::string(kStatusCancelled);
      } else if (plan_op) {
        // The caller must name the version it has seen. With the group at 4, a request carrying 3
        // or no version is refused, so a plan is not published on the strength of an outdated
        // view.
        if (!in.plan_version || *in.plan_version != g.plan_version) {
          return fail(kErrPlanVersionRequired);
        }
        if (graph.tasks.empty()) return fail(kErrEmptyGroup);
        if (auto st = ValidateDAG(graph.edges); !st) return fail(st.error());
        // A publish on an unpublished group only marks it as waiting for approval; published stays
        // false and no task is released. An approve-plan, or a publish on a group already
        // published, takes the other branch.
        if (op_name == "publish" && !g.published) {
          g.block_reason = "publish_approval";
        } else {
          g.published = true;
          g.block_reason.clear();
        }
      } else if (op_name == "complete") {
        // The message serves as the acceptance result, so blank text is refused just like a stale
        // version.
        if (!in.plan_version || *in.plan_version != g.plan_version ||
            base::Trimmed(in.message).empty()) {
          return fail(kErrCompleteRequires);
        }
        if (auto st = GroupAcceptable(graph); !st) return fail(st.error());
        if (!graph.messages.empty()) {
          // Pending messages block completion unless the group is coordinating and each message
          // already carries a stage_run_id. A single message without one turns claimed to false.
          bool claimed = g.status == "coordinating";
          for (const TaskEvent& m : graph.messages) claimed = claimed && !m.stage_run_id.empty();
          if (!claimed) return fail(kErrMessagesAwaiting);
        }
        g.status = std::string(kStatusSuccess);
      } else {
        return fail(kErrUnsupportedGroupOp);
      }
      g.updated_at = now;
      // The task release, the group row and the event share one transaction, so they are stored
      // together or not at all.
      auto written = sql->WithTx(ctx, [&](sqlite::Db* db) -> base::Status {
        // Tests the new value of published, so a first publish that only awaits approval releases
        // nothing. Tasks already published keep their status, and finished ones are not reopened
        // as pending.
        if (plan_op && g.published) {
          VELNOR_RETURN_IF_ERROR(
              db->Exec("UPDATE tasks SET published=1,status=?,updated_at=? WHERE group_id=? AND "
                       "published=0 AND status NOT IN ('success','cancelled')",
                       {std::string(kStatusPending), internal::TimeText(now), g.id}));
        }
        VELNOR_RETURN_IF_ERROR(internal::SaveGroup(db, g));
        return internal::InsertTaskEvent(db, ev);
      });
      if (!written) return fail(written.error());
      AnnounceGroup(g);
      // The change is already committed, so a failed notification is ignored rather than reported
      // as a failed operation.
      for (const TaskDetail& d : graph.tasks) (void)Changed(ctx, store, d.task.id);
      Schedule(store->Root().id);
    }
  }
  if (state != nullptr) *state = g;
  if (op_name != "cancel") return g;
  // The tasks are cancelled one by one, each under the operation lock of its own. A task that
  // cannot be cancelled does not keep the others running: every one is tried, and the errors are
  // returned together (a repeated cancel tries the unfinished ones again).
  VELNOR_ASSIGN_OR_RETURN(GroupGraph after, GetGroupGraph(ctx, root_id, group_id));
  std::vector<base::Error> errs;
  for (const TaskDetail& d : after.tasks) {
    const std::string& s = d.task.status;
    // Failed tasks are skipped as well, although EffectivelyComplete does not count them as done.
    if (s == kStatusFail || s == kStatusSuccess || s == kStatusCancelled) continue;
    auto done = ManagedAction(ctx, root_id, d.task.id, "cancel", {.message = in.message});
    if (!done) errs.push_back(done.error());
  }
  // The group's own cancellation is already stored at this point; the joined errors concern its
  // tasks only.
  if (!errs.empty()) return fail(base::Join(errs));
  return g;
}

// Saves new shared context under the same version rule as the plan operations. The version is
// compared before the text, so a stale caller is refused even when its text matches.
base::Result<TaskGroup> Service::Impl::UpdateGroupContext(const base::Context& ctx,
                                                          const std::string& root_id,
                                                          const std::string& group_id,
                                                          const std::string& text,
                                                          int64_t plan_version) {
  std::lock_guard op(op_mu_);
  VELNOR_ASSIGN_OR_RETURN(TaskStore * store, StoreOf(root_id));
  VELNOR_ASSIGN_OR_RETURN(internal::SqliteTaskStore * sql, internal::AsSql(store));
  VELNOR_ASSIGN_OR_RETURN(TaskGroup g, store->GetGroup(ctx, group_id));
  if (GroupTerminal(g)) return base::Unexpected(kErrTaskGroupTerminal);
  if (plan_version != g.plan_version) return base::Unexpected(kErrContextChanged);
  // Unchanged text returns early, with no version bump, write or announcement, so versions held by
  // others stay valid.
  if (text == g.project_context) return g;
  g.project_context = text;
  // A change from 4 to 5 makes later publish, approve-plan or complete requests that still carry 4
  // fail. The caller needs the version in the returned group for its next step.
  g.plan_version += 1;
  g.updated_at = Now();
  VELNOR_RETURN_IF_ERROR(sql->Exec(
      ctx, "UPDATE task_groups SET project_context=?,plan_version=?,updated_at=? WHERE id=?",
      {g.project_context, g.plan_version, internal::TimeText(g.updated_at), g.id}));
  AnnounceGroup(g);
  return g;
}

// ---- the public surface ----

base::Result<std::vector<TaskGroup>> Service::ListGroups(const base::Context& ctx,
                                                         const std::string& root_id) {
  return impl_->ListGroups(ctx, root_id);
}
base::Result<TaskGroup> Service::CreateGroup(const base::Context& ctx, const TaskGroup& group) {
  return impl_->CreateGroup(ctx, group);
}
base::Result<GroupGraph> Service::GetGroupGraph(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& group_id) {
  return impl_->GetGroupGraph(ctx, root_id, group_id);
}
// state may be null. Otherwise it lets the caller see the group even when the result is an error.
base::Result<TaskGroup> Service::GroupAction(const base::Context& ctx, const std::string& root_id,
                                             const std::string& group_id, const std::string& op,
                                             const ManagedInput& in, TaskGroup* state) {
  return impl_->GroupAction(ctx, root_id, group_id, op, in, state);
}
base::Result<TaskGroup> Service::UpdateGroupContext(const base::Context& ctx,
                                                    const std::string& root_id,
                                                    const std::string& group_id,
                                                    const std::string& project_context,
                                                    int64_t plan_version) {
  return impl_->UpdateGroupContext(ctx, root_id, group_id, project_context, plan_version);
}
// Acts on a single task. Cancelling a group uses the same implementation for each unfinished
// member, passing the group's reason on as the message.
base::Result<TaskDetail> Service::ManagedAction(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& task_id, const std::string& op,
                                                const ManagedInput& in) {
  return impl_->ManagedAction(ctx, root_id, task_id, op, in);
}
base::Result<TaskDetail> Service::PatchTask(const base::Context& ctx, const std::string& root_id,
                                            const std::string& task_id, const TaskPatch& patch) {
  return impl_->PatchTask(ctx, root_id, task_id, patch);
}
base::Status Service::DeleteTask(const base::Context& ctx, const std::string& root_id,
                                 const std::string& task_id) {
  return impl_->DeleteTask(ctx, root_id, task_id);
}
base::Result<GroupGraph> Service::CreateGroupTasks(const base::Context& ctx,
                                                   const std::string& root_id,
                                                   const std::string& group_id,
                                                   const std::vector<ChildPlanItem>& items) {
  return impl_->CreateGroupTasks(ctx, root_id, group_id, items);
}

}  // namespace velnor::kanban
