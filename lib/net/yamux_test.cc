// The multiplexer client against the Go implementation of the protocol (testing/peers/yamux) and
// against crafted frames on a raw socket, a scripted connection and a WebSocket.
#include "lib/net/yamux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/go_peer.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "lib/net/websocket_conn.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"

namespace velnor::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#define REQUIRE_GO_PEER()                                   \
  VELNOR_REQUIRE_PEER(!testing::BuildGoPeer().path.empty(), \
                      "yamux peer unavailable: " + testing::BuildGoPeer().missing)

char PatternByte(int64_t k) { return static_cast<char>(k % 251); }

struct Peer {
  std::unique_ptr<testing::GoPeer> peer;
  std::unique_ptr<MuxSession> session;
};

Peer StartPeer(const std::vector<std::string>& args, MuxConfig cfg = {}) {
  Peer p;
  auto peer = testing::GoPeer::Start(args);
  EXPECT_TRUE(peer) << peer.error().Message();
  if (!peer) return p;
  p.peer = std::move(*peer);
  auto conn = DialTCP(base::Background(), p.peer->addr());
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return p;
  auto s = MuxSession::Client(std::move(*conn), cfg);
  EXPECT_TRUE(s) << s.error().Message();
  if (s) p.session = std::move(*s);
  return p;
}

std::string ReadLine(MuxStream& s) {
  std::string line;
  char c;
  while (true) {
    auto n = s.Read(&c, 1);
    if (!n) return line + "<" + n.error().Message() + ">";
    line += c;
    if (c == '\n') return line;
  }
}

TEST(MuxGoPeer, ThousandStreamsOpenedAtOnceWithBacklogAndBackPressure) {
  REQUIRE_GO_PEER();
  Peer p = StartPeer({"-scenario", "open-many", "-n", "1000"});
  ASSERT_TRUE(p.session);
  // Nothing is accepted for a while: the peer's thousand opens pile up against the backlog of
  // 256 and must wait rather than be refused.
  std::this_thread::sleep_for(milliseconds(500));
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<MuxStream>> queue;
  bool done = false;
  std::atomic<int> echoed{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        std::unique_ptr<MuxStream> s;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          s = std::move(queue.front());
          queue.pop_front();
        }
        std::string line = ReadLine(*s);
        if (s->Write(line)) ++echoed;
        s->Close();
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    auto s = p.session->Accept(base::Background());
    if (!s) {
      // The workers still end (below), so that a failure is reported rather than a hang.
      ADD_FAILURE() << s.error().Message();
      break;
    }
    std::lock_guard lock(mu);
    queue.push_back(std::move(*s));
    cv.notify_one();
  }
  EXPECT_EQ(p.peer->Result(), "ok 1000 streams");
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  workers.clear();
  EXPECT_EQ(echoed.load(), 1000);
}

TEST(MuxGoPeer, OpenWaitsWhileTheBacklogOfUnacknowledgedStreamsIsFull) {
  REQUIRE_GO_PEER();
  MuxConfig cfg;
  cfg.accept_backlog = 1;
  Peer p = StartPeer({"-scenario", "backlog1"}, cfg);  // the peer accepts nothing
  ASSERT_TRUE(p.session);
  auto first = p.session->Open(base::Background());
  ASSERT_TRUE(first);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(300));
  auto second = p.session->Open(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::kDeadlineExceeded)) << second.error().Message();
}

