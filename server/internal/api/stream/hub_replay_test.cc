#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "lib/base/files.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/hub_internal.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

using testing::Chunk;
using testing::CountType;
using testing::HubClient;
using testing::HubServer;
using testing::S;

StreamEvent ShellUpdate(const std::string& text, const std::string& phase = "stream") {
  return {"tool_call_update",
          MakeJson(boost::json::object{
              {"callId", "c1"},
              {"status", "running"},
              {"kind", "execute"},
              {"meta", {{"source", "userShell"}, {"phase", phase}}},
              {"content", boost::json::array{{{"type", "text"}, {"text", text}}}}}),
          ""};
}

TEST(HubQueueTest, ReserveQueuePopPromote) {
  StreamHub hub(nullptr);
  auto r1 = hub.ReserveOrQueueSessionMessage("r", "s", "t", {.id = "m1"});
  EXPECT_FALSE(r1.queued);
  EXPECT_TRUE(hub.IsSessionReplying("s"));
  auto r2 = hub.ReserveOrQueueSessionMessage("r", "s", "t", {.id = ""});
  EXPECT_TRUE(r2.queued);
  ASSERT_EQ(r2.queue.size(), 1u);
  EXPECT_EQ(r2.queue[0].id.size(), 24u);
  EXPECT_EQ(r2.queue[0].id[14], '.');
  EXPECT_FALSE(r2.queue[0].message.timestamp.IsZero());
  hub.ReserveOrQueueSessionMessage("r", "s", "t", {.id = "q2"});
  hub.ReserveOrQueueSessionMessage("r", "s", "t", {.id = "q3"});
  // Taking while active takes nothing.
  auto busy = hub.PopQueuedSessionMessage("s", "");
  EXPECT_FALSE(busy.taken);
  EXPECT_EQ(busy.queue.size(), 3u);
  auto promoted = hub.PromoteQueuedSessionMessage("s", "q3");
  ASSERT_TRUE(promoted.second);
  EXPECT_EQ(promoted.first[0].id, "q3");
  EXPECT_EQ(promoted.first[2].id, "q2");
  EXPECT_FALSE(hub.PromoteQueuedSessionMessage("s", "  ").second);
  EXPECT_EQ(hub.RemoveQueuedSessionMessage("s", "nope").size(), 3u);

  hub.ClearSessionPending("s");  // the reply ends; the queue keeps the state
  EXPECT_FALSE(hub.IsSessionReplying("s"));
  EXPECT_FALSE(hub.GetPendingUserExchange("s"));
  auto frozen = hub.FreezeQueuedSessionMessages("s");
  EXPECT_TRUE(frozen.second);
  EXPECT_FALSE(hub.PopQueuedSessionMessage("s", "").taken);  // frozen
  auto by_id = hub.PopQueuedSessionMessage("s", " q2 ");
  ASSERT_TRUE(by_id.taken);
  EXPECT_EQ(by_id.message->id, "q2");
  EXPECT_TRUE(hub.GetQueueSnapshot("s").frozen);

  // During an edit messages queue even without a reply, and the queue freezes.
  StreamHub h2(nullptr);
  ASSERT_TRUE(h2.BeginSessionEdit("e"));
  EXPECT_FALSE(h2.BeginSessionEdit("e"));
  EXPECT_TRUE(h2.ReserveOrQueueSessionMessage("r", "e", "", {.id = "x"}).queued);
  EXPECT_FALSE(h2.UnfreezeQueuedSessionMessages("e").second);
  EXPECT_FALSE(h2.FreezeQueuedSessionMessages("nothing").second);
}

