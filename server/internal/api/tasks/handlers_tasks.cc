// The routes of the task board: the task list (whole, or as pages of summaries), creating,
// reading, editing and deleting a task, the input of its current stage, the nine moves, and the
// stage and task templates. Each obtains the board first (503 without one), then reads its body and
// calls one operation of the board.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/json.h"
#include "lib/base/numbers.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/tasks/task_routes.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// 4 << 20 is 4,194,304 bytes. Task creation, task edits, input changes and whole task templates
// share this limit, the last because a template holds all its stages.
constexpr uint64_t kTaskBodyLimit = 4ull << 20;
// Moves carry only a root, a reason and a stage index, so 1 MiB is ample.
constexpr uint64_t kMoveBodyLimit = 1ull << 20;
constexpr uint64_t kStageTemplateBodyLimit = 2ull << 20;

// A page of the summary list; one task more is read to learn whether another page follows.
constexpr size_t kSummaryPageSize = 20;
// Counted in runes rather than bytes, so the cut cannot fall inside a multi-byte character.
constexpr size_t kInputSummaryRunes = 240;

// Shared by the decoders that hide which key or type was wrong; the task edit instead passes on
// the detailed error.
const base::Error kErrInvalidBody = base::NewError("invalid json body");

// The body of a task creation: only the keys of a creation request.
base::Result<kanban::CreateTaskInput> DecodeCreateTaskInput(const json::object& o) {
  // Checked before a field is read, so a misspelt key fails the request instead of being silently
  // dropped.
  if (!OnlyKnownKeys(o, {"group_id", "depends_on", "agent", "model", "root_id", "task_template_id",
                         "input", "create_worktree", "worktree_branch_mode", "worktree_branch"})) {
    return base::Unexpected(kErrInvalidBody);
  }
  kanban::CreateTaskInput in;
  base::Status st;
  // The braced list works only because the pairs all have one type, a key and a pointer to a
  // string. A field of another type must be read on its own, as depends_on and create_worktree are
  // below.
  for (auto [key, field] :
       {std::pair{"group_id", &in.group_id}, std::pair{"agent", &in.agent},
        std::pair{"model", &in.model}, std::pair{"root_id", &in.root_id},
        std::pair{"task_template_id", &in.task_template_id}, std::pair{"input", &in.input},
        std::pair{"worktree_branch_mode", &in.worktree_branch_mode},
        std::pair{"worktree_branch", &in.worktree_branch}}) {
    // Once st holds a failure the remaining reads are skipped, and the check after the last read
    // catches it.
    if (st) st = base::json::Get(o, key, field);
  }
  if (st) st = base::json::Get(o, "depends_on", &in.depends_on);
  if (st) st = base::json::Get(o, "create_worktree", &in.create_worktree);
  if (!st) return base::Unexpected(kErrInvalidBody);
  return in;
}

// The body of a task edit: the root and the keys of a patch, nothing else. What follows the
// object is ignored; every failure is the JSON reader's own text.
base::Result<std::pair<std::string, kanban::TaskPatch>> DecodeTaskPatch(net::Request& req) {
  // The macros return early with the error at hand, so the handler can send the reader's own
  // message with a 400.
  VELNOR_ASSIGN_OR_RETURN(json::object o, ReadFirstBodyObject(req, kTaskBodyLimit));
  VELNOR_RETURN_IF_ERROR(
      OnlyKnownKeys(o, {"root_id", "input", "agent", "model", "create_worktree",
                        "worktree_branch_mode", "worktree_branch", "depends_on", "plan_version"}));
  std::pair<std::string, kanban::TaskPatch> out;
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "root_id", &out.first));
  // The patch is decoded from the same object, root_id included. A key added to the patch must
  // also be added to the list above, or it is refused before it gets here.
  VELNOR_RETURN_IF_ERROR(kanban::FromJson(o, &out.second));
  return out;
}

// The body of a change of the current stage's input; other keys are ignored.
base::Result<kanban::UpdateTaskInput> DecodeUpdateTaskInput(const json::object& o,
                                                            std::string task_id) {
  kanban::UpdateTaskInput in;
  // The task comes from the path; a task_id in the body is not looked at.
  in.task_id = std::move(task_id);
  base::Status st = base::json::Get(o, "root_id", &in.root_id);
  if (st) st = base::json::Get(o, "input", &in.input);
  if (st) st = base::json::Get(o, "create_worktree", &in.create_worktree);
  if (st) st = base::json::Get(o, "worktree_branch_mode", &in.worktree_branch_mode);
  if (st) st = base::json::Get(o, "worktree_branch", &in.worktree_branch);
  if (!st) return base::Unexpected(kErrInvalidBody);
  return in;
}

