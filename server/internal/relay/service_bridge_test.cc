// A WebSocket bridged on one stream, seen from the relay's end of that stream.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "server/internal/relay/service.h"
#include "server/internal/relay/wsconn.h"

namespace velnor::relay {
namespace {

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
  ASSERT_TRUE(relay_end->Write(
      "GET /ws HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    auto n = relay_end->Read(&c, 1);
    if (!n || *n != 1) break;
    head += c;
  }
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

}  // namespace
}  // namespace velnor::relay
