#include "lib/net/websocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;
constexpr auto kWsWait = 60s;

base::Context WsBg() { return base::Background(); }

// A server whose "/ws" runs the given connection loop; other paths are plain routes.
struct WsServer {
  explicit WsServer(std::function<void(Request&, WebSocket&)> loop, ServerOptions opts = {},
                    AcceptOptions accept = {}) {
    router.Get("/ws", [loop, accept](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp, accept);
      if (!ws) return;
      loop(req, *ws);
    });
    router.Get("/refuse", [](Request&, Response& resp) {
      resp.SetHeader("Content-Type", "application/json");
      resp.SetStatus(401);
      resp.Write("{\"error\":\"device_token_invalid\"}");
    });
    auto s = HttpServer::Listen("127.0.0.1:0", opts);
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    auto st = server->Start(router.AsHandler());
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  std::string url(std::string_view path = "/ws") const {
    return std::string(server->tls() ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(server->Port()) + std::string(path);
  }
  Router router;
  std::unique_ptr<HttpServer> server;
};

void Echo(Request&, WebSocket& ws) {
  while (true) {
    auto m = ws.Read(WsBg());
    if (!m) return;
    if (!ws.Write(WsBg(), m->type, m->data)) return;
  }
}

TEST(WebSocket, EchoTextAndBinaryWithHeadersAndSubprotocol) {
  std::promise<std::string> auth;
  WsServer s(
      [&](Request& req, WebSocket& ws) {
        auth.set_value(req.Header("Authorization"));
        Echo(req, ws);
      },
      {}, AcceptOptions{.subprotocols = {"yamux", "json"}});
  DialOptions opts;
  opts.headers.Set("Authorization", "Bearer tok");
  opts.subprotocols = {"json", "other"};
  auto d = DialWebSocket(WsBg(), s.url() + "?client_id=c1", opts);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->response.status, 101);
  EXPECT_EQ(d->conn.subprotocol(), "json");
  EXPECT_EQ(auth.get_future().get(), "Bearer tok");
  WebSocket& ws = d->conn;
  ASSERT_TRUE(ws.WriteText(WsBg(), "hello"));
  std::string binary("\0\x01\xff", 3);
  ASSERT_TRUE(ws.WriteBinary(WsBg(), binary));
  ASSERT_TRUE(ws.WriteText(WsBg(), ""));
  auto a = ws.Read(WsBg());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->type, MessageType::kText);
  EXPECT_EQ(a->data, "hello");
  auto b = ws.Read(WsBg());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->type, MessageType::kBinary);
  EXPECT_EQ(b->data, binary);
  auto c = ws.Read(WsBg());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->data, "");
}

TEST(WebSocket, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 8, kEach = 150;
  WsServer s([&](Request&, WebSocket& ws) {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&ws, w] {
        auto message = [w](int i) {
          // Sizes vary up to 200 KB so that messages take many socket writes.
          size_t pad = (static_cast<size_t>(w) * 7919 + static_cast<size_t>(i) * 104729) % 200000;
          return std::to_string(w) + ":" + std::to_string(i) + ":" + std::to_string(pad) + ":" +
                 std::string(pad, static_cast<char>('a' + w));
        };
        for (int i = 0; i < kEach;) {
          if (w % 4 == 0) {
            if (!ws.WriteText(WsBg(), message(i++))) return;
            continue;
          }
          if (w % 4 == 2) {
            // Runs handed over without blocking, waited for through their completion.
            std::vector<std::string> run;
            for (int k = 0; k <= i % 3 && i < kEach; ++k) run.push_back(message(i++));
            std::vector<std::string_view> views(run.begin(), run.end());
            std::promise<base::Status> done;
            ws.WriteMessagesAsync(MessageType::kText, views, 10s,
                                  [&done](base::Status st) { done.set_value(std::move(st)); });
            if (!done.get_future().get()) return;
            continue;
          }
          // Odd writers send runs of one to five messages in one call.
          std::vector<std::string> run;
          for (int k = 0; k <= i % 5 && i < kEach; ++k) run.push_back(message(i++));
          std::vector<std::string_view> views(run.begin(), run.end());
          if (!ws.WriteMessages(WsBg(), MessageType::kText, views)) return;
        }
      });
    }
    std::jthread pinger([&ws] {
      for (int i = 0; i < 50; ++i) {
        if (!ws.Ping(WsBg(), "p")) return;
      }
    });
    writers.clear();
    pinger.join();
    (void)ws.Read(WsBg());  // until the client closes
  });
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  std::map<int, int> next;
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = d->conn.Read(WsBg());
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    int w, i;
    size_t pad;
    char sep[2];
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d:%d:%zu%c", &w, &i, &pad, sep), 4);
    size_t header = m->data.find(':', m->data.find(':', m->data.find(':') + 1) + 1) + 1;
    ASSERT_EQ(m->data.size() - header, pad);
    EXPECT_EQ(m->data.find_first_not_of(static_cast<char>('a' + w), header), std::string::npos);
    EXPECT_EQ(i, next[w]) << "writer " << w;  // each writer's messages arrive in order
    next[w] = i + 1;
  }
  ASSERT_TRUE(d->conn.Close(WsBg(), kCloseNormal, "done"));
}

