#include "server/internal/agent/pool.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "lib/base/chan.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "lib/platform/procinfo.h"

namespace velnor::agent {

namespace {

constexpr auto kDefaultIdleTick = std::chrono::seconds(60);

base::Error PoolClosedError() { return base::NewError("agent pool closed"); }

base::Error NotConfiguredError(std::string_view name) {
  return base::NewError("agent not configured: " + std::string(name));
}

struct SessionEntry {
  // Fixed when the entry is made; read without the pool's mutex.
  std::string agent_name;
  std::string session_key;
  Protocol protocol;
  SessionPtr session;
  // Guarded by the pool's mutex.
  base::Time last_used_at;
  int64_t active_uses = 0;
  bool closing = false;
  std::shared_ptr<base::Chan<bool>> close_done;  // closed when the close attempt ends
};
using EntryPtr = std::shared_ptr<SessionEntry>;

// Ordered by protocol, then agent name, byte for byte: the one order in which several group
// locks are taken, so that two roads taking overlapping sets cannot deadlock.
struct RuntimeGroup {
  std::string agent_name;
  Protocol protocol;
  friend bool operator==(const RuntimeGroup&, const RuntimeGroup&) = default;
  friend bool operator<(const RuntimeGroup& a, const RuntimeGroup& b) {
    if (a.protocol != b.protocol) return a.protocol < b.protocol;
    return a.agent_name < b.agent_name;
  }
};

// Held group locks, released in reverse order when destroyed.
class GroupLocks {
 public:
  GroupLocks() = default;
  explicit GroupLocks(std::vector<std::mutex*> held) : held_(std::move(held)) {}
  GroupLocks(GroupLocks&& o) noexcept : held_(std::move(o.held_)) { o.held_.clear(); }
  GroupLocks& operator=(GroupLocks&&) = delete;
  ~GroupLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> held_;
};

EnvMap CopyEnv(const EnvMap& env) { return env; }

// One open of a key under way. Its context is a child of the caller's; a close of the key
// cancels it, so that the open of a session being deleted ends now rather than when the agent's
// handshake gives up. Once the open has registered its session the close takes that instead.
struct PendingOpen {
  base::CancelFunc cancel;
  bool closed = false;  // guarded by the pool's mutex
};

// Any protocol that names neither of the other runtimes is opened through the ACP runtime.
bool UsesACPRuntime(const Protocol& protocol) {
  return protocol != kProtocolCodex && protocol != kProtocolClaude;
}

}  // namespace

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  // Guards cfg, sessions, runtime_env, closed, cancel and the mutable fields of every entry.
  mutable std::mutex mu;
  agent::Config cfg;
  base::Context process_ctx;
  std::optional<base::CancelFunc> cancel;
  std::map<std::string, EntryPtr> sessions;
  std::map<std::string, EnvMap> runtime_env;
  bool closed = false;
  // The opens under way by key: a close of the key ends them (see PendingOpen).
  std::multimap<std::string, std::shared_ptr<PendingOpen>> opening;

  // Fixed after construction.
  std::shared_ptr<ACPRuntime> acp;
  std::shared_ptr<ClaudeRuntime> claude;
  std::shared_ptr<CodexRuntime> codex;
  std::function<base::Time()> clock;
  base::Duration idle_tick{0};

  std::mutex runtime_locks_mu;  // guards runtime_locks; never held while waiting for a group
  std::map<RuntimeGroup, std::unique_ptr<std::mutex>> runtime_locks;

  std::mutex loops_mu;  // guards loops
  std::vector<std::unique_ptr<base::Ticker>> loops;

  // The last measurement of the agents' memory. memory_collect_mu is held for a whole
  // measurement, before the runtimes' locks and mu; memory_mu is taken alone.
  ProcessInfoSource process_info;
  std::mutex memory_collect_mu;
  std::shared_mutex memory_mu;  // guards memory_snapshot
  agent::MemorySnapshot memory_snapshot;

  base::Time Now() const { return clock(); }

