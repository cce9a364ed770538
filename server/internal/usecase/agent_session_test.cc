// Acquiring a chat session's agent session behind the real pool and a real session store: a
// reused session is brought to the plan mode the session record holds, whoever changed it.
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.emplace(testing::TestAgents());
    ASSERT_TRUE(ws_->ok());
    svc_.emplace(ws_->registry.get());
  }

  base::Result<internal::Acquired> Acquire(const std::string& key,
                                           const std::string& agent = "claude") {
    session::SessionPtr s = ws_->Stored(key);
    return internal::EnsureAgentSession(
        *svc_, base::Background(),
        {.pool = ws_->pool.get(), .manager = ws_->store.get(), .session = s.get(), .agent = agent});
  }

  // Changes the record's plan mode as the HTTP API or a scheduled prompt does: no live stream
  // hears of it.
  void StorePlanMode(const std::string& key, bool on) {
    session::Session copy = *ws_->Stored(key);
    ASSERT_TRUE(ws_->store->UpdatePlanMode(base::Background(), &copy, on));
  }

  std::optional<testing::Workspace> ws_;
  std::optional<Service> svc_;
};

TEST_F(AcquireTest, ReusedSessionIsSwitchedToTheRecordsPlanMode) {
  const std::string key = ws_->NewSession("claude");
  auto first = Acquire(key);
  ASSERT_TRUE(first) << first.error().Message();
  auto live = agent::testing::AsFake(first->session);
  ASSERT_NE(live, nullptr);
  {
    std::lock_guard lock(ws_->runtimes.claude->mu);
    EXPECT_FALSE(ws_->runtimes.claude->inputs.back().plan_mode);
  }

  // Switched on while pooled: the next acquisition switches the reused session, once.
  StorePlanMode(key, true);
  base::CaptureLogs(true);
  auto second = Acquire(key);
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->session, first->session);
  EXPECT_EQ(live->set_plan_modes(), std::vector<bool>{true});
  const std::string pool_key = internal::AgentPoolSessionKey(key, "claude");
  for (const std::string& want : {
           "[session/plan] switch.detected session=" + key +
               " agent=claude from=false to=true action=set_plan_mode",
           "[session/plan] switch.done session=" + key +
               " agent=claude plan_mode=true pool_session=" + pool_key,
       }) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
  ASSERT_TRUE(Acquire(key));
  EXPECT_EQ(live->set_plan_modes(), std::vector<bool>{true});  // already in plan mode

  // A refused switch fails the acquisition and leaves the session pooled in its old mode; the
  // next acquisition tries again.
  StorePlanMode(key, false);
  live->FailSetPlanMode(base::NewError("plan mode refused"));
  auto refused = Acquire(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "plan mode refused");
  EXPECT_EQ(ws_->pool->Get(pool_key), first->session);
  EXPECT_TRUE(live->PlanMode());
  ASSERT_TRUE(Acquire(key));
  EXPECT_EQ(live->set_plan_modes(), (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(live->PlanMode());
  EXPECT_EQ(ws_->runtimes.claude->opener.opened(), 1);
}

TEST_F(AcquireTest, SessionOpenedInPlanModeIsNotSwitchedAgain) {
  const std::string key = ws_->NewSession("codex");
  StorePlanMode(key, true);
  auto first = Acquire(key, "codex");
  ASSERT_TRUE(first) << first.error().Message();
  {
    std::lock_guard lock(ws_->runtimes.codex->mu);
    EXPECT_TRUE(ws_->runtimes.codex->inputs.back().plan_mode);
  }
  ASSERT_TRUE(Acquire(key, "codex"));
  EXPECT_TRUE(agent::testing::AsFake(first->session)->set_plan_modes().empty());
}

}  // namespace
}  // namespace velnor::usecase
