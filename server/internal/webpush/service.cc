// Delivery of notification payloads to the stored subscriptions.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lib/base/ids.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/webpush/internal/crypto.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::webpush {

const base::Error kErrNotConfigured = base::NewError("web push is not configured");
const base::Error kErrStoreNotConfigured = base::NewError("web push store not configured");
// Also returned by Store::Upsert in store.cc, which is why these constants stand outside the
// unnamed namespace.
const base::Error kErrKeysRequired =
    base::NewError("web push subscription endpoint and keys are required");
const base::Error kErrEndpointRequired =
    base::NewError("web push subscription endpoint is required");
const base::Error kErrNotRegistered =
    base::NewError("web push subscription is not registered on this server");
const base::Error kErrNoSubscriptions = base::NewError("no web push subscriptions");

namespace {

constexpr auto kDedupWindow = std::chrono::minutes(30);
// Counted in bytes of the encoded payload. It stays below the 4079 bytes of plaintext that fit in
// one encrypted record of 4096.
constexpr size_t kMaxPayloadBytes = 3800;
constexpr int kShortBodyRunes = 80;
// The VAPID standard allows a token at most 24 hours, so this leaves a wide margin for clocks that
// disagree.
constexpr auto kTokenLifetime = std::chrono::hours(12);
constexpr size_t kMaxAnswerBytes = 1024;

}  // namespace

base::Result<std::string> VAPIDAudience(std::string_view endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u || u->encoded_host().empty()) {
    return base::Unexpected(base::Errorf("invalid web push endpoint %q", endpoint));
  }
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

std::string VAPIDSubject(std::string_view contact) {
  std::string s(base::TrimSpace(contact));
  // Tested before the '@', since an address that already has "mailto:" contains one too and would
  // get the prefix twice.
  if (s.starts_with("mailto:") || s.starts_with("https:") || s.starts_with("http:")) return s;
  if (s.find('@') != std::string::npos) return "mailto:" + s;
  return s;
}

// Joins status and answer: "410 Gone" and " bye " give "410 Gone: bye". A blank body adds nothing,
// and a blank status is replaced by a general text.
std::string ResponseFailureMessage(std::string_view status_line, std::string_view body) {
  std::string msg(base::TrimSpace(status_line));
  if (msg.empty()) msg = "web push request failed";
  std::string_view b = base::TrimSpace(body);
  if (!b.empty()) msg += ": " + std::string(b);
  return msg;
}

notify::Payload TestPayload(base::Time now) {
  return notify::Payload{.type = "test",
                         .title = "Velnor",
                         .body = "通知已开启",
                         .url = "./",
                         .data = {{"type", "test"}, {"eventId", "test:" + now.Format()}}};
}

// The outcome of one subscription's delivery.
struct Service::Attempt {
  // kSuccess is the default, so an empty Attempt means delivered. kError is a failure before any
  // answer came, such as a bad key or a timeout. kGone is a 404 or 410 and leads to removal;
  // kRefused is another status from 300 up and is recorded.
  enum class Kind { kSuccess, kError, kGone, kRefused } kind = Kind::kSuccess;
  std::string message;
};

Service::Service(Config cfg, std::shared_ptr<Store> store, ServiceOptions opts)
    : cfg_(std::move(cfg)), store_(std::move(store)), opts_(std::move(opts)) {
  // The limit of a delivery comes from its context (see Deliver), so that its error reads as the
  // context's.
  client_ = std::make_unique<net::HttpClient>(opts_.client);
}

Service::~Service() = default;

bool Service::Enabled() const {
  return cfg_.enabled && !cfg_.public_key.empty() && !cfg_.private_key.empty() && store_;
}

std::string Service::PublicKey() const { return cfg_.enabled ? cfg_.public_key : ""; }

boost::json::object Service::Status() {
  boost::json::object counts;
  int64_t total = 0;
  if (Enabled()) {
    // A subscription file that cannot be read is not reported here: the counts stay empty and the
    // total zero. Disabled entries are left out. Two "ios" entries and one without a platform give
    // {"ios": 2, "unknown": 1} and a total of 3.
    if (auto subs = store_->List(); subs) {
      std::map<std::string, int64_t> by_platform;  // sorted, as the encoder writes a map
      for (const Subscription& s : *subs) {
        if (!s.enabled) continue;
        ++total;
        std::string platform = base::Trimmed(s.platform);
        ++by_platform[platform.empty() ? "unknown" : platform];
      }
      for (const auto& [k, n] : by_platform) counts[k] = n;
    }
  }
  return boost::json::object{{"enabled", Enabled()},
                             {"platform_counts", std::move(counts)},
                             {"subscription_count", total},
                             {"vapid_public_key", PublicKey()}};
}

