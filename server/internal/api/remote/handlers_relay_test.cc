// The relay and Quillet routes over real HTTP requests to an in-process server, with a stand-in
// relay manager and tips service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/relay/relay.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Test double whose public fields are its script: a test changes them between requests, and a
// non-empty error string makes the matching call fail with that text.
class FakeManager : public relay::Manager {
 public:
  relay::Status GetStatus() override { return status; }
  bool NoRelayer() const override { return status.no_relayer; }
  // The error is checked before the status changes, so a refused start sets no code, while a
  // successful one leaves "pc_x" in the status that GetStatus returns.
  base::Result<relay::Status> StartBinding() override {
    if (!bind_error.empty()) return base::Unexpected(base::NewError(bind_error));
    status.pending_code = "pc_x";
    return status;
  }
  void SetConnectionMode(const std::string&) override {}
  base::Result<json::object> QuilletUserInfo(const base::Context&,
                                             std::string_view purpose) override {
    // Recorded before the error check, so a test can see which purpose reached the manager even
    // when the call fails.
    last_purpose = std::string(purpose);
    if (!userinfo_error.empty()) return base::Unexpected(base::NewError(userinfo_error));
    // The keys are returned whatever the purpose, so a reply without them shows that they were
    // taken out on the way to the client.
    return json::object{{"success", true},
                        {"data", json::object{{"api_keys", json::array{"k"}}, {"balance", 3}}}};
  }
  base::Result<relay::LocalService> SaveService(const base::Context&, std::string_view slug,
                                                std::string_view name, std::string_view url,
                                                bool enabled) override {
    // The real normalization runs first: save_error is reached only by input that passes it, and
    // the stored and returned service is the normalized form.
    VELNOR_ASSIGN_OR_RETURN(relay::LocalService s,
                            relay::NormalizeLocalService(slug, name, url, enabled));
    if (!save_error.empty()) return base::Unexpected(base::NewError(save_error));
    services.push_back(s);
    return s;
  }
  base::Status DeleteService(const base::Context&, std::string_view slug) override {
    // Kept exactly as received, so finding "myapp" here after a request for "MyApp" shows that the
    // slug was normalized before this call.
    deleted.emplace_back(slug);
    return {};
  }
  base::Result<std::vector<relay::LocalService>> ListServices() override { return services; }

  // Bound and fully filled in by default, so a reduced status, where these fields come out empty,
  // cannot be mistaken for a full one.
  relay::Status status{.bound = true,
                       .node_name = "box",
                       .node_id = "n1",
                       .relay_base_url = "https://r",
                       .node_url = "https://r/n/n1/"};
  std::string bind_error, userinfo_error, save_error, last_purpose;
  std::vector<relay::LocalService> services;
  std::vector<std::string> deleted;
};

class FakeTips : public relay::TipsService {
 public:
  std::vector<relay::Tip> Get() const override { return tips; }
  std::vector<relay::Tip> tips;
};

class RelayHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-relay-http-"));
    env_.emplace(tmp_->path(), tmp_->path());
  }
  // May be called again within a test to switch encryption on. The context and routes are rebuilt,
  // while relay_ and tips_ keep whatever the test has set in them.
  void Serve(e2ee::Manager* e2ee = nullptr) {
    // Closing has to come first: the assignments below destroy the context, routes and router that
    // a running server still uses.
    server_.Close();
    app_ = std::make_unique<AppContext>(
        *env_, AppServices{.relay = &relay_, .relay_tips = &tips_, .e2ee = e2ee});
    options_.app = app_.get();
    options_.e2ee = e2ee;
    options_.local_cli_token = "tok";
    routes_ = std::make_unique<APIRoutes>(options_);
    router_ = routes_->Router();
    server_.Start(*router_);
  }
  testing::HTTPReply Call(std::string method, std::string path, std::string body = {},
                          net::Headers h = {}) {
    return server_.Call(std::move(method), path, std::move(body), std::move(h));
  }

  // Members are destroyed in reverse order, so the server goes first and the fakes, environment
  // and directory outlive everything that points at them. Keep server_ last.
  std::optional<base::TempDir> tmp_;
  std::optional<config::Environment> env_;
  FakeManager relay_;
  FakeTips tips_;
  std::unique_ptr<AppContext> app_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  testing::LocalHTTPServer server_;
};

