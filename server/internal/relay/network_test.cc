// Connection modes against a relay that only a proxy can reach: the host name relay.test
// resolves nowhere, and the test proxy sends every host to this machine.
#include "server/internal/relay/network.h"

#include <gtest/gtest.h>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::relay {
namespace {

using testutil::ScopedEnv;

struct Relay {
  Relay() {
    router.Get("/ok", [](net::Request&, net::Response& r) { r.Text(200, "ok"); });
    router.Put("/ok", [](net::Request&, net::Response& r) { r.Text(200, "put"); });
    router.Post("/ok", [](net::Request&, net::Response& r) { r.Text(200, "post"); });
    router.Get("/bad", [](net::Request&, net::Response& r) { r.Text(502, "bad gateway"); });
    router.Get("/tunnel", [](net::Request& req, net::Response& resp) {
      auto ws = net::AcceptWebSocket(req, resp);
      if (ws) (void)ws->Read(base::Background());
    });
    router.Get("/refuse", [](net::Request&, net::Response& r) {
      r.SetStatus(401);
      r.Write("{\"error\":\"device_token_invalid\"}");
    });
    auto s = net::HttpServer::Listen("127.0.0.1:0");
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->Start(router.AsHandler()));
  }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://relay.test:" + std::to_string(server->Port()) +
           std::string(path);
  }
  net::Router router;
  std::unique_ptr<net::HttpServer> server;
};

// The proxy variables of one test: HTTP_PROXY names the test proxy (or nothing), the rest unset.
struct ProxyVars {
  explicit ProxyVars(std::optional<std::string> http_proxy)
      : upper("HTTP_PROXY", http_proxy),
        lower("http_proxy", std::nullopt),
        https_upper("HTTPS_PROXY", http_proxy),
        https_lower("https_proxy", std::nullopt),
        no_upper("NO_PROXY", std::nullopt),
        no_lower("no_proxy", std::nullopt) {}
  ScopedEnv upper, lower, https_upper, https_lower, no_upper, no_lower;
};

base::Result<net::ClientResponse> Send(RelayNetwork& n, std::string method, std::string url) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  return n.RoundTrip(base::Background(), req);
}

TEST(RelayNetworkAuto, FallsBackThroughTheProxyAndStaysThereOnceItWorked) {
  Relay relay;
  net::testing::TestProxy proxy;
  ProxyVars vars(proxy.url());
  RelayNetwork n;
  // A proxied answer of 500 or more is returned but does not switch.
  auto bad = Send(n, "GET", relay.url("http", "/bad"));
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(bad->status, 502);
  EXPECT_EQ(n.state(), NetworkState::kAuto);
  ASSERT_EQ(proxy.requests().size(), 1u);

  auto ok = Send(n, "PUT", relay.url("http", "/ok"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "put");
  EXPECT_EQ(n.state(), NetworkState::kAutoProxied);
  // From now on everything takes the proxy at once, tunnel dials included; "auto" again
  // changes nothing.
  n.SetMode("auto");
  EXPECT_EQ(n.state(), NetworkState::kAutoProxied);
  auto post = Send(n, "POST", relay.url("http", "/ok"));
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(post->body, "post");
  auto ws = n.DialWebSocket(base::Background(), relay.url("ws", "/tunnel"), {});
  ASSERT_TRUE(ws) << ws.error().Message();
  // Only the proxy can reach relay.test, so both succeeding shows the way they went.
  auto reqs = proxy.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs.back().starts_with("CONNECT relay.test:")) << reqs.back();

  // The user's choice replaces the switched state.
  n.SetMode("direct");
  EXPECT_EQ(n.state(), NetworkState::kDirect);
  n.SetMode("auto");
  EXPECT_EQ(n.state(), NetworkState::kAuto);
}