TEST(MuxGoPeer, StreamsThePeerNeverAnswersTimeOut) {
  REQUIRE_GO_PEER();
  {
    // Never acknowledged: the session ends.
    MuxConfig cfg;
    cfg.stream_open_timeout = milliseconds(500);
    Peer p = StartPeer({"-scenario", "backlog1"}, cfg);
    ASSERT_TRUE(p.session);
    ASSERT_TRUE(p.session->Open(base::Background()));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    base::Error end = p.session->Wait(ctx);
    EXPECT_TRUE(base::Is(end, kErrStreamOpenTimeout)) << end.Message();
  }
  {
    // Closed here and never closed by the peer: the stream is reset, the session goes on.
    MuxConfig cfg;
    cfg.stream_close_timeout = milliseconds(300);
    Peer p = StartPeer({"-scenario", "backlog1"}, cfg);
    ASSERT_TRUE(p.session);
    auto s = p.session->Open(base::Background());
    ASSERT_TRUE(s);
    (*s)->Close();
    char c;
    auto r = (*s)->Read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrStreamReset)) << r.error().Message();
    EXPECT_FALSE(p.session->IsClosed());
    EXPECT_EQ(p.session->NumStreams(), 0u);
  }
}

// Writes n bytes of the pattern in pieces of up to 1 MiB.
base::Status WritePattern(MuxStream& s, int64_t n) {
  std::string buf;
  for (int64_t off = 0; off < n;) {
    int64_t len = std::min<int64_t>(1 << 20, n - off);
    buf.resize(static_cast<size_t>(len));
    for (int64_t i = 0; i < len; ++i) buf[static_cast<size_t>(i)] = PatternByte(off + i);
    VELNOR_RETURN_IF_ERROR(s.Write(buf));
    off += len;
  }
  return {};
}

// Reads n bytes and checks them against the pattern; "" when all matched.
std::string ReadPattern(MuxStream& s, int64_t n) {
  std::vector<char> buf(256 << 10);
  for (int64_t off = 0; off < n;) {
    auto got = s.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), n - off)));
    if (!got) return "read at " + std::to_string(off) + ": " + got.error().Message();
    for (size_t i = 0; i < *got; ++i) {
      if (buf[i] != PatternByte(off + static_cast<int64_t>(i))) {
        return "byte " + std::to_string(off + static_cast<int64_t>(i)) + " differs";
      }
    }
    off += static_cast<int64_t>(*got);
  }
  return "";
}

// Writes n pattern bytes on s while it reads n back, as the peer's bulk scenario does.
void BulkBothWays(MuxStream& s, int64_t n) {
  base::Status wrote;
  std::jthread writer([&] { wrote = WritePattern(s, n); });
  EXPECT_EQ(ReadPattern(s, n), "");
  writer.join();
  EXPECT_TRUE(wrote) << wrote.error().Message();
}

TEST(MuxGoPeer, SixtyFourMiBEachWayOnOneStreamWithinTheWindows) {
  REQUIRE_GO_PEER();
  constexpr int64_t kBytes = 64 << 20;
  // The peer's window stays at 256 KiB: one byte past it and the peer ends the session with a
  // protocol error, so the transfer completing shows the window was honoured.
  Peer p = StartPeer({"-scenario", "bulk", "-bytes", std::to_string(kBytes)});
  ASSERT_TRUE(p.session);
  auto s = p.session->Accept(base::Background());
  ASSERT_TRUE(s) << s.error().Message();
  BulkBothWays(**s, kBytes);
  EXPECT_EQ(p.peer->Result(), "ok 67108864 bytes each way");
  // The peer closes its side: the stream ends in order.
  char c;
  auto end = (*s)->Read(&c, 1);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrEOF)) << end.error().Message();
}

TEST(MuxGoPeer, ResetReachesThePeerAndAnOverflowingOpenIsReset) {
  REQUIRE_GO_PEER();
  {
    Peer p = StartPeer({"-scenario", "reset"});
    ASSERT_TRUE(p.session);
    auto s = p.session->Accept(base::Background());
    ASSERT_TRUE(s);
    EXPECT_EQ(ReadLine(**s), "hello\n");
    (*s)->Reset();
    EXPECT_EQ(p.peer->Result(), "ok reset seen");
    auto w = (*s)->Write("late");
    ASSERT_FALSE(w);
    // The peer ends its session once it has reported; the stream still says it was reset.
    EXPECT_TRUE(base::Is(w.error(), kErrStreamReset)) << w.error().Message();
  }
  {
    // The peer's backlog holds one stream; the second one it refuses with a reset.
    Peer p = StartPeer({"-scenario", "backlog1"});
    ASSERT_TRUE(p.session);
    auto first = p.session->Open(base::Background());
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Write("x"));
    auto second = p.session->Open(base::Background());
    ASSERT_TRUE(second);
    char c;
    auto r = (*second)->Read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrStreamReset)) << r.error().Message();
    EXPECT_FALSE(p.session->IsClosed());
  }
}

