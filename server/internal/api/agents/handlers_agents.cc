// The agents list (installed agents with the user's defaults and their provider-switch
// capability, and the shells found here) and the self-update state and trigger.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/shells.h"
#include "server/internal/api/agents/agent_routes.h"
#include "server/internal/api/agents/internal/agent_api_protocols.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/update/update.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// The agent-configuration and provider routes read one JSON value from at most 64 MiB of
// their body.
constexpr uint64_t kAgentConfigBody = 64ull << 20;

// Both update handlers get their service here, so a null application context and a context without
// an update service look the same to them. GET then answers 200 with an idle status, POST answers
// 503.
update::Service* updateService(AppContext* ctx) {
  return ctx != nullptr ? ctx->Services().update : nullptr;
}

}  // namespace

// A client must treat latest_version, message and the release fields as optional, because each is
// left out while empty. The current version, the status, the flags and both times are in each
// reply that passes through here.
json::object UpdateStatusJSON(const update::Status& s) {
  json::object o;
  o["current_version"] = s.current_version;
  if (!s.latest_version.empty()) o["latest_version"] = s.latest_version;
  o["has_update"] = s.has_update;
  o["status"] = s.status;
  // The pairs hold pointers into s, so no text is copied until one that is not empty is written to
  // the reply.
  for (const auto& [key, value] :
       {std::pair{"message", &s.message}, std::pair{"release_name", &s.release_name},
        std::pair{"release_body", &s.release_body}, std::pair{"release_url", &s.release_url}}) {
    if (!value->empty()) o[key] = *value;
  }
  // Times have no emptiness test like the texts above. One that was never set goes out as
  // 0001-01-01T00:00:00Z, which a client has to read as "no time".
  o["published_at"] = s.published_at.Format();
  o["last_checked_at"] = s.last_checked_at.Format();
  o["auto_update_supported"] = s.auto_update_supported;
  return o;
}

// The handlers are bound to this object, so it must outlive the router built from the list. An
// entry that ends in kAgentConfigBody lets the server admit a body of that size; one without it
// keeps the usual limit, whatever the handler itself would read. Sync-all, for one, reads no body
// and so sets none.
std::vector<Route> AgentRoutes::Routes() {
  return {
      {"PUT", "/api/preferences/model-pins", Bind(this, &AgentRoutes::HandleModelPinsPut)},
      {"GET", "/api/agents", Bind(this, &AgentRoutes::HandleAgentsList)},
      {"POST", "/api/agents/codex/rate-limit-reset",
       Bind(this, &AgentRoutes::HandleCodexRateLimitReset), false, false, kAgentConfigBody},
      {"GET", "/api/agents/codex/rate-limits", Bind(this, &AgentRoutes::HandleCodexRateLimitsGet)},
      {"GET", "/api/agents/memory", Bind(this, &AgentRoutes::HandleAgentMemoryGet)},
      {"POST", "/api/agents/release-idle", Bind(this, &AgentRoutes::HandleAgentIdleRelease)},
      {"POST", "/api/agents/restart", Bind(this, &AgentRoutes::HandleAgentRestart), false, false,
       kAgentConfigBody},
      {"GET", "/api/agent-config/backups", Bind(this, &AgentRoutes::HandleAgentConfigBackupsList)},
      {"POST", "/api/agent-config/backups", Bind(this, &AgentRoutes::HandleAgentConfigBackupCreate),
       false, false, kAgentConfigBody},
      {"DELETE", "/api/agent-config/backups",
       Bind(this, &AgentRoutes::HandleAgentConfigBackupDelete)},
      {"GET", "/api/agent-config/defaults", Bind(this, &AgentRoutes::HandleAgentConfigDefaults)},
      {"POST", "/api/agent-config/switch", Bind(this, &AgentRoutes::HandleAgentConfigSwitch), false,
       false, kAgentConfigBody},
      {"GET", "/api/agent-api-providers", Bind(this, &AgentRoutes::HandleAgentAPIProvidersList)},
      {"POST", "/api/agent-api-providers", Bind(this, &AgentRoutes::HandleAgentAPIProviderCreate),
       false, false, kAgentConfigBody},
      {"DELETE", "/api/agent-api-providers",
       Bind(this, &AgentRoutes::HandleAgentAPIProviderDelete)},
      {"POST", "/api/agent-api-providers/switch",
       Bind(this, &AgentRoutes::HandleAgentAPIProviderSwitch), false, false, kAgentConfigBody},
      {"POST", "/api/agent-api-providers/sync",
       Bind(this, &AgentRoutes::HandleAgentAPIProvidersSync), false, false, kAgentConfigBody},
      {"POST", "/api/agent-api-providers/sync-all",
       Bind(this, &AgentRoutes::HandleAgentAPIProvidersSyncAll)},
      {"POST", "/api/agent-api-providers/test",
       Bind(this, &AgentRoutes::HandleAgentAPIProviderTest), false, false, kAgentConfigBody},
      {"GET", "/api/app/update", Bind(this, &AgentRoutes::HandleAppUpdateGet)},
      {"POST", "/api/app/update", Bind(this, &AgentRoutes::HandleAppUpdatePost)},
  };
}

