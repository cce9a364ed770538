// The frames of a relayed WebSocket on a stream, and the bridges to a real local WebSocket.
#include "server/internal/relay/wsconn.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"

namespace velnor::relay {
namespace {

using net::testing::ConnPipe;

// Taking ints lets a case list bytes such as 0xE8 without a cast at each one. The string is built
// byte by byte, so the many zero bytes of the length fields stay in it.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Compares the byte stream regardless of how the writer splits it into Write calls. Tests that
// care about the split look at writes() itself.
std::string Joined(const std::vector<std::string>& writes) {
  std::string s;
  for (const auto& w : writes) s += w;
  return s;
}

TEST(RelayWSFrames, WrittenBytesAreExact) {
  auto [a, b] = ConnPipe();
  FrameWriter w(*a);
  ASSERT_TRUE(w.WriteData(net::MessageType::kText, "hi"));
  // Kind 1, type 1 for text, then the length 2 as four big-endian bytes.
  EXPECT_EQ(Joined(a->writes()), Bytes({0x01, 0x01, 0, 0, 0, 2, 'h', 'i'}));
  auto [c, d] = ConnPipe();
  FrameWriter w2(*c);
  ASSERT_TRUE(w2.WriteClose(1000, "bye"));
  // 1000 is 0x03E8, so the code travels as 03 E8, followed by the four-byte length 3.
  EXPECT_EQ(Joined(c->writes()), Bytes({0x02, 0x03, 0xE8, 0, 0, 0, 3, 'b', 'y', 'e'}));
  // A reason longer than 65,535 bytes is cut; an empty payload adds no second write.
  auto [e, f] = ConnPipe();
  FrameWriter w3(*e);
  ASSERT_TRUE(w3.WriteClose(4000, std::string(70000, 'r')));
  ASSERT_TRUE(w3.WriteData(net::MessageType::kBinary, ""));
  auto writes = e->writes();
  // The close takes two writes, header and reason, while the empty data frame takes only its
  // header. An extra empty write would make this four.
  ASSERT_EQ(writes.size(), 3u);
  // 4000 is 0x0FA0. The announced length is the cut one, 65535 or 0xFFFF, not 70000; otherwise a
  // reader would take the next 4465 bytes for the rest of the reason.
  EXPECT_EQ(writes[0], Bytes({0x02, 0x0F, 0xA0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(writes[1].size(), 65535u);
  EXPECT_EQ(writes[2], Bytes({0x01, 0x02, 0, 0, 0, 0}));
}

TEST(RelayWSFrames, ReadingFramesAndItsFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    base::Error want_err;  // absent: a frame is read
  } cases[] = {
      {"data", Bytes({1, 2, 0, 0, 0, 3}) + "abc", {}},
      {"empty data", Bytes({1, 2, 0, 0, 0, 0}), {}},
      {"close", Bytes({2, 0x03, 0xED, 0, 0, 0, 1}) + "x", {}},
      {"end at a border", "", net::kErrEOF},
      {"end in the header", Bytes({1, 2, 0}), net::kErrUnexpectedEOF},
      {"end in the payload", Bytes({1, 2, 0, 0, 0, 5}) + "ab", net::kErrUnexpectedEOF},
      {"unknown kind", Bytes({3, 0, 0, 0, 0, 0}), kErrUnknownWSFrame},
      // Only the header arrives: the frame is refused before its payload is waited for.
      {"data over 16 MiB", Bytes({1, 2, 0x01, 0, 0, 1}), kErrWSFrameTooLarge},
      {"close over 16 MiB", Bytes({2, 0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF}), kErrWSFrameTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, out] = ConnPipe();
    ASSERT_TRUE(out->Write(c.bytes));
    // Closing the pipe turns a missing byte into an end of stream instead of a blocked read. It
    // also sharpens the oversize cases: a reader that went on to the payload of 0x01000001 bytes,
    // one over the limit, would report kErrUnexpectedEOF rather than kErrWSFrameTooLarge.
    if (c.want_err) out->Close();
    auto f = ReadWSFrame(*in);
    if (c.want_err) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(base::Is(f.error(), c.want_err)) << f.error().Message();
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
  }
  auto [in, out] = ConnPipe();
  // Two frames back to back show that a read consumes exactly one frame: a byte too many or too
  // few would spoil the second one, whose code 03 E9 is 1001 and whose reason is empty.
  ASSERT_TRUE(out->Write(Bytes({1, 1, 0, 0, 0, 2}) + "hi" + Bytes({2, 0x03, 0xE9, 0, 0, 0, 0})));
  auto data = ReadWSFrame(*in);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, WSFrame::Kind::kData);
  EXPECT_EQ(data->type, net::MessageType::kText);
  EXPECT_EQ(data->payload, "hi");
  auto close = ReadWSFrame(*in);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, WSFrame::Kind::kClose);
  EXPECT_EQ(close->code, 1001);
  EXPECT_EQ(close->reason, "");
}

// A stream that hands the thread on between writes, so that writers without a common lock
// would interleave their headers and payloads.
class YieldingConn final : public net::Conn {
 public:
  // The writers under test never read, so the stream looks ended.
  base::Result<size_t> Read(char*, size_t) override { return base::Unexpected(net::kErrEOF); }
  base::Status Write(std::string_view data) override {
    {
      // The lock covers a single append only. Each write stays whole, but a header and its payload
      // are two writes, and keeping them together is left to FrameWriter.
      std::lock_guard lock(mu_);
      bytes_.append(data);
    }
    // Sleeping after the lock is released gives another thread time to append between a header and
    // its payload, which makes a missing lock in FrameWriter show up.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return {};
  }
  void Close() override {}
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::string bytes_;
};

TEST(RelayWSFrames, FramesFromSeveralThreadsStayWhole) {
  YieldingConn conn;
  FrameWriter w(conn);
  {
    // The jthreads join when this inner scope ends, so every frame is written before conn.bytes()
    // is read below.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&w, t] {
        for (int i = 0; i < 50; ++i) {
          if (t == 3) {
            (void)w.WriteClose(1000, "connector_closed");
          } else {
            (void)w.WriteData(net::MessageType::kBinary, std::string(10 + t, 'a' + t));
          }
        }
      });
    }
  }
  auto [in, out] = ConnPipe();
  ASSERT_TRUE(out->Write(conn.bytes()));
  out->Close();
  int frames = 0;
  for (;;) {
    auto f = ReadWSFrame(*in);
    if (!f) {
      // Only kErrEOF is acceptable: the bytes must end at a frame border. Any other error means
      // that a header was read from the middle of some frame.
      EXPECT_TRUE(base::Is(f.error(), net::kErrEOF)) << f.error().Message();
      break;
    }
    ++frames;
    if (f->kind == WSFrame::Kind::kClose) {
      EXPECT_EQ(f->reason, "connector_closed");
    } else {
      // Must stop the test on a short payload, because the next check reads payload[0].
      ASSERT_GE(f->payload.size(), 10u);
      // A payload made of one repeated letter came from one thread.
      EXPECT_EQ(f->payload, std::string(f->payload.size(), f->payload[0]));
    }
  }
  // Four threads with 50 frames each.
  EXPECT_EQ(frames, 200);
}

