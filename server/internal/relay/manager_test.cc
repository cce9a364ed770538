#include "server/internal/relay/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "server/internal/relay/testing/fake_relay.h"
#include "server/internal/relay/tips.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::relay {
namespace {

// A local server that only answers /health, so that a bound tunnel comes up.
std::unique_ptr<net::HttpServer> HealthServer() {
  auto s = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Start([](net::Request&, net::Response& resp) { resp.Text(200, "ok"); }));
  return std::move(*s);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = testing::FakeRelay::Start();
    VELNOR_REQUIRE_PEER(relay.has_value(), relay.error().Message());
    relay_ = std::move(*relay);
    tmp_.emplace(*base::TempDir::Create("relay-manager-"));
    local_ = HealthServer();
  }
  std::unique_ptr<RelayManager> Make(bool no_relayer = false, std::string base = "") {
    auto m = RelayManager::New(
        ManagerOptions{.state_dir = tmp_->path(),
                       .listen_addr = local_->Addr(),
                       .no_relayer = no_relayer,
                       .env_relay_base_url = base.empty() ? relay_->base_url() + "/" : base,
                       .relay_base_url = "https://ignored.example",
                       .initial_backoff = std::chrono::milliseconds(50),
                       .max_backoff = std::chrono::milliseconds(200)});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return std::move(*m);
  }

  std::unique_ptr<testing::FakeRelay> relay_;
  std::optional<base::TempDir> tmp_;
  std::unique_ptr<net::HttpServer> local_;
};

TEST_F(ManagerTest, BindsByPendingCodeThenRunsTheTunnel) {
  auto m = Make();
  EXPECT_EQ(m->StartBinding().error().Message(), "relay manager not started");
  // Not bound: local services cannot be registered, and nothing is stored.
  EXPECT_EQ(m->SaveService(base::Background(), "myapp", "", "http://localhost:5173", true)
                .error()
                .Message(),
            "relay_not_bound");
  EXPECT_TRUE(m->ListServices()->empty());
  // A disabled service needs no relay call.
  ASSERT_TRUE(m->SaveService(base::Background(), "quiet", "", "http://localhost:1", false));

  ASSERT_TRUE(m->Start(base::Background()));
  auto first = m->StartBinding();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->pending_code.starts_with("pc_"));
  EXPECT_EQ(first->pending_code.size(), 27u);
  EXPECT_EQ(first->relay_base_url, relay_->base_url());
  // Asking again while pending keeps the code.
  EXPECT_EQ(m->StartBinding()->pending_code, first->pending_code);

  ASSERT_TRUE(testutil::Eventually([&] { return m->GetStatus().bound; }));
  Status s = m->GetStatus();
  EXPECT_EQ(s.pending_code, "");
  EXPECT_EQ(s.node_id, "node-1");
  EXPECT_EQ(s.node_url, relay_->base_url() + "/n/node-1/");
  EXPECT_TRUE(s.quillet_bound);
  EXPECT_EQ(base::json::Write(ToJson(s)).find("last_error"), std::string::npos);
  // Two pending polls, then the confirmation; each with this installation's device id.
  testing::FakeRelayState st = relay_->State();
  EXPECT_EQ(st.polls, 3);
  ASSERT_FALSE(st.poll_device_ids.empty());
  EXPECT_TRUE(st.poll_device_ids[0].starts_with("vd_"));
  // The tunnel comes up and takes the relay's node name.
  ASSERT_TRUE(testutil::Eventually([&] { return relay_->State().live_tunnels == 1; }));
  ASSERT_TRUE(testutil::Eventually([&] { return m->GetStatus().node_name == "relay-node"; }));

  // Quillet goes through the device token.
  auto info = m->QuilletUserInfo(base::Background(), "apply");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(relay_->State().userinfo_auth, relay_->token());
  EXPECT_TRUE(m->StartQuilletBinding()->bound);

  // The local server's own listener is no local service, by any loopback name: nothing goes to
  // the relay and nothing is stored.
  const std::string port = local_->Addr().substr(local_->Addr().rfind(':') + 1);
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    auto saved =
        m->SaveService(base::Background(), "self", "", "http://" + host + ":" + port, true);
    EXPECT_EQ(saved ? "" : saved.error().Message(), "local_service_host_not_allowed") << host;
  }
  EXPECT_EQ(relay_->State().services_json, "{}");
  // Local services: registered, disabled by slug, deleted; a refused delete keeps the entry.
  auto saved = m->SaveService(base::Background(), " MyApp ", "", "http://localhost:5173/", true);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->slug, "myapp");
  EXPECT_EQ(relay_->State().services_json, R"({"myapp":{"enabled":true,"name":"myapp"}})");
  ASSERT_TRUE(m->SaveService(base::Background(), "myapp", "Shown", "http://localhost:5173", false));
  EXPECT_EQ(relay_->State().services_json, R"({"myapp":{"enabled":false,"name":"myapp"}})");
  ASSERT_TRUE(m->DeleteService(base::Background(), "myapp"));
  EXPECT_EQ(m->DeleteService(base::Background(), "quiet").error().Message(),
            "relay_service_delete_failed_404");
  ASSERT_EQ(m->ListServices()->size(), 1u);
  EXPECT_EQ(m->DeleteService(base::Background(), "a--b").error().Message(), "invalid_service_slug");

  // The relay revokes the token: the credentials go and the node is unbound.
  relay_->Control("/_test/reject?status=401&code=device_token_invalid");
  relay_->Control("/_test/drop");
  ASSERT_TRUE(testutil::Eventually([&] { return !m->GetStatus().bound; }));
  s = m->GetStatus();
  EXPECT_EQ(s.last_error,
            "relay websocket dial failed: 401 Unauthorized: device_token_invalid: websocket: bad "
            "handshake");
  EXPECT_FALSE(s.quillet_bound);
  EXPECT_FALSE(std::filesystem::exists(m->service().store().path()));
}

