// The "/ws" handler through real WebSocket connections: the small requests, supersede, the read
// deadline and pinger, and whole chat turns against scripted agent sessions.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/resource.h>

#include <future>
#include <thread>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/proc_status.h"

namespace velnor::api {
namespace {

using namespace std::chrono_literals;
using testing::CountType;
using testing::HubClient;
using testing::LiveStack;
using testing::S;
using Frames = std::vector<boost::json::value>;

std::vector<boost::json::value> OfType(const Frames& frames, std::string_view type) {
  std::vector<boost::json::value> out;
  for (const auto& f : frames) {
    if (f.at("type").as_string() == type) out.push_back(f);
  }
  return out;
}

std::string Id(const boost::json::value& f) {
  auto* id = f.as_object().if_contains("id");
  return id ? S(*id) : "";
}

boost::json::value Req(std::string id, std::string type, boost::json::object payload) {
  boost::json::object o{{"type", type}, {"payload", std::move(payload)}};
  if (!id.empty()) o["id"] = id;
  return o;
}

boost::json::object Msg(const std::string& key, const std::string& content) {
  return {{"root_id", "proj"},
          {"session_key", key},
          {"content", content},
          {"type", "chat"},
          {"agent", "claude"}};
}

bool HasFrame(HubClient& c, std::string_view type, std::string_view id = {}) {
  return c.WaitFor([&](const Frames& fs) {
    for (const auto& f : fs) {
      if (f.at("type").as_string() == type && (id.empty() || Id(f) == id)) return true;
    }
    return false;
  });
}

// "session.ready" runs on a thread of its own: wait until it bound the client.
bool WaitBound(StreamHub& hub, const std::string& key, const std::string& client) {
  return testutil::Eventually([&] {
    for (const auto& id : hub.GetSessionClientIDs(key, false)) {
      if (id == client) return true;
    }
    return false;
  });
}

TEST(WSHandlerTest, SmallRequestsAndBadInput) {
  LiveStack st;
  HubClient c(st.URL("a"));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Req("p1", "ping", {})));
  ASSERT_TRUE(HasFrame(c, "pong", "p1"));
  auto pong = OfType(c.Frames(), "pong").front();
  auto ts = base::ParseTime(S(pong.at("payload").at("ts")));
  ASSERT_TRUE(ts.has_value());
  EXPECT_TRUE(S(pong.at("payload").at("ts")).ends_with("Z"));

  ASSERT_TRUE(c.Send(Req("u1", "session.Message", {})));  // the type matches exactly
  ASSERT_TRUE(c.Send(std::string_view("not json")));
  ASSERT_TRUE(c.Send(std::string_view(R"({"id":5,"type":"ping"})")));
  ASSERT_TRUE(c.Send(std::string_view(R"(["ping"])")));
  ASSERT_TRUE(c.WaitFor([](const Frames& fs) { return CountType(fs, "session.error") == 4; }));
  auto errs = OfType(c.Frames(), "session.error");
  EXPECT_EQ(base::json::Write(errs[0]),
            R"({"id":"u1","type":"session.error","payload":{},)"
            R"("error":{"code":"method_not_found","message":"method not found"}})");
  for (size_t i = 1; i < errs.size(); ++i) {
    EXPECT_EQ(base::json::Write(errs[i]),
              R"({"type":"session.error","payload":{},)"
              R"("error":{"code":"invalid_request","message":"invalid request"}})");
  }

