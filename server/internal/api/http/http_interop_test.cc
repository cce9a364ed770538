// The protected API over a real socket, against the independent WebCrypto client that the
// browser application's scheme is checked with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/e2ee/testing/webcrypto_client.h"
#include "testing/testutil/peer.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
using e2ee::testing::Str;

struct Served {
  APIOptions options;
  std::unique_ptr<APIRoutes> routes;
  std::unique_ptr<net::Router> router;
  std::unique_ptr<net::HttpServer> server;

  void Start(std::string_view addr = "127.0.0.1:0") {
    routes = std::make_unique<APIRoutes>(options);
    router = routes->Router();
    auto s = net::HttpServer::Listen(addr, net::ServerOptions{.io_threads = 1});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server = std::move(*s);
    ASSERT_TRUE(server->Start(router->AsHandler(), router->NeverBlocksTest()).has_value());
  }
};

net::ClientResponse Send(const std::string& url, std::string method, net::Headers headers = {},
                         std::string body = {}) {
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  auto resp = client.Do(base::Background(), {.method = std::move(method),
                                             .url = url,
                                             .headers = std::move(headers),
                                             .body = std::move(body)});
  EXPECT_TRUE(resp.has_value()) << resp.error().Message();
  return resp.value_or(net::ClientResponse{});
}

