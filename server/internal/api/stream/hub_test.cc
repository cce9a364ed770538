#include "server/internal/api/stream/hub.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

using testing::Chunk;
using testing::CountType;
using testing::HubClient;
using testing::HubServer;
using testing::S;

TEST(HubClientsTest, RegistrationBindingAndReconnection) {
  StreamHub hub(nullptr);
  HubServer server(&hub);
  auto a1 = std::make_unique<HubClient>(server, "a");
  ASSERT_TRUE(a1->ok());
  EXPECT_EQ(hub.RegisterClient(" ", nullptr), nullptr);
  hub.BindSessionClient("s1", "a");
  hub.BindSessionClient("s1", "a");
  hub.BindSessionClient("s1", "ghost");  // not registered: ignored
  EXPECT_EQ(hub.GetSessionClientIDs("s1", false), std::vector<std::string>{"a"});

  // A second connection under the same id replaces the first; the first one's end leaves the
  // client registered, still bound.
  HubClient a2(server, "a");
  ASSERT_TRUE(a2.ok());
  ASSERT_TRUE(a1->WaitClosed());
  server.WaitConnected("a", 1);
  EXPECT_EQ(hub.GetSessionClientIDs("s1", false), std::vector<std::string>{"a"});
  hub.BroadcastSessionStream("r", "s1", Chunk("hi"));
  ASSERT_TRUE(a2.WaitFor([](auto& f) { return CountType(f, "session.stream") == 1; }));
  auto ev = a2.Frames()[0].at("payload").at("event");
  EXPECT_EQ(ev.at("event_cursor"), "0:1");
  EXPECT_EQ(ev.at("data").at("content"), "hi");
  EXPECT_FALSE(a2.Frames()[0].as_object().contains("id"));
}

TEST(HubClientsTest, SessionFramesReachTheRightClients) {
  StreamHub hub(nullptr);
  HubServer server(&hub);
  HubClient a(server, "a"), b(server, "b"), c(server, "c");
  for (auto id : {"a", "b"}) hub.BindSessionClient("s", id);

  PendingUserMessage msg{.agent = "claude", .content = "hello <b>"};
  hub.BroadcastSessionUserMessageAt("r", "s", "chat", "", msg, "a", false, 7);
  hub.BroadcastSessionQueueUpdated("r", "s", {});
  hub.BroadcastSessionDone("r", "s", "req-1");
  hub.BroadcastAll({.id = "x", .type = "app.update", .payload = nullptr});

  ASSERT_TRUE(b.WaitFor([](auto& f) { return f.size() == 4; }));
  auto fb = b.Frames();
  EXPECT_EQ(fb[0].at("type"), "session.user_message");
  const auto& session = fb[0].at("payload").at("session").as_object();
  EXPECT_FALSE(session.contains("name"));
  EXPECT_EQ(fb[0].at("payload").at("exchange").at("queue_state"), "active");
  EXPECT_EQ(fb[0].at("payload").at("exchange").at("content"), "hello <b>");
  EXPECT_TRUE(fb[1].at("payload").at("queue").is_null());
  EXPECT_EQ(fb[1].at("payload").at("queue_frozen"), false);
  EXPECT_EQ(fb[2].at("id"), "req-1");
  EXPECT_TRUE(fb[3].at("payload").is_null());
  // a sent the message: it gets everything else; c is not bound: only the broadcast.
  ASSERT_TRUE(a.WaitFor([](auto& f) { return f.size() == 3; }));
  EXPECT_EQ(CountType(a.Frames(), "session.user_message"), 0);
  ASSERT_TRUE(c.WaitFor([](auto& f) { return f.size() == 1; }));
  EXPECT_EQ(c.Frames()[0].at("type"), "app.update");
  // The event started by the message carries the base it gave.
  hub.BroadcastSessionStream("r", "s", Chunk("x"));
  ASSERT_TRUE(b.WaitFor([](auto& f) { return f.size() == 5; }));
  EXPECT_EQ(b.Frames()[4].at("payload").at("event").at("event_cursor"), "7:1");
}

