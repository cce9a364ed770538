// The routes of task orchestration: task groups (list, create, read, plans and operations, the
// shared context), the orchestration operations of one task and its read resources, each a call
// of the task board.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/tasks/task_routes.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::api {
namespace {

// 4 << 20 is 4,194,304. DecodeBody and the creation branch of HandleTaskGroups both pass this
// limit, so each body read in these handlers is held to the same size.
constexpr uint64_t kGroupBodyLimit = 4 << 20;

// One child task of a plan as the body carries it: the ref beside the creation keys.
struct PlanItemBody {
  // In the "plan" operation ref becomes ChildPlanItem.ref, while the other fields are copied into
  // the nested task.
  std::string ref;
  std::string group_id;
  std::vector<std::string> depends_on;
  std::string agent;
  std::string model;
  std::string root_id;
  std::string task_template_id;
  std::string input;
  bool create_worktree = false;
  std::string worktree_branch_mode;
  std::string worktree_branch;
};
// The strings are the JSON keys of the wire format, so renaming one changes what clients must
// send. A new creation key needs three edits: the struct, this list and the copy in
// HandleTaskGroupAction.
template <class V>
void Describe(V& v, PlanItemBody& r) {
  v.Field("ref", r.ref);
  v.Field("group_id", r.group_id);
  v.Field("depends_on", r.depends_on);
  v.Field("agent", r.agent);
  v.Field("model", r.model);
  v.Field("root_id", r.root_id);
  v.Field("task_template_id", r.task_template_id);
  v.Field("input", r.input);
  v.Field("create_worktree", r.create_worktree);
  v.Field("worktree_branch_mode", r.worktree_branch_mode);
  v.Field("worktree_branch", r.worktree_branch);
}

// The body of a group or task operation.
struct OperationBody {
  // Handed to the board as an argument of its own beside the path id, which is why Managed leaves
  // it out.
  std::string root_id;
  std::string message;
  bool completed = false;
  // Optional, so that an absent version stays distinct from a sent 0 when Managed passes it on.
  std::optional<int64_t> plan_version;
  // Read only by the "plan" operation of a group; Managed drops it for the others.
  std::vector<PlanItemBody> tasks;
};
template <class V>
void Describe(V& v, OperationBody& r) {
  v.Field("root_id", r.root_id);
  v.Field("message", r.message);
  v.Field("completed", r.completed);
  v.Field("plan_version", r.plan_version);
  v.Field("tasks", r.tasks);
}

// Both optionals are in fact required. They are optional here so that HandleTaskGroupContext can
// tell a missing key from an empty text or a version of 0.
struct ContextBody {
  std::string root_id;
  std::optional<std::string> project_context;
  std::optional<int64_t> plan_version;
};
template <class V>
void Describe(V& v, ContextBody& r) {
  v.Field("root_id", r.root_id);
  v.Field("project_context", r.project_context);
  v.Field("plan_version", r.plan_version);
}

// Reads the body as a JSON object under the size limit, then fills a default-built T through its
// Describe. Either step can fail, and the error goes back in the Result without a reply being
// written, so the caller must answer; the callers here use 400.
template <class T>
base::Result<T> DecodeBody(net::Request& req) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::object obj, ReadFirstBodyObject(req, kGroupBodyLimit));
  T out;
  VELNOR_RETURN_IF_ERROR(base::json::Decode(boost::json::value(std::move(obj)), &out));
  return out;
}

// Picks the part of the body that GroupAction and ManagedAction share. Designated initializers
// must follow the declaration order of ManagedInput, so reordering its fields breaks this line.
kanban::ManagedInput Managed(const OperationBody& b) {
  return {.message = b.message, .completed = b.completed, .plan_version = b.plan_version};
}

// Keeps the order of the input; no events give an empty array rather than null.
boost::json::array Events(const std::vector<kanban::TaskEvent>& events) {
  boost::json::array out;
  for (const kanban::TaskEvent& e : events) out.push_back(kanban::ToJson(e));
  return out;
}

}  // namespace

