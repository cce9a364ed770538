// Child sessions through real WebSocket connections: a Codex receiver thread's turns that come
// after its parent's turn ended still reach the clients bound to the child, live.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"

namespace velnor::api {
namespace {

namespace types = agent::types;
using agent::testing::Gate;
using testing::HubClient;
using testing::LiveStack;
using testing::S;
using usecase::testing::ScriptedTurn;
using Frames = std::vector<boost::json::value>;

boost::json::value SubsessionReq(std::string id, std::string type, boost::json::object payload) {
  boost::json::object o{{"type", type}, {"payload", std::move(payload)}};
  if (!id.empty()) o["id"] = id;
  return o;
}

std::string FrameID(const boost::json::value& f) {
  auto* id = f.as_object().if_contains("id");
  return id ? S(*id) : "";
}

std::string Type(const boost::json::value& f) { return S(f.at("type")); }

std::string KeyOf(const boost::json::value& f) {
  const auto* k = f.at("payload").as_object().if_contains("session_key");
  return k != nullptr ? S(*k) : "";
}

// The child's first turn runs inside the parent's; its second starts only after the parent's
// "session.done". A client bound to the child then gets that turn's events and one completion.
TEST(WSSubSessionTest, ReceiverThreadTurnsAfterTheParentsEndReachTheChildsClients) {
  LiveStack st;
  auto parent =
      st.store->Create(base::Background(), session::CreateInput{.type = "chat", .agent = "codex"});
  ASSERT_TRUE(parent.has_value());
  const std::string pkey = (*parent)->key;
  auto first_done = std::make_shared<Gate>();
  auto parent_over = std::make_shared<Gate>();
  st.threads->Set("recv-1", [first_done, parent_over](ScriptedTurn& t) -> base::Status {
    t.Chunk("one");
    t.Done();
    first_done->Open();
    if (!parent_over->Wait()) return base::Unexpected(base::NewError("parent never ended"));
    t.Chunk("two");
    t.Emit(std::string(types::kEventToolCall),
           types::ToolCall{.call_id = "r2", .title = "Read", .status = "running", .kind = "read"});
    t.Chunk("three");
    t.Done();
    return {};
  });
  st.book->Push([first_done](ScriptedTurn& t) -> base::Status {
    t.Emit(std::string(types::kEventToolCall), testing::ReceiverThreadCall("collab-1", "recv-1"));
    if (!first_done->Wait()) return base::Unexpected(base::NewError("child never spoke"));
    t.Chunk("spawned");
    t.Done();
    return {};
  });

  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.Send(SubsessionReq("m1", "session.message",
                                   {{"root_id", "proj"},
                                    {"session_key", pkey},
                                    {"content", "spawn one"},
                                    {"type", "chat"},
                                    {"agent", "codex"}})));
  std::string child;
  ASSERT_TRUE(b.WaitFor([&](const Frames& fs) {
    for (const auto& f : fs) {
      if (Type(f) != "session.meta.updated" || !f.at("payload").is_object()) continue;
      const auto& s = f.at("payload").at("session");
      if (S(s.at("parent_session_key")) == pkey) child = S(s.at("key"));
    }
    return !child.empty();
  }));
  ASSERT_TRUE(a.WaitFor([](const Frames& fs) {
    for (const auto& f : fs) {
      if (Type(f) == "session.done" && FrameID(f) == "m1") return true;
    }
    return false;
  }));

  // Bound to the child once its first turn is over: nothing of that turn is pending to replay,
  // and only the replay's note that the session is done (flagged "replay") may come of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (st.hub.IsSessionReplying(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(st.hub.IsSessionReplying(child));
  ASSERT_TRUE(
      b.Send(SubsessionReq("", "session.ready", {{"root_id", "proj"}, {"session_key", child}})));
  while (st.hub.GetSessionClientIDs(child, false).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(st.hub.GetSessionClientIDs(child, false).empty());
  const size_t mark = b.Frames().size();
  parent_over->Open();

  auto child_frames = [&](const Frames& all) {
    Frames out;
    for (size_t i = mark; i < all.size(); ++i) {
      const auto* replay = all[i].at("payload").as_object().if_contains("replay");
      if (KeyOf(all[i]) == child && replay == nullptr) out.push_back(all[i]);
    }
    return out;
  };
  ASSERT_TRUE(b.WaitFor([&](const Frames& fs) {
    for (const auto& f : child_frames(fs)) {
      if (Type(f) == "session.done") return true;
    }
    return false;
  }));
  ASSERT_TRUE(usecase::WaitSubagentSubscriptions(base::Background()));

  std::vector<std::string> shape;
  for (const auto& f : child_frames(b.Frames())) {
    std::string t = Type(f);
    if (t == "session.stream") {
      const auto& ev = f.at("payload").at("event");
      t = S(ev.at("type"));
      if (t == "message_chunk") t += ":" + S(ev.at("data").at("content"));
    } else if (t == "session.done") {
      t += ":" + FrameID(f);
    }
    shape.push_back(t);
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{"message_chunk:two", "tool_call", "message_chunk:three",
                                      "message_done", "session.done:"}));
  // The parent's client is not bound to the child and hears nothing of its later turn.
  for (const auto& f : a.Frames()) {
    EXPECT_FALSE(KeyOf(f) == child && Type(f) != "session.meta.updated") << Type(f);
  }
  // The turn was also stored, and the child is no longer replying.
  auto stored = st.store->Get(base::Background(), child);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ((*stored)->exchanges.size(), 2u);
  EXPECT_EQ((*stored)->exchanges[1].content, "two\n\nthree");
  EXPECT_FALSE(st.hub.IsSessionReplying(child));
}

}  // namespace
}  // namespace velnor::api
