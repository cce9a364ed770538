// Keeping the stored providers current and putting them to use: sync (add or update providers
// by name from a client's list, each probed first), sync-all (probe every stored provider
// again and re-write the agents whose last selection is that provider), and switch (write one
// provider into one agent's own configuration, remember the choice, stop the agent's running
// program and re-probe the agent in the background).
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {
class Pool;
class Prober;
}  // namespace velnor::agent
namespace velnor::preferences {
class Store;
}

namespace velnor::agent::providers {

class SwitchProbes;

// The running agents a configuration writer may update besides the files (the pool's and the
// prober's environment of the agent); either may be null.
struct LiveAgents {
  Pool* pool = nullptr;
  Prober* prober = nullptr;
};

// What the switch and the re-apply of sync-all need of the writers of the agents' own
// configuration files: one call that writes the provider, in its active protocol, into the
// agent's configuration.
class ConfigWriter {
 public:
  virtual ~ConfigWriter() = default;
  // With live set, the running pool's and prober's view of the agent is updated too; without
  // it, only files change.
  virtual base::Status ApplyAgentAPIProvider(const std::string& agent, const LiveAgents* live,
                                             const APIProvider& provider) = 0;
};

// Returned when no writer is configured: "agent configuration writer not available".
extern const base::Error kErrNoConfigWriter;

// What the operations reach of the running service; every pointer may be null except env.
struct SyncServices {
  const config::Environment* env = nullptr;
  preferences::Store* prefs = nullptr;
  Pool* pool = nullptr;
  Prober* prober = nullptr;
  ConfigWriter* writer = nullptr;
  SwitchProbes* probes = nullptr;  // where the post-switch re-probe runs
  ProbeOptions probe;
};

struct SyncAgentResult {
  std::string agent;
  bool success = false;
  std::string error;  // left out when empty
};
struct SyncAllResult {
  std::string id;
  std::string name;
  bool success = false;
  std::string error;                     // left out when empty
  int64_t model_count = 0;               // left out when 0
  std::vector<SyncAgentResult> applied;  // left out when empty
};
boost::json::object ToJson(const SyncAllResult& r);

struct SyncAllOutcome {
  std::vector<APIProvider> providers;
  std::vector<SyncAllResult> results;  // empty (sent as null) when nothing is stored
};

// Request bodies: {"providers": [...]} and {"agent", "provider_id"}.
base::Result<std::vector<CreateRequest>> SyncRequestFromJson(const boost::json::value& v);
struct SwitchRequest {
  std::string agent;
  std::string provider_id;
};
base::Result<SwitchRequest> SwitchRequestFromJson(const boost::json::value& v);

// Validates and probes every entry (a repeated name is skipped), then under the registry lock
// updates stored providers by trimmed name or appends new ones; nothing is written when any
// entry fails. Returns the synced providers in request order.
base::Result<std::vector<APIProvider>> SyncAgentAPIProviders(
    const base::Context& ctx, const SyncServices& svc, const std::vector<CreateRequest>& entries);
// Probes every stored provider one after the other; refreshed providers are re-applied to the
// agents that selected them and, when at least one succeeded, written back under the lock
// (providers changed meanwhile by id keep the other changes).
base::Result<SyncAllOutcome> SyncAllAgentAPIProviders(const base::Context& ctx,
                                                      const SyncServices& svc);
// Writes the provider (files only) into every agent whose last selection is it, agents sorted.
std::vector<SyncAgentResult> ReapplySyncedProvider(const SyncServices& svc, const APIProvider& p);
// The switch; the provider record on success.
base::Result<APIProvider> SwitchAgentAPIProvider(std::string_view agent,
                                                 std::string_view provider_id,
                                                 const SyncServices& svc);

}  // namespace velnor::agent::providers
