// Web Push: the VAPID key pair and its file, the store of browser subscriptions, and the service
// that delivers notification payloads to every enabled subscription through its push service.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "lib/net/http_client.h"
#include "server/internal/config/environment.h"
#include "server/internal/notify/payload.h"

namespace velnor::webpush {

extern const base::Error kErrNotConfigured;       // "web push is not configured"
extern const base::Error kErrStoreNotConfigured;  // "web push store not configured"
extern const base::Error
    kErrKeysRequired;  // "web push subscription endpoint and keys are required"
extern const base::Error kErrEndpointRequired;  // "web push subscription endpoint is required"
extern const base::Error
    kErrNotRegistered;  // "web push subscription is not registered on this server"
extern const base::Error kErrNoSubscriptions;  // "no web push subscriptions"

inline constexpr std::string_view kVAPIDFileName = "web-push-vapid.json";
inline constexpr std::string_view kSubscriptionsFileName = "web-push-subscriptions.json";
// The contact the VAPID token names unless start-up is given another.
inline constexpr std::string_view kDefaultSubject = "mailto:velnor@localhost.localdomain";
// How long one delivery to one push service may take.
inline constexpr base::Duration kDefaultDeliveryTimeout = std::chrono::seconds(10);

// The VAPID key pair in URL-safe base64 without padding, fixed for the life of the process.
// The private key is a secret: it is written only to the key file and never logged.
struct Config {
  bool enabled = false;     // both keys present
  std::string public_key;   // the 65-byte uncompressed point, 87 characters
  std::string private_key;  // the 32-byte scalar, 43 characters
  std::string subject;      // the contact: an e-mail address or an https address
};

// Push off: no file is touched, a config without keys. Push on: the keys of the key file in the
// state directory, made and written when the file is missing or lacks a key. A file that does not
// read or decode is an error and is never replaced.
base::Result<Config> EnsureConfig(const config::Environment& env, bool enabled,
                                  std::string_view subject = kDefaultSubject);

struct SubscriptionKeys {
  std::string auth;    // the browser's authentication secret
  std::string p256dh;  // the browser's P-256 public key
};

// One subscribed browser; the endpoint is its identity.
struct Subscription {
  std::string id;  // the endpoint's last 24 bytes, given once
  std::string endpoint;
  SubscriptionKeys keys;
  std::string user_agent;
  std::string platform;
  bool enabled = false;
  std::string last_error;  // of the last failed delivery; cleared when the browser subscribes again
  base::Time created_at;
  base::Time updated_at;
};
boost::json::value ToJson(const Subscription& s);
base::Status FromJson(const boost::json::value& v, Subscription* out);

// The subscription file. Every operation reads the file anew under the store's lock and writes
// it before letting go when it changed something, so concurrent changes never lose each other.
class Store {
 public:
  explicit Store(std::string path, std::function<base::Time()> now = nullptr);
  const std::string& path() const { return path_; }

  // Every stored subscription, in the order they were first stored.
  base::Result<std::vector<Subscription>> List();
  // The subscription with the trimmed endpoint; nothing for a blank one.
  base::Result<std::optional<Subscription>> GetByEndpoint(std::string_view endpoint);
  // Stores a new subscription or renews the one with its endpoint (new keys, user agent and
  // platform, enabled, error cleared; id and creation time kept); returns what was stored.
  base::Result<Subscription> Upsert(const Subscription& sub);
  // Remove every subscription with the trimmed endpoint (id); nothing for a blank argument.
  base::Status Delete(std::string_view endpoint);
  base::Status DeleteByID(std::string_view id);
  // Records a failed delivery on the first subscription with the id.
  base::Status MarkError(std::string_view id, std::string_view message);

 private:
  base::Result<std::vector<Subscription>> loadLocked();
  base::Status saveLocked(const std::vector<Subscription>& subs);
  // Removes every subscription whose field equals the trimmed value; nothing for a blank one.
  base::Status removeIf(std::string_view value, std::string Subscription::*field);

  const std::string path_;
  std::function<base::Time()> now_;
  std::mutex mu_;  // guards the file
};

// The store on the subscription file of the state directory.
base::Result<std::unique_ptr<Store>> NewStore(const config::Environment& env);

struct ServiceOptions {
  // Each delivery to one subscription ends after this, so that one push service that does not
  // answer cannot hold the others back.
  base::Duration delivery_timeout = kDefaultDeliveryTimeout;
  // The clock of the de-duplication table and the VAPID tokens; the wall clock when empty.
  std::function<base::Time()> now;
  // The HTTP client's options (proxies); the delivery time-out applies on top.
  net::ClientOptions client;
};

class Service {
 public:
  // store may be null: no subscriptions, push not enabled.
  Service(Config cfg, std::shared_ptr<Store> store, ServiceOptions opts = {});
  // Waits for the deliveries still going; each ends within its time-outs.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Keys and store present and push switched on.
  bool Enabled() const;
  // The public key when push is switched on, else "".
  std::string PublicKey() const;
  // {"enabled", "platform_counts", "subscription_count", "vapid_public_key"}, counting enabled
  // subscriptions only.
  boost::json::object Status();
  // kErrNotConfigured unless enabled; else the store's Upsert.
  base::Result<Subscription> SaveSubscription(const Subscription& sub);
  // The store's Delete; works while push is off.
  base::Status DeleteSubscription(std::string_view endpoint);
  // Delivers the payload to every enabled subscription on a thread of its own; a key (the event
  // id, else the payload's) accepted in the last 30 minutes is dropped. Nothing unless enabled.
  void NotifyPayload(const base::Context& ctx, const std::string& event_id,
                     const notify::Payload& payload);
  // The test notification to one enabled subscription, now and on this thread.
  base::Status SendTestToEndpoint(const base::Context& ctx, std::string_view endpoint);

  // The pieces of a delivery, for the package's tests.
  bool ShouldSend(std::string_view key);
  base::Status Send(const base::Context& ctx, const notify::Payload& payload);
  base::Status SendToItems(const base::Context& ctx, const notify::Payload& payload,
                           const std::vector<Subscription>& subs);

 private:
  struct Attempt;
  Attempt Deliver(const base::Context& ctx, const std::string& body, const Subscription& sub);

  const Config cfg_;
  const std::shared_ptr<Store> store_;
  const ServiceOptions opts_;
  std::unique_ptr<net::HttpClient> client_;
  std::mutex recent_mu_;  // guards recent_
  std::map<std::string, base::Time, std::less<>> recent_;
  base::TaskGroup runs_;  // last: its threads use the members above until it has joined them
};

// "web push request failed" for a blank status line; ": " and the trimmed body when not empty.
std::string ResponseFailureMessage(std::string_view status_line, std::string_view body);
// The test notification.
notify::Payload TestPayload(base::Time now);

}  // namespace velnor::webpush