TEST(MuxGoPeer, GoAwayBothWaysLeavesOpenStreamsWorking) {
  REQUIRE_GO_PEER();
  Peer p = StartPeer({"-scenario", "goaway"});
  ASSERT_TRUE(p.session);
  auto s = p.session->Accept(base::Background());
  ASSERT_TRUE(s);
  // The peer's go-away follows its stream's opening: opens fail once it has arrived.
  base::Error open_err;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto o = p.session->Open(base::Background());
    if (o) return false;
    open_err = o.error();
    return true;
  }));
  EXPECT_TRUE(base::Is(open_err, kErrRemoteGoAway)) << open_err.Message();
  ASSERT_TRUE((*s)->Write("line\n"));
  EXPECT_EQ(ReadLine(**s), "still line\n");
  ASSERT_TRUE(p.session->GoAway());
  EXPECT_EQ(p.peer->Result(), "ok remote go-away seen");
}

TEST(MuxGoPeer, KeepAliveEndsTheSessionWhenThePeerStopsAnswering) {
  REQUIRE_GO_PEER();
  MuxConfig cfg;
  cfg.keepalive_interval = milliseconds(100);
  {
    // A peer that answers: pings go back and forth and the session stays up (the limit for an
    // answer is generous here, so that a loaded machine cannot end the session).
    MuxConfig answering = cfg;
    answering.connection_write_timeout = seconds(20);
    Peer p = StartPeer({"-scenario", "echo"}, answering);
    ASSERT_TRUE(p.session);
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(p.session->IsClosed());
    auto rtt = p.session->Ping(base::Background());
    EXPECT_TRUE(rtt) << rtt.error().Message();
    auto s = p.session->Open(base::Background());
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Write("ping\n"));
    EXPECT_EQ(ReadLine(**s), "ping\n");
  }
  cfg.connection_write_timeout = seconds(3);
  Peer p = StartPeer({"-scenario", "freeze"}, cfg);
  ASSERT_TRUE(p.session);
  auto s = p.session->Open(base::Background());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("hello"));
  char buf[5];
  ASSERT_TRUE(ReadFull(**s, buf, 5));
  EXPECT_EQ(p.peer->Result(), "ok frozen");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  base::Error end = p.session->Wait(ctx);
  EXPECT_TRUE(base::Is(end, kErrKeepAliveTimeout)) << end.Message();
  EXPECT_EQ(p.peer->Result(), "ok client closed");
  auto r = (*s)->Read(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrKeepAliveTimeout)) << r.error().Message();
}

// A connection whose writes hang once stuck (a peer that reads nothing and a full socket),
// until it is closed.
class StuckConn final : public Conn {
 public:
  explicit StuckConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stuck_ || closed_; });
    if (closed_) return base::Unexpected(base::NewError("closed"));
    lock.unlock();
    return inner_->Write(data);
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    inner_->Close();
  }
  void Stick() {
    std::lock_guard lock(mu_);
    stuck_ = true;
  }
  void Unstick() {
    std::lock_guard lock(mu_);
    stuck_ = false;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<Conn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_ = false, closed_ = false;
};

