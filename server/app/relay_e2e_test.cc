// The relay as users meet it: the real velnor executable bound to the fake relay of
// testing/peers/relay (through VELNOR_RELAY_BASE_URL), reached by "browsers" on the relay's
// public side: binding, relayed requests, the protection of relayed requests with and without
// end-to-end encryption, a local service by its slug, a restart of the relay and a revoked token.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/net/http.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/net/websocket.h"
#include "lib/platform/process.h"
#include "server/app/local_cli_token.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/e2ee/testing/webcrypto_client.h"
#include "server/internal/relay/testing/fake_relay.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/proc_status.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::app {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    relay_port_ = testutil::FreePort();
    StartRelay();
    if (relay_ == nullptr) return;
    tmp_.emplace(*base::TempDir::Create("velnor-relay-e2e-"));
    home_ = base::paths::Join({tmp_->path(), "home"});
    xdg_ = base::paths::Join({tmp_->path(), "config"});
    state_ = base::paths::Join({xdg_, "velnor"});
    for (const auto& d : {home_, state_}) ASSERT_TRUE(base::MkdirAll(d));
    port_ = testutil::FreePort();
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Background());
    }
    if (sweeper_) sweeper_->Sweep();
  }

  // The fake relay on its fixed address, so that a restarted one is the same endpoint.
  void StartRelay() {
    auto r =
        relay::testing::FakeRelay::Start({"-addr", "127.0.0.1:" + std::to_string(relay_port_)});
    VELNOR_REQUIRE_PEER(r.has_value(), r.error().Message());
    relay_ = std::move(*r);
  }

  void Start(const std::vector<std::string>& extra = {}) {
    platform::ProcessOptions opts;
    opts.argv = {testutil::VelnorBinary(), "-foreground", "-addr",
                 "127.0.0.1:" + std::to_string(port_)};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    opts.env_overrides = {
        "HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_,
        "VELNOR_RELAY_BASE_URL=" + (relay_base_.empty() ? relay_->base_url() : relay_base_),
        sweeper_->Mark()};
    opts.stderr_io = platform::Stdio::File(base::paths::Join({tmp_->path(), "velnor.log"}), true);
    auto p = platform::Process::Start(std::move(opts));
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    ASSERT_TRUE(testutil::Eventually([&] {
      auto r = Local("GET", "/health");
      return r.status == 200;
    })) << Log();
  }
  std::string Log() {
    return base::ReadFile(base::paths::Join({tmp_->path(), "velnor.log"})).value_or("");
  }

  net::ClientResponse Send(const std::string& url, std::string method, net::Headers h,
                           std::string body) {
    net::HttpClient client(
        net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect, .follow_redirects = false});
    auto r = client.Do(base::Background(), {.method = std::move(method),
                                            .url = url,
                                            .headers = std::move(h),
                                            .body = std::move(body),
                                            .timeout = std::chrono::seconds(60)});
    return r.value_or(net::ClientResponse{});
  }
  net::ClientResponse Local(std::string method, const std::string& path, net::Headers h = {},
                            std::string body = {}) {
    return Send("http://127.0.0.1:" + std::to_string(port_) + path, std::move(method), std::move(h),
                std::move(body));
  }
  // Through the relay's public side, as a browser far away.
  net::ClientResponse Relayed(std::string method, const std::string& path, net::Headers h = {},
                              std::string body = {}) {
    return Send("http://" + relay_->public_addr() + path, std::move(method), std::move(h),
                std::move(body));
  }
  json::object Status() {
    auto o = base::json::ParseObject(Local("GET", "/api/relay/status").body);
    return o.value_or(json::object{});
  }
  bool TunnelUp() {
    return testutil::Eventually([&] {
      return relay_->State().live_tunnels >= 1 && Relayed("GET", "/health").status == 200;
    });
  }

  // Credentials of a binding made before the start: the tunnel comes up with the service.
  void BindBeforeStart() {
    ASSERT_TRUE(base::WriteFile(
        base::paths::Join({state_, "credentials.json"}),
        base::json::Write(json::object{
            {"relay", json::object{{"device_token", relay_->token()},
                                   {"node_id", "node-1"},
                                   {"endpoint", "ws://" + relay_->addr() + "/tunnel"}}}})));
  }
  // The encryption configuration the service wrote at its start.
  e2ee::Config E2EEConfig() {
    auto cfg = base::json::ParseObject(
        base::ReadFile(base::paths::Join({state_, "e2ee.json"})).value_or(""));
    EXPECT_TRUE(cfg.has_value());
    if (!cfg) return {};
    return e2ee::Config{.enabled = true,
                        .node_id = std::string((*cfg)["node_id"].as_string()),
                        .pairing_secret = std::string((*cfg)["pairing_secret"].as_string())};
  }
  // Pairs the client through the relay's public side.
  void PairThroughRelay(e2ee::testing::WebCryptoClient& client, const std::string& client_id) {
    json::object open = client.Call(e2ee::testing::OpenRequest(client_id, E2EEConfig()));
    net::ClientResponse r = Relayed(
        "POST", "/api/e2ee/open", {{"Content-Type", "application/json"}}, base::json::Write(open));
    ASSERT_EQ(r.status, 200) << r.body;
    auto accept = base::json::ParseObject(r.body);
    ASSERT_TRUE(accept.has_value());
    (*accept)["op"] = "accept";
    ASSERT_EQ(client.Call(*accept)["ok"], true);
  }
  // The headers of a request the client proves, and the envelope of its body when it has one.
  static net::Headers Proved(e2ee::testing::WebCryptoClient& client, const std::string& client_id,
                             std::string_view method, std::string_view path,
                             std::optional<std::string> body = std::nullopt,
                             std::string* envelope = nullptr) {
    const std::string ts = base::Time::Now().Format();
    json::object op{{"op", "request"}, {"method", method}, {"path", path}, {"ts", ts}};
    if (body) op["body"] = *body;
    json::object signed_req = client.Call(op);
    if (envelope != nullptr) *envelope = base::json::Write(signed_req["envelope"]);
    return {{"X-Velnor-E2EE", "1"},
            {"X-Velnor-Client-ID", client_id},
            {"X-Velnor-TS", ts},
            {"X-Velnor-Proof", e2ee::testing::Str(signed_req, "proof")}};
  }

  // The live stream of far-browser through the relay, its handshake proved with the time ts.
  base::Result<net::DialResult> DialProved(e2ee::testing::WebCryptoClient& client,
                                           const base::Context& ctx, const std::string& ts) {
    json::object proof = client.Call(
        {{"op", "request"}, {"method", "GET"}, {"path", "/ws?client_id=far-browser"}, {"ts", ts}});
    return net::DialWebSocket(
        ctx,
        "ws://" + relay_->public_addr() +
            "/ws?client_id=far-browser&e2ee_ts=" + net::QueryEscape(ts) +
            "&e2ee_proof=" + net::QueryEscape(e2ee::testing::Str(proof, "proof")),
        net::DialOptions{.proxy_mode = net::ProxyMode::kDirect});
  }
  // The envelope of one frame the client sends on the stream.
  static std::string SealFrame(e2ee::testing::WebCryptoClient& client, const std::string& ts,
                               const std::string& frame) {
    json::object f = client.Call(
        {{"op", "request"}, {"method", "WS"}, {"path", "/ws"}, {"ts", ts}, {"body", frame}});
    return base::json::Write(f["envelope"]);
  }
  // The answer to a command on the stream (a pong or a refusal), opened, with the frame as it
  // came in *raw; events of the stream are passed.
  static json::object NextAnswer(e2ee::testing::WebCryptoClient& client, net::WebSocket& conn,
                                 const base::Context& ctx, std::string* raw = nullptr) {
    for (;;) {
      auto m = conn.Read(ctx);
      if (!m) {
        ADD_FAILURE() << m.error().Message();
        return {};
      }
      auto env = base::json::ParseObject(m->data);
      if (!env) return {};
      // Refusals of the encryption come in the clear, everything else sealed.
      auto frame = env->contains("ciphertext")
                       ? base::json::ParseObject(e2ee::testing::Str(
                             client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext"))
                       : env;
      if (!frame) return {};
      const std::string type = e2ee::testing::Str(*frame, "type");
      if (type == "pong" || type == "e2ee.error") {
        if (raw != nullptr) *raw = m->data;
        return *frame;
      }
    }
  }
  // A proved upload through the relay into root's top directory: one file part of that name.
  net::ClientResponse UploadPart(e2ee::testing::WebCryptoClient& client, const std::string& root,
                                 const std::string& name, const std::string& part) {
    const std::string boundary = "relayedPartBoundary";
    const std::string upload = "/api/upload?root=" + root + "&dir=.";
    net::Headers h = Proved(client, "far-browser", "POST", upload);
    h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    return Relayed("POST", upload, h,
                   "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                       "\"\r\n\r\n" + part + "\r\n--" + boundary + "--\r\n");
  }
  // The refusal of a part whose first chunk the session saw before: nothing is written.
  static void ExpectPartRefusedAsSeen(const net::ClientResponse& r, const std::string& file) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("invalid encrypted upload"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("e2ee_proof_invalid"), std::string::npos) << r.body;
    EXPECT_FALSE(base::Stat(file).has_value()) << file;
  }

  int relay_port_ = 0;
  int port_ = 0;
  std::string relay_base_;  // the relay the node is told of; empty: the fake relay
  std::unique_ptr<relay::testing::FakeRelay> relay_;
  std::optional<base::TempDir> tmp_;
  std::string home_, xdg_, state_;
  std::unique_ptr<platform::Process> proc_;
  // Ends whatever the test started, also when the test process dies first.
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

TEST_F(RelayE2E, BindRelayServeAndReconnect) {
  // A local service the node publishes under a slug.
  auto svc_server = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  ASSERT_TRUE(svc_server.has_value());
  ASSERT_TRUE((*svc_server)->Start([](net::Request& req, net::Response& resp) {
    resp.Text(200,
              "service saw " + req.RequestURI() + " relayed=" + req.Header("X-Velnor-Relayed"));
  }));
  Start();
  json::object st = Status();
  EXPECT_EQ(st["relay_bound"], false);
  EXPECT_EQ(st["relay_base_url"], json::value(relay_->base_url()));

  // Binding: a pending code, polled until the relay confirms it.
  net::ClientResponse r = Local("POST", "/api/relay/bind/start");
  ASSERT_EQ(r.status, 200) << r.body;
  auto bind = base::json::ParseObject(r.body);
  ASSERT_TRUE(bind.has_value());
  EXPECT_TRUE(std::string((*bind)["pending_code"].as_string()).starts_with("pc_"));
  ASSERT_TRUE(testutil::Eventually([&] { return Status()["relay_bound"] == true; })) << Log();
  EXPECT_EQ(Status()["node_url"], json::value(relay_->base_url() + "/n/node-1/"));
  ASSERT_TRUE(TunnelUp()) << Log();

  // A relayed request of an open route is served; a protected one is refused without
  // encryption, also when the relay leaves its marker out.
  r = Relayed("GET", "/health");
  EXPECT_EQ(r.status, 200);
  for (bool omit : {false, true}) {
    net::Headers h;
    if (omit) h.Set("X-Test-Omit-Marker", "1");
    r = Relayed("GET", "/api/relay/tips", h);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("end-to-end encryption required for remote access"), std::string::npos);
  }
  // A foreign page cannot open the live stream through the relay, though the tunnel shows the
  // node its own Origin; the node's public page gets as far as the encryption check.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    for (const std::string& origin :
         std::vector<std::string>{"https://evil.example", "http://" + relay_->public_addr()}) {
      auto dialed = net::DialWebSocket(
          ctx, "ws://" + relay_->public_addr() + "/ws",
          net::DialOptions{.headers = {{"Origin", origin}}, .proxy_mode = net::ProxyMode::kDirect});
      ASSERT_FALSE(dialed.has_value()) << origin;
      const auto* refusal = base::As<net::HandshakeError>(dialed.error());
      ASSERT_NE(refusal, nullptr) << dialed.error().Message();
      const bool foreign = origin == "https://evil.example";
      EXPECT_EQ(refusal->response().body.find("origin not allowed") != std::string::npos, foreign)
          << origin << ": " << refusal->response().body;
      if (foreign) {
        EXPECT_EQ(refusal->response().status, 403);
      }
    }
  }
  // Locally the tips route answers (the fake relay's one good tip).
  r = Local("GET", "/api/relay/tips");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Local("GET", "/api/relay/tips").body.find("\"t1\"") != std::string::npos; }));

  // A local service: registered at the relay, then reached by its slug.
  r = Local("POST", "/api/relay/services", {{"Content-Type", "application/json"}},
            base::json::Write(json::object{{"slug", "MyApp "},
                                           {"local_url", "http://" + (*svc_server)->Addr() + "/"},
                                           {"enabled", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(relay_->State().services_json, R"({"myapp":{"enabled":true,"name":"myapp"}})");
  r = Relayed("GET", "/s/myapp/page?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "service saw /page?x=1 relayed=1");
  EXPECT_EQ(Local("GET", "/api/relay/services").body,
            "[{\"slug\":\"myapp\",\"name\":\"myapp\",\"local_url\":\"http://" +
                (*svc_server)->Addr() + "\",\"enabled\":true}]\n");

  // The relay restarts: the tunnel dials again by itself.
  relay_.reset();
  StartRelay();
  ASSERT_TRUE(TunnelUp()) << Log();
  EXPECT_NE(Log().find("[relay] reconnecting after error in"), std::string::npos);

  // The relay revokes the token: the node forgets its binding.
  relay_->Control("/_test/reject?status=401&code=device_token_invalid");
  relay_->Control("/_test/drop");
  ASSERT_TRUE(testutil::Eventually([&] { return Status()["relay_bound"] == false; })) << Log();
  EXPECT_NE(std::string(Status()["last_error"].as_string()).find("device_token_invalid"),
            std::string::npos);
  EXPECT_NE(Log().find("[relay] credentials invalidated, rebinding required"), std::string::npos);
}

// What came through the tunnel stays remote wherever it is forwarded. The node's own listener is
// no local service, by any loopback name (nor a URL that other parsers read as another host), also
// when the entry was written into the file by hand; and a local service that passes its requests
// on to the node, as a development server's proxy does, brings them with the relayed marker, so
// that the node refuses them without encryption as it refuses any relayed request.
TEST_F(RelayE2E, RelayedRequestsStayRemoteThroughLocalServices) {
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  const std::string node = "127.0.0.1:" + std::to_string(port_);
  auto proxy = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  ASSERT_TRUE(proxy.has_value());
  ASSERT_TRUE((*proxy)->Start([&](net::Request& req, net::Response& resp) {
    net::Headers h;
    for (const auto& [k, v] : req.headers()) {
      if (!net::EqualFoldASCII(k, "Host") && !net::EqualFoldASCII(k, "Content-Length")) {
        h.Add(k, v);
      }
    }
    net::ClientResponse got =
        Send("http://" + node + req.RequestURI(), req.method(), h, req.ReadAll().value_or(""));
    resp.Text(got.status == 0 ? 502 : got.status, got.body);
  }));
  ASSERT_TRUE(base::WriteFile(
      base::paths::Join({state_, "relay-services.json"}),
      base::json::Write(json::object{
          {"services",
           json::array{json::object{{"slug", "self"},
                                    {"name", "self"},
                                    {"local_url", "http://localhost:" + std::to_string(port_)},
                                    {"enabled", true}},
                       json::object{{"slug", "self-dot"},
                                    {"name", "self"},
                                    {"local_url", "http://127.0.0.1.:" + std::to_string(port_)},
                                    {"enabled", true}}}}})));
  Start();
  ASSERT_TRUE(TunnelUp()) << Log();

  const std::string p = std::to_string(port_);
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.1:" + p, "http://localhost:" + p + "/", "http://LOCALHOST:" + p,
           "http://[::1]:" + p, "https://127.0.0.1:" + p, "http://u@127.0.0.1:1@127.0.0.2:" + p,
           "http://u@127.0.0.1:" + p, "http://127.0.0.1:0", "http://127.0.0.1:65536",
           "http://127.0.0.1.:" + p, "http://127.0.0.1%3a" + p, "http://127.0.0.1:+" + p}) {
    net::ClientResponse r = Local(
        "POST", "/api/relay/services", {{"Content-Type", "application/json"}},
        base::json::Write(json::object{{"slug", "node"}, {"local_url", url}, {"enabled", true}}));
    EXPECT_EQ(r.status, 400) << url << ": " << r.body;
  }
  EXPECT_EQ(relay_->State().services_json, "{}");
  net::ClientResponse r = Relayed("GET", "/s/self/api/relay/tips");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"local_service_host_not_allowed"})");
  // An entry whose host and port parsers read differently is no service at all.
  r = Relayed("GET", "/s/self-dot/api/relay/tips");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"service_not_found"})");

  r = Local(
      "POST", "/api/relay/services", {{"Content-Type", "application/json"}},
      base::json::Write(json::object{
          {"slug", "devproxy"}, {"local_url", "http://" + (*proxy)->Addr()}, {"enabled", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Relayed("GET", "/s/devproxy/health").status, 200);
  for (const std::string path : {"/s/devproxy/api/relay/tips", "/s/devproxy/api/dirs"}) {
    r = Relayed("GET", path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_NE(r.body.find("end-to-end encryption required for remote access"), std::string::npos)
        << r.body;
  }
  (*proxy)->Close();
}

// Relayed requests are served by the node's own routes in its process (the request log names
// the tunnel's peer, the relay, not a loopback connection of the node's own), and there they are
// remote: without encryption what a remote peer is refused, a relayed one is refused, from the
// head as from the handler, while the same requests from this machine are served.
TEST_F(RelayE2E, RelayedRequestsAreServedInTheProcessAsRemoteOnes) {
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  Start();
  ASSERT_TRUE(TunnelUp()) << Log();
  const std::string dirs = base::json::Write(json::object{{"path", tmp_->path()}});
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/api/relay/tips", ""},
      {"GET", "/api/dirs", ""},
      {"POST", "/api/dirs", dirs},
      {"GET", "/api/file?root=none&path=x&raw=1", ""},
  };
  for (const Case& c : cases) {
    net::Headers h{{"Content-Type", "application/json"}};
    net::ClientResponse r = Relayed(c.method, c.path, h, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << ": " << r.body;
    EXPECT_NE(r.body.find("end-to-end encryption required for remote access"), std::string::npos)
        << c.method << " " << c.path << ": " << r.body;
    EXPECT_NE(Local(c.method, c.path, h, c.body).status, 403) << c.method << " " << c.path;
  }
  EXPECT_EQ(Relayed("GET", "/health").status, 200);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Log().find("[http] GET /api/relay/tips status=403") != std::string::npos; }));
  const std::string log = Log();
  const size_t line = log.find("[http] GET /api/relay/tips status=403");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_TRUE(log.substr(line, log.find('\n', line) - line).ends_with("remote=" + relay_->addr()))
      << log.substr(line, 200);
}

