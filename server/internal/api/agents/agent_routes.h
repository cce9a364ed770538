// The routes of the agents: the installed agents and self-update; the agents' own
// configuration, backups, restarts, memory, rate limits and model pins; model API providers.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <vector>

#include "lib/net/http.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/switch_probes.h"
#include "server/internal/api/http/route.h"

namespace velnor::agent {
class Pool;
namespace agentconfig {
struct Running;
}  // namespace agentconfig
namespace providers {
class ConfigWriter;
struct SyncServices;
}  // namespace providers
}  // namespace velnor::agent

namespace velnor::update {
struct Status;
}  // namespace velnor::update

namespace velnor::api {

class AppContext;

class AgentRoutes {
 public:
  struct Deps {
    AppContext* app = nullptr;  // borrowed, may be null: the routes answer 503
    // Borrowed, may be null: the writers of the agents' own configuration that a provider
    // switch calls (a switch fails with "agent configuration writer not available" without).
    agent::providers::ConfigWriter* provider_config_writer = nullptr;
    // The limits of the provider probes.
    agent::providers::ProbeOptions provider_probe;
  };
  explicit AgentRoutes(Deps deps) : deps_(deps) {}

  // This must outlive them.
  std::vector<Route> Routes();

 private:
  // handlers_agents.cc
  // The installed agents (every configured one with ?all=1) with the user's defaults and their
  // provider-switch capability, and the shells found here.
  void HandleAgentsList(net::Request& req, net::Response& resp);
  // The update state; {"status": "idle"} without an update service.
  void HandleAppUpdateGet(net::Request& req, net::Response& resp);
  // Starts an update; 503 without an update service, 400 when it is refused.
  void HandleAppUpdatePost(net::Request& req, net::Response& resp);

  // handlers_agent_config.cc
  void HandleAgentConfigDefaults(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupsList(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupCreate(net::Request& req, net::Response& resp);
  void HandleAgentConfigBackupDelete(net::Request& req, net::Response& resp);
  void HandleAgentConfigSwitch(net::Request& req, net::Response& resp);
  void HandleAgentRestart(net::Request& req, net::Response& resp);
  void HandleAgentMemoryGet(net::Request& req, net::Response& resp);
  void HandleAgentIdleRelease(net::Request& req, net::Response& resp);
  void HandleCodexRateLimitsGet(net::Request& req, net::Response& resp);
  void HandleCodexRateLimitReset(net::Request& req, net::Response& resp);
  void HandleModelPinsPut(net::Request& req, net::Response& resp);
  // The pool, prober and preferences a switch or restart acts on, and its re-probe.
  agent::agentconfig::Running AgentConfigRunning();
  // The pool and the idle-release hours, or the 503 answered and null.
  agent::Pool* AgentMemoryDependencies(net::Response& resp, int64_t* idle_hours);

  // handlers_providers.cc
  void HandleAgentAPIProvidersList(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderCreate(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderDelete(net::Request& req, net::Response& resp);
  // 200 with the result also when the call failed; 400 when none could be made.
  void HandleAgentAPIProviderTest(net::Request& req, net::Response& resp);
  void HandleAgentAPIProvidersSync(net::Request& req, net::Response& resp);
  void HandleAgentAPIProvidersSyncAll(net::Request& req, net::Response& resp);
  void HandleAgentAPIProviderSwitch(net::Request& req, net::Response& resp);
  // What the provider operations reach of the running service.
  agent::providers::SyncServices ProviderServices();
  // Answers 503 "app context unavailable" without an application context: true when it did.
  bool RefuseWithoutProviderStore(net::Response& resp);

  const Deps deps_;
  // The re-probes that provider and configuration switches start; closed, and their tasks
  // joined, when the routes go.
  agent::providers::SwitchProbes switch_probes_;
};

// The update state as the API and the live stream send it: every key in order, the empty
// latest version and release texts left out.
boost::json::object UpdateStatusJSON(const update::Status& s);

}  // namespace velnor::api
