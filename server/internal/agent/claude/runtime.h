// The agent pool's way into Claude Code: every session runs a Claude Code program of its own,
// started, initialised and set to the model and plan mode asked for when the session opens.
// Register it with the pool through RegisterRuntime.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::claude {

struct RuntimeOptions {
  // The service's state directory, whose provider files extend the model lists; "" reads none.
  std::string state_dir;
  // How long a cancel waits for the program to accept an interrupt before it cuts the turn.
  std::chrono::milliseconds interrupt_wait{5000};
};

class Runtime final : public agent::ClaudeRuntime {
 public:
  Runtime() = default;
  explicit Runtime(RuntimeOptions opts) : opts_(std::move(opts)) {}

  // Starts the program for this one session in the root, resuming or forking the conversation
  // named in the record, and returns the session with its message loop running. ctx must last
  // as long as the session: the program's message stream ends with it. Errors: "session key
  // required", "fork claude session at message: ...", "fork claude session did not return
  // session id", and the library's configuration, connect and control-request errors (the
  // program is then ended again).
  base::Result<agent::SessionPtr> OpenSession(const base::Context& ctx,
                                              const agent::ClaudeRuntimeOpenInput& in) override;

 private:
  RuntimeOptions opts_;
};

std::shared_ptr<Runtime> NewRuntime(RuntimeOptions opts = {});

// Makes the pool open agents of protocol "claude-sdk" through a runtime over env's state
// directory.
void RegisterRuntime(agent::Runtimes* runtimes, const config::Environment& env);

}  // namespace velnor::agent::claude