// The command line's token is worth nothing through the relay, with encryption or without: the
// tunnel reaches the service from loopback, yet a relayed request is never the command line's,
// also from a relay that leaves out its own marker. On this machine the token still passes.
TEST_F(RelayE2E, TheLocalCommandLineTokenDoesNotPassTheRelay) {
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "with -e2ee" : "without encryption");
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Background());
      proc_.reset();
    }
    Start(encrypted ? std::vector<std::string>{"-e2ee"} : std::vector<std::string>{});
    ASSERT_TRUE(TunnelUp()) << Log();
    auto store = ReadLocalCLITokenStore(base::paths::Join({state_, "local-cli-tokens.json"}));
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    const std::string token = store->tokens[LocalCLITokenKey("127.0.0.1:" + std::to_string(port_))];
    ASSERT_FALSE(token.empty());
    const net::Headers with_token{{"X-Velnor-Local-CLI-Token", token}};
    EXPECT_EQ(Local("GET", "/api/agents", with_token).status, 200);
    for (bool omit_marker : {false, true}) {
      net::Headers h = with_token;
      if (omit_marker) h.Set("X-Test-Omit-Marker", "1");
      net::ClientResponse r = Relayed("GET", "/api/agents", h);
      if (encrypted) {
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.body, "{\"error\":\"e2ee_required\"}\n");
        // The relay status keeps to what a peer without a session may see.
        EXPECT_EQ(Relayed("GET", "/api/relay/status", h).body,
                  Relayed("GET", "/api/relay/status").body);
      } else {
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_NE(r.body.find("end-to-end encryption required for remote access"),
                  std::string::npos)
            << r.body;
      }
    }
  }
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The node's threads and resident memory at their highest since the gauge was made, and the
// bounds a hostile relay must leave them in.
struct NodeGauge {
  explicit NodeGauge(pid_t node) : pid(node) {
    threads_before = threads_most = testutil::ProcStatusField(pid, "Threads");
    rss_before = rss_most = testutil::ProcStatusField(pid, "VmRSS");
  }
  void Sample() {
    threads_most = std::max(threads_most, testutil::ProcStatusField(pid, "Threads"));
    rss_most = std::max(rss_most, testutil::ProcStatusField(pid, "VmRSS"));
  }
  // The node lives, its threads stay far below what a thread per stream reaches (thousands),
  // its memory within 256 MB of where it began, and its log within 200 lines of streams.
  void ExpectBounded(const std::string& log) {
    Sample();
    EXPECT_EQ(kill(pid, 0), 0) << "the node died";
    EXPECT_LT(threads_most - threads_before, 400) << threads_before << " -> " << threads_most;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer the node's resident memory is mostly the sanitizer's own bookkeeping
    // (the shadow of every thread's stack and heap), several times what the node itself holds.
    EXPECT_LT(rss_most - rss_before, 256 * 1024) << rss_before << " kB -> " << rss_most << " kB";
#endif
    EXPECT_LT(Count(log, "[relay] stream") + Count(log, "[yamux] backlog exceeded"), 200u)
        << log.substr(0, 3000);
  }
  pid_t pid;
  int64_t threads_before, threads_most, rss_before, rss_most;
};

