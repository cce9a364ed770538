/*
 * Checks the JSON reply helpers and the two middleware layers, first as plain function calls on
 * hand-built values, then through a real server on a loopback port. The served tests share a
 * fixture that puts the log layer outside the CORS layer and both around two routes. A request
 * therefore passes the log layer, then the Host and Origin checks, then a handler, and the final
 * status travels back out to the log line. Captured log text is drained when it is read, so
 * requests have to be sent before the logs are taken.
 */
#include "server/internal/api/http/middleware.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/websocket.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::api {
namespace {

TEST(ReplyTest, JSONAndErrorBodies) {
  net::Response resp;
  // A type set beforehand shows that the reply replaces the header rather than keeping the earlier
  // value.
  resp.SetHeader("Content-Type", "text/plain");
  RespondJSON(resp, 201, boost::json::array{"<a&b>", 1});
  EXPECT_EQ(resp.status(), 201);
  EXPECT_EQ(resp.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(resp.body(), "[\"\\u003ca\\u0026b\\u003e\",1]\n");

  // An error that fits no file error class yields a body with the single member "error".
  net::Response plain;
  RespondError(plain, 404, base::NewError("session not found"));
  EXPECT_EQ(plain.status(), 404);
  EXPECT_EQ(plain.body(), "{\"error\":\"session not found\"}\n");

  // The file error sits under a "save: " prefix, so classification has to look through the
  // wrapping, while "error" still carries the whole outer message.
  base::Error file_err =
      base::Errorf("save: %w", apperr::Wrap("write", "/r/a.txt", base::NewError("disk full")));
  boost::json::object body = ErrorBody(file_err);
  // The keys are collected before any lookup with [], because that operator inserts a null member
  // when the key is absent. The comparison also fixes their order, since the object iterates in
  // insertion order.
  std::vector<std::string> keys;
  for (auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"code", "detail", "error", "message", "operation", "path"}));
  EXPECT_EQ(body["code"], "file_io_error");
  EXPECT_EQ(body["error"].as_string(), file_err.Message());
  EXPECT_EQ(body["path"], "/r/a.txt");

  // Here nothing but the message text tells the class. The detail comes out without the outer
  // spaces, and operation and path, unknown for a bare text, are left out instead of being written
  // empty.
  boost::json::object by_text = ErrorBody(base::NewError("  open x: permission denied "));
  EXPECT_EQ(by_text["code"], "file_permission_denied");
  EXPECT_EQ(by_text["detail"], "open x: permission denied");
  EXPECT_FALSE(by_text.contains("operation"));
  EXPECT_FALSE(by_text.contains("path"));
}

// Pairs such as "localhost.evil.example" and "app.localhost" show that the name must end in
// ".localhost", not merely contain it. "mybox.lan:7331" passes against the extra name "MyBox.lan"
// once case and port are set aside.
TEST(MiddlewareTest, HostAndOriginRules) {
  struct Case {
    std::string host;
    bool ok;
  } hosts[] = {{"127.0.0.1:7331", true},
               {"[::1]:7331", true},
               {"localhost", true},
               {"LOCALHOST:1", true},
               {"app.localhost", true},
               {"10.0.0.5", true},
               {"", true},
               {"evil.example", false},
               {"localhost.evil.example", false},
               {"mybox.lan:7331", true}};
  for (const Case& c : hosts) {
    EXPECT_EQ(HostAllowed(c.host, {"MyBox.lan"}), c.ok) << c.host;
  }
  EXPECT_EQ(NormalizeOrigin("HTTP://LocalHost:80"), "http://localhost");
  EXPECT_EQ(NormalizeOrigin("https://a.example:443"), "https://a.example");
  EXPECT_EQ(NormalizeOrigin("http://127.0.0.1:7331"), "http://127.0.0.1:7331");
  // Browsers send the literal "null" for an opaque origin; it has no scheme and host, so it
  // normalizes to the empty string.
  EXPECT_EQ(NormalizeOrigin("null"), "");
}