TEST(HubClientsTest, EncryptedFramesAndPlainE2EEErrors) {
  e2ee::Manager mgr({.enabled = true, .node_id = "n", .pairing_secret = "secret"});
  std::string key(32, 'k');
  ASSERT_TRUE(mgr.OpenSessionForClient("paired", key));
  StreamHub hub(&mgr);
  HubServer server(&hub);
  HubClient paired(server, "paired"), stranger(server, "stranger");
  hub.BroadcastAll({.type = "hello", .payload = MakeJson(boost::json::object{{"a", 1}})});
  hub.SendToClient("stranger",
                   {.type = "e2ee.error", .payload = MakeJson(boost::json::object{{"code", "x"}})});
  ASSERT_TRUE(paired.WaitFor([](auto& f) { return f.size() == 1; }));
  e2ee::CipherEnvelope env;
  ASSERT_TRUE(e2ee::FromJson(paired.Frames()[0], &env));
  auto plain = e2ee::DecryptBytes(key, env);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"type":"hello","payload":{"a":1}})");
  // The stranger has no encryption session: "hello" is dropped, the e2ee error goes plain.
  ASSERT_TRUE(stranger.WaitFor([](auto& f) { return f.size() == 1; }));
  EXPECT_EQ(stranger.Frames()[0].at("type"), "e2ee.error");
}

// A browser that stops reading: its socket buffers fill, then its queue overflows (a small
// queue) or its data write stalls past the write timeout (a queue with room to spare), and its
// connection is closed, while the other client of the session gets every event in order.
TEST(HubClientsTest, StalledClientIsClosedAndDelaysNobody) {
  struct Case {
    std::string name;
    HubOptions opts;
    int events;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{
           {"overflow",
            {.max_queued_frames = 16, .write_timeout = std::chrono::seconds(2)},
            400,
            64 * 1024},
           {"write timeout",
            {.max_queued_frames = 1u << 20,
            .max_queued_bytes = 1u << 30,
            .write_timeout = std::chrono::seconds(2)},
            48,
            1 << 20},
       }) {
    SCOPED_TRACE(c.name);
    StreamHub hub(nullptr, c.opts);
    HubServer server(&hub);
    HubClient reader(server, "reader");
    testing::StalledClient stalled(server.port(), "stalled");
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(server.WaitConnected("stalled", 1));
    hub.BindSessionClient("s", "reader");
    hub.BindSessionClient("s", "stalled");

    std::string big(c.size, 'x');
    for (int i = 0; i < c.events; ++i) hub.BroadcastSessionStream("r", "s", Chunk(big));
    ASSERT_TRUE(
        reader.WaitFor([&](auto& f) { return CountType(f, "session.stream") == c.events; }));
    auto frames = reader.Frames();
    for (int i = 0; i < c.events; ++i) {
      EXPECT_EQ(S(frames[i].at("payload").at("event").at("event_cursor")),
                "0:" + std::to_string(i + 1));
    }
    // The stalled connection was closed and its client unregistered.
    ASSERT_TRUE(server.WaitConnected("stalled", 0));
    EXPECT_EQ(hub.GetSessionClientIDs("s", false), std::vector<std::string>{"reader"});
  }
}

TEST(HubClientsTest, FramesOfOneConnectionKeepTheirOrder) {
  StreamHub hub(nullptr);
  HubServer server(&hub);
  HubClient a(server, "a");
  hub.BindSessionClient("s", "a");
  // Frames of the handler's own answers and of broadcasts arrive whole and in order.
  std::vector<std::string> ids = hub.GetAllClientIDs();
  ASSERT_EQ(ids.size(), 1u);
  for (int i = 0; i < 50; ++i) {
    hub.BroadcastSessionStream("r", "s", Chunk(std::to_string(i)));
    hub.SendToClient("a", {.id = std::to_string(i), .type = "answer"});
  }
  ASSERT_TRUE(a.WaitFor([](auto& f) { return f.size() == 100; }));
  auto f = a.Frames();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(S(f[2 * i].at("payload").at("event").at("data").at("content")), std::to_string(i));
    EXPECT_EQ(S(f[2 * i + 1].at("id")), std::to_string(i));
  }
}

