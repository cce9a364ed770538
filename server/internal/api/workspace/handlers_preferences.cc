// The user preference routes: the metadata location of new projects, the idle-release hours of
// agent sessions, the agent and model that name new sessions, the launcher nodes and the relay
// connection mode. Each reads or changes one preference of the store, which saves at once.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/remote_access.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/relay/relay.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// 1 MiB, applied to each preference body, including the node list.
constexpr uint64_t kPreferenceBodyLimit = 1 << 20;
// The most whole hours that a signed 64-bit count of nanoseconds holds.
constexpr int64_t kMaxIdleReleaseHours = 2562047;
// Set on the reply to a relayed mode change, with the stored mode as its value.
constexpr std::string_view kHeaderRelayConnectionMode = "X-Velnor-Relay-Connection-Mode";

// The store, or nothing after answering 503.
preferences::Store* requirePrefs(AppContext* ctx, net::Response& resp) {
  // A store that exists but reports itself not present is treated like a missing one. A caller
  // that gets null must return at once, because the response has already been written.
  preferences::Store* prefs = ctx != nullptr ? ctx->GetPreferences() : nullptr;
  if (prefs == nullptr || !prefs->present()) {
    RespondErrorText(resp, 503, "preferences not configured");
    return nullptr;
  }
  return prefs;
}

// The reply of both the read and the write of the nodes. With no nodes stored it holds an empty
// array, not null.
json::object nodesReply(const preferences::Store& prefs) {
  json::array nodes;
  for (const auto& n : prefs.LauncherNodes()) {
    nodes.push_back(
        json::object{{"id", n.id}, {"name", n.name}, {"url", n.url}, {"createdAt", n.created_at}});
  }
  return json::object{{"nodes", std::move(nodes)}};
}

