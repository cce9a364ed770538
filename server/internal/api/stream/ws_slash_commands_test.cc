// "session.slash_command.run" through real WebSocket connections against scripted Codex sessions:
// the output goes to the requester alone and ends with one done frame, bad requests are refused,
// a repeated request runs once, and a failed or cancelled run ends with an error event.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/json.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "server/internal/api/stream/session_turns.h"

namespace velnor::api {
namespace {

using testing::CountType;
using testing::HubClient;
using testing::LiveStack;
using testing::S;
using Frames = std::vector<boost::json::value>;
using usecase::testing::ScriptedTurn;

// Drives slash commands end to end: a client sends a run request over a WebSocket, a scripted turn
// plays the agent, and the frames that come back are compared in order. A script is pushed before
// the request that consumes it. The request builder, the frame filter and the wait for the done
// frame are tied together by the request id, which also gives the session key: "s1" runs as
// "transient-s1". Stream frames are compared after a wait for the closing frame has succeeded, so
// the checks do not race with the run.
boost::json::value SlashRun(std::string id, boost::json::object payload) {
  boost::json::object o{{"type", "session.slash_command.run"}, {"payload", std::move(payload)}};
  if (!id.empty()) o["id"] = id;
  return o;
}

// The slash-command frames of the request, in arrival order.
Frames Of(const Frames& frames, std::string_view request_id) {
  Frames out;
  for (const auto& f : frames) {
    const auto& type = f.at("type").as_string();
    // The accepted frame lacks the slash-command prefix and is let through by name. A
    // "session.error" frame is dropped here, so the test of refusals reads the unfiltered frames
    // instead.
    if (!type.starts_with("session.slash_command.") && type != "session.accepted") continue;
    const auto* id = f.as_object().if_contains("id");
    // Frames may come without an id; if_contains gives null for those, where at() would throw.
    if (id != nullptr && S(*id) == request_id) out.push_back(f);
  }
  return out;
}

// Filters the collected frames anew at each look, so a done frame that arrived before this call
// still counts. Callers assert the result, as the comparisons after it need the complete run.
bool DoneFor(HubClient& c, std::string_view request_id) {
  return c.WaitFor([&](const Frames& fs) {
    for (const auto& f : Of(fs, request_id)) {
      if (f.at("type").as_string() == "session.slash_command.done") return true;
    }
    return false;
  });
}

TEST(WSSlashCommandTest, StatusStreamsToTheRequesterAloneAndRunsOnce) {
  LiveStack st;
  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  // The script accounts for the two stream frames expected below. The accepted and done frames
  // around them are not its work.
  st.book->Push([](ScriptedTurn& t) -> base::Status {
    t.Chunk("5h limit: 12% used");
    t.Done();
    return {};
  });
  // Spaces, the slash and upper case are all in the input on purpose: " /STATUS " has to come out
  // as "status" in the payloads and as "/status" in the agent's prompt.
  ASSERT_TRUE(
      a.Send(SlashRun("s1", {{"root_id", "proj"}, {"agent", "codex"}, {"command", " /STATUS "}})));
  ASSERT_TRUE(DoneFor(a, "s1"));

  Frames got = Of(a.Frames(), "s1");
  std::vector<std::string> shape;
  for (const auto& f : got) {
    std::string t(f.at("type").as_string());
    // Stream frames share one type, so the inner event type is appended to tell the chunk from the
    // end of the message.
    if (t == "session.slash_command.stream") t += ":" + S(f.at("payload").at("event").at("type"));
    shape.push_back(t);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "session.accepted", "session.slash_command.stream:message_chunk",
                       "session.slash_command.stream:message_done", "session.slash_command.done"}));
  // Comparing the written JSON pins the order of the fields as well as their values.
  EXPECT_EQ(base::json::Write(got[0].at("payload")),
            R"({"request_id":"s1","root_id":"proj","session_key":"transient-s1"})");
  const auto& chunk = got[1].at("payload");
  EXPECT_EQ(S(chunk.at("session_key")), "transient-s1");
  EXPECT_EQ(S(chunk.at("command")), "status");
  EXPECT_EQ(S(chunk.at("request_id")), "s1");
  EXPECT_EQ(S(chunk.at("event").at("data").at("content")), "5h limit: 12% used");
  EXPECT_EQ(base::json::Write(got[3].at("payload")),
            R"({"root_id":"proj","session_key":"transient-s1","command":"status",)"
            R"("request_id":"s1"})");
  // The pool key is the agent's name joined to the session key. The pointer is kept so that the
  // same agent session can be checked for a second prompt after the repeat.
  auto live = usecase::testing::AsScripted(st.pool->Get("codex-transient-s1"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->prompts(), std::vector<std::string>{"/status"});
  // The run must leave no stored session behind, so the list without a filter has to be empty.
  auto listed = st.store->List(base::Background(), session::ListFilter{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // The same request id again: accepted, nothing run.
  ASSERT_TRUE(
      a.Send(SlashRun("s1", {{"root_id", "proj"}, {"agent", "codex"}, {"command", "status"}})));
  // The repeat ends with its accepted frame (a run would send more after it).
  ASSERT_TRUE(a.WaitFor([](const Frames& fs) { return CountType(fs, "session.accepted") == 2; }));
  EXPECT_EQ(CountType(a.Frames(), "session.slash_command.done"), 1);
  EXPECT_EQ(live->prompts().size(), 1u);
  EXPECT_EQ(CountType(b.Frames(), "session.slash_command.stream"), 0);
}

TEST(WSSlashCommandTest, BadRequestsAreRefused) {
  LiveStack st;
  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.ok());
  // The command " / " has nothing left once the spaces and slash are gone, so it is refused as
  // missing and not as unsupported.
  ASSERT_TRUE(
      a.Send(SlashRun("e1", {{"root_id", "proj"}, {"agent", "codex"}, {"command", " / "}})));
  // Agent names are matched with case, unlike commands: "Codex" is refused where "/STATUS" was
  // accepted.
  ASSERT_TRUE(
      a.Send(SlashRun("e2", {{"root_id", "proj"}, {"agent", "Codex"}, {"command", "status"}})));
  ASSERT_TRUE(
      a.Send(SlashRun("e3", {{"root_id", "proj"}, {"agent", "codex"}, {"command", "compact"}})));
  ASSERT_TRUE(a.WaitFor([](const Frames& fs) { return CountType(fs, "session.error") == 3; }));
  std::vector<std::string> codes;
  for (const auto& f : a.Frames()) {
    if (f.at("type").as_string() != "session.error") continue;
    codes.push_back(S(f.at("id")) + " " + S(f.at("error").at("code")) + ": " +
                    S(f.at("error").at("message")));
  }
  std::sort(codes.begin(), codes.end());  // each request runs on a thread of its own
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "e1 invalid_request: root_id, agent and command required",
                       "e2 unsupported_slash_command: only codex /status and /login are supported",
                       "e3 unsupported_slash_command: only codex /status and /login are supported",
                   }));
}