// The statuses pass through three steps before they become JSON: the prober picks the agents, the
// preferences add the user's defaults, and the provider capabilities are filled in last.
void AgentRoutes::HandleAgentsList(net::Request& req, net::Response& resp) {
  agent::Prober* prober = deps_.app != nullptr ? deps_.app->GetProber() : nullptr;
  if (prober == nullptr) {
    base::Logf("[http] agents.list.short_circuit returning_empty_response");
    return RespondJSON(resp, 200,
                       json::object{{"agents", json::array()}, {"shells", json::array()}});
  }
  // The comparison is with the exact text "1": all=true, or no parameter at all, gives the
  // installed agents.
  std::vector<agent::types::Status> statuses =
      req.Query("all") == "1" ? prober->GetConfiguredStatuses() : prober->GetInstalledStatuses();
  // deps_.app needs no test here or below, since a null context also gives a null prober and has
  // returned above. A missing preferences store leaves the statuses without the user's defaults.
  if (preferences::Store* prefs = deps_.app->GetPreferences(); prefs != nullptr) {
    statuses = prefs->ApplyAgentDefaults(statuses);
  }
  // This runs on the whole list, so with all=1 an agent that is not installed also tells which
  // provider protocols it supports.
  statuses = ApplyAgentAPIProviderCapabilities(statuses);
  // Both arrays exist from the start, so the reply carries [] and not null when there are no
  // agents, no shells or no pool.
  json::array agents, shells;
  agents.reserve(statuses.size());
  for (const auto& st : statuses) agents.push_back(agent::types::ToJson(st));
  if (agent::Pool* pool = deps_.app->GetAgentPool(); pool != nullptr) {
    for (const auto& sh : pool->AvailableShells()) shells.push_back(agent::ToJson(sh));
  }
  RespondJSON(resp, 200,
              json::object{{"agents", std::move(agents)}, {"shells", std::move(shells)}});
}

void AgentRoutes::HandleAppUpdateGet(net::Request&, net::Response& resp) {
  update::Service* svc = updateService(deps_.app);
  // A server without an update service is no error for a client that asks for the state: it gets a
  // status alone, with no version fields.
  if (svc == nullptr) return RespondJSON(resp, 200, json::object{{"status", "idle"}});
  RespondJSON(resp, 200, UpdateStatusJSON(svc->GetStatus()));
}

void AgentRoutes::HandleAppUpdatePost(net::Request& req, net::Response& resp) {
  update::Service* svc = updateService(deps_.app);
  if (svc == nullptr) return RespondErrorText(resp, 503, "update service not configured");
  // A refused trigger, such as one with no update available, becomes a 400 with the service's own
  // error text.
  if (auto st = svc->TriggerUpdate(req.ctx()); !st) return RespondError(resp, 400, st.error());
  // The status is read again after the trigger, so the reply shows the state the trigger left, for
  // example "downloading" instead of "idle".
  RespondJSON(resp, 200, UpdateStatusJSON(svc->GetStatus()));
}

}  // namespace velnor::api