// Through the relay the Origin a page sent arrives as "X-Forwarded-Origin" (the tunnel puts the
// node's own origin in Origin): a foreign page may not open the live stream or change state.
TEST(MiddlewareTest, RelayedRequestsAreJudgedByTheForwardedOrigin) {
  const CORSOptions opts{.allowed_origins = {"https://ui.example"}};
  // A complete WebSocket handshake head, so that the request counts as an upgrade although its
  // method is GET, which by itself changes no state.
  const net::Headers upgrade{{"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string name;
    std::string method;
    bool upgrade;
    std::string relayed;
    std::string forwarded_origin;
    bool refused;
  } cases[] = {
      {"foreign upgrade", "GET", true, "1", "https://evil.example", true},
      {"foreign post", "POST", false, "1", "https://evil.example", true},
      {"foreign delete", "DELETE", false, " 1 ", "https://evil.example", true},
      {"not an origin", "PUT", false, "1", "null", true},
      {"foreign read", "GET", false, "1", "https://evil.example", false},
      {"public origin upgrade", "GET", true, "1", "https://node.relay.example", false},
      {"public origin post", "POST", false, "1", "HTTPS://Node.Relay.Example:443", false},
      {"public origin over http", "POST", false, "1", "http://node.relay.example", false},
      {"other port of the public host", "POST", false, "1", "https://node.relay.example:8443",
       true},
      {"allowed origin", "POST", false, "1", "https://ui.example", false},
      {"no browser origin", "POST", false, "1", "", false},
      {"not relayed", "POST", false, "", "https://evil.example", false},
  };
  for (const Case& c : cases) {
    // Host and Origin agree in every case, so the ordinary origin check passes and the outcome
    // depends on the forwarded headers.
    net::Headers h{{"Host", "127.0.0.1:7331"},
                   {"Origin", "http://127.0.0.1:7331"},
                   {"X-Forwarded-Host", "node.relay.example"},
                   {"X-Forwarded-Proto", "https"}};
    if (c.upgrade) {
      for (const auto& [k, v] : upgrade) h.Set(k, v);
    }
    if (!c.relayed.empty()) h.Set("X-Velnor-Relayed", c.relayed);
    if (!c.forwarded_origin.empty()) h.Set("X-Forwarded-Origin", c.forwarded_origin);
    auto req = net::Request::Make(c.method, c.upgrade ? "/ws" : "/api/x", h);
    ASSERT_TRUE(req.has_value()) << c.name;
    std::optional<net::Response> refusal = CORSRefusal(*req, opts);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    // The Host is a loopback literal, so a refusal has to name the origin and not the host.
    if (refusal) {
      EXPECT_EQ(refusal->status(), 403) << c.name;
      EXPECT_EQ(refusal->body(), "{\"error\":\"origin not allowed\"}\n") << c.name;
    }
  }
}

TEST(MiddlewareTest, RedactsSecretQueryValues) {
  // Names are matched whole and values replaced up to the next "&": "abc%2B" goes completely,
  // while client_id, ts and the bare "flag" keep their bytes.
  EXPECT_EQ(RedactQuery("client_id=c1&e2ee_proof=abc%2B&ts=1&token=t&access_token=x&flag"),
            "client_id=c1&e2ee_proof=REDACTED&ts=1&token=REDACTED&access_token=REDACTED&flag");
  EXPECT_EQ(RedactQuery("a=1"), "a=1");
}

// The server as start-up mounts it: log layer, CORS layer, router with "/ws" and "/api/x".
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_unique<net::Router>();
    // The first layer added is the outermost. Logging has to come before CORS, or refusals and
    // preflight answers given by the CORS layer would leave no log line.
    router_->Use(LoggingMiddleware());
    router_->Use(CORSMiddleware({.allowed_origins = {"https://ui.example"}}));
    router_->Get("/api/x", [](net::Request&, net::Response& resp) { resp.Write("hello"); });
    // Echoes one message and returns, which is enough to prove that an accepted upgrade reaches
    // the handler.
    router_->Get("/ws", [](net::Request& req, net::Response& resp) {
      auto ws = net::AcceptWebSocket(req, resp);
      if (!ws) return;
      auto m = ws->Read(req.ctx());
      if (m) (void)ws->WriteText(req.ctx(), m->data);
    });
    // Port 0 lets the system pick a free port, so the base address can be built only after
    // listening.
    auto srv = net::HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    ASSERT_TRUE(server_->Start(router_->AsHandler()));
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    base::CaptureLogs(true);
  }
  void TearDown() override {
    server_->Close();
    base::CaptureLogs(false);
  }
  net::ClientResponse Do(std::string method, std::string path, net::Headers h = {}) {
    net::HttpClient client;
    auto r = client.Do(base::Background(),
                       {.method = std::move(method), .url = base_ + path, .headers = h});
    // A failed call is reported but does not stop the test; the caller then sees a default
    // response.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : net::ClientResponse{};
  }
  // Declared before the server, so it is destroyed after it.
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<net::HttpServer> server_;
  std::string base_;
};