TEST_F(ManagerTest, SwitchedOffBindsNothingAndFetchesNoTips) {
  auto m = Make(/*no_relayer=*/true);
  ASSERT_TRUE(m->Start(base::Background()));
  auto s = m->StartBinding();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->no_relayer);
  EXPECT_EQ(s->pending_code, "");
  RelayTipsService tips(m.get());
  tips.Refresh(base::Background());
  EXPECT_TRUE(tips.Get().empty());
  EXPECT_EQ(relay_->State().polls, 0);
}

TEST_F(ManagerTest, ABaseChangeDropsTheStoredBinding) {
  {
    auto m = Make();
    Credentials c;
    c.relay = {.device_token = "t", .node_id = "n", .endpoint = "wss://old.example/tunnel"};
    ASSERT_TRUE(m->service().store().Save(c));
  }
  auto m = Make();
  ASSERT_TRUE(m->Start(base::Background()));
  Status s = m->GetStatus();
  EXPECT_FALSE(s.bound);
  EXPECT_EQ(s.last_error, "relay base changed, rebinding required");
}

TEST_F(ManagerTest, TipsKeepTheLastGoodList) {
  auto m = Make();
  RelayTipsService tips(m.get());
  tips.Refresh(base::Background());
  ASSERT_EQ(tips.Get().size(), 1u);  // the fake's second tip has a blank title
  EXPECT_EQ(tips.Get()[0].id, "t1");
  relay_->Control("/_test/tips", "{broken");
  tips.Refresh(base::Background());
  EXPECT_EQ(tips.Get().size(), 1u);
  EXPECT_NE(tips.LastError(), "");
  relay_->Control("/_test/tips", "null");
  tips.Refresh(base::Background());
  EXPECT_TRUE(tips.Get().empty());
  EXPECT_EQ(tips.LastError(), "");
}

// Bound from the start: the credentials the fake relay gives, stored directly.
void StoreBinding(RelayManager& m, const testing::FakeRelay& relay) {
  Credentials c;
  c.relay = {.device_token = relay.token(),
             .node_id = "node-1",
             .endpoint = "ws://" + relay.addr() + "/tunnel?v=1"};
  ASSERT_TRUE(m.service().store().Save(c));
}

// A refused registration is an error with the relay's status, and nothing is stored.
TEST_F(ManagerTest, RefusedRegistrationStoresNothing) {
  auto m = Make();
  StoreBinding(*m, *relay_);
  ASSERT_TRUE(m->SaveService(base::Background(), "app", "App", "http://localhost:3000", true));
  relay_->Control("/_test/services-fail?status=409");
  EXPECT_EQ(m->SaveService(base::Background(), "other", "", "http://localhost:3001", true)
                .error()
                .Message(),
            "relay_service_register_failed_409");
  // Disabling an enabled service must tell the relay too.
  EXPECT_EQ(m->SaveService(base::Background(), "app", "App", "http://localhost:3000", false)
                .error()
                .Message(),
            "relay_service_register_failed_409");
  auto list = m->ListServices();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].slug, "app");
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ(relay_->State().services_json, R"({"app":{"enabled":true,"name":"App"}})");
}