  // Without a client id there is no upgrade.
  for (std::string q : {"", "?client_id=%20%20"}) {
    net::testing::RawConn raw(st.port());
    ASSERT_TRUE(raw.Send("GET /ws" + q +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string resp = raw.ReadResponse();
    EXPECT_EQ(net::testing::StatusOf(resp), 400);
    EXPECT_EQ(net::testing::BodyOf(resp), "client_id required\n");
  }
}

// A client that has read the answer to its upgrade hears everything published after it, also
// what is published at once (a change that the client makes over HTTP right away, say).
TEST(WSHandlerTest, WhatIsPublishedRightAfterTheUpgradeReachesTheClient) {
  LiveStack st;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    HubClient c(st.URL("fresh-" + std::to_string(i)));
    ASSERT_TRUE(c.ok());
    st.hub.BroadcastAll({.type = "root.changed", .payload = MakeJson(boost::json::object{})});
    ASSERT_TRUE(HasFrame(c, "root.changed"));
  }
}

// Without encryption only this machine connects: a peer on the network, or a request relayed
// from afar, is refused before the upgrade and never reaches the hub.
TEST(WSHandlerTest, RemotePeersNeedEncryption) {
  LiveStack st;
  const std::string refusal = "{\"error\":\"end-to-end encryption required for remote access\"}\n";
  auto req = net::Request::Make("GET", "/ws?client_id=far",
                                {{"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                 {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(req.has_value());
  req->set_remote_addr("10.0.0.2:5000");
  net::Response resp;
  st.handler->ServeHTTP(*req, resp);
  EXPECT_EQ(resp.status(), 403);
  EXPECT_EQ(resp.body(), refusal);

  net::testing::RawConn raw(st.port());
  ASSERT_TRUE(
      raw.Send("GET /ws?client_id=relayed HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nX-Velnor-Relayed: 1\r\n\r\n"));
  std::string relayed = raw.ReadResponse();
  EXPECT_EQ(net::testing::StatusOf(relayed), 403);
  EXPECT_EQ(net::testing::BodyOf(relayed), refusal);
  EXPECT_TRUE(st.hub.GetAllClientIDs().empty());

  HubClient local(st.URL("near"));
  EXPECT_TRUE(local.ok());
}

TEST(WSHandlerTest, NewerConnectionSupersedesTheOlder) {
  LiveStack st;
  std::string key = st.NewSession();
  auto a1 = std::make_unique<HubClient>(st.URL("a"));
  ASSERT_TRUE(a1->ok());
  ASSERT_TRUE(a1->Send(Req("", "session.ready", {{"root_id", "proj"}, {"session_key", key}})));
  ASSERT_TRUE(WaitBound(st.hub, key, "a"));
  HubClient a2(st.URL("a"));
  ASSERT_TRUE(a2.ok());
  ASSERT_TRUE(a1->WaitClosed());
  auto* ce = base::As<net::CloseError>(a1->end_error());
  ASSERT_NE(ce, nullptr) << a1->end_error().Message();
  EXPECT_EQ(ce->code(), 4000);
  EXPECT_EQ(ce->reason(), "client_superseded");
  // The client id keeps its registration and its bindings with the newer connection.
  ASSERT_TRUE(a2.Send(Req("p2", "ping", {})));
  ASSERT_TRUE(HasFrame(a2, "pong", "p2"));
  EXPECT_EQ(st.hub.GetAllClientIDs(), std::vector<std::string>{"a"});
  EXPECT_EQ(st.hub.GetSessionClientIDs(key, false), std::vector<std::string>{"a"});
}

TEST(WSHandlerTest, PingerKeepsAnsweringClientsAndTheDeadlineDropsSilentOnes) {
  // Wide margins: under load the answering client must never miss a deadline by scheduling.
  LiveStack st(WSHandlerOptions{.read_timeout = 8s, .ping_interval = 100ms});
  HubClient answering(st.URL("a"));  // the client library answers every ping
  ASSERT_TRUE(answering.ok());

  net::testing::RawConn silent(st.port());  // completes the handshake, then never reads
  ASSERT_TRUE(
      silent.Send("GET /ws?client_id=b HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n"));
  // The silent client goes once its deadline passes; its end reaches the raw socket.
  std::string got = silent.ReadToEnd();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (st.hub.GetAllClientIDs().size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st.hub.GetAllClientIDs(), std::vector<std::string>{"a"});
  // Well past several deadlines, the answering client is still served.
  ASSERT_TRUE(answering.Send(Req("p", "ping", {})));
  ASSERT_TRUE(HasFrame(answering, "pong", "p"));
  EXPECT_FALSE(answering.WaitClosed(0s));
}

// A new session: meta, accepted, the stream, exactly one done after the last stream event; a
// repeated id is accepted again with the first time and runs nothing.
TEST(WSHandlerTest, MessageToANewSessionAndRepeatedRequestID) {
  LiveStack st;
  st.book->Push([](usecase::testing::ScriptedTurn& t) {
    t.Chunk("hel");
    t.Chunk("lo");
    t.Done();
    return base::Status();
  });
  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.Send(Req(" r1 ", "session.message", Msg("", "Write a  poem"))));
  ASSERT_TRUE(HasFrame(a, "session.done", "r1"));
  Frames fs = a.Frames();
  std::vector<std::string> order;
  for (const auto& f : fs) order.push_back(S(f.at("type")));
  auto meta = OfType(fs, "session.meta.updated");
  ASSERT_EQ(meta.size(), 1u);
  std::string key = S(meta[0].at("payload").at("session").at("key"));
  EXPECT_EQ(S(meta[0].at("payload").at("session").at("name")), "Write a poem");
  auto acc = OfType(fs, "session.accepted");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(Id(acc[0]), "r1");
  EXPECT_EQ(S(acc[0].at("payload").at("session_key")), key);
  std::string first_ts = S(acc[0].at("payload").at("timestamp"));
  // The sender gets no echo of its own message; the stream, then exactly one done at the end.
  EXPECT_EQ(CountType(fs, "session.user_message"), 0);
  EXPECT_EQ(order.front(), "session.meta.updated");
  EXPECT_EQ(order[1], "session.accepted");
  EXPECT_EQ(order.back(), "session.done");
  EXPECT_EQ(CountType(fs, "session.done"), 1);
  auto streams = OfType(fs, "session.stream");
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(S(streams[0].at("payload").at("event").at("data").at("content")), "hel");
  EXPECT_EQ(S(streams[2].at("payload").at("event").at("type")), "message_done");
  auto stored = st.store->Get(base::Background(), key);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ((*stored)->exchanges.size(), 2u);
  EXPECT_EQ((*stored)->exchanges[1].content, "hello");

  // The same id again (trimmed): accepted with the first time, nothing runs.
  ASSERT_TRUE(a.Send(Req("r1", "session.message", Msg(key, "again"))));
  ASSERT_TRUE(a.WaitFor([](const Frames& f) { return CountType(f, "session.accepted") == 2; }));
  ASSERT_TRUE(a.Send(Req("p", "ping", {})));
  ASSERT_TRUE(HasFrame(a, "pong", "p"));
  auto acc2 = OfType(a.Frames(), "session.accepted");
  EXPECT_EQ(S(acc2[1].at("payload").at("timestamp")), first_ts);
  // Another client's repeat is a repeat too.
  HubClient b(st.URL("b"));
  ASSERT_TRUE(b.Send(Req("r1", "session.message", Msg(key, "again"))));
  ASSERT_TRUE(HasFrame(b, "session.accepted", "r1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountType(a.Frames(), "session.done"), 1);
  stored = st.store->Get(base::Background(), key);
  EXPECT_EQ((*stored)->exchanges.size(), 2u);
}

// An existing session: the other bound clients get the user message and the stream.
// A new chat session with a first message long enough to name takes the title the naming agent
// Without a quiet period, "session.done" still follows every "session.stream" of its turn at
// every client of the session: turn after turn, each client sees the turn's events, then its
// done, and nothing of a turn after its done.
TEST(WSHandlerTest, EveryClientGetsDoneAfterTheTurnsLastEvent) {
  constexpr int kTurns = 20, kChunks = 50;
  LiveStack st;
  std::string key = st.NewSession();
  for (int i = 0; i < kTurns; ++i) {
    st.book->Push([](usecase::testing::ScriptedTurn& t) {
      for (int c = 0; c < kChunks; ++c) t.Chunk("x");
      t.Done();
      return base::Status();
    });
  }
  HubClient a(st.URL("a")), b(st.URL("b")), c(st.URL("c"));
  for (auto [client, id] : {std::pair<HubClient*, std::string>{&b, "b"}, {&c, "c"}}) {
    ASSERT_TRUE(
        client->Send(Req("", "session.ready", {{"root_id", "proj"}, {"session_key", key}})));
    ASSERT_TRUE(WaitBound(st.hub, key, id));
  }
  for (int i = 0; i < kTurns; ++i) {
    std::string id = "t" + std::to_string(i);
    ASSERT_TRUE(a.Send(Req(id, "session.message", Msg(key, "go"))));
    for (HubClient* client : {&a, &b, &c}) ASSERT_TRUE(HasFrame(*client, "session.done", id));
  }
  for (HubClient* client : {&a, &b, &c}) {
    int streams = 0, turn = 0;
    for (const auto& f : client->Frames()) {
      std::string type = S(f.at("type"));
      if (type == "session.stream") ++streams;
      if (type != "session.done") continue;
      EXPECT_EQ(Id(f), "t" + std::to_string(turn));
      EXPECT_EQ(streams, kChunks + 1) << "turn " << turn;  // the chunks and "message_done"
      streams = 0;
      ++turn;
    }
    EXPECT_EQ(turn, kTurns);
    EXPECT_EQ(streams, 0);
  }
}

// suggests ("ok" here, what a turn without a script answers), and every client hears of it.
TEST(WSHandlerTest, NewSessionTakesTheSuggestedTitle) {
  LiveStack st;
  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string first =
      "Please move all three of the session store deletes into one database transaction now";
  ASSERT_TRUE(a.Send(Req("n1", "session.message", Msg("", first))));
  auto named = [](const Frames& fs) {
    for (const auto& f : OfType(fs, "session.meta.updated")) {
      if (S(f.at("payload").at("session").at("name")) == "ok") return true;
    }
    return false;
  };
  EXPECT_TRUE(b.WaitFor(named));
  EXPECT_TRUE(a.WaitFor(named));
  auto meta = OfType(b.Frames(), "session.meta.updated");
  ASSERT_GE(meta.size(), 2u);
  // First the fallback name, cut from the message.
  EXPECT_EQ(S(meta[0].at("payload").at("session").at("name")), first.substr(0, 60) + "...");
}

TEST(WSHandlerTest, MessageToAnExistingSessionReachesTheOtherClients) {
  LiveStack st;
  std::string key = st.NewSession();
  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(b.Send(Req("", "session.ready", {{"root_id", "proj"}, {"session_key", key}})));
  ASSERT_TRUE(WaitBound(st.hub, key, "b"));
  // Without a request id there is no acceptance, but the turn runs.
  ASSERT_TRUE(a.Send(Req("", "session.message", Msg(key, "hi there"))));
  ASSERT_TRUE(HasFrame(a, "session.done"));
  ASSERT_TRUE(HasFrame(b, "session.done"));
  EXPECT_EQ(CountType(a.Frames(), "session.accepted"), 0);
  auto um = OfType(b.Frames(), "session.user_message");
  ASSERT_EQ(um.size(), 1u);
  EXPECT_EQ(S(um[0].at("payload").at("exchange").at("content")), "hi there");
  EXPECT_EQ(CountType(a.Frames(), "session.user_message"), 0);
  EXPECT_GE(CountType(b.Frames(), "session.stream"), 1);
  // The turn's end told the notifier, with the session's name as title.
  auto notes = st.notifier.got();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "session.done");
  EXPECT_EQ(notes[0].root_title, "Project");
  EXPECT_EQ(notes[0].session_title, "New Session");
  EXPECT_TRUE(notes[0].event_id.starts_with("session.done:proj:" + key + ":"));
}

TEST(WSHandlerTest, RejectedRequestsAndTheRetryOfAFailedCreation) {
  LiveStack st;
  HubClient a(st.URL("a"));
  auto m = Msg("", "/plan");
  ASSERT_TRUE(a.Send(Req("x1", "session.message", m)));
  m = Msg("", "hi");
  m["agent"] = "";
  ASSERT_TRUE(a.Send(Req("x2", "session.message", m)));
  ASSERT_TRUE(HasFrame(a, "session.error", "x1"));
  ASSERT_TRUE(HasFrame(a, "session.error", "x2"));
  for (const auto& e : OfType(a.Frames(), "session.error")) {
    EXPECT_EQ(S(e.at("error").at("code")), "invalid_request");
    EXPECT_EQ(S(e.at("error").at("message")), "content, type and agent required");
  }
  // An agent nobody configured is refused before a session is made for it.
  m = Msg("", "hi");
  m["agent"] = "nobody";
  ASSERT_TRUE(a.Send(Req("x3", "session.message", m)));
  ASSERT_TRUE(HasFrame(a, "session.error", "x3"));
  EXPECT_EQ(S(OfType(a.Frames(), "session.error").back().at("error").at("message")),
            "agent not configured: nobody");
  EXPECT_EQ(CountType(a.Frames(), "session.meta.updated"), 0);
  auto listed = st.store->List(base::Background(), session::ListFilter{});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Creation fails for an unknown root; the retry with the same id runs.
  m = Msg("", "hi");
  m["root_id"] = "nope";
  ASSERT_TRUE(a.Send(Req("c1", "session.message", m)));
  ASSERT_TRUE(HasFrame(a, "session.error", "c1"));
  EXPECT_EQ(S(OfType(a.Frames(), "session.error").back().at("error").at("code")),
            "session.create_failed");
  ASSERT_TRUE(a.Send(Req("c1", "session.message", Msg("", "hi"))));
  ASSERT_TRUE(HasFrame(a, "session.done", "c1"));
  EXPECT_EQ(CountType(a.Frames(), "session.accepted"), 1);
}

// A turn "m1" that runs until cancelled, with "m2" and then "m3" (content third) queued behind
// it. Each message is handled on a thread of its own: one is queued before the next is sent.
void StartBlockedTurnWithTwoQueued(LiveStack& st, HubClient& a, const std::string& key,
                                   const std::string& third) {
  auto started = std::make_shared<std::promise<void>>();
  st.book->Push([started](usecase::testing::ScriptedTurn& t) {
    started->set_value();
    return base::Status(base::Unexpected(t.WaitCancel()));
  });
  ASSERT_TRUE(a.Send(Req("m1", "session.message", Msg(key, "first"))));
  started->get_future().wait();
  ASSERT_TRUE(a.Send(Req("m2", "session.message", Msg(key, "second"))));
  ASSERT_TRUE(
      a.WaitFor([](const Frames& f) { return CountType(f, "session.queue.updated") == 1; }));
  ASSERT_TRUE(a.Send(Req("m3", "session.message", Msg(key, third))));
  ASSERT_TRUE(
      a.WaitFor([](const Frames& f) { return CountType(f, "session.queue.updated") == 2; }));
}

// Queueing while a turn runs, the queue requests, and a cancel that freezes the queue until a
// directly started message thaws it.
TEST(WSHandlerTest, QueueCancelFreezeAndThaw) {
  LiveStack st;
  std::string key = st.NewSession();
  HubClient a(st.URL("a"));
  ASSERT_NO_FATAL_FAILURE(StartBlockedTurnWithTwoQueued(st, a, key, "third"));
  auto q = OfType(a.Frames(), "session.queue.updated").back().at("payload");
  ASSERT_EQ(q.at("queue").as_array().size(), 2u);
  EXPECT_EQ(S(q.at("queue").at(0).at("id")), "m2");

  // Edit and remove; bad input is refused.
  ASSERT_TRUE(a.Send(Req("e1", "session.queue.update",
                         {{"root_id", "proj"},
                          {"session_key", key},
                          {"queue_id", "m2"},
                          {"content", " second, edited "}})));
  ASSERT_TRUE(a.Send(
      Req("e2", "session.queue.update",
          {{"root_id", "proj"}, {"session_key", key}, {"queue_id", "m2"}, {"content", "   "}})));
  ASSERT_TRUE(a.Send(Req("e3", "session.queue.remove",
                         {{"root_id", "proj"}, {"session_key", key}, {"queue_id", " m3 "}})));
  ASSERT_TRUE(a.Send(Req("e4", "session.queue.send_now",
                         {{"root_id", "proj"}, {"session_key", key}, {"queue_id", "zz"}})));
  ASSERT_TRUE(HasFrame(a, "session.error", "e4"));
  auto errs = OfType(a.Frames(), "session.error");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(S(errs[0].at("error").at("message")),
            "root_id, session_key, queue_id and content required");
  EXPECT_EQ(S(errs[1].at("error").at("code")), "not_found");
  q = OfType(a.Frames(), "session.queue.updated").back().at("payload");
  ASSERT_EQ(q.at("queue").as_array().size(), 1u);
  EXPECT_EQ(S(q.at("queue").at(0).at("content")), " second, edited ");

  // Cancel: the queue freezes, the turn ends with its done and no error event, nothing starts.
  ASSERT_TRUE(a.Send(Req("k1", "session.cancel", {{"root_id", "proj"}, {"session_key", key}})));
  ASSERT_TRUE(HasFrame(a, "session.done", "m1"));
  q = OfType(a.Frames(), "session.queue.updated").back().at("payload");
  EXPECT_TRUE(q.at("queue_frozen").as_bool());
  for (const auto& s : OfType(a.Frames(), "session.stream")) {
    EXPECT_NE(S(s.at("payload").at("event").at("type")), "error");
  }
  // A message started directly thaws the queue; the queued one runs after it.
  ASSERT_TRUE(a.Send(Req("m4", "session.message", Msg(key, "fourth"))));
  ASSERT_TRUE(HasFrame(a, "session.done", "m2"));
  std::vector<std::string> dones;
  for (const auto& d : OfType(a.Frames(), "session.done")) dones.push_back(Id(d));
  EXPECT_EQ(dones, (std::vector<std::string>{"m1", "m4", "m2"}));
  // The queued message reached its own sender too, marked as queued.
  auto um = OfType(a.Frames(), "session.user_message");
  ASSERT_EQ(um.size(), 1u);
  EXPECT_EQ(S(um[0].at("payload").at("exchange").at("content")), " second, edited ");
}

// "send_now" of a queued message while a turn runs: it moves to the head, the running turn is
// cancelled, and it runs next. A plan message turns the session's plan mode on.
TEST(WSHandlerTest, SendNowAndPlanMessages) {
  LiveStack st;
  std::string key = st.NewSession();
  HubClient a(st.URL("a"));
  ASSERT_NO_FATAL_FAILURE(StartBlockedTurnWithTwoQueued(st, a, key, "/PLAN  third"));
  ASSERT_TRUE(a.Send(Req("s1", "session.queue.send_now",
                         {{"root_id", "proj"}, {"session_key", key}, {"queue_id", "m3"}})));
  ASSERT_TRUE(HasFrame(a, "session.done", "m2"));
  std::vector<std::string> dones;
  for (const auto& d : OfType(a.Frames(), "session.done")) dones.push_back(Id(d));
  EXPECT_EQ(dones, (std::vector<std::string>{"m1", "m3", "m2"}));
  // The plan message went to the agent without its prefix, and switched the session.
  auto live = usecase::testing::AsScripted(st.pool->Get("claude-" + key));
  ASSERT_NE(live, nullptr);
  auto prompts = live->prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("third"), std::string::npos);
  EXPECT_EQ(prompts[1].find("/PLAN"), std::string::npos);
  // (m2 was queued before the switch and carries plan mode off: its turn stores that again.)
  bool plan_meta = false;
  for (const auto& m : OfType(a.Frames(), "session.meta.updated")) {
    plan_meta |= m.at("payload").at("session").at("plan_mode").as_bool();
  }
  EXPECT_TRUE(plan_meta);
}

TEST(WSHandlerTest, ReadyReplaysFromACursor) {
  LiveStack st;
  std::string key = st.NewSession();
  agent::testing::Gate gate;
  st.book->Push([&](usecase::testing::ScriptedTurn& t) {
    t.Chunk("one");
    t.Chunk("two");
    t.Chunk("three");
    gate.Wait();
    t.Done();
    return base::Status();
  });
  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.Send(Req("m1", "session.message", Msg(key, "go"))));
  ASSERT_TRUE(a.WaitFor([](const Frames& f) { return CountType(f, "session.stream") == 3; }));
  auto first = OfType(a.Frames(), "session.stream")[0];
  std::string cursor = S(first.at("payload").at("event").at("event_cursor"));
  HubClient b(st.URL("b"));
  ASSERT_TRUE(b.Send(Req("", "session.ready",
                         {{"root_id", "proj"}, {"session_key", key}, {"event_cursor", cursor}})));
  ASSERT_TRUE(b.WaitFor([](const Frames& f) { return CountType(f, "session.stream") == 2; }));
  gate.Open();
  ASSERT_TRUE(HasFrame(b, "session.done", "m1"));
  auto got = OfType(b.Frames(), "session.stream");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(S(got[0].at("payload").at("event").at("data").at("content")), "two");
  EXPECT_EQ(S(got[1].at("payload").at("event").at("data").at("content")), "three");
}

// A client that attaches while the reply streams gets every event once and in order: what the
// replay sends, then the live rest, with nothing sent live ahead of the replay.
TEST(WSHandlerTest, ReadyDuringAStreamingReplyGetsEveryEventOnceInOrder) {
  LiveStack st;
  std::string key = st.NewSession();
  const int kChunks = 3000;
  // The turn ends only once the late client has joined: a ready that came after the end would
  // find no reply in progress.
  agent::testing::Gate end;
  st.book->Push([&](usecase::testing::ScriptedTurn& t) {
    for (int i = 1; i <= kChunks; ++i) t.Chunk(std::to_string(i));
    end.Wait();
    t.Done();
    return base::Status();
  });
  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Send(Req("m1", "session.message", Msg(key, "go"))));
  ASSERT_TRUE(a.WaitFor([](const Frames& f) { return CountType(f, "session.stream") >= 200; }));
  ASSERT_TRUE(b.Send(Req("", "session.ready", {{"root_id", "proj"}, {"session_key", key}})));
  ASSERT_TRUE(b.WaitFor([](const Frames& f) { return CountType(f, "session.stream") >= 1; }));
  end.Open();
  ASSERT_TRUE(HasFrame(b, "session.done", "m1"));
  std::vector<int> seqs;
  for (const auto& f : OfType(b.Frames(), "session.stream")) {
    std::string cursor = S(f.at("payload").at("event").at("event_cursor"));
    seqs.push_back(std::stoi(cursor.substr(cursor.find(':') + 1)));
  }
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "frame " << i;
  EXPECT_EQ(seqs.front(), 1);
}

// A client that joins a long reply midway gets the whole of it, chunk by chunk and once: the
// log's text, gone to a file past a few megabytes, then the rest live; the stored reply is the
// same text.
TEST(WSHandlerTest, AClientJoiningALongReplyGetsAllOfIt) {
  LiveStack st;
  std::string key = st.NewSession();
  agent::testing::Gate gate;
  constexpr int kBefore = 150, kAfter = 50;  // chunks of 64 KiB: over 9 MB before the join
  auto piece = [](int i) { return std::string(64 << 10, static_cast<char>('a' + i % 26)); };
  st.book->Push([&](usecase::testing::ScriptedTurn& t) {
    for (int i = 0; i < kBefore; ++i) t.Chunk(piece(i));
    gate.Wait();
    for (int i = kBefore; i < kBefore + kAfter; ++i) t.Chunk(piece(i));
    t.Done();
    return base::Status();
  });
  std::string reply;
  for (int i = 0; i < kBefore + kAfter; ++i) reply += piece(i);
  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.Send(Req("m1", "session.message", Msg(key, "go"))));
  // The first chunks are all logged once the other client has them live.
  ASSERT_TRUE(a.WaitFor([](const Frames& f) { return CountType(f, "session.stream") >= kBefore; }));
  ASSERT_TRUE(b.Send(Req("", "session.ready", {{"root_id", "proj"}, {"session_key", key}})));
  ASSERT_TRUE(b.WaitFor([](const Frames& f) { return CountType(f, "session.stream") >= kBefore; }));
  gate.Open();
  ASSERT_TRUE(HasFrame(b, "session.done", "m1"));
  std::string text;
  std::vector<int> seqs;
  for (const auto& f : OfType(b.Frames(), "session.stream")) {
    const auto& ev = f.at("payload").at("event");
    std::string cursor = S(ev.at("event_cursor"));
    seqs.push_back(std::stoi(cursor.substr(cursor.find(':') + 1)));
    if (S(ev.at("type")) == "message_chunk") text += S(ev.at("data").at("content"));
  }
  EXPECT_EQ(text.size(), reply.size());
  EXPECT_TRUE(text == reply);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), 1);
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "frame " << i;
  auto stored = st.store->Get(base::Background(), key);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE((*stored)->exchanges.empty());
  EXPECT_NE((*stored)->exchanges.back().content_in_log, nullptr);
  EXPECT_TRUE(session::ContentEquals((*stored)->exchanges.back(), reply));
}

