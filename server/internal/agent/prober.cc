/*
 * Keeps the last known status of each agent by name and tells listeners when it changes. Install
 * checks and reports of runtime success or failure go through SetStatus, which merges, normalises,
 * compares and stores; the constructor and UpdateConfig fill in new entries directly, without
 * telling anyone. mu_ guards the configuration, the table, the listeners and the names being
 * checked, while lifecycle_mu_ guards the ticker and the stop flag. Start runs a periodic check of
 * agents not yet found, Stop ends it for good, and the destructor also joins what is still
 * running.
 */
#include "server/internal/agent/prober.h"

#include <exception>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"

namespace velnor::agent {

namespace {

// Stands for a command that was found but has not been tried. NormalizeStatus copies it into
// error, so readers see it as the reason the agent is not available yet.
constexpr std::string_view kProbePending = "probe pending";

// Order counts, so the same items in another sequence differ. The caller's eq decides which fields
// matter.
template <class T, class Eq>
bool ListsDiffer(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return true;
  }
  return false;
}

// Makes unset modes compare equal to an empty list. The result refers either to the static or into
// st, so it must not outlive st.
const std::vector<types::ModeInfo>& ModesOrEmpty(const types::Status& st) {
  static const std::vector<types::ModeInfo> kNone;
  return st.modes ? *st.modes : kNone;
}

// Needs a non-null exception, since rethrowing a null pointer is undefined. The callers pass the
// current one from inside a catch block.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string DefinitionNames(const std::vector<Definition>& defs) {
  if (defs.empty()) return "-";
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(d.name);
  return base::JoinStrings(names, ",");
}

}  // namespace

namespace internal {

// Looks the command up without running it and does not set available. A found command gives
// installed together with "probe pending"; an empty or unknown one leaves its reason in
// probe_error.
types::Status ProbeInstallStatus(const Definition& def, base::Time at,
                                 const LookPathFunc& look_path) {
  types::Status st;
  st.name = def.name;
  st.protocol = EffectiveProtocol(def, def.name);
  st.brief = std::string(base::TrimSpace(def.brief));
  st.install_commands = def.install_commands;
  st.update_commands = def.update_commands;
  st.last_probe = at;
  if (def.command.empty()) {
    st.probe_error = "command required";
    return st;
  }
  auto found = look_path(def.command);
  if (!found) {
    st.probe_error = found.error().Message();
    return st;
  }
  st.installed = true;
  st.probe_error = std::string(kProbePending);
  return st;
}

// Chooses the one text shown as error: the runtime error first, then the probe error, and
// otherwise the error already there. With "turn died" and "probe pending" both set, error becomes
// "turn died". Clearing error alone therefore has no lasting effect while one of the other two is
// set.
void NormalizeStatus(types::Status& st) {
  st.runtime_error = std::string(base::TrimSpace(st.runtime_error));
  st.probe_error = std::string(base::TrimSpace(st.probe_error));
  if (!st.runtime_error.empty()) {
    st.error = st.runtime_error;
  } else if (!st.probe_error.empty()) {
    st.error = st.probe_error;
  } else {
    st.error = std::string(base::TrimSpace(st.error));
  }
}

// Applies only to an agent that is installed but not available. An available one has reported
// afresh, so even its empty fields stand, and one that is not installed gets nothing back. Values
// already in st win field by field.
void PreserveKnownCapabilities(types::Status& st, const types::Status& prev) {
  if (!st.installed || st.available) return;
  auto keep = [](std::string& field, const std::string& old) {
    if (field.empty()) field = old;
  };
  keep(st.current_model_id, prev.current_model_id);
  keep(st.current_mode_id, prev.current_mode_id);
  keep(st.default_model_id, prev.default_model_id);
  keep(st.default_effort, prev.default_effort);
  keep(st.default_fast_service, prev.default_fast_service);
  // False cannot be told from unknown here, so a known true is carried over.
  if (!st.supports_fast_service) st.supports_fast_service = prev.supports_fast_service;
  if (st.efforts.empty()) st.efforts = prev.efforts;
  if (st.models.empty()) st.models = prev.models;
  // Unset and empty are both filled from before, but an old empty list is not copied, so unset
  // modes stay unset.
  if (!st.modes || st.modes->empty()) {
    if (prev.modes && !prev.modes->empty()) st.modes = prev.modes;
  }
  if (st.commands.empty()) st.commands = prev.commands;
  keep(st.brief, prev.brief);
  if (st.install_commands.empty()) st.install_commands = prev.install_commands;
  if (st.update_commands.empty()) st.update_commands = prev.update_commands;
}

// last_probe and protocol are left out, so a repeated check with the same outcome is not announced
// merely for its newer time.
bool StatusChanged(const types::Status& a, const types::Status& b) {
  if (a.name != b.name || a.installed != b.installed || a.available != b.available ||
      a.error != b.error || a.runtime_error != b.runtime_error || a.probe_error != b.probe_error ||
      a.current_model_id != b.current_model_id || a.current_mode_id != b.current_mode_id ||
      a.default_model_id != b.default_model_id || a.default_effort != b.default_effort ||
      a.default_fast_service != b.default_fast_service ||
      a.supports_fast_service != b.supports_fast_service || a.efforts != b.efforts ||
      a.models_error != b.models_error || a.modes_error != b.modes_error ||
      a.commands_error != b.commands_error || a.brief != b.brief ||
      a.install_commands != b.install_commands || a.update_commands != b.update_commands) {
    return true;
  }
  // A model's own effort list is not compared.
  if (ListsDiffer(a.models, b.models, [](const types::ModelInfo& x, const types::ModelInfo& y) {
        return x.id == y.id && x.name == y.name && x.description == y.description &&
               x.hidden == y.hidden && x.support_effort == y.support_effort;
      })) {
    return true;
  }
  if (ListsDiffer(ModesOrEmpty(a), ModesOrEmpty(b),
                  [](const types::ModeInfo& x, const types::ModeInfo& y) {
                    return x.id == y.id && x.name == y.name && x.description == y.description;
                  })) {
    return true;
  }
  return ListsDiffer(a.commands, b.commands,
                     [](const types::CommandInfo& x, const types::CommandInfo& y) {
                       return x.name == y.name && x.description == y.description &&
                              x.argument_hint == y.argument_hint;
                     });
}

}  // namespace internal