  GroupLocks LockRuntimeGroups(std::vector<RuntimeGroup> groups) {
    if (groups.empty()) return GroupLocks();
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::vector<std::mutex*> mutexes;
    {
      std::lock_guard lock(runtime_locks_mu);
      for (const auto& g : groups) {
        auto& m = runtime_locks[g];
        if (!m) m = std::make_unique<std::mutex>();
        mutexes.push_back(m.get());
      }
    }
    std::vector<std::mutex*> held;
    for (std::mutex* m : mutexes) {
      m->lock();
      held.push_back(m);
    }
    return GroupLocks(std::move(held));
  }

  base::Result<SessionPtr> OpenSession(const base::Context& ctx, const Definition& def,
                                       const Protocol& protocol, const OpenSessionInput& in) {
    base::Result<SessionPtr> opened;
    if (protocol == kProtocolCodex) {
      if (!codex) return base::Unexpected(base::NewError("codex runtime not initialized"));
      opened = codex->OpenSession(ctx, internal::CodexOpenInput(def, in));
    } else if (protocol == kProtocolClaude) {
      if (!claude) return base::Unexpected(base::NewError("claude runtime not initialized"));
      opened = claude->OpenSession(ctx, internal::ClaudeOpenInput(def, in));
    } else {
      if (!acp) return base::Unexpected(base::NewError("acp runtime not initialized"));
      opened = acp->OpenSession(ctx, internal::ACPOpenInput(def, in));
    }
    if (opened && *opened == nullptr) {
      return base::Unexpected(base::NewError("agent runtime returned no session"));
    }
    return opened;
  }

  // Removes and returns every entry that satisfies pred, whatever its pins and closing flag.
  template <class Pred>
  std::vector<EntryPtr> TakeSessions(Pred pred) {
    std::vector<EntryPtr> taken;
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (pred(*it->second)) {
        taken.push_back(it->second);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  void CloseSessionsForAgent(const std::string& agent_name, std::string_view protocol) {
    auto taken = TakeSessions([&](const SessionEntry& e) {
      return e.agent_name == agent_name && e.protocol == protocol;
    });
    for (const auto& e : taken) (void)e->session->Close();
  }

  ReleaseResult ReleaseSessions(base::Time now, const std::string& reason,
                                const std::function<bool(const SessionEntry&)>& pred) {
    std::set<RuntimeGroup> groups;
    {
      std::lock_guard lock(mu);
      for (const auto& [key, e] : sessions) {
        if (!e->closing && e->active_uses <= 0 && pred(*e)) {
          groups.insert({e->agent_name, e->protocol});
        }
      }
    }
    if (groups.empty()) return {};

    GroupLocks locks = LockRuntimeGroups({groups.begin(), groups.end()});
    std::vector<EntryPtr> marked;
    {
      std::lock_guard lock(mu);
      for (const auto& [key, e] : sessions) {
        if (!groups.contains({e->agent_name, e->protocol})) continue;
        if (e->closing || e->active_uses > 0 || !pred(*e)) continue;
        e->closing = true;
        e->close_done = std::make_shared<base::Chan<bool>>();
        marked.push_back(e);
      }
    }

    ReleaseResult result;
    for (const auto& e : marked) {
      base::Status st = e->session->Close();
      {
        std::lock_guard lock(mu);
        auto it = sessions.find(e->session_key);
        if (it != sessions.end() && it->second == e) {
          if (!st) {
            e->closing = false;
            e->last_used_at = now;
            ++result.failed;
          } else {
            sessions.erase(it);
            ++result.released;
          }
        }
        e->close_done->Close();
      }
      if (st) {
        base::Logf("[agent/pool] idle_release.done session=%s agent=%s protocol=%s reason=%s",
                   e->session_key, e->agent_name, e->protocol, reason);
      } else {
        base::Logf("[agent/pool] idle_release.error session=%s agent=%s protocol=%s err=%v",
                   e->session_key, e->agent_name, e->protocol, st.error());
      }
    }
    return result;
  }

  void UnregisterOpenLocked(const std::string& key, const PendingOpen* pending) {
    auto [from, to] = opening.equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (it->second.get() == pending) {
        opening.erase(it);
        return;
      }
    }
  }

  // Walks every agent's process trees and stores the result as the last measurement.
  void RefreshMemorySnapshot();

  base::Result<CodexRuntimeOpenInput> CodexRuntimeOptions(const std::string& agent_name) {
    const std::string name(base::TrimSpace(agent_name));
    if (name.empty()) return base::Unexpected(base::NewError("agent required"));
    std::lock_guard lock(mu);
    if (closed) return base::Unexpected(PoolClosedError());
    auto def = cfg.GetAgent(name);
    if (!def) return base::Unexpected(NotConfiguredError(name));
    if (EffectiveProtocol(*def, name) != kProtocolCodex) {
      return base::Unexpected(base::NewError("agent does not use codex-sdk: " + name));
    }
    CodexRuntimeOpenInput in;
    in.agent_name = name;
    in.command = def->command;
    in.args = def->args;
    in.env = CopyEnv(def->env);
    return in;
  }
};

Pool::Pool(agent::Config cfg, Runtimes runtimes, PoolOptions opts)
    : impl_(std::make_shared<Impl>()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  impl_->cfg = std::move(cfg);
  impl_->process_ctx = ctx;
  impl_->cancel = cancel;
  impl_->claude = std::move(runtimes.claude);
  impl_->codex = std::move(runtimes.codex);
  if (runtimes.acp) impl_->acp = runtimes.acp(ctx);
  impl_->clock = opts.clock ? std::move(opts.clock) : [] { return base::Time::Now(); };
  impl_->idle_tick = opts.idle_tick > base::Duration::zero() ? opts.idle_tick : kDefaultIdleTick;
  impl_->process_info = opts.process_info ? std::move(*opts.process_info) : PlatformProcessInfo();
}

Pool::~Pool() {
  std::vector<std::unique_ptr<base::Ticker>> loops;
  {
    std::lock_guard lock(impl_->loops_mu);
    loops.swap(impl_->loops);
  }
  loops.clear();  // joins the loop threads
  // Agent processes started under the process context must not outlive their owner.
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(impl_->mu);
    cancel = impl_->cancel;
  }
  if (cancel) (*cancel)();
}