base::Result<Subscription> Service::SaveSubscription(const Subscription& sub) {
  if (!Enabled()) return base::Unexpected(kErrNotConfigured);
  return store_->Upsert(sub);
}

base::Status Service::DeleteSubscription(std::string_view endpoint) {
  // Does not ask for Enabled, so a browser can still unsubscribe while push is switched off.
  // Without a store there is nothing to remove, which counts as success.
  if (!store_) return {};
  return store_->Delete(endpoint);
}

// Tells whether a key is new within the window and records it in the same locked step, so two
// threads with one key cannot both get true. The key is recorded before the delivery, so a failed
// one also blocks repeats for 30 minutes. An empty key is never held back.
bool Service::ShouldSend(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty()) return true;
  std::lock_guard lock(recent_mu_);
  base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  // Old entries are dropped before the lookup, which also keeps the map from growing without end.
  // A key exactly 30 minutes old still counts as a repeat, and its time is not renewed by repeats.
  std::erase_if(recent_, [&](const auto& e) { return now.Sub(e.second) > kDedupWindow; });
  if (recent_.contains(k)) return false;
  recent_.emplace(std::string(k), now);
  return true;
}

void Service::NotifyPayload(const base::Context& ctx, const std::string& event_id,
                            const notify::Payload& payload) {
  if (!Enabled()) return;
  // The first non-empty of the caller's ID, the payload's own event ID and its tag serves as the
  // key.
  if (!ShouldSend(notify::FirstNonEmpty({event_id, notify::EventID(payload), payload.tag}))) {
    return;
  }
  // Context and payload are captured by copy, since the caller's may be gone when the delivery
  // runs. The Service itself is used through this, so it has to outlive the run.
  runs_.Go([this, ctx, payload] {
    if (auto st = Send(ctx, payload); !st) {
      base::Logf("[webpush] send.error type=%s tag=%s err=%v", payload.type, payload.tag,
                 st.error());
    }
  });
}

base::Status Service::Send(const base::Context& ctx, const notify::Payload& payload) {
  if (!store_) return base::Unexpected(kErrStoreNotConfigured);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Subscription> subs, store_->List());
  return SendToItems(ctx, payload, subs);
}

base::Status Service::SendTestToEndpoint(const base::Context& ctx, std::string_view endpoint) {
  if (!Enabled()) return base::Unexpected(kErrNotConfigured);
  if (base::TrimSpace(endpoint).empty()) return base::Unexpected(kErrEndpointRequired);
  VELNOR_ASSIGN_OR_RETURN(std::optional<Subscription> sub, store_->GetByEndpoint(endpoint));
  // A disabled subscription is answered like an unknown one, so a test message goes only to an
  // endpoint that is stored and enabled.
  if (!sub || !sub->enabled) return base::Unexpected(kErrNotRegistered);
  base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  return SendToItems(ctx, TestPayload(now), {*sub});
}

base::Status Service::SendToItems(const base::Context& ctx, const notify::Payload& payload,
                                  const std::vector<Subscription>& subs) {
  // Encoded once for all subscriptions; Deliver then encrypts the text separately with the keys of
  // each.
  std::string body = notify::Encode(payload);
  if (body.size() > kMaxPayloadBytes) {
    notify::Payload shorter = payload;
    // Only the body is cut, and the caller's payload stays as it was. The new size is not checked
    // again: if other fields keep it above a record, EncryptMessage refuses it and each attempt
    // records that error.
    shorter.body = notify::TruncateRunes(payload.body, kShortBodyRunes);
    body = notify::Encode(shorter);
  }
  int attempted = 0, succeeded = 0;
  std::vector<std::string> failures;
  for (const Subscription& sub : subs) {
    if (!sub.enabled) continue;
    ++attempted;
    // Deliveries run one after the other, so a slow endpoint delays those behind it by up to its
    // own time limit.
    Attempt a = Deliver(ctx, body, sub);
    // A failure to record the outcome does not change the delivery's own result.
    switch (a.kind) {
      case Attempt::Kind::kSuccess:
        ++succeeded;
        // Goes on with the next subscription, whereas a break only leaves the switch and reaches
        // the push_back below.
        continue;
      case Attempt::Kind::kGone:
        (void)store_->DeleteByID(sub.id);
        break;
      case Attempt::Kind::kError:
      case Attempt::Kind::kRefused:
        if (store_) (void)store_->MarkError(sub.id, a.message);
        break;
    }
    failures.push_back(a.message);
  }
  // Disabled entries are not attempts, so a list of nothing but disabled ones ends here like an
  // empty one.
  if (attempted == 0) return base::Unexpected(kErrNoSubscriptions);
  // One delivered message makes the whole call a success; the other failures are then not
  // returned.
  if (succeeded > 0 || failures.empty()) return {};
  return base::Unexpected(
      base::Errorf("web push delivery failed: %s", base::JoinStrings(failures, "; ")));
}