// The read ended with the peer's close frame of this code and reason.
void ExpectClose(const base::Error& err, int code, const std::string& reason) {
  auto* ce = base::As<CloseError>(err);
  ASSERT_NE(ce, nullptr) << err.Message();
  EXPECT_EQ(ce->code(), code);
  EXPECT_EQ(ce->reason(), reason);
}

TEST(WebSocket, CloseCodesReachThePeer) {
  std::promise<base::Error> server_saw;
  WsServer s([&](Request&, WebSocket& ws) {
    auto first = ws.Read(WsBg());
    if (first && first->data == "supersede") {
      (void)ws.Close(WsBg(), 4000, "client_superseded");
      return;
    }
    auto m = ws.Read(WsBg());
    server_saw.set_value(m ? base::Error() : m.error());
  });
  {
    auto d = DialWebSocket(WsBg(), s.url());
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->conn.WriteText(WsBg(), "supersede"));
    auto m = d->conn.Read(WsBg());
    ASSERT_FALSE(m.has_value());
    ExpectClose(m.error(), 4000, "client_superseded");
    EXPECT_EQ(m.error().Message(), "websocket: close 4000: client_superseded");
    // Closed for good: later calls fail rather than hang.
    EXPECT_FALSE(d->conn.Read(WsBg()).has_value());
    EXPECT_FALSE(d->conn.WriteText(WsBg(), "x").has_value());
  }
  {
    auto d = DialWebSocket(WsBg(), s.url());
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->conn.WriteText(WsBg(), "first"));
    ASSERT_TRUE(d->conn.Close(WsBg(), kCloseNormal, "bye"));
    base::Error err = server_saw.get_future().get();
    auto* ce = base::As<CloseError>(err);
    ASSERT_NE(ce, nullptr) << err.Message();
    EXPECT_EQ(ce->code(), 1000);
    EXPECT_EQ(err.Message(), "websocket: close 1000 (normal): bye");
  }
}