namespace {

bool SharedProcessEnded(const SessionEntry& e) {
  auto* state = types::Capability<types::SharedProcessState>(e.session.get());
  return state != nullptr && state->SharedProcessEnded();
}

void ReplaceEndedSession(Pool::Impl& p, const EntryPtr& ended, OpenSessionInput* in) {
  if (base::TrimSpace(in->agent_session_id).empty())
    in->agent_session_id = ended->session->SessionID();
  base::Logf("[agent/pool] session.replace agent=%s key=%s reason=shared_process_ended",
             ended->agent_name, ended->session_key);
  GroupLocks locks = p.LockRuntimeGroups({{ended->agent_name, ended->protocol}});
  auto taken = p.TakeSessions([&](const SessionEntry& e) { return &e == ended.get(); });
  for (const auto& e : taken) (void)e->session->Close();
}

}  // namespace

base::Result<SessionPtr> Pool::GetOrCreate(const base::Context& ctx,
                                           const OpenSessionInput& request) {
  if (request.session_key.empty()) {
    return base::Unexpected(base::NewError("session key required"));
  }
  Impl& p = *impl_;
  OpenSessionInput in = request;
  for (;;) {
    Definition def;
    Protocol protocol;
    EntryPtr ended;
    {
      std::unique_lock lock(p.mu);
      for (;;) {
        if (p.closed) return base::Unexpected(PoolClosedError());
        auto it = p.sessions.find(in.session_key);
        if (it != p.sessions.end() && !it->second->closing) {
          if (it->second->active_uses == 0 && SharedProcessEnded(*it->second)) {
            ended = it->second;
            break;
          }
          it->second->last_used_at = p.Now();
          return it->second->session;
        }
        if (it != p.sessions.end()) {
          auto done = it->second->close_done;
          lock.unlock();
          auto r = done->Recv(ctx);
          if (!r) return base::Unexpected(r.error());
          lock.lock();
          continue;
        }
        auto found = p.cfg.GetAgent(in.agent_name);
        if (!found) return base::Unexpected(NotConfiguredError(in.agent_name));
        def = std::move(*found);
        protocol = EffectiveProtocol(def, in.agent_name);
        break;
      }
    }
    if (ended) {
      // The shared process under the pooled session has died: take the session out, and open
      // the key again (the runtime starts a new process), resuming the agent's own session
      // unless the caller names one.
      ReplaceEndedSession(p, ended, &in);
      continue;
    }

    // An ACP agent's shared process is started before the agent's lock is taken: its
    // handshake may wait on an agent that never answers, and the lock would keep the agent's
    // other opens, its kill and the prober waiting as long. The runtime copes with opens that
    // start processes side by side, and a kill ends a handshake under way.
    auto [open_ctx, cancel_open] = base::WithCancel(ctx);
    auto pending = std::make_shared<PendingOpen>(PendingOpen{.cancel = cancel_open});
    {
      std::lock_guard lock(p.mu);
      p.opening.emplace(in.session_key, pending);
    }
    // Unregisters the open however it ends; the context stays: the session may be tied to it.
    struct Unregister {
      Pool::Impl& p;
      const std::string& key;
      const PendingOpen* pending;
      ~Unregister() {
        std::lock_guard lock(p.mu);
        p.UnregisterOpenLocked(key, pending);
      }
    } unregister{p, in.session_key, pending.get()};

    if (UsesACPRuntime(protocol) && p.acp) {
      VELNOR_RETURN_IF_ERROR(p.acp->StartProcess(open_ctx, internal::ACPOpenInput(def, in)));
    }

    GroupLocks group = p.LockRuntimeGroups({{in.agent_name, protocol}});
    {
      std::lock_guard lock(p.mu);
      if (p.closed) return base::Unexpected(PoolClosedError());
      auto it = p.sessions.find(in.session_key);
      if (it != p.sessions.end() && it->second->session) {
        if (!it->second->closing) {
          it->second->last_used_at = p.Now();
          return it->second->session;
        }
        // An entry of the same key under another group is being released: wait for it as above.
        continue;
      }
    }

    auto opened = p.OpenSession(open_ctx, def, protocol, in);
    if (!opened) return base::Unexpected(opened.error());
    SessionPtr session = std::move(*opened);

    SessionPtr existing;
    bool retry = false;
    {
      std::unique_lock lock(p.mu);
      if (p.closed) {
        lock.unlock();
        (void)session->Close();
        return base::Unexpected(PoolClosedError());
      }
      if (pending->closed) {
        // The key was closed while its session was opening: nobody wants it any more.
        lock.unlock();
        (void)session->Close();
        return base::Unexpected(base::kCanceled);
      }
      // From here on a close of the key finds the session, and must not end its context.
      p.UnregisterOpenLocked(in.session_key, pending.get());
      auto it = p.sessions.find(in.session_key);
      if (it == p.sessions.end()) {
        auto e = std::make_shared<SessionEntry>();
        e->agent_name = in.agent_name;
        e->session_key = in.session_key;
        e->protocol = protocol;
        e->session = session;
        e->last_used_at = p.Now();
        p.sessions.emplace(in.session_key, std::move(e));
        return session;
      }
      // Another opener of the same key under another group got there first. Whatever the
      // protocol, the session opened here is tracked by nobody, so it is closed below.
      if (it->second->closing) {
        retry = true;
      } else {
        it->second->last_used_at = p.Now();
        existing = it->second->session;
      }
    }
    (void)session->Close();
    if (!retry) return existing;
  }
}