// The handlers are bound to this, so the GroupRoutes object must outlive the returned routes.
// Names in braces are what the handlers ask PathParam for and must match those strings.
std::vector<Route> GroupRoutes::Routes() {
  return {
      {"GET", "/api/task-groups", Bind(this, &GroupRoutes::HandleTaskGroups)},
      {"POST", "/api/task-groups", Bind(this, &GroupRoutes::HandleTaskGroups)},
      {"GET", "/api/task-groups/{id}", Bind(this, &GroupRoutes::HandleTaskGroup)},
      {"PATCH", "/api/task-groups/{id}/context", Bind(this, &GroupRoutes::HandleTaskGroupContext)},
      {"POST", "/api/task-groups/{id}/{operation}",
       Bind(this, &GroupRoutes::HandleTaskGroupAction)},
      {"POST", "/api/tasks/{id}/orchestration/{operation}",
       Bind(this, &GroupRoutes::HandleTaskOrchestration)},
      {"GET", "/api/tasks/{id}/read/{resource}", Bind(this, &GroupRoutes::HandleTaskRead)},
  };
}

void GroupRoutes::HandleTaskGroups(net::Request& req, net::Response& resp) {
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  // On null the handler returns without writing, because KanbanServiceOrRespond has then already
  // answered. The other handlers rely on the same contract.
  if (board == nullptr) return;
  if (req.method() == "GET") {
    auto groups = board->ListGroups(req.ctx(), req.Query("root"));
    if (!groups) return RespondError(resp, 400, groups.error());
    boost::json::array items;
    for (const kanban::TaskGroup& g : *groups) items.push_back(kanban::ToJson(g));
    return RespondJSON(resp, 200, boost::json::object{{"items", std::move(items)}});
  }
  // Only GET and POST are routed here, so what is left is a creation. The body is decoded straight
  // into a TaskGroup by kanban::FromJson, not through a Describe in this file.
  auto body = ReadFirstBodyObject(req, kGroupBodyLimit);
  if (!body) return RespondError(resp, 400, body.error());
  kanban::TaskGroup in;
  if (auto st = kanban::FromJson(boost::json::value(std::move(*body)), &in); !st) {
    return RespondError(resp, 400, st.error());
  }
  auto made = board->CreateGroup(req.ctx(), in);
  // A body that can't be read or decoded gives 400, while a refusal by the board gives 409. The
  // other writing handlers split their errors the same way.
  if (!made) return RespondError(resp, 409, made.error());
  RespondJSON(resp, 200, kanban::ToJson(*made));
}

void GroupRoutes::HandleTaskGroup(net::Request& req, net::Response& resp) {
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  if (board == nullptr) return;
  auto graph = board->GetGroupGraph(req.ctx(), req.Query("root"), req.PathParam("id"));
  if (!graph) return RespondError(resp, 400, graph.error());
  // The view only narrows the reply, since the whole graph is loaded first. An unrecognised or
  // missing view is no error and falls through to the full graph.
  const std::string view = req.Query("view");
  if (view == "context") {
    return RespondJSON(resp, 200,
                       boost::json::object{{"group_id", graph->group.id},
                                           {"project_context", graph->group.project_context},
                                           {"plan_version", graph->group.plan_version}});
  }
  if (view == "messages") {
    return RespondJSON(resp, 200, boost::json::object{{"events", Events(graph->messages)}});
  }
  RespondJSON(resp, 200, kanban::ToJson(*graph));
}

void GroupRoutes::HandleTaskGroupContext(net::Request& req, net::Response& resp) {
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  if (board == nullptr) return;
  auto body = DecodeBody<ContextBody>(req);
  if (!body) return RespondError(resp, 400, body.error());
  // Tests presence, not content: an empty project_context with plan_version 0 passes, while
  // leaving out either key gives 400. The check must stay ahead of the dereferences below.
  if (!body->project_context || !body->plan_version) {
    return RespondErrorText(resp, 400, "project_context and plan_version required");
  }
  auto g = board->UpdateGroupContext(req.ctx(), body->root_id, req.PathParam("id"),
                                     *body->project_context, *body->plan_version);
  if (!g) return RespondError(resp, 409, g.error());
  RespondJSON(resp, 200, kanban::ToJson(*g));
}

