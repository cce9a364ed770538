// Repository import: cloning a repository from the code-hosting service into a new managed root.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/githubimport/githubimport.h"

namespace velnor::api {
namespace {

// The import body is two short texts; anything this large is not one.
constexpr uint64_t kImportBodyLimit = 1 << 20;

}  // namespace

std::vector<Route> ImportRoutes::Routes() {
  return {
      {"POST", "/api/imports/github", Bind(this, &ImportRoutes::HandleGitHubImportStart)},
  };
}

// POST /api/imports/github: starts the import and answers at once; its progress reaches the
// clients through the stream. Answers as absent while the context has no import service.
void ImportRoutes::HandleGitHubImportStart(net::Request& req, net::Response& resp) {
  githubimport::Service* github = deps_.app == nullptr ? nullptr : deps_.app->Services().github;
  if (github == nullptr) {
    return RespondError(resp, 503, ErrInvalidRequest("github import service not configured"));
  }
  auto body = ReadBodyObject(req, kImportBodyLimit);
  std::string url, parent;
  if (!body || !base::json::Get(*body, "url", &url) ||
      !base::json::Get(*body, "parent_path", &parent)) {
    return RespondError(resp, 400, ErrInvalidRequest("invalid json body"));
  }
  auto st = github->Start(req.ctx(), url, parent);
  if (!st) {
    return RespondJSON(resp, 400, boost::json::object{{"error", st.error().Message()}});
  }
  RespondJSON(resp, 202, boost::json::object{{"task_id", st->task_id}, {"status", "accepted"}});
}

}  // namespace velnor::api
