// Deliveries to a stand-in push service that decrypts every message and verifies its VAPID
// token with independent libraries (testing/peers/webpush).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "server/internal/webpush/internal/crypto.h"
#include "server/internal/webpush/testing/push_endpoint.h"
#include "server/internal/webpush/webpush.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"

namespace velnor::webpush {
namespace {

using testing::PushEndpoint;
using testing::ScriptedEndpoint;

class WebPushDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    missing_ = testing::MissingPushEndpoint();
    auto dir = base::TempDir::Create("velnor-webpush-peer-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    // The directory is new and holds no key file, so this call generates a key pair and saves it.
    auto cfg = EnsureConfig(config::Environment(tmp_->path() + "/state", tmp_->path()), true,
                            "ops@example.com");
    ASSERT_TRUE(cfg);
    cfg_ = *cfg;
    store_ = std::make_shared<Store>(tmp_->path() + "/subs.json");
  }

  // Starts the stand-in with the endpoints and stores one subscription per endpoint, in order.
  void StartPeer(const std::vector<ScriptedEndpoint>& endpoints) {
    auto peer = PushEndpoint::Start(tmp_->path(), endpoints);
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    // Stored and the audience checks build on this origin, so it has to be set before either is
    // used.
    origin_ = peer_->origin();
    for (const ScriptedEndpoint& e : endpoints) {
      // Upsert appends an unknown endpoint, so List returns the subscriptions in the scripted
      // order. The tests that compare a joined failure message depend on that.
      ASSERT_TRUE(store_->Upsert(peer_->SubscriptionFor(e.path)));
    }
  }
  std::vector<boost::json::object> Received() const { return peer_->Received(); }
  Subscription Stored(std::string_view path) {
    // The result has two layers: a failed read, and an optional that is empty when the endpoint is
    // not stored. Both report a failure here and yield a blank Subscription, so that the caller's
    // comparison fails instead of crashing.
    auto s = store_->GetByEndpoint(origin_ + std::string(path));
    EXPECT_TRUE(s && *s) << path;
    return s && *s ? **s : Subscription{};
  }
  // The session and request values are fixed, so payloads from this helper differ only in their
  // body. The deduplication test can thus vary the event key alone.
  static notify::Payload Sample(std::string body = "done") {
    return notify::BuildSessionPayload("session.done", "r", "Proj", "k", "Chat", body, "req-1");
  }

  std::string missing_;
  // Optional because the directory is only made in SetUp. Members are destroyed in reverse order,
  // so peer_, declared later, goes before the directory it was started in.
  std::optional<base::TempDir> tmp_;
  Config cfg_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<PushEndpoint> peer_;
  std::string origin_;
};

TEST_F(WebPushDeliveryTest, ReceiverDecryptsAndVerifiesAndFailuresAreRecorded) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}, {.path = "/push/broken", .status = 500, .body = "boom"}});
  Service svc(cfg_, store_);
  notify::Payload p = Sample();
  // One delivery of the two succeeds, which is enough for an overall success. The 500 shows up
  // only in the stored last_error.
  ASSERT_TRUE(svc.SendToItems(base::Background(), p, *store_->List()));

  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& rec : got) {
    ASSERT_FALSE(rec.contains("error")) << base::json::Write(rec);
    EXPECT_EQ(rec.at("payload").as_string(), notify::Encode(p));
    EXPECT_EQ(rec.at("ttl").as_string(), "3600");
    EXPECT_EQ(rec.at("urgency").as_string(), "normal");
    EXPECT_EQ(rec.at("encoding").as_string(), "aes128gcm");
    const auto& vapid = rec.at("vapid").as_object();
    EXPECT_EQ(vapid.at("k").as_string(), cfg_.public_key);
    EXPECT_EQ(vapid.at("claims").at("aud").as_string(), origin_);
    EXPECT_EQ(vapid.at("claims").at("sub").as_string(), "mailto:ops@example.com");
    int64_t lifetime = vapid.at("lifetime").to_number<int64_t>();
    // Twelve hours are 43,200 seconds, so 43,081 to 43,205 pass. The wide lower side leaves room
    // for a slow run, the upper one for small clock differences.
    EXPECT_GT(lifetime, 12 * 3600 - 120);
    EXPECT_LE(lifetime, 12 * 3600 + 5);
  }
  EXPECT_EQ(Stored("/push/ok").last_error, "");
  EXPECT_EQ(Stored("/push/broken").last_error, "500 Internal Server Error: boom");
}

TEST_F(WebPushDeliveryTest, GoneSubscriptionsAreRemoved) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/gone", .status = 410, .body = "unsubscribed"},
             {.path = "/push/missing", .status = 404}});
  Service svc(cfg_, store_);
  auto st = svc.SendToItems(base::Background(), Sample(), *store_->List());
  ASSERT_FALSE(st);
  // With no success the messages are joined in subscription order. The 404 has an empty body and
  // so no colon after its status.
  EXPECT_EQ(st.error().Message(),
            "web push delivery failed: 410 Gone: unsubscribed; 404 Not Found");
  EXPECT_TRUE(store_->List()->empty());
  ASSERT_EQ(Received().size(), 2u);  // both were delivered and read before the answer
}

