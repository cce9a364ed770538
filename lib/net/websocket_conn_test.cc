// The WebSocket as a byte stream: message borders, skipped text messages, and the multiplexer
// running over it against the Go peer.
#include "lib/net/websocket_conn.h"

#include <future>

#include <gtest/gtest.h>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/go_peer.h"
#include "lib/net/yamux.h"
#include "testing/testutil/peer.h"

namespace velnor::net {
namespace {

base::Context ConnBg() { return base::Background(); }

// The server sends two 10-byte binary messages with a text and an empty one between them; the
// client must see only the 20 binary bytes.
TEST(WebSocketNetConn, BinaryPayloadsJoinInOrderAndEveryWriteIsOneMessage) {
  std::promise<std::vector<Message>> got;
  Router router;
  router.Get("/ws", [&](Request& req, Response& resp) {
    auto ws = AcceptWebSocket(req, resp);
    if (!ws) return;
    (void)ws->WriteBinary(ConnBg(), "0123456789");
    (void)ws->WriteText(ConnBg(), "not part of the stream");
    (void)ws->WriteBinary(ConnBg(), "");
    (void)ws->WriteBinary(ConnBg(), "abcdefghij");
    std::vector<Message> msgs;
    for (int i = 0; i < 2; ++i) {
      auto m = ws->Read(ConnBg());
      if (!m) break;
      msgs.push_back(std::move(*m));
    }
    // Handed over before the last read, which keeps the handler, and so the connection, alive for
    // the Close check below.
    got.set_value(std::move(msgs));
    (void)ws->Read(ConnBg());  // until the client drops the connection
  });
  auto server = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start(router.AsHandler()));
  auto d = DialWebSocket(ConnBg(), "ws://127.0.0.1:" + std::to_string((*server)->Port()) + "/ws");
  ASSERT_TRUE(d) << d.error().Message();
  WebSocketNetConn conn(std::move(d->conn));

  std::vector<std::string> reads;
  // Smaller than a message, so each one takes three reads (4 + 4 + 2), six in all; "89" is not
  // topped up with "ab" from the next.
  char buf[4];
  for (int i = 0; i < 6; ++i) {
    auto n = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    reads.emplace_back(buf, *n);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "abcd", "efgh", "ij"}));

  ASSERT_TRUE(conn.Write("0123456789"));
  ASSERT_TRUE(conn.Write("abcdefghij"));
  // Waits until the server has taken both writes, so that the Close below cannot cut them off.
  auto msgs = got.get_future().get();
  ASSERT_EQ(msgs.size(), 2u);
  for (const Message& m : msgs) EXPECT_EQ(m.type, MessageType::kBinary);
  EXPECT_EQ(msgs[0].data, "0123456789");
  EXPECT_EQ(msgs[1].data, "abcdefghij");

  // Close drops the connection: a read blocked on another thread ends.
  std::thread closer([&] { conn.Close(); });
  // Passes whichever comes first, the read or the Close: both orders must end in an error.
  auto end = conn.Read(buf, sizeof buf);
  closer.join();
  EXPECT_FALSE(end);
}

TEST(WebSocketNetConn, CarriesTheMultiplexerToTheGoPeer) {
  VELNOR_REQUIRE_PEER(!testing::BuildGoPeer().path.empty(),
                      "yamux peer unavailable: " + testing::BuildGoPeer().missing);
  // The peer sends a text message before the multiplexer starts: it must be skipped.
  constexpr int64_t kBytes = 16 << 20;
  auto peer =
      testing::GoPeer::Start({"-ws", "-scenario", "bulk", "-bytes", std::to_string(kBytes)});
  ASSERT_TRUE(peer) << peer.error().Message();
  auto d = DialWebSocket(ConnBg(), "ws://" + (*peer)->addr() + "/tunnel");
  ASSERT_TRUE(d) << d.error().Message();
  // The session takes ownership of the adapter, and all its traffic then goes through the stream
  // calls.
  auto session = MuxSession::Client(std::make_unique<WebSocketNetConn>(std::move(d->conn)));
  ASSERT_TRUE(session);
  // The peer opens the stream here, although this side is the multiplexer's client.
  auto s = (*session)->Accept(ConnBg());
  ASSERT_TRUE(s) << s.error().Message();
  std::string out(kBytes, '\0');
  // The pattern repeats every 251 bytes, out of step with power-of-two block sizes: byte 256 holds
  // 5, not 0, so a lost or swapped block shows up.
  for (int64_t i = 0; i < kBytes; ++i) out[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  // Writing on its own thread keeps both directions moving; writing all 16 MiB before reading
  // could stall once the buffers between the two sides fill.
  std::thread writer([&] { EXPECT_TRUE((*s)->Write(out)); });
  std::string in(kBytes, '\0');
  EXPECT_TRUE(ReadFull(**s, in.data(), in.size()));
  writer.join();
  // Compared as a bool so that a mismatch does not print both 16 MiB strings.
  EXPECT_TRUE(in == out);
  // The count is kBytes written out: 16 << 20 = 16777216.
  EXPECT_EQ((*peer)->Result(), "ok 16777216 bytes each way");
}

}  // namespace
}  // namespace velnor::net