TEST(ProtectedOverHTTP, WebCryptoClientRoundTrips) {
  VELNOR_REQUIRE_PROGRAM("node");
  e2ee::Manager manager(e2ee::Config{.enabled = true, .node_id = "node-1", .pairing_secret = "s"});
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(e2ee::testing::Pair(client, manager, "browser-7"));
  Served s;
  s.options.e2ee = &manager;
  s.options.local_cli_token = "tok";
  s.Start();
  const std::string base = "http://" + s.server->Addr();

  auto call = [&](std::string method, std::string path, std::optional<std::string> body) {
    std::string ts = base::Time::Now().Format();
    json::object op{{"op", "request"}, {"method", method}, {"path", path}, {"ts", ts}};
    if (body) op["body"] = *body;
    json::object signed_req = client.Call(op);
    net::Headers h{{"X-Velnor-E2EE", "1"},
                   {"X-Velnor-Client-ID", "browser-7"},
                   {"X-Velnor-TS", ts},
                   {"X-Velnor-Proof", Str(signed_req, "proof")}};
    std::string sent;
    if (body) sent = base::json::Write(signed_req["envelope"]);
    return Send(base + path, method, h, sent);
  };
  auto decrypt = [&](const net::ClientResponse& r) {
    auto env = base::json::Parse(r.body);
    EXPECT_TRUE(env.has_value()) << r.body;
    if (!env) return std::string();
    return Str(client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext");
  };

  // A plain read, answered encrypted.
  net::ClientResponse r = call("GET", "/api/web-push/status?x=%20y", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
  EXPECT_EQ(decrypt(r), "{\"enabled\":false}");

  // An encrypted body reaches the handler decrypted: a good one passes its decoding (the
  // service is absent), a bad one does not.
  r = call("POST", "/api/scheduled-agent-tasks", R"({"name":"nightly <run>"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(decrypt(r), "{\"error\":\"scheduled service not configured\"}");
  r = call("PUT", "/api/scheduled-agent-tasks/s1", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(decrypt(r), "{\"error\":\"invalid scheduled task payload\"}");

  // Unproven requests are refused in plain text.
  EXPECT_EQ(Send(base + "/api/web-push/status", "GET").status, 401);
  std::string ts = base::Time::Now().Format();
  json::object once =
      client.Call({{"op", "request"}, {"method", "GET"}, {"path", "/api/relay/tips"}, {"ts", ts}});
  net::Headers h{{"X-Velnor-E2EE", "1"},
                 {"X-Velnor-Client-ID", "browser-7"},
                 {"X-Velnor-TS", ts},
                 {"X-Velnor-Proof", Str(once, "proof")}};
  EXPECT_EQ(Send(base + "/api/relay/tips", "GET", h).status, 200);
  // A second read with the same time (two reads in one millisecond) passes: its answer is
  // encrypted, a relay gains nothing by replaying it.
  EXPECT_EQ(Send(base + "/api/relay/tips", "GET", h).status, 200);
  // A replayed change is refused.
  json::object change = client.Call({{"op", "request"},
                                     {"method", "POST"},
                                     {"path", "/api/scheduled-agent-tasks"},
                                     {"ts", ts},
                                     {"body", R"({"name":"n"})"}});
  net::Headers ch{{"X-Velnor-E2EE", "1"},
                  {"X-Velnor-Client-ID", "browser-7"},
                  {"X-Velnor-TS", ts},
                  {"X-Velnor-Proof", Str(change, "proof")}};
  const std::string sealed = base::json::Write(change["envelope"]);
  EXPECT_EQ(Send(base + "/api/scheduled-agent-tasks", "POST", ch, sealed).status, 503);
  r = Send(base + "/api/scheduled-agent-tasks", "POST", ch, sealed);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"e2ee_proof_invalid\"}\n");

  // The command line on loopback passes in plain text.
  r = Send(base + "/api/tasks", "GET", {{"X-Velnor-Local-CLI-Token", "tok"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"app context unavailable\"}\n");
  EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE"));
}

// Pairing through the endpoint itself, then a protected request with the new session.
TEST(ProtectedOverHTTP, WebCryptoClientPairsThroughTheEndpoint) {
  VELNOR_REQUIRE_PROGRAM("node");
  const e2ee::Config cfg{.enabled = true, .node_id = "node-9", .pairing_secret = "secret-9"};
  e2ee::Manager manager(cfg);
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  Served s;
  s.options.e2ee = &manager;
  s.Start();
  const std::string base = "http://" + s.server->Addr();

  json::object open = client.Call(e2ee::testing::OpenRequest("browser-9", cfg));
  net::ClientResponse r = Send(base + "/api/e2ee/open", "POST", {}, base::json::Write(open));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  auto accept = base::json::ParseObject(r.body);
  ASSERT_TRUE(accept.has_value());
  (*accept)["op"] = "accept";
  ASSERT_EQ(client.Call(*accept)["ok"], true) << "the client refused the node's accept proof";

  std::string ts = base::Time::Now().Format();
  json::object signed_req = client.Call({{"op", "request"},
                                         {"method", "POST"},
                                         {"path", "/api/scheduled-agent-tasks"},
                                         {"ts", ts},
                                         {"body", R"({"name":"n"})"}});
  r = Send(base + "/api/scheduled-agent-tasks", "POST",
           {{"X-Velnor-E2EE", "1"},
            {"X-Velnor-Client-ID", "browser-9"},
            {"X-Velnor-TS", ts},
            {"X-Velnor-Proof", Str(signed_req, "proof")}},
           base::json::Write(signed_req["envelope"]));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
  auto env = base::json::Parse(r.body);
  ASSERT_TRUE(env.has_value()) << r.body;
  EXPECT_EQ(Str(client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext"),
            "{\"error\":\"scheduled service not configured\"}");

  // A second attempt at once is spaced out.
  r = Send(base + "/api/e2ee/open", "POST", {}, base::json::Write(open));
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(r.headers.Get("Retry-After").empty());
}

// Traffic from outside the loopback range is made inside a network namespace of the test's own:
// the test program runs itself again under `unshare -n`, with the TEST-NET-1 address below on
// that namespace's loopback device, and the inner run serves and connects there. Nothing leaves
// the namespace, and nothing of this machine's own network is used.
constexpr char kNamespaceAddrVar[] = "VELNOR_TEST_NETNS_ADDR";
constexpr char kTestNetAddr[] = "192.0.2.1";

// Runs this test again inside a fresh network namespace; a skip when namespaces are not there.
void RunInOwnNetworkNamespace(const std::string& test_name) {
  auto unshare = platform::LookPath("unshare");
  auto ip = platform::LookPath("ip");
  if (!unshare || !ip) GTEST_SKIP() << "unshare or ip is not installed: no network namespace";
  auto tmp = base::TempDir::Create("velnor-netns-");
  ASSERT_TRUE(tmp);
  const std::string out = tmp->path() + "/out";
  auto run = [&](std::vector<std::string> argv, std::vector<std::string> env) {
    platform::ProcessOptions o;
    o.argv = std::move(argv);
    o.env_overrides = std::move(env);
    o.stdout_io = platform::Stdio::File(out);
    o.stderr_io = platform::Stdio::SameAsStdout();
    auto p = platform::Process::Start(std::move(o));
    if (!p) return platform::ExitStatus{};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    auto st = (*p)->Wait(ctx);
    if (!st) (void)(*p)->KillTree();
    return st.value_or(platform::ExitStatus{});
  };
  const std::string setup = std::string("ip link set lo up && ip addr add ") + kTestNetAddr +
                            "/32 dev lo && exec \"$0\" \"$@\"";
  if (!run({*unshare, "-n", "sh", "-c", setup, "true"}, {}).Success()) {
    GTEST_SKIP() << "no network namespace can be made here: " << base::ReadFile(out).value_or("");
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  platform::ExitStatus st =
      run({*unshare, "-n", "sh", "-c", setup, self, "--gtest_filter=" + test_name},
          {std::string(kNamespaceAddrVar) + "=" + kTestNetAddr});
  const std::string inner = base::ReadFile(out).value_or("");
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << inner;
  EXPECT_NE(inner.find("[       OK ] " + test_name), std::string::npos) << inner;
}

TEST(ProtectedOverHTTP, EncryptionOffAdmitsOnlyLoopbackPeers) {
  const char* remote_addr = std::getenv(kNamespaceAddrVar);
  if (remote_addr == nullptr) {
    return RunInOwnNetworkNamespace("ProtectedOverHTTP.EncryptionOffAdmitsOnlyLoopbackPeers");
  }
  // Inside the namespace: the server listens on every address of it.
  Served s;
  s.Start("0.0.0.0:0");
  const std::string port = std::to_string(s.server->Port());
  net::ClientResponse local = Send("http://127.0.0.1:" + port + "/api/app/update", "GET");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "{\"status\":\"idle\"}\n");
  EXPECT_EQ(Send("http://127.0.0.1:" + port + "/health", "GET").body, "ok");

  const std::string remote = "http://" + std::string(remote_addr) + ":" + port;
  net::ClientResponse refused = Send(remote + "/api/app/update", "GET");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"end-to-end encryption required for remote access\"}\n");
  // Open routes stay open.
  EXPECT_EQ(Send(remote + "/health", "GET").body, "ok");
}

}  // namespace
}  // namespace velnor::api