// A relay that opens thousands of streams and never finishes their requests, or never sends
// one, cannot crash the node: the streams served at once are bounded and the rest reset, heads
// that never come end at their time limit, threads, memory and the log stay bounded, the API
// answers all along, and once the held streams have ended a relayed request is served again.
TEST_F(RelayE2E, AHostileRelayCannotExhaustTheNode) {
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  Start();
  ASSERT_TRUE(TunnelUp()) << Log();
  NodeGauge gauge(proc_->Pid());
  constexpr int kCut = 5000, kEmpty = 20000;
  relay_->Control("/_test/hold?n=" + std::to_string(kCut) +
                  "&data=GET%20%2Fhealth%20HTTP%2F1.1%0D%0AHo");
  relay_->Control("/_test/hold?n=" + std::to_string(kEmpty));
  ASSERT_TRUE(testutil::Eventually([&] {
    gauge.Sample();
    EXPECT_EQ(Local("GET", "/health").status, 200);
    return relay_->State().held_ended >= kCut + kEmpty;
  })) << relay_->State().held_ended
      << " of " << relay_->State().held;
  EXPECT_EQ(Local("GET", "/api/relay/status").status, 200);
  EXPECT_EQ(Relayed("GET", "/health").status, 200) << Log();
  gauge.ExpectBounded(Log());
}