// A served connection reads messages of a few MiB at most, and all of them together no more than
// the server's memory budget: a longer one is refused with 1009 and the connection ends.
TEST(WebSocket, ServedMessagesAreBoundedBySizeAndBudget) {
  std::mutex mu;
  std::vector<std::string> ended;  // how the server's reads ended
  auto echo = [&](Request&, WebSocket& ws) {
    while (true) {
      auto m = ws.Read(WsBg());
      if (!m) {
        std::lock_guard lock(mu);
        ended.push_back(m.error().Message());
        return;
      }
      if (!ws.Write(WsBg(), m->type, m->data)) return;
    }
  };
  auto echo_of = [](const WsServer& s, size_t size) -> base::Result<size_t> {
    VELNOR_ASSIGN_OR_RETURN(DialResult d, DialWebSocket(WsBg(), s.url()));
    // The server may refuse the message while it is being sent, so the answer is read
    // meanwhile: the write itself may then fail.
    std::string data(size, 'm');
    auto written = std::async(std::launch::async, [&] { return d.conn.WriteBinary(WsBg(), data); });
    auto m = d.conn.Read(WsBg());
    (void)written.get();
    if (!m) return base::Unexpected(m.error());
    return m->data.size();
  };
  auto expect_refused = [&](const base::Result<size_t>& r, const std::string& name) {
    ASSERT_FALSE(r.has_value()) << name;
    // The client sees the close (1009) unless its failed write ended the connection first.
    if (auto* ce = base::As<CloseError>(r.error())) {
      EXPECT_EQ(ce->code(), 1009) << name;
    }
    // The server's read of that connection ended so (other connections end otherwise).
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return std::find(ended.begin(), ended.end(), "websocket: read: message too big") !=
             ended.end();
    })) << name;
    std::lock_guard lock(mu);
    ended.clear();
  };
  {
    WsServer s(echo);
    EXPECT_EQ(echo_of(s, 7 << 20).value_or(0), 7u << 20);
    expect_refused(echo_of(s, 9 << 20), "over the size limit");
  }
  {
    WsServer s(echo, ServerOptions{.max_buffered_bytes = 1 << 20});
    EXPECT_EQ(echo_of(s, 512 << 10).value_or(0), 512u << 10);
    expect_refused(echo_of(s, 2 << 20), "over the budget");
    // What the refused and the echoed messages took is given back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(echo_of(s, 900 << 10).value_or(0), 900u << 10);
  }
}

// A reader that starts late: what was read ahead meanwhile (more than the read-ahead holds, so
// the peer waits for room) comes whole and in order, then the peer's close.
TEST(WebSocket, LateReaderGetsEveryMessageThenTheClose) {
  constexpr int kCount = 300;
  WsServer s([&](Request&, WebSocket& ws) {
    for (int i = 0; i < kCount; ++i) {
      if (!ws.WriteText(WsBg(), std::to_string(i) + ":" + std::string(i * 97 % 20000, 'z'))) return;
    }
    (void)ws.Close(WsBg(), kCloseNormal, "done");
  });
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->conn.Read(WsBg()).has_value());  // the first one starts the read-ahead
  std::this_thread::sleep_for(300ms);
  for (int i = 1; i < kCount; ++i) {
    auto m = d->conn.Read(WsBg());
    ASSERT_TRUE(m.has_value()) << i << ": " << m.error().Message();
    EXPECT_EQ(m->data, std::to_string(i) + ":" + std::string(i * 97 % 20000, 'z'));
  }
  auto end = d->conn.Read(WsBg());
  ASSERT_FALSE(end.has_value());
  ExpectClose(end.error(), kCloseNormal, "done");
  EXPECT_FALSE(d->conn.Read(WsBg()).has_value());
}

TEST(WebSocket, ReadDeadlineAndPongs) {
  std::promise<base::Error> timed_out;
  WsServer s([&](Request&, WebSocket& ws) {
    std::atomic<int> pongs{0};
    ws.OnPong([&pongs](std::string_view payload) {
      if (payload == "hb") ++pongs;
    });
    for (int i = 0; i < 3; ++i) (void)ws.Ping(WsBg(), "hb");
    // Pongs are taken in while reading: read the client's ticks until all three came.
    while (pongs.load() < 3) {
      if (!ws.Read(WsBg())) return;
    }
    (void)ws.WriteText(WsBg(), "pongs=3");
    ws.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    base::Error err;
    while (true) {
      auto m = ws.Read(WsBg());
      if (!m) {
        err = m.error();
        break;
      }
    }
    timed_out.set_value(err);
  });
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value());
  std::atomic<bool> answered{false};
  std::jthread ticker([&] {
    while (!answered.load()) {
      if (!d->conn.WriteText(WsBg(), "tick")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto m = d->conn.Read(WsBg());  // answers the pings meanwhile
  answered = true;
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->data, "pongs=3");
  ticker.join();
  // The client stays silent: the server's read deadline passes.
  base::Error err = timed_out.get_future().get();
  EXPECT_TRUE(base::Is(err, kErrTimeout)) << err.Message();
}

TEST(WebSocket, ReadEndsWithContext) {
  WsServer s(Echo);
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value());
  auto [ctx, cancel] = base::WithCancel(WsBg());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto m = d->conn.Read(ctx);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), base::kCanceled));
}

