// The relay and Quillet routes: the relay status (reduced for a browser that has not paired
// while encryption is demanded), binding, tips, the local services published through the relay,
// and the Quillet account and binding.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/pool.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/remote/remote_routes.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/relay/relay.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// The top-up page of a build whose agents configuration names none.
constexpr std::string_view kDefaultQuilletURL = "https://quillet.velnor.dev/topup";

// Wraps the text as an invalid-request error whatever the status, so the 503 replies made here
// have the same form as the 400 ones.
void Fail(net::Response& resp, int status, std::string_view text) {
  RespondError(resp, status, ErrInvalidRequest(text));
}

// Tells the caller's mistakes from relay failures by the exact message text. If the relay manager
// words one of these differently, save and delete answer 503 where they now answer 400.
bool BadServiceInput(const base::Error& err) {
  const std::string t = err.Message();
  return t == "invalid_service_slug" || t == "invalid_local_service_url" ||
         t == "local_service_host_not_allowed";
}

}  // namespace

// Only the status route sets the flag after its handler, as the open pairing route does:
// HandleRelayStatus looks at the caller itself and decides how much to show.
std::vector<Route> RelayRoutes::Routes() {
  return {
      {"POST", "/api/quillet/bind/start", Bind(this, &RelayRoutes::HandleQuilletBindStart)},
      {"GET", "/api/quillet/userinfo", Bind(this, &RelayRoutes::HandleQuilletUserInfo)},
      {"POST", "/api/relay/bind/start", Bind(this, &RelayRoutes::HandleRelayBindStart)},
      {"GET", "/api/relay/services", Bind(this, &RelayRoutes::HandleRelayServicesList)},
      {"POST", "/api/relay/services", Bind(this, &RelayRoutes::HandleRelayServiceSave)},
      {"DELETE", "/api/relay/services/{slug}", Bind(this, &RelayRoutes::HandleRelayServiceDelete)},
      {"GET", "/api/relay/status", Bind(this, &RelayRoutes::HandleRelayStatus), true},
      {"GET", "/api/relay/tips", Bind(this, &RelayRoutes::HandleRelayTips)},
  };
}

// On null the 503 has already been written, so a caller must return without touching the reply.
relay::Manager* RelayRoutes::RelayManager(net::Response& resp) const {
  relay::Manager* m = deps_.app != nullptr ? deps_.app->Services().relay : nullptr;
  if (m == nullptr) Fail(resp, 503, "relay manager not configured");
  return m;
}

// Overwrites both fields from the protection's manager. Enabled is false for a null manager, so m
// is followed only when there is one, and the node id stays empty unless encryption is demanded.
void RelayRoutes::SetRelayEncryptionFields(relay::Status& s) const {
  const e2ee::Manager* m = deps_.protection->E2EEManager();
  s.e2ee_required = e2ee::Enabled(m);
  s.e2ee_node_id = s.e2ee_required ? m->NodeID() : "";
}

// Read from the pool's configuration on each call; a missing pool or a blank setting gives the
// default page.
std::string RelayRoutes::QuilletTopUpURL() const {
  agent::Pool* pool = deps_.app != nullptr ? deps_.app->GetAgentPool() : nullptr;
  std::string url = pool != nullptr ? std::string(base::TrimSpace(pool->Config().quillet_url)) : "";
  return url.empty() ? std::string(kDefaultQuilletURL) : url;
}

void RelayRoutes::HandleRelayStatus(net::Request& req, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  relay::Status full = m->GetStatus();
  SetRelayEncryptionFields(full);
  // With encryption off, or for the local command line, the full status goes out as plain JSON.
  if (!full.e2ee_required || deps_.protection->IsLocalCLIRequest(req)) {
    RespondJSON(resp, 200, relay::ToJson(full));
    return;
  }
  // A caller that sends this header claims to be paired. If that claim fails it gets a 401, not
  // the reduced status, so a browser with a stale session notices.
  if (!base::TrimSpace(req.Header(kHeaderE2EE)).empty()) {
    auto session = deps_.protection->RequireProtectedHTTPSession(req);
    // The proof is checked only once the session check has passed, and its result replaces the
    // first one, so the reply is written for the session that the proof belongs to.
    if (session) session = deps_.protection->RequireRequestProof(req);
    if (!session) {
      RespondError(resp, 401, session.error());
      return;
    }
    // A result that is no error but holds no session falls through to the reduced status.
    if (*session) {
      if (auto st = WriteProtectedJSON(resp, 200, **session, relay::ToJson(full)); !st) {
        RespondError(resp, 503, st.error());
      }
      return;
    }
  }
  // Only the fields named here leave the server; the others keep their defaults. A field added to
  // Status stays hidden from unpaired browsers until it is listed here.
  relay::Status reduced{.no_relayer = full.no_relayer,
                        .quillet_bound = full.quillet_bound,
                        .e2ee_node_id = full.e2ee_node_id,
                        .e2ee_required = true};
  RespondJSON(resp, 200, relay::ToJson(reduced));
}

void RelayRoutes::HandleRelayBindStart(net::Request&, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  auto s = m->StartBinding();
  if (!s) {
    RespondError(resp, 503, s.error());
    return;
  }
  // The browser gets the same encryption fields here as from the status route.
  SetRelayEncryptionFields(*s);
  RespondJSON(resp, 200, relay::ToJson(*s));
}

