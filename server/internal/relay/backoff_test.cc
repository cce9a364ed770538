#include "server/internal/relay/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/internal/relay/manager.h"
#include "server/internal/relay/service.h"

namespace velnor::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BindPollWaits, BackoffAndPendingWait) {
  // A run of failures from the start.
  std::vector<milliseconds> got;
  milliseconds wait{0};
  for (int i = 0; i < 5; ++i) got.push_back(wait = BindPollBackoff(wait));
  EXPECT_EQ(got, (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(10),
                                            seconds(10)}));
  // After a pending reply: twice the relay's wait, capped.
  EXPECT_EQ(BindPollBackoff(milliseconds(1500)), milliseconds(3000));
  EXPECT_EQ(BindPollBackoff(seconds(6)), seconds(10));
  EXPECT_EQ(BindPollBackoff(milliseconds(-5)), seconds(2));

  EXPECT_EQ(BindPollPendingWait(milliseconds(0)), seconds(3));
  EXPECT_EQ(BindPollPendingWait(milliseconds(-1)), seconds(3));
  EXPECT_EQ(BindPollPendingWait(milliseconds(1500)), milliseconds(1500));
}

TEST(ReconnectPauses, DoubleToThirtySecondsAndStartOverAfterAStableConnection) {
  // The tunnel's own settings, as the manager and the service have them by default.
  const ServiceOptions svc;
  const ManagerOptions mgr;
  EXPECT_EQ(mgr.initial_backoff, svc.initial_backoff);
  EXPECT_EQ(mgr.max_backoff, svc.max_backoff);
  ReconnectPause pauses(svc.initial_backoff, svc.max_backoff, svc.stable_after);

  std::vector<milliseconds> fast;
  for (int i = 0; i < 10; ++i) fast.push_back(pauses.Next(milliseconds(5)));
  EXPECT_EQ(fast, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                             seconds(16), seconds(30), seconds(30), seconds(30),
                                             seconds(30), seconds(30)}));
  // 59 s is not stable yet; 60 s is, and the pauses start over.
  EXPECT_EQ(pauses.Next(seconds(59)), seconds(30));
  EXPECT_EQ(pauses.Next(seconds(60)), seconds(1));
  EXPECT_EQ(pauses.Next(milliseconds(0)), seconds(2));
  EXPECT_EQ(pauses.Next(milliseconds(0)), seconds(4));
}

}  // namespace
}  // namespace velnor::relay