// The body of a move. A body that does not decode is refused rather than read as empty: a
// stage index sent as text would otherwise move the task to stage 0.
base::Result<kanban::TaskMoveRequest> DecodeMoveRequest(net::Request& req, std::string task_id) {
  VELNOR_ASSIGN_OR_RETURN(json::object o, ReadOptionalBodyObject(req, kMoveBodyLimit));
  kanban::TaskMoveRequest r;
  // As with input changes, the path decides which task moves. The same three body keys are read
  // for each of the nine moves, whether or not the move has a use for them.
  r.task_id = std::move(task_id);
  base::Status st = base::json::Get(o, "root_id", &r.root_id);
  if (st) st = base::json::Get(o, "reason", &r.reason);
  if (st) st = base::json::Get(o, "stage_index", &r.stage_index);
  if (!st) return base::Unexpected(kErrInvalidBody);
  return r;
}

// The agent and model of a task's first agent stage, after its overrides. Tasks of one page share
// templates: each template and overrides is looked up once a page.
struct AgentModel {
  std::string agent, model;
};
using AgentModels =
    std::map<std::tuple<std::string, std::string, std::optional<std::string>>, AgentModel>;
// Returns the cached answer if this combination was met before, otherwise asks the board and
// remembers the result. An empty answer is remembered too, so a template that cannot be loaded is
// not tried again for tasks with the same key.
AgentModel TaskAgentModel(kanban::Service* svc, const kanban::Task& task, AgentModels* seen) {
  auto key = std::tuple(task.task_template_id, task.agent, task.model);
  if (auto it = seen->find(key); it != seen->end()) return it->second;
  AgentModel out;
  // Without a template the agent and model stay empty, and the task still appears in the list.
  if (auto tmpl = svc->TaskExecutionTemplate(task)) {
    for (const kanban::TaskTemplateStage& stage : tmpl->stages) {
      // Stages are searched in their stored order. With a user stage "Brief" before an agent stage
      // "Build" run by codex, the first is skipped and the result is codex.
      if (stage.snapshot.role == kanban::kRoleAgent) {
        out = {stage.snapshot.agent, stage.snapshot.model};
        break;
      }
    }
  }
  // The key is moved only here, after the lookup that needed it.
  seen->emplace(std::move(key), out);
  return out;
}

// One item of the summary list: ten keys, the input cut to 240 runes.
json::object TaskSummary(kanban::Service* svc, const kanban::TaskListItem& item,
                         AgentModels* agents) {
  const kanban::Task& task = item.task;
  std::string input = item.first_input;
  // An input of exactly 240 runes stays whole; one of 241 becomes its first 240 runes and an
  // ellipsis.
  if (base::RuneCount(input) > kInputSummaryRunes) {
    input = std::string(base::TruncateRunes(input, kInputSummaryRunes)) + "\u2026";
  }
  // The cache belongs to the caller and is shared by the items of a page.
  AgentModel am = TaskAgentModel(svc, task, agents);
  return json::object{
      {"id", task.id},
      {"task_number", task.task_number},
      {"group_id", task.group_id},
      {"status", task.status},
      {"published", task.published},
      {"input_summary", std::move(input)},
      {"block_reason", task.block_reason},
      {"depends_on", base::json::StringArray(task.depends_on)},
      {"agent", std::move(am.agent)},
      {"model", std::move(am.model)},
  };
}