TEST(WSHandlerTest, PlanModeAndAnswers) {
  LiveStack st;
  std::string key = st.NewSession();
  HubClient a(st.URL("a")), other(st.URL("o"));
  ASSERT_TRUE(a.Send(Req("", "session.plan_mode.set",
                         {{"root_id", "proj"}, {"session_key", key}, {"enabled", "yes"}})));
  ASSERT_TRUE(HasFrame(a, "session.done"));
  auto acc = OfType(a.Frames(), "session.accepted");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(S(acc[0].at("payload").at("request_id")), "");
  ASSERT_TRUE(HasFrame(other, "session.meta.updated"));
  EXPECT_TRUE(OfType(other.Frames(), "session.meta.updated")[0]
                  .at("payload")
                  .at("session")
                  .at("plan_mode")
                  .as_bool());
  EXPECT_EQ(CountType(other.Frames(), "session.done"), 0);
  EXPECT_TRUE((*st.store->Get(base::Background(), key))->plan_mode);

  ASSERT_TRUE(a.Send(Req("q1", "session.plan_mode.set", {{"root_id", "proj"}})));
  ASSERT_TRUE(a.Send(
      Req("q2", "session.plan_mode.set", {{"root_id", "proj"}, {"session_key", "missing"}})));
  ASSERT_TRUE(a.Send(Req("q3", "session.answer_question",
                         {{"root_id", "proj"},
                          {"session_key", key},
                          {"tool_use_id", "t1"},
                          {"answers", boost::json::array{"a"}}})));
  ASSERT_TRUE(HasFrame(a, "session.error", "q3"));
  std::map<std::string, std::string> codes;
  for (const auto& e : OfType(a.Frames(), "session.error")) {
    codes[Id(e)] = S(e.at("error").at("code")) + ": " + S(e.at("error").at("message"));
  }
  EXPECT_EQ(codes["q1"], "invalid_request: root_id and session_key required");
  EXPECT_EQ(codes["q2"].substr(0, 25), "session.plan_mode_failed:");
  EXPECT_EQ(codes["q3"], "invalid_request: answers required");
}