ReleaseFunc Pool::BeginSessionUse(const std::string& key) {
  Impl& p = *impl_;
  std::weak_ptr<SessionEntry> entry;
  {
    std::lock_guard lock(p.mu);
    auto it = p.sessions.find(key);
    if (it == p.sessions.end() || it->second->closing) return [] {};
    ++it->second->active_uses;
    it->second->last_used_at = p.Now();
    entry = it->second;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Impl> weak = impl_;
  return [weak, entry, once, key] {
    if (once->exchange(true)) return;
    auto impl = weak.lock();
    auto e = entry.lock();
    if (!impl || !e) return;
    std::lock_guard lock(impl->mu);
    auto it = impl->sessions.find(key);
    if (it == impl->sessions.end() || it->second != e) return;
    if (e->active_uses > 0) --e->active_uses;
    e->last_used_at = impl->Now();
  };
}

SessionPtr Pool::Get(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return nullptr;
  return it->second->session;
}

base::Context Pool::Context() const {
  std::lock_guard lock(impl_->mu);
  return impl_->process_ctx;
}

agent::Config Pool::Config() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cfg;
}

agent::Config Pool::UpdateConfig(agent::Config cfg) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->runtime_env.empty()) {
    for (auto& d : cfg.agents) {
      if (auto it = impl_->runtime_env.find(d.name); it != impl_->runtime_env.end()) {
        d.env = it->second;
      }
    }
  }
  impl_->cfg = std::move(cfg);
  return impl_->cfg;
}