TEST(WebSocket, HandshakeRefusalsAreHTTPAnswers) {
  WsServer s(Echo, {}, AcceptOptions{});
  auto refused = DialWebSocket(WsBg(), s.url("/refuse"));
  ASSERT_FALSE(refused.has_value());
  auto* he = base::As<HandshakeError>(refused.error());
  ASSERT_NE(he, nullptr) << refused.error().Message();
  EXPECT_EQ(he->response().status, 401);
  EXPECT_EQ(he->response().reason, "Unauthorized");
  EXPECT_EQ(he->response().body, "{\"error\":\"device_token_invalid\"}");

  auto not_found = DialWebSocket(WsBg(), s.url("/nothing"));
  ASSERT_FALSE(not_found.has_value());
  ASSERT_NE(base::As<HandshakeError>(not_found.error()), nullptr);

  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Origin: http://evil.example\r\n\r\n",
       403},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    testing::RawConn raw(s.server->Port());
    raw.Send(c.request);
    std::string resp = raw.ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), c.status) << resp;
  }
  // A same-origin browser handshake passes.
  testing::RawConn raw(s.server->Port());
  std::string host = "127.0.0.1:" + std::to_string(s.server->Port());
  raw.Send("GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
           host + "\r\n\r\n");
  std::string resp = raw.ReadResponse();
  EXPECT_EQ(testing::StatusOf(resp), 101) << resp;
  EXPECT_EQ(testing::HeaderValues(resp, "Sec-WebSocket-Accept"),
            std::vector<std::string>{"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="});
}

TEST(WebSocket, SecureWithSelfSignedCertificate) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  WsServer s(Echo, ServerOptions{.cert_file = cert->cert_file, .key_file = cert->key_file});
  auto d = DialWebSocket(WsBg(), s.url(), DialOptions{.ca_file = cert->cert_file});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_TRUE(d->conn.WriteText(WsBg(), "over tls"));
  auto m = d->conn.Read(WsBg());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "over tls");

  auto untrusted = DialWebSocket(WsBg(), s.url());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Message().starts_with("tls handshake"))
      << untrusted.error().Message();
  auto insecure = DialWebSocket(WsBg(), s.url(), DialOptions{.insecure_skip_verify = true});
  EXPECT_TRUE(insecure.has_value());
}

