// The one interface through which the service talks to a live conversation with a coding agent,
// the optional capabilities a session may offer (found by asking the object with dynamic_cast),
// and TurnCanceler, which makes a session's running turn cancellable.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::types {

// The error of a turn whose agent program has gone (its output ended): the session runs no
// more turns; a fresh one is to be opened in its place.
extern const base::Error kErrAgentGone;  // "response stream ended unexpectedly"
// The cause of a turn that the agent program refused because it is not logged in to its
// service: no retry can succeed until the user logs in.
extern const base::Error kErrNotLoggedIn;  // "agent is not logged in"

// A conversation with an agent. Every operation that can fail returns an error whose text is
// shown to users unchanged. SendMessage blocks; the other operations may be called from other
// threads meanwhile and must not wait for the turn.
class Session {
 public:
  virtual ~Session() = default;

  // Hands the user's answers to a pending question; blocks until taken or ctx ends.
  virtual base::Status AnswerQuestion(const base::Context& ctx, const AskUserAnswer& answer) = 0;
  // Asks the running turn to stop and returns without waiting for it.
  virtual base::Status CancelCurrentTurn() = 0;
  // Releases the conversation in the agent; an error means it stays open and usable.
  virtual base::Status Close() = 0;
  // Last known context usage; zeros before any turn.
  virtual base::Result<types::ContextWindow> ContextWindow(const base::Context& ctx) = 0;
  // Model the next turn will use, trimmed; "" when unknown. Never waits on the agent.
  virtual std::string CurrentModel() = 0;
  virtual base::Result<CommandList> ListCommands(const base::Context& ctx) = 0;
  virtual base::Result<ModelList> ListModels(const base::Context& ctx) = 0;
  // An empty list from agents without modes.
  virtual base::Result<ModeList> ListModes(const base::Context& ctx) = 0;
  // Registers the one event handler, replacing the previous one; an empty handler unregisters.
  virtual void OnUpdate(UpdateHandler handler) = 0;
  // Runs one turn and blocks until it ends or ctx ends; every event of the turn, its closing
  // "message_done" included, reaches the handler before this returns.
  virtual base::Status SendMessage(const base::Context& ctx, const std::string& text) = 0;
  // The agent's own id of the conversation; "" until the agent has assigned one.
  virtual std::string SessionID() = 0;
  virtual base::Status SetMode(const base::Context& ctx, const std::string& mode_id) = 0;
  virtual base::Status SetModel(const base::Context& ctx, const std::string& model_id) = 0;
  virtual base::Status SetPlanMode(const base::Context& ctx, bool on) = 0;
};

// Optional capability: the defaults the agent would use for a turn when nothing is selected.
class DefaultsReader {
 public:
  virtual ~DefaultsReader() = default;
  virtual base::Result<types::RuntimeDefaults> RuntimeDefaults(const base::Context& ctx) = 0;
};

// Optional capability: feeds events of the agent's thread that no local turn started through the
// session's handler until ctx ends.
class ThreadEventSubscriber {
 public:
  virtual ~ThreadEventSubscriber() = default;
  virtual base::Status SubscribeThreadEvents(const base::Context& ctx) = 0;
};

// Optional capability: signs the agent program in with a device code as a cancellable turn of
// the session; each step arrives as a "login_notice" event, a failed step ends it with its error.
class DeviceCodeLoginSession {
 public:
  virtual ~DeviceCodeLoginSession() = default;
  virtual base::Status LoginChatGPTDeviceCode(const base::Context& ctx) = 0;
};

// Optional capability: the id of the process that serves this session alone, 0 when none.
// Called under the pool's lock: it must not call back into the pool.
class ProcessIDProvider {
 public:
  virtual ~ProcessIDProvider() = default;
  virtual int64_t ProcessID() = 0;
};

// Optional capability of a session over a process that several sessions share (the Codex app
// server, an ACP agent process): that process has ended by itself, so the session will answer
// nothing any more and the pool replaces it. Never waits; called under the pool's lock.
class SharedProcessState {
 public:
  virtual ~SharedProcessState() = default;
  virtual bool SharedProcessEnded() = 0;
};

// Optional capability: the plan mode the session's next turn runs in, as opened or last set
// by SetPlanMode. Never waits on the agent.
class PlanModeReader {
 public:
  virtual ~PlanModeReader() = default;
  virtual bool PlanMode() = 0;
};

// The capability C of a session, or null when the session does not offer it.
template <class C>
C* Capability(Session* s) {
  return dynamic_cast<C*>(s);
}

// Holds the cancel function of the latest turn, so that CancelCurrentTurn can stop it without
// racing the turn's own start and end. Ready to use when constructed.
class TurnCanceler {
 public:
  TurnCanceler() = default;
  TurnCanceler(const TurnCanceler&) = delete;
  TurnCanceler& operator=(const TurnCanceler&) = delete;

  // A cancellable child of ctx and its turn id (the first turn gets 1).
  std::pair<base::Context, uint64_t> Begin(const base::Context& ctx);
  // Cancels the latest turn's context, if one is held; harmless when repeated.
  void Cancel();
  // Forgets the cancel function when id is still the latest turn; never cancels.
  void End(uint64_t turn_id);

 private:
  std::shared_mutex mu_;  // guards cancel_ and turn_id_
  std::optional<base::CancelFunc> cancel_;
  uint64_t turn_id_ = 0;
};

}  // namespace velnor::agent::types