base::Status Pool::SetAgentEnv(const std::string& agent_name, const EnvMap& env) {
  if (agent_name.empty()) return base::Unexpected(base::NewError("agent required"));
  std::lock_guard lock(impl_->mu);
  for (auto& d : impl_->cfg.agents) {
    if (d.name != agent_name) continue;
    impl_->runtime_env[agent_name] = env;
    d.env = env;
    return {};
  }
  return base::Unexpected(NotConfiguredError(agent_name));
}

bool Pool::SupportsDeveloperInstructions(const std::string& agent_name) const {
  std::lock_guard lock(impl_->mu);
  const std::string name(base::TrimSpace(agent_name));
  auto def = impl_->cfg.GetAgent(name);
  if (!def) return false;
  const Protocol protocol = EffectiveProtocol(*def, name);
  return protocol == kProtocolCodex || protocol == kProtocolClaude;
}

std::vector<ShellStatus> Pool::AvailableShells() const { return AvailableShellsOf(Config()); }

void Pool::StartIdleReleaseLoop(const base::Context& ctx, std::function<base::Duration()> limit) {
  if (!limit) return;
  Impl* p = impl_.get();
  auto tick = [this, p, limit = std::move(limit)] {
    (void)ReleaseIdleSessionsDetailed(limit(), p->Now());
  };
  auto ticker = std::make_unique<base::Ticker>(ctx, p->idle_tick, std::move(tick));
  std::lock_guard lock(p->loops_mu);
  p->loops.push_back(std::move(ticker));
}

ReleaseResult Pool::ReleaseIdleSessionsDetailed(base::Duration limit, base::Time now) {
  if (limit <= base::Duration::zero()) return {};
  const base::Time cutoff = now.Add(-limit);
  return impl_->ReleaseSessions(
      now, "idle_for=" + base::DurationString(limit),
      [cutoff](const SessionEntry& e) { return e.last_used_at <= cutoff; });
}

ReleaseResult Pool::ReleaseInactiveSessionsDetailed() {
  return impl_->ReleaseSessions(impl_->Now(), "manual", [](const SessionEntry&) { return true; });
}

KillResult Pool::KillAgentProcess(const std::string& agent_name) {
  Impl& p = *impl_;
  Protocol protocol;
  {
    std::lock_guard lock(p.mu);
    auto def = p.cfg.GetAgent(agent_name);
    if (!def) return {};
    protocol = EffectiveProtocol(*def, agent_name);
  }
  GroupLocks group = p.LockRuntimeGroups({{agent_name, protocol}});
  if (protocol == kProtocolCodex) {
    p.CloseSessionsForAgent(agent_name, kProtocolCodex);
    if (p.codex) (void)p.codex->Close(agent_name);
    base::Logf("[agent/pool] kill_agent_process.codex_closed agent=%s", agent_name);
    return {"", true};
  }
  if (protocol == kProtocolClaude) {
    p.CloseSessionsForAgent(agent_name, kProtocolClaude);
    base::Logf("[agent/pool] kill_agent_process.claude_closed agent=%s", agent_name);
    return {"", true};
  }
  if (protocol == kProtocolACP) {
    p.CloseSessionsForAgent(agent_name, kProtocolACP);
    std::optional<std::string> hint;
    if (p.acp) {
      (void)p.acp->Close(agent_name);
      hint = p.acp->RecentCloseHint(agent_name);
    }
    if (hint) {
      base::Logf("[agent/pool] kill_agent_process.hint agent=%s hint=%q", agent_name, *hint);
      return {*hint, true};
    }
    base::Logf("[agent/pool] kill_agent_process.no_hint agent=%s", agent_name);
    return {"", false};
  }
  return {};
}

void Pool::CancelOpens(const std::string& key) {
  Impl& p = *impl_;
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(p.mu);
    auto [from, to] = p.opening.equal_range(key);
    for (auto it = from; it != to; ++it) {
      it->second->closed = true;
      cancels.push_back(it->second->cancel);
    }
  }
  // Outside the lock: cancelling runs the callbacks of the open's context (ending the agent
  // program being started).
  for (const base::CancelFunc& cancel : cancels) cancel();
}