// A push service over HTTP/2 sends a status without a reason phrase: the failure still reads
// with the standard one.
TEST_F(WebPushDeliveryTest, AStatusWithoutAReasonPhraseGetsTheStandardOne) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/gone", .status = 410, .body = "bye", .reason = ""},
             {.path = "/push/busy", .status = 429, .reason = ""},
             {.path = "/push/own", .status = 500, .reason = "Push Backend Down"}});
  Service svc(cfg_, store_);
  auto st = svc.SendToItems(base::Background(), Sample(), *store_->List());
  ASSERT_FALSE(st);
  // The first two get the standard phrase for their code, while a phrase the service sends itself
  // is kept.
  EXPECT_EQ(st.error().Message(),
            "web push delivery failed: 410 Gone: bye; 429 Too Many Requests; 500 Push Backend "
            "Down");
  // A 429 is no sign that the subscription has ended, so the entry is still stored and carries the
  // message.
  EXPECT_EQ(Stored("/push/busy").last_error, "429 Too Many Requests");
}

TEST_F(WebPushDeliveryTest, OversizedPayloadKeepsTheEndOfItsBody) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}});
  Service svc(cfg_, store_);
  // Bodies of callers that build payloads themselves are not capped at 600 characters.
  notify::Payload p = Sample();
  // 1300 × 3 bytes plus "done" and "THE-END" make 3911 bytes of body, above the 3800 that
  // SendToItems allows for the encoded payload.
  for (int i = 0; i < 1300; ++i) p.body += "字";  // 3 bytes each
  p.body += "THE-END";
  ASSERT_TRUE(svc.SendToItems(base::Background(), p, *store_->List()));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  auto sent = base::json::ParseObject(got[0].at("payload").as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("body").as_string(), notify::TruncateRunes(p.body, 80));
  EXPECT_TRUE(sent->at("body").as_string().ends_with("THE-END"));
  // The cut keeps the end of the text, and its result is three runes longer than the 80 asked for.
  EXPECT_EQ(base::RuneCount(sent->at("body").as_string()), 83u);
}

// A push service that never answers must not hold back the subscriptions after it.
TEST_F(WebPushDeliveryTest, EachDeliveryHasItsOwnTimeLimit) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/dead", .hang = true}, {.path = "/push/ok"}});
  Service svc(cfg_, store_, {.delivery_timeout = std::chrono::seconds(2)});
  // A generous limit over the whole delivery: without the per-delivery limit the dead endpoint
  // uses all of it and the second subscription is never reached in time.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  // Succeeds because the second endpoint answers. The first costs about two of the thirty seconds.
  ASSERT_TRUE(svc.SendToItems(ctx, Sample(), *store_->List()));
  EXPECT_NE(Stored("/push/dead").last_error.find("context deadline exceeded"), std::string::npos)
      << Stored("/push/dead").last_error;
  EXPECT_EQ(Stored("/push/ok").last_error, "");
  // The hanging endpoint counts too: it received its message and only withheld the answer.
  EXPECT_EQ(Received().size(), 2u);
}

TEST_F(WebPushDeliveryTest, TestNotificationAndBackgroundDelivery) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}, {.path = "/push/gone", .status = 410, .body = "bye"}});
  Service svc(cfg_, store_);
  // The test message goes to the named endpoint alone, so the other subscription is still stored
  // for the second half.
  ASSERT_TRUE(svc.SendTestToEndpoint(base::Background(), origin_ + "/push/ok"));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  auto test = base::json::ParseObject(got[0].at("payload").as_string());
  ASSERT_TRUE(test);
  EXPECT_EQ(test->at("type").as_string(), "test");
  EXPECT_EQ(test->at("body").as_string(), "通知已开启");

  auto gone = svc.SendTestToEndpoint(base::Background(), origin_ + "/push/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "web push delivery failed: 410 Gone: bye");
  // The 410 removed its subscription, as in an ordinary delivery, because both take the same path
  // through SendToItems.
  EXPECT_EQ(store_->List()->size(), 1u);
}

TEST_F(WebPushDeliveryTest, BackgroundDeliveryOncePerKey) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}});
  {
    // The inner scope matters: deliveries run in the background, and counting them before the
    // Service is destroyed would be a race.
    Service svc(cfg_, store_);
    svc.NotifyPayload(base::Background(), "evt-1", Sample());
    // Keys are trimmed before they are compared, so this is the same event as the line before. Two
    // of the three calls deliver.
    svc.NotifyPayload(base::Background(), " evt-1 ", Sample());
    svc.NotifyPayload(base::Background(), "evt-2", Sample());
  }  // waits for the deliveries
  EXPECT_EQ(Received().size(), 2u);

  // A failed background delivery reaches the log.
  ASSERT_TRUE(store_->Delete(origin_ + "/push/ok"));
  ASSERT_TRUE(
      store_->Upsert({.endpoint = origin_ + "/push/unknown",
                      .keys = {.auth = "AAAAAAAAAAAAAAAAAAAAAA",
                               .p256dh = base::Base64URLEncode(GenerateKeyPair()->public_key)}}));
  base::CaptureLogs(true);
  {
    // A new Service starts with no remembered keys. It is destroyed before the logs are taken, so
    // that the line of the failed delivery is already written.
    Service svc(cfg_, store_);
    svc.NotifyPayload(base::Background(), "evt-3", Sample());
  }
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_NE(logs.find("[webpush] send.error type=session.done tag=velnor:session.done:r:k:req-1 "
                      "err=web push delivery failed: 404 Not Found: no such subscription\n"),
            std::string::npos)
      << logs;
  EXPECT_TRUE(store_->List()->empty());
}

}  // namespace
}  // namespace velnor::webpush
