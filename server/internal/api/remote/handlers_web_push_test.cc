/*
 * Drives the Web Push routes over HTTP against a real service with a file-backed store, so the
 * replies show the checks of both the handlers and the service. Tests on the fixture call Start
 * first, which creates the directories, the configuration and the service, then serves routes that
 * borrow that service. They cover push switched off and the life of a subscription from
 * registering to removal. The case without any service builds its routes directly, with empty
 * options. No notification is delivered, since the test route is called only in ways that are
 * refused.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::api {
namespace {

using testing::ErrorText;
using testing::HandlerStack;

class WebPushRoutesTest : public HandlerStack {
 protected:
  void Start(bool push_on) {
    MakeDirs("velnor-webpush-routes-", {});
    // With push_on false there is still a configuration and a service, which is a different case
    // from having no service at all.
    auto cfg = webpush::EnsureConfig(config::Environment(state_, home_), push_on);
    ASSERT_TRUE(cfg);
    cfg_ = *cfg;
    svc_ = std::make_unique<webpush::Service>(
        cfg_, std::make_shared<webpush::Store>(At("state/web-push-subscriptions.json")));
    Serve({}, AppServices{.web_push = svc_.get()});
  }
  // An empty user_agent sets no header, and the HTTP client then sends its own, "velnor".
  testing::HTTPReply Register(const std::string& body, const std::string& user_agent = "") {
    net::Headers h;
    if (!user_agent.empty()) h.Set("User-Agent", user_agent);
    return http_.Call("POST", "/api/web-push/subscriptions", body, h);
  }

  webpush::Config cfg_;
  std::unique_ptr<webpush::Service> svc_;
};

TEST_F(WebPushRoutesTest, PushSwitchedOff) {
  Start(false);
  auto status = http_.Call("GET", "/api/web-push/status");
  EXPECT_EQ(status.status, 200);
  // A service that is switched off reports the full set of fields with empty values, while a
  // missing service answers {"enabled":false} alone.
  EXPECT_EQ(status.raw,
            R"({"enabled":false,"platform_counts":{},"subscription_count":0,"vapid_public_key":""})"
            "\n");
  const std::string sub = R"({"endpoint":"https://push/a","keys":{"auth":"x","p256dh":"y"}})";
  // The subscription is complete, so its 400 can come only from the switch. Removal still works,
  // so a browser can unregister while push is off.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/web-push/subscriptions", sub, 400, "web push is not configured"},
      {"POST", "/api/web-push/test", R"({"endpoint":"https://push/a"})", 400,
       "web push is not configured"},
      {"DELETE", "/api/web-push/subscriptions", R"({"endpoint":"https://push/a"})", 200,
       R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto r = http_.Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The DELETE reply has no error in it; for such a body ErrorText is expected to give the whole
    // body as text.
    EXPECT_EQ(ErrorText(r.body), c.reply) << c.method << " " << c.path;
  }
}

TEST_F(WebPushRoutesTest, RegisterRefreshRemoveAndCount) {
  Start(true);
  // The spaces around the endpoint, platform and user agent must be trimmed away, and the unknown
  // member "extra" must be ignored.
  auto first =
      Register(R"({"endpoint":"  https://push.example/s/1 ","keys":{"auth":"a1","p256dh":"k1"},)"
               R"("platform":" ios ","extra":1})",
               "  Browser/1  ");
  ASSERT_EQ(first.status, 200) << first.raw;
  // A reference into first, which therefore has to stay alive and unchanged for the comparisons
  // with s2.
  const auto& s1 = first.body.at("subscription").as_object();
  EXPECT_EQ(first.body.at("ok"), true);
  EXPECT_EQ(s1.at("endpoint").as_string(), "https://push.example/s/1");
  EXPECT_EQ(s1.at("user_agent").as_string(), "Browser/1");
  EXPECT_EQ(s1.at("platform").as_string(), "ios");
  EXPECT_EQ(s1.at("enabled"), true);
  EXPECT_FALSE(s1.contains("last_error"));

  auto again =
      Register(R"({"endpoint":"https://push.example/s/1","keys":{"auth":"a2","p256dh":"k2"}})");
  ASSERT_EQ(again.status, 200);
  const auto& s2 = again.body.at("subscription").as_object();
  // The same endpoint refreshes the existing record: id and creation time stay and the keys are
  // replaced. The platform is replaced too, so leaving it out drops the earlier "ios".
  EXPECT_EQ(s2.at("id"), s1.at("id"));
  EXPECT_EQ(s2.at("created_at"), s1.at("created_at"));
  EXPECT_EQ(s2.at("keys").at("p256dh").as_string(), "k2");
  EXPECT_EQ(s2.at("user_agent").as_string(), "velnor");  // the test client's own
  EXPECT_FALSE(s2.contains("platform"));

  // The first body decodes and is refused by the service for its missing p256dh. The other three
  // fail while being decoded, hence the different text.
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {R"({"endpoint":"https://push.example/s/2","keys":{"auth":"a"}})",
       "web push subscription endpoint and keys are required"},
      {"not json", "invalid web push subscription payload"},
      {R"({"endpoint":"https://push.example/s/2","keys":"k"})",
       "invalid web push subscription payload"},
      {R"({"endpoint":7})", "invalid web push subscription payload"},
  };
  for (const Refusal& r : refusals) {
    auto reply = Register(r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_EQ(ErrorText(reply.body), r.error) << r.body;
  }

  ASSERT_EQ(Register(R"({"endpoint":"https://push.example/s/2","keys":{"auth":"a","p256dh":"k"},)"
                     R"("platform":"android"})")
                .status,
            200);
  ASSERT_EQ(Register(R"({"endpoint":"https://push.example/s/3","keys":{"auth":"a","p256dh":"k"}})")
                .status,
            200);
  auto status = http_.Call("GET", "/api/web-push/status");
  EXPECT_EQ(status.body.at("enabled"), true);
  // Three endpoints are stored: s/1, registered twice, s/2 and s/3. The refused requests for s/2
  // added nothing.
  EXPECT_EQ(status.body.at("subscription_count"), 3);
  // s/1 lost its platform in the refresh, so it counts as unknown together with s/3.
  EXPECT_EQ(base::json::Write(status.body.at("platform_counts")), R"({"android":1,"unknown":2})");
  EXPECT_EQ(status.body.at("vapid_public_key").as_string(), cfg_.public_key);

  auto unknown =
      http_.Call("POST", "/api/web-push/test", R"({"endpoint":"https://push.example/x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(ErrorText(unknown.body), "web push subscription is not registered on this server");
  // An undecodable body reaches the service as an empty endpoint, so the complaint is about the
  // endpoint and not the payload.
  auto blank = http_.Call("POST", "/api/web-push/test", "not json");
  EXPECT_EQ(ErrorText(blank.body), "web push subscription endpoint is required");

  // The first three bodies match nothing and are still answered with ok. The fourth matches s/3
  // despite its spaces, which takes the count from 3 to 2.
  for (std::string body : {"", "not json", R"({"endpoint":"https://push.example/none"})",
                           R"({"endpoint":" https://push.example/s/3 "})"}) {
    auto r = http_.Call("DELETE", "/api/web-push/subscriptions", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.raw, "{\"ok\":true}\n") << body;
  }
  EXPECT_EQ(http_.Call("GET", "/api/web-push/status").body.at("subscription_count"), 2);
}

TEST(WebPushRoutesMissing, ServiceMissingAnswers503) {
  APIRoutes routes({});
  auto router = routes.Router();
  testing::LocalHTTPServer http;
  http.Start(*router);
  EXPECT_EQ(http.Call("GET", "/api/web-push/status").raw, "{\"enabled\":false}\n");
  // The body "{}" has no endpoint, so the 503 also shows that the service is checked before the
  // payload.
  for (auto [method, path] : {std::pair{"POST", "/api/web-push/subscriptions"},
                              {"DELETE", "/api/web-push/subscriptions"},
                              {"POST", "/api/web-push/test"}}) {
    auto r = http.Call(method, path, "{}");
    EXPECT_EQ(r.status, 503) << method << " " << path;
    EXPECT_EQ(ErrorText(r.body), "web push service not configured") << method << " " << path;
  }
}

}  // namespace
}  // namespace velnor::api
