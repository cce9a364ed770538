#include "server/internal/relay/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "lib/platform/dirs.h"
#include "server/internal/relay/manager.h"
#include "server/internal/relay/testing/fake_relay.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/run_as.h"

namespace velnor::relay {
namespace {

namespace json = boost::json;

net::Request Req(std::string_view target, net::Headers h = {}) {
  auto r = net::Request::Make("GET", target, std::move(h));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(RelayURLs, LocalBaseFromListenAddress) {
  struct Case {
    std::string addr;
    bool tls;
    std::string want;
  } cases[] = {
      {":8080", false, "http://localhost:8080"}, {"0.0.0.0:8080", true, "https://127.0.0.1:8080"},
      {"https://host/", false, "https://host"},  {"127.0.0.1:7331", false, "http://127.0.0.1:7331"},
      {"[::1]:9", false, "http://[::1]:9"},      {"9000", false, "http://localhost:9000"},
      {"host:", false, "http://host:7331"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrToURL(c.addr, "", c.tls), c.want) << c.addr;
}

TEST(RelayURLs, TargetsOfRelayedRequests) {
  EXPECT_EQ(*LocalTargetURL("http://localhost:5173/app", Req("/")), "http://localhost:5173/app/");
  EXPECT_EQ(*LocalTargetURL("http://localhost:5173/app/", Req("/a?b=1")),
            "http://localhost:5173/app/a?b=1");
  EXPECT_EQ(*LocalTargetURL("http://localhost:5173", Req("/assets/x.js?v=1")),
            "http://localhost:5173/assets/x.js?v=1");
  EXPECT_EQ(*WebsocketTargetURL("https://127.0.0.1:7331", Req("/ws?c=1")),
            "wss://127.0.0.1:7331/ws?c=1");
  auto bad = WebsocketTargetURL("ftp://x", Req("/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported websocket target scheme: ftp");
  EXPECT_EQ(OriginFromBaseURL(" http://127.0.0.1:7331/x "), "http://127.0.0.1:7331");
  EXPECT_EQ(OriginFromBaseURL("/relative"), "");
  EXPECT_EQ(SplitHeaderValues("chat, , superchat"),
            (std::vector<std::string>{"chat", "superchat"}));
}

TEST(RelayURLs, RelayEndpoints) {
  EXPECT_EQ(*BuildBindPollURL("https://r.example/", "pc_1", ""),
            "https://r.example/api/bind/poll?code=pc_1");
  EXPECT_EQ(*BuildBindPollURL("https://r.example/base/?z=1&a=2", " pc_1 ", "quillet"),
            "https://r.example/base/api/bind/poll?a=2&code=pc_1&purpose=quillet&z=1");
  EXPECT_EQ(BuildBindPollURL(" ", "c", "").error().Message(), "relay base URL required");
  EXPECT_EQ(BuildBindPollURL("https://r", " ", "").error().Message(), "pending code required");
  EXPECT_EQ(BuildBindPollURL("ftp://r", "c", "").error().Message(),
            "unsupported relay base URL scheme: ftp");
  EXPECT_EQ(*BuildTipsURL("https://r.example", ""), "https://r.example/api/tips");
  EXPECT_EQ(*BuildTipsURL("https://r.example/", "n 1"), "https://r.example/api/tips?node_id=n+1");
  EXPECT_EQ(EndpointBaseURL("wss://r.example:8443/tunnel?x=1"), "https://r.example:8443");
  EXPECT_EQ(EndpointBaseURL("ws://r/t"), "http://r");
  EXPECT_EQ(EndpointBaseURL("http://r/t"), "");
  EXPECT_FALSE(RelayBaseMismatch("https://r.example:8443/", "wss://r.example:8443/any?p=1"));
  EXPECT_TRUE(RelayBaseMismatch("https://other", "wss://r.example/t"));
  EXPECT_FALSE(RelayBaseMismatch("https://other", "tcp://r.example/t"));
}

TEST(RelayForwarding, HeadersTowardTheTarget) {
  net::Request relayed = Req("/x", {{"Host", "node.example"},
                                    {"Origin", " https://app.example "},
                                    {"X-Forwarded-Origin", "http://127.0.0.1:7331"},
                                    {"X-Velnor-Relayed", "0"},
                                    {"X-Velnor-Relay-Service-Slug", "s"}});
  // The local server: the marker is the tunnel's own, whatever the request carried.
  net::Headers local = relayed.headers();
  PrepareLocalProxyHeaders(local, relayed, "http://127.0.0.1:7331/x", false);
  EXPECT_EQ(local.Values("X-Velnor-Relayed"), std::vector<std::string>{"1"});
  EXPECT_FALSE(local.Has("X-Velnor-Relay-Service-Slug"));
  EXPECT_EQ(local.Get("X-Forwarded-Host"), "node.example");
  EXPECT_EQ(local.Values("X-Forwarded-Origin"), std::vector<std::string>{"https://app.example"});
  EXPECT_EQ(local.Get("Origin"), "http://127.0.0.1:7331");
  EXPECT_FALSE(local.Has("X-Forwarded-Proto"));
  // A local service sees the marker too (what it passes on stays relayed), never the slug.
  net::Headers svc = relayed.headers();
  PrepareLocalProxyHeaders(svc, relayed, "http://localhost:5173/app/x", true);
  EXPECT_EQ(svc.Values("X-Velnor-Relayed"), std::vector<std::string>{"1"});
  EXPECT_FALSE(svc.Has("X-Velnor-Relay-Service-Slug"));
  EXPECT_EQ(svc.Get("Origin"), "http://localhost:5173");
  // Without a browser Origin the relay's own forwarded origin does not pass either.
  net::Request bare = Req("/x", {{"X-Forwarded-Origin", "http://127.0.0.1:7331"}});
  net::Headers no_origin = bare.headers();
  PrepareLocalProxyHeaders(no_origin, bare, "http://127.0.0.1:7331/x", false);
  EXPECT_FALSE(no_origin.Has("X-Forwarded-Origin"));
}

TEST(RelayForwarding, AnswerRewriting) {
  net::Request relayed =
      Req("/login", {{"Host", "node.example"}, {"X-Forwarded-Proto", " https, http"}});
  EXPECT_EQ(PublicBaseFromRequest(relayed), "https://node.example");
  EXPECT_EQ(PublicBaseFromRequest(Req("/", {{"Host", "h"}})), "http://h");
  net::Headers answer{{"Location", "http://127.0.0.1:7331/login?next=1"},
                      {"Set-Cookie", "sid=1;domain=x;path=/"},
                      {"Set-Cookie", "sid=abc; Domain=localhost; Path=/; HttpOnly"},
                      {"Set-Cookie", "plain=1; Path=/"}};
  RewriteLocalProxyResponse(answer, relayed, "http://127.0.0.1:7331/login");
  EXPECT_EQ(answer.Get("Location"), "https://node.example/login?next=1");
  EXPECT_EQ(
      answer.Values("Set-Cookie"),
      (std::vector<std::string>{"sid=1;path=/", "sid=abc; Path=/; HttpOnly", "plain=1; Path=/"}));
  net::Headers relative{{"Location", "/login"}};
  RewriteLocalProxyResponse(relative, relayed, "http://127.0.0.1:7331/");
  EXPECT_EQ(relative.Get("Location"), "/login");
  net::Headers foreign{{"Location", "http://elsewhere/x"}};
  RewriteLocalProxyResponse(foreign, relayed, "http://127.0.0.1:7331/");
  EXPECT_EQ(foreign.Get("Location"), "http://elsewhere/x");
}

TEST(RelayDialErrors, TextAndPermanence) {
  base::Error cause = base::NewError("websocket: bad handshake");
  auto dial = [&](int code, std::string status, std::string ec) {
    return base::Error(
        std::make_shared<RelayDialError>(code, std::move(status), std::move(ec), cause));
  };
  base::Error revoked = dial(401, "401 Unauthorized", "device_token_invalid");
  EXPECT_EQ(revoked.Message(),
            "relay websocket dial failed: 401 Unauthorized: device_token_invalid: websocket: bad "
            "handshake");
  EXPECT_TRUE(base::Is(revoked, cause));
  EXPECT_TRUE(IsPermanentRelayError(revoked));
  EXPECT_TRUE(IsPermanentRelayError(base::Errorf("run: %w", revoked)));
  EXPECT_FALSE(IsPermanentRelayError(dial(401, "401 Unauthorized", "other")));
  EXPECT_FALSE(IsPermanentRelayError(dial(403, "", "device_token_invalid")));
  EXPECT_FALSE(IsPermanentRelayError(base::Error()));
  EXPECT_EQ(dial(502, "", "").Message(),
            "relay websocket dial failed: HTTP 502: websocket: bad handshake");

  EXPECT_EQ(ReadRelayErrorCode(R"({"error":" device_token_invalid "})"), "device_token_invalid");
  EXPECT_EQ(ReadRelayErrorCode("not json"), "");
  EXPECT_EQ(ReadRelayErrorCode(R"({"error":"x","pad":")" + std::string(1100, 'a') + "\"}"), "");
}

// A local server for the tunnel to forward to: /health, /echo (what it received, as JSON),
// /redirect, and a WebSocket echo at /ws.
// Requests to /gather that wait for one another at the local server.
constexpr int kGathered = 16;

class LocalServer {
 public:
  LocalServer() {
    auto s = net::HttpServer::Listen(
        "127.0.0.1:0", net::ServerOptions{.max_body_bytes = 1ull << 30, .io_threads = 2});
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    auto st = server_->Start([this](net::Request& req, net::Response& resp) {
      if (req.path() != "/health") ++over_http_;
      Handle(req, resp);
    });
    EXPECT_TRUE(st.has_value());
  }
  std::string Addr() const { return server_->Addr(); }
  // Requests that reached the listener, its health checks left out.
  int over_http() const { return over_http_; }
  // The routes, as the listener serves them (also handed to the tunnel to serve in the process).
  void Handle(net::Request& req, net::Response& resp) {
    if (req.path() == "/gather") return Gather(resp);
    Serve(req, resp);
  }

 private:
  // Answers once kGathered requests are here at the same time ("alone" when they never are).
  void Gather(net::Response& resp) {
    std::unique_lock lock(gather_mu_);
    ++gathered_;
    gather_cv_.notify_all();
    bool all =
        gather_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return gathered_ >= kGathered; });
    resp.Text(all ? 200 : 504, all ? "gathered" : "alone");
  }

  static void Serve(net::Request& req, net::Response& resp) {
    const std::string& p = req.path();
    if (p == "/health") return resp.Text(200, "ok");
    if (p == "/count") return resp.Text(200, std::to_string(req.ReadAll().value_or("").size()));
    if (p == "/api/preferences/relay-connection") {
      resp.SetHeader("X-Velnor-Relay-Connection-Mode", req.Query("mode"));
      return resp.Text(200, "saved");
    }
    if (p.ends_with("/redirect")) {
      resp.SetStatus(302);
      resp.SetHeader("Location", "http://" + req.host() + "/login");
      resp.AddHeader("Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/");
      return;
    }
    if (p.ends_with("/ws")) {
      net::AcceptOptions opts{.check_origin = [](const net::Request&) { return true; },
                              .subprotocols = {"superchat"}};
      auto ws = net::AcceptWebSocket(req, resp, opts);
      if (!ws) return;
      const std::string marker = req.Header("X-Velnor-Relayed");
      for (;;) {
        auto m = ws->Read(base::Background());
        if (!m) return;
        if (!ws->WriteText(base::Background(), m->data + " marker=" + marker +
                                                   " origin=" + req.Header("X-Forwarded-Origin"))) {
          return;
        }
      }
    }
    json::object seen{{"method", req.method()},
                      {"uri", req.RequestURI()},
                      {"relayed", json::value_from(req.headers().Values("X-Velnor-Relayed"))},
                      {"slug", req.Header("X-Velnor-Relay-Service-Slug")},
                      {"forwarded_host", req.Header("X-Forwarded-Host")},
                      {"host", req.host()},
                      {"origin", req.Header("Origin")},
                      {"remote", req.remote_addr()},
                      {"body", req.ReadAll().value_or("")}};
    resp.SetHeader("Content-Type", "application/json");
    resp.SetBody(base::json::Write(seen));
  }
  std::mutex gather_mu_;  // guards gathered_
  std::condition_variable gather_cv_;
  int gathered_ = 0;
  std::atomic<int> over_http_{0};
  std::unique_ptr<net::HttpServer> server_;
};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = testing::FakeRelay::Start();
    VELNOR_REQUIRE_PEER(relay.has_value(), relay.error().Message());
    relay_ = std::move(*relay);
    tmp_.emplace(*base::TempDir::Create("relay-tunnel-"));
    ServiceOptions opts{.state_dir = tmp_->path(),
                        .listen_addr = local_.Addr(),
                        .initial_backoff = std::chrono::milliseconds(50),
                        .max_backoff = std::chrono::milliseconds(200)};
    Configure(opts);
    auto svc = Service::New(std::move(opts));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    service_ = std::move(*svc);
    Credentials c;
    c.relay = {.device_token = relay_->token(),
               .node_id = "node-1",
               .endpoint = "ws://" + relay_->addr() + "/tunnel"};
    ASSERT_TRUE(service_->store().Save(c));
  }
  void TearDown() override {
    stop_();
    if (run_.joinable()) run_.join();
  }
  virtual void Configure(ServiceOptions& opts) { (void)opts; }
  void Run() {
    auto [ctx, stop] = base::WithCancel(base::Background());
    stop_ = stop;
    run_ = std::thread([this, ctx = ctx] {
      result_ = service_->Run(ctx);
      done_ = true;
    });
    ASSERT_TRUE(testutil::Eventually([&] { return relay_->State().live_tunnels >= 1; }));
  }
  net::ClientResponse Public(std::string method, std::string path, net::Headers h = {},
                             std::string body = {},
                             // A bound for a hang only: 40 MiB through the tunnel takes a
                             // minute under ThreadSanitizer on a busy machine.
                             std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    net::HttpClient client(
        net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect, .follow_redirects = false});
    auto r = client.Do(base::Background(), {.method = std::move(method),
                                            .url = "http://" + relay_->public_addr() + path,
                                            .headers = std::move(h),
                                            .body = std::move(body),
                                            .timeout = timeout});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(net::ClientResponse{});
  }
  // Only a recognised mode of a PUT to the local server is applied, once its answer is out.
  void ConnectionModeSavedThroughTheRelay() {
    std::mutex mu;
    std::vector<std::string> applied;
    service_->SetOnConnectionModeSaved([&](const std::string& m) {
      std::lock_guard lock(mu);
      applied.push_back(m);
    });
    Run();
    net::ClientResponse r = Public("PUT", "/api/preferences/relay-connection?mode=direct");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "saved");
    EXPECT_FALSE(r.headers.Has("X-Velnor-Relay-Connection-Mode"));
    for (const std::string target : {"/api/preferences/relay-connection?mode=Direct",
                                     "/api/preferences/relay-connection?mode=",
                                     "/s/svc/api/preferences/relay-connection?mode=system"}) {
      (void)Public("PUT", target);
    }
    (void)Public("GET", "/api/preferences/relay-connection?mode=system");
    ASSERT_TRUE(service_->services().Save(
        {.slug = "svc", .name = "svc", .local_url = "http://" + other_.Addr(), .enabled = true}));
    r = Public("PUT", "/s/svc/api/preferences/relay-connection?mode=system");
    EXPECT_EQ(r.status, 200);
    std::lock_guard lock(mu);
    EXPECT_EQ(applied, std::vector<std::string>{"direct"});
  }
  static json::object Seen(const net::ClientResponse& r) {
    auto o = base::json::ParseObject(r.body);
    EXPECT_TRUE(o.has_value()) << r.body;
    return o.value_or(json::object{});
  }
  // What the local side saw of a POST to /echo whose marker the relay left out or set to
  // something else, which the tunnel makes its own.
  json::object EchoedWithTheTunnelsMarker(net::Headers extra = {}) {
    extra.Set("X-Test-Omit-Marker", "1");
    extra.Set("X-Velnor-Relayed", "0");
    net::ClientResponse r = Public("POST", "/echo?a=1", std::move(extra), "payload");
    EXPECT_EQ(r.status, 200) << r.body;
    json::object seen = Seen(r);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["uri"], "/echo?a=1");
    EXPECT_EQ(seen["relayed"], (json::array{"1"}));
    EXPECT_EQ(seen["body"], "payload");
    EXPECT_EQ(seen["forwarded_host"], json::value(relay_->public_addr()));
    return seen;
  }

  LocalServer local_;
  LocalServer other_;  // a local service: never the local server's own listener
  std::unique_ptr<testing::FakeRelay> relay_;
  std::optional<base::TempDir> tmp_;
  std::unique_ptr<Service> service_;
  base::CancelFunc stop_;
  std::thread run_;
  std::atomic<bool> done_{false};
  base::Status result_;
};