// A connection written from a thread of its own, as a WebSocket is: the session hands it each
// batch from the thread that queued a frame, and the next one from the completion, without a
// writer thread.
class AsyncConn final : public Conn {
 public:
  explicit AsyncConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  ~AsyncConn() override {
    Close();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (std::this_thread::get_id() == worker_.get_id()) {
      // Destroyed from a completion: the session let go of its last reference on the
      // connection's own thread, which a WebSocket cannot survive (it would join itself).
      ++destroyed_on_own_thread;
      worker_.detach();
      return;
    }
    worker_.join();
  }
  static inline std::atomic<int> destroyed_on_own_thread{0};
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view data) override {
    ++blocking_writes;
    return inner_->Write(data);
  }
  bool CanWriteAsync() const override { return true; }
  void WriteAsync(std::string data, std::function<void(base::Status)> done) override {
    ++async_writes;
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(data), std::move(done));
    cv_.notify_one();
  }
  void Close() override { inner_->Close(); }
  std::atomic<int> blocking_writes{0}, async_writes{0};

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [data, done] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      done(inner_->Write(data));
      lock.lock();
    }
  }
  std::unique_ptr<Conn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::function<void(base::Status)>>> queue_;
  bool stop_ = false;
  std::jthread worker_{[this] { Run(); }};
};

// A connection whose writes all succeed and whose reads wait for its close.
class SilentConn final : public Conn {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Unexpected(kErrEOF);
  }
  base::Status Write(std::string_view) override { return {}; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A session ended while a write's completion is running is never destroyed by that completion:
// the session waits for it, so the connection is not destroyed from its own thread.
TEST(MuxSessionTest, ASessionEndedDuringAWriteCompletionOutlivesIt) {
  AsyncConn::destroyed_on_own_thread = 0;
  // Many at once, so that completions are caught at every point of their run.
  std::vector<std::jthread> runs;
  for (int t = 0; t < 8; ++t) {
    runs.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        MuxConfig cfg;
        cfg.enable_keepalive = false;
        auto session =
            MuxSession::Client(std::make_unique<AsyncConn>(std::make_unique<SilentConn>()), cfg);
        ASSERT_TRUE(session);
        auto s = (*session)->Open(base::Background());
        ASSERT_TRUE(s) << s.error().Message();
        ASSERT_TRUE((*s)->Write("x"));
        s->reset();
        session->reset();
      }
    });
  }
  runs.clear();
  EXPECT_EQ(AsyncConn::destroyed_on_own_thread.load(), 0);
}

// A write that the connection never completes (wrapped in AsyncConn when async) ends the
// session at the write time-out.
void CheckAStuckWriteEndsTheSession(bool async) {
  auto peer = testing::GoPeer::Start({"-scenario", "echo"});
  ASSERT_TRUE(peer) << peer.error().Message();
  auto tcp = DialTCP(base::Background(), (*peer)->addr());
  ASSERT_TRUE(tcp);
  auto stuck = std::make_unique<StuckConn>(std::move(*tcp));
  StuckConn* stuck_ptr = stuck.get();
  std::unique_ptr<Conn> conn = std::move(stuck);
  if (async) conn = std::make_unique<AsyncConn>(std::move(conn));
  MuxConfig cfg;
  cfg.enable_keepalive = false;
  cfg.connection_write_timeout = seconds(2);
  auto session = MuxSession::Client(std::move(conn), cfg);
  ASSERT_TRUE(session);
  auto s = (*session)->Open(base::Background());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("one\n"));
  EXPECT_EQ(ReadLine(**s), "one\n");
  stuck_ptr->Stick();
  ASSERT_TRUE((*s)->Write("two\n"));  // queued; the connection never takes it
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  base::Error end = (*session)->Wait(ctx);
  EXPECT_TRUE(base::Is(end, kErrConnectionWriteTimeout)) << end.Message();
  auto w = (*s)->Write("three\n");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), kErrConnectionWriteTimeout)) << w.error().Message();
}

TEST(MuxGoPeer, AWriteThatCannotCompleteEndsTheSession) {
  REQUIRE_GO_PEER();
  CheckAStuckWriteEndsTheSession(/*async=*/false);
}