TEST(RelayWSFrames, CloseCodesWithoutAMeaningOnTheWireBecomeNormal) {
  EXPECT_EQ(NormalizeCloseCode(1005), 1000);
  EXPECT_EQ(NormalizeCloseCode(1006), 1000);
  EXPECT_EQ(NormalizeCloseCode(1015), 1000);
  EXPECT_EQ(NormalizeCloseCode(1001), 1001);
  EXPECT_EQ(NormalizeCloseCode(4001), 4001);
}

// A local WebSocket pair: the server side runs script; the client side is what the bridges use.
struct LocalPair {
  explicit LocalPair(std::function<void(net::WebSocket&)> script) {
    // The handler keeps its own copy of script and runs it on the server's side of the connection.
    // The route is registered before the server starts, so the dial below finds it.
    router.Get("/ws", [script](net::Request& req, net::Response& resp) {
      auto ws = net::AcceptWebSocket(req, resp);
      if (ws) script(*ws);
    });
    // Port 0 lets the system choose a free port, which the dial then reads from Port().
    auto s = net::HttpServer::Listen("127.0.0.1:0");
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->Start(router.AsHandler()));
    auto d = net::DialWebSocket(base::Background(),
                                "ws://127.0.0.1:" + std::to_string(server->Port()) + "/ws");
    EXPECT_TRUE(d) << d.error().Message();
    // A failed dial leaves client empty. EXPECT cannot end the test from here, so the tests check
    // local.client themselves before using it.
    if (d) client = std::move(d->conn);
  }
  // Members are destroyed in reverse order: the client first, then the server, and last the router
  // whose handler the server was started with.
  net::Router router;
  std::unique_ptr<net::HttpServer> server;
  net::WebSocket client;
};