// The default lookup copies PATH now, so this prober does not notice later changes to it. An
// interval of zero or less becomes the default one.
Prober::Prober(const config::Environment& env, std::optional<Config> cfg, Pool* pool,
               base::Duration interval, ProberOptions opts)
    : pool_(pool),
      probe_interval_(interval > base::Duration::zero() ? interval : kDefaultProbeInterval),
      look_path_(opts.look_path
                     ? std::move(opts.look_path)
                     : LookPathFunc([path_list = env.Get("PATH")](std::string_view name) {
                         return platform::LookPathIn(name, path_list);
                       })) {
  // A store that cannot be loaded does not stop construction. The pointer stays null, and its
  // users have to allow for that.
  auto store = ProbeSessionStore::Load(env);
  if (store) {
    probe_sessions_ = std::move(*store);
  } else {
    base::Logf("[agent/probe] probe_session_store.init_error err=%v", store.error());
  }
  if (!cfg) return;
  const base::Time now = base::Time::Now();
  std::unique_lock lock(mu_);
  cfg_ = std::move(cfg);
  for (const auto& def : cfg_->agents) {
    types::Status st = InstallStatus(def, now);
    internal::NormalizeStatus(st);
    statuses_[st.name] = std::move(st);
  }
}

Prober::~Prober() {
  Stop();
  // The ticker is moved out under the lock but destroyed after its release, because the join can
  // last as long as a running pass.
  std::unique_ptr<base::Ticker> ticker;
  {
    std::lock_guard lock(lifecycle_mu_);
    ticker = std::move(ticker_);
  }
  // The ticker goes first, since a pass still running could hand new jobs to workers_.
  ticker.reset();    // joins the periodic task
  workers_.Close();  // joins the install checks still running
}

std::unique_ptr<Prober> NewProber(const config::Environment& env, std::optional<Config> cfg,
                                  Pool* pool, base::Duration interval) {
  return std::make_unique<Prober>(env, std::move(cfg), pool, interval);
}

// Works at most once, and not at all after Stop. ticker_ stays set even when a pass has cancelled
// itself, so a later call does not revive it.
void Prober::Start(const base::Context& ctx) {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_ || ticker_) return;
  auto [tick_ctx, cancel] = base::WithCancel(ctx);
  ticker_cancel_ = cancel;
  // The task holds its own copy of cancel and so need not read ticker_cancel_, which lifecycle_mu_
  // guards.
  ticker_ = std::make_unique<base::Ticker>(tick_ctx, probe_interval_, [this, cancel] {
    try {
      ProbeMissingCommands();
    } catch (...) {
      base::Logf("[agent/probe] ticker.panic recovered=%v",
                 ExceptionText(std::current_exception()));
      cancel();  // a pass that failed this way ends the periodic task
    }
  });
}

// Only cancels and does not wait for a running pass; the destructor does the joining. Called
// before Start, it keeps Start from doing anything.
void Prober::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (ticker_cancel_) (*ticker_cancel_)();
}

