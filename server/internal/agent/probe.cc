// The full probe of one agent: open a real session through the pool, read what the agent offers,
// close the session, store the status.
#include <exception>
#include <utility>

#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/shells.h"

namespace velnor::agent {

namespace {

constexpr std::string_view kPhaseRecovery = "recovery";
constexpr std::string_view kProbeWorkScope = "agent-probe";
// The limits add up: 30 seconds to open, 30 for models, modes and defaults together, and 30 for
// commands, so about 90 for a probe whose calls obey their contexts.
constexpr auto kOpenTimeoutRecovery = std::chrono::seconds(30);
constexpr auto kCatalogTimeout = std::chrono::seconds(30);
constexpr auto kCommandsTimeout = std::chrono::seconds(30);

base::Duration OpenTimeout(std::string_view phase) {
  // Recovery is the only phase a probe runs in today; it bounds both open attempts together.
  (void)phase;
  return kOpenTimeoutRecovery;
}

// One budget covers the models, the modes and the defaults in that order, so a slow model list
// leaves less for the rest. A failed model list ends the step at once; after a failed mode list
// the defaults are still read.
void PopulateProbeModels(const base::Context& parent, types::Session& session, types::Status& st) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCatalogTimeout);
  auto models = session.ListModels(ctx);
  if (!models) {
    st.models_error = models.error().Message();
    cancel();
    return;
  }
  st.current_model_id = models->current_model_id;
  st.models = models->models;
  st.efforts = internal::InferAgentEfforts(st.models);
  st.supports_fast_service = base::TrimSpace(st.name) == "codex";

  auto modes = session.ListModes(ctx);
  if (!modes) {
    st.modes_error = modes.error().Message();
  } else {
    st.current_mode_id = modes->current_mode_id;
    st.modes = modes->modes;
  }

  if (auto* reader = types::Capability<types::DefaultsReader>(&session)) {
    types::RuntimeDefaults defaults;
    if (auto got = reader->RuntimeDefaults(ctx)) {
      defaults = std::move(*got);
    } else {
      base::Logf("[agent/probe] defaults.error agent=%s err=%v", st.name, got.error());
    }
    if (std::string m = base::Trimmed(defaults.model); !m.empty()) st.default_model_id = m;
    if (std::string e = base::Trimmed(defaults.effort); !e.empty()) st.default_effort = e;
    st.default_fast_service = defaults.fast_service;
  }
  cancel();
}

void PopulateProbeCommands(const base::Context& parent, types::Session& session,
                           types::Status& st) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCommandsTimeout);
  auto commands = session.ListCommands(ctx);
  if (!commands) {
    st.commands_error = commands.error().Message();
  } else {
    st.commands = commands->commands;
  }
  cancel();
}

}  // namespace

namespace internal {

// Merges the effort names of the models that support effort, trimmed and in order of first
// appearance: low, high and then high, max give low, high, max. If such models name no efforts, a
// fixed list stands in, and one sonnet or opus model among them adds max for the whole agent.
// Without a model that supports effort the result is empty.
std::vector<std::string> InferAgentEfforts(const std::vector<types::ModelInfo>& models) {
  bool any_effort = false;
  bool sonnet_or_opus = false;
  std::vector<std::string> efforts;
  for (const auto& m : models) {
    if (!m.support_effort) continue;
    any_effort = true;
    for (const auto& e : m.efforts) {
      std::string name = base::Trimmed(e);
      if (name.empty() || std::find(efforts.begin(), efforts.end(), name) != efforts.end()) {
        continue;
      }
      efforts.push_back(std::move(name));
    }
    const std::string label = base::ToLower(base::Trimmed(m.id) + " " + base::Trimmed(m.name));
    if (label.contains("sonnet") || label.contains("opus")) sonnet_or_opus = true;
  }
  if (!any_effort) return {};
  if (!efforts.empty()) return efforts;
  if (sonnet_or_opus) return {"low", "medium", "high", "xhigh", "max"};
  return {"low", "medium", "high", "xhigh"};
}

}  // namespace internal

