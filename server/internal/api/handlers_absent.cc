// The routes of services that this build does not carry yet (the task board):
// each answers as it does when the application context has no such
// service, so that clients see a clear 503 instead of a missing route.
#include <boost/json.hpp>

#include "server/internal/api/app_context.h"
#include "server/internal/api/http_handler.h"
#include "server/internal/api/internal/handlers_common.h"
#include "server/internal/api/reply.h"

namespace velnor::api {
namespace {

void Unavailable(net::Response& resp, std::string_view text) {
  RespondError(resp, 503, ErrInvalidRequest(text));
}

}  // namespace

void HTTPHandler::HandleKanbanAbsent(net::Request&, net::Response& resp) {
  Unavailable(resp,
              app_context == nullptr ? "app context unavailable" : "kanban service not configured");
}

}  // namespace velnor::api