TEST_F(TunnelTest, ForwardsRequestsToTheLocalServerAndServices) {
  Run();
  json::object seen = EchoedWithTheTunnelsMarker();

  // A redirect goes back to the browser, on the public origin and without the cookie's domain.
  net::ClientResponse r = Public("POST", "/redirect");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "https://" + relay_->public_addr() + "/login");
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "sid=1; Path=/");

  // Local services by slug.
  ASSERT_TRUE(service_->services().Save({.slug = "myapp",
                                         .name = "My app",
                                         .local_url = "http://" + other_.Addr() + "/app",
                                         .enabled = true}));
  ASSERT_TRUE(service_->services().Save({.slug = "off-app",
                                         .name = "off",
                                         .local_url = "http://" + other_.Addr(),
                                         .enabled = false}));
  r = Public("GET", "/s/MyApp/echo?b=1");
  ASSERT_EQ(r.status, 200) << r.body;
  seen = Seen(r);
  EXPECT_EQ(seen["uri"], "/app/echo?b=1");
  EXPECT_EQ(seen["relayed"], json::array{"1"});
  EXPECT_EQ(seen["slug"], "");
  r = Public("GET", "/s/nothing-here/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"service_not_found"})");
  r = Public("GET", "/s/off-app/x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"service_disabled"})");

  // A WebSocket through the tunnel, with the subprotocol the local side chose.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // The page's Origin goes on as the forwarded origin, not one the relay made up.
  auto dialed = net::DialWebSocket(
      ctx, "ws://" + relay_->public_addr() + "/ws",
      net::DialOptions{.headers = {{"Origin", "https://page.example"},
                                   {"X-Forwarded-Origin", "https://spoof.example"}},
                       .subprotocols = {"chat", "superchat"},
                       .proxy_mode = net::ProxyMode::kDirect});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  EXPECT_EQ(dialed->conn.subprotocol(), "superchat");
  ASSERT_TRUE(dialed->conn.WriteText(ctx, "hello"));
  auto m = dialed->conn.Read(ctx);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->data, "hello marker=1 origin=https://page.example");
}