TEST(HubReplyLogTest, CursorsSummaryAndShellSnapshots) {
  StreamHub hub(nullptr);
  hub.SetPendingUserAt("r", "s", " title ", {.content = "go"}, 7);
  EXPECT_EQ(hub.AppendReplyEvent("s", "message_chunk", Chunk("ab").data).event_cursor, "7:1");
  hub.AppendReplyEvent("s", "message_chunk", Chunk("cd").data);
  EXPECT_EQ(hub.PendingSessionSnapshot("s").summary, "abcd");
  EXPECT_EQ(hub.PendingSessionSnapshot("s").session_title, "title");
  hub.AppendReplyEvent("s", "tool_call", MakeJson(boost::json::object{{"callId", "t"}}));
  EXPECT_EQ(hub.PendingSessionSnapshot("s").summary, "");
  hub.AppendReplyEvent("s", "message_chunk", Chunk(std::string(601, 'z')).data);
  EXPECT_EQ(hub.PendingSessionSnapshot("s").summary, "..." + std::string(600, 'z'));

  StreamHub sh(nullptr);
  sh.AppendReplyEvent("s", "tool_call_update", ShellUpdate("ab").data);
  auto second = sh.AppendReplyEvent("s", "tool_call_update", ShellUpdate("cd").data);
  EXPECT_EQ(second.event_cursor, "0:2");
  sh.AppendReplyEvent("s", "tool_call_update", ShellUpdate("!", "final").data);
  HubServer server(&sh);
  HubClient c(server, "c");
  sh.BindSessionClient("s", "c");
  sh.ReplayPending("r", "c", "s", "");
  ASSERT_TRUE(c.WaitFor([](auto& f) { return CountType(f, "session.stream") == 2; }));
  auto f = c.Frames();
  auto snap = f[0].at("payload").at("event");
  EXPECT_EQ(S(snap.at("event_cursor")), "0:2");
  EXPECT_EQ(S(snap.at("data").at("content").at(0).at("text")), "abcd");
  EXPECT_EQ(snap.at("data").at("meta").at("replaySnapshot"), true);
  EXPECT_EQ(S(f[1].at("payload").at("event").at("event_cursor")), "0:3");

  struct {
    std::string text;
    bool valid;
  } cursors[] = {{"7:3", true},   {" 7:0 ", true}, {"+1:2", true},  {"7", false},  {"1:2:3", false},
                 {"-1:2", false}, {"1:-2", false}, {"1:+2", false}, {"a:1", false}};
  for (const auto& c2 : cursors)
    EXPECT_EQ(ParseEventCursor(c2.text).has_value(), c2.valid) << c2.text;
}

