// A WebSocket bridged on one stream, seen from the relay's end of that stream.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/strings.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "server/internal/relay/service.h"
#include "server/internal/relay/wsconn.h"
#include "testing/testutil/eventually.h"

namespace velnor::relay {
namespace {

// Sends a WebSocket handshake on the relay's end of a stream and gives the head of the answer.
std::string Upgrade(net::Conn& relay_end) {
  if (!relay_end.Write(
          "GET /ws HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: "
          "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
          "13\r\n\r\n")) {
    return "";
  }
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    auto n = relay_end.Read(&c, 1);
    if (!n || *n != 1) break;
    head += c;
  }
  return head;
}

// The local side says one thing and closes with its own code: the relay receives the message,
// that close, and then the forwarding's final close "connector_closed".
TEST(RelayWebSocketStream, LocalCloseThenConnectorClosed) {
  auto local = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE((*local)->Start([](net::Request& req, net::Response& resp) {
    net::AcceptOptions opts{.check_origin = [](const net::Request&) { return true; }};
    auto ws = net::AcceptWebSocket(req, resp, opts);
    if (!ws) return;
    (void)ws->WriteText(base::Background(), "hi");
    (void)ws->Close(base::Background(), 4000, "bye");
  }));
  auto tmp = base::TempDir::Create("relay-bridge-");
  ASSERT_TRUE(tmp.has_value());
  auto svc =
      Service::New(ServiceOptions{.state_dir = tmp->path(), .listen_addr = (*local)->Addr()});
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();

  auto [relay_end, node_end] = net::testing::ConnPipe();
  std::jthread node(
      [&, end = node_end.get()] { (void)(*svc)->HandleStream(base::Background(), *end); });
  const std::string head = Upgrade(*relay_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;

  std::vector<WSFrame> frames;
  // Three frames are expected; the node ends the stream only after this end closes it.
  while (frames.size() < 3) {
    auto f = ReadWSFrame(*relay_end);
    if (!f) break;
    frames.push_back(*f);
  }
  relay_end->Close();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, WSFrame::Kind::kData);
  EXPECT_EQ(frames[0].type, net::MessageType::kText);
  EXPECT_EQ(frames[0].payload, "hi");
  EXPECT_EQ(frames[1].kind, WSFrame::Kind::kClose);
  EXPECT_EQ(frames[1].code, 4000);
  EXPECT_EQ(frames[1].reason, "bye");
  EXPECT_EQ(frames[2].kind, WSFrame::Kind::kClose);
  EXPECT_EQ(frames[2].code, 1000);
  EXPECT_EQ(frames[2].reason, "connector_closed");
}

// A local WebSocket service written in raw bytes, which never ends its TCP connection itself:
// it answers the handshake, closes first (code 4000 "bye") or answers the node's close, and
// then only reads until the node ends the connection.
class StubbornWebSocketService {
 public:
  explicit StubbornWebSocketService(bool closes_first) : closes_first_(closes_first) {
    listen_fd_ = net::testing::ListenLoopback(4, &port_);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~StubbornWebSocketService() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (int fd = conn_fd_.load(); fd >= 0) ::close(fd);
    ::close(listen_fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool got_close() const { return got_close_; }    // the node's close frame arrived
  bool node_ended() const { return node_ended_; }  // and then the node's end of the connection

 private:
  bool ReadSome(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  static size_t FrameSize(const std::string& in) {
    return 6 + (static_cast<size_t>(static_cast<unsigned char>(in[1])) & 0x7f);
  }
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    conn_fd_ = fd;
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(fd, in)) return;
    }
    std::string key;
    for (const std::string& line : base::Split(in.substr(0, in.find("\r\n\r\n")), "\r\n")) {
      if (base::ToLowerASCII(line).starts_with("sec-websocket-key:")) {
        key = std::string(base::TrimSpace(std::string_view(line).substr(18)));
      }
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string accept =
        base::Base64StdEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    if (closes_first_)
      out += std::string(
          "\x88\x05\x0f\xa0"
          "bye",
          7);
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    // The node's frames are masked and short here: the header, the key, the payload.
    for (;;) {
      while (in.size() >= 6 && in.size() >= FrameSize(in)) {
        const bool close = (static_cast<unsigned char>(in[0]) & 0x0f) == 0x08;
        in.erase(0, FrameSize(in));
        if (!close || got_close_) continue;
        got_close_ = true;
        if (!closes_first_) {
          const std::string answer("\x88\x02\x03\xe8", 4);
          (void)!::write(fd, answer.data(), answer.size());
        }
      }
      if (!ReadSome(fd, in)) break;
    }
    node_ended_ = got_close_.load();
  }

  const bool closes_first_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> got_close_{false}, node_ended_{false};
  std::jthread thread_;
};

// Whichever side closes first, a local service that keeps its TCP connection open after the
// closing handshake does not hold the bridge: the relay gets the local close (when the local
// side sent it) and the final "connector_closed", and the node ends its connection.
TEST(RelayWebSocketStream, AClosingHandshakeEndsTheBridgeWhileTheServiceStaysConnected) {
  struct Case {
    const char* name;
    bool local_closes_first;
    std::vector<std::pair<int, std::string>> closes;  // the close frames the relay receives
  };
  const Case cases[] = {
      {"local side closes", true, {{4000, "bye"}, {1000, "connector_closed"}}},
      {"relay closes", false, {{1000, "connector_closed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubbornWebSocketService local(c.local_closes_first);
    auto tmp = base::TempDir::Create("relay-bridge-");
    ASSERT_TRUE(tmp.has_value());
    auto svc = Service::New(ServiceOptions{.state_dir = tmp->path(), .listen_addr = local.addr()});
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();

    auto [relay_end, node_end] = net::testing::ConnPipe();
    std::jthread node(
        [&, end = node_end.get()] { (void)(*svc)->HandleStream(base::Background(), *end); });
    const std::string head = Upgrade(*relay_end);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    if (!c.local_closes_first) {
      std::string close(
          "\x02\x03\xe8\x00\x00\x00\x04"
          "done",
          11);
      ASSERT_TRUE(relay_end->Write(close));
    }

    std::mutex mu;
    std::vector<std::pair<int, std::string>> closes;
    std::jthread reader([&, end = relay_end.get()] {
      for (;;) {
        auto f = ReadWSFrame(*end);
        if (!f) return;
        std::lock_guard lock(mu);
        if (f->kind == WSFrame::Kind::kClose) closes.emplace_back(f->code, f->reason);
      }
    });
    const std::pair<int, std::string> final_close{1000, "connector_closed"};
    const bool ended = testutil::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return !closes.empty() && closes.back() == final_close;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(testutil::Eventually([&] { return local.node_ended(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(local.got_close());
    relay_end->Close();
    node.join();
    reader.join();
    // After the relay's close, the bridge toward the relay may see the local answer, or the
    // connection it dropped, before the final close goes out, and pass that on.
    if (!c.local_closes_first && closes.size() == 2 && closes[0].first == 1000) {
      closes.erase(closes.begin());
    }
    EXPECT_EQ(closes, c.closes);
  }
}

}  // namespace
}  // namespace velnor::relay