// A local service that answers every request with 413 as soon as its head has arrived, reading
// nothing of the body; then it ends its side of the connection or not, and reads nothing more.
// (A service that closed the socket with the body unread would reset the connection, and its
// answer could be lost in any client.)
class EarlyAnswerService {
 public:
  explicit EarlyAnswerService(bool closes) : closes_(closes) {
    listen_fd_ = net::testing::ListenLoopback(8, &port_);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~EarlyAnswerService() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
      const std::string answer =
          "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: "
          "9\r\nConnection: close\r\n\r\ntoo large";
      (void)!::write(fd, answer.data(), answer.size());
      if (closes_) ::shutdown(fd, SHUT_WR);
      held_.push_back(fd);
    }
  }
  const bool closes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accepting thread's until it has been joined
  std::jthread thread_;
};

// The rest of an upload that its answer left unread is dropped for as long as a slow machine
// needs, or not at all.
template <int kLingerMs>
class UploadTunnelTest : public TunnelTest {
 protected:
  void Configure(ServiceOptions& opts) override {
    opts.unread_body.idle = std::chrono::milliseconds(kLingerMs);
  }
};
using LingeringTunnelTest = UploadTunnelTest<300000>;
using ResettingTunnelTest = UploadTunnelTest<0>;

// An upload of several MiB, which the relay sends whole before it reads the answer, gets one
// whatever the target made of its body: the target's own answer when it answered before it
// read the body, 502 when it cannot be reached, the tunnel's refusal of an unknown service.
TEST_F(LingeringTunnelTest, UploadsAreAnsweredWhateverBecameOfTheirBody) {
  Run();
  EarlyAnswerService closing(true), holding(false);
  const std::string down = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  for (const auto& [slug, url] : {std::pair{"down", down}, std::pair{"early-close", closing.url()},
                                  std::pair{"early-hold", holding.url()}}) {
    ASSERT_TRUE(
        service_->services().Save({.slug = slug, .name = slug, .local_url = url, .enabled = true}));
  }
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/s/down/upload", 502, R"({"error":"local_service_unreachable"})"},
      {"/s/early-close/upload", 413, "too large"},
      {"/s/early-hold/upload", 413, "too large"},
      {"/s/nothing-here/upload", 404, R"({"error":"service_not_found"})"},
  };
  const std::string upload(10 << 20, 'u');
  for (const Case& c : cases) {
    net::ClientResponse r = Public("POST", c.path, {}, upload, std::chrono::seconds(60));
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// Once the time to drop an unread body has run out, the stream is reset: the relay's writes
// fail, and it answers for itself rather than wait.
TEST_F(ResettingTunnelTest, AnUploadLeftUnreadResetsTheStream) {
  Run();
  EarlyAnswerService holding(false);
  ASSERT_TRUE(service_->services().Save(
      {.slug = "early-hold", .name = "hold", .local_url = holding.url(), .enabled = true}));
  net::ClientResponse r = Public("POST", "/s/early-hold/upload", {}, std::string(10 << 20, 'u'),
                                 std::chrono::seconds(60));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"stream_write_failed\"}\n");
}