// The same traffic over a connection written asynchronously: a bulk transfer each way within the
// peer's windows, and a write that cannot complete ending the session at the write time-out.
TEST(MuxGoPeer, AConnectionWrittenAsynchronouslyCarriesTheSameTraffic) {
  REQUIRE_GO_PEER();
  {
    constexpr int64_t kBytes = 16 << 20;
    auto peer = testing::GoPeer::Start({"-scenario", "bulk", "-bytes", std::to_string(kBytes)});
    ASSERT_TRUE(peer) << peer.error().Message();
    auto tcp = DialTCP(base::Background(), (*peer)->addr());
    ASSERT_TRUE(tcp);
    auto async = std::make_unique<AsyncConn>(std::move(*tcp));
    AsyncConn* conn = async.get();
    auto session = MuxSession::Client(std::move(async));
    ASSERT_TRUE(session);
    auto s = (*session)->Accept(base::Background());
    ASSERT_TRUE(s) << s.error().Message();
    BulkBothWays(**s, kBytes);
    EXPECT_EQ((*peer)->Result(), "ok 16777216 bytes each way");
    EXPECT_GT(conn->async_writes.load(), 0);
    EXPECT_EQ(conn->blocking_writes.load(), 0);
  }
  CheckAStuckWriteEndsTheSession(/*async=*/true);
}

// ---- crafted frames ----

std::string Hdr(uint8_t version, uint8_t type, uint16_t flags, uint32_t stream, uint32_t len) {
  std::string h(12, '\0');
  h[0] = static_cast<char>(version);
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(stream >> (24 - 8 * i));
    h[8 + i] = static_cast<char>(len >> (24 - 8 * i));
  }
  return h;
}

// A one-connection TCP server on 127.0.0.1 that writes the given bytes and then reads
// everything the client sends until it closes.
class RawServer {
 public:
  explicit RawServer(std::string script, milliseconds delay = milliseconds(0)) {
    lfd_ = testing::ListenLoopback(1, &port_);
    thread_ = std::jthread([this, script = std::move(script), delay] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::this_thread::sleep_for(delay);
      (void)::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~RawServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string got_;
  std::jthread thread_;
};

// A session over a connection to server, without keep-alive pings to disturb its script.
base::Result<std::unique_ptr<MuxSession>> QuietSession(const RawServer& server) {
  VELNOR_ASSIGN_OR_RETURN(auto conn, DialTCP(base::Background(), server.addr()));
  MuxConfig cfg;
  cfg.enable_keepalive = false;
  return MuxSession::Client(std::move(conn), cfg);
}

TEST(MuxFrames, ProtocolViolationsEndTheSessionWithAGoAway) {
  const std::string over_window =
      Hdr(0, 1, 1, 2, 0) + Hdr(0, 0, 0, 2, 300 * 1024) + std::string(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::string script;
    const char* want;
  } cases[] = {
      {"version", Hdr(1, 2, 1, 0, 7), "invalid protocol version 1"},
      {"type", Hdr(0, 9, 0, 0, 0), "invalid frame type 9"},
      {"parity", Hdr(0, 1, 1, 3, 0), "wrong parity"},
      {"duplicate", Hdr(0, 1, 1, 2, 0) + Hdr(0, 1, 1, 2, 0), "duplicate stream 2"},
      // The peer's stream starts with a window of 256 KiB that nobody has grown.
      {"window", over_window, "over its window"},
      {"huge frame", Hdr(0, 0, 1, 2, 0xffffffff), "exceeds any window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    auto session = QuietSession(server);
    ASSERT_TRUE(session);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    base::Error end = (*session)->Wait(ctx);
    EXPECT_TRUE(base::Is(end, kErrMuxProtocol)) << end.Message();
    EXPECT_NE(end.Message().find(c.want), std::string::npos) << end.Message();
    // The go-away with the protocol-error code is the last frame the client sent.
    EXPECT_TRUE(testutil::Eventually([&] { return server.got().ends_with(Hdr(0, 3, 0, 0, 1)); }));
  }
}

// A context that has ended already ends the waits at once, with its error.
TEST(MuxFrames, WaitsOnAContextAlreadyDoneEndAtOnce) {
  RawServer server("");
  auto session = QuietSession(server);
  ASSERT_TRUE(session);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is((*session)->Wait(ctx), base::kCanceled));
  auto accepted = (*session)->Accept(ctx);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), base::kCanceled)) << accepted.error().Message();
  EXPECT_FALSE((*session)->IsClosed());
}