// A new mode reconnects a running tunnel at once; the mode in force changes nothing, so a
// request relayed across that call is answered. The relay's handshakes count the reconnections.
TEST_F(ManagerTest, ConnectionModeChangesReconnectTheTunnel) {
  std::atomic<bool> held{false}, release{false};
  auto local = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 2});
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE((*local)->Start([&](net::Request& req, net::Response& resp) {
    if (req.path() == "/hold") {
      held = true;
      testutil::Eventually([&] { return release.load() || req.ctx().Done(); });
    }
    resp.Text(200, "ok");
  }));
  local_ = std::move(*local);
  auto m = Make();
  // Without a tunnel the mode changes and no tunnel starts.
  m->SetConnectionMode("system");
  EXPECT_EQ(m->service().network().state(), NetworkState::kSystem);
  m->SetConnectionMode("auto");
  StoreBinding(*m, *relay_);
  ASSERT_TRUE(m->Start(base::Background()));
  ASSERT_TRUE(testutil::Eventually([&] { return relay_->State().live_tunnels == 1; }));

  struct Step {
    std::string mode;
    NetworkState state;
    int tunnels;  // handshakes after the step
  } steps[] = {
      {"auto", NetworkState::kAuto, 1},     {"direct", NetworkState::kDirect, 2},
      {"direct", NetworkState::kDirect, 2}, {"bogus", NetworkState::kAuto, 3},
      {"system", NetworkState::kSystem, 4}, {"", NetworkState::kAuto, 5},
  };
  int tunnels = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    if (s.tunnels == tunnels) {
      held = false;
      release = false;
      std::optional<net::ClientResponse> answer;
      std::thread browser([&] {
        net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
        auto r = client.Do(base::Background(), {.method = "GET",
                                                .url = "http://" + relay_->public_addr() + "/hold",
                                                .timeout = std::chrono::seconds(60)});
        if (r) answer = *r;
      });
      // Joined on every path, so that a failure ends the test and not the program.
      EXPECT_TRUE(testutil::Eventually([&] { return held.load(); }));
      m->SetConnectionMode(s.mode);
      release = true;
      browser.join();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200) << answer->body;
      EXPECT_EQ(answer->body, "ok");
    } else {
      m->SetConnectionMode(s.mode);
      ASSERT_TRUE(testutil::Eventually([&] {
        testing::FakeRelayState st = relay_->State();
        return st.tunnels == s.tunnels && st.live_tunnels == 1;
      }));
    }
    tunnels = s.tunnels;
    EXPECT_EQ(m->service().network().state(), s.state);
  }
  EXPECT_EQ(relay_->State().tunnels, 5);
  EXPECT_TRUE(m->GetStatus().bound);
}

// "auto" chosen again keeps a fallback through the proxy that worked; another mode and then
// "auto" start over direct. The relay's host resolves nowhere, so only the proxy reaches it.
TEST(ManagerConnectionMode, AutoKeepsAWorkingFallback) {
  auto target = HealthServer();
  net::testing::TestProxy proxy;
  testutil::ScopedEnv vars[] = {{"HTTP_PROXY", proxy.url()},   {"http_proxy", std::nullopt},
                                {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  auto tmp = base::TempDir::Create("relay-mode-");
  ASSERT_TRUE(tmp.has_value());
  auto m =
      RelayManager::New(ManagerOptions{.state_dir = tmp->path(), .listen_addr = "127.0.0.1:1"});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  RelayNetwork& net = (*m)->service().network();
  net::ClientRequest req{.method = "GET",
                         .url = "http://relay.test:" + std::to_string(target->Port()) + "/"};
  auto r = net.RoundTrip(base::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(net.state(), NetworkState::kAutoProxied);
  (*m)->SetConnectionMode("auto");
  EXPECT_EQ(net.state(), NetworkState::kAutoProxied);
  (*m)->SetConnectionMode("direct");
  EXPECT_EQ(net.state(), NetworkState::kDirect);
  (*m)->SetConnectionMode("auto");
  EXPECT_EQ(net.state(), NetworkState::kAuto);
}

TEST(TipsParsing, Shapes) {
  struct Case {
    std::string body;
    std::vector<std::string> ids;
    bool ok = true;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {R"({"id":"a","title":"T"})", {"a"}},
      {R"([{"id":"a","title":"T"},{"id":"b","title":" "},{"id":" ","title":"x"},{"id":"c","title":"U","dismissible":true}])",
       {"a", "c"}},
      {R"([{"id":1}])", {}, false},
      {"{", {}, false},
  };
  for (const auto& c : cases) {
    auto got = ParseTips(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    std::vector<std::string> ids;
    for (const Tip& t : *got) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.body;
  }
  Tip t{.id = "a", .title = "T", .href = "/x", .dismissible = true};
  EXPECT_EQ(base::json::Write(ToJson(t)),
            R"({"id":"a","title":"T","href":"/x","dismissible":true})");
}

}  // namespace
}  // namespace velnor::relay