TEST(WebSocket, ThroughConnectProxy) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  WsServer plain(Echo);
  WsServer secure(Echo, ServerOptions{.cert_file = cert->cert_file, .key_file = cert->key_file});
  testing::TestProxy proxy;
  // "relay.test" does not resolve here: only the proxy (which sends every host to this machine)
  // can reach it.
  std::string plain_url = "ws://relay.test:" + std::to_string(plain.server->Port()) + "/ws";
  std::string secure_url = "wss://relay.test:" + std::to_string(secure.server->Port()) + "/ws";

  auto roundtrip = [](WebSocket& ws) {
    EXPECT_TRUE(ws.WriteText(WsBg(), "via proxy"));
    auto m = ws.Read(WsBg());
    return m ? m->data : m.error().Message();
  };
  auto d = DialWebSocket(WsBg(), plain_url,
                         DialOptions{.proxy_mode = ProxyMode::kExplicit, .proxy_url = proxy.url()});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(roundtrip(d->conn), "via proxy");

  testutil::ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
  testutil::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  testutil::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  auto tls = DialWebSocket(WsBg(), secure_url, DialOptions{.ca_file = cert->cert_file});
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  EXPECT_EQ(roundtrip(tls->conn), "via proxy");
  auto lines = proxy.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CONNECT relay.test:" + std::to_string(plain.server->Port()) + " HTTP/1.1");
  EXPECT_EQ(lines[1], "CONNECT relay.test:" + std::to_string(secure.server->Port()) + " HTTP/1.1");

  // Loopback is never proxied, and "direct" ignores the environment.
  testutil::ScopedEnv http_proxy("HTTP_PROXY", proxy.url());
  auto local = DialWebSocket(WsBg(), plain.url());
  EXPECT_TRUE(local.has_value());
  auto direct = DialWebSocket(WsBg(), plain_url, DialOptions{.proxy_mode = ProxyMode::kDirect});
  EXPECT_FALSE(direct.has_value());
  no_proxy.Set("relay.test");
  EXPECT_FALSE(DialWebSocket(WsBg(), plain_url).has_value());
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(WebSocket, DialTimeoutAndCancel) {
  // A listener that never accepts: TCP connects (backlog) but no handshake answer comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";

  auto timed = DialWebSocket(WsBg(), url, DialOptions{.handshake_timeout = 200ms});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), kErrTimeout)) << timed.error().Message();

  auto [ctx, cancel] = base::WithCancel(WsBg());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = DialWebSocket(ctx, url);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().Message();
  ::close(fd);

  auto refused = DialWebSocket(WsBg(), url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "dial tcp " + url.substr(5, url.size() - 8) + ": connection refused");
}

// A dial whose context ends as the handshake completes: the connection the handshake made is
// dropped with the dial, and nothing of it stays behind (the leak checker of the sanitizer
// builds sees what would). The server ends the dialler's context once it has answered, so that
// the end lands anywhere around the client's last steps.
TEST(WebSocket, DialCancelledAtTheHandshakeLeavesNothing) {
  std::mutex mu;
  std::function<void()> cancel_dial;
  WsServer srv([&](Request&, WebSocket& ws) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu);
      cancel = cancel_dial;
    }
    if (cancel) cancel();
    (void)ws.Read(WsBg());
  });
  int dialled = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(WsBg());
    {
      std::lock_guard lock(mu);
      cancel_dial = cancel;
    }
    auto r = DialWebSocket(ctx, srv.url());
    if (r) {
      ++dialled;
    } else {
      EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
      ++cancelled;
    }
  }
  EXPECT_EQ(dialled + cancelled, 200);
}

// A peer that never answers the close frame: CloseNow writes it and drops the connection
// instead of waiting for the answer; a peer that stops reading altogether is dropped when the
// write deadline passes.
TEST(WebSocket, CloseNowDoesNotWaitForThePeer) {
  std::promise<base::Status> closed;
  std::promise<base::Error> read_ended;
  WsServer s([&](Request& req, WebSocket& ws) {
    if (req.raw_query() == "flood") {
      // Fill the socket buffers of a peer that reads nothing, then close behind the stuck write.
      std::atomic<int> started{0}, done{0};
      std::jthread writer([&] {
        std::string big(1 << 20, 'x');
        while (true) {
          ++started;
          if (!ws.WriteText(WsBg(), big)) return;
          ++done;
        }
      });
      // Stuck: a write has been on the wire for a second without progress.
      int last = -1;
      for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(100ms);
        int now = done.load();
        quiet = now == last && started.load() > now ? quiet + 1 : 0;
        last = now;
      }
      closed.set_value(ws.CloseNow(WsBg(), 4000, "client_superseded", 100ms));
      return;
    }
    std::jthread reader([&] {
      auto m = ws.Read(WsBg());
      read_ended.set_value(m ? base::Error() : m.error());
    });
    closed.set_value(ws.CloseNow(WsBg(), 4000, "client_superseded"));
  });
  const std::string handshake =
      "GET /ws{Q} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  {
    testing::RawConn raw(s.server->Port());
    std::string hs = handshake;
    hs.replace(hs.find("{Q}"), 3, "");
    ASSERT_TRUE(raw.Send(hs));
    auto st = closed.get_future().get();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    // The frame went out whole (code 4000 = 0x0FA0, 17 reason bytes), then the connection ended.
    std::string all = raw.ReadToEnd();
    EXPECT_TRUE(
        all.ends_with("\r\n\r\n\x88\x13\x0f\xa0"
                      "client_superseded"))
        << all;
    base::Error err = read_ended.get_future().get();
    EXPECT_TRUE(err) << "the blocked read must end";
  }
  closed = {};
  {
    testing::RawConn raw(s.server->Port());
    std::string hs = handshake;
    hs.replace(hs.find("{Q}"), 3, "?flood");
    ASSERT_TRUE(raw.Send(hs));
    auto st = closed.get_future().get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), kErrTimeout)) << st.error().Message();
  }
  // A browser-like client sees the code and reason.
  closed = {};
  read_ended = {};
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value());
  auto m = d->conn.Read(WsBg());
  ASSERT_FALSE(m.has_value());
  ExpectClose(m.error(), 4000, "client_superseded");
}