// An upload to the relay's public side whose body a thread of its own sends in pieces, with a
// pause after each: a slow browser. It stops sending after `stall_at` bytes until Resume.
class ThrottledUpload {
 public:
  struct Pace {
    size_t piece;
    std::chrono::milliseconds pause;
    uint64_t stall_at = UINT64_MAX;
  };
  ThrottledUpload(const std::string& public_addr, const std::string& path, uint64_t length,
                  Pace pace)
      : conn_(std::stoi(public_addr.substr(public_addr.rfind(':') + 1))), pace_(pace) {
    EXPECT_TRUE(conn_.Send("POST " + path + " HTTP/1.1\r\nHost: " + public_addr +
                           "\r\nContent-Length: " + std::to_string(length) +
                           "\r\nConnection: close\r\n\r\n"));
    sender_ = std::jthread([this, length] { Send(length); });
  }
  ~ThrottledUpload() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // The relay's answer, once it has come.
  std::string Response() { return conn_.ReadResponse(); }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      resumed_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Send(uint64_t length) {
    const std::string piece(pace_.piece, 'u');
    for (uint64_t sent = 0; sent < length;) {
      std::unique_lock lock(mu_);
      if (sent >= pace_.stall_at) cv_.wait(lock, [&] { return resumed_ || stopped_; });
      if (cv_.wait_for(lock, pace_.pause, [&] { return stopped_; })) return;
      lock.unlock();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - sent));
      if (!conn_.Send(std::string_view(piece).substr(0, n))) return;
      sent += n;
    }
  }
  net::testing::RawConn conn_;
  const Pace pace_;
  std::mutex mu_;  // guards resumed_, stopped_
  std::condition_variable cv_;
  bool resumed_ = false;
  bool stopped_ = false;
  std::jthread sender_;  // last: it ends before the members it uses
};