types::Status Prober::InstallStatus(const Definition& def, base::Time at) const {
  return internal::ProbeInstallStatus(def, at, look_path_);
}

void Prober::SetStatus(types::Status st) {
  std::vector<StatusListener> listeners;
  bool changed = true;
  {
    std::unique_lock lock(mu_);
    auto it = statuses_.find(st.name);
    // Merging and normalising come before the comparison, so two final records are compared.
    // Otherwise a repeated failure with empty lists would look like a change each time.
    if (it != statuses_.end()) internal::PreserveKnownCapabilities(st, it->second);
    internal::NormalizeStatus(st);
    if (it != statuses_.end()) {
      changed = internal::StatusChanged(it->second, st);
      // Stored even when nothing counts as changed, so that last_probe moves on.
      it->second = st;
    } else {
      statuses_.emplace(st.name, st);
    }
    if (changed) listeners = listeners_;
  }
  // Runs on a copy after mu_ is released, so a listener may call back into methods that take the
  // lock.
  for (const auto& fn : listeners) fn(st);
}

// Agents that already have a status keep it, even if their command is now different. New ones get
// an install check, and entries for removed agents stay in the table.
void Prober::UpdateConfig(const base::Context&, std::optional<Config> cfg) {
  if (!cfg) return;
  std::unique_lock lock(mu_);
  cfg_ = std::move(cfg);
  const base::Time now = base::Time::Now();
  for (const auto& def : cfg_->agents) {
    if (statuses_.contains(def.name)) continue;
    types::Status st = InstallStatus(def, now);
    internal::NormalizeStatus(st);
    statuses_[st.name] = std::move(st);
  }
}

base::Status Prober::SetAgentEnv(const std::string& agent_name, const EnvMap& env) {
  const std::string name(base::TrimSpace(agent_name));
  if (name.empty()) return base::Unexpected(base::NewError("agent required"));
  std::unique_lock lock(mu_);
  if (!cfg_) return base::Unexpected(base::NewError("config not loaded"));
  for (auto& def : cfg_->agents) {
    if (def.name != name) continue;
    // Replaces the whole map instead of merging, and only in this prober's copy of the
    // configuration.
    def.env = env;
    return {};
  }
  return base::Unexpected(base::NewError("agent not configured: " + name));
}

void Prober::ReportRuntimeFailure(const std::string& agent_name, const base::Error& err) {
  const std::string message = err ? err.Message() : std::string("unknown failure");
  const base::Time now = base::Time::Now();
  types::Status st;
  // Stays true for a configured agent that has no stored status yet.
  bool installed = true;
  if (auto prev = GetStatus(agent_name)) {
    // Starting from the stored status keeps its models, modes and commands through the failure.
    st = std::move(*prev);
    installed = st.installed;
  } else if (!ConfiguredDefinition(agent_name)) {
    // A name nobody configured (a message naming a stranger) is no agent of this server.
    return;
  }
  st.name = agent_name;
  st.installed = installed;
  st.available = false;
  st.last_probe = now;
  st.runtime_error = message;
  SetStatus(std::move(st));
}

void Prober::ReportSuccess(const std::string& agent_name) {
  std::optional<types::Status> prev = GetStatus(agent_name);
  if (!prev && !ConfiguredDefinition(agent_name)) return;
  types::Status st = std::move(prev).value_or(types::Status{});
  st.name = agent_name;
  st.installed = true;
  st.available = true;
  st.error.clear();
  st.runtime_error.clear();
  // All three texts must go, because NormalizeStatus would refill error from either of the others.
  st.probe_error.clear();
  st.last_probe = base::Time::Now();
  SetStatus(std::move(st));
}

std::optional<types::Status> Prober::GetStatus(const std::string& agent_name) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(agent_name);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

// Follows the order of the configuration. An agent without a stored status is looked up on the
// spot, but the result is not kept, as the shared lock allows no writing.
std::vector<types::Status> Prober::GetConfiguredStatuses() const {
  std::vector<types::Status> out;
  std::shared_lock lock(mu_);
  if (!cfg_) return out;
  for (const auto& def : cfg_->agents) {
    if (auto it = statuses_.find(def.name); it != statuses_.end()) {
      out.push_back(it->second);
      continue;
    }
    types::Status st = InstallStatus(def, base::Time::Now());
    internal::NormalizeStatus(st);
    out.push_back(std::move(st));
  }
  return out;
}

