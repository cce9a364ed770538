// The routes of services that this build does not carry yet (the task board, scheduled tasks,
// relay access): each answers as it does when the application context has no such
// service, so that clients see a clear 503 instead of a missing route.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http_handler.h"
#include "server/internal/api/internal/handlers_common.h"
#include "server/internal/api/reply.h"

namespace velnor::api {
namespace {

constexpr uint64_t kScheduledBodyLimit = 1 << 20;

void Unavailable(net::Response& resp, std::string_view text) {
  RespondError(resp, 503, ErrInvalidRequest(text));
}

}  // namespace

void HTTPHandler::HandleKanbanAbsent(net::Request&, net::Response& resp) {
  Unavailable(resp,
              app_context == nullptr ? "app context unavailable" : "kanban service not configured");
}

void HTTPHandler::HandleScheduledAbsent(net::Request&, net::Response& resp) {
  Unavailable(resp, "scheduled service not configured");
}

// Create and replace read their body before they look for the service: a bad body is a 400 even
// without one.
void HTTPHandler::HandleScheduledSaveAbsent(net::Request& req, net::Response& resp) {
  req.SetMaxBodyBytes(kScheduledBodyLimit);
  auto body = req.ReadAll();
  bool decodes = false;
  if (body) {
    auto value = base::json::Parse(*body);
    decodes = value.has_value() && (value->is_object() || value->is_null());
  }
  if (!decodes) return RespondError(resp, 400, ErrInvalidRequest("invalid scheduled task payload"));
  Unavailable(resp, "scheduled service not configured");
}

void HTTPHandler::HandleRelayAbsent(net::Request&, net::Response& resp) {
  Unavailable(resp, "relay manager not configured");
}

// No tips service: no tips, which is JSON null.
void HTTPHandler::HandleRelayTips(net::Request&, net::Response& resp) {
  RespondJSON(resp, 200, nullptr);
}

}  // namespace velnor::api