TEST(WSHandlerTest, AnswerReachesTheAgentsQuestion) {
  LiveStack st;
  std::string key = st.NewSession();
  agent::testing::Gate asked, answered;
  st.book->Push([&](usecase::testing::ScriptedTurn& t) {
    t.Emit("tool_call",
           agent::types::ToolCall{.call_id = "t1", .title = "Ask", .kind = "ask_user"});
    asked.Open();
    answered.Wait();
    t.Done();
    return base::Status();
  });
  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.Send(Req("m1", "session.message", Msg(key, "go"))));
  ASSERT_TRUE(asked.Wait());
  ASSERT_TRUE(a.Send(Req("a1", "session.answer_question",
                         {{"root_id", "proj"},
                          {"session_key", key},
                          {"tool_use_id", "t1"},
                          {"answers", {{" Which? ", boost::json::array{"x", " y "}}}}})));
  ASSERT_TRUE(HasFrame(a, "session.answer_question.accepted", "a1"));
  answered.Open();
  ASSERT_TRUE(HasFrame(a, "session.done", "m1"));
  auto acc = OfType(a.Frames(), "session.answer_question.accepted")[0];
  EXPECT_EQ(base::json::Write(acc.at("payload")),
            R"({"root_id":"proj","session_key":")" + key + R"(","tool_use_id":"t1"})");
  auto live = usecase::testing::AsScripted(st.pool->Get("claude-" + key));
  ASSERT_NE(live, nullptr);
  auto answers = live->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answers, (std::map<std::string, std::string>{{"Which?", "x, y"}}));
  // The question also went out as a notification.
  bool noted = false;
  for (const auto& n : st.notifier.got()) noted |= n.kind == "session.ask_user";
  EXPECT_TRUE(noted);
}

