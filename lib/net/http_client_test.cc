#include "lib/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 60s;

base::Context Bg() { return base::Background(); }

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](Request& req, Response& resp) {
      auto body = req.ReadAll();
      resp.SetHeader("X-Method", req.method());
      resp.SetHeader("X-Token", req.Header("Authorization"));
      resp.SetHeader("X-Expect", req.Header("Expect"));
      resp.Text(201, body ? *body : body.error().Message());
    };
    for (const char* method : {"PUT", "GET", "DELETE"}) router.Handle(method, "/echo", echo);
    router.Get("/redirect", [](Request&, Response& resp) {
      resp.SetHeader("Location", "/final");
      resp.SetStatus(302);
    });
    router.Post("/post-redirect", [](Request&, Response& resp) {
      resp.SetHeader("Location", "/final");
      resp.SetStatus(303);
    });
    router.Get("/loop", [](Request&, Response& resp) {
      resp.SetHeader("Location", "/loop");
      resp.SetStatus(302);
    });
    router.Get("/final",
               [](Request& req, Response& resp) { resp.Text(200, "final " + req.method()); });
    router.Get("/big", [](Request&, Response& resp) {
      std::string body;
      for (int i = 0; i < 100000; ++i) body += std::to_string(i) + "\n";
      resp.Text(200, body);
    });
    router.Get("/block", [this](Request&, Response& resp) {
      if (!blocked_once.exchange(true)) blocked.set_value();
      released.wait_for(kLong);
      resp.Text(200, "unblocked");
    });
    router.Get("/peer", [](Request& req, Response& resp) { resp.Text(200, req.remote_addr()); });
    router.Post("/count", [this](Request&, Response& resp) {
      ++counted;
      resp.SetStatus(204);
    });
    router.Get("/path/{rest}", [](Request& req, Response& resp) {
      resp.Text(200, "host=" + req.host() + " path=" + req.path());
    });
    auto s = HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    ASSERT_TRUE(server->Start(router.AsHandler()));
    base = "http://" + server->Addr();
  }
  void TearDown() override {
    release.set_value();
    server->Close();
  }

  Router router;
  std::unique_ptr<HttpServer> server;
  std::string base;
  std::promise<void> blocked;
  std::atomic<bool> blocked_once{false};
  std::atomic<int> counted{0};  // requests that reached /count
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(HttpClientTest, MethodHeadersAndBody) {
  HttpClient c;
  ClientRequest req{.method = "PUT", .url = base + "/echo", .body = "payload"};
  req.headers.Set("Authorization", "Bearer abc");
  auto r = c.Do(Bg(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->headers.Get("X-Method"), "PUT");
  EXPECT_EQ(r->headers.Get("X-Token"), "Bearer abc");
  EXPECT_EQ(r->headers.Get("X-Expect"), "");  // no 100-continue round trip
  EXPECT_EQ(r->url, base + "/echo");
  // A body keeps the method it goes with.
  for (std::string method : {"GET", "DELETE"}) {
    auto with_body = c.Do(Bg(), {.method = method, .url = base + "/echo", .body = "{}"});
    ASSERT_TRUE(with_body.has_value()) << with_body.error().Message();
    EXPECT_EQ(with_body->headers.Get("X-Method"), method);
    EXPECT_EQ(with_body->body, "{}");
  }
}

TEST_F(HttpClientTest, Redirects) {
  HttpClient follow;
  auto r = follow.Get(Bg(), base + "/redirect");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final GET");
  EXPECT_EQ(r->url, base + "/final");

  auto post = follow.Do(Bg(), {.method = "POST", .url = base + "/post-redirect", .body = "x"});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->body, "final GET");

  HttpClient stay(ClientOptions{.follow_redirects = false});
  auto r2 = stay.Get(Bg(), base + "/redirect");
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->status, 302);
  EXPECT_EQ(r2->headers.Get("Location"), "/final");

  auto loop = follow.Get(Bg(), base + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Message(), "Get \"" + base + "/loop\": stopped after 10 redirects");
}

