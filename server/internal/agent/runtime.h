// What the agent pool needs of the three agent runtimes (Claude Code, Codex, ACP): the open
// record each takes, the operations the pool calls, and the Codex account records it forwards.
// The adapters implement these interfaces; start-up hands the implementations to the pool.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent {

using SessionPtr = std::shared_ptr<types::Session>;

// ---- Claude Code ----

struct ClaudeRuntimeOpenInput {
  std::string agent_name;
  std::string session_key;  // the pool key
  std::string model;
  std::string effort;
  bool plan_mode = false;
  std::string root_path;
  std::string command;
  std::vector<std::string> args;  // not read by this runtime
  EnvMap env;
  std::string developer_instructions;
  std::string agent_session_id;
  std::string fork_agent_session_id;
  std::string fork_claude_message_uuid;
  friend bool operator==(const ClaudeRuntimeOpenInput&, const ClaudeRuntimeOpenInput&) = default;
};

// Each Claude Code session owns its command-line process; the pool closes the sessions itself.
class ClaudeRuntime {
 public:
  virtual ~ClaudeRuntime() = default;
  // Starts a process for this one session; "session key required" for an empty key.
  virtual base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                               const ClaudeRuntimeOpenInput& in) = 0;
};

// ---- Codex ----

struct CodexRuntimeOpenInput {
  std::string agent_name;
  std::string session_key;  // the pool key
  std::string model;
  std::string effort;
  std::string fast_service;
  bool plan_mode = false;
  bool probe_session = false;  // not read by this runtime
  std::string root_path;
  std::string command;
  std::vector<std::string> args;
  EnvMap env;
  std::string developer_instructions;
  std::string agent_session_id;
  std::string fork_agent_session_id;
  std::optional<int64_t> fork_codex_user_ordinal;
  friend bool operator==(const CodexRuntimeOpenInput&, const CodexRuntimeOpenInput&) = default;
};

struct CodexRateLimitWindow {
  int32_t used_percent = 0;
  std::optional<int64_t> window_duration_mins;
  std::optional<int64_t> resets_at;
  friend bool operator==(const CodexRateLimitWindow&, const CodexRateLimitWindow&) = default;
};

struct CodexRateLimitResetCredit {
  std::string id;
  std::string reset_type;
  std::string status;
  int64_t granted_at = 0;
  std::optional<int64_t> expires_at;
  std::string title;
  std::string description;
  friend bool operator==(const CodexRateLimitResetCredit&,
                         const CodexRateLimitResetCredit&) = default;
};

struct CodexRateLimitResetCredits {
  int64_t available_count = 0;  // never below 0
  std::vector<CodexRateLimitResetCredit> credits;
  friend bool operator==(const CodexRateLimitResetCredits&,
                         const CodexRateLimitResetCredits&) = default;
};

// An account without a ChatGPT plan has uses_chatgpt_plan false and nothing else.
struct CodexRateLimitStatus {
  bool uses_chatgpt_plan = false;
  std::optional<CodexRateLimitWindow> weekly;
  std::optional<CodexRateLimitResetCredits> reset_credits;
  friend bool operator==(const CodexRateLimitStatus&, const CodexRateLimitStatus&) = default;
};

struct CodexConsumeRateLimitResetResult {
  std::string outcome;
  CodexRateLimitStatus status;  // the limits read after the credit was spent
  friend bool operator==(const CodexConsumeRateLimitResetResult&,
                         const CodexConsumeRateLimitResetResult&) = default;
};

// The JSON forms the HTTP API sends.
boost::json::value ToJson(const CodexRateLimitWindow& v);
boost::json::value ToJson(const CodexRateLimitResetCredit& v);
boost::json::value ToJson(const CodexRateLimitResetCredits& v);
boost::json::value ToJson(const CodexRateLimitStatus& v);
boost::json::value ToJson(const CodexConsumeRateLimitResetResult& v);

// One app-server process per agent, shared by that agent's sessions.
class CodexRuntime {
 public:
  virtual ~CodexRuntime() = default;
  // Opens a thread on the agent's shared client (made on first use); "session key required"
  // for an empty key. Closing the session closes its thread and leaves the process running.
  virtual base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                               const CodexRuntimeOpenInput& in) = 0;
  // Removes the agent's client (exact name) and closes its process; no client, no error.
  virtual base::Status Close(const std::string& agent_name) = 0;
  // Closes every client's process; the runtime stays usable.
  virtual void CloseAll() = 0;
  // Agent name to app-server process id, ids greater than zero only.
  virtual std::map<std::string, int64_t> ProcessIDs() = 0;
  virtual base::Result<CodexRateLimitStatus> ReadRateLimits(const base::Context& ctx,
                                                            const CodexRuntimeOpenInput& in) = 0;
  virtual base::Result<CodexConsumeRateLimitResetResult> ConsumeRateLimitReset(
      const base::Context& ctx, const std::string& idempotency_key, const std::string& credit_id,
      const CodexRuntimeOpenInput& in) = 0;
};

// ---- ACP ----

struct ACPRuntimeOpenInput {
  std::string agent_name;
  std::string session_key;  // the pool key
  std::string model;
  std::string mode;
  std::string effort;
  std::string root_path;
  std::string command;
  std::vector<std::string> args;
  EnvMap env;
  std::string cwd;  // working directory of the agent process
  std::string agent_session_id;
  friend bool operator==(const ACPRuntimeOpenInput&, const ACPRuntimeOpenInput&) = default;
};

// One agent process per agent name, shared by that agent's sessions, started under the process
// context the runtime was made with.
class ACPRuntime {
 public:
  virtual ~ACPRuntime() = default;
  // "session key required" for an empty key; "agent runtime closed" after CloseAll.
  virtual base::Result<SessionPtr> OpenSession(const base::Context& ctx,
                                               const ACPRuntimeOpenInput& in) = 0;
  // Starts the agent's process and completes its handshake unless one is running, bounded by
  // ctx; Close of the agent and CloseAll end a handshake still waiting. The pool calls it
  // before it takes the agent's lock, so that an agent that never answers keeps nobody else
  // of that agent waiting.
  virtual base::Status StartProcess(const base::Context& ctx, const ACPRuntimeOpenInput& in) {
    (void)ctx;
    (void)in;
    return {};
  }
  // Removes and closes the agent's process, then waits briefly for a hint from its error output
  // and keeps it as the agent's close hint; a blank name does nothing.
  virtual base::Status Close(const std::string& agent_name) = 0;
  // The stored close hint, removed as it is returned; nullopt when none (or blank).
  virtual std::optional<std::string> RecentCloseHint(const std::string& agent_name) = 0;
  // Refuses new processes, then closes every process and waits for all of them.
  virtual void CloseAll() = 0;
  // Agent name to process id, ids greater than zero only.
  virtual std::map<std::string, int64_t> ProcessIDs() = 0;
};

// The runtimes a pool uses. A missing runtime makes opens of its protocol fail. The ACP runtime
// is made by the pool over its own process context.
struct Runtimes {
  std::shared_ptr<ClaudeRuntime> claude;
  std::shared_ptr<CodexRuntime> codex;
  std::function<std::shared_ptr<ACPRuntime>(const base::Context& process_ctx)> acp;
};

}  // namespace velnor::agent