// One full probe of an agent in progress; later callers for the same agent wait on done.
struct Prober::Flight {
  std::shared_ptr<base::Chan<bool>> done = std::make_shared<base::Chan<bool>>();
  std::mutex mu;  // guards result
  types::Status result;
};

// The first caller for a trimmed name leads and probes; callers that arrive meanwhile wait on its
// Flight and return a copy of the result. Only the leader reaches SetStatus, so a blank name, an
// unconfigured agent or a failed wait is reported to that caller alone.
types::Status Prober::ProbeOne(const base::Context& ctx, const std::string& agent_name) {
  const std::string name = base::Trimmed(agent_name);
  if (name.empty()) {
    types::Status st;
    st.error = st.probe_error = "agent required";
    st.last_probe = base::Time::Now();
    return st;
  }
  auto def = ConfiguredDefinition(name);
  if (!def) {
    types::Status st;
    st.name = name;
    st.error = st.probe_error = "agent not configured";
    st.last_probe = base::Time::Now();
    return st;
  }

  // Two probes of one agent share the pool key: run one, and let the other take its outcome
  // rather than be handed (and then lose) the first one's session.
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(probes_mu_);
    // operator[] leaves an empty pointer for a new name, and that marks the leader. Lookup and
    // creation share one lock hold, otherwise two callers could both lead.
    auto& slot = probes_[name];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    auto waited = flight->done->Recv(ctx);
    if (!waited) {
      types::Status st;
      st.name = name;
      st.probe_error = waited.error().Message();
      st.last_probe = base::Time::Now();
      return st;
    }
    std::lock_guard lock(flight->mu);
    return flight->result;
  }

  // Runs as ProbeOne returns, after the result is in the flight and SetStatus was called, so woken
  // waiters find both done. The entry goes before the channel closes: a caller arriving afterwards
  // starts a new probe, while waiters keep the old flight alive through their own shared_ptr.
  struct Finish {
    Prober* self;
    const std::string& name;
    std::shared_ptr<Flight> flight;
    ~Finish() {
      {
        std::lock_guard lock(self->probes_mu_);
        self->probes_.erase(name);
      }
      flight->done->Close();
    }
  } finish{this, name, flight};

  types::Status result = SafeProbeConfiguredAgent(ctx, name, std::string(kPhaseRecovery), *def);
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
  }
  SetStatus(result);
  return result;
}

// Turns an exception from the probe into a status, so the leader still has a result to publish.
// Unwinding runs the Cleanup in ProbeInstalledAgent before the handler starts, so the pool entry
// is closed on this path too.
types::Status Prober::SafeProbeConfiguredAgent(const base::Context& ctx, const std::string& name,
                                               const std::string& phase, const Definition& def) {
  try {
    return ProbeConfiguredAgent(ctx, name, phase, def);
  } catch (...) {
    std::string recovered;
    try {
      // Inside catch (...) the exception has no name, so it is thrown again to reach what() where
      // the type derives from std::exception.
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      recovered = e.what();
    } catch (...) {
      recovered = "unknown exception";
    }
    base::Logf("[agent/probe] probe.panic agent=%s phase=%s recovered=%v", name, phase, recovered);
    types::Status st;
    st.name = name;
    st.installed = true;
    st.error = st.probe_error = "probe panic: " + recovered;
    st.last_probe = base::Time::Now();
    return st;
  }
}

types::Status Prober::ProbeConfiguredAgent(const base::Context& ctx, const std::string& name,
                                           const std::string& phase, const Definition& def) {
  types::Status st = InstallStatus(def, base::Time::Now());
  if (!st.installed) return st;
  return ProbeInstalledAgent(ctx, name, phase, std::move(st));
}