TEST(MuxFrames, PingsAreAnsweredAndStreamsOfThePeerAreAcknowledged) {
  // A ping, then a stream with data and its close, all before the client accepts anything.
  RawServer server(Hdr(0, 2, 1, 0, 77) + Hdr(0, 0, 1, 2, 3) + "abc" + Hdr(0, 1, 4, 2, 0));
  auto session = QuietSession(server);
  ASSERT_TRUE(session);
  EXPECT_TRUE(testutil::Eventually([&] { return server.got() == Hdr(0, 2, 2, 0, 77); }));
  auto s = (*session)->Accept(base::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 2u);
  char buf[8];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto eof = (*s)->Read(buf, sizeof buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), kErrEOF));
  // A stream that sends nothing is acknowledged all the same, and the acknowledgement grows
  // the window to 4 MiB at once: 4 MiB more than the three bytes read, less the 256 KiB the
  // peer was allowed (a later update waits until half the window is used).
  const std::string acked = Hdr(0, 2, 2, 0, 77) + Hdr(0, 1, 2, 2, (4u << 20) - 256 * 1024 + 3);
  EXPECT_TRUE(testutil::Eventually([&] { return server.got() == acked; })) << server.got().size();
  // Its answer and close follow the acknowledgement.
  ASSERT_TRUE((*s)->Write("xyz"));
  (*s)->Close();
  EXPECT_TRUE(testutil::Eventually([&] {
    return server.got() == acked + Hdr(0, 0, 0, 2, 3) + "xyz" + Hdr(0, 1, 4, 2, 0);
  })) << server.got().size();
}