// The connection check sees both ends of every connection a request goes out on (the server's
// /peer names the client's end), and a refusal ends the exchange before anything is sent.
TEST_F(HttpClientTest, ConnectionCheckSeesBothEndsAndItsRefusalSendsNothing) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  HttpClient checked(
      ClientOptions{.check_connection = [&](std::string_view local, std::string_view remote) {
        std::lock_guard lock(mu);
        seen.emplace_back(local, remote);
        return base::Status();
      }});
  auto r = checked.Get(Bg(), base + "/peer");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(checked.Get(Bg(), base + "/redirect").has_value());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);  // the redirect's second request is checked again
    EXPECT_EQ(seen[0].first, r->body);
    EXPECT_EQ(seen[0].second, server->Addr());
  }

  HttpClient refusing(ClientOptions{.check_connection = [](std::string_view, std::string_view) {
    return base::Status(base::Unexpected(base::NewError("not ours")));
  }});
  auto refused = refusing.Do(Bg(), {.method = "POST", .url = base + "/count", .body = "secret"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Post \"" + base + "/count\": not ours");
  EXPECT_FALSE(base::Is(refused.error(), kErrNetwork));
  HttpClient plain;
  ASSERT_TRUE(plain.Do(Bg(), {.method = "POST", .url = base + "/count"}).has_value());
  EXPECT_EQ(counted.load(), 1);
}

TEST_F(HttpClientTest, StreamsToCallbackAndFile) {
  HttpClient c;
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += std::to_string(i) + "\n";
  std::string got;
  int pieces = 0, status_seen = 0;
  ClientRequest req{.url = base + "/big"};
  req.on_response = [&](const ClientResponse& r) {
    status_seen = r.status;
    EXPECT_TRUE(got.empty());
    return base::Status();
  };
  req.on_body = [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
    return base::Status();
  };
  auto r = c.Do(Bg(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, expected);
  EXPECT_GT(pieces, 1);

  // A callback error ends the transfer with that error.
  ClientRequest stop{.url = base + "/big"};
  stop.on_body = [](std::string_view) {
    return base::Status(base::Unexpected(base::NewError("enough")));
  };
  auto stopped = c.Do(Bg(), stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "Get \"" + base + "/big\": enough");

  testing::TempDir dir;
  ClientRequest to_file{.url = base + "/big", .body_file = dir.Join("out.txt")};
  ASSERT_TRUE(c.Do(Bg(), to_file).has_value());
  std::stringstream ss;
  ss << std::ifstream(dir.Join("out.txt")).rdbuf();
  EXPECT_EQ(ss.str(), expected);
}

TEST_F(HttpClientTest, TimeoutAndCancel) {
  HttpClient c;
  auto timed = c.Do(Bg(), {.url = base + "/block", .timeout = 200ms});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), base::kDeadlineExceeded)) << timed.error().Message();
  ASSERT_EQ(blocked.get_future().wait_for(kLong), std::future_status::ready);

  auto [ctx, cancel] = base::WithCancel(Bg());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = c.Do(ctx, {.url = base + "/block"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().Message();
  EXPECT_FALSE(base::Is(cancelled.error(), kErrNetwork));
}

// A server that takes the request and stays silent fails the exchange at the response-header
// limit, as a network failure; an answer in time is not affected.
TEST_F(HttpClientTest, ResponseHeaderTimeout) {
  HttpClient c(ClientOptions{.response_header_timeout = 300ms});
  auto silent = c.Do(Bg(), {.url = base + "/block"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(base::Is(silent.error(), kErrNetwork)) << silent.error().Message();
  EXPECT_NE(silent.error().Message().find("timeout awaiting response headers"), std::string::npos);
  // A server that answers is never cut: with a limit that its answer keeps on a busy machine
  // too (building /big's body alone took over 300 ms under ThreadSanitizer and a full load).
  HttpClient answered(ClientOptions{.response_header_timeout = 10s});
  auto big = answered.Do(Bg(), {.url = base + "/big"});
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->status, 200);
}

// The limit of an exchange is never short by the caller's clock, the steady clock that every
// other deadline of the service runs on: libcurl's own time-out, on its clock and rounded to
// milliseconds, ended some exchanges up to a millisecond early.
TEST_F(HttpClientTest, AnExchangeEndsNoEarlierThanItsLimit) {
  HttpClient c;
  for (int i = 0; i < 12; ++i) {
    const auto limit = std::chrono::milliseconds(200 + 5 * i);
    const auto started = std::chrono::steady_clock::now();
    auto r = c.Do(Bg(), {.url = base + "/block", .timeout = limit});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), kErrNetwork)) << r.error().Message();
    EXPECT_GE(took, limit) << "trial " << i;
  }
}