// Lists configured agents first in configuration order, then the remaining entries. A configured
// agent without a stored status is left out, unlike in GetConfiguredStatuses.
std::vector<types::Status> Prober::GetAllStatuses() const {
  std::vector<types::Status> out;
  std::set<std::string> configured;
  std::shared_lock lock(mu_);
  if (cfg_) {
    for (const auto& def : cfg_->agents) {
      // A name configured twice is listed once.
      if (!configured.insert(def.name).second) continue;
      if (auto it = statuses_.find(def.name); it != statuses_.end()) out.push_back(it->second);
    }
  }
  // The table is ordered by name, byte for byte.
  for (const auto& [name, st] : statuses_) {
    if (!configured.contains(name)) out.push_back(st);
  }
  return out;
}

std::vector<types::Status> Prober::GetInstalledStatuses() const {
  // Only configured agents: one removed from the configuration can no longer be opened, so
  // offering it as installed would only lead to a failed turn.
  std::set<std::string> configured;
  {
    // This lock ends before GetAllStatuses takes mu_ itself, so one thread does not lock it twice.
    // The configuration may change between the two reads.
    std::shared_lock lock(mu_);
    if (cfg_) {
      for (const auto& def : cfg_->agents) configured.insert(def.name);
    }
  }
  std::vector<types::Status> out;
  for (auto& st : GetAllStatuses()) {
    if (st.installed && configured.contains(st.name)) out.push_back(std::move(st));
  }
  return out;
}

void Prober::AddListener(StatusListener fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(fn));
}

base::Status Prober::ClearProbeSession(const std::string& agent_name) {
  // Without a store there is nothing to forget, so this counts as success.
  if (!probe_sessions_) return {};
  return probe_sessions_->Delete(agent_name);
}

std::optional<Definition> Prober::ConfiguredDefinition(const std::string& name) const {
  std::shared_lock lock(mu_);
  if (!cfg_) return std::nullopt;
  return cfg_->GetAgent(name);
}

// Returns a copy, so ProbeMissingCommands can walk the list while taking the lock anew for each
// entry.
std::vector<Definition> Prober::ConfiguredDefinitions() const {
  std::shared_lock lock(mu_);
  if (!cfg_) return {};
  return cfg_->agents;
}

// Picks agents that have no status or are not installed; one that is installed but unavailable is
// skipped. A command that has since appeared turns its status to "probe pending", which listeners
// hear through SetStatus.
void Prober::ProbeMissingCommands() {
  std::vector<Definition> missing;
  {
    std::shared_lock lock(mu_);
    if (!cfg_) return;
  }
  for (auto& def : ConfiguredDefinitions()) {
    std::shared_lock lock(mu_);
    auto it = statuses_.find(def.name);
    if (it == statuses_.end() || !it->second.installed) missing.push_back(std::move(def));
  }
  base::Logf("[agent/probe] probe_missing_commands count=%d agents=%s",
             static_cast<int64_t>(missing.size()), DefinitionNames(missing));
  if (missing.empty()) return;
  RunDefinitionsConcurrently(
      missing, [this](const Definition& def) { SetStatus(InstallStatus(def, base::Time::Now())); });
}

// Starts one worker per definition and returns without waiting. A name whose job is still running
// is skipped, so overlapping passes do not check an agent twice at once.
void Prober::RunDefinitionsConcurrently(const std::vector<Definition>& defs,
                                        std::function<void(const Definition&)> job) {
  // The workers share one job, which the shared pointer keeps alive after this function has
  // returned.
  auto shared_job = std::make_shared<std::function<void(const Definition&)>>(std::move(job));
  for (const auto& def : defs) {
    {
      std::unique_lock lock(mu_);
      if (!in_flight_.insert(def.name).second) continue;
    }
    // def is copied because the caller's list may be gone before the worker runs.
    workers_.Go([this, def, shared_job] {
      // Catching everything makes sure the name is removed from in_flight_ below; otherwise it
      // would be skipped in every later pass.
      try {
        (*shared_job)(def);
      } catch (...) {
        const std::string recovered = ExceptionText(std::current_exception());
        types::Status st;
        st.name = def.name;
        st.installed = true;
        st.error = st.probe_error = "probe panic: " + recovered;
        st.last_probe = base::Time::Now();
        SetStatus(std::move(st));
        base::Logf("[agent/probe] worker.panic agent=%s recovered=%v", def.name, recovered);
      }
      // Taken only now, since the job and the handler both call SetStatus, which locks mu_ itself.
      std::unique_lock lock(mu_);
      in_flight_.erase(def.name);
    });
  }
}

// Gives callers a way to wait for jobs that RunDefinitionsConcurrently left running.
void Prober::WaitForInstallChecks() { workers_.JoinAll(); }

}  // namespace velnor::agent