TEST(RelayWSBridge, LocalMessagesAndCloseBecomeFrames) {
  struct Case {
    const char* name;
    std::function<void(net::WebSocket&)> local;
    std::string want;
  } cases[] = {
      {"text and a close with its code",
       [](net::WebSocket& ws) {
         (void)ws.WriteText(base::Background(), "hi");
         (void)ws.Close(base::Background(), 1001, "bye");
       },
       Bytes({1, 1, 0, 0, 0, 2, 'h', 'i', 2, 0x03, 0xE9, 0, 0, 0, 3, 'b', 'y', 'e'})},
      {"a close without a code is sent as 1000",
       [](net::WebSocket& ws) { (void)ws.Close(base::Background(), 0); },
       Bytes({2, 0x03, 0xE8, 0, 0, 0, 0})},
      {"a connection that just ends",
       [](net::WebSocket& ws) {
         (void)ws.WriteBinary(base::Background(), "");
         // Ends the connection without a close message, so the bridge has no code to pass on and
         // sends 1000 with the 12-byte reason "local_closed".
         ws.Abort();
       },
       Bytes({1, 2, 0, 0, 0, 0, 2, 0x03, 0xE8, 0, 0, 0, 12}) + "local_closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPair local(c.local);
    ASSERT_TRUE(local.client);
    auto [stream, relay] = ConnPipe();
    FrameWriter out(*stream);
    // The absent error is expected in all three cases: even a broken local connection counts as an
    // orderly end of this direction.
    EXPECT_FALSE(BridgeWebSocketToStream(local.client, out));
    EXPECT_EQ(Joined(stream->writes()), c.want);
  }
}

TEST(RelayWSBridge, FramesBecomeLocalMessagesAndClose) {
  // Declared before the pair, so it outlives the server whose script refers to it.
  std::promise<std::vector<std::string>> seen;
  LocalPair local([&](net::WebSocket& ws) {
    std::vector<std::string> got;
    for (;;) {
      auto m = ws.Read(base::Background());
      if (!m) {
        // A CloseError means that a close message arrived. Anything else is recorded as "end",
        // which tells a forwarded close from a connection that merely dropped.
        const auto* ce = base::As<net::CloseError>(m.error());
        got.push_back(ce ? "close " + std::to_string(ce->code()) + " " + ce->reason() : "end");
        break;
      }
      got.push_back((m->type == net::MessageType::kText ? "text " : "binary ") + m->data);
    }
    seen.set_value(got);
  });
  ASSERT_TRUE(local.client);
  auto [stream, relay] = ConnPipe();
  // The close frame carries 03 ED, which is 1005. That code may not appear in a close message, so
  // the local side must see 1000 with the reason unchanged.
  ASSERT_TRUE(relay->Write(Bytes({1, 1, 0, 0, 0, 2}) + "hi" + Bytes({1, 2, 0, 0, 0, 0}) +
                           Bytes({2, 0x03, 0xED, 0, 0, 0, 4}) + "gone"));
  EXPECT_FALSE(BridgeStreamToWebSocket(*stream, local.client));
  local.client.Abort();  // as the forwarding does once a bridge has reported
  // get() waits until the script's read loop has ended and set the promise, so the list is
  // complete when compared.
  EXPECT_EQ(seen.get_future().get(),
            (std::vector<std::string>{"text hi", "binary ", "close 1000 gone"}));
}

TEST(RelayWSBridge, StreamFailuresEndTheRelayDirection) {
  struct Case {
    const char* name;
    std::string bytes;
    base::Error want;
  } cases[] = {
      {"unknown kind", Bytes({3}), kErrUnknownWSFrame},
      {"cut frame", Bytes({1, 2, 0, 0, 0, 9}) + "abc", net::kErrUnexpectedEOF},
      {"oversized frame", Bytes({1, 2, 0x10, 0, 0, 0}), kErrWSFrameTooLarge},
      {"odd message type", Bytes({1, 9, 0, 0, 0, 1}) + "x", kErrUnknownWSMessageType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script's pending read keeps the local WebSocket open while the bridge works, so the
    // error comes from the stream.
    LocalPair local([](net::WebSocket& ws) { (void)ws.Read(base::Background()); });
    ASSERT_TRUE(local.client);
    auto [stream, relay] = ConnPipe();
    ASSERT_TRUE(relay->Write(c.bytes));
    relay->Close();
    base::Error err = BridgeStreamToWebSocket(*stream, local.client);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
  }
  // At a frame border the end of the stream is an orderly end.
  LocalPair local([](net::WebSocket& ws) { (void)ws.Read(base::Background()); });
  auto [stream, relay] = ConnPipe();
  relay->Close();
  EXPECT_FALSE(BridgeStreamToWebSocket(*stream, local.client));
}

// The final close frame is the last thing on the stream: a close the other bridge writes after
// it, as it ends, is dropped (two close frames at most, never a third).
TEST(RelayWSFrames, NothingFollowsTheFinalClose) {
  auto [near, far] = net::testing::ConnPipe();
  FrameWriter out(*near);
  ASSERT_TRUE(out.WriteClose(4000, "local_gone"));
  ASSERT_TRUE(out.WriteFinalClose(net::kCloseNormal, "connector_closed"));
  // The dropped close reports success, so a bridge that is just ending does not take it for a
  // write failure. Late data does fail, since a message would be lost.
  EXPECT_TRUE(out.WriteClose(net::kCloseNormal, "local_closed"));
  EXPECT_FALSE(out.WriteData(net::MessageType::kText, "late"));
  near->Close();
  std::vector<std::string> reasons;
  for (;;) {
    auto f = ReadWSFrame(*far);
    if (!f) break;
    // Data frames are recorded too, with an empty reason, so late data that reached the stream
    // would also break the comparison.
    reasons.push_back(f->reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"local_gone", "connector_closed"}));
}

}  // namespace
}  // namespace velnor::relay