// A client dropped in the middle of its close handshake (the peer never answers the close
// frame) is gone at once: its I/O thread does not wait out the handshake's 10 s time-out.
TEST(WebSocket, ClientDroppedMidCloseIsDestroyedAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WsServer s([&](Request&, WebSocket&) { released.wait(); });
  for (bool abort : {false, true}) {
    auto d = DialWebSocket(WsBg(), s.url());
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto conn = std::make_unique<WebSocket>(std::move(d->conn));
    if (abort) {
      // A close begun by another thread, then the connection dropped.
      std::jthread closer([&] { (void)conn->Close(WsBg(), 1000, "bye"); });
      std::this_thread::sleep_for(100ms);
      conn->Abort();
    } else {
      EXPECT_TRUE(conn->CloseNow(WsBg(), 1000, "bye").has_value());
    }
    auto gone = std::async(std::launch::async, [&] { conn.reset(); });
    // Far below the handshake time-out, far above a thread join on a loaded machine.
    EXPECT_EQ(gone.wait_for(8s), std::future_status::ready) << "abort=" << abort;
    gone.wait();
  }
  release.set_value();
}

// WriteMessagesAsync: a chain of runs started from the completions goes out whole and in
// order; against a peer that reads nothing, the run in flight gives up after its time limit with
// kErrTimeout and the connection is closed.
TEST(WebSocket, AsyncRunsChainInOrderAndTimeOut) {
  constexpr int kRuns = 200;
  // Runs of three messages, each started from the completion of the one before; with big,
  // endless runs of 1 MiB messages.
  struct Chain {
    WebSocket* ws;
    bool big;
    int limit;
    std::chrono::milliseconds timeout;
    std::promise<base::Status>* out;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    int next = 0;
    void Start() {
      texts.clear();
      for (int k = 0; k < 3; ++k) {
        texts.push_back(big ? std::string(1 << 20, 'x')
                            : std::to_string(next * 3 + k) + std::string(next % 7 * 1000, '.'));
      }
      views.assign(texts.begin(), texts.end());
      ws->WriteMessagesAsync(MessageType::kText, views, timeout, [this](base::Status st) {
        if (!st || ++next == limit) return out->set_value(std::move(st));
        Start();
      });
    }
  };
  std::promise<base::Status> chained, stalled;
  WsServer s([&](Request& req, WebSocket& ws) {
    const bool stall = req.raw_query() == "stall";
    std::promise<base::Status> done;
    Chain chain{&ws, stall, stall ? 1 << 30 : kRuns, stall ? 300ms : 10s, &done};
    chain.Start();
    (stall ? stalled : chained).set_value(done.get_future().get());
    (void)ws.Read(WsBg());  // until the peer goes, or the connection was closed
  });
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  for (int n = 0; n < kRuns * 3; ++n) {
    auto m = d->conn.Read(WsBg());
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_EQ(m->data.substr(0, m->data.find('.')), std::to_string(n));
  }
  auto st = chained.get_future().get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  d->conn.Abort();

  testing::RawConn raw(s.server->Port());
  ASSERT_TRUE(
      raw.Send("GET /ws?stall HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"));
  auto stall = stalled.get_future().get();
  ASSERT_FALSE(stall.has_value());
  EXPECT_TRUE(base::Is(stall.error(), kErrTimeout)) << stall.error().Message();
}