// The summary is the tail of the reply's text whatever its chunks: a long chunk, read only at its
// end, gives the tail the whole text gives, in characters of every width and in bytes that are
// not UTF-8.
TEST(HubReplyLogTest, TheSummaryIsTheTextsTailForChunksOfAnyLength) {
  std::string euros, mixed;
  while (euros.size() < 3000) euros += "\u20ac";
  while (mixed.size() < 5000) mixed += "a\u00e9\xff\U0001F600";
  const std::vector<std::vector<std::string>> cases = {
      {"ab", euros},
      {euros, "x"},
      {std::string(3000, 'q') + "\xe2\x82", "\xac" + euros},
      {"start", mixed, "\xf0\x9f", mixed.substr(1)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    StreamHub hub(nullptr);
    std::string text;
    for (const std::string& chunk : cases[i]) {
      hub.AppendReplyEvent("s", "message_chunk", Chunk(chunk).data);
      text += chunk;
      EXPECT_EQ(hub.PendingSessionSnapshot("s").summary, SummaryTail(text)) << "case " << i;
    }
  }
}

TEST(HubReplyLogTest, ShellSnapshotKeepsItsTail) {
  StreamHub hub(nullptr);
  hub.AppendReplyEvent("s", "tool_call_update",
                       ShellUpdate(std::string(kShellSnapshotBytes, 'a')).data);
  hub.AppendReplyEvent("s", "tool_call_update", ShellUpdate("b").data);
  HubServer server(&hub);
  HubClient c(server, "c");
  hub.ReplayPending("r", "c", "s", "");
  ASSERT_TRUE(c.WaitFor([](auto& f) { return CountType(f, "session.stream") == 1; }));
  auto data = c.Frames()[0].at("payload").at("event").at("data");
  std::string text = S(data.at("content").at(0).at("text"));
  EXPECT_EQ(text.size(), kShellSnapshotBytes);
  EXPECT_EQ(text.back(), 'b');
  EXPECT_EQ(S(data.at("meta").at("replayTruncation")), "tail");
  // The replay bound the client: the next event reaches it live.
  hub.BroadcastSessionStream("r", "s", Chunk("live"));
  ASSERT_TRUE(c.WaitFor([](auto& f) { return CountType(f, "session.stream") == 2; }));
  EXPECT_EQ(S(c.Frames()[1].at("payload").at("event").at("event_cursor")), "0:3");
}

// The log keeps consecutive message chunks of one kind as one run of text, and a replay sends
// each chunk again as the event it came as, with its cursor, from any cursor: chunks of
// another kind (a subagent's), the events between them, and chunks that grow the text past
// its memory's bound keep their places.
TEST(HubReplyLogTest, ChunksReplayAsTheyCameFromAnyCursor) {
  StreamHub hub(nullptr);
  hub.SetPendingUserAt("r", "s", "", {.content = "go"}, 2);
  std::vector<StreamEvent> sent;
  auto chunk_of = [](const std::string& text, const std::string& task) {
    boost::json::object o{{"content", text}};
    if (!task.empty()) o["task_id"] = task;
    return MakeJson(std::move(o));
  };
  for (int i = 0; i < 120; ++i) {
    // 120 chunks of 80 KB, about 9.6 MB: past the memory's bound of the log's text.
    std::string text(80'000 + i, static_cast<char>('a' + i % 26));
    sent.push_back(
        hub.AppendReplyEvent("s", "message_chunk", chunk_of(text, i % 40 < 30 ? "" : "t1")));
    if (i % 25 == 24) {
      sent.push_back(hub.AppendReplyEvent(
          "s", "tool_call", MakeJson(boost::json::object{{"callId", std::to_string(i)}})));
    }
  }
  HubServer server(&hub);
  for (size_t from : {size_t{0}, size_t{1}, size_t{29}, size_t{60}, sent.size() - 1}) {
    const std::string id = "c" + std::to_string(from);
    HubClient c(server, id);
    hub.ReplayPending("r", id, "s", from == 0 ? "" : sent[from - 1].event_cursor);
    const size_t want = sent.size() - from;
    ASSERT_TRUE(c.WaitFor([&](auto& f) {
      return CountType(f, "session.stream") == static_cast<int>(want);
    })) << "from "
        << from;
    auto frames = c.Frames();
    for (size_t i = 0; i < want; ++i) {
      const auto& ev = frames[i].at("payload").at("event");
      EXPECT_EQ(S(ev.at("event_cursor")), sent[from + i].event_cursor) << "from " << from;
      EXPECT_EQ(S(ev.at("type")), sent[from + i].type);
      EXPECT_TRUE(ev.at("data") == *sent[from + i].data) << "from " << from << " event " << i;
    }
  }
}

// A client binds in the middle of a reply and replays it while events keep coming and the
// queue keeps changing (which clears the session's replay states): it receives every event
// exactly once, in order, then the queue and the completion.
// A hub whose session "s" of root "r" replies (its log based on exchange 4), with one client.
struct Replying {
  explicit Replying(const std::string& client_id) : server(&hub), client(server, client_id) {
    hub.SetPendingUserAt("r", "s", "", {.content = "go"}, 4);
  }
  StreamHub hub{nullptr};
  HubServer server;
  HubClient client;
};

TEST(HubReplayTest, MidReplyBindGetsEveryEventOnceUnderConcurrentEvents) {
  for (int round = 0; round < 5; ++round) {
    Replying scene("late");
    StreamHub& hub = scene.hub;
    HubClient& late = scene.client;
    const int kEvents = 3000;
    std::atomic<int> produced{0};
    std::jthread producer([&] {
      for (int i = 1; i <= kEvents; ++i) {
        hub.BroadcastSessionStream("r", "s", Chunk(std::to_string(i)));
        produced = i;
        if (i % 7 == 0) {
          // Queue traffic meanwhile: each change clears the session's replay states.
          auto q = hub.ReserveOrQueueSessionMessage("r", "s", "", {.id = "q" + std::to_string(i)});
          hub.RemoveQueuedSessionMessage("s", "q" + std::to_string(i));
          hub.BroadcastSessionQueueUpdated("r", "s", q.queue);
        }
      }
    });
    while (produced < 500) std::this_thread::yield();
    // The replay binds the client itself: bound first, it would be sent live events before
    // its replay began, and the replay would then send them again.
    hub.ReplayPending("r", "late", "s", "4:3");
    producer.join();
    hub.ReserveOrQueueSessionMessage("r", "s", "", {.id = "kept"});
    hub.ClearSessionPending("s");
    hub.BroadcastSessionDone("r", "s", "req-9");
    ASSERT_TRUE(late.WaitFor([&](auto& f) { return CountType(f, "session.done") == 1; }));
    std::vector<int> seqs;
    for (const auto& f : late.Frames()) {
      if (f.at("type") != "session.stream") continue;
      std::string cursor = S(f.at("payload").at("event").at("event_cursor"));
      ASSERT_EQ(cursor.substr(0, 2), "4:");
      seqs.push_back(std::stoi(cursor.substr(2)));
    }
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kEvents - 3)) << "round " << round;
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i) + 4);
    // The reply ended with a message waiting: the state stays, not replying, with its queue.
    EXPECT_FALSE(hub.IsSessionReplying("s"));
    EXPECT_EQ(hub.GetQueueSnapshot("s").queue.size(), 1u);
  }
}