// Requests of one client at once keep their connections for the next ones, rather than
// closing all but a few as they end (libcurl bounds a shared pool by the bound of the request's
// own multi handle, four connections unless told otherwise).
TEST_F(HttpClientTest, RequestsAtOnceReuseTheClientsConnections) {
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  HttpClient c;
  std::mutex mu;
  std::set<std::string> peers;  // the client's ends of the connections, as the server saw them
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) {
          auto r = c.Get(Bg(), base + "/peer");
          if (!r || r->status != 200) {
            ++failed;
            continue;
          }
          std::lock_guard lock(mu);
          peers.insert(r->body);
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  // A connection per request in flight, with room for one being handed back as another starts.
  EXPECT_LE(peers.size(), 2u * kThreads);
}

TEST_F(HttpClientTest, ConnectionFailureIsANetworkError) {
  HttpClient c;
  auto r = c.Get(Bg(), "http://127.0.0.1:1/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrNetwork));
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://127.0.0.1:1/\": "))
      << r.error().Message();
  auto bad = c.Get(Bg(), "ftp://example.com/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::Is(bad.error(), kErrNetwork));
}

TEST_F(HttpClientTest, ProxyVariables) {
  testing::TestProxy proxy;
  std::string port = std::to_string(server->Port());
  std::string remote = "http://relay.test:" + port + "/path/x";  // resolvable only by the proxy
  testutil::ScopedEnv http_proxy_lower("http_proxy", std::nullopt);
  testutil::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  testutil::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  // Upper case, which libcurl alone ignores.
  testutil::ScopedEnv http_proxy("HTTP_PROXY", proxy.url());
  HttpClient env;
  auto r = env.Get(Bg(), remote);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "host=relay.test:" + port + " path=/path/x");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "GET " + remote + " HTTP/1.1");

  // Loopback goes direct even with the variable set; so does "direct" mode and NO_PROXY.
  auto local = env.Get(Bg(), base + "/path/y");
  ASSERT_TRUE(local.has_value());
  HttpClient direct(ClientOptions{.proxy_mode = ProxyMode::kDirect});
  EXPECT_FALSE(direct.Get(Bg(), remote).has_value());
  no_proxy.Set("relay.test");
  EXPECT_FALSE(env.Get(Bg(), remote).has_value());
  EXPECT_EQ(proxy.requests().size(), 1u);
  no_proxy.Unset();
  http_proxy.Unset();

  // HTTPS goes through a CONNECT tunnel.
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  auto tls =
      HttpServer::Listen("127.0.0.1:0", {.cert_file = cert->cert_file, .key_file = cert->key_file});
  ASSERT_TRUE(tls.has_value());
  ASSERT_TRUE((*tls)->Start(router.AsHandler()));
  testutil::ScopedEnv https_proxy("https_proxy", proxy.url());
  HttpClient secure(ClientOptions{.ca_file = cert->cert_file});
  auto s = secure.Get(Bg(), "https://relay.test:" + std::to_string((*tls)->Port()) + "/final");
  https_proxy.Unset();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->body, "final GET");
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1],
            "CONNECT relay.test:" + std::to_string((*tls)->Port()) + " HTTP/1.1");
}

}  // namespace
}  // namespace velnor::net