TEST(WSHandlerTest, EncryptedConnections) {
  e2ee::Manager mgr({.enabled = true, .node_id = "n", .pairing_secret = "secret"});
  std::string key(32, 'k');
  ASSERT_TRUE(mgr.OpenSessionForClient("paired", key));
  LiveStack st({}, &mgr);
  auto refused = [&](const std::string& url) {
    auto r = net::DialWebSocket(base::Background(), url);
    if (r) return std::string("upgraded");
    auto* he = base::As<net::HandshakeError>(r.error());
    if (he == nullptr) return r.error().Message();
    return std::to_string(he->response().status) + " " + he->response().body;
  };
  EXPECT_EQ(refused(st.URL("paired")), "401 {\"error\":\"e2ee_proof_required\"}\n");
  std::string ts = base::Time::Now().Format();
  std::string proof = e2ee::BuildRequestProof(key, "GET", "/ws?client_id=paired", ts, "paired");
  std::string signed_url = st.URL("paired") + "&e2ee_ts=" + net::QueryEscape(ts) +
                           "&e2ee_proof=" + net::QueryEscape(proof);
  // The proof covers every other query parameter.
  EXPECT_EQ(refused(signed_url + "&extra=1"), "401 {\"error\":\"e2ee_proof_invalid\"}\n");
  EXPECT_EQ(refused(st.URL("stranger") + "&e2ee_ts=" + net::QueryEscape(ts) +
                    "&e2ee_proof=" + net::QueryEscape(proof)),
            "401 {\"error\":\"e2ee_session_missing\"}\n");

  HubClient c(signed_url);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(std::string_view("[1]")));
  ASSERT_TRUE(c.Send(Req("plain", "ping", {})));
  auto env = e2ee::EncryptJSON(key, Req("p1", "ping", {}));
  ASSERT_TRUE(env.has_value());
  ASSERT_TRUE(c.Send(e2ee::EncodeEnvelope(*env)));
  ASSERT_TRUE(c.WaitFor([](const Frames& f) { return f.size() == 3; }));
  Frames fs = c.Frames();
  EXPECT_EQ(base::json::Write(fs[0]),
            R"({"type":"e2ee.error","payload":{"code":"e2ee_session_missing"}})");
  EXPECT_EQ(base::json::Write(fs[1]),
            R"({"type":"e2ee.error","payload":{"code":"e2ee_proof_invalid"}})");
  e2ee::CipherEnvelope got;
  ASSERT_TRUE(e2ee::FromJson(fs[2], &got));
  auto plain = e2ee::DecryptBytes(key, got);
  ASSERT_TRUE(plain.has_value());
  auto pong = base::json::Parse(*plain);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(S(pong->at("type")), "pong");
  EXPECT_EQ(S(pong->at("id")), "p1");
  // The handshake opens a channel that carries commands: unlike a read, its proof is good once.
  EXPECT_EQ(refused(signed_url), "401 {\"error\":\"e2ee_proof_invalid\"}\n");
}

