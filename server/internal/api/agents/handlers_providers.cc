// The model API provider routes: list, create and delete providers, test one with a short real
// call, sync providers from a list or all stored ones again, and switch an agent to one. The
// rules live in server/internal/agent/providers; these parse, call and reply.
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/agent/providers/protocols.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/agent/providers/sync.h"
#include "server/internal/agent/providers/testcall.h"
#include "server/internal/api/agents/agent_routes.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"

namespace velnor::api {
namespace {

namespace providers = agent::providers;

// This bounds what the handler reads. The route table sets the size the server admits for the same
// routes, so a larger limit needs a change in both places.
constexpr uint64_t kProviderBodyLimit = 64ull << 20;

// The first JSON value of the body decoded by decode; nullopt (answered 400 "invalid request
// body") when the body or the value does not decode.
template <class Decode>
auto ReadProviderBody(net::Request& req, net::Response& resp, Decode decode)
    -> std::optional<typename decltype(decode(boost::json::value()))::value_type> {
  // An unreadable body and an object that decode rejects, for instance one whose name is a number,
  // end in the same 400 below. That reply is already written when nullopt comes back, so the
  // caller must return without answering again.
  auto body = ReadFirstBodyObject(req, kProviderBodyLimit);
  if (body) {
    auto v = decode(boost::json::value(std::move(*body)));
    if (v) return std::move(*v);
  }
  RespondError(resp, 400, ErrInvalidRequest("invalid request body"));
  return std::nullopt;
}

}  // namespace

// Gathers plain pointers for one call into the provider functions; nothing is owned. The probe is
// not set here: the two sync handlers add it themselves, and the switch goes without it.
providers::SyncServices AgentRoutes::ProviderServices() {
  providers::SyncServices svc;
  // Without a context the four fields keep their defaults. The handlers refuse such a request
  // before they get here.
  if (deps_.app != nullptr) {
    svc.env = &deps_.app->GetEnvironment();
    svc.prefs = deps_.app->GetPreferences();
    svc.pool = deps_.app->GetAgentPool();
    svc.prober = deps_.app->GetProber();
  }
  // The writer may be null. Syncing does not need one, but a switch is then refused with 400.
  svc.writer = deps_.provider_config_writer;
  // The probes belong to this object and are shared by the requests it serves, so the returned
  // value must not outlive it.
  svc.probes = &switch_probes_;
  return svc;
}

// Without an application context there is no state directory to keep providers in.
bool AgentRoutes::RefuseWithoutProviderStore(net::Response& resp) {
  if (deps_.app != nullptr) return false;
  RespondError(resp, 503, ErrInvalidRequest("app context unavailable"));
  return true;
}

void AgentRoutes::HandleAgentAPIProvidersList(net::Request& req, net::Response& resp) {
  if (RefuseWithoutProviderStore(resp)) return;
  // Trimming makes a blank agent the same as none, and an empty name below means no filter.
  const std::string agent = base::Trimmed(req.Query("agent"));
  auto list = providers::ReadAgentAPIProviders(deps_.app->GetEnvironment());
  // An unreadable provider file is a 503 here and in sync-all, while the handlers that change or
  // test a provider answer 400 for their failures.
  if (!list) return RespondError(resp, 503, list.error());
  std::vector<providers::APIProvider> kept;
  for (const auto& p : *list) {
    // With an agent given, a provider stays if one of its protocols suits that agent: for codex,
    // one that offers just the Anthropic style is dropped.
    if (agent.empty() || providers::SelectAPIProviderProtocolForAgent(agent, p)) kept.push_back(p);
  }
  // The stored providers carry their keys, so replies are built from the public form, which leaves
  // the key out.
  RespondJSON(resp, 200, providers::PublicAgentAPIProviders(kept));
}

void AgentRoutes::HandleAgentAPIProviderCreate(net::Request& req, net::Response& resp) {
  auto body = ReadProviderBody(req, resp, providers::CreateRequestFromJson);
  // The order of the two tests keeps the reply single: a bad body has been answered already and
  // the right side is then not evaluated. It also means a bad body gets its 400 even without a
  // context.
  if (!body || RefuseWithoutProviderStore(resp)) return;
  // The request's context: a client that goes away ends the probe.
  auto created =
      providers::CreateAgentAPIProvider(req.ctx(), deps_.app->GetEnvironment(), body->name,
                                        body->base_url, body->api_key, deps_.provider_probe);
  if (!created) {
    // A provider that already exists is told apart as 409, so a client can distinguish it from bad
    // input, which stays 400.
    const bool conflict = base::Is(created.error(), providers::kErrProviderExists);
    return RespondError(resp, conflict ? 409 : 400, created.error());
  }
  RespondJSON(resp, 200, providers::PublicAgentAPIProvider(*created));
}

void AgentRoutes::HandleAgentAPIProviderDelete(net::Request& req, net::Response& resp) {
  const std::string id = base::Trimmed(req.Query("id"));
  // This runs on the trimmed id, so id=%20 is refused as missing and is not looked up.
  if (id.empty()) return RespondError(resp, 400, ErrInvalidRequest("provider id required"));
  if (RefuseWithoutProviderStore(resp)) return;
  // The result is the list that remains, which saves the client a second request. An unknown id is
  // an error, so deleting the same provider twice gives 400 the second time.
  auto left = providers::DeleteAgentAPIProvider(deps_.app->GetEnvironment(), id);
  if (!left) return RespondError(resp, 400, left.error());
  RespondJSON(
      resp, 200,
      boost::json::object{
          {"deleted", true}, {"id", id}, {"providers", providers::PublicAgentAPIProviders(*left)}});
}

void AgentRoutes::HandleAgentAPIProviderTest(net::Request& req, net::Response& resp) {
  auto body = ReadProviderBody(req, resp, providers::TestRequestFromJson);
  if (!body || RefuseWithoutProviderStore(resp)) return;
  auto result = providers::TestAgentAPIProviderModel(req.ctx(), deps_.app->GetEnvironment(),
                                                     body->provider_id, body->model, body->prompt);
  // An error here means the call could not be set up, as with an unknown provider. A model API
  // that answers with a failure is a normal result: 200 with success false and the error in the
  // body.
  if (!result) return RespondError(resp, 400, result.error());
  RespondJSON(resp, 200, providers::ToJson(*result));
}

void AgentRoutes::HandleAgentAPIProvidersSync(net::Request& req, net::Response& resp) {
  auto body = ReadProviderBody(req, resp, providers::SyncRequestFromJson);
  if (!body || RefuseWithoutProviderStore(resp)) return;
  providers::SyncServices svc = ProviderServices();
  // Syncing has to query the endpoints, so it gets the same probe that creating a provider uses.
  svc.probe = deps_.provider_probe;
  auto synced = providers::SyncAgentAPIProviders(req.ctx(), svc, *body);
  if (!synced) return RespondError(resp, 400, synced.error());
  RespondJSON(resp, 200,
              boost::json::object{{"providers", providers::PublicAgentAPIProviders(*synced)}});
}

void AgentRoutes::HandleAgentAPIProvidersSyncAll(net::Request& req, net::Response& resp) {
  if (RefuseWithoutProviderStore(resp)) return;
  providers::SyncServices svc = ProviderServices();
  svc.probe = deps_.provider_probe;
  auto out = providers::SyncAllAgentAPIProviders(req.ctx(), svc);
  if (!out) return RespondError(resp, 503, out.error());
  // With nothing to report, results goes out as null and not as an empty array; clients and the
  // tests see {"providers":[],"results":null} for an empty store.
  boost::json::value results = nullptr;
  if (!out->results.empty()) {
    boost::json::array list;
    for (const auto& r : out->results) list.push_back(providers::ToJson(r));
    results = std::move(list);
  }
  RespondJSON(resp, 200,
              boost::json::object{{"providers", providers::PublicAgentAPIProviders(out->providers)},
                                  {"results", std::move(results)}});
}

void AgentRoutes::HandleAgentAPIProviderSwitch(net::Request& req, net::Response& resp) {
  auto body = ReadProviderBody(req, resp, providers::SwitchRequestFromJson);
  if (!body || RefuseWithoutProviderStore(resp)) return;
  // The services are built in the call and live until it returns. No request context is passed,
  // unlike in the create, test and sync calls, so a client that goes away does not cancel a switch
  // through it.
  auto provider =
      providers::SwitchAgentAPIProvider(body->agent, body->provider_id, ProviderServices());
  if (!provider) return RespondError(resp, 400, provider.error());
  RespondJSON(resp, 200,
              boost::json::object{{"provider", providers::PublicAgentAPIProvider(*provider)}});
}

}  // namespace velnor::api
