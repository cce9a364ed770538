// The routes of scheduled agent tasks: list, create, replace, delete and run at once, each a
// call of the scheduled-task service that start-up put in the application context.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/schedules/schedule_routes.h"
#include "server/internal/scheduled/scheduled.h"

namespace velnor::api {
namespace {

constexpr uint64_t kScheduledBodyLimit = 1 << 20;

scheduled::Service* ScheduledService(AppContext* ctx) {
  return ctx == nullptr ? nullptr : ctx->Services().scheduled;
}

void RespondNoService(net::Response& resp) {
  RespondErrorText(resp, 503, "scheduled service not configured");
}

void RespondTask(net::Response& resp, const base::Result<scheduled::Task>& task) {
  if (!task) return RespondError(resp, 400, task.error());
  RespondJSON(resp, 200, boost::json::object{{"task", scheduled::ToJson(*task)}});
}

// The body of create and replace: its first JSON value, read up to 1 MiB.
base::Result<scheduled::SaveInput> DecodeScheduledAgentTaskInput(net::Request& req) {
  const base::Error invalid = ErrInvalidRequest("invalid scheduled task payload");
  auto body = ReadFirstBodyObject(req, kScheduledBodyLimit);
  if (!body) return base::Unexpected(invalid);
  scheduled::SaveInput in;
  if (!scheduled::FromJson(*body, &in)) return base::Unexpected(invalid);
  // The fixed session key is left as it came: the service trims it.
  for (std::string* field : {&in.root_id, &in.name, &in.task_cron, &in.agent, &in.model, &in.mode,
                             &in.effort, &in.fast_service, &in.prompt, &in.new_session_cron}) {
    *field = base::Trimmed(*field);
  }
  return in;
}

}  // namespace

std::vector<Route> ScheduleRoutes::Routes() {
  return {
      {"GET", "/api/scheduled-agent-tasks",
       Bind(this, &ScheduleRoutes::HandleScheduledAgentTasksList)},
      {"POST", "/api/scheduled-agent-tasks",
       Bind(this, &ScheduleRoutes::HandleScheduledAgentTaskCreate)},
      {"PUT", "/api/scheduled-agent-tasks/{id}",
       Bind(this, &ScheduleRoutes::HandleScheduledAgentTaskUpdate)},
      {"DELETE", "/api/scheduled-agent-tasks/{id}",
       Bind(this, &ScheduleRoutes::HandleScheduledAgentTaskDelete)},
      {"POST", "/api/scheduled-agent-tasks/{id}/run",
       Bind(this, &ScheduleRoutes::HandleScheduledAgentTaskRun)},
  };
}

void ScheduleRoutes::HandleScheduledAgentTasksList(net::Request& req, net::Response& resp) {
  const std::string root = base::Trimmed(req.Query("root"));
  scheduled::Service* svc = ScheduledService(deps_.app);
  if (svc == nullptr) return RespondNoService(resp);
  auto tasks = svc->List(req.ctx(), root);
  if (!tasks) return RespondError(resp, 400, tasks.error());
  boost::json::array out;
  for (const scheduled::Task& t : *tasks) out.push_back(scheduled::ToJson(t));
  RespondJSON(resp, 200, boost::json::object{{"tasks", std::move(out)}});
}

// Create and replace read their body before they look for the service: a bad body is a 400 even
// without one.
void ScheduleRoutes::HandleScheduledAgentTaskCreate(net::Request& req, net::Response& resp) {
  auto in = DecodeScheduledAgentTaskInput(req);
  if (!in) return RespondError(resp, 400, in.error());
  scheduled::Service* svc = ScheduledService(deps_.app);
  if (svc == nullptr) return RespondNoService(resp);
  RespondTask(resp, svc->Create(req.ctx(), *in));
}

void ScheduleRoutes::HandleScheduledAgentTaskUpdate(net::Request& req, net::Response& resp) {
  auto in = DecodeScheduledAgentTaskInput(req);
  if (!in) return RespondError(resp, 400, in.error());
  in->id = base::Trimmed(req.PathParam("id"));
  scheduled::Service* svc = ScheduledService(deps_.app);
  if (svc == nullptr) return RespondNoService(resp);
  RespondTask(resp, svc->Update(req.ctx(), *in));
}

void ScheduleRoutes::HandleScheduledAgentTaskDelete(net::Request& req, net::Response& resp) {
  const std::string root = base::Trimmed(req.Query("root"));
  const std::string id = base::Trimmed(req.PathParam("id"));
  scheduled::Service* svc = ScheduledService(deps_.app);
  if (svc == nullptr) return RespondNoService(resp);
  if (auto st = svc->Delete(req.ctx(), root, id); !st) return RespondError(resp, 400, st.error());
  RespondJSON(resp, 200, boost::json::object{{"ok", true}});
}

// Holds the request's thread until the turn has ended. The turn runs under the request's
// context, which the server ends when the client closes the connection: that cancels the turn.
void ScheduleRoutes::HandleScheduledAgentTaskRun(net::Request& req, net::Response& resp) {
  const std::string root = base::Trimmed(req.Query("root"));
  const std::string id = base::Trimmed(req.PathParam("id"));
  scheduled::Service* svc = ScheduledService(deps_.app);
  if (svc == nullptr) return RespondNoService(resp);
  RespondTask(resp, svc->RunNow(req.ctx(), root, id));
}

}  // namespace velnor::api