// A plain request to an ordinary route of the stack's server.
int ProbeStatus(int port) {
  net::testing::RawConn raw(port);
  if (!raw.Send("GET /api/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return 0;
  return net::testing::StatusOf(raw.ReadResponse());
}

std::string UpgradeRequest(const std::string& client_id) {
  return "GET /ws?client_id=" + client_id +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Idle connections hold no thread: with 3,000 of them open an ordinary request is still
// served, the process runs a few dozen threads, and once they close the hub forgets them all.
TEST(WSConnectionsTest, ThousandsOfIdleSocketsLeaveTheAPIAnswering) {
  constexpr int kSockets = 3000;
  // Both ends of every connection live in this process.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 2 * kSockets + 512;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max < want) GTEST_SKIP() << "open file limit " << lim.rlim_max << " too low";
    rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  {
    LiveStack st;
    std::vector<std::unique_ptr<testing::StalledClient>> idle;
    for (int i = 0; i < kSockets; ++i) {
      idle.push_back(
          std::make_unique<testing::StalledClient>(st.port(), "idle-" + std::to_string(i)));
      ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
    }
    EXPECT_TRUE(testutil::Eventually([&] { return st.hub.GetAllClientIDs().size() == kSockets; }));
    EXPECT_EQ(ProbeStatus(st.port()), 200);
    HubClient live(st.URL("live"));
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live.Send(Req("p", "ping", {})));
    EXPECT_TRUE(HasFrame(live, "pong", "p"));
    EXPECT_LT(testutil::ProcStatusField(0, "Threads"), 300);

    // Their ends free what they held.
    idle.clear();
    EXPECT_TRUE(testutil::Eventually([&] { return st.hub.GetAllClientIDs().size() == 1; }));
  }
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The bounds refuse with 429 before the upgrade: a peer past its bound, and a client id whose
// superseded connection is still closing; a connection that ends gives its place back.
TEST(WSConnectionsTest, BoundsRefuseAndAClosedConnectionFreesItsPlace) {
  LiveStack st(
      {.control_write_timeout = 60s, .max_conns_per_client = 2, .max_conns_per_loopback_peer = 3});
  auto refused = [&](const std::string& id) {
    net::testing::RawConn raw(st.port());
    if (!raw.Send(UpgradeRequest(id))) return false;
    std::string resp = raw.ReadResponse();
    return net::testing::StatusOf(resp) == 429 &&
           net::testing::BodyOf(resp) == "too many connections\n";
  };
  // The peer: three connections, the fourth refused whatever its id.
  auto a = std::make_unique<HubClient>(st.URL("a"));
  HubClient b(st.URL("b"));
  auto c = std::make_unique<HubClient>(st.URL("c"));
  ASSERT_TRUE(a->ok() && b.ok() && c->ok());
  EXPECT_TRUE(refused("d"));
  c.reset();
  a.reset();
  ASSERT_TRUE(testutil::Eventually([&] { return st.hub.GetAllClientIDs().size() == 1; }));

  // The client id: a connection that does not read, with a large frame on the wire, cannot take
  // the close frame of its supersession and stays until it is given up.
  testing::StalledClient first(st.port(), "x", 4096);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(testutil::Eventually([&] { return st.hub.GetAllClientIDs().size() == 2; }));
  st.hub.SendToClient(
      "x", {.type = "big", .payload = MakeJson(boost::json::string(std::string(8 << 20, 'z')))});
  ASSERT_TRUE(testutil::Eventually([&] { return first.Unread() > 0; }));
  testing::StalledClient second(st.port(), "x");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(refused("x"));
}

// Messages of one connection are handled one after another in the order sent.
TEST(WSConnectionsTest, MessagesOfOneConnectionAreHandledInOrder) {
  LiveStack st;
  HubClient c(st.URL("a"));
  ASSERT_TRUE(c.ok());
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(c.Send(Req("m" + std::to_string(i), i % 3 == 0 ? "no.such" : "ping", {})));
  }
  ASSERT_TRUE(c.WaitFor([](const Frames& fs) { return fs.size() >= static_cast<size_t>(kN); }));
  Frames frames = c.Frames();
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(Id(frames[i]), "m" + std::to_string(i));
    EXPECT_EQ(frames[i].at("type").as_string(), i % 3 == 0 ? "session.error" : "pong");
  }
}

}  // namespace
}  // namespace velnor::api