TEST(MuxFrames, AnAcceptWaitingBeforeThePeerOpensGetsTheStream) {
  RawServer server(Hdr(0, 1, 1, 2, 0) + Hdr(0, 0, 0, 2, 2) + "hi", milliseconds(300));
  auto conn = DialTCP(base::Background(), server.addr());
  ASSERT_TRUE(conn);
  auto session = MuxSession::Client(std::move(*conn));
  ASSERT_TRUE(session);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto s = (*session)->Accept(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  char buf[2];
  ASSERT_TRUE(ReadFull(**s, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
}

// A window update the client owes the peer does not wait behind the data the client has queued:
// the peer, out of window, would send nothing until all of it had gone out.
TEST(MuxFrames, AWindowUpdateGoesOutAheadOfQueuedData) {
  constexpr uint32_t kFrame = 256 * 1024;
  auto [client_end, peer] = testing::ConnPipe();
  auto stuck = std::make_unique<StuckConn>(std::move(client_end));
  StuckConn* stuck_ptr = stuck.get();
  MuxConfig cfg;
  cfg.enable_keepalive = false;
  auto session = MuxSession::Client(std::move(stuck), cfg);
  ASSERT_TRUE(session);
  // The peer opens stream 2 and lets the client send 4 MiB more than the first 256 KiB.
  ASSERT_TRUE(peer->Write(Hdr(0, 1, 1, 2, 0) + Hdr(0, 1, 0, 2, 4u << 20)));
  auto s = (*session)->Accept(base::Background());
  ASSERT_TRUE(s);
  // The client's connection stops taking writes while 2 MiB of the stream's data are queued.
  stuck_ptr->Stick();
  const std::string out(8 * kFrame, 'o');
  ASSERT_TRUE((*s)->Write(out));
  // The peer sends 2.5 MiB; once the client has read more than half its window, it owes the
  // peer a window update.
  std::string in;
  for (int i = 0; i < 10; ++i) in += Hdr(0, 0, 0, 2, kFrame) + std::string(kFrame, 'i');
  ASSERT_TRUE(peer->Write(in));
  std::string got(10 * kFrame, '\0');
  ASSERT_TRUE(ReadFull(**s, got.data(), got.size()));
  stuck_ptr->Unstick();

  // The frames the client wrote: its acknowledgement, the data, and the window update, which
  // comes before all but the batch that was already being written when it was queued.
  std::string bytes;
  size_t data_seen = 0, data_before_update = 0;
  bool update_seen = false;
  char buf[64 * 1024];
  auto need = [&](size_t n) {
    while (bytes.size() < n) {
      auto r = peer->Read(buf, sizeof buf);
      if (!r) return false;
      bytes.append(buf, *r);
    }
    return true;
  };
  while (data_seen < out.size() || !update_seen) {
    ASSERT_TRUE(need(12));
    const auto type = static_cast<uint8_t>(bytes[1]);
    const uint16_t flags = static_cast<uint16_t>((static_cast<unsigned char>(bytes[2]) << 8) |
                                                 static_cast<unsigned char>(bytes[3]));
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[8 + i]);
    size_t frame = 12 + (type == 0 ? len : 0);
    ASSERT_TRUE(need(frame));
    if (type == 0) data_seen += len;
    if (type == 1 && flags == 0 && !update_seen) {
      update_seen = true;
      data_before_update = data_seen;
    }
    bytes.erase(0, frame);
  }
  EXPECT_LE(data_before_update, 2 * kFrame);
}

// A connection that gives a script's bytes in pieces whose sizes cycle through a list (a
// header split anywhere, several frames at once, a payload in parts), then waits until it is
// closed; writes are kept.
class PieceConn final : public Conn {
 public:
  PieceConn(std::string script, std::vector<size_t> pieces)
      : script_(std::move(script)), pieces_(std::move(pieces)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    if (at_ == script_.size()) {
      cv_.wait(lock, [&] { return closed_; });
      return base::Unexpected(kErrEOF);
    }
    size_t piece = pieces_.empty() ? script_.size() : pieces_[reads_++ % pieces_.size()];
    piece = std::min({piece, n, script_.size() - at_});
    std::memcpy(buf, script_.data() + at_, piece);
    at_ += piece;
    return piece;
  }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(kErrEOF);
    written_ += data;
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::string script_;
  const std::vector<size_t> pieces_;
  size_t at_ = 0, reads_ = 0;
  bool closed_ = false;
  std::string written_;
};

// What the peer sends on stream id: bytes that differ from every other stream's, in lengths
// that vary with the stream.
std::string StreamBytes(uint32_t id, int part) {
  std::string b = "stream " + std::to_string(id) + " part " + std::to_string(part) + ";";
  b.resize(24 + (id * 7 + part * 13) % 40, static_cast<char>('a' + id % 26));
  return b;
}

// The frames of many streams at once, as a relay packs them into one message: every open, then
// a data frame each, then a second data frame with the close. Each stream reads exactly what
// was sent, whatever the pieces the frames arrive in; the streams over the backlog are reset
// and nothing of theirs reaches another stream.
constexpr uint32_t kPackedStreams = 300;

std::string PackedStreams() {
  std::string script;
  for (uint32_t i = 1; i <= kPackedStreams; ++i) script += Hdr(0, 1, 1, 2 * i, 0);
  for (int part = 0; part < 2; ++part) {
    for (uint32_t i = 1; i <= kPackedStreams; ++i) {
      const std::string b = StreamBytes(2 * i, part);
      script += Hdr(0, 0, part == 1 ? 4 : 0, 2 * i, static_cast<uint32_t>(b.size())) + b;
    }
  }
  return script;
}

// Reads stream to its end in reads of 29 bytes (less than most frames, more than some), each
// into a buffer filled beforehand, and checks that it got what the peer sent.
void ExpectStreamBytes(MuxStream& s) {
  std::string got;
  char buf[29];
  for (;;) {
    std::memset(buf, 0x5a, sizeof buf);
    auto n = s.Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), kErrEOF)) << n.error().Message();
      break;
    }
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, StreamBytes(s.id(), 0) + StreamBytes(s.id(), 1)) << "stream " << s.id();
}