// A browser on a slow link reads steadily at a fraction of the publisher's pace: its runs take
// it longer than the write timeout and its queue stays full for several stall timeouts, yet it
// keeps its connection and gets every frame in order, holding the publisher back to its pace.
// One that reads part of the burst and then stops reading is still closed, and the publisher
// goes on. The time-outs are seconds, not fractions of one: on a busy machine a reader that
// reads steadily may still not run for a few hundred milliseconds.
TEST(HubClientsTest, ASlowReaderKeepsItsConnectionAndOneThatStopsDoesNot) {
  constexpr int kEvents = 192;       // 16 KiB each: 3 MiB, the queue's bound 3 times
  constexpr int kRate = 400 * 1024;  // a run of the queue's 1 MiB takes 2.5 s
  // The one that stops gets far more than its socket buffers hold, so that writes stall.
  constexpr int kEventsToOneThatStops = 2048;
  for (bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "stops" : "slow");
    StreamHub hub(nullptr, {.max_queued_bytes = 1u << 20,
                            .stall_timeout = std::chrono::seconds(2),
                            .write_timeout = std::chrono::seconds(2)});
    HubServer server(&hub);
    testing::StalledClient client(server.port(), "slow", 16 * 1024);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(server.WaitConnected("slow", 1));
    hub.BindSessionClient("s", "slow");
    std::jthread publisher([&] {
      const std::string filler(16 * 1024, 'x');
      for (int i = 0; i < (stops ? kEventsToOneThatStops : kEvents); ++i) {
        hub.BroadcastSessionStream("r", "s", Chunk(std::to_string(i) + ":" + filler));
      }
    });
    auto texts = client.ReadTextsSlowly(kEvents, kRate, stops ? 256 * 1024 : SIZE_MAX);
    if (stops) {
      ASSERT_TRUE(server.WaitConnected("slow", 0));
      publisher.join();  // not held up by the dropped client
      EXPECT_TRUE(hub.GetSessionClientIDs("s", false).empty());
      continue;
    }
    publisher.join();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      auto v = boost::json::parse(texts[i]);
      const auto& event = v.at("payload").at("event");
      ASSERT_EQ(S(event.at("event_cursor")), "0:" + std::to_string(i + 1));
      ASSERT_TRUE(S(event.at("data").at("content")).starts_with(std::to_string(i) + ":"));
    }
    EXPECT_EQ(hub.GetSessionClientIDs("s", false), std::vector<std::string>{"slow"});
  }
}

// A connection that takes its runs on a thread of its own, one every few milliseconds (a
// reader slower than the publisher), or never (a reader that stopped).
class PacedConnection final : public Connection {
 public:
  explicit PacedConnection(bool reads) : reads_(reads) {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        cv_.wait_for(lock, std::chrono::milliseconds(2));
        if (!reads_ || runs_.empty()) continue;
        auto [texts, done] = std::move(runs_.front());
        runs_.pop_front();
        for (auto& t : texts) got_.push_back(std::move(t));
        lock.unlock();
        done({});
        lock.lock();
      }
    });
  }
  ~PacedConnection() override {
    thread_.request_stop();
    thread_.join();
  }
  base::Status WriteText(const base::Context&, std::string_view) override { return {}; }
  void WriteTextsAsync(std::span<const std::string_view> data, base::Duration,
                       std::function<void(base::Status)> done) override {
    std::lock_guard lock(mu_);
    runs_.push_back({std::vector<std::string>(data.begin(), data.end()), std::move(done)});
  }
  void Abort() override { aborted_ = true; }
  bool aborted() const { return aborted_.load(); }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  const bool reads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<std::string>, std::function<void(base::Status)>>> runs_;
  std::vector<std::string> got_;
  std::atomic<bool> aborted_{false};
  std::jthread thread_;
};

// A client far behind that keeps taking frames holds the publisher back to its pace and keeps
// its connection; one that takes nothing is closed after the stall timeout, and the publisher
// goes on.
TEST(HubClientsTest, ABehindClientThatReadsHoldsThePublisherBack) {
  constexpr int kEvents = 400;
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reading" : "stopped");
    StreamHub hub(nullptr,
                  {.max_queued_frames = 4, .stall_timeout = std::chrono::milliseconds(300)});
    auto conn = std::make_shared<PacedConnection>(reads);
    hub.RegisterClient("c", conn);
    hub.BindSessionClient("s", "c");
    for (int i = 0; i < kEvents; ++i)
      hub.BroadcastSessionStream("r", "s", Chunk(std::to_string(i)));
    if (!reads) {
      EXPECT_TRUE(conn->aborted());
      hub.UnregisterClient("c", conn);
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (conn->got().size() < kEvents && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(conn->aborted());
    auto got = conn->got();
    ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      auto v = boost::json::parse(got[i]);
      ASSERT_EQ(S(v.at("payload").at("event").at("data").at("content")), std::to_string(i));
    }
    hub.UnregisterClient("c", conn);
  }
}

}  // namespace
}  // namespace velnor::api