// The list's filter from the query; the texts travel as given (the board trims them).
base::Result<kanban::TaskListFilter> TaskListFilterFromQuery(const net::Request& req) {
  kanban::TaskListFilter f;
  f.template_id = req.Query("template_id");
  f.status = req.Query("status");
  f.updated_after = req.Query("after");
  f.updated_before = req.Query("before");
  // Blank text counts as absent. Zero is accepted and passed on, while a negative or non-numeric
  // limit is refused.
  if (std::string limit = base::Trimmed(req.Query("limit")); !limit.empty()) {
    auto v = base::ParseInt64(limit);
    if (!v || *v < 0) return base::Unexpected(ErrInvalidRequest("invalid limit"));
    f.limit = *v;
  }
  // One leading '#' is allowed, so "#12" and "12" both select task 12. Numbers start at 1, hence 0
  // is refused.
  if (std::string number = base::Trimmed(req.Query("task_number")); !number.empty()) {
    auto v = base::ParseInt64(std::string_view(number).substr(number.starts_with('#') ? 1 : 0));
    if (!v || *v < 1) return base::Unexpected(ErrInvalidRequest("invalid task_number"));
    f.task_number = *v;
  }
  // Only the number format is checked here; no range is applied to the index.
  if (std::string stage = base::Trimmed(req.Query("stage")); !stage.empty()) {
    auto v = base::ParseInt64(stage);
    if (!v) return base::Unexpected(ErrInvalidRequest("invalid stage"));
    f.stage_index = *v;
  }
  // Just the exact value "1" turns paging on. The page size then replaces a limit from the query,
  // though a malformed limit has already been refused above.
  if (req.Query("summary") == "1") {
    f.paged = true;
    f.limit = kSummaryPageSize + 1;
    // Unlike the other numbers the cursor is not trimmed: it is meant to be echoed back.
    if (std::string cursor = req.Query("cursor"); !cursor.empty()) {
      // A missing cursor leaves the field unset and asks for the first page. The cursor is read
      // only in this mode; elsewhere it is ignored.
      auto v = base::ParseInt64(cursor);
      if (!v || *v < 1) {
        return base::Unexpected(ErrInvalidRequest("cursor must be a positive task number"));
      }
      f.cursor = *v;
    }
  }
  return f;
}

// 200 with the record, or 400 with the failure.
template <class T>
void RespondRecord(net::Response& resp, const base::Result<T>& r) {
  // Takes the board's result directly, so a handler can pass the call itself and needs no error
  // branch of its own.
  if (!r) return RespondError(resp, 400, r.error());
  RespondJSON(resp, 200, kanban::ToJson(*r));
}

// 200 {"items": the records}, or 400 with the failure.
template <class T>
void RespondItems(net::Response& resp, const base::Result<std::vector<T>>& list) {
  if (!list) return RespondError(resp, 400, list.error());
  // An empty list gives "items": [] rather than null, so clients can iterate without a check.
  json::array items;
  for (const T& t : *list) items.push_back(kanban::ToJson(t));
  RespondJSON(resp, 200, json::object{{"items", std::move(items)}});
}

// 204 without a body, or the failure with its status.
void RespondDeleted(net::Response& resp, const base::Status& st, int failure_status = 400) {
  if (!st) return RespondError(resp, failure_status, st.error());
  resp.SetStatus(204);
}

// A template body; unknown keys are ignored, any other failure is "invalid json body".
template <class T>
base::Result<T> DecodeRecord(net::Request& req, uint64_t limit) {
  VELNOR_ASSIGN_OR_RETURN(json::object body, ReadBodyObject(req, limit));
  T t;
  // The record's own decoding error is replaced by the general text, while an error from reading
  // the body is passed on unchanged by the macro above.
  if (!kanban::FromJson(body, &t)) return base::Unexpected(kErrInvalidBody);
  return t;
}

}  // namespace

// The handlers are bound to this object, so it must outlive the returned routes. Saving a task
// template has two routes to one handler, which tells them apart by the path id. The action given
// to MoveRoute must match a name in the table of HandleKanbanTaskMove.
std::vector<Route> TaskRoutes::Routes() {
  return {
      {"GET", "/api/task-stage-templates", Bind(this, &TaskRoutes::HandleTaskStageTemplatesList)},
      {"POST", "/api/task-stage-templates", Bind(this, &TaskRoutes::HandleTaskStageTemplateSave)},
      {"DELETE", "/api/task-stage-templates/{id}",
       Bind(this, &TaskRoutes::HandleTaskStageTemplateDelete)},
      {"GET", "/api/task-templates", Bind(this, &TaskRoutes::HandleTaskTemplatesList)},
      {"POST", "/api/task-templates", Bind(this, &TaskRoutes::HandleTaskTemplateSave)},
      {"PUT", "/api/task-templates/{id}", Bind(this, &TaskRoutes::HandleTaskTemplateSave)},
      {"DELETE", "/api/task-templates/{id}", Bind(this, &TaskRoutes::HandleTaskTemplateDelete)},
      {"GET", "/api/tasks", Bind(this, &TaskRoutes::HandleKanbanTasksList)},
      {"POST", "/api/tasks", Bind(this, &TaskRoutes::HandleKanbanTaskCreate)},
      {"GET", "/api/tasks/{id}", Bind(this, &TaskRoutes::HandleTaskDetail)},
      {"PATCH", "/api/tasks/{id}", Bind(this, &TaskRoutes::HandleTaskPatch)},
      {"DELETE", "/api/tasks/{id}", Bind(this, &TaskRoutes::HandleTaskDelete)},
      {"POST", "/api/tasks/{id}/input", Bind(this, &TaskRoutes::HandleKanbanTaskInputUpdate)},
      MoveRoute("/api/tasks/{id}/next", "next"),
      MoveRoute("/api/tasks/{id}/run-now", "run-now"),
      MoveRoute("/api/tasks/{id}/prev", "prev"),
      MoveRoute("/api/tasks/{id}/jump", "jump"),
      MoveRoute("/api/tasks/{id}/pause", "pause"),
      MoveRoute("/api/tasks/{id}/resume", "resume"),
      MoveRoute("/api/tasks/{id}/complete", "complete"),
      MoveRoute("/api/tasks/{id}/cancel", "cancel"),
      MoveRoute("/api/tasks/{id}/fail", "fail"),
  };
}