TEST(RelayNetworkAuto, WhatIsNotRetried) {
  Relay relay;
  net::testing::TestProxy proxy;
  {
    ProxyVars vars(proxy.url());
    RelayNetwork n;
    auto post = Send(n, "POST", relay.url("http", "/ok"));  // not safe to send twice
    ASSERT_FALSE(post);
    EXPECT_TRUE(base::Is(post.error(), net::kErrNetwork)) << post.error().Message();
    // An HTTP answer is no network failure: the refusal comes back as it is.
    auto refused =
        n.DialWebSocket(base::Background(),
                        "ws://127.0.0.1:" + std::to_string(relay.server->Port()) + "/refuse", {});
    ASSERT_FALSE(refused);
    const auto* he = base::As<net::HandshakeError>(refused.error());
    ASSERT_NE(he, nullptr) << refused.error().Message();
    EXPECT_EQ(he->response().status, 401);
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(n.state(), NetworkState::kAuto);
  }
  {
    ProxyVars none(std::nullopt);  // no proxy for the URL: nothing to fall back to
    RelayNetwork n;
    EXPECT_FALSE(Send(n, "GET", relay.url("http", "/ok")));
    EXPECT_FALSE(n.DialWebSocket(base::Background(), relay.url("ws", "/tunnel"), {}));
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(n.state(), NetworkState::kAuto);
  }
}

TEST(RelayNetworkAuto, ATunnelDialFallsBackAndSwitches) {
  Relay relay;
  net::testing::TestProxy proxy;
  ProxyVars vars(proxy.url());
  RelayNetwork n;
  auto ws = n.DialWebSocket(base::Background(), relay.url("ws", "/tunnel"), {});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(n.state(), NetworkState::kAutoProxied);
  ASSERT_EQ(proxy.requests().size(), 1u);
}

TEST(RelayNetworkModes, DirectNeverAndSystemAlwaysTakeTheProxy) {
  Relay relay;
  net::testing::TestProxy proxy;
  ProxyVars vars(proxy.url());
  RelayNetwork n;
  n.SetMode("direct");
  auto get = Send(n, "GET", relay.url("http", "/ok"));
  ASSERT_FALSE(get);
  EXPECT_TRUE(NetworkFailure(base::Background(), get.error())) << get.error().Message();
  auto dial = n.DialWebSocket(base::Background(), relay.url("ws", "/tunnel"), {});
  ASSERT_FALSE(dial);
  EXPECT_TRUE(NetworkFailure(base::Background(), dial.error())) << dial.error().Message();
  EXPECT_TRUE(proxy.requests().empty());
  n.SetMode("system");
  auto ok = Send(n, "GET", relay.url("http", "/ok"));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(n.DialWebSocket(base::Background(), relay.url("ws", "/tunnel"), {}));
  const size_t seen = proxy.requests().size();
  EXPECT_GE(seen, 2u);
  // Loopback never goes through the proxy, and "system" without a proxy variable goes direct.
  auto local = Send(n, "GET", "http://127.0.0.1:" + std::to_string(relay.server->Port()) + "/ok");
  ASSERT_TRUE(local);
  vars.upper.Unset();
  vars.https_upper.Unset();
  EXPECT_FALSE(Send(n, "GET", relay.url("http", "/ok")));
  EXPECT_EQ(proxy.requests().size(), seen);
  EXPECT_EQ(n.state(), NetworkState::kSystem);
}

TEST(RelayNetworkFailure, WhatCounts) {
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(NetworkFailure(base::Background(), {}));
  EXPECT_TRUE(NetworkFailure(base::Background(), base::Errorf("x: %w", net::kErrNetwork)));
  EXPECT_TRUE(NetworkFailure(base::Background(), net::kErrEOF));
  EXPECT_TRUE(NetworkFailure(base::Background(), net::kErrUnexpectedEOF));
  EXPECT_FALSE(NetworkFailure(base::Background(), base::NewError("bad request")));
  EXPECT_FALSE(NetworkFailure(done, base::Errorf("x: %w", net::kErrNetwork)));
}

}  // namespace
}  // namespace velnor::relay
