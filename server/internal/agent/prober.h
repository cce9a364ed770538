// The agent prober: one status per agent (installed, known to work, last error, capabilities),
// learned from install checks along the search path, from the chat turns' reports and from the
// full probe, which opens a real session through the pool. Listeners hear of every change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "lib/base/timer.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/probe_sessions.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/config/environment.h"

namespace velnor::agent {

// Called with every stored status that is new or has changed, on the storing thread, after the
// prober's lock is released; possibly on several threads at once for different agents.
using StatusListener = std::function<void(const types::Status&)>;
// Finds an executable as a shell does; the path found, or an error whose text becomes the
// agent's error.
using LookPathFunc = std::function<base::Result<std::string>(std::string_view)>;

struct ProberOptions {
  // The install check's executable search; a search along the environment's PATH when unset.
  LookPathFunc look_path;
};

inline constexpr auto kDefaultProbeInterval = std::chrono::seconds(300);

class Prober {
 public:
  // Loads the probe-session store from env's state directory (running without one when it fails
  // to load) and, when a configuration is given, stores every configured agent's install status.
  // pool may be null (full probes then fail to open); it must outlive the prober. An interval
  // <= 0 is 300 s.
  Prober(const config::Environment& env, std::optional<Config> cfg, Pool* pool,
         base::Duration interval, ProberOptions opts = {});
  // Stops the periodic task and waits for it and for running install checks.
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Starts the periodic install checks of agents not installed; the first pass comes one
  // interval later. Runs until ctx ends or Stop. A second call does nothing.
  void Start(const base::Context& ctx);
  // Fires the stop signal once; later calls do nothing.
  void Stop();

  // Replaces the configuration (nothing for nullopt) and stores install statuses for agents
  // that have none; existing statuses stay as they are and no listener is called.
  void UpdateConfig(const base::Context& ctx, std::optional<Config> cfg);
  // Replaces the environment of the agent's definition (trimmed name, exact match): "agent
  // required", "config not loaded", "agent not configured: <name>".
  base::Status SetAgentEnv(const std::string& agent_name, const EnvMap& env);

  // A chat turn failed to open or run the agent: unavailable, the error's text (or "unknown
  // failure") shown, capabilities kept. Both reports ignore a name that has no status and is
  // not configured.
  void ReportRuntimeFailure(const std::string& agent_name, const base::Error& err);
  // A chat turn worked: installed, available, no error, capabilities kept.
  void ReportSuccess(const std::string& agent_name);

  // A copy of the stored status of exactly this name.
  std::optional<types::Status> GetStatus(const std::string& agent_name) const;
  // One status per configured agent in configuration order; an agent without a stored status
  // gets a fresh install status that is not stored.
  std::vector<types::Status> GetConfiguredStatuses() const;
  // The stored statuses: configured agents in configuration order, then the others by name.
  std::vector<types::Status> GetAllStatuses() const;
  // GetAllStatuses, installed and configured ones only.
  std::vector<types::Status> GetInstalledStatuses() const;
  // Appends a listener; an empty one is ignored. There is no removal.
  void AddListener(StatusListener fn);

  // The full probe: opens a session of the agent through the pool in a work directory of its
  // own, reads models, modes, defaults and slash commands, closes the session and stores the
  // status; returns the status as the probe produced it. One probe per agent runs at a time:
  // a caller arriving during another's probe of the same agent waits for it (bounded by its
  // ctx) and gets that probe's outcome.
  types::Status ProbeOne(const base::Context& ctx, const std::string& agent_name);
  // Deletes the agent's probe binding, so that the next probe opens a fresh agent session.
  base::Status ClearProbeSession(const std::string& agent_name);

  // One periodic pass: starts an install check, each on a task of its own, for every
  // configured agent without a status or not installed, unless its check is still running.
  void ProbeMissingCommands();
  // Blocks until the install checks started so far have ended.
  void WaitForInstallChecks();
  // The probe-session store; null when it could not be loaded.
  ProbeSessionStore* probe_sessions() const { return probe_sessions_.get(); }

 private:
  struct Flight;

  types::Status InstallStatus(const Definition& def, base::Time at) const;
  // Stores a status (merging known capabilities and normalising) and tells the listeners of a
  // change.
  void SetStatus(types::Status st);
  std::optional<Definition> ConfiguredDefinition(const std::string& name) const;
  std::vector<Definition> ConfiguredDefinitions() const;
  void RunDefinitionsConcurrently(const std::vector<Definition>& defs,
                                  std::function<void(const Definition&)> job);

  types::Status SafeProbeConfiguredAgent(const base::Context& ctx, const std::string& name,
                                         const std::string& phase, const Definition& def);
  types::Status ProbeConfiguredAgent(const base::Context& ctx, const std::string& name,
                                     const std::string& phase, const Definition& def);
  types::Status ProbeInstalledAgent(const base::Context& ctx, const std::string& name,
                                    const std::string& phase, types::Status st);

  Pool* const pool_;
  std::unique_ptr<ProbeSessionStore> probe_sessions_;
  const base::Duration probe_interval_;
  const LookPathFunc look_path_;

  // Guards cfg_, statuses_, in_flight_ and listeners_. No other lock is taken while it is held.
  mutable std::shared_mutex mu_;
  std::optional<Config> cfg_;
  std::map<std::string, types::Status> statuses_;
  std::set<std::string> in_flight_;  // agents whose install check is running
  std::vector<StatusListener> listeners_;

  std::mutex probes_mu_;                                   // guards probes_
  std::map<std::string, std::shared_ptr<Flight>> probes_;  // full probes running, by agent

  std::mutex lifecycle_mu_;  // guards stopped_, ticker_cancel_, ticker_
  bool stopped_ = false;
  std::optional<base::CancelFunc> ticker_cancel_;
  std::unique_ptr<base::Ticker> ticker_;

  base::TaskGroup workers_;  // the install checks
};

// A prober made as the constructor makes it.
std::unique_ptr<Prober> NewProber(const config::Environment& env, std::optional<Config> cfg,
                                  Pool* pool, base::Duration interval);

namespace internal {
// An agent's status from its definition and an executable search (required) at the given time:
// "command required" for an empty command, the search's error text, or installed and "probe
// pending".
types::Status ProbeInstallStatus(const Definition& def, base::Time at,
                                 const LookPathFunc& look_path);
// Trims the two error texts and derives the error clients are shown.
void NormalizeStatus(types::Status& st);
// For a status installed but not available, fills each empty capability from prev.
void PreserveKnownCapabilities(types::Status& st, const types::Status& prev);
// Whether next differs from prev in anything clients care about (LastProbe and the fields the
// prober never sets are not compared).
bool StatusChanged(const types::Status& prev, const types::Status& next);
// The reasoning efforts that the models' own lists name, or the standard levels (with "max"
// when a Sonnet or Opus model is among them) when they support effort but name none.
std::vector<std::string> InferAgentEfforts(const std::vector<types::ModelInfo>& models);
}  // namespace internal

}  // namespace velnor::agent
