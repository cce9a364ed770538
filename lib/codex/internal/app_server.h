// The app-server transport: one long-lived `codex app-server` child spoken to with one JSON
// object per line (JSON-RPC without the "jsonrpc" member). It numbers requests and matches
// replies, routes the server's notifications and requests to the subscribers of their thread,
// keeps the set of threads loaded for this connection, and runs turns, reviews, shell
// commands, compactions, goals, thread streams and the device-code login on top.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/codex/exec.h"
#include "lib/codex/internal/common.h"
#include "lib/platform/fd.h"
#include "lib/platform/process.h"

namespace velnor::codex {

class AppServerExec final : public Exec,
                            public AppServerRPCExec,
                            public ThreadUnsubscribeExec,
                            public ThreadEventsExec,
                            public ReviewExec,
                            public ShellCommandExec,
                            public CompactExec,
                            public GoalSetExec,
                            public CloseableExec,
                            public ModelListExec,
                            public ProcessIDExec,
                            public LoginExec {
 public:
  // Starts nothing. An empty path is replaced by the Codex executable lookup; an empty client
  // name selects the library's defaults.
  AppServerExec(std::string executable_path, std::vector<std::string> extra_args,
                std::optional<std::map<std::string, std::string>> env_override,
                std::string base_url, types::ClientInfo client_info, std::string api_key);
  // Close().
  ~AppServerExec() override;
  AppServerExec(const AppServerExec&) = delete;
  AppServerExec& operator=(const AppServerExec&) = delete;

  // Turns the diagnostic lines on; an empty sink writes them to standard error.
  void EnableVerbose(types::TextSink sink);

  ExecQueue Run(CodexExecArgs args) override;
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }
  base::Context Lifetime() const override { return lifetime_; }

  // Starts the child when needed, then sends one request.
  base::Result<std::string> RPCCall(const base::Context& ctx, std::string_view method,
                                    const boost::json::value* params) override;
  base::Result<types::ThreadUnsubscribeResponse> UnsubscribeThread(
      const base::Context& ctx, std::string_view thread_id) override;
  ExecQueue SubscribeThreadEvents(CodexExecArgs args) override;
  ExecQueue RunReview(CodexExecArgs args, types::ReviewStartParams params) override;
  ExecQueue RunShellCommand(CodexExecArgs args, std::string command) override;
  ExecQueue RunCompact(CodexExecArgs args) override;
  ExecQueue RunGoalSet(CodexExecArgs args, types::ThreadGoalSetParams params) override;
  base::Result<types::ModelListResponse> ListModels(const base::Context& ctx,
                                                    const types::ModelListParams& params) override;
  int64_t ProcessID() override;
  bool ProcessEnded() override;
  LoginQueue LoginChatGPTDeviceCode(const base::Context& ctx) override;
  // Ends the connection: pending calls fail with "app server exec is closed", subscriptions
  // end without error, the child is killed and waited for. Only the first call does the work.
  base::Status Close() override;

  // ---- for the library's own files and tests ----
  const std::string& executable_path() const { return executable_path_; }
  const std::vector<std::string>& args() const { return args_; }
  const types::ClientInfo& client_info() const { return client_info_; }
  // The child's environment as it would be started now.
  std::vector<std::string> ChildEnv() const;
  bool KnowsThread(const std::string& id) const;