TEST_F(ServedTest, CrossSiteAndRebindingRequestsAreRefusedOnEveryPath) {
  net::ClientResponse ok = Do("GET", "/api/x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Credentials"), "true");

  // The server's own origin is accepted without being listed, since it matches the Host the client
  // sends.
  std::string own = base_;
  EXPECT_EQ(Do("GET", "/api/x", {{"Origin", own}}).status, 200);
  net::ClientResponse allowed = Do("GET", "/api/x", {{"Origin", "https://ui.example"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Origin"), "https://ui.example");

  net::ClientResponse foreign = Do("GET", "/api/x", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"origin not allowed\"}\n");
  EXPECT_FALSE(foreign.headers.Has("Access-Control-Allow-Origin"));
  // A preflight from a foreign page is refused too; from an allowed one it is answered.
  EXPECT_EQ(Do("OPTIONS", "/nowhere", {{"Origin", "https://evil.example"}}).status, 403);
  // No route exists for this path, so the 204 shows that the CORS layer answers by itself, before
  // routing matters.
  net::ClientResponse pre = Do("OPTIONS", "/nowhere", {{"Origin", "https://ui.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, OPTIONS, PATCH");
  // A rebound name reaches the server with its own Host header.
  net::ClientResponse rebound = Do("GET", "/api/x", {{"Host", "evil.example"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "{\"error\":\"host not allowed\"}\n");

  // The WebSocket path is guarded the same way, before the upgrade.
  std::string ws_url = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws";
  // The refusal arrives as an HTTP answer to the handshake, so the dial fails with an error that
  // carries the response and its status.
  auto bad = net::DialWebSocket(base::Background(), ws_url,
                                {.headers = {{"Origin", "https://evil.example"}}});
  ASSERT_FALSE(bad);
  const auto* hs = base::As<net::HandshakeError>(bad.error());
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->response().status, 403);
  // No Origin is sent here, so the Host alone causes the refusal.
  auto rebound_ws =
      net::DialWebSocket(base::Background(), ws_url, {.headers = {{"Host", "evil.example:80"}}});
  ASSERT_FALSE(rebound_ws);
  auto good = net::DialWebSocket(base::Background(), ws_url, {.headers = {{"Origin", own}}});
  ASSERT_TRUE(good) << good.error().Message();
  ASSERT_TRUE(good->conn.WriteText(base::Background(), "ping"));
  auto echo = good->conn.Read(base::Background());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "ping");
}

TEST_F(ServedTest, LogLineRedactsSecretsAndShowsFinalStatus) {
  Do("GET", "/api/x?client_id=c&e2ee_proof=secretproof&token=tok123");
  Do("OPTIONS", "/unknown");
  std::string logs = base::TakeCapturedLogs();
  EXPECT_EQ(logs.find("secretproof"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("tok123"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[http] GET /api/x?client_id=c&e2ee_proof=REDACTED&token=REDACTED "
                      "status=200 duration="),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[http] OPTIONS /unknown status=204 duration="), std::string::npos) << logs;
  EXPECT_NE(logs.find("remote=127.0.0.1:"), std::string::npos) << logs;

  // A target as long as the head allows is cut in its place, its length said.
  const std::string uri = "/api/x?pad=" + std::string(200000, 'a');
  Do("GET", uri);
  // The earlier lines were taken above, so the size limit measures this request's output alone.
  logs = base::TakeCapturedLogs();
  EXPECT_LT(logs.size(), size_t{2048});
  // The prefix "/api/x?pad=" is 11 bytes, which with 200000 of padding gives the 200011 reported.
  EXPECT_NE(logs.find("[http] GET " + uri.substr(0, base::kLogValueMax) +
                      "...(200011 bytes) status=200 duration="),
            std::string::npos)
      << logs.substr(0, 2048);
}

}  // namespace
}  // namespace velnor::api