// A relay that writes 100,000 raw window-update frames past its multiplexer, a thousand to a
// WebSocket message: a quarter open streams of new ids (SYN alone, or with ACK, FIN or RST),
// the rest land on ids it opened before (no flag, ACK, FIN or RST, deltas up to the largest)
// and on its own streams' ids. The node keeps the tunnel, threads, memory and the log stay
// bounded, the API answers all along, and a relayed request is served once the streams the
// flood opened have ended.
TEST_F(RelayE2E, AFloodOfWindowUpdatesCannotExhaustTheNode) {
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  Start();
  ASSERT_TRUE(TunnelUp()) << Log();
  NodeGauge gauge(proc_->Pid());
  constexpr int kFrames = 100000;
  relay_->Control("/_test/flood?n=" + std::to_string(kFrames) + "&per=1000");
  ASSERT_TRUE(testutil::Eventually([&] {
    gauge.Sample();
    EXPECT_EQ(Local("GET", "/health").status, 200);
    return relay_->State().floods_done >= 1;
  })) << relay_->State().flooded
      << " of " << kFrames << " frames written\n"
      << Log();
  ASSERT_TRUE(testutil::Eventually([&] {
    gauge.Sample();
    EXPECT_EQ(Local("GET", "/health").status, 200);
    return Relayed("GET", "/health").status == 200;
  })) << Log();
  EXPECT_EQ(Local("GET", "/api/relay/status").status, 200);
  const relay::testing::FakeRelayState after = relay_->State();
  EXPECT_EQ(after.tunnels, 1) << "the flood cost the tunnel\n" << Log();
  EXPECT_EQ(after.live_tunnels, 1);
  gauge.ExpectBounded(Log());
}

