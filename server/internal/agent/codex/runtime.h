// The agent pool's way into the Codex program: one app-server client (one child process) per
// agent name, shared by all chat sessions of that agent, the chat sessions opened on it as Codex
// threads, and the account's rate limits. Register it with the pool through RegisterRuntime.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/agent/types/session.h"
#include "server/internal/config/environment.h"

namespace velnor::codex {
class Codex;
}

namespace velnor::agent::codex {

// Optional capability of a Codex session: the app server's device-code login, reported as
// "login_notice" events; CancelCurrentTurn ends it. The chat use cases ask for it by the shared
// capability's name.
using DeviceCodeLogin = types::DeviceCodeLoginSession;

class Runtime final : public agent::CodexRuntime {
 public:
  // Every app server gets env's variables with the agent's own laid over them.
  explicit Runtime(config::Environment env);
  // Closes every client still held.
  ~Runtime() override;

  // Opens a session on the agent's shared client; sends nothing unless a fork is asked for.
  // Errors: "session key required", the fork's.
  base::Result<agent::SessionPtr> OpenSession(const base::Context& ctx,
                                              const agent::CodexRuntimeOpenInput& in) override;
  base::Status Close(const std::string& agent_name) override;
  void CloseAll() override;
  std::map<std::string, int64_t> ProcessIDs() override;
  // The weekly window and reset credits of a ChatGPT-plan account.
  base::Result<agent::CodexRateLimitStatus> ReadRateLimits(
      const base::Context& ctx, const agent::CodexRuntimeOpenInput& in) override;
  // Spends a reset credit, then reads the limits again.
  base::Result<agent::CodexConsumeRateLimitResetResult> ConsumeRateLimitReset(
      const base::Context& ctx, const std::string& idempotency_key, const std::string& credit_id,
      const agent::CodexRuntimeOpenInput& in) override;

 private:
  std::shared_ptr<::velnor::codex::Codex> GetOrCreateClient(const agent::CodexRuntimeOpenInput& in);

  const config::Environment env_;
  std::mutex mu_;  // guards clients_; never held while a client closes
  std::map<std::string, std::shared_ptr<::velnor::codex::Codex>> clients_;
};

std::shared_ptr<Runtime> NewRuntime(config::Environment env);

// Makes the pool open agents of protocol "codex-sdk" through a runtime over env.
void RegisterRuntime(agent::Runtimes* runtimes, config::Environment env);

// The importer of the Codex program's recorded sessions (the sessions tree of the Codex home,
// its index, fork points) is not built yet: agent::NewExternalSessionImporter gives no Codex
// importer until a RegisterImporter joins this header.

}  // namespace velnor::agent::codex