// Fills st step by step: a failure to get the work directory or a session returns early with
// probe_error set, and available becomes true only once a session is open. Errors from the later
// listings do not undo that.
types::Status Prober::ProbeInstalledAgent(const base::Context& ctx, const std::string& name,
                                          const std::string& phase, types::Status st) {
  st.installed = true;
  auto work_dir = EnsureStableWorkDir(kProbeWorkScope, name);
  if (!work_dir) {
    st.probe_error = work_dir.error().Message();
    return st;
  }

  const std::string key = "probe-" + name;
  auto [open_ctx, cancel_open] = base::WithTimeout(ctx, OpenTimeout(phase));
  // Whatever happens from here, the open deadline ends and the probe's pool entry is closed,
  // so a probe never leaves a session behind.
  struct Cleanup {
    // The session variable is declared after cleanup and so is destroyed first, which releases the
    // pointer before Close runs. The reference to key holds because key is declared earlier.
    base::CancelFunc cancel;
    Pool* pool;
    const std::string& key;
    ~Cleanup() {
      cancel();
      if (pool) pool->Close(key);
    }
  } cleanup{cancel_open, pool_, key};

  OpenSessionInput req{
      .session_key = key,
      .agent_name = name,
      .probe_session = true,
      .root_path = *work_dir,
  };

  ProbeSessionStore* store = probe_sessions_.get();
  std::optional<ProbeSessionBinding> binding;
  if (store) binding = store->Get(name);
  bool resumed = false;
  if (binding && ShouldRotateProbeSession(*binding, base::Time::Now())) {
    base::Logf(
        "[agent/probe] rotate agent=%s phase=%s probe_count=%d threshold=%d "
        "action=open_new_runtime_session",
        name, phase, binding->probe_count, kProbeSessionRotateThreshold);
    // A failed delete is only logged: the store drops the binding from memory before it writes,
    // and the reset below already makes this probe open a new session.
    if (auto del = store->Delete(name); !del) {
      base::Logf("[agent/probe] rotate.clear_failed agent=%s phase=%s err=%v", name, phase,
                 del.error());
    }
    binding.reset();
  }
  if (binding) {
    req.agent_session_id = binding->agent_session_id;
    resumed = true;
    base::Logf(
        "[agent/probe] open agent=%s phase=%s action=resume_runtime_session agent_session_id=%s",
        name, phase, binding->agent_session_id);
  } else {
    base::Logf("[agent/probe] open agent=%s phase=%s action=open_new_runtime_session", name, phase);
  }

  // Captures req by reference, so the second call sees the cleared session id. Both calls share
  // open_ctx: a resume that fails after 20 seconds leaves 10 for the new session.
  auto open = [&]() -> base::Result<SessionPtr> {
    if (!pool_) return base::Unexpected(base::NewError("agent pool not initialized"));
    return pool_->GetOrCreate(open_ctx, req);
  };
  auto session = open();
  // Only a failed resume is tried again; with a blank id the first attempt already asked for a new
  // session. The binding is dropped so that the next probe does not try the same id.
  if (!session && !base::TrimSpace(req.agent_session_id).empty()) {
    base::Logf(
        "[agent/probe] resume.error agent=%s phase=%s agent_session_id=%s err=%v "
        "fallback=open_new_runtime_session",
        name, phase, req.agent_session_id, session.error());
    if (auto del = store ? store->Delete(name) : base::Status{}; !del) {
      base::Logf("[agent/probe] resume.clear_failed agent=%s phase=%s err=%v", name, phase,
                 del.error());
    }
    req.agent_session_id.clear();
    resumed = false;
    binding.reset();
    session = open();
  }
  if (!session) {
    st.probe_error = session.error().Message();
    return st;
  }

  st.available = true;
  st.error.clear();
  st.probe_error.clear();
  // Recorded before the listings, so the binding is kept even when they fail. The old binding
  // supplies the count and creation time; after a fallback it is empty and the count starts at 1.
  if (auto rec = StoreProbeSessionBinding(store, name, (*session)->SessionID(), resumed, binding);
      !rec) {
    base::Logf("[agent/probe] store_session.error agent=%s phase=%s err=%v", name, phase,
               rec.error());
  }
  // Both calls take ctx and not open_ctx, whose deadline has been running since before the open.
  PopulateProbeModels(ctx, **session, st);
  PopulateProbeCommands(ctx, **session, st);
  return st;
}

}  // namespace velnor::agent
