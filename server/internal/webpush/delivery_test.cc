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
#include "server/internal/webpush/webpush.h"
#include "testing/testutil/child.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::webpush {
namespace {

// One scripted endpoint of the stand-in and the browser keys it decrypts with.
struct Endpoint {
  std::string path;
  int status = 201;
  std::string body;
  bool hang = false;
  RawKeyPair ua;
  std::string auth;
};

class WebPushDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    missing_ =
        testutil::MissingNodePeers("webpush", {"node_modules/http_ece", "node_modules/jose"});
    auto dir = base::TempDir::Create("velnor-webpush-peer-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    auto cfg = EnsureConfig(config::Environment(tmp_->path() + "/state", tmp_->path()), true,
                            "ops@example.com");
    ASSERT_TRUE(cfg);
    cfg_ = *cfg;
    store_ = std::make_shared<Store>(tmp_->path() + "/subs.json");
  }

  // Starts the stand-in with the endpoints and stores one subscription per endpoint, in order.
  void StartPeer(std::vector<Endpoint> endpoints) {
    boost::json::object script;
    for (Endpoint& e : endpoints) {
      auto ua = GenerateKeyPair();
      ASSERT_TRUE(ua);
      e.ua = *ua;
      e.auth = base::RandomBytes(16);
      script[e.path] = {{"private_key", base::Base64URLEncode(e.ua.private_key)},
                        {"auth", base::Base64URLEncode(e.auth)},
                        {"status", e.status},
                        {"body", e.body},
                        {"hang", e.hang}};
    }
    ASSERT_TRUE(base::WriteFile(tmp_->path() + "/script.json", base::json::Write(script)));
    platform::ProcessOptions o;
    o.argv = {"node", testutil::SourceDir() + "/testing/peers/webpush/push_endpoint.mjs",
              tmp_->path() + "/script.json", Records()};
    o.stdout_io = platform::Stdio::Pipe();
    o.stderr_io = platform::Stdio::Inherit();
    auto p = platform::Process::Start(std::move(o));
    ASSERT_TRUE(p) << p.error().Message();
    peer_ = std::move(*p);
    guard_.emplace(peer_.get());
    std::string port = testutil::FirstLine(peer_->Stdout());
    ASSERT_FALSE(port.empty()) << "the push stand-in did not start";
    origin_ = "http://127.0.0.1:" + port;
    for (const Endpoint& e : endpoints) {
      ASSERT_TRUE(store_->Upsert({.endpoint = origin_ + e.path,
                                  .keys = {.auth = base::Base64URLEncode(e.auth),
                                           .p256dh = base::Base64URLEncode(e.ua.public_key)}}));
    }
  }
  std::string Records() const { return tmp_->path() + "/records.jsonl"; }
  std::vector<boost::json::object> Received() const {
    std::vector<boost::json::object> out;
    auto text = base::ReadFile(Records());
    if (!text) return out;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (auto o = base::json::ParseObject(line)) out.push_back(std::move(*o));
    }
    return out;
  }
  Subscription Stored(std::string_view path) {
    auto s = store_->GetByEndpoint(origin_ + std::string(path));
    EXPECT_TRUE(s && *s) << path;
    return s && *s ? **s : Subscription{};
  }
  static notify::Payload Sample(std::string body = "done") {
    return notify::BuildSessionPayload("session.done", "r", "Proj", "k", "Chat", body, "req-1");
  }

  std::string missing_;
  std::optional<base::TempDir> tmp_;
  Config cfg_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<platform::Process> peer_;
  std::optional<testutil::ChildGuard> guard_;
  std::string origin_;
};

TEST_F(WebPushDeliveryTest, ReceiverDecryptsAndVerifiesAndFailuresAreRecorded) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}, {.path = "/push/broken", .status = 500, .body = "boom"}});
  Service svc(cfg_, store_);
  notify::Payload p = Sample();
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
  EXPECT_EQ(st.error().Message(),
            "web push delivery failed: 410 Gone: unsubscribed; 404 Not Found");
  EXPECT_TRUE(store_->List()->empty());
  ASSERT_EQ(Received().size(), 2u);  // both were delivered and read before the answer
}

TEST_F(WebPushDeliveryTest, OversizedPayloadKeepsTheEndOfItsBody) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}});
  Service svc(cfg_, store_);
  // Bodies of callers that build payloads themselves are not capped at 600 characters.
  notify::Payload p = Sample();
  for (int i = 0; i < 1300; ++i) p.body += "字";  // 3 bytes each
  p.body += "THE-END";
  ASSERT_TRUE(svc.SendToItems(base::Background(), p, *store_->List()));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  auto sent = base::json::ParseObject(got[0].at("payload").as_string());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("body").as_string(), notify::TruncateRunes(p.body, 80));
  EXPECT_TRUE(sent->at("body").as_string().ends_with("THE-END"));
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
  ASSERT_TRUE(svc.SendToItems(ctx, Sample(), *store_->List()));
  EXPECT_NE(Stored("/push/dead").last_error.find("context deadline exceeded"), std::string::npos)
      << Stored("/push/dead").last_error;
  EXPECT_EQ(Stored("/push/ok").last_error, "");
  EXPECT_EQ(Received().size(), 2u);
}

TEST_F(WebPushDeliveryTest, TestNotificationAndBackgroundDelivery) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}, {.path = "/push/gone", .status = 410, .body = "bye"}});
  Service svc(cfg_, store_);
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
  EXPECT_EQ(store_->List()->size(), 1u);
}

TEST_F(WebPushDeliveryTest, BackgroundDeliveryOncePerKey) {
  VELNOR_REQUIRE_PEER(missing_.empty(), missing_);
  StartPeer({{.path = "/push/ok"}});
  {
    Service svc(cfg_, store_);
    svc.NotifyPayload(base::Background(), "evt-1", Sample());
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