// Decodes the keys, signs a token, encrypts and posts. A failure in the steps before the request
// returns kError without any contact with the push service.
Service::Attempt Service::Deliver(const base::Context& ctx, const std::string& body,
                                  const Subscription& sub) {
  auto fail = [](const base::Error& e) {
    return Attempt{.kind = Attempt::Kind::kError, .message = e.Message()};
  };
  auto ua_public = base::Base64URLDecode(base::TrimSpace(sub.keys.p256dh));
  if (!ua_public) return fail(ua_public.error());
  auto auth = base::Base64URLDecode(base::TrimSpace(sub.keys.auth));
  if (!auth) return fail(auth.error());
  auto vapid_public = base::Base64URLDecode(cfg_.public_key);
  if (!vapid_public) return fail(vapid_public.error());
  auto vapid_private = base::Base64URLDecode(cfg_.private_key);
  if (!vapid_private) return fail(vapid_private.error());
  auto audience = VAPIDAudience(sub.endpoint);
  if (!audience) return fail(audience.error());

  base::Time now = opts_.now ? opts_.now() : base::Time::Now();
  // Signed anew for each delivery, because the audience is the origin of this endpoint and a token
  // for one push service is not valid at another.
  auto token = VAPIDToken(*audience, VAPIDSubject(cfg_.subject), now.Add(kTokenLifetime).Unix(),
                          RawKeyPair{.public_key = *vapid_public, .private_key = *vapid_private});
  if (!token) return fail(token.error());
  auto encrypted = EncryptMessage(body, *ua_public, *auth);
  if (!encrypted) return fail(encrypted.error());

  net::ClientRequest req{.method = "POST", .url = sub.endpoint, .body = std::move(*encrypted)};
  req.headers.Set("Content-Type", "application/octet-stream");
  req.headers.Set("Content-Encoding", "aes128gcm");
  // The push service may keep the message for an hour, in seconds, for a browser that is offline.
  req.headers.Set("TTL", "3600");
  req.headers.Set("Urgency", "normal");
  // The k value is the public key in its base64url form, with which the push service verifies the
  // signature of t.
  req.headers.Set("Authorization", "vapid t=" + *token + ", k=" + cfg_.public_key);
  // Only the start of an answer is kept for the message.
  std::string answer;
  // Returns success even when the limit is reached, so the rest of the answer is read and dropped
  // instead of failing the request. With 1000 bytes held, a piece of 100 adds only 24.
  req.on_body = [&answer](std::string_view piece) -> base::Status {
    if (answer.size() < kMaxAnswerBytes) {
      answer.append(piece.substr(0, kMaxAnswerBytes - answer.size()));
    }
    return {};
  };
  // The delivery's own limit, on top of the caller's context.
  auto [delivery_ctx, cancel] = base::WithTimeout(ctx, opts_.delivery_timeout);
  auto resp = client_->Do(delivery_ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status < 300) return {};
  // HTTP/2 answers carry no reason phrase: the standard one stands in, so that the failure
  // reads "410 Gone: ..." over either protocol.
  std::string reason = base::Trimmed(resp->reason);
  if (reason.empty()) reason = std::string(net::StatusText(resp->status));
  std::string status_line = std::to_string(resp->status);
  if (!reason.empty()) status_line += " " + reason;
  // 404 and 410 mean that the subscription no longer exists. Statuses such as 429 or 500 can pass,
  // so those entries are kept.
  Attempt a{.kind = resp->status == 404 || resp->status == 410 ? Attempt::Kind::kGone
                                                               : Attempt::Kind::kRefused,
            .message = ResponseFailureMessage(status_line, answer)};
  return a;
}

}  // namespace velnor::webpush
