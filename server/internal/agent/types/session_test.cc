/*
 * Checks that TurnCanceler stops the right turn and that Capability finds an optional interface on
 * a session. The canceler tests start turns with Begin, mix in Cancel and End, and look at Done on
 * the returned contexts to see which turns were stopped. The capability test needs no agent, just
 * a stub session that offers one extra interface.
 */
#include "server/internal/agent/types/session.h"

#include <gtest/gtest.h>

namespace velnor::agent::types {
namespace {

TEST(TurnCanceler, CancelAndEndBeforeAnyBegin) {
  TurnCanceler tc;
  tc.Cancel();  // nothing held: nothing happens
  // 0 equals the initial turn id, so this passes the id check and clears what is already empty;
  // the counter does not move, and the next turn still gets 1.
  tc.End(0);
  auto [ctx, id] = tc.Begin(base::Background());
  EXPECT_EQ(id, 1u);
  EXPECT_FALSE(ctx.Done());
}

TEST(TurnCanceler, StaleEndKeepsLaterTurn) {
  TurnCanceler tc;
  auto [first, id1] = tc.Begin(base::Background());
  // The second Begin replaces the held function without calling it, so Cancel can no longer reach
  // the first turn.
  auto [second, id2] = tc.Begin(base::Background());
  EXPECT_EQ(id2, id1 + 1);
  tc.End(id1);  // stale: the second turn's function stays
  tc.Cancel();
  EXPECT_TRUE(second.Done());
  EXPECT_FALSE(first.Done());
  EXPECT_TRUE(base::Is(second.Err(), base::kCanceled));
}

TEST(TurnCanceler, EndedTurnIsNotCancelled) {
  TurnCanceler tc;
  auto [ctx, id] = tc.Begin(base::Background());
  // The id is still the latest, so the function is dropped and the Cancel below finds nothing to
  // call.
  tc.End(id);
  tc.Cancel();
  EXPECT_FALSE(ctx.Done());
}

TEST(TurnCanceler, CancelTwiceIsHarmless) {
  TurnCanceler tc;
  auto [ctx, id] = tc.Begin(base::Background());
  tc.Cancel();
  // Cancel leaves the function held, so this calls it a second time.
  tc.Cancel();
  EXPECT_TRUE(ctx.Done());
  tc.End(id);
}

TEST(TurnCanceler, TurnContextFollowsParent) {
  TurnCanceler tc;
  auto [parent, cancel] = base::WithCancel(base::Background());
  // The turn's context is a child of parent, so cancelling parent ends it without tc.Cancel.
  auto [ctx, id] = tc.Begin(parent);
  cancel();
  EXPECT_TRUE(ctx.Done());
  tc.End(id);
}

// A session with one optional capability, to show how callers discover capabilities.
class FakeSession : public Session, public ProcessIDProvider {
 public:
  base::Status AnswerQuestion(const base::Context&, const AskUserAnswer&) override { return {}; }
  base::Status CancelCurrentTurn() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<types::ContextWindow> ContextWindow(const base::Context&) override {
    return types::ContextWindow{};
  }
  std::string CurrentModel() override { return ""; }
  base::Result<CommandList> ListCommands(const base::Context&) override { return CommandList{}; }
  base::Result<ModelList> ListModels(const base::Context&) override { return ModelList{}; }
  base::Result<ModeList> ListModes(const base::Context&) override { return ModeList{}; }
  void OnUpdate(UpdateHandler) override {}
  base::Status SendMessage(const base::Context&, const std::string&) override { return {}; }
  std::string SessionID() override { return "s"; }
  base::Status SetMode(const base::Context&, const std::string&) override { return {}; }
  base::Status SetModel(const base::Context&, const std::string&) override { return {}; }
  base::Status SetPlanMode(const base::Context&, bool) override { return {}; }
  int64_t ProcessID() override { return 42; }
};

TEST(Capabilities, FoundByAskingTheObject) {
  FakeSession fake;
  Session* s = &fake;
  // Session and ProcessIDProvider are unrelated bases of FakeSession, so the cast goes sideways
  // and depends on the object's run-time type.
  ASSERT_NE(Capability<ProcessIDProvider>(s), nullptr);
  EXPECT_EQ(Capability<ProcessIDProvider>(s)->ProcessID(), 42);
  EXPECT_EQ(Capability<DefaultsReader>(s), nullptr);
  EXPECT_EQ(Capability<ThreadEventSubscriber>(s), nullptr);
}

}  // namespace
}  // namespace velnor::agent::types
