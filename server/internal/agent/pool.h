// The agent pool: every conversation with an agent program goes through it. It holds the open
// agent sessions by pool key, opens a missing one through the runtime of the agent's protocol,
// lets callers pin a session while a turn uses it, releases idle sessions, kills agents, and
// keeps the agents configuration the rest of the server reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/memory.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/agent/shells.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent {

// The request of GetOrCreate.
struct OpenSessionInput {
  std::string session_key;  // the pool key; required
  std::string agent_name;   // matched exactly against the configured names
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  bool plan_mode = false;
  bool probe_session = false;  // true only for the prober's sessions
  std::string root_path;
  std::string developer_instructions;
  std::string agent_session_id;  // the agent's own id to resume, or empty
  int64_t agent_ctx_seq = 0;     // carried; the pool does not read it
  types::ResolveForkPointOutput fork_point;
};

// Sessions closed and removed, and sessions whose close failed and that stay pooled.
struct ReleaseResult {
  int64_t released = 0;
  int64_t failed = 0;
  friend bool operator==(const ReleaseResult&, const ReleaseResult&) = default;
};

struct KillResult {
  std::string hint;
  bool ok = false;
};

struct PoolOptions {
  // The wall clock of lastUsedAt and of the idle loop's ticks.
  std::function<base::Time()> clock;
  // The period of the idle-release loop; 60 seconds when zero.
  base::Duration idle_tick{0};
  // The process table that memory measurements walk; the platform's when unset.
  std::optional<ProcessInfoSource> process_info;
};

// Runs the body of a BeginSessionUse pin's release once, whatever the number of calls.
using ReleaseFunc = std::function<void()>;

class Pool {
 public:
  // A pool over cfg with the given runtimes (NewPool); the ACP runtime is made over the pool's
  // process context.
  Pool(agent::Config cfg, Runtimes runtimes, PoolOptions opts = {});
  // Stops the idle-release loops. It does not close sessions: shutdown calls CloseAll.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pooled session of the key, opened first under ctx when missing. Waits (bounded by ctx)
  // while the key's session is being released.
  base::Result<SessionPtr> GetOrCreate(const base::Context& ctx, const OpenSessionInput& in);
  // Pins the key's session for one use; the returned operation unpins it (once).
  ReleaseFunc BeginSessionUse(const std::string& key);
  // The pooled session without opening or touching it; null when none.
  SessionPtr Get(const std::string& key) const;
  // The pool's process context (cancelled by CloseAll).
  base::Context Context() const;
  // A copy of the configuration in force.
  agent::Config Config() const;
  // Replaces the configuration, re-applying the environment overrides; returns what is in force.
  agent::Config UpdateConfig(agent::Config cfg);
  // Sets the agent's variables (exact name) and keeps them as an override across UpdateConfig.
  base::Status SetAgentEnv(const std::string& agent_name, const EnvMap& env);
  // Whether the agent (name trimmed) speaks "codex-sdk" or "claude-sdk".
  bool SupportsDeveloperInstructions(const std::string& agent_name) const;
  // The configured shells that resolve on this machine.
  std::vector<ShellStatus> AvailableShells() const;

  // Starts a task that, every tick until ctx ends, releases the sessions idle for limit().
  void StartIdleReleaseLoop(const base::Context& ctx, std::function<base::Duration()> limit);
  // Releases the unpinned sessions last used at or before now - limit; nothing for limit <= 0.
  ReleaseResult ReleaseIdleSessionsDetailed(base::Duration limit, base::Time now);
  // Releases every session that is not in use.
  ReleaseResult ReleaseInactiveSessionsDetailed();
  // Closes all sessions of the agent (and its shared process); for ACP agents the process's
  // last error hint. ok false for an unknown agent or protocol, or an ACP agent without hint.
  KillResult KillAgentProcess(const std::string& agent_name);
  // Ends the key's opens under way (their callers get "context canceled", and what they
  // started for the key goes); a session of the key already pooled stays.
  void CancelOpens(const std::string& key);
  // Closes the key's session, pinned or not, and ends its opens under way (CancelOpens).
  void Close(const std::string& key);
  // Shuts the pool down for good; returns when every session and agent process is closed.
  void CloseAll();

  // The last measurement of the agents' process trees with the current session counts per agent
  // (agents with sessions but no measured process get a zero row). With refresh, measures first;
  // measurements run one at a time, and a caller arriving during one measures again after it.
  agent::MemorySnapshot MemorySnapshot(bool refresh);

  base::Result<CodexRateLimitStatus> CodexRateLimits(const base::Context& ctx,
                                                     const std::string& agent_name);
  base::Result<CodexConsumeRateLimitResetResult> ConsumeCodexRateLimitReset(
      const base::Context& ctx, const std::string& agent_name, const std::string& idempotency_key,
      const std::string& credit_id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace internal {
// The open records that a pool hands to the runtimes for a request.
ClaudeRuntimeOpenInput ClaudeOpenInput(const Definition& def, const OpenSessionInput& in);
CodexRuntimeOpenInput CodexOpenInput(const Definition& def, const OpenSessionInput& in);
ACPRuntimeOpenInput ACPOpenInput(const Definition& def, const OpenSessionInput& in);
}  // namespace internal

}  // namespace velnor::agent