// Sends the task alone, without the rest of the detail. Handlers call it after the board has
// accepted the change and before they reply, so a failed operation announces nothing. Without an
// application there is nobody to tell and it returns.
void TaskRoutes::BroadcastTaskUpdated(std::string_view root_id, const kanban::TaskDetail& detail) {
  if (deps_.app == nullptr) return;
  BroadcastToAll(deps_.app, "task.updated",
                 json::object{{"root_id", root_id}, {"task", kanban::ToJson(detail.task)}});
}

// Answers in one of two shapes: full task details under "items", or a page of summaries with a
// "next_cursor" beside them. The filter is checked before the board is queried.
void TaskRoutes::HandleKanbanTasksList(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto filter = TaskListFilterFromQuery(req);
  if (!filter) return RespondError(resp, 400, filter.error());
  if (!filter->paged) {
    return RespondItems(resp, svc->ListTaskDetails(req.ctx(), req.Query("root"), *filter));
  }
  // A summary page reads only the first input of each task's runs, not its runs and events.
  auto page = svc->ListTaskItems(req.ctx(), req.Query("root"), *filter);
  if (!page) return RespondError(resp, 400, page.error());
  json::array items;
  std::string next_cursor;
  // The filter asked for 21 tasks. If 21 came, the last is dropped and the cursor is the number of
  // the twentieth: when that is task 12, next_cursor is "12". With 20 or fewer the cursor stays
  // empty, which marks the last page.
  if (page->size() > kSummaryPageSize) {
    page->resize(kSummaryPageSize);
    next_cursor = std::to_string(page->back().task.task_number);
  }
  // The cache lives for this request only, so a later request looks the templates up afresh.
  AgentModels agents;
  for (const kanban::TaskListItem& item : *page) items.push_back(TaskSummary(svc, item, &agents));
  RespondJSON(resp, 200, json::object{{"items", std::move(items)}, {"next_cursor", next_cursor}});
}

// Both the decoding and the board's own refusal give 400. The root in the broadcast is the one
// from the request body.
void TaskRoutes::HandleKanbanTaskCreate(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto body = ReadBodyObject(req, kTaskBodyLimit);
  if (!body) return RespondError(resp, 400, body.error());
  auto in = DecodeCreateTaskInput(*body);
  if (!in) return RespondError(resp, 400, in.error());
  auto detail = svc->CreateTask(req.ctx(), *in);
  if (!detail) return RespondError(resp, 400, detail.error());
  BroadcastTaskUpdated(in->root_id, *detail);
  RespondJSON(resp, 200, kanban::ToJson(*detail));
}

// The root comes from the query, as a GET has no body to carry it.
void TaskRoutes::HandleTaskDetail(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  RespondRecord(resp, svc->GetTask(req.ctx(), req.Query("root"), req.PathParam("id")));
}

void TaskRoutes::HandleTaskPatch(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto body = DecodeTaskPatch(req);
  if (!body) return RespondError(resp, 400, body.error());
  // A refusal by the board is 409 here, in contrast to creation: the edit was well formed but does
  // not fit the task's present state. A body that cannot be decoded remains 400.
  auto detail = svc->PatchTask(req.ctx(), body->first, req.PathParam("id"), body->second);
  if (!detail) return RespondError(resp, 409, detail.error());
  RespondJSON(resp, 200, kanban::ToJson(*detail));
}

void TaskRoutes::HandleTaskDelete(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  // The root is taken from the query, and a refusal by the board is reported as a conflict.
  RespondDeleted(resp, svc->DeleteTask(req.ctx(), req.Query("root"), req.PathParam("id")), 409);
}

