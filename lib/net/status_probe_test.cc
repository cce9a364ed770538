/*
 * Runs ProbeStatus against real listeners on the loopback address. One test uses an HTTP server,
 * plain and with TLS, to check that an error status such as 503 still counts as an answer. The
 * other uses a bare socket to check which failures are reported as kErrNetwork and which are not.
 */
#include "lib/net/status_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so tests read the real one from Addr(). Paths other
// than /health answer 503.
std::unique_ptr<HttpServer> Serve(ServerOptions opts = {}) {
  auto s = HttpServer::Listen("127.0.0.1:0", opts);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  auto st = (*s)->Start([](Request& req, Response& resp) {
    if (req.path() == "/health") {
      resp.Text(200, std::string(1 << 20, 'x'));  // a long body is never read
    } else {
      resp.Text(503, "down");
    }
  });
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return std::move(*s);
}

TEST(ProbeStatus, StatusOverPlainAndTLS) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  for (bool tls : {false, true}) {
    ServerOptions opts;
    if (tls) opts = ServerOptions{.cert_file = cert->cert_file, .key_file = cert->key_file};
    auto server = Serve(opts);
    const std::string base = std::string(tls ? "https" : "http") + "://" + server->Addr();
    auto ok = ProbeStatus(base::Background(), base + "/health", 2s);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(*ok, 200);
    auto down = ProbeStatus(base::Background(), base + "/other", 2s);
    ASSERT_TRUE(down.has_value()) << down.error().Message();
    EXPECT_EQ(*down, 503);
    // The wrong scheme for the listener gets no status.
    auto wrong = ProbeStatus(base::Background(),
                             std::string(tls ? "http" : "https") + "://" + server->Addr(), 2s);
    EXPECT_FALSE(wrong.has_value()) << tls;
  }
}

TEST(ProbeStatus, NoAnswerIsANetworkFailure) {
  // A listener that is closed refuses; one that never accepts times out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept, yet the kernel completes connections from the backlog. The probe
  // therefore connects and sends its request, and it is the wait for the status line that runs
  // out.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/health";
  // The short timeout is waited out in full, so it sets how long this test takes.
  auto silent = ProbeStatus(base::Background(), url, 200ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(base::Is(silent.error(), kErrNetwork)) << silent.error().Message();
  ::close(fd);
  auto refused = ProbeStatus(base::Background(), url, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrNetwork)) << refused.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The context has ended before the call, so its own error must come back, not a network failure.
  auto canceled = ProbeStatus(ctx, url, 2s);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_FALSE(base::Is(canceled.error(), kErrNetwork));
  EXPECT_FALSE(ProbeStatus(base::Background(), "ftp://127.0.0.1/", 1s).has_value());
}

}  // namespace
}  // namespace velnor::net
