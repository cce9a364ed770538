// The session fan-out: what reaches the clients and the notifier for each operation.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"

namespace velnor::api {
namespace {

namespace types = agent::types;
using testing::CountType;
using testing::HubClient;
using testing::HubServer;
using testing::LiveStack;
using testing::S;
using Frames = std::vector<boost::json::value>;

// A stack whose hub also serves plain bound clients.
class FanoutTest : public ::testing::Test {
 protected:
  // The session is made first because its key is needed for the binding, and the client's id "c"
  // is the one bound to that key, so frames sent for the session arrive at client_.
  void SetUp() override {
    key_ = st_.NewSession("Named");
    client_ = std::make_unique<HubClient>(server_, "c");
    st_.hub.BindSessionClient(key_, "c");
  }
  SessionFanout& F() { return st_.handler->fanout(); }
  // Returns every frame received so far, not only those of the type, and n counts from the start
  // of the test. After a timeout the expectation fails but the frames are still returned.
  Frames WaitFrames(const std::string& type, int n) {
    EXPECT_TRUE(client_->WaitFor([&](const Frames& f) { return CountType(f, type) >= n; })) << type;
    return client_->Frames();
  }
  // A failed ASSERT here leaves only this helper; the test that called it runs on.
  void AddExchange(const std::string& role, const std::string& content) {
    ASSERT_TRUE(
        st_.store->AddExchangeForAgent(base::Background(), key_, {.role = role, .content = content})
            .has_value());
  }

  // server_ holds a pointer to st_.hub, so st_ has to stay declared before it; members are
  // destroyed in reverse, which ends the client first, then the server, then the stack.
  LiveStack st_;
  HubServer server_{&st_.hub};
  std::string key_;
  std::unique_ptr<HubClient> client_;
};

TEST_F(FanoutTest, SummaryTakesTheLastReplyStoredAsAgent) {
  EXPECT_EQ(F().SessionSummary("proj", key_), "");
  AddExchange("user", "question");
  AddExchange("agent", "  first answer ");
  AddExchange("user", "again");
  // The role counts as the agent's despite its spaces. The text is 703 characters long, so the
  // summary keeps the last 600, which are 597 x and "END", behind "...".
  AddExchange(" agent ", std::string(700, 'x') + "END");
  std::string sum = F().SessionSummary("proj", key_);
  EXPECT_EQ(sum, "..." + std::string(597, 'x') + "END");
  AddExchange("assistant", "older style");
  EXPECT_EQ(F().SessionSummary("proj", key_), "older style");
  EXPECT_EQ(F().SessionTitle("proj", key_), "Named");
  EXPECT_EQ(F().SessionTitle("nope", key_), "");
  EXPECT_EQ(F().RootTitle("proj"), "Project");
  // A root without a title of its own falls back to its trimmed id.
  EXPECT_EQ(F().RootTitle(" other "), "other");

  // A scheduled run with no result of its own takes the last reply.
  F().BroadcastScheduledTaskDone("proj", "t1", "Nightly", key_, "  ");
  F().BroadcastScheduledTaskFailed("proj", "t1", "Nightly", key_, "boom");
  auto got = st_.notifier.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "scheduled.done");
  EXPECT_EQ(got[0].summary, "older style");
  EXPECT_TRUE(got[0].event_id.starts_with("scheduled:proj:t1:"));
  EXPECT_EQ(got[1].kind, "scheduled.failed");
  EXPECT_EQ(got[1].error_text, "boom");
}

TEST_F(FanoutTest, DoneNotifiesClearsAndSchedules) {
  // A scheduled run's done is announced by the scheduler itself, not here.
  F().BroadcastSessionDone("proj", key_, "scheduled:t9");
  auto fs = WaitFrames("session.done", 1);
  EXPECT_EQ(S(fs.back().at("id")), "scheduled:t9");
  EXPECT_TRUE(st_.notifier.got().empty());
  // Not pending, no request id: the event id ends with the zero time; the title is the name.
  F().BroadcastSessionDone("proj", key_, " ");
  // The count includes the scheduled done above, so the second frame is the one for this call.
  WaitFrames("session.done", 2);
  auto got = st_.notifier.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id, "session.done:proj:" + key_ + ":0001-01-01T00:00:00Z");
  EXPECT_EQ(got[0].session_title, "Named");
  EXPECT_EQ(got[0].root_title, "Project");
  // Pending: the pending state's title and summary, and its time in the event id.
  st_.hub.SetPendingReply("proj", key_, "Pending title");
  st_.hub.BroadcastSessionStream(
      "proj", key_,
      StreamEvent{"message_chunk", MakeJson(boost::json::object{{"content", "the reply"}}), ""});
  // The snapshot has to be taken before the done, which ends the pending reply whose time the
  // event id is compared with.
  auto snap = st_.hub.PendingSessionSnapshot(key_);
  F().BroadcastSessionDone("proj", key_, "");
  // Read without waiting for a frame, so this relies on the notifier being told before
  // BroadcastSessionDone returns.
  got = st_.notifier.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].session_title, "Pending title");
  EXPECT_EQ(got[1].summary, "the reply");
  EXPECT_EQ(got[1].event_id, "session.done:proj:" + key_ + ":" + snap.updated_at.Format());
  EXPECT_FALSE(st_.hub.IsSessionReplying(key_));
  auto calls = st_.live.calls();
  // Each of the three dones schedules once, the one of the scheduled run included, though that one
  // notified nobody.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "schedule:proj"), 3);
}

