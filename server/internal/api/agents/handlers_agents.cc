// The agents list (installed agents with the user's defaults and their provider-switch
// capability, and the shells found here) and the self-update state and trigger.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/shells.h"
#include "server/internal/api/agents/internal/agent_api_protocols.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_handler.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/update/update.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

update::Service* updateService(AppContext* ctx) {
  return ctx != nullptr ? ctx->Services().update : nullptr;
}

}  // namespace

json::object UpdateStatusJSON(const update::Status& s) {
  json::object o;
  o["current_version"] = s.current_version;
  if (!s.latest_version.empty()) o["latest_version"] = s.latest_version;
  o["has_update"] = s.has_update;
  o["status"] = s.status;
  for (const auto& [key, value] :
       {std::pair{"message", &s.message}, std::pair{"release_name", &s.release_name},
        std::pair{"release_body", &s.release_body}, std::pair{"release_url", &s.release_url}}) {
    if (!value->empty()) o[key] = *value;
  }
  o["published_at"] = s.published_at.Format();
  o["last_checked_at"] = s.last_checked_at.Format();
  o["auto_update_supported"] = s.auto_update_supported;
  return o;
}

void HTTPHandler::HandleAgentsList(net::Request& req, net::Response& resp) {
  agent::Prober* prober = app_context != nullptr ? app_context->GetProber() : nullptr;
  if (prober == nullptr) {
    base::Logf("[http] agents.list.short_circuit returning_empty_response");
    return RespondJSON(resp, 200,
                       json::object{{"agents", json::array()}, {"shells", json::array()}});
  }
  std::vector<agent::types::Status> statuses =
      req.Query("all") == "1" ? prober->GetConfiguredStatuses() : prober->GetInstalledStatuses();
  if (preferences::Store* prefs = app_context->GetPreferences(); prefs != nullptr) {
    statuses = prefs->ApplyAgentDefaults(statuses);
  }
  statuses = ApplyAgentAPIProviderCapabilities(statuses);
  json::array agents, shells;
  agents.reserve(statuses.size());
  for (const auto& st : statuses) agents.push_back(agent::types::ToJson(st));
  if (agent::Pool* pool = app_context->GetAgentPool(); pool != nullptr) {
    for (const auto& sh : pool->AvailableShells()) shells.push_back(agent::ToJson(sh));
  }
  RespondJSON(resp, 200,
              json::object{{"agents", std::move(agents)}, {"shells", std::move(shells)}});
}

void HTTPHandler::HandleAppUpdateGet(net::Request&, net::Response& resp) {
  update::Service* svc = updateService(app_context);
  if (svc == nullptr) return RespondJSON(resp, 200, json::object{{"status", "idle"}});
  RespondJSON(resp, 200, UpdateStatusJSON(svc->GetStatus()));
}

void HTTPHandler::HandleAppUpdatePost(net::Request& req, net::Response& resp) {
  update::Service* svc = updateService(app_context);
  if (svc == nullptr) return RespondErrorText(resp, 503, "update service not configured");
  if (auto st = svc->TriggerUpdate(req.ctx()); !st) return RespondError(resp, 400, st.error());
  RespondJSON(resp, 200, UpdateStatusJSON(svc->GetStatus()));
}

}  // namespace velnor::api
