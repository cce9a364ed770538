// The Web Push routes: the push state with the public VAPID key, registering and removing a
// browser's subscription, and a test notification to one.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/remote/remote_routes.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::api {
namespace {

// A browser's subscription is well under a kilobyte.
constexpr uint64_t kWebPushBodyLimit = 1 << 20;

// A missing context and a context without the service both give null, so the handlers need only
// one check.
webpush::Service* WebPushService(AppContext* ctx) {
  return ctx == nullptr ? nullptr : ctx->Services().web_push;
}

// True means that the 503 is already written and the caller must return at once. The handlers call
// this before reading the body, so a missing service wins over a bad payload.
bool RespondMissing(net::Response& resp, webpush::Service* svc) {
  if (svc != nullptr) return false;
  RespondErrorText(resp, 503, "web push service not configured");
  return true;
}

// The {"endpoint"} of removal and test; a body that does not decode leaves it empty.
std::string EndpointOf(net::Request& req) {
  // An unreadable body is no error here; the service decides what an empty endpoint means. Removal
  // accepts it, while the test notification is refused with 400.
  auto body = ReadFirstBodyObject(req, kWebPushBodyLimit);
  if (!body) return "";
  std::string endpoint;
  if (!base::json::Get(*body, "endpoint", &endpoint)) return "";
  return endpoint;
}

// The browser's subscription with the platform label; a wrong type anywhere fails it.
base::Status DecodeSubscriptionRequest(const boost::json::object& body,
                                       webpush::Subscription* out) {
  // A member that is absent passes and leaves its field empty; one of the wrong type, such as
  // {"endpoint":7}, fails. On failure the subscription may be partly filled and must be dropped.
  VELNOR_RETURN_IF_ERROR(base::json::Get(body, "endpoint", &out->endpoint));
  VELNOR_RETURN_IF_ERROR(base::json::Get(body, "platform", &out->platform));
  // Absent or null keys pass as well, leaving both key fields empty. Whether they are required is
  // left to the service.
  if (auto it = body.find("keys"); it != body.end() && !it->value().is_null()) {
    if (!it->value().is_object()) {
      return base::Unexpected(base::NewError("keys must be an object"));
    }
    const boost::json::object& keys = it->value().get_object();
    VELNOR_RETURN_IF_ERROR(base::json::Get(keys, "auth", &out->keys.auth));
    VELNOR_RETURN_IF_ERROR(base::json::Get(keys, "p256dh", &out->keys.p256dh));
  }
  return {};
}

}  // namespace

std::vector<Route> WebPushRoutes::Routes() {
  return {
      {"GET", "/api/web-push/status", Bind(this, &WebPushRoutes::HandleWebPushStatus)},
      {"POST", "/api/web-push/subscriptions",
       Bind(this, &WebPushRoutes::HandleWebPushSubscriptionSave)},
      {"DELETE", "/api/web-push/subscriptions",
       Bind(this, &WebPushRoutes::HandleWebPushSubscriptionDelete)},
      {"POST", "/api/web-push/test", Bind(this, &WebPushRoutes::HandleWebPushTest)},
  };
}

void WebPushRoutes::HandleWebPushStatus(net::Request&, net::Response& resp) {
  webpush::Service* svc = WebPushService(deps_.app);
  // Having no service is a normal answer for this route, not an error as it is for the others.
  if (svc == nullptr) return RespondJSON(resp, 200, boost::json::object{{"enabled", false}});
  RespondJSON(resp, 200, svc->Status());
}

void WebPushRoutes::HandleWebPushSubscriptionSave(net::Request& req, net::Response& resp) {
  webpush::Service* svc = WebPushService(deps_.app);
  if (RespondMissing(resp, svc)) return;
  webpush::Subscription sub;
  auto body = ReadFirstBodyObject(req, kWebPushBodyLimit);
  // The order matters: the body may be dereferenced only once the read has succeeded.
  if (!body || !DecodeSubscriptionRequest(*body, &sub)) {
    return RespondErrorText(resp, 400, "invalid web push subscription payload");
  }
  // A repeated registration is matched by its endpoint, so stray spaces must not make it look like
  // another browser. The user agent is taken from the request header, not from the body.
  sub.endpoint = base::Trimmed(sub.endpoint);
  sub.user_agent = base::Trimmed(req.Header("User-Agent"));
  sub.platform = base::Trimmed(sub.platform);
  auto stored = svc->SaveSubscription(sub);
  if (!stored) return RespondErrorText(resp, 400, stored.error().Message());
  RespondJSON(resp, 200, boost::json::object{{"ok", true}, {"subscription", ToJson(*stored)}});
}

void WebPushRoutes::HandleWebPushSubscriptionDelete(net::Request& req, net::Response& resp) {
  webpush::Service* svc = WebPushService(deps_.app);
  if (RespondMissing(resp, svc)) return;
  // Removing an endpoint that is not registered also succeeds, so a browser can repeat the request
  // without harm.
  if (auto st = svc->DeleteSubscription(EndpointOf(req)); !st) {
    return RespondErrorText(resp, 400, st.error().Message());
  }
  RespondJSON(resp, 200, boost::json::object{{"ok", true}});
}

void WebPushRoutes::HandleWebPushTest(net::Request& req, net::Response& resp) {
  webpush::Service* svc = WebPushService(deps_.app);
  if (RespondMissing(resp, svc)) return;
  // Errors of the service, such as a blank or unregistered endpoint, become 400 with the service's
  // own text.
  if (auto st = svc->SendTestToEndpoint(req.ctx(), EndpointOf(req)); !st) {
    return RespondErrorText(resp, 400, st.error().Message());
  }
  RespondJSON(resp, 200, boost::json::object{{"ok", true}});
}

}  // namespace velnor::api
