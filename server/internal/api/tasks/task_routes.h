// The routes of the task board: tasks, their moves and templates; task groups and
// orchestration.
#pragma once

#include <string_view>
#include <vector>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::kanban {
struct TaskDetail;
}  // namespace velnor::kanban

namespace velnor::api {

class AppContext;

class TaskRoutes {
 public:
  explicit TaskRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleKanbanTasksList(net::Request& req, net::Response& resp);
  void HandleKanbanTaskCreate(net::Request& req, net::Response& resp);
  void HandleTaskDetail(net::Request& req, net::Response& resp);
  // The edit (strict keys, 409 when the board refuses) and the deletion (204) of a task; the
  // board announces both itself.
  void HandleTaskPatch(net::Request& req, net::Response& resp);
  void HandleTaskDelete(net::Request& req, net::Response& resp);
  void HandleKanbanTaskInputUpdate(net::Request& req, net::Response& resp);
  // The nine moves: one handler, bound to the action its route names.
  void HandleKanbanTaskMove(net::Request& req, net::Response& resp, std::string_view action);
  // The route of the move named action: POST /api/tasks/{id}/<action>.
  Route MoveRoute(std::string_view path, std::string_view action);
  void HandleTaskStageTemplatesList(net::Request& req, net::Response& resp);
  void HandleTaskStageTemplateSave(net::Request& req, net::Response& resp);
  void HandleTaskStageTemplateDelete(net::Request& req, net::Response& resp);
  void HandleTaskTemplatesList(net::Request& req, net::Response& resp);
  // POST /api/task-templates and PUT /api/task-templates/{id}.
  void HandleTaskTemplateSave(net::Request& req, net::Response& resp);
  void HandleTaskTemplateDelete(net::Request& req, net::Response& resp);
  // Sends "task.updated" {"root_id", "task"} to every client; nothing without a context.
  void BroadcastTaskUpdated(std::string_view root_id, const kanban::TaskDetail& detail);

  const AppDeps deps_;
};

class GroupRoutes {
 public:
  explicit GroupRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleTaskGroups(net::Request& req, net::Response& resp);
  void HandleTaskGroup(net::Request& req, net::Response& resp);
  void HandleTaskGroupContext(net::Request& req, net::Response& resp);
  void HandleTaskGroupAction(net::Request& req, net::Response& resp);
  void HandleTaskOrchestration(net::Request& req, net::Response& resp);
  void HandleTaskRead(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

}  // namespace velnor::api
