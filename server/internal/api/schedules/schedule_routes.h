// The routes of scheduled agent tasks.
#pragma once

#include <vector>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::api {

// Binds HTTP methods and paths to handlers that keep no state between requests and look up the
// scheduled-task service through deps_ each time, so it may be set or removed after the routes
// were made.
class AppContext;

class ScheduleRoutes {
 public:
  explicit ScheduleRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleScheduledAgentTasksList(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskCreate(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskUpdate(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskDelete(net::Request& req, net::Response& resp);
  void HandleScheduledAgentTaskRun(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

}  // namespace velnor::api
