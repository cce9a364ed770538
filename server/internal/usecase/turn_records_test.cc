/*
 * Tests the table of send locks and running turns, the choice of a user message's time stamp, and
 * the checks a service makes before it acts. The table tests use a bare TurnTable and count calls
 * of the cancel functions to see which entry was hit. The service tests run first without a
 * registry and then with a fake one, and compare the exact error messages.
 */
#include <gtest/gtest.h>

#include "lib/base/paths.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

using namespace internal;

TEST(TurnRecordsTest, SendLocksAreSharedByKeyAndActiveTurnsByRootAndKey) {
  TurnTable t;
  // The same key under two roots shares one lock but has two registry entries.
  EXPECT_EQ(t.SendLock("k1"), t.SendLock("k1"));
  EXPECT_NE(t.SendLock("k1"), t.SendLock("k2"));

  int cancelled_a = 0, cancelled_b = 0;
  t.Register("ra", "k1", [&] { ++cancelled_a; });
  t.Register("rb", "k1", [&] { ++cancelled_b; });
  EXPECT_TRUE(t.Active("ra", "k1"));
  EXPECT_TRUE(t.Active("rb", "k1"));
  // Get hands out a copy, and calling its cancel must still reach the function registered under
  // root "ra" and leave "rb" alone.
  t.Get("ra", "k1")->cancel();
  EXPECT_EQ(cancelled_a, 1);
  EXPECT_EQ(cancelled_b, 0);

  // A second registration replaces the entry (and forgets its agent session).
  auto s = std::make_shared<agent::testing::FakeSession>("x", "k", 1);
  t.SetSession("ra", "k1", s);
  EXPECT_EQ(t.Get("ra", "k1")->session, s);
  t.Register("ra", "k1", [&] { cancelled_a += 10; });
  EXPECT_EQ(t.Get("ra", "k1")->session, nullptr);
  t.Get("ra", "k1")->cancel();
  // The first function added 1 and its replacement 10; 11 shows that each ran once.
  EXPECT_EQ(cancelled_a, 11);

  t.Unregister("ra", "k1");
  t.Unregister("rb", "k1");
  EXPECT_FALSE(t.Active("ra", "k1"));
  EXPECT_FALSE(t.Active("rb", "k1"));
  // Setting the session of a turn that is not registered creates nothing.
  t.SetSession("ra", "k1", s);
  EXPECT_FALSE(t.Active("ra", "k1"));
}

TEST(TurnRecordsTest, BlankRootKeyOrCancelRegistersNothing) {
  TurnTable t;
  struct Case {
    std::string root, key;
    bool with_cancel;
  };
  // Each case breaks one condition only: a blank root, a blank key, or no cancel function.
  for (const auto& c : std::vector<Case>{{" ", "k", true}, {"r", "  ", true}, {"r", "k", false}}) {
    t.Register(c.root, c.key, c.with_cancel ? std::function<void()>([] {}) : nullptr);
    EXPECT_FALSE(t.Active(c.root, c.key)) << c.root << "::" << c.key;
  }
  // Root and key are joined as given, not trimmed.
  t.Register(" r ", "k", [] {});
  EXPECT_TRUE(t.Active(" r ", "k"));
  EXPECT_FALSE(t.Active("r", "k"));
}

// Each service keeps its own sessions' locks and turns: two registries share none.
TEST(TurnRecordsTest, EachRegistryHasItsOwnTurns) {
  testing::Workspace a(agent::Config{}), b(agent::Config{});
  // Has to hold before the registries are used below.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.registry->Turns()->SendLock("k"), b.registry->Turns()->SendLock("k"));
  a.registry->Turns()->Register("proj", "k", [] {});
  EXPECT_TRUE(Service(a.registry.get()).SessionTurnActive("proj", "k"));
  EXPECT_FALSE(Service(b.registry.get()).SessionTurnActive("proj", "k"));
}

TEST(TurnRecordsTest, UserTimestampPrefersCallerThenArrival) {
  SendMessageInput in;
  base::Time arrival = base::Time::FromUnix(1000);
  EXPECT_EQ(SendMessageUserTimestamp(arrival, in), arrival);
  // Earlier than the arrival, yet the caller's time wins; the two are not compared.
  in.user_timestamp = base::Time::FromUnix(500);
  EXPECT_EQ(SendMessageUserTimestamp(arrival, in), base::Time::FromUnix(500));
  // A zero time counts as not given. With the arrival zero too, the current time is used.
  in.user_timestamp = base::Time();
  EXPECT_FALSE(SendMessageUserTimestamp(base::Time(), in).IsZero());
}

TEST(FacadeTest, WithoutRegistryEveryChatUseCaseSaysServicesNotConfigured) {
  // A null registry has to yield an error or do nothing, not crash.
  Service svc(nullptr);
  EXPECT_EQ(svc.EnsureRegistry().error().Message(), "services not configured");
  EXPECT_EQ(svc.CancelSessionTurn(base::Background(), "r", "k").error().Message(),
            "services not configured");
  EXPECT_EQ(svc.AnswerQuestion(base::Background(), "r", "k", "a", "t", {}).error().Message(),
            "services not configured");
  svc.EnsureFileWatcher("r", "");  // nothing happens, nothing is reported
  // No prober: any model passes.
  EXPECT_TRUE(svc.ValidateAgentModel("claude", "anything").has_value());
}

TEST(FacadeTest, SameManagedDirPathComparesCleanedAbsoluteLowerCased) {
  // Covers spaces around the path, a ".." step and a trailing slash in one input.
  EXPECT_TRUE(SameManagedDirPath(" /a/B/../c/ ", "/a/c"));
  // The expected result follows the platform's rule for file names, so the same line holds on
  // systems that ignore case and on those that do not.
  EXPECT_EQ(SameManagedDirPath("/A/c", "/a/C"), base::paths::kCaseInsensitiveNames);
  EXPECT_FALSE(SameManagedDirPath("/a/c", "/a/d"));
}

// Each call gets one step further than the last: a blank key stops first, then an unknown root,
// and with both valid the missing agent pool is reported.
TEST(FacadeTest, AnswerQuestionChecksKeyAgentAndPool) {
  fs::RootInfo root = fs::NewRootInfo("proj", "proj", "/nonexistent/proj");
  auto store =
      session::NewManager(root, config::Environment("/nonexistent/state", "/nonexistent/home"));
  testing::FakeRegistry reg(root, store);
  Service svc(&reg);
  EXPECT_EQ(svc.AnswerQuestion(base::Background(), "proj", " ", "a", "t", {}).error().Message(),
            "session key required");
  EXPECT_EQ(svc.AnswerQuestion(base::Background(), "nope", "k", "a", "t", {}).error().Message(),
            "root not found");
  EXPECT_EQ(
      svc.AnswerQuestion(base::Background(), "proj", "k", "claude", "t", {}).error().Message(),
      "agent pool unavailable");
  // Cancelling checks the key as answering does, with the same message.
  EXPECT_EQ(svc.CancelSessionTurn(base::Background(), "proj", " ").error().Message(),
            "session key required");
  // A transient key has no stored session: without a running turn nothing happens.
  EXPECT_TRUE(svc.CancelSessionTurn(base::Background(), "proj", "transient-1").has_value());
}

}  // namespace
}  // namespace velnor::usecase