// A relay sends the whole request before it reads the answer. A target that answers an upload
// before reading its body still has its answer delivered while the body keeps coming, however
// long it takes; a body that trickles in below the least rate, or stops, has its stream reset.
TEST_F(TunnelTest, AnEarlyAnswerWaitsForAnUploadThatKeepsComing) {
  Run();
  EarlyAnswerService holding(false);
  ASSERT_TRUE(service_->services().Save(
      {.slug = "early-hold", .name = "hold", .local_url = holding.url(), .enabled = true}));
  const std::string refused = "{\"error\":\"stream_write_failed\"}\n";
  struct Case {
    const char* name;
    ThrottledUpload::Pace pace;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // About 1 MiB a second: longer than the time an idle body is given.
      {"steady", {.piece = 64 << 10, .pause = std::chrono::milliseconds(60)}, 413, "too large"},
      // Half the least rate, never idle for long (in pieces that the relay passes on at once).
      {"trickling", {.piece = 4 << 10, .pause = std::chrono::milliseconds(500)}, 502, refused},
      {"stalled",
       {.piece = 64 << 10, .pause = std::chrono::milliseconds(60), .stall_at = 256 << 10},
       502,
       refused},
  };
  auto open_streams = [&] { return relay_->State().open_streams; };
  for (const Case& c : cases) {
    // Each upload on a stream of its own, the one before it gone.
    ASSERT_TRUE(testutil::Eventually([&] { return open_streams() == 0; })) << c.name;
    ThrottledUpload upload(relay_->public_addr(), "/s/early-hold/upload", 4 << 20, c.pace);
    if (c.pace.stall_at != UINT64_MAX) {
      // The stalled upload's stream is reset without the rest of its body; the relay learns of
      // it at its next write.
      EXPECT_TRUE(testutil::Eventually([&] { return open_streams() == 1; })) << c.name;
      EXPECT_TRUE(testutil::Eventually([&] { return open_streams() == 0; })) << c.name;
      upload.Resume();
    }
    const std::string r = upload.Response();
    EXPECT_EQ(net::testing::StatusOf(r), c.status) << c.name << "\n" << r;
    EXPECT_EQ(net::testing::BodyOf(r), c.body) << c.name;
  }
}

// A local service stored with the local server's own listener as its URL (by hand, by an import,
// or before the listener moved) is refused when a request for it arrives, by any loopback name:
// through it a relayed request would reach the local server as a local one.
TEST_F(TunnelTest, ALocalServiceAtTheServersOwnListenerIsRefused) {
  Run();
  const std::string port = local_.Addr().substr(local_.Addr().rfind(':') + 1);
  for (const std::string host : {"127.0.0.1", "localhost", "LocalHost", "[::1]"}) {
    const std::string url = "http://" + host + ":" + port;
    base::Status own = service_->CheckLocalServiceTarget(url);
    EXPECT_EQ(own ? "" : own.error().Message(), "local_service_host_not_allowed") << url;
    ASSERT_TRUE(service_->services().Save(
        {.slug = "self", .name = "self", .local_url = url + "/", .enabled = true}));
    net::ClientResponse r = Public("GET", "/s/self/echo");
    EXPECT_EQ(r.status, 403) << url;
    EXPECT_EQ(r.body, R"({"error":"local_service_host_not_allowed"})") << url;
  }
  EXPECT_TRUE(service_->CheckLocalServiceTarget("http://" + other_.Addr()));
}

// While the owner's program is down, another local user's process may listen on a local
// service's port: it gets neither the request nor the browser's cookies and credentials, and
// the browser is told whose process holds the port, over plain HTTP and WebSocket alike.
TEST_F(TunnelTest, ALocalServiceOnAnotherUsersListenerIsRefused) {
  if (!testutil::CanListenAsOtherUser()) {
    GTEST_SKIP() << "another user's listener needs root (setpriv) and /usr/bin/python3";
  }
  Run();
  const int port = testutil::FreePort();
  constexpr uid_t kNobody = 65534;
  testutil::HTTPListenerAs theirs(std::to_string(kNobody), port, {"Cookie", "Authorization"}, "ok");
  ASSERT_TRUE(theirs.listening());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ASSERT_TRUE(
        service_->services().Save({.slug = "theirs",
                                   .name = "theirs",
                                   .local_url = "http://" + host + ":" + std::to_string(port),
                                   .enabled = true}));
    const std::string refusal = base::json::Write(json::object{
        {"error", "local_service_foreign_listener"}, {"owner", platform::UserText(kNobody)}});
    const net::Headers secrets{{"Cookie", "sid=secret"}, {"Authorization", "Bearer secret"}};
    for (const char* method : {"GET", "POST"}) {
      net::ClientResponse r =
          Public(method, "/s/theirs/page", secrets, method == std::string("POST") ? "form=1" : "");
      EXPECT_EQ(r.status, 502) << host << " " << method;
      EXPECT_EQ(r.body, refusal) << host << " " << method;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto dialed = net::DialWebSocket(
        ctx, "ws://" + relay_->public_addr() + "/s/theirs/ws",
        net::DialOptions{.headers = secrets, .proxy_mode = net::ProxyMode::kDirect});
    ASSERT_FALSE(dialed.has_value()) << host;
    const auto* answer = base::As<net::HandshakeError>(dialed.error());
    ASSERT_NE(answer, nullptr) << dialed.error().Message();
    EXPECT_EQ(answer->response().status, 502) << host;
    EXPECT_EQ(answer->response().body, refusal) << host;
  }
  // Nothing reached it but the test's own /quit.
  EXPECT_EQ(theirs.Quit(), std::vector<std::string>{"GET /quit - - \n"});
}