void GroupRoutes::HandleTaskGroupAction(net::Request& req, net::Response& resp) {
  const std::string op = req.PathParam("operation");
  // The first publication is the user's to approve, not the parent agent's command line.
  if (op == "approve-plan" && !req.Header("X-Velnor-Local-CLI-Token").empty()) {
    return RespondErrorText(resp, 403, "first publication requires user approval");
  }
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  if (board == nullptr) return;
  auto body = DecodeBody<OperationBody>(req);
  if (!body) return RespondError(resp, 400, body.error());
  const std::string id = req.PathParam("id");
  if (op == "plan") {
    // The graph itself is not used; the lookup makes an unreadable group answer 400 before any
    // task is created.
    auto before = board->GetGroupGraph(req.ctx(), body->root_id, id);
    if (!before) return RespondError(resp, 400, before.error());
    std::vector<kanban::ChildPlanItem> items;
    for (const PlanItemBody& t : body->tasks) {
      items.push_back({.ref = t.ref,
                       .task = {.group_id = t.group_id,
                                .depends_on = t.depends_on,
                                .agent = t.agent,
                                .model = t.model,
                                .root_id = t.root_id,
                                .task_template_id = t.task_template_id,
                                .input = t.input,
                                .create_worktree = t.create_worktree,
                                .worktree_branch_mode = t.worktree_branch_mode,
                                .worktree_branch = t.worktree_branch}});
    }
    auto planned = board->CreateGroupTasks(req.ctx(), body->root_id, id, items);
    if (!planned) return RespondError(resp, 409, planned.error());
    // Read again so that the reply shows the group as it stands after the creation.
    auto after = board->GetGroupGraph(req.ctx(), body->root_id, id);
    if (!after) return RespondError(resp, 400, after.error());
    return RespondJSON(resp, 200, kanban::ToJson(*after));
  }
  // Operations other than "plan" go to the board by name, unchecked here, so one it rejects gives
  // 409 rather than the 404 of HandleTaskOrchestration.
  auto g = board->GroupAction(req.ctx(), body->root_id, id, op, Managed(*body));
  if (!g) return RespondError(resp, 409, g.error());
  RespondJSON(resp, 200, kanban::ToJson(*g));
}

void GroupRoutes::HandleTaskOrchestration(net::Request& req, net::Response& resp) {
  const std::string op = req.PathParam("operation");
  // A closed list, checked before the board is fetched or the body read; a new task operation must
  // be added here to reach ManagedAction.
  if (op != "to-task" && op != "from-task" && op != "cancel") {
    return RespondErrorText(resp, 404, "unknown task operation");
  }
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  if (board == nullptr) return;
  auto body = DecodeBody<OperationBody>(req);
  if (!body) return RespondError(resp, 400, body.error());
  auto d = board->ManagedAction(req.ctx(), body->root_id, req.PathParam("id"), op, Managed(*body));
  if (!d) return RespondError(resp, 409, d.error());
  RespondJSON(resp, 200, kanban::ToJson(*d));
}

void GroupRoutes::HandleTaskRead(net::Request& req, net::Response& resp) {
  kanban::Service* board = KanbanServiceOrRespond(deps_.app, resp);
  if (board == nullptr) return;
  auto d = board->GetTask(req.ctx(), req.Query("root"), req.PathParam("id"));
  if (!d) return RespondError(resp, 400, d.error());
  // A reference into d, valid because d lives until the handler returns.
  const kanban::Task& t = d->task;
  const std::string resource = req.PathParam("resource");
  if (resource == "result") {
    // Searches from the back, so the last run with a non-empty result wins: results "a", "b", ""
    // answer "b". The status and block_reason come from the task, not from that run.
    for (auto it = d->stage_runs.rbegin(); it != d->stage_runs.rend(); ++it) {
      if (it->result.empty()) continue;
      return RespondJSON(
          resp, 200,
          boost::json::object{
              {"result", it->result}, {"status", t.status}, {"block_reason", t.block_reason}});
    }
    return RespondJSON(resp, 200, boost::json::object{{"result", ""}, {"status", t.status}});
  }
  if (resource == "context") {
    boost::json::value deps = base::json::StringArray(t.depends_on);
    // A task outside a group has no shared context to look up, so it answers an empty one with its
    // dependencies and skips the group query.
    if (t.group_id.empty()) {
      return RespondJSON(resp, 200, boost::json::object{{"context", ""}, {"depends_on", deps}});
    }
    // Uses the root and group stored in the task, not the "root" of the query.
    auto graph = board->GetGroupGraph(req.ctx(), t.root_id, t.group_id);
    if (!graph) return RespondError(resp, 400, graph.error());
    return RespondJSON(resp, 200,
                       boost::json::object{{"context", graph->group.project_context},
                                           {"plan_version", graph->group.plan_version},
                                           {"group_id", graph->group.id},
                                           {"session_key", graph->group.session_key},
                                           {"depends_on", deps}});
  }
  if (resource == "messages") {
    auto events = board->Messages(req.ctx(), t.root_id, t.id);
    if (!events) return RespondError(resp, 400, events.error());
    return RespondJSON(resp, 200, boost::json::object{{"events", Events(*events)}});
  }
  // Reached only once the task has been found, so an unknown resource on a task that can't be read
  // gives 400, not 404.
  RespondErrorText(resp, 404, "unknown task resource");
}

}  // namespace velnor::api