void TaskRoutes::HandleKanbanTaskInputUpdate(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto body = ReadBodyObject(req, kTaskBodyLimit);
  if (!body) return RespondError(resp, 400, body.error());
  auto in = DecodeUpdateTaskInput(*body, req.PathParam("id"));
  if (!in) return RespondError(resp, 400, in.error());
  // The input goes to whichever stage is current when the board handles the call; the request has
  // no stage index to name another.
  auto detail = svc->UpdateCurrentInput(req.ctx(), *in);
  if (!detail) return RespondError(resp, 400, detail.error());
  BroadcastTaskUpdated(in->root_id, *detail);
  RespondJSON(resp, 200, kanban::ToJson(*detail));
}

// Serves all nine move routes, which differ only in the board method they call. The action is the
// fixed name bound by MoveRoute, not text from the client.
void TaskRoutes::HandleKanbanTaskMove(net::Request& req, net::Response& resp,
                                      std::string_view action) {
  using Move = base::Result<kanban::TaskDetail> (kanban::Service::*)(
      const base::Context&, const kanban::TaskMoveRequest&);
  // Pointers to member functions with one common signature. A new move needs an entry here and a
  // route in Routes under the same name.
  static constexpr std::pair<std::string_view, Move> kMoves[] = {
      {"next", &kanban::Service::Next},         {"run-now", &kanban::Service::RunNow},
      {"prev", &kanban::Service::Prev},         {"jump", &kanban::Service::Jump},
      {"pause", &kanban::Service::Pause},       {"resume", &kanban::Service::Resume},
      {"complete", &kanban::Service::Complete}, {"cancel", &kanban::Service::Cancel},
      {"fail", &kanban::Service::Fail},
  };
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto r = DecodeMoveRequest(req, req.PathParam("id"));
  if (!r) return RespondError(resp, 400, r.error());
  auto move = std::find_if(std::begin(kMoves), std::end(kMoves),
                           [&](const auto& m) { return m.first == action; });
  // Reached when a route was registered under a name the table lacks; it must come before the
  // call, since move would point past the end.
  if (move == std::end(kMoves)) return RespondErrorText(resp, 400, "unsupported task action");
  // Calls the chosen member function on svc; the outer parentheses are required because the call
  // operator binds tighter than ->*.
  auto detail = (svc->*(move->second))(req.ctx(), *r);
  if (!detail) return RespondError(resp, 400, detail.error());
  BroadcastTaskUpdated(r->root_id, *detail);
  RespondJSON(resp, 200, kanban::ToJson(*detail));
}

// The lambda copies the view, not the characters, so action must refer to text that outlives the
// route. The string literals passed by Routes do.
Route TaskRoutes::MoveRoute(std::string_view path, std::string_view action) {
  return {"POST", path, [this, action](net::Request& req, net::Response& resp) {
            HandleKanbanTaskMove(req, resp, action);
          }};
}

// ---- templates ----

void TaskRoutes::HandleTaskStageTemplatesList(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  // Templates are listed without a root, unlike tasks.
  RespondItems(resp, svc->ListStageTemplates(req.ctx()));
}

void TaskRoutes::HandleTaskStageTemplateSave(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  // A single stage gets a smaller limit than a whole task template.
  auto t = DecodeRecord<kanban::StageTemplate>(req, kStageTemplateBodyLimit);
  if (!t) return RespondError(resp, 400, t.error());
  RespondRecord(resp, svc->SaveStageTemplate(req.ctx(), *t));
}

void TaskRoutes::HandleTaskStageTemplateDelete(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  // Uses the default failure status, so a refusal is 400.
  RespondDeleted(resp, svc->DeleteStageTemplate(req.ctx(), req.PathParam("id")));
}

void TaskRoutes::HandleTaskTemplatesList(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  RespondItems(resp, svc->ListTaskTemplates(req.ctx()));
}

// POST and PUT: a path id (PUT) replaces the body's.
void TaskRoutes::HandleTaskTemplateSave(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  auto t = DecodeRecord<kanban::TaskTemplate>(req, kTaskBodyLimit);
  if (!t) return RespondError(resp, 400, t.error());
  // The POST route has no id in its path, so the parameter is empty and the body's id stands. With
  // PUT, a body id of "x" sent to a path ending in "y" saves under "y".
  if (std::string id = base::Trimmed(req.PathParam("id")); !id.empty()) t->id = std::move(id);
  RespondRecord(resp, svc->SaveTaskTemplate(req.ctx(), *t));
}

void TaskRoutes::HandleTaskTemplateDelete(net::Request& req, net::Response& resp) {
  kanban::Service* svc = KanbanServiceOrRespond(deps_.app, resp);
  if (svc == nullptr) return;
  // Only the path id is needed; neither a body nor a root is read.
  RespondDeleted(resp, svc->DeleteTaskTemplate(req.ctx(), req.PathParam("id")));
}

}  // namespace velnor::api