// A peer that reads slowly but steadily keeps its connection through runs that take it twice
// their time limit, which counts from the last bytes out: for a single large message as for a
// run of messages gathered into a few writes; so do keep-alive pings that wait behind them. The
// limit is a second, so that a reader held up by a busy machine still reads within it. (One that
// stops reading is given up after the limit: AsyncRunsChainInOrderAndTimeOut.)
TEST(WebSocket, AsyncRunsToASlowReaderOutlastTheirTimeLimit) {
  constexpr int kRate = 1 << 20;      // bytes per second
  constexpr size_t kBytes = 2 << 20;  // per run: two seconds of reading
  constexpr auto kLimit = 1s;
  std::promise<base::Status> wrote;
  WsServer s([&](Request&, WebSocket& ws) {
    std::vector<std::string> texts{std::string(kBytes, 'b')};
    for (int i = 0; i < 16; ++i) texts.emplace_back(kBytes / 16, 'p');
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::promise<base::Status> one, run;
    ws.KeepAlive(100ms, kLimit);
    ws.WriteMessagesAsync(MessageType::kText, std::span(views).first(1), kLimit,
                          [&](base::Status st) { one.set_value(std::move(st)); });
    ws.WriteMessagesAsync(MessageType::kText, std::span(views).subspan(1), kLimit,
                          [&](base::Status st) { run.set_value(std::move(st)); });
    base::Status a = one.get_future().get(), b = run.get_future().get();
    wrote.set_value(a ? b : a);
    ws.Abort();  // the reader's drain ends once it has read what went out
  });
  testing::RawConn raw(s.server->Port(), 16 * 1024);
  ASSERT_TRUE(
      raw.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"));
  size_t got = raw.DrainSlowly(kRate, 4096);
  base::Status st = wrote.get_future().get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(got, 2 * kBytes);
}

// Runs queued inside a WriteBatch (nested ones included) start when the outermost batch ends,
// each connection's in order.
TEST(WebSocket, WriteBatchHandsOffAtItsEnd) {
  constexpr int kConns = 4;
  std::mutex mu;
  std::vector<WebSocket*> conns;
  std::promise<void> all_open, finish;
  std::shared_future<void> finished = finish.get_future().share();
  WsServer s([&](Request&, WebSocket& ws) {
    {
      std::lock_guard lock(mu);
      conns.push_back(&ws);
      if (conns.size() == kConns) all_open.set_value();
    }
    finished.wait();
  });
  std::vector<WebSocket> clients;
  for (int i = 0; i < kConns; ++i) {
    auto d = DialWebSocket(WsBg(), s.url());
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    clients.push_back(std::move(d->conn));
  }
  all_open.get_future().wait();
  std::atomic<int> done{0};
  const std::vector<std::string> texts = {"one", "two", "three"};
  {
    WriteBatch batch;
    for (WebSocket* ws : conns) {
      for (const std::string& t : texts) {
        WriteBatch inner;  // gathers into the outer batch
        std::string_view v = t;
        ws->WriteMessagesAsync(MessageType::kText, std::span(&v, 1), 10s, [&](base::Status st) {
          EXPECT_TRUE(st.has_value());
          ++done;
        });
      }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 0);  // nothing was handed to the I/O threads yet
  }
  for (WebSocket& c : clients) {
    for (const std::string& t : texts) {
      auto m = c.Read(WsBg());
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(m->data, t);
    }
  }
  // The completions run on the server's I/O threads, possibly after the client read.
  for (int i = 0; i < 2000 && done.load() < kConns * 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), kConns * 3);
  finish.set_value();
}

