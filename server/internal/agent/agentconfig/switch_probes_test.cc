#include "server/internal/agent/agentconfig/switch_probes.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent::agentconfig {
namespace {

// The re-probe runs on its own task after the call has returned, stores the agent's new status,
// and an owner that goes away first waits for it.
TEST(SwitchProbesTest, ReprobesTheAgentInTheBackground) {
  auto tmp = base::TempDir::Create("agentconfig-probe-");
  ASSERT_TRUE(tmp.has_value());
  config::Environment env(tmp->path(), tmp->path());
  Config cfg;
  cfg.agents = {Definition{.name = "tool", .command = "tool-bin", .protocol = "acp"}};
  Pool pool(cfg, Runtimes{});
  Prober prober(env, cfg, &pool, base::Duration(0),
                ProberOptions{.look_path = [](std::string_view n) -> base::Result<std::string> {
                  return "/usr/bin/" + std::string(n);
                }});
  const base::Time before = prober.GetStatus("tool")->last_probe;
  {
    auto probes = NewSwitchProbes();
    TriggerAgentConfigSwitchProbe(probes.get(), &prober, "tool");
    EXPECT_TRUE(
        testutil::Eventually([&] { return prober.GetStatus("tool")->last_probe != before; }));
    TriggerAgentConfigSwitchProbe(probes.get(), &prober, "tool");
  }
  TriggerAgentConfigSwitchProbe(nullptr, &prober, "tool");  // no owner: nothing
  EXPECT_FALSE(prober.GetStatus("tool")->available);
  pool.CloseAll();
}

}  // namespace
}  // namespace velnor::agent::agentconfig