// No tips service or no tips: JSON null.
void RelayRoutes::HandleRelayTips(net::Request&, net::Response& resp) {
  relay::TipsService* tips = deps_.app != nullptr ? deps_.app->Services().relay_tips : nullptr;
  std::vector<relay::Tip> list;
  if (tips != nullptr) list = tips->Get();
  if (list.empty()) {
    RespondJSON(resp, 200, nullptr);
    return;
  }
  json::array out;
  for (const relay::Tip& t : list) out.push_back(relay::ToJson(t));
  RespondJSON(resp, 200, out);
}

void RelayRoutes::HandleRelayServicesList(net::Request&, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  // The manager can exist with the relay switched off. That is a 503 too, with a text of its own,
  // and the manager's service calls are not made.
  if (m->NoRelayer()) return Fail(resp, 503, "relay integration is disabled");
  auto list = m->ListServices();
  if (!list) return RespondError(resp, 503, list.error());
  // An empty list is sent as [], unlike the tips, which become null.
  json::array out;
  for (const relay::LocalService& s : *list) out.push_back(relay::ToJson(s));
  RespondJSON(resp, 200, out);
}

void RelayRoutes::HandleRelayServiceSave(net::Request& req, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  if (m->NoRelayer()) return Fail(resp, 503, "relay integration is disabled");
  auto body = req.ReadAll();
  // Stays empty when the body cannot be read or is not a JSON object; both end in the same 400
  // below.
  std::optional<json::object> obj;
  if (body) {
    if (auto parsed = base::json::ParseObject(*body)) obj = std::move(*parsed);
  }
  std::string slug, name, local_url;
  bool enabled = false;
  // obj is tested first, so it is never followed when empty. A value of the wrong type is refused,
  // but an absent key keeps its default: {"slug":"a"} goes on with an empty name and URL and
  // enabled false, and SaveService judges those.
  if (!obj || !base::json::Get(*obj, "slug", &slug) || !base::json::Get(*obj, "name", &name) ||
      !base::json::Get(*obj, "local_url", &local_url) ||
      !base::json::Get(*obj, "enabled", &enabled)) {
    return Fail(resp, 400, "invalid json");
  }
  auto saved = m->SaveService(req.ctx(), slug, name, local_url, enabled);
  if (!saved) return RespondError(resp, BadServiceInput(saved.error()) ? 400 : 503, saved.error());
  RespondJSON(resp, 200, relay::ToJson(*saved));
}

void RelayRoutes::HandleRelayServiceDelete(net::Request& req, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  if (m->NoRelayer()) return Fail(resp, 503, "relay integration is disabled");
  std::string_view path = req.path();
  constexpr std::string_view kPrefix = "/api/relay/services/";
  // The slug is whatever follows the prefix: "/api/relay/services/blog" leaves "blog".
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  // Normalized before the check, so the form that is validated is the form that is deleted.
  const std::string slug = relay::NormalizeServiceSlug(path);
  if (!relay::ValidServiceSlug(slug)) return Fail(resp, 400, "invalid_service_slug");
  if (auto st = m->DeleteService(req.ctx(), slug); !st) {
    return RespondError(resp, BadServiceInput(st.error()) ? 400 : 503, st.error());
  }
  RespondJSON(resp, 200, json::object{{"success", true}});
}

void RelayRoutes::HandleQuilletUserInfo(net::Request& req, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  const std::string purpose(base::TrimSpace(req.Query("purpose")));
  const std::string topup = QuilletTopUpURL();
  auto info = m->QuilletUserInfo(req.ctx(), purpose);
  // A failed lookup is still a 200, with success false and the reason in message, and the top-up
  // address is included so that the page can offer it.
  if (!info) {
    RespondJSON(resp, 200,
                json::object{{"data", json::object{{"topup_url", topup}}},
                             {"message", info.error().Message()},
                             {"success", false}});
    return;
  }
  json::object out = std::move(*info);
  json::value* data = out.if_contains("data");
  // Missing data, or data that is not an object, is replaced by an empty object, since the top-up
  // address has to go inside one. The pointer is fetched again because it was null or pointed at
  // the old value.
  if (data == nullptr || !data->is_object()) {
    out["data"] = json::object{};
    data = out.if_contains("data");
  }
  // Replaces any top-up address that came with the account data.
  data->as_object()["topup_url"] = topup;
  // Account keys are passed on only when the trimmed purpose is exactly "apply"; "Apply" or no
  // purpose at all has them removed.
  if (purpose != "apply") data->as_object().erase("api_keys");
  RespondJSON(resp, 200, out);
}

void RelayRoutes::HandleQuilletBindStart(net::Request&, net::Response& resp) {
  relay::Manager* m = RelayManager(resp);
  if (m == nullptr) return;
  auto s = m->StartQuilletBinding();
  if (!s) return RespondError(resp, 503, s.error());
  // Set here from the same source as in the user info, so both replies name one page.
  s->topup_url = QuilletTopUpURL();
  RespondJSON(resp, 200, relay::ToJson(*s));
}

}  // namespace velnor::api