TEST_F(FanoutTest, UpdatesErrorsAndAskUser) {
  // Events without a stream form change nothing.
  F().BroadcastSessionUpdate("proj", key_, {.type = "user_message_chunk", .data = {}});
  types::ToolCall ask{.call_id = "q1", .title = "Ask", .kind = "ask_user"};
  // The blank first item is passed over, and the second supplies the summary although its type is
  // "diff".
  ask.content = {{.type = "text", .text = "  "}, {.type = "diff", .text = " Pick one "}};
  F().BroadcastSessionUpdate("proj", key_, {.type = "tool_call", .data = ask});
  // A tool call of another kind is streamed like the first but must not notify, hence the single
  // notification below.
  F().BroadcastSessionUpdate(
      "proj", key_, {.type = "tool_call", .data = types::ToolCall{.call_id = "r", .kind = "read"}});
  F().BroadcastSessionError("proj", key_, R"({"message":" rate limited "})");
  F().BroadcastSessionError("proj", key_, "  ");
  auto fs = WaitFrames("session.stream", 4);
  // Two tool calls and two errors make four frames. The wait accepts more than four, so the exact
  // count is checked apart from it.
  ASSERT_EQ(CountType(fs, "session.stream"), 4);
  EXPECT_EQ(S(fs[0].at("payload").at("event").at("type")), "tool_call");
  EXPECT_EQ(S(fs[2].at("payload").at("event").at("data").at("message")), "rate limited");
  EXPECT_EQ(S(fs[3].at("payload").at("event").at("data").at("message")), "Unknown error");
  auto got = st_.notifier.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "session.ask_user");
  EXPECT_EQ(got[0].summary, "Pick one");
  EXPECT_EQ(got[0].event_id, "session.ask_user:proj:" + key_ + ":q1");
  EXPECT_EQ(got[0].session_title, "Named");
  auto calls = st_.live.calls();
  // The live side gets the error text as it came, while the client got the trimmed message out of
  // it. The blank error isn't passed on at all.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"error:" + key_ + ":{\"message\":\" rate limited \"}"}));

  F().BroadcastSessionMetaUpdated("proj", nullptr);
  fs = WaitFrames("session.meta.updated", 1);
  EXPECT_TRUE(fs.back().at("payload").is_null());
}

TEST(AskUserSummaryTest, Sources) {
  types::ToolCall c;
  EXPECT_EQ(AskUserSummary(c), "需要你继续输入");
  c.meta = *base::json::Parse(R"({"input":"  rm -rf build  "})");
  EXPECT_EQ(AskUserSummary(c), "需要确认：rm -rf build");
  // Questions go before the input, even when they give no text: the header-only question further
  // down yields an empty summary instead of falling back to "x".
  c.meta = *base::json::Parse(R"({"questions":[{"question":"  Which one? "}],"input":"x"})");
  EXPECT_EQ(AskUserSummary(c), "Which one?");
  c.meta = *base::json::Parse(R"({"questions":[{"header":"h"}],"input":"x"})");
  EXPECT_EQ(AskUserSummary(c), "");
  // c.meta still holds the header-only question here, so this shows that content goes before meta.
  c.content = {{.type = "text", .text = " From content "}};
  EXPECT_EQ(AskUserSummary(c), "From content");
  types::ToolCall long_input;
  // 601 characters are cut to the last 600; the prefix and the dots come on top of that limit.
  long_input.meta = boost::json::object{{"input", std::string(601, 'y')}};
  EXPECT_EQ(AskUserSummary(long_input), "需要确认：..." + std::string(600, 'y'));
  EXPECT_EQ(TailSummary(std::string(600, 'z')), std::string(600, 'z'));
  // The outer spaces are trimmed first, then "ä" is dropped whole, with no part of its two bytes
  // left before the z's.
  EXPECT_EQ(TailSummary("  ä" + std::string(600, 'z')), "..." + std::string(600, 'z'));
}

}  // namespace
}  // namespace velnor::api
