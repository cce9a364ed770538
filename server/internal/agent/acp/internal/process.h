// One running ACP agent program: the child in its own process tree, the client-side connection
// over its standard streams, the ACP sessions opened on it under the service's session keys,
// and the failure hints read from its standard error. The runtime shares one Process among all
// chat sessions of an agent; the importer starts short-lived ones of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/acp/client_side.h"
#include "lib/acp/schema.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/process.h"
#include "lib/platform/process_tree.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::acp {

// The adapter's kinds of session update ("" for updates that make no event).
inline constexpr std::string_view kUpdateUserMessageChunk = "user_message_chunk";
inline constexpr std::string_view kUpdateMessageChunk = "message_chunk";
inline constexpr std::string_view kUpdateThoughtChunk = "thought_chunk";
inline constexpr std::string_view kUpdateToolCall = "tool_call";
inline constexpr std::string_view kUpdateToolUpdate = "tool_update";
inline constexpr std::string_view kUpdatePlanUpdate = "plan_update";
inline constexpr std::string_view kUpdateMessageDone = "message_done";

// One update on its way from the agent to a session's handler.
struct SessionUpdate {
  std::string type;
  std::string session_id;                        // the agent's ACP session id
  ::velnor::acp::SessionUpdate raw;              // empty for "message_done"
  std::optional<types::TokenUsage> token_usage;  // "message_done" only
};
using SessionUpdateHandler = std::function<void(const SessionUpdate&)>;

// What the agent announced in its answer to initialize.
struct CapabilitySnapshot {
  bool prompt_supports_audio = false;
  bool prompt_supports_image = false;
  bool prompt_supports_context = false;
  bool supports_session_close = false;
  bool supports_session_resume = false;
};

// The counters of a session's previous prompt answer.
struct CumulativeTokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
};

// One ACP session of a process. Its catalogues follow the agent's updates; every read gives a
// copy. Updates reach the handler one at a time (Deliver), whichever thread brings them.
class SessionState {
 public:
  explicit SessionState(std::string id) : id_(std::move(id)) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const std::string& ID() const { return id_; }

  void SetOnUpdate(SessionUpdateHandler h);
  bool HasHandler() const;
  // Calls the handler with u, serialised with every other delivery of this session; nothing
  // without a handler. The handler is called with no lock of the state held but the delivery
  // lock, so it may read the state.
  void Deliver(const SessionUpdate& u);
  // Bracket a delivery from a request thread of the connection (a permission request), so
  // that the end of a turn can wait for it (WaitRequestDeliveries).
  void BeginRequestDelivery();
  void EndRequestDelivery();
  void WaitRequestDeliveries();

  void SetModels(std::optional<::velnor::acp::SessionModelState> m);
  std::optional<::velnor::acp::SessionModelState> Models() const;
  void SetModes(std::optional<::velnor::acp::SessionModeState> m);
  std::optional<::velnor::acp::SessionModeState> Modes() const;
  // The current id of the stored model or mode state; nothing when there is none.
  void SetCurrentModelID(const std::string& id);
  void SetCurrentModeID(const std::string& id);
  void SetConfigOptions(std::vector<::velnor::acp::SessionConfigOption> o);
  std::vector<::velnor::acp::SessionConfigOption> ConfigOptions() const;
  void SetCommands(std::vector<::velnor::acp::AvailableCommand> c);
  std::vector<::velnor::acp::AvailableCommand> Commands() const;
  types::ContextWindow ContextWindow() const;
  // The agent's usage report: the window's size when positive, the used count (0 when not
  // positive); prompt answers no longer change the window afterwards.
  void SetUsageUpdate(int64_t used, int64_t size);
  // A prompt answer's total, taken only while no usage report has been seen.
  void SetPromptTotal(int64_t total);
  // The turn's usage as the growth of the counters since the previous answer (for the agent
  // named "dsh", the counters as they come).
  std::optional<types::TokenUsage> TokenUsageForPrompt(
      const std::string& agent_name, const std::optional<::velnor::acp::Usage>& usage);

 private:
  const std::string id_;
  mutable std::shared_mutex mu_;  // guards the fields below
  std::optional<::velnor::acp::SessionModelState> models_;
  std::optional<::velnor::acp::SessionModeState> modes_;
  std::vector<::velnor::acp::SessionConfigOption> config_options_;
  std::vector<::velnor::acp::AvailableCommand> commands_;
  types::ContextWindow context_window_;
  bool context_usage_update_seen_ = false;
  CumulativeTokenUsage last_usage_;
  SessionUpdateHandler on_update_;

  std::mutex deliver_mu_;   // held while the handler runs
  std::mutex requests_mu_;  // guards requests_
  std::condition_variable requests_cv_;
  int requests_ = 0;
};
using SessionStatePtr = std::shared_ptr<SessionState>;

// What a process needs to start its child.
struct ProcessSpec {
  std::string agent_name;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;  // "" for the server's own
  EnvMap env;       // laid over the server's environment; empty inherits it unchanged
};