TEST_F(RelayHTTP, StatusIsReducedForBrowsersThatHaveNotPaired) {
  Serve();
  testing::HTTPReply r = Call("GET", "/api/relay/status");
  ASSERT_EQ(r.status, 200);
  // Comparing the raw text also fixes the field order and the final newline. Without an encryption
  // manager "e2ee_node_id" is left out, not written empty.
  EXPECT_EQ(r.raw,
            R"({"relay_bound":true,"no_relayer":false,"quillet_bound":false,"pending_code":"",)"
            R"("node_name":"box","node_id":"n1","relay_base_url":"https://r",)"
            R"("node_url":"https://r/n/n1/","e2ee_required":false})"
            "\n");

  // The fake relay is still bound, yet a plain request now sees it as unbound with empty names and
  // addresses. Only the encryption fields carry real values.
  e2ee::Manager e2ee(e2ee::Config{.enabled = true, .node_id = "e2-node", .pairing_secret = "s"});
  Serve(&e2ee);
  r = Call("GET", "/api/relay/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw,
            R"({"relay_bound":false,"no_relayer":false,"quillet_bound":false,"pending_code":"",)"
            R"("node_name":"","node_id":"","e2ee_node_id":"e2-node","relay_base_url":"",)"
            R"("node_url":"","e2ee_required":true})"
            "\n");
  // Announcing encryption without a client id does not fall back to the reduced status; the
  // request is refused.
  r = Call("GET", "/api/relay/status", "", {{"X-Velnor-E2EE", "1"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(testing::ErrorText(r.body), "client_id required");
  // The command line on loopback gets the whole status in the clear.
  r = Call("GET", "/api/relay/status", "", {{"X-Velnor-Local-CLI-Token", "tok"}});
  EXPECT_EQ(r.body.at("node_url"), "https://r/n/n1/");
  EXPECT_EQ(r.body.at("e2ee_required"), true);
}

TEST_F(RelayHTTP, BindingTipsAndQuillet) {
  Serve();
  testing::HTTPReply r = Call("POST", "/api/relay/bind/start");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("pending_code"), "pc_x");
  // The manager's own text reaches the client, under 503.
  relay_.bind_error = "relay manager not started";
  r = Call("POST", "/api/relay/bind/start");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(testing::ErrorText(r.body), "relay manager not started");

  // An empty list of tips is written as null, unlike the list of services, which is "[]" when
  // empty.
  EXPECT_EQ(Call("GET", "/api/relay/tips").raw, "null\n");
  tips_.tips = {{.id = "t", .title = "T"}};
  EXPECT_EQ(Call("GET", "/api/relay/tips").raw, R"([{"id":"t","title":"T","dismissible":false}])"
                                                "\n");

  // The account's keys only for the purpose "apply"; the top-up page always.
  r = Call("GET", "/api/quillet/userinfo?purpose=%20apply%20");
  // The query value is decoded and trimmed before it is passed on: "%20apply%20" becomes "apply".
  EXPECT_EQ(relay_.last_purpose, "apply");
  EXPECT_TRUE(r.body.at("data").as_object().contains("api_keys"));
  EXPECT_NE(r.body.at("data").at("topup_url"), "");
  // The comparison is case-sensitive, so "Apply" counts as little as no purpose at all. The
  // balance still comes through, so only the keys are removed.
  for (std::string q : {"", "?purpose=Apply"}) {
    r = Call("GET", "/api/quillet/userinfo" + q);
    EXPECT_FALSE(r.body.at("data").as_object().contains("api_keys")) << q;
    EXPECT_EQ(r.body.at("data").at("balance"), 3);
  }
  // A failure of the manager is told in the body under status 200, and the data still offers the
  // top-up page.
  relay_.userinfo_error = "quillet credentials unavailable";
  r = Call("GET", "/api/quillet/userinfo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("success"), false);
  EXPECT_EQ(r.body.at("message"), "quillet credentials unavailable");
  EXPECT_TRUE(r.body.at("data").as_object().contains("topup_url"));
}

TEST_F(RelayHTTP, LocalServices) {
  Serve();
  EXPECT_EQ(Call("GET", "/api/relay/services").raw, "[]\n");
  struct Case {
    std::string body;
    std::string relay_error;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "", 400, "invalid json"},
      {R"({"slug":"a--b","local_url":"http://localhost:1"})", "", 400, "invalid_service_slug"},
      {R"({"slug":"abc","local_url":"http://example.com"})", "", 400,
       "local_service_host_not_allowed"},
      {R"({"slug":"abc","local_url":"nope"})", "", 400, "invalid_local_service_url"},
      {R"({"slug":"abc","local_url":"http://localhost:1","enabled":true})", "relay_not_bound", 503,
       "relay_not_bound"},
  };
  // The first four rows have no relay_error, so their 400 comes from checking the input. The last
  // row is valid input that the manager refuses, which gives 503.
  for (const auto& c : cases) {
    relay_.save_error = c.relay_error;
    testing::HTTPReply r = Call("POST", "/api/relay/services", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(testing::ErrorText(r.body), c.error) << c.body;
  }
  // The last row left "relay_not_bound" here, which would make the next save fail.
  relay_.save_error.clear();
  testing::HTTPReply r = Call("POST", "/api/relay/services",
                              R"({"slug":"MyApp ","local_url":"http://localhost:5173/"})");
  // "MyApp " is trimmed and lowercased, the missing name takes the slug, the URL loses its final
  // slash, and enabled defaults to false.
  EXPECT_EQ(r.raw,
            R"({"slug":"myapp","name":"myapp","local_url":"http://localhost:5173","enabled":false})"
            "\n");
  // A malformed slug must not reach the manager; the check of relay_.deleted below, which expects
  // a single entry, would show it.
  EXPECT_EQ(Call("DELETE", "/api/relay/services/a--b").status, 400);
  r = Call("DELETE", "/api/relay/services/MyApp");
  EXPECT_EQ(r.raw, "{\"success\":true}\n");
  EXPECT_EQ(relay_.deleted, std::vector<std::string>{"myapp"});

  // With the relay switched off the 503 wins over input errors: the POST body "{}" has no slug,
  // yet the answer is not 400.
  relay_.status.no_relayer = true;
  for (auto [m, p] :
       {std::pair{"GET", "/api/relay/services"}, std::pair{"POST", "/api/relay/services"},
        std::pair{"DELETE", "/api/relay/services/myapp"}}) {
    r = Call(m, p, "{}");
    EXPECT_EQ(r.status, 503) << p;
    EXPECT_EQ(testing::ErrorText(r.body), "relay integration is disabled") << p;
  }
}

}  // namespace
}  // namespace velnor::api