  base::Status EnsureStarted();
  // Sends one request (the child must be started) and waits for its reply's raw result.
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 const boost::json::value* params);
  base::Status Notify(std::string_view method, const boost::json::value* params);
  base::Status SendResponse(int64_t id, const boost::json::value& result);
  // Messages of one thread (all messages for an empty id).
  internal::SubscriptionPtr Subscribe(std::string thread_id);
  void Unsubscribe(const internal::SubscriptionPtr& sub);

  // Turn building blocks, shared by the streamed operations.
  struct ThreadRef {
    std::string id;
    bool created = false;
  };
  base::Result<ThreadRef> EnsureThread(const base::Context& ctx, const CodexExecArgs& args);
  base::Result<boost::json::object> BuildThreadResumeParams(const base::Context& ctx,
                                                            const std::string& thread_id,
                                                            const CodexExecArgs& args);
  base::Result<std::string> CurrentModelProvider(const base::Context& ctx, const std::string& cwd);
  base::Status StreamTurn(const base::Context& ctx, const std::string& thread_id,
                          const std::string& turn_id, const internal::SubscriptionPtr& sub,
                          const ExecQueue& out, const CodexExecArgs& args);
  base::Status InterruptTurn(const base::Context& ctx, const std::string& thread_id,
                             const std::string& turn_id);
  // After a cancelled "turn/start": waits a little for the thread's "turn/started" and
  // interrupts that turn.
  void InterruptUnconfirmedTurn(const std::string& thread_id, const internal::SubscriptionPtr& sub);
  // The message's event line; a message skipped as undecodable is logged and gives none.
  base::Result<internal::Translated> Translate(const internal::AppEvent& ev,
                                               internal::LegacyLineState& state) const;
  // One message of a stream: approvals and questions answered, the line handed on. True when
  // the message ended the turn.
  base::Result<bool> HandleTurnEvent(const base::Context& ctx, const internal::AppEvent& ev,
                                     const std::string& thread_id, const std::string& turn_id,
                                     const CodexExecArgs& args, internal::LegacyLineState& state,
                                     const ExecQueue& out);
  void SubmitApproval(const base::Context& ctx, const internal::AppEvent& ev,
                      const types::ApprovalHandler& handler);
  void SubmitAskUserResponse(const internal::AppEvent& ev, const types::AskUserHandler& handler);
  // Hands a line to the run's reader, waiting until it takes it (or the transport closes).
  base::Status SendLine(const ExecQueue& out, std::string line);

  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    if (verbose_.load()) WriteVerbose(base::Sprintf(format, args...));
  }

 private:
  struct Reply {
    std::string result;
    bool has_error = false;
    int64_t code = 0;
    std::string message;
    base::Error local;  // the connection ended under the call
  };
  using ReplySlot = std::shared_ptr<base::Chan<Reply>>;

  base::Status Start();
  base::Status Initialize(const base::Context& ctx);
  base::Status WriteMessage(const std::string& line);
  base::Status SendRequest(int64_t id, std::string_view method, const boost::json::value* params);
  void ReadStdout();
  void ReadStderr();
  void HandleLine(std::string_view line);
  void Dispatch(internal::AppEvent ev);
  void OnOutputEnd();
  void StopChild();
  void WriteVerbose(const std::string& line) const;
  ExecQueue StartTask(std::function<base::Status(const ExecQueue&)> body);

  base::Status RunTurn(const ExecQueue& out, const CodexExecArgs& args);
  base::Status RunReviewBody(const ExecQueue& out, const CodexExecArgs& args,
                             types::ReviewStartParams params);
  base::Status RunShellBody(const ExecQueue& out, const CodexExecArgs& args,
                            const std::string& command);
  base::Status RunCompactBody(const ExecQueue& out, const CodexExecArgs& args);
  base::Status SubscribeThreadEventsBody(const ExecQueue& out, const CodexExecArgs& args,
                                         const internal::SubscriptionPtr& sub);
  base::Status RunGoalSetBody(const ExecQueue& out, const CodexExecArgs& args,
                              types::ThreadGoalSetParams params);
  base::Status StreamGoalContinuation(const base::Context& ctx, const std::string& thread_id,
                                      const std::optional<types::ThreadGoalSetResponse>& resp,
                                      const internal::SubscriptionPtr& sub, const ExecQueue& out,
                                      const CodexExecArgs& args);
  void PauseGoalBestEffort(const std::string& thread_id);
  void InterruptGoalTurnBestEffort(const std::string& thread_id, const std::string& turn_id);
  base::Status LoginFlow(const base::Context& ctx, const LoginQueue& out);
  base::Result<std::string> StartTurn(const base::Context& ctx, const std::string& thread_id,
                                      const CodexExecArgs& args);
  // Common start of review, shell command and compaction.
  struct StreamStart {
    base::Context ctx;
    std::string thread_id;
    internal::SubscriptionPtr sub;
  };
  base::Result<StreamStart> BeginThreadStream(const ExecQueue& out, const CodexExecArgs& args,
                                              bool announce_new_thread);

  std::string executable_path_;
  base::Error lookup_err_;
  std::vector<std::string> args_;
  std::optional<std::map<std::string, std::string>> env_override_;
  types::ClientInfo client_info_;
  std::string base_url_, api_key_;
  std::atomic<bool> verbose_{false};
  mutable std::mutex verbose_mu_;
  types::TextSink verbose_writer_;
  // Output lines that are not protocol messages: a program that writes junk for ever must not
  // fill the log.
  base::LogLimiter unparsed_log_{"app server: lines that failed to parse",
                                 {.sink = [this](std::string_view l) { Logf("%s", l); }}};

  base::Context lifetime_;
  base::CancelFunc end_lifetime_;

  std::mutex start_mu_;
  bool started_ = false;
  base::Error start_err_;

  mutable std::shared_mutex cmd_mu_;
  std::unique_ptr<platform::Process> cmd_;
  int64_t pid_ = 0;
  std::mutex write_mu_;
  platform::FileDesc stdin_;
  platform::FileDesc stdout_, stderr_;
  std::jthread stdout_reader_, stderr_reader_;

  std::atomic<int64_t> next_id_{1};
  std::mutex pending_mu_;
  std::map<int64_t, ReplySlot> pending_;
  base::Error exited_err_;  // set (under pending_mu_) when the child's output ended by itself

  std::shared_mutex subs_mu_;
  std::set<internal::SubscriptionPtr> subs_;
  base::Error subs_err_;  // the end given to subscriptions made after the exit

  mutable std::mutex known_mu_;
  std::set<std::string> known_threads_;

  std::once_flag close_once_;
  base::Status close_result_;
  std::atomic<bool> closed_{false};

  internal::TaskGroup tasks_;
};

// The "params" of turn/start (exposed for tests).
base::Result<boost::json::object> BuildTurnParams(const std::string& thread_id,
                                                  const CodexExecArgs& args);
// The thread context keys of thread/start and thread/resume.
void AppendThreadContextParams(boost::json::object& params, const std::string& provider,
                               const CodexExecArgs& args);
std::optional<types::CollaborationMode> BuildCollaborationMode(
    const std::optional<types::CollaborationMode>& mode, std::string_view model,
    std::string_view effort);
boost::json::array BuildInputItems(const CodexExecArgs& args);
std::optional<boost::json::object> BuildSandboxPolicy(const CodexExecArgs& args);

}  // namespace velnor::codex