class Process {
 public:
  // Starts the child and its connection. The child's tree is killed when ctx ends.
  static base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, ProcessSpec spec);
  // Closes the child if Close has not, then stops and joins every thread of the process.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The handshake; fills Capability().
  base::Status Initialize(const base::Context& ctx);
  CapabilitySnapshot Capability() const;

  // Opens or resumes the ACP session of a session key; a key already bound succeeds at once.
  base::Status NewSession(const base::Context& ctx, const std::string& key, const std::string& cwd);
  base::Status ResumeSession(const base::Context& ctx, const std::string& key,
                             const std::string& agent_session_id, const std::string& cwd);
  void SetOnUpdate(const std::string& key, SessionUpdateHandler h);
  // One prompt; every update of the turn, its "message_done" last, has reached the handler
  // when it returns. A key without a session is an error.
  base::Status SendMessage(const base::Context& ctx, const std::string& key,
                           const std::string& text);
  base::Status CancelCurrentTurn(const std::string& key);
  base::Status CloseSession(const base::Context& ctx, const std::string& key);
  void ForgetSession(const std::string& key);
  base::Status SetModel(const base::Context& ctx, const std::string& key, const std::string& v);
  base::Status SetMode(const base::Context& ctx, const std::string& key, const std::string& v);
  base::Status SetThoughtLevel(const base::Context& ctx, const std::string& key,
                               const std::string& v);

  std::optional<::velnor::acp::SessionModelState> SessionModelState(const std::string& key) const;
  std::optional<::velnor::acp::SessionModeState> SessionModeState(const std::string& key) const;
  std::vector<::velnor::acp::SessionConfigOption> SessionConfigOptions(
      const std::string& key) const;
  std::vector<::velnor::acp::AvailableCommand> SessionCommands(const std::string& key) const;
  types::ContextWindow SessionContextWindow(const std::string& key) const;
  std::string SessionID(const std::string& key) const;

  SessionStatePtr GetSessionByKey(const std::string& key) const;
  SessionStatePtr GetSessionByID(const std::string& id) const;
  // Enters a state under its ACP id alone (an import's collector), replacing one of that id.
  base::Status AttachImportState(SessionStatePtr state);
  void DetachImportState(const std::string& id);

  // The session list and the replay of a session, for the importer.
  base::Result<::velnor::acp::ListSessionsResponse> ListSessions(
      const base::Context& ctx, const ::velnor::acp::ListSessionsRequest& req);
  base::Status LoadSession(const base::Context& ctx, const ::velnor::acp::LoadSessionRequest& req);

  // The connection to the child has ended: it exited, closed its output or was closed.
  bool ConnectionEnded() const;
  // The child's id; 0 once Close has collected it.
  int64_t ProcessID() const;
  // Kills the tree and collects the child; a failure leaves the child for another try.
  base::Status Close();

  // The failure hint of the last 300 s from standard error, if any.
  std::optional<std::string> RecentStderrHint();

  // The agent's name, or "unknown" when it has none (for log lines).
  std::string AgentLabel() const;
  const std::string& AgentName() const { return agent_name_; }

  class Client;
  class Stderr;

 private:
  explicit Process(std::string agent_name);

  base::Status OpenSession(const std::string& key, SessionStatePtr state);
  base::Status SetOption(
      const base::Context& ctx, const std::string& key, std::string_view category,
      const std::string& value,
      const std::function<base::Status(const SessionStatePtr&, const std::string&)>& fallback);
  void SetActivePrompt(int64_t id, base::CancelFunc cancel);
  void ClearActivePrompt(int64_t id);
  // Called with the hint lock held.
  void CancelActivePrompt();
  base::Error WrapPromptError(const std::string& key, const base::Error& err);
  void CaptureStderrHint(std::string_view line);
  // Once the connection has ended, lets the updates it had read reach their sessions.
  void DrainEndedConnection();
  void ReadStderr(platform::FileDesc fd);

  const std::string agent_name_;
  std::unique_ptr<::velnor::acp::ClientSideConnection> conn_;
  std::mutex drain_mu_;  // held while an ended connection is drained

  std::mutex close_mu_;           // held for the whole of Close; taken before mu_
  mutable std::shared_mutex mu_;  // guards child_, wait_ch_, tree_, sessions_, sessions_by_id_
  std::shared_ptr<platform::Process> child_;
  std::shared_ptr<base::Chan<base::Error>> wait_ch_;
  std::shared_ptr<platform::ProcessTree> tree_;
  std::map<std::string, SessionStatePtr> sessions_;
  std::map<std::string, SessionStatePtr> sessions_by_id_;

  mutable std::mutex capability_mu_;
  CapabilitySnapshot capability_;

  std::mutex hint_mu_;  // taken before active_mu_
  bool expect_message_ = false;
  std::string hint_;
  std::chrono::steady_clock::time_point hint_at_;

  std::mutex active_mu_;
  int64_t active_id_ = 0;
  std::optional<base::CancelFunc> active_cancel_;
  int64_t last_prompt_id_ = 0;

  base::Context::Registration kill_on_done_;
  base::Context threads_ctx_;  // ends the waiter's and the stderr reader's waits at destruction
  base::CancelFunc stop_threads_;
  std::jthread stderr_thread_;
  std::jthread waiter_;
};
using ProcessPtr = std::shared_ptr<Process>;

}  // namespace velnor::agent::acp