TEST(WebSocket, ServerCloseEndsConnections) {
  std::promise<void> reading;
  std::promise<base::Error> handler_err;
  auto s = std::make_unique<WsServer>([&](Request&, WebSocket& ws) {
    reading.set_value();
    auto m = ws.Read(WsBg());
    handler_err.set_value(m ? base::Error() : m.error());
  });
  auto d = DialWebSocket(WsBg(), s->url());
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(reading.get_future().wait_for(kWsWait), std::future_status::ready);
  // Graceful shutdown does not wait for taken-over connections.
  EXPECT_TRUE(s->server->Shutdown(WsBg()).has_value());
  s->server->Close();
  EXPECT_TRUE(handler_err.get_future().get());
  EXPECT_FALSE(d->conn.Read(WsBg()).has_value());
}

// A served connection read without a thread: the handler returns at once, messages arrive one
// at a time and in order on the I/O thread, the pings of KeepAlive bring pongs, and the end of
// the connection reaches the reader, which then lets the connection go.
TEST(WebSocket, ReadAsyncAndKeepAliveNeedNoThread) {
  struct Served {
    std::shared_ptr<WebSocket> ws;
    std::vector<std::string> got;  // written by the I/O thread, one call at a time
    std::atomic<int> pongs{0};
    std::promise<base::Error> ended;
    std::atomic<bool> released{false};
    std::function<void(base::Result<Message>)> next;
  };
  auto served = std::make_shared<Served>();
  std::weak_ptr<Served> weak = served;
  served->next = [weak](base::Result<Message> m) {
    auto self = weak.lock();
    if (!self) return;
    if (!m) {
      self->ws.reset();  // the connection goes with its last reference
      self->released = true;
      self->ended.set_value(m.error());
      return;
    }
    self->got.push_back(m->data);
    if (m->data == "done" && self->pongs.load() >= 3) {
      auto all = std::make_shared<std::string>();
      for (const auto& g : self->got) *all += g + ",";
      std::string_view view = *all;
      self->ws->WriteMessagesAsync(MessageType::kText, std::span(&view, 1), 0ms,
                                   [all](base::Status) {});
    }
    self->ws->ReadAsync(self->next);
  };
  std::promise<void> returned;
  WsServer s([&](Request&, WebSocket& ws) {
    served->ws = std::make_shared<WebSocket>(std::move(ws));
    served->ws->OnPong([weak](std::string_view) {
      if (auto self = weak.lock()) ++self->pongs;
    });
    served->ws->KeepAlive(20ms, 5s);
    served->ws->ReadAsync(served->next);
    returned.set_value();
  });
  auto d = DialWebSocket(WsBg(), s.url());
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(returned.get_future().wait_for(kWsWait), std::future_status::ready);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(d->conn.WriteText(WsBg(), std::to_string(i)));
    want += std::to_string(i) + ",";
  }
  // The client answers the pings while it reads; "done" is answered once three pongs came.
  std::atomic<bool> answered{false};
  std::jthread ticker([&] {
    while (!answered.load()) {
      if (!d->conn.WriteText(WsBg(), "done")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto m = d->conn.Read(WsBg());
  answered = true;
  ticker.join();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->data.starts_with(want + "done,")) << m->data;
  EXPECT_GE(served->pongs.load(), 3);

  ASSERT_TRUE(d->conn.Close(WsBg(), kCloseNormal, "bye"));
  auto ended = served->ended.get_future();
  ASSERT_EQ(ended.wait_for(kWsWait), std::future_status::ready);
  const base::Error end = ended.get();  // As points into it
  auto* ce = base::As<CloseError>(end);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code(), kCloseNormal);
  EXPECT_TRUE(served->released.load());
}

}  // namespace
}  // namespace velnor::net
