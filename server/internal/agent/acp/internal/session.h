// The chat session the runtime hands the pool: the agent Session interface over one session key
// of a shared agent process.
#pragma once

#include <memory>
#include <string>

#include "server/internal/agent/acp/internal/process.h"
#include "server/internal/agent/logs/agent_logger.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent::acp {

// Holds nothing that changes: the ACP session id, catalogues, context window and handler are
// the process's state of the key, so two sessions of one key see the same state.
class Session final : public types::Session,
                      public types::DefaultsReader,
                      public types::SharedProcessState {
 public:
  // The agent process's connection has ended (the process exited or closed its output).
  bool SharedProcessEnded() override;
  Session(ProcessPtr proc, std::string session_key,
          std::shared_ptr<logs::AgentLogger> agent_debug_log);

  base::Status AnswerQuestion(const base::Context& ctx,
                              const types::AskUserAnswer& answer) override;
  base::Status CancelCurrentTurn() override;
  // Releases the ACP session (5 s at most); the process goes on.
  base::Status Close() override;
  base::Result<types::ContextWindow> ContextWindow(const base::Context& ctx) override;
  std::string CurrentModel() override;
  base::Result<types::CommandList> ListCommands(const base::Context& ctx) override;
  base::Result<types::ModelList> ListModels(const base::Context& ctx) override;
  base::Result<types::ModeList> ListModes(const base::Context& ctx) override;
  // The handler is called one event at a time, on the connection's threads or the prompting
  // one; it must not wait for the agent.
  void OnUpdate(types::UpdateHandler handler) override;
  base::Status SendMessage(const base::Context& ctx, const std::string& text) override;
  std::string SessionID() override;
  base::Status SetMode(const base::Context& ctx, const std::string& mode_id) override;
  base::Status SetModel(const base::Context& ctx, const std::string& model_id) override;
  base::Status SetPlanMode(const base::Context& ctx, bool on) override;
  base::Result<types::RuntimeDefaults> RuntimeDefaults(const base::Context& ctx) override;

 private:
  const ProcessPtr proc_;
  const std::string session_key_;
  const std::shared_ptr<logs::AgentLogger> agent_debug_log_;
};

// The update handler that OnUpdate installs: raw tool updates to the debug log, then every update
// that makes an event to fn. proc must outlive the handler (it owns the state holding it).
SessionUpdateHandler MakeUpdateHandler(Process* proc, std::string session_key,
                                       std::shared_ptr<logs::AgentLogger> log,
                                       types::UpdateHandler fn);

}  // namespace velnor::agent::acp