void Pool::Close(const std::string& key) {
  CancelOpens(key);
  Impl& p = *impl_;
  std::optional<RuntimeGroup> group;
  {
    std::lock_guard lock(p.mu);
    if (auto it = p.sessions.find(key); it != p.sessions.end()) {
      group = RuntimeGroup{it->second->agent_name, it->second->protocol};
    }
  }
  GroupLocks locks = group ? p.LockRuntimeGroups({*group}) : GroupLocks();
  auto taken = p.TakeSessions([&](const SessionEntry& e) { return e.session_key == key; });
  for (const auto& e : taken) (void)e->session->Close();
}

void Pool::CloseAll() {
  Impl& p = *impl_;
  std::optional<base::CancelFunc> cancel;
  std::vector<RuntimeGroup> groups;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    cancel = std::move(p.cancel);
    p.cancel.reset();
    for (const auto& d : p.cfg.agents) groups.push_back({d.name, EffectiveProtocol(d, d.name)});
  }
  if (cancel) (*cancel)();

  GroupLocks locks = p.LockRuntimeGroups(std::move(groups));
  std::map<std::string, EntryPtr> taken;
  {
    std::lock_guard lock(p.mu);
    taken.swap(p.sessions);
  }
  {
    // Each Claude Code session owns its process: close them side by side, and wait for all
    // before the shared processes of the other runtimes go.
    std::vector<std::jthread> closers;
    for (const auto& [key, e] : taken) {
      if (e->protocol != kProtocolClaude || !e->session) continue;
      closers.emplace_back([e] {
        if (auto st = e->session->Close(); !st) {
          base::Logf("[agent/pool] close_all.claude_error session=%s agent=%s err=%v",
                     e->session_key, e->agent_name, st.error());
        }
      });
    }
  }
  if (p.acp) p.acp->CloseAll();
  if (p.codex) p.codex->CloseAll();
}

namespace {

// Process ids travel as 64-bit numbers; anything a pid_t cannot hold names no process.
void AppendPid(std::vector<pid_t>& list, int64_t id) {
  if (id > 0 && id <= std::numeric_limits<pid_t>::max()) list.push_back(static_cast<pid_t>(id));
}

}  // namespace

agent::MemorySnapshot Pool::MemorySnapshot(bool refresh) {
  Impl& p = *impl_;
  if (refresh) p.RefreshMemorySnapshot();
  agent::MemorySnapshot snap;
  {
    std::shared_lock lock(p.memory_mu);
    snap = p.memory_snapshot;
  }
  std::map<std::string, int64_t> counts;
  {
    std::lock_guard lock(p.mu);
    for (const auto& [key, e] : p.sessions) ++counts[e->agent_name];
  }
  for (const auto& [name, n] : counts) {
    auto it = std::find_if(snap.agents.begin(), snap.agents.end(),
                           [&](const AgentMemorySnapshot& r) { return r.name == name; });
    if (it == snap.agents.end()) {
      snap.agents.push_back(AgentMemorySnapshot{.name = name});
      it = std::prev(snap.agents.end());
    }
    it->session_count = n;
  }
  std::sort(
      snap.agents.begin(), snap.agents.end(),
      [](const AgentMemorySnapshot& a, const AgentMemorySnapshot& b) { return a.name < b.name; });
  return snap;
}