// The listener's bound port counts too, when it is not the configured one (":0").
TEST(RelayLocalServiceTarget, TheBoundPortIsTheServersOwn) {
  auto tmp = base::TempDir::Create("relay-own-");
  ASSERT_TRUE(tmp.has_value());
  auto svc = Service::New(ServiceOptions{
      .state_dir = tmp->path(), .listen_addr = "0.0.0.0:0", .bound_port = [] { return 43117; }});
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  struct Case {
    std::string url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:43117", true},
      {"https://localhost:43117/x", true},
      {"http://[::1]:43117", true},
      {"http://127.0.0.1:43118", false},
      {"http://localhost", false},
      // Stored by hand: what the check cannot read as a loopback host and a port is refused.
      {"http://127.0.0.1.:43117", true},
      {"http://127.0.0.1%3a43117", true},
      {"http://127.0.0.1:+43117", true},
      {"http://127.0.0.1:+43118", true},
      {"http://192.168.1.2:80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!(*svc)->CheckLocalServiceTarget(c.url).has_value(), c.refused) << c.url;
  }
  auto dflt = Service::New(ServiceOptions{.state_dir = tmp->path(), .listen_addr = ":80"});
  ASSERT_TRUE(dflt.has_value());
  EXPECT_FALSE((*dflt)->CheckLocalServiceTarget("http://localhost/app").has_value());
  EXPECT_TRUE((*dflt)->CheckLocalServiceTarget("https://localhost/app").has_value());
}

// A connection mode saved through the relay is applied once its answer has gone out, without
// the header that carried it; only a recognised mode of a PUT to the local server counts.
// Requests at once are forwarded side by side: each waits at the local server until all of them
// have arrived, which needs the tunnel to serve more streams at once than it has threads
// waiting for the next one.
TEST_F(TunnelTest, RequestsAtOnceAreServedSideBySide) {
  Run();
  std::vector<net::ClientResponse> answers(kGathered);
  {
    std::vector<std::jthread> browsers;
    for (auto& answer : answers) {
      browsers.emplace_back([&] { answer = Public("GET", "/gather"); });
    }
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "gathered");
  }
}

TEST_F(TunnelTest, ConnectionModeSavedThroughTheRelay) { ConnectionModeSavedThroughTheRelay(); }

// A body of any size goes through: passed on as it arrives (not held whole, as the old 32 MiB
// limit of a held body would have refused it), by its length or chunked.
TEST_F(TunnelTest, LargeBodiesAreStreamedToTheTarget) {
  Run();
  ASSERT_TRUE(service_->services().Save(
      {.slug = "big", .name = "big", .local_url = "http://" + other_.Addr(), .enabled = true}));
  const std::string body((40u << 20) + 7, 'b');
  for (const std::string path : {"/count", "/s/big/count"}) {
    net::ClientResponse r = Public("POST", path, {}, body);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::to_string(body.size())) << path;
  }
}

// A raw HTTP/1.1 target on 127.0.0.1 that reads one request and writes `answer`.
class RawTarget {
 public:
  explicit RawTarget(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)read(c, buf, sizeof buf);
      for (size_t at = 0; at < answer_.size();) {
        ssize_t n = write(c, answer_.data() + at, answer_.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(c);
    });
  }
  ~RawTarget() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Answers go to the relay as the target framed them: its status line with its own reason, the
// length a HEAD answer declares, and a known length over 1 MiB as that length, not chunks.
TEST(RelayForwarding, AnswersKeepTheTargetsFraming) {
  auto tmp = base::TempDir::Create("relay-framing-");
  ASSERT_TRUE(tmp.has_value());
  auto svc = Service::New(ServiceOptions{.state_dir = tmp->path(), .listen_addr = "127.0.0.1:1"});
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  const std::string big(2u << 20, 'x');
  struct Case {
    std::string method, answer;
    std::vector<std::string> want;      // in the answer on the stream
    std::vector<std::string> not_want;  // never in it
  } cases[] = {
      {"GET",
       "HTTP/1.1 299 Quite Fine\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       {"HTTP/1.1 299 Quite Fine\r\n", "Content-Length: 2\r\n", "\r\n\r\nok"},
       {}},
      {"HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nConnection: close\r\n\r\n",
       {"Content-Length: 1234\r\n"},
       {"Content-Length: 0"}},
      {"GET",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\nConnection: close\r\n\r\n" + big,
       {"Content-Length: " + std::to_string(big.size()) + "\r\n", "\r\n\r\n" + big},
       {"Transfer-Encoding"}},
  };
  for (const Case& c : cases) {
    RawTarget target(c.answer);
    ASSERT_TRUE((*svc)->services().Save(
        {.slug = "raw", .name = "raw", .local_url = target.url(), .enabled = true}));
    auto [near, far] = net::testing::ConnPipe();
    ASSERT_TRUE(far->Write(c.method +
                           " /x HTTP/1.1\r\nHost: n\r\nX-Velnor-Relay-Service-Slug: raw\r\n\r\n"));

    base::Status st = (*svc)->HandleStream(base::Background(), *near);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    std::string out;
    for (const std::string& w : near->writes()) out += w;
    for (const std::string& w : c.want) {
      EXPECT_NE(out.find(w), std::string::npos)
          << c.method << " wants " << w.substr(0, 60) << " in " << out.substr(0, 300);
    }
    for (const std::string& w : c.not_want) {
      EXPECT_EQ(out.find(w), std::string::npos) << c.method << ": " << out.substr(0, 300);
    }
  }
}