TEST(WSSlashCommandTest, FailedAndCancelledRunsEndWithAnErrorEvent) {
  LiveStack st;
  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.ok());
  // The error text is itself a JSON object, and it must become the event's data directly, not a
  // string nested under "message".
  st.book->Push([](ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError(R"({"message":"quota gone"})"));
  });
  ASSERT_TRUE(
      a.Send(SlashRun("f1", {{"root_id", "proj"}, {"agent", "codex"}, {"command", "status"}})));
  ASSERT_TRUE(DoneFor(a, "f1"));
  Frames got = Of(a.Frames(), "f1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(base::json::Write(got[1].at("payload").at("event")),
            R"({"type":"error","data":{"message":"quota gone"}})");

  // The gate opens after the notice is emitted, so the checks and the cancel below meet a turn
  // that is in progress. The script then blocks until cancelled and returns that error as its
  // result.
  auto started = std::make_shared<agent::testing::Gate>();
  st.book->Push([started](ScriptedTurn& t) -> base::Status {
    t.Emit("login_notice", agent::types::LoginNotice{.status = "running", .user_code = "AB-12"});
    started->Open();
    return base::Unexpected(t.WaitCancel());
  });
  ASSERT_TRUE(
      a.Send(SlashRun("l1", {{"root_id", "proj"}, {"agent", "codex"}, {"command", "login"}})));
  ASSERT_TRUE(started->Wait());
  // The owner of the turns holds the key while the command runs, and gives it back after.
  EXPECT_TRUE(st.handler->turns().Running("proj", "transient-l1"));
  EXPECT_TRUE(st.handler->turns().ListReplying().empty());  // a command is no reply
  // The cancel names the session by its key, which the client can work out from its own request
  // id.
  ASSERT_TRUE(a.Send(
      boost::json::object{{"type", "session.cancel"},
                          {"payload", {{"root_id", "proj"}, {"session_key", "transient-l1"}}}}));
  ASSERT_TRUE(DoneFor(a, "l1"));
  got = Of(a.Frames(), "l1");
  // Accepted, the login notice, the error and done: what was streamed before the cancel is kept.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(S(got[1].at("payload").at("event").at("data").at("userCode")), "AB-12");
  EXPECT_EQ(base::json::Write(got[2].at("payload").at("event")),
            R"({"type":"error","data":{"message":"turn canceled"}})");
  // Nothing waits between the done frame and this check, so the key must be given back before that
  // frame is sent.
  EXPECT_FALSE(st.handler->turns().Running("proj", "transient-l1"));
}

}  // namespace
}  // namespace velnor::api
