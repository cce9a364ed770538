// Scheduled prompts through the live stream's turn runner: a run's Codex turn that starts a
// receiver thread, whose later turns come after the run, its runner and its service are gone.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/api/schedules/app_scheduled.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "server/internal/scheduled/scheduled.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

namespace types = agent::types;
using agent::testing::Gate;
using testing::HubClient;
using testing::LiveStack;
using testing::S;
using usecase::testing::ScriptedTurn;
using Frames = std::vector<boost::json::value>;

std::string SessionKeyOf(const boost::json::value& f) {
  const auto* p = f.at("payload").as_object().if_contains("session_key");
  return p != nullptr ? S(*p) : "";
}

// The child's second turn comes after RunNow returned and after the service and its turn
// runner were destroyed: the callbacks the run handed out must own what they use (under
// AddressSanitizer a callback that still points into the run fails here), and the child's
// clients still get that turn, once, with its "session.done".
TEST(ScheduledTurnsTest, AReceiverThreadsTurnsAfterTheRunReachTheChildsClients) {
  LiveStack st;
  auto first_done = std::make_shared<Gate>();
  auto run_over = std::make_shared<Gate>();
  st.threads->Set("recv-1", [first_done, run_over](ScriptedTurn& t) -> base::Status {
    t.Chunk("one");
    t.Done();
    first_done->Open();
    if (!run_over->Wait()) return base::Unexpected(base::NewError("run never ended"));
    t.Chunk("two");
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

  ScheduledBroadcaster broadcaster(&st.handler->fanout());
  auto turns = std::make_unique<ScheduledTurnRunner>(&st.handler->turns());
  auto svc = scheduled::NewService(st.registry(), &broadcaster, turns.get(),
                                   scheduled::ServiceOptions{.use_local_zone = false});
  auto made = svc->Create(base::Background(), scheduled::SaveInput{.root_id = "proj",
                                                                   .name = "nightly",
                                                                   .task_cron = "0 3 * * *",
                                                                   .agent = "codex",
                                                                   .prompt = "spawn a helper"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The ids the run was given live no longer than the call.
  auto root_id = std::make_unique<std::string>("proj");
  auto task_id = std::make_unique<std::string>(made->id);
  auto ran = svc->RunNow(base::Background(), *root_id, *task_id);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_TRUE(ran->last_error.empty()) << ran->last_error;
  ASSERT_TRUE(ran->last_success_at.has_value());
  const std::string parent = ran->session_key;
  root_id.reset();
  task_id.reset();
  svc.reset();
  turns.reset();

  auto children = st.store->List(base::Background(), {.parent_session_key = parent});
  ASSERT_TRUE(children.has_value());
  ASSERT_EQ(children->size(), 1u);
  const std::string child = children->front()->key;
  ASSERT_TRUE(testutil::Eventually([&] { return !st.hub.IsSessionReplying(child); }));
  HubClient c(st.URL("c"));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(boost::json::object{
      {"type", "session.ready"},
      {"payload", boost::json::object{{"root_id", "proj"}, {"session_key", child}}}}));
  ASSERT_TRUE(
      testutil::Eventually([&] { return !st.hub.GetSessionClientIDs(child, false).empty(); }));
  const size_t mark = c.Frames().size();
  run_over->Open();

  auto later = [&](const Frames& all) {
    std::vector<std::string> shape;
    for (size_t i = mark; i < all.size(); ++i) {
      const auto& f = all[i];
      if (SessionKeyOf(f) != child || f.at("payload").as_object().contains("replay")) continue;
      std::string t = S(f.at("type"));
      if (t == "session.stream") {
        const auto& ev = f.at("payload").at("event");
        t = S(ev.at("type"));
        if (t == "message_chunk") t += ":" + S(ev.at("data").at("content"));
      }
      shape.push_back(t);
    }
    return shape;
  };
  ASSERT_TRUE(c.WaitFor([&](const Frames& fs) {
    auto shape = later(fs);
    return !shape.empty() && shape.back() == "session.done";
  }));
  ASSERT_TRUE(usecase::WaitSubagentSubscriptions(base::Background()));
  EXPECT_EQ(later(c.Frames()), (std::vector<std::string>{"message_chunk:two", "message_chunk:three",
                                                         "message_done", "session.done"}));
  auto stored = st.store->Get(base::Background(), child);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ((*stored)->exchanges.size(), 2u);
  EXPECT_EQ((*stored)->exchanges[1].content, "twothree");
  EXPECT_FALSE(st.hub.IsSessionReplying(child));
}

// A run is a success only when its turn completed: an agent's error is a failed run, also one
// whose text reads as a cancel (nobody cancelled the turn), recorded on the task and notified
// as failed, never with a success time.
TEST(ScheduledTurnsTest, ARunIsASuccessOnlyWhenItsTurnCompleted) {
  struct Case {
    std::string name, error;  // error: the agent's answer; empty for a reply
    bool success;
  };
  for (const Case& c : std::vector<Case>{
           {.name = "reply", .success = true},
           {.name = "refused", .error = "request refused by the provider", .success = false},
           {.name = "reads as a cancel",
           .error = "the model provider cancelled the request",
           .success = false}}) {
    SCOPED_TRACE(c.name);
    LiveStack st;
    st.book->Push([c](ScriptedTurn& t) -> base::Status {
      if (!c.error.empty()) return base::Unexpected(base::NewError(c.error));
      t.Chunk("done");
      t.Done();
      return {};
    });
    ScheduledBroadcaster broadcaster(&st.handler->fanout());
    ScheduledTurnRunner turns(&st.handler->turns());
    auto svc = scheduled::NewService(st.registry(), &broadcaster, &turns,
                                     scheduled::ServiceOptions{.use_local_zone = false});
    auto made = svc->Create(base::Background(), scheduled::SaveInput{.root_id = "proj",
                                                                     .name = "nightly",
                                                                     .task_cron = "0 3 * * *",
                                                                     .agent = "claude",
                                                                     .prompt = "tidy up"});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    auto ran = svc->RunNow(base::Background(), "proj", made->id);
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    EXPECT_EQ(ran->last_success_at.has_value(), c.success);
    EXPECT_EQ(ran->last_error, c.error);
    std::vector<std::string> kinds;
    for (const Notification& n : st.notifier.got()) {
      if (n.kind.starts_with("scheduled.")) kinds.push_back(n.kind);
    }
    EXPECT_EQ(kinds, std::vector<std::string>{c.success ? "scheduled.done" : "scheduled.failed"});
  }
}

}  // namespace
}  // namespace velnor::api