TEST_F(RelayE2E, EncryptedRequestsThroughTheRelay) {
  VELNOR_REQUIRE_PROGRAM("node");
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  // A scripted ACP agent for one chat turn, and a directory to become its root.
  agent::acp::testing::Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update(
          "S1",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"relayed reply"}})")
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Step(R"({"wait_eof": true})");
  agent::acp::testing::ScriptedAgent agent(script);
  json::array args;
  for (const auto& a : agent.args()) args.emplace_back(a);
  ASSERT_TRUE(base::WriteFile(base::paths::Join({state_, "agents.json"}),
                              base::json::Write(json::object{
                                  {"agents", json::array{json::object{{"name", "scripted"},
                                                                      {"command", agent.command()},
                                                                      {"protocol", "acp"},
                                                                      {"args", args}}}}})));
  const std::string root_dir = base::paths::Join({tmp_->path(), "work", "proj"});
  ASSERT_TRUE(base::MkdirAll(root_dir));
  Start({"-e2ee"});
  ASSERT_TRUE(TunnelUp()) << Log();
  const e2ee::Config ecfg = E2EEConfig();

  // Before pairing: protected routes refuse, the status tells only whom to pair with.
  EXPECT_EQ(Relayed("GET", "/api/relay/tips").status, 401);
  auto reduced = base::json::ParseObject(Relayed("GET", "/api/relay/status").body);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ((*reduced)["e2ee_required"], true);
  EXPECT_EQ((*reduced)["e2ee_node_id"], json::value(ecfg.node_id));
  EXPECT_EQ((*reduced)["node_url"], "");

  // Pairing through the relay, then a proved request whose answer only the browser can read.
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_NO_FATAL_FAILURE(PairThroughRelay(client, "far-browser"));
  net::ClientResponse r;
  const std::string ts = base::Time::Now().Format();
  json::object signed_req = client.Call(
      {{"op", "request"}, {"method", "GET"}, {"path", "/api/relay/status"}, {"ts", ts}});
  r = Relayed("GET", "/api/relay/status",
              {{"X-Velnor-E2EE", "1"},
               {"X-Velnor-Client-ID", "far-browser"},
               {"X-Velnor-TS", ts},
               {"X-Velnor-Proof", e2ee::testing::Str(signed_req, "proof")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
  auto env = base::json::Parse(r.body);
  ASSERT_TRUE(env.has_value()) << r.body;
  auto plain = base::json::ParseObject(
      e2ee::testing::Str(client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["relay_bound"], true);
  EXPECT_EQ((*plain)["node_url"], json::value(relay_->base_url() + "/n/node-1/"));

  // An encrypted change through the relay: the directory becomes a root.
  const std::string add_ts = base::Time::Now().Format();
  json::object add = client.Call({{"op", "request"},
                                  {"method", "POST"},
                                  {"path", "/api/dirs"},
                                  {"ts", add_ts},
                                  {"body", base::json::Write(json::object{{"path", root_dir}})}});
  r = Relayed("POST", "/api/dirs",
              {{"X-Velnor-E2EE", "1"},
               {"X-Velnor-Client-ID", "far-browser"},
               {"X-Velnor-TS", add_ts},
               {"X-Velnor-Proof", e2ee::testing::Str(add, "proof")},
               {"Content-Type", "application/json"}},
              base::json::Write(add["envelope"]));
  ASSERT_EQ(r.status, 200) << r.body;

  // The live stream through the relay: a proved handshake, then encrypted frames both ways.
  const std::string ws_ts = base::Time::Now().Format();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto refused =
      net::DialWebSocket(ctx, "ws://" + relay_->public_addr() + "/ws?client_id=far-browser",
                         net::DialOptions{.proxy_mode = net::ProxyMode::kDirect});
  ASSERT_FALSE(refused.has_value());
  const auto* refusal = base::As<net::HandshakeError>(refused.error());
  ASSERT_NE(refusal, nullptr) << refused.error().Message();
  EXPECT_EQ(refusal->response().status, 401);
  auto dialed = DialProved(client, ctx, ws_ts);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << Log();
  auto send = [&](const std::string& frame) {
    ASSERT_TRUE(dialed->conn.WriteText(ctx, SealFrame(client, ws_ts, frame)));
  };
  // A chat turn: the message and every frame of the reply are encrypted on the relay's wire.
  send(base::json::Write(json::object{{"id", "m1"},
                                      {"type", "session.message"},
                                      {"payload", json::object{{"root_id", "proj"},
                                                               {"session_key", ""},
                                                               {"content", "hello"},
                                                               {"type", "chat"},
                                                               {"agent", "scripted"}}}}));
  send(R"({"id":"p1","type":"ping","payload":{}})");
  bool ponged = false;
  bool done = false;
  std::string reply;
  while (!ponged || !done) {
    auto m = dialed->conn.Read(ctx);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto frame_env = base::json::Parse(m->data);
    ASSERT_TRUE(frame_env.has_value()) << m->data;
    ASSERT_TRUE(frame_env->is_object() && frame_env->as_object().contains("ciphertext"))
        << "a frame in the clear: " << m->data;
    auto frame = base::json::ParseObject(e2ee::testing::Str(
        client.Call({{"op", "decrypt"}, {"envelope", *frame_env}}), "plaintext"));
    ASSERT_TRUE(frame.has_value());
    ASSERT_FALSE(frame->contains("error")) << base::json::Write(*frame);
    if ((*frame)["type"] == "pong" && (*frame)["id"] == "p1") ponged = true;
    if ((*frame)["type"] == "session.done") done = true;
    reply += base::json::Write(*frame);
  }
  EXPECT_NE(reply.find("relayed reply"), std::string::npos) << reply;
}

// Files through the relay with encryption on: the relay carries a raw read (long enough to be
// passed on piece by piece) and an upload only in the chunked cipher form, and the browser's client
// opens the read to the file's bytes as the node opens the upload to the bytes the browser sent.
TEST_F(RelayE2E, EncryptedFilesThroughTheRelay) {
  VELNOR_REQUIRE_PROGRAM("node");
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  const std::string root_dir = base::paths::Join({tmp_->path(), "work", "files"});
  ASSERT_TRUE(base::MkdirAll(root_dir));
  std::string text;
  while (text.size() < (3 << 19)) text += "private line " + std::to_string(text.size()) + "\n";
  ASSERT_TRUE(base::WriteFile(base::paths::Join({root_dir, "notes.txt"}), text));
  Start({"-e2ee"});
  ASSERT_TRUE(TunnelUp()) << Log();
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_NO_FATAL_FAILURE(PairThroughRelay(client, "far-browser"));
  std::string envelope;
  net::Headers h = Proved(client, "far-browser", "POST", "/api/dirs",
                          base::json::Write(json::object{{"path", root_dir}}), &envelope);
  h.Set("Content-Type", "application/json");
  net::ClientResponse r = Relayed("POST", "/api/dirs", h, envelope);
  ASSERT_EQ(r.status, 200) << r.body;

  const std::string read = "/api/file?root=files&path=notes.txt&raw=1";
  r = Relayed("GET", read, Proved(client, "far-browser", "GET", read));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << Log();
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-velnor-e2ee-chunks");
  EXPECT_EQ(r.headers.Get("X-Velnor-Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body.find("private line"), std::string::npos) << "file bytes in the clear";
  json::object opened = client.Call({{"op", "open_chunks"}, {"body", r.body}});
  ASSERT_FALSE(opened.contains("refused")) << e2ee::testing::Str(opened, "refused");
  EXPECT_TRUE(base::Base64StdDecode(e2ee::testing::Str(opened, "data_b64")).value_or("") == text);

  const std::string sent = "uploaded " + text;
  json::object sealed =
      client.Call({{"op", "seal_chunks"}, {"data_b64", base::Base64StdEncode(sent)}});
  const std::string boundary = "relayBoundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; "
                           "filename=\"up.txt\"\r\n\r\n" +
                           e2ee::testing::Str(sealed, "body") + "\r\n--" + boundary + "--\r\n";
  auto post_form = [&](const std::string& body) {
    const std::string upload = "/api/upload?root=files&dir=.";
    net::Headers uh = Proved(client, "far-browser", "POST", upload);
    uh.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    return Relayed("POST", upload, uh, body);
  };
  r = post_form(form);
  ASSERT_EQ(r.status, 200) << r.body << Log();
  EXPECT_TRUE(base::ReadFile(base::paths::Join({root_dir, "up.txt"})).value_or("") == sent);
  // The same form tampered on the way is refused and leaves nothing.
  std::string tampered = form;
  tampered[form.find("ciphertext") + 40] ^= 1;
  r = post_form(tampered);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("invalid encrypted upload"), std::string::npos) << r.body;
  EXPECT_FALSE(base::Stat(base::paths::Join({root_dir, "up (1).txt"})).has_value());
}

// The relay can neither read nor forge what a paired browser sends, but it holds every sealed
// message it carried. Here the test is that relay: it keeps what passed through it and sends it
// again. A request body put under a later request's proof, a WebSocket frame sent a second time,
// an earlier upload's sealed part added to a later upload under a name of its choice, and the
// pairing request sent again (under the same client id and another) all change nothing: each is
// refused with "e2ee_proof_invalid", and the browser's session and connection go on working.
TEST_F(RelayE2E, AHostileRelayCannotReplaySealedMessages) {
  VELNOR_REQUIRE_PROGRAM("node");
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  const std::string root_dir = base::paths::Join({tmp_->path(), "work", "replayed"});
  const std::string other_dir = base::paths::Join({tmp_->path(), "work", "other"});
  for (const auto& d : {root_dir, other_dir}) ASSERT_TRUE(base::MkdirAll(d));
  Start({"-e2ee"});
  ASSERT_TRUE(TunnelUp()) << Log();
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  // The pairing the relay carried, kept.
  const json::object open = client.Call(e2ee::testing::OpenRequest("far-browser", E2EEConfig()));
  net::ClientResponse r = Relayed("POST", "/api/e2ee/open", {{"Content-Type", "application/json"}},
                                  base::json::Write(open));
  ASSERT_EQ(r.status, 200) << r.body;
  auto accept = base::json::ParseObject(r.body);
  ASSERT_TRUE(accept.has_value());
  (*accept)["op"] = "accept";
  ASSERT_EQ(client.Call(*accept)["ok"], true);
  auto session_works = [&] {
    net::ClientResponse s = Relayed("GET", "/api/relay/status",
                                    Proved(client, "far-browser", "GET", "/api/relay/status"));
    return s.status == 200 && s.headers.Get("X-Velnor-E2EE") == "1";
  };
  ASSERT_TRUE(session_works());

  // A body under a later request's proof.
  std::string kept_body, fresh_body;
  net::Headers h = Proved(client, "far-browser", "POST", "/api/dirs",
                          base::json::Write(json::object{{"path", root_dir}}), &kept_body);
  h.Set("Content-Type", "application/json");
  r = Relayed("POST", "/api/dirs", h, kept_body);
  ASSERT_EQ(r.status, 200) << r.body;
  h = Proved(client, "far-browser", "POST", "/api/dirs",
             base::json::Write(json::object{{"path", other_dir}}), &fresh_body);
  h.Set("Content-Type", "application/json");
  r = Relayed("POST", "/api/dirs", h, kept_body);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(base::json::ParseObject(r.body).value_or(json::object{})["error"], "e2ee_proof_invalid")
      << r.body;

  // An earlier upload's sealed part in a later upload, under a name the relay chose.
  json::object sealed =
      client.Call({{"op", "seal_chunks"}, {"data_b64", base::Base64StdEncode("first upload")}});
  r = UploadPart(client, "replayed", "up.txt", e2ee::testing::Str(sealed, "body"));
  ASSERT_EQ(r.status, 200) << r.body << Log();
  ExpectPartRefusedAsSeen(
      UploadPart(client, "replayed", "planted.txt", e2ee::testing::Str(sealed, "body")),
      base::paths::Join({root_dir, "planted.txt"}));

  // A frame sent a second time on the live stream.
  const std::string ws_ts = base::Time::Now().Format();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto dialed = DialProved(client, ctx, ws_ts);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << Log();
  auto seal_frame = [&](const std::string& frame) { return SealFrame(client, ws_ts, frame); };
  auto next_answer = [&] { return NextAnswer(client, dialed->conn, ctx); };
  const std::string kept_frame = seal_frame(R"({"id":"p1","type":"ping","payload":{}})");
  ASSERT_TRUE(dialed->conn.WriteText(ctx, kept_frame));
  EXPECT_EQ(next_answer()["id"], "p1");
  ASSERT_TRUE(dialed->conn.WriteText(ctx, kept_frame));
  json::object refused = next_answer();
  EXPECT_EQ(refused["type"], "e2ee.error") << base::json::Write(refused);
  EXPECT_EQ(base::json::Write(refused["payload"]), R"({"code":"e2ee_proof_invalid"})");
  ASSERT_TRUE(dialed->conn.WriteText(ctx, seal_frame(R"({"id":"p2","type":"ping","payload":{}})")));
  EXPECT_EQ(next_answer()["id"], "p2");

  // The pairing sent again, under its own client id and under another: refused once the
  // limiter lets it in, and the browser's session stays the one it made; after a restart of the
  // service (which ends every session) it is refused still.
  auto replay_pairing = [&](const std::string& id) {
    json::object replayed = open;
    replayed.erase("op");
    replayed["client_id"] = id;
    ASSERT_TRUE(testutil::Eventually([&] {
      r = Relayed("POST", "/api/e2ee/open", {{"Content-Type", "application/json"}},
                  base::json::Write(replayed));
      return r.status != 429;
    }));
    EXPECT_EQ(r.status, 403) << id << ": " << r.body;
    EXPECT_EQ(base::json::ParseObject(r.body).value_or(json::object{})["error"],
              "e2ee_proof_invalid")
        << r.body;
  };
  for (const std::string id : {"far-browser", "planted-browser"}) {
    ASSERT_NO_FATAL_FAILURE(replay_pairing(id));
  }
  EXPECT_TRUE(session_works()) << Log();
  (void)proc_->Signal(SIGKILL);
  (void)proc_->Wait(base::Background());
  ASSERT_NO_FATAL_FAILURE(Start({"-e2ee"}));
  ASSERT_TRUE(TunnelUp()) << Log();
  ASSERT_NO_FATAL_FAILURE(replay_pairing("far-browser"));
}

// The session key seals both ways, and the relay holds every envelope the node sealed for the
// browser. Here the test is that relay, handing the node's own envelopes back to it as the
// browser's: the reply to a directory listing as the body of the next POST /api/dirs under that
// request's own fresh proof, the chunks of a raw read as a part of the next upload, and a frame
// of the stream sent back on it. Each is refused as an envelope seen before, and nothing is done.
TEST_F(RelayE2E, AHostileRelayCannotHandTheNodeItsOwnEnvelopes) {
  VELNOR_REQUIRE_PROGRAM("node");
  ASSERT_NO_FATAL_FAILURE(BindBeforeStart());
  const std::string root_dir = base::paths::Join({tmp_->path(), "work", "own"});
  const std::string browsed = base::paths::Join({tmp_->path(), "work", "browsed"});
  for (const auto& d : {root_dir, browsed}) ASSERT_TRUE(base::MkdirAll(d));
  ASSERT_TRUE(base::WriteFile(base::paths::Join({root_dir, "notes.txt"}), "read, never sent"));
  Start({"-e2ee"});
  ASSERT_TRUE(TunnelUp()) << Log();
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_NO_FATAL_FAILURE(PairThroughRelay(client, "far-browser"));
  auto open = [&](const std::string& envelope) {
    auto env = base::json::Parse(envelope);
    if (!env) return std::string();
    return e2ee::testing::Str(client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext");
  };
  auto add_dir = [&](const std::string& body_envelope) {
    net::Headers h = Proved(client, "far-browser", "POST", "/api/dirs");
    h.Set("Content-Type", "application/json");
    return Relayed("POST", "/api/dirs", h, body_envelope);
  };
  auto managed_dirs = [&] {
    net::ClientResponse d =
        Relayed("GET", "/api/dirs", Proved(client, "far-browser", "GET", "/api/dirs"));
    EXPECT_EQ(d.status, 200) << d.body;
    return open(d.body);
  };
  std::string envelope;
  (void)Proved(client, "far-browser", "POST", "/api/dirs",
               base::json::Write(json::object{{"path", root_dir}}), &envelope);
  ASSERT_EQ(add_dir(envelope).status, 200);

  // The sealed listing of a directory the user only browsed, as the body of an addition.
  const std::string list = "/api/local_dirs?path=" + net::QueryEscape(browsed);
  net::ClientResponse r = Relayed("GET", list, Proved(client, "far-browser", "GET", list));
  ASSERT_EQ(r.status, 200) << r.body;
  auto listing = base::json::ParseObject(open(r.body));
  ASSERT_TRUE(listing.has_value()) << r.body;
  ASSERT_EQ((*listing)["path"], json::value(browsed)) << base::json::Write(*listing);
  r = add_dir(r.body);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(base::json::ParseObject(r.body).value_or(json::object{})["error"], "e2ee_proof_invalid")
      << r.body;
  const std::string dirs = managed_dirs();
  EXPECT_NE(dirs.find(root_dir), std::string::npos) << dirs;
  EXPECT_EQ(dirs.find(browsed), std::string::npos) << dirs;

  // The chunks of a raw read as a part of an upload.
  const std::string read = "/api/file?root=own&path=notes.txt&raw=1";
  r = Relayed("GET", read, Proved(client, "far-browser", "GET", read));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  ExpectPartRefusedAsSeen(UploadPart(client, "own", "planted.txt", r.body),
                          base::paths::Join({root_dir, "planted.txt"}));

  // A frame of the node's sent back on the stream: refused before the ping that follows it.
  const std::string ws_ts = base::Time::Now().Format();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto dialed = DialProved(client, ctx, ws_ts);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << Log();
  auto next_answer = [&](std::string* raw = nullptr) {
    return NextAnswer(client, dialed->conn, ctx, raw);
  };
  ASSERT_TRUE(dialed->conn.WriteText(
      ctx, SealFrame(client, ws_ts, R"({"id":"p1","type":"ping","payload":{}})")));
  std::string pong;
  ASSERT_EQ(next_answer(&pong)["id"], "p1");
  ASSERT_TRUE(dialed->conn.WriteText(ctx, pong));
  ASSERT_TRUE(dialed->conn.WriteText(
      ctx, SealFrame(client, ws_ts, R"({"id":"p2","type":"ping","payload":{}})")));
  json::object refused = next_answer();
  EXPECT_EQ(refused["type"], "e2ee.error") << base::json::Write(refused);
  EXPECT_EQ(base::json::Write(refused["payload"]), R"({"code":"e2ee_proof_invalid"})");
  EXPECT_EQ(next_answer()["id"], "p2");
}

}  // namespace
}  // namespace velnor::app
