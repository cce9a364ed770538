// The agent pool's way into every agent that speaks the Agent Client Protocol: one running agent
// program per agent name, shared by all chat sessions of that agent, and the chat sessions opened
// on it. Register it with the pool through RegisterRuntime.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/runtime.h"

namespace velnor::agent::acp {

class Process;

class Runtime final : public agent::ACPRuntime {
 public:
  // Every agent process is started and initialised under process_ctx and ends with it.
  explicit Runtime(base::Context process_ctx);
  // Closes every process still held.
  ~Runtime() override;

  // Starts (or reuses) the agent's process, opens or resumes the ACP session of the key on it
  // and applies the model, mode and effort asked for. Errors: "session key required", "agent
  // runtime closed", the agent's own.
  base::Result<agent::SessionPtr> OpenSession(const base::Context& ctx,
                                              const agent::ACPRuntimeOpenInput& in) override;
  // Starts (or finds) the agent's process. The handshake waits no longer than ctx, nor than a
  // minute; Close of the agent and CloseAll end it at once.
  base::Status StartProcess(const base::Context& ctx,
                            const agent::ACPRuntimeOpenInput& in) override;
  base::Status Close(const std::string& agent_name) override;
  std::optional<std::string> RecentCloseHint(const std::string& agent_name) override;
  void CloseAll() override;
  std::map<std::string, int64_t> ProcessIDs() override;

 private:
  // A process whose handshake is under way, so that a close can end the wait.
  struct Starting {
    std::string agent_name;
    base::CancelFunc cancel;
  };

  base::Result<std::shared_ptr<Process>> GetOrCreateProcess(const base::Context& ctx,
                                                            const agent::ACPRuntimeOpenInput& in);
  // Removes and returns the cancels of the handshakes under way for the agent (of every agent
  // when name is null).
  std::vector<base::CancelFunc> TakeStartingLocked(const std::string* name);

  const base::Context process_ctx_;
  std::mutex mu_;  // guards the fields below; never held while a process starts or closes
  std::map<std::string, std::shared_ptr<Process>> processes_;
  std::map<std::string, std::string> close_hints_;
  std::map<uint64_t, Starting> starting_;
  uint64_t next_start_ = 0;
  bool closed_ = false;
};

// NewRuntime: a runtime over the pool's process context.
std::shared_ptr<Runtime> NewRuntime(const base::Context& process_ctx);

// Makes the pool open agents of protocol "acp" through this runtime.
void RegisterRuntime(agent::Runtimes* runtimes);

}  // namespace velnor::agent::acp