// Two replays of one client and session at once (a client that switches away and back): the
// earlier stops as soon as the later takes over, so the client gets a prefix of the log, then one
// whole run of it, then one completion; nothing of the earlier replay falls in after the later
// one began.
TEST(HubReplayTest, ALaterReplayOfTheSameClientTakesOver) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The client reads nothing until the later replay has begun, and the log is far larger
    // than a short queue and the socket's buffers hold: the earlier replay is under way, held
    // up by the client, when the later one starts, however the threads are scheduled.
    StreamHub hub(nullptr, {.max_queued_frames = 16,
                            .stall_timeout = std::chrono::seconds(120),
                            .write_timeout = std::chrono::seconds(120)});
    hub.SetPendingUserAt("r", "s", "", {.content = "go"}, 4);
    HubServer server(&hub);
    HubClient c(server, "c");
    const int kEvents = 1200;
    const std::string text(16 * 1024, 'x');  // about 19 MB in all
    for (int i = 1; i <= kEvents; ++i) hub.BroadcastSessionStream("r", "s", Chunk(text));
    hub.BroadcastSessionDone("r", "s", "req-1");
    c.Pause();
    std::jthread first([&] { hub.ReplayPending("r", "c", "s", ""); });
    ASSERT_TRUE(testutil::Eventually([&] { return hub.ReplaysBegun() == 1; }));
    std::jthread later([&] { hub.ReplayPending("r", "c", "s", ""); });
    ASSERT_TRUE(testutil::Eventually([&] { return hub.ReplaysBegun() == 2; }));
    c.Resume();
    first.join();
    later.join();
    hub.SendToClient("c", {.id = "m", .type = "marker"});
    ASSERT_TRUE(c.WaitForFrame("marker", "m", std::chrono::seconds(60)));
    std::vector<int> seqs;
    for (const auto& f : c.Frames()) {
      if (f.at("type") == "session.stream") {
        seqs.push_back(std::stoi(S(f.at("payload").at("event").at("event_cursor")).substr(2)));
      } else if (f.at("type") == "session.done") {
        seqs.push_back(0);
      }
    }
    // The earlier replay's prefix 1..k (k < all), then the later one's whole run and its end.
    const auto last_one = std::find(seqs.rbegin(), seqs.rend(), 1);
    ASSERT_NE(last_one, seqs.rend());
    const auto restart = std::prev(last_one.base());
    const size_t prefix = restart - seqs.begin();
    ASSERT_LT(prefix, static_cast<size_t>(kEvents));
    for (size_t i = 0; i < prefix; ++i) ASSERT_EQ(seqs[i], static_cast<int>(i) + 1);
    ASSERT_EQ(seqs.size(), prefix + kEvents + 1);
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(restart[i], i + 1);
    EXPECT_EQ(seqs.back(), 0);
  }
}

TEST(HubReplayTest, CompletionIsReplayedUntilNewWork) {
  StreamHub hub(nullptr);
  HubServer server(&hub);
  HubClient c(server, "c");
  hub.BroadcastSessionDone("r", "s", "req-1");
  hub.ReplayPending("r", "c", "s", "");
  ASSERT_TRUE(c.WaitFor([](auto& f) { return f.size() == 1; }));
  EXPECT_EQ(S(c.Frames()[0].at("id")), "req-1");
  EXPECT_EQ(c.Frames()[0].at("payload").at("replay"), true);
  hub.ReserveOrQueueSessionMessage("r", "s", "", {.id = "m"});
  hub.ReplayPending("r", "c", "s", "");
  hub.SendToClient("c", {.type = "marker"});
  ASSERT_TRUE(c.WaitFor([](auto& f) { return f.size() == 2; }));
  EXPECT_EQ(S(c.Frames()[1].at("type")), "marker");
  auto listed = hub.ListReplyingSessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "replying");
}

// A client that replays but never reads cannot hold up the end of the reply for good: the
// wait is bounded and the stuck client's connection is closed.
TEST(HubReplayTest, ClearSessionPendingWaitIsBounded) {
  StreamHub hub(nullptr, {.max_queued_frames = 4,
                          .write_timeout = std::chrono::seconds(30),
                          .replay_drain_timeout = std::chrono::milliseconds(300)});
  HubServer server(&hub);
  testing::StalledClient stuck(server.port(), "stuck");
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(server.WaitConnected("stuck", 1));
  std::string big(256 * 1024, 'x');
  for (int i = 0; i < 200; ++i) hub.AppendReplyEvent("s", "message_chunk", Chunk(big).data);
  auto replay = std::async(std::launch::async, [&] { hub.ReplayPending("r", "stuck", "s", ""); });
  while (!hub.HasReplayClients("s")) std::this_thread::yield();
  auto cleared = std::async(std::launch::async, [&] { hub.ClearSessionPending("s"); });
  ASSERT_EQ(cleared.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(replay.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(server.WaitConnected("stuck", 0));
  EXPECT_FALSE(hub.IsSessionReplying("s"));
}

}  // namespace
}  // namespace velnor::api