TEST(MuxFrames, ManyStreamsPackedTogetherEachReadExactlyTheirBytes) {
  constexpr uint32_t kStreams = kPackedStreams;
  const std::string script = PackedStreams();
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    int backlog;
  } cases[] = {
      {"whole", {}, 512},
      {"bytes", {1}, 512},
      {"header split", {5, 7, 11, 13}, 512},
      {"headers", {12}, 512},
      {"frames and parts", {36, 1, 100, 3, 4096, 2, 35}, 512},
      // The default backlog: the last 44 opens are refused while nothing is accepted.
      {"backlog", {4096}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<PieceConn>(script, c.pieces);
    PieceConn* raw = conn.get();
    MuxConfig cfg;
    cfg.enable_keepalive = false;
    cfg.accept_backlog = c.backlog;
    auto session = MuxSession::Client(std::move(conn), cfg);
    ASSERT_TRUE(session);
    const uint32_t accepted = std::min<uint32_t>(kStreams, static_cast<uint32_t>(c.backlog));
    // Every frame is taken in before the first accept, so the backlog decides alone.
    const std::string refused = Hdr(0, 1, 8, 2 * kStreams, 0);
    if (accepted < kStreams) {
      ASSERT_TRUE(testutil::Eventually([&] { return raw->written().ends_with(refused); }));
    }
    for (uint32_t i = 1; i <= accepted; ++i) {
      auto s = (*session)->Accept(base::Background());
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_EQ((*s)->id(), 2 * i);
      ExpectStreamBytes(**s);
    }
    std::string resets;
    for (uint32_t i = accepted + 1; i <= kStreams; ++i) resets += Hdr(0, 1, 8, 2 * i, 0);
    if (accepted < kStreams) {
      EXPECT_NE(raw->written().find(resets), std::string::npos);
    }
    EXPECT_EQ((*session)->NumStreams(), 0u) << "every stream read to its end and closed";
  }
}

// The same frames over a WebSocket: first all of them in one binary message, then in messages
// of a few bytes each, so that message borders fall inside headers and payloads.
TEST(MuxFrames, ManyStreamsPackedIntoWebSocketMessagesEachReadExactlyTheirBytes) {
  const std::string script = PackedStreams();
  for (size_t message : {script.size(), size_t{7}}) {
    SCOPED_TRACE(message);
    Router router;
    router.Get("/tunnel", [&](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      for (size_t at = 0; at < script.size(); at += message) {
        if (!ws->WriteBinary(base::Background(), std::string_view(script).substr(at, message))) {
          return;
        }
      }
      while (ws->Read(base::Background())) {
      }
    });
    auto server = HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->Start(router.AsHandler()));
    auto d = DialWebSocket(base::Background(),
                           "ws://127.0.0.1:" + std::to_string((*server)->Port()) + "/tunnel");
    ASSERT_TRUE(d) << d.error().Message();
    MuxConfig cfg;
    cfg.enable_keepalive = false;
    cfg.accept_backlog = 512;
    auto session = MuxSession::Client(std::make_unique<WebSocketNetConn>(std::move(d->conn)), cfg);
    ASSERT_TRUE(session);
    for (uint32_t i = 1; i <= kPackedStreams; ++i) {
      auto s = (*session)->Accept(base::Background());
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_EQ((*s)->id(), 2 * i);
      ExpectStreamBytes(**s);
    }
  }
}

}  // namespace
}  // namespace velnor::net
