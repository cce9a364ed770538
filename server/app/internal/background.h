// What start-up runs besides the services: external project discovery, the hosted agents
// configuration, and the search for the browser application's files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/config.h"
#include "server/internal/config/environment.h"

namespace velnor::fs {
class Registry;
}
namespace velnor::preferences {
class Store;
}
namespace velnor::agent {
class Pool;
class Prober;
}  // namespace velnor::agent

namespace velnor::app {

inline constexpr std::chrono::seconds kDiscoveryInterval{60};
inline constexpr std::chrono::seconds kHostedConfigInterval{600};
inline constexpr std::chrono::seconds kHostedFetchTimeout{15};
inline constexpr size_t kHostedConfigMaxBytes = 2 << 20;

// One pass: the project directories the agent programs know become managed roots, except those
// already managed, holding a ".velnor" directory, inside the temporary directory or inside a
// linked git worktree. Nothing without a registry; prefs may be null.
void AutoAddExternalProjectRoots(const config::Environment& env, fs::Registry* registry,
                                 const preferences::Store* prefs);
// A pass every interval until ctx ends or the result is destroyed (which stops and joins the
// thread). An empty thread without a registry.
std::jthread StartExternalProjectDiscoveryLoop(const base::Context& ctx,
                                               const config::Environment& env,
                                               fs::Registry* registry,
                                               const preferences::Store* prefs,
                                               base::Duration interval = kDiscoveryInterval);
// The trimmed path is not empty and holds a directory ".velnor".
bool HasVelnorMetadataDir(std::string_view path);

// "<base>/api/agents" of the relay base: "relay base url required", "relay base url must be
// absolute".
base::Result<std::string> HostedAgentsURL(std::string_view relay_base);
// The hosted document at url (15 s, 2 MiB, status 200 only) with local laid over it.
base::Result<agent::Config> FetchHostedAgentConfig(const base::Context& ctx, const std::string& url,
                                                   const agent::Config& local);
// Refreshes the pool's and prober's configuration from the relay at once and then every
// interval until ctx ends or the result is destroyed (which stops a fetch in progress and joins
// the thread); logs and starts nothing when the relay base is not usable.
std::jthread StartHostedAgentConfigLoop(const base::Context& ctx, std::string_view relay_base,
                                        agent::Pool* pool, agent::Prober* prober,
                                        agent::Config local,
                                        base::Duration interval = kHostedConfigInterval);

// The browser application's directory: VELNOR_STATIC_DIR when it names a directory, else the
// first of <exe dir>/web/dist, <exe dir>/web, <exe dir>/../share/velnor/web that holds
// index.html and favicon.svg; "" when none.
std::string ResolveStaticDir(const config::Environment& env);
std::string ResolveStaticDirFromExecutable(std::string_view exe_path);
bool IsFrontendStaticDir(std::string_view dir);

}  // namespace velnor::app