// The tunnel as the service wires it: requests for the local server are served through the
// local routes in this process (here the test server's own, a file, a streamed body and route
// limits beside them), with an admission test in front; only WebSocket upgrades (and the wait
// for the server's health at the start) reach the listener.
class InProcessTunnelTest : public TunnelTest {
 protected:
  void Configure(ServiceOptions& opts) override {
    file_ = base::paths::Join({tmp_->path(), "big.bin"});
    std::string data(24u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(base::WriteFile(file_, data));
    produced_.assign((3u << 20) + 5, 'p');
    opts.local_handler = [this](net::Request& req, net::Response& resp) { Route(req, resp); };
    opts.local_admit = [](const net::Request& req) {
      net::Admission a;
      a.max_body_bytes = req.path() == "/limited" ? (1u << 20) : (1ull << 30);
      if (req.path() == "/refused") {
        a.refusal.emplace();
        a.refusal->Text(403, "refused from its head");
      }
      return a;
    };
  }
  void Route(net::Request& req, net::Response& resp) {
    if (req.path() == "/file") {
      if (auto st = resp.SendFile(file_); !st) resp.Text(500, st.error().Message());
      return;
    }
    if (req.path() == "/produced") {
      resp.StreamBody(
          produced_.size(), [this](const net::Response::BodySink& sink) -> base::Status {
            for (size_t at = 0; at < produced_.size(); at += 64 << 10) {
              VELNOR_RETURN_IF_ERROR(sink(std::string_view(produced_).substr(at, 64 << 10)));
            }
            return {};
          });
      return;
    }
    if (req.path() == "/limited") {
      auto body = req.ReadAll();
      if (!body) return resp.Text(413, body.error().Message());
      return resp.Text(200, std::to_string(body->size()));
    }
    local_.Handle(req, resp);
  }
  std::string file_;
  std::string produced_;
};

TEST_F(InProcessTunnelTest, RequestsReachTheLocalRoutesInTheProcess) {
  Run();
  // The handler sees what a loopback request from the tunnel showed it: the tunnel's marker
  // (whatever the relay sent), the local Host and Origin, the browser's in the forwarding
  // headers, the relay as the peer.
  json::object seen = EchoedWithTheTunnelsMarker({{"Origin", "https://page.example"}});
  EXPECT_EQ(seen["host"], json::value(local_.Addr()));
  EXPECT_EQ(seen["origin"], json::value("http://" + local_.Addr()));
  EXPECT_EQ(seen["remote"], json::value(relay_->addr()));

  // Answers are rewritten as the loopback ones were: a redirect on the public origin, cookies
  // without their domain.
  net::ClientResponse r = Public("POST", "/redirect");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "https://" + relay_->public_addr() + "/login");
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "sid=1; Path=/");

  // A WebSocket still goes through the listener, with the marker.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto dialed = net::DialWebSocket(ctx, "ws://" + relay_->public_addr() + "/ws",
                                   net::DialOptions{.headers = {{"Origin", "https://page.example"}},
                                                    .proxy_mode = net::ProxyMode::kDirect});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  ASSERT_TRUE(dialed->conn.WriteText(ctx, "hello"));
  auto m = dialed->conn.Read(ctx);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->data, "hello marker=1 origin=https://page.example");
  EXPECT_EQ(local_.over_http(), 1) << "only the WebSocket reaches the listener";
}

// The connection mode is taken from the answer of the routes in the process as from the
// listener's.
TEST_F(InProcessTunnelTest, ConnectionModeSavedThroughTheRelay) {
  ConnectionModeSavedThroughTheRelay();
}

// Bodies pass through in pieces both ways (an upload over the default limit, a file and a
// produced body longer than the tunnel's window), HEAD declares the length alone, and the
// admission's refusal and body limit apply as on the listener.
TEST_F(InProcessTunnelTest, BodiesStreamBothWaysUnderTheRoutesLimits) {
  Run();
  const std::string upload((40u << 20) + 7, 'b');
  net::ClientResponse r = Public("POST", "/count", {}, upload);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(upload.size()));

  r = Public("GET", "/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 24u << 20);
  EXPECT_TRUE(r.body == base::ReadFile(file_).value_or("")) << "the file's bytes differ";
  r = Public("HEAD", "/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(24u << 20));
  EXPECT_EQ(r.body, "");
  r = Public("GET", "/produced");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == produced_) << r.body.size() << " bytes of " << produced_.size();

  struct Case {
    std::string path;
    size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"/limited", 1u << 20, 200, std::to_string(1u << 20)},
      {"/limited", (1u << 20) + 1, 413, "http: request body too large"},
      {"/refused", 4u << 20, 403, "refused from its head"},
  };
  for (const Case& c : cases) {
    r = Public("POST", c.path, {}, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.size;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.size;
  }
  EXPECT_EQ(local_.over_http(), 0);
}

// The local routes' refusal of an upload from its head reaches a relay that sends the whole
// body first, however long the body takes while it keeps coming.
TEST_F(InProcessTunnelTest, ARefusalWaitsForAnUploadThatKeepsComing) {
  Run();
  // About 1 MiB a second: longer than the time an idle body is given, twice over.
  ThrottledUpload upload(relay_->public_addr(), "/refused", 6 << 20,
                         {.piece = 64 << 10, .pause = std::chrono::milliseconds(60)});
  const std::string r = upload.Response();
  EXPECT_EQ(net::testing::StatusOf(r), 403) << r;
  EXPECT_EQ(net::testing::BodyOf(r), "refused from its head");
}

// An answer of unknown length (a local service that streams) is passed on as it comes.
TEST_F(TunnelTest, StreamedAnswersPassThrough) {
  RawTarget streamer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(service_->services().Save(
      {.slug = "stream-svc", .name = "s", .local_url = streamer.url(), .enabled = true}));
  Run();
  net::ClientResponse r = Public("GET", "/s/stream-svc/events");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
}