void Pool::Impl::RefreshMemorySnapshot() {
  std::lock_guard collect(memory_collect_mu);
  // Agent name to root process ids: the shared processes first, then the sessions' own.
  std::map<std::string, std::vector<pid_t>> roots;
  if (acp) {
    for (const auto& [name, id] : acp->ProcessIDs()) AppendPid(roots[name], id);
  }
  if (codex) {
    for (const auto& [name, id] : codex->ProcessIDs()) AppendPid(roots[name], id);
  }
  {
    std::lock_guard lock(mu);
    for (const auto& [key, e] : sessions) {
      auto* provider = types::Capability<types::ProcessIDProvider>(e->session.get());
      if (provider == nullptr) continue;
      AppendPid(roots[e->agent_name], provider->ProcessID());
    }
  }

  // One seen set for the whole measurement: a process reachable from two agents counts for the
  // first by name, and a shared process counts once.
  std::set<pid_t> seen;
  std::map<std::string, internal::ProcessTreeUsage> usage;
  for (auto& [name, ids] : roots) {
    std::sort(ids.begin(), ids.end());
    auto& u = usage[name];
    for (pid_t id : ids) internal::CollectProcessTree(process_info, id, seen, u);
  }
  const base::Time measured_at = base::Time::Now();

  std::set<pid_t> self_seen;
  internal::ProcessTreeUsage self;
  internal::CollectSingleProcess(process_info, platform::SelfPid(), self_seen, self);

  agent::MemorySnapshot snap{.total_memory_bytes = self.bytes, .measured_at = measured_at};
  for (const auto& [name, u] : usage) {
    if (u.count == 0 && u.bytes == 0) continue;
    snap.agents.push_back(
        AgentMemorySnapshot{.name = name, .process_count = u.count, .memory_bytes = u.bytes});
    snap.total_memory_bytes += u.bytes;
  }
  std::unique_lock lock(memory_mu);
  memory_snapshot = std::move(snap);
}

base::Result<CodexRateLimitStatus> Pool::CodexRateLimits(const base::Context& ctx,
                                                         const std::string& agent_name) {
  VELNOR_ASSIGN_OR_RETURN(CodexRuntimeOpenInput in, impl_->CodexRuntimeOptions(agent_name));
  if (!impl_->codex) return base::Unexpected(base::NewError("codex runtime not initialized"));
  return impl_->codex->ReadRateLimits(ctx, in);
}

base::Result<CodexConsumeRateLimitResetResult> Pool::ConsumeCodexRateLimitReset(
    const base::Context& ctx, const std::string& agent_name, const std::string& idempotency_key,
    const std::string& credit_id) {
  VELNOR_ASSIGN_OR_RETURN(CodexRuntimeOpenInput in, impl_->CodexRuntimeOptions(agent_name));
  if (!impl_->codex) return base::Unexpected(base::NewError("codex runtime not initialized"));
  return impl_->codex->ConsumeRateLimitReset(ctx, idempotency_key, credit_id, in);
}

namespace internal {

namespace {

// The members every adapter's open input has: who asks, the session, its settings, and the
// program to run.
template <class Out>
Out OpenInputOf(const Definition& def, const OpenSessionInput& in) {
  Out out;
  out.agent_name = in.agent_name;
  out.session_key = in.session_key;
  out.model = in.model;
  out.effort = in.effort;
  out.root_path = in.root_path;
  out.command = def.command;
  out.args = def.args;
  out.env = CopyEnv(def.env);
  out.agent_session_id = in.agent_session_id;
  return out;
}

}  // namespace

ClaudeRuntimeOpenInput ClaudeOpenInput(const Definition& def, const OpenSessionInput& in) {
  auto out = OpenInputOf<ClaudeRuntimeOpenInput>(def, in);
  out.plan_mode = in.plan_mode;
  out.developer_instructions = in.developer_instructions;
  out.fork_agent_session_id = in.fork_point.agent_session_id;
  out.fork_claude_message_uuid = in.fork_point.claude_message_uuid;
  return out;
}

CodexRuntimeOpenInput CodexOpenInput(const Definition& def, const OpenSessionInput& in) {
  auto out = OpenInputOf<CodexRuntimeOpenInput>(def, in);
  out.fast_service = in.fast_service;
  out.plan_mode = in.plan_mode;
  out.probe_session = in.probe_session;
  out.developer_instructions = in.developer_instructions;
  out.fork_agent_session_id = in.fork_point.agent_session_id;
  if (in.fork_point.kind == types::kForkPointCodexUserOrdinal) {
    out.fork_codex_user_ordinal = in.fork_point.codex_user_ordinal;
  }
  return out;
}

ACPRuntimeOpenInput ACPOpenInput(const Definition& def, const OpenSessionInput& in) {
  auto out = OpenInputOf<ACPRuntimeOpenInput>(def, in);
  out.mode = in.mode;
  out.cwd = def.ResolveCwd(in.root_path);
  return out;
}

}  // namespace internal

}  // namespace velnor::agent