// The body's {"nodes": [...]}; nothing when it does not decode or the list is missing or null.
std::optional<std::vector<preferences::LauncherNode>> readNodes(net::Request& req) {
  req.SetMaxBodyBytes(kPreferenceBodyLimit);
  auto raw = req.ReadAll();
  if (!raw) return std::nullopt;
  // Parses the first JSON value of the body and does not insist that it is the last thing there.
  auto body = base::json::Parse(*raw, {.first_value_only = true});
  if (!body || !body->is_object()) return std::nullopt;
  // Missing and empty differ: without "nodes" the request is refused, while [] decodes to an empty
  // list and is handed to the store.
  const json::array* list = base::json::GetArray(body->as_object(), "nodes");
  if (list == nullptr) return std::nullopt;
  std::vector<preferences::LauncherNode> nodes;
  for (const json::value& v : *list) {
    preferences::LauncherNode n;
    // A null entry is kept as a node with default fields, so the list keeps its length; whether
    // such a node is acceptable is left to the store.
    if (!v.is_null()) {
      if (!v.is_object()) return std::nullopt;
      const json::object& o = v.as_object();
      // One field of the wrong type refuses the whole list, so the store is not given a part of
      // it.
      if (!base::json::Get(o, "id", &n.id) || !base::json::Get(o, "name", &n.name) ||
          !base::json::Get(o, "url", &n.url) || !base::json::Get(o, "createdAt", &n.created_at)) {
        return std::nullopt;
      }
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace

// The nodes and relay paths bind one handler to both GET and PUT, and that handler branches on the
// method. The other preferences have a handler for each.
std::vector<Route> PreferenceRoutes::Routes() {
  return {
      {"GET", "/api/nodes", Bind(this, &PreferenceRoutes::HandleLauncherNodes)},
      {"PUT", "/api/nodes", Bind(this, &PreferenceRoutes::HandleLauncherNodes)},
      {"GET", "/api/preferences/idle-session-resource-release",
       Bind(this, &PreferenceRoutes::HandleIdleSessionResourceReleasePreferenceGet)},
      {"PUT", "/api/preferences/idle-session-resource-release",
       Bind(this, &PreferenceRoutes::HandleIdleSessionResourceReleasePreferencePut)},
      {"GET", "/api/preferences/new-project-meta-location",
       Bind(this, &PreferenceRoutes::HandleNewProjectMetaLocationPreferenceGet)},
      {"PUT", "/api/preferences/new-project-meta-location",
       Bind(this, &PreferenceRoutes::HandleNewProjectMetaLocationPreferencePut)},
      {"GET", "/api/preferences/relay-connection",
       Bind(this, &PreferenceRoutes::HandleRelayConnectionPreference)},
      {"PUT", "/api/preferences/relay-connection",
       Bind(this, &PreferenceRoutes::HandleRelayConnectionPreference)},
      {"GET", "/api/preferences/session-naming",
       Bind(this, &PreferenceRoutes::HandleSessionNamingPreferenceGet)},
      {"PUT", "/api/preferences/session-naming",
       Bind(this, &PreferenceRoutes::HandleSessionNamingPreferencePut)},
  };
}

void PreferenceRoutes::HandleNewProjectMetaLocationPreferenceGet(net::Request&,
                                                                 net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  RespondJSON(resp, 200, json::object{{"location", prefs->NewProjectMetaLocation()}});
}

void PreferenceRoutes::HandleNewProjectMetaLocationPreferencePut(net::Request& req,
                                                                 net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  // A body that cannot be read or decoded brings its own error, which becomes the text of the 400.
  auto body = ReadFirstBodyObject(req, kPreferenceBodyLimit);
  std::string location;
  if (!body) return RespondError(resp, 400, body.error());
  if (auto st = base::json::Get(*body, "location", &location); !st) {
    return RespondError(resp, 400, st.error());
  }
  // The location is not checked here. The store decides what is valid, which is why its refusal is
  // answered as a bad request.
  if (auto st = prefs->UpdateNewProjectMetaLocation(location); !st) {
    return RespondError(resp, 400, st.error());
  }
  // Read back from the store, so the client sees the value now held rather than the text it sent.
  RespondJSON(resp, 200, json::object{{"location", prefs->NewProjectMetaLocation()}});
}

void PreferenceRoutes::HandleIdleSessionResourceReleasePreferenceGet(net::Request&,
                                                                     net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  RespondJSON(resp, 200, json::object{{"hours", prefs->IdleSessionResourceReleaseHours()}});
}

void PreferenceRoutes::HandleIdleSessionResourceReleasePreferencePut(net::Request& req,
                                                                     net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  auto body = ReadFirstBodyObject(req, kPreferenceBodyLimit);
  if (!body) return RespondError(resp, 400, body.error());
  // A body without "hours" leaves this at 0, which the range check below refuses.
  int64_t hours = 0;
  if (auto st = base::json::Get(*body, "hours", &hours); !st) {
    return RespondError(resp, 400, st.error());
  }
  // The upper bound keeps the hours convertible to signed 64-bit nanoseconds. One hour is
  // 3,600,000,000,000 ns, so 2562047 hours make 9,223,369,200,000,000,000, just under the limit of
  // 9,223,372,036,854,775,807; one more hour would overflow it.
  if (hours < 1 || hours > kMaxIdleReleaseHours) {
    return RespondErrorText(resp, 400, "hours are out of range");
  }
  // The value has passed its check by now, so a failure here is answered as the server's, with
  // 500.
  if (auto st = prefs->UpdateIdleSessionResourceReleaseHours(hours); !st) {
    return RespondError(resp, 500, st.error());
  }
  RespondJSON(resp, 200, json::object{{"hours", hours}});
}

void PreferenceRoutes::HandleSessionNamingPreferenceGet(net::Request&, net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  const auto d = prefs->SessionNamingDefaults();
  RespondJSON(resp, 200,
              json::object{{"agent", d.agent}, {"model", d.model}, {"disabled", d.disabled}});
}

// Turning naming on requires an installed agent and, if a model is given, one that the agent
// lists. Turning it off skips these checks, so it works even when the agent is gone or no prober
// is configured.
void PreferenceRoutes::HandleSessionNamingPreferencePut(net::Request& req, net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  auto body = ReadFirstBodyObject(req, kPreferenceBodyLimit);
  if (!body) return RespondError(resp, 400, body.error());
  std::string agent, model;
  bool disabled = false;
  // All three fields are decoded before the loop starts; the first failure in the order agent,
  // model, disabled is the one reported.
  for (base::Status st :
       {base::json::Get(*body, "agent", &agent), base::json::Get(*body, "model", &model),
        base::json::Get(*body, "disabled", &disabled)}) {
    if (!st) return RespondError(resp, 400, st.error());
  }
  // Trimmed before the checks, so that the names compared are also the names stored and returned.
  agent = base::Trimmed(agent);
  model = base::Trimmed(model);
  if (agent.empty() && !disabled) {
    return RespondErrorText(resp, 400, "session naming agent is required");
  }
  if (!disabled) {
    agent::Prober* prober = deps_.app->GetProber();
    if (prober == nullptr) return RespondErrorText(resp, 503, "agent status not configured");
    const agent::types::Status* chosen = nullptr;
    // Must stay alive until the model check is done, because chosen points into it.
    const auto installed = prober->GetInstalledStatuses();
    for (const auto& st : installed) {
      // The first status with a matching name wins.
      if (base::Trimmed(st.name) == agent) {
        chosen = &st;
        break;
      }
    }
    if (chosen == nullptr)
      return RespondErrorText(resp, 400, "session naming agent is not installed");
    // An empty model is accepted as no particular choice. A named one must be in the agent's list,
    // so an agent that lists no models refuses every named model; Service::ValidateAgentModel lets
    // that case pass.
    if (!model.empty() && std::none_of(chosen->models.begin(), chosen->models.end(),
                                       [&](const agent::types::ModelInfo& m) {
                                         return base::Trimmed(m.id) == model;
                                       })) {
      return RespondErrorText(resp, 400,
                              "session naming model is not supported by the selected agent");
    }
  }
  // Agent and model are stored along with the flag, also when naming is disabled.
  if (auto st = prefs->UpdateSessionNamingDefaults(agent, model, disabled); !st) {
    return RespondError(resp, 500, st.error());
  }
  RespondJSON(resp, 200, json::object{{"agent", agent}, {"model", model}, {"disabled", disabled}});
}

void PreferenceRoutes::HandleLauncherNodes(net::Request& req, net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  // A PUT stores the list and then falls through to the same reply as a GET, so the client gets
  // the nodes as the store now has them.
  if (req.method() == "PUT") {
    auto nodes = readNodes(req);
    if (!nodes) return RespondErrorText(resp, 400, "nodes array is required");
    // The store may refuse the content of a well-formed list, which counts as a bad request.
    if (auto st = prefs->UpdateLauncherNodes(std::move(*nodes)); !st) {
      return RespondError(resp, 400, st.error());
    }
  }
  RespondJSON(resp, 200, nodesReply(*prefs));
}

void PreferenceRoutes::HandleRelayConnectionPreference(net::Request& req, net::Response& resp) {
  preferences::Store* prefs = requirePrefs(deps_.app, resp);
  if (prefs == nullptr) return;
  if (req.method() == "PUT") {
    constexpr std::string_view kBadMode = "mode must be auto, direct or system";
    auto body = ReadFirstBodyObject(req, kPreferenceBodyLimit);
    std::string mode;
    // A missing "mode" decodes to "", which the next check refuses with the same text.
    if (!body || !base::json::Get(*body, "mode", &mode))
      return RespondErrorText(resp, 400, kBadMode);
    // The comparison is exact: "Auto" or " auto" is refused.
    if (mode != "auto" && mode != "direct" && mode != "system") {
      return RespondErrorText(resp, 400, kBadMode);
    }
    // Saved before the relay is touched, so a failed save leaves the connection in its old mode.
    if (auto st = prefs->UpdateRelayConnectionMode(mode); !st) {
      return RespondError(resp, 500, st.error());
    }
    // A relayed request is answered through the tunnel it came by: the relay switches once it
    // has forwarded this reply, which the header asks for.
    if (relay::Manager* relay = deps_.app->Services().relay; relay != nullptr) {
      // The stored value, not the request's, is what the relay receives by either way below.
      const std::string stored = prefs->RelayConnectionMode();
      if (IsRelayedRequest(req)) {
        resp.SetHeader(kHeaderRelayConnectionMode, stored);
      } else {
        // This request did not come through the tunnel, so switching now cannot cut off its reply.
        relay->SetConnectionMode(stored);
      }
    }
  }
  // Reached by a GET and by a PUT that was stored. Without a relay manager, a PUT saves the mode
  // and goes straight to this reply.
  RespondJSON(resp, 200, json::object{{"mode", prefs->RelayConnectionMode()}});
}

}  // namespace velnor::api