TEST_F(TunnelTest, ReconnectsUntilTheRelayRefusesTheTokenForGood) {
  Run();
  // Refusals other than a revoked token are retried.
  relay_->Control("/_test/reject?status=403&code=device_token_invalid");
  relay_->Control("/_test/drop");
  ASSERT_TRUE(testutil::Eventually([&] { return relay_->State().refused >= 2; }));
  EXPECT_FALSE(done_);
  relay_->Control("/_test/reject?status=0");
  ASSERT_TRUE(testutil::Eventually([&] { return relay_->State().tunnels >= 2; }));
  EXPECT_EQ(relay_->State().last_auth, "Bearer " + relay_->token());
  // A revoked token ends the loop with the permanent error.
  relay_->Control("/_test/reject?status=401&code=device_token_invalid");
  relay_->Control("/_test/drop");
  ASSERT_TRUE(testutil::Eventually([&] { return done_.load(); }));
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(IsPermanentRelayError(result_.error())) << result_.error().Message();
  // The relay's node name was stored at the first handshake.
  EXPECT_EQ(service_->store().Load()->relay.node_name, "relay-node");
}

TEST_F(TunnelTest, RunWithoutCredentialsEndsAtOnce) {
  ASSERT_TRUE(service_->store().Clear());
  EXPECT_TRUE(service_->Run(base::Background()).has_value());
}

// A local server that speaks TLS must show the service's own certificate (the state
// directory's cert.pem) to the tunnel, for plain requests and WebSocket upgrades alike.
TEST(RelayTunnelTLS, LocalServerMustShowTheServicesOwnCertificate) {
  auto tmp = base::TempDir::Create("relay-tls-");
  ASSERT_TRUE(tmp.has_value());
  const std::string dir = tmp->path();
  ASSERT_TRUE(base::MkdirAll(dir + "/server", 0755));
  ASSERT_TRUE(base::MkdirAll(dir + "/other", 0755));
  auto own = net::testing::MakeSelfSignedCert(dir + "/server");
  auto other = net::testing::MakeSelfSignedCert(dir + "/other");
  ASSERT_TRUE(own.has_value() && other.has_value());
  auto srv = net::HttpServer::Listen(
      "127.0.0.1:0",
      net::ServerOptions{.cert_file = own->cert_file, .key_file = own->key_file, .io_threads = 1});
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  ASSERT_TRUE((*srv)->Start([](net::Request& req, net::Response& resp) {
    if (req.path() == "/ws") {
      (void)net::AcceptWebSocket(req, resp);  // accepted, then closed at once
      return;
    }
    resp.Text(200, "ok");
  }));
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: node.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string get = "GET /health HTTP/1.1\r\nHost: node.example\r\n\r\n";
  for (bool right : {true, false}) {
    const std::string state = dir + (right ? "/state-right" : "/state-wrong");
    ASSERT_TRUE(base::MkdirAll(state, 0700));
    auto pem = base::ReadFile(right ? own->cert_file : other->cert_file);
    ASSERT_TRUE(pem.has_value());
    ASSERT_TRUE(base::WriteFile(state + "/cert.pem", *pem));
    auto svc = Service::New(
        ServiceOptions{.state_dir = state, .listen_addr = (*srv)->Addr(), .tls = true});
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    EXPECT_TRUE((*svc)->local_url().starts_with("https://"));
    for (const std::string& request : {get, upgrade}) {
      auto [near, far] = net::testing::ConnPipe();
      ASSERT_TRUE(far->Write(request));
      base::Status st;
      std::thread handle(
          [&, n = near.get()] { st = (*svc)->HandleStream(base::Background(), *n); });
      auto answer = [&, n = near.get()] {
        std::string out;
        for (const std::string& w : n->writes()) out += w;
        return out;
      };
      const std::string want = request == get ? "HTTP/1.1 200" : "HTTP/1.1 101";
      if (right) {
        EXPECT_TRUE(testutil::Eventually([&] { return answer().starts_with(want); })) << answer();
        far->Close();  // ends a bridged WebSocket
        handle.join();
        EXPECT_TRUE(st.has_value()) << st.error().Message();
      } else {
        handle.join();
        EXPECT_FALSE(st.has_value()) << request;
        // Nothing of the server that showed another certificate reaches the relay: a plain
        // request is answered as for a server that cannot be reached.
        EXPECT_EQ(answer(), request == get ? "HTTP/1.1 502 Bad Gateway\r\nContent-Type: "
                                             "application/json; charset=utf-8\r\nConnection: "
                                             "close\r\n\r\n{\"error\":\"local_server_unreachable\"}"
                                           : "")
            << request;
      }
    }
  }
  // A local service over https has a certificate of its own: with TLS on it is not held to the
  // local server's pin.
  const std::string state = dir + "/state-service";
  ASSERT_TRUE(base::MkdirAll(state, 0700));
  ASSERT_TRUE(base::WriteFile(state + "/cert.pem", *base::ReadFile(other->cert_file)));
  auto svc =
      Service::New(ServiceOptions{.state_dir = state, .listen_addr = "127.0.0.1:1", .tls = true});
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  ASSERT_TRUE((*svc)->services().Save({.slug = "secure",
                                       .name = "secure",
                                       .local_url = "https://" + (*srv)->Addr(),
                                       .enabled = true}));
  for (const std::string& request : {get, upgrade}) {
    auto [near, far] = net::testing::ConnPipe();
    std::string r = request;
    r.insert(r.find("\r\n") + 2, "X-Velnor-Relay-Service-Slug: secure\r\n");
    ASSERT_TRUE(far->Write(r));
    base::Status st;
    std::thread handle([&, n = near.get()] { st = (*svc)->HandleStream(base::Background(), *n); });
    auto answer = [&, n = near.get()] {
      std::string out;
      for (const std::string& w : n->writes()) out += w;
      return out;
    };
    const std::string want = request == get ? "HTTP/1.1 200" : "HTTP/1.1 101";
    EXPECT_TRUE(testutil::Eventually([&] { return answer().starts_with(want); })) << answer();
    far->Close();
    handle.join();
  }
  (*srv)->Close();
}

}  // namespace
}  // namespace velnor::relay
