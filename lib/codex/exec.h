// The transport interface of the Codex library: one run of a thread becomes a queue of event
// lines. The app-server connection and the exec-mode transport implement it; the optional
// capabilities below are asked for, by dynamic_cast, when an operation needs one.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/codex/types/records.h"

namespace velnor::codex {

// Everything one run needs. Fields marked "exec" are read only by the exec transport.
struct CodexExecArgs {
  std::string input;  // used only when input_items is empty
  std::vector<types::UserInput> input_items;
  std::string base_url;                  // exec
  std::string api_key;                   // exec
  std::optional<std::string> thread_id;  // absent or empty: a new thread
  std::vector<std::string> images;       // local image paths
  std::string model;
  std::string model_provider;
  types::SandboxMode sandbox_mode;
  std::string working_directory;
  std::string developer_instructions;
  std::vector<std::string> additional_directories;
  bool skip_git_repo_check = false;  // exec
  bool disable_skills = false;       // exec
  std::string output_schema_file;
  std::string fast_service;
  types::ModelReasoningEffort model_reasoning_effort;
  std::optional<base::Context> context;  // absent: never cancelled
  bool network_access_enabled = false;
  types::WebSearchMode web_search_mode;    // exec
  std::optional<bool> web_search_enabled;  // exec
  types::ApprovalMode approval_policy;
  types::ApprovalHandler approval_handler;
  types::AskUserHandler ask_user_handler;
  std::optional<types::CollaborationMode> collaboration_mode;
  // For a thread stream that only watches (the wait for a settings confirmation): it ends at
  // once with its context and never interrupts a turn that the caller starts meanwhile.
  bool watch_only = false;
};

// One event line (a JSON object as text) or a failure; an element with an error is the last.
struct ExecResult {
  std::string line;
  base::Error error;
};

// A run's results; the transport alone writes and closes it. Unbuffered.
using ExecQueue = std::shared_ptr<base::Chan<ExecResult>>;
using LoginQueue = std::shared_ptr<base::Chan<types::LoginEvent>>;

class Exec {
 public:
  virtual ~Exec() = default;
  // Starts one run and returns its queue at once. The reader must read until the queue closes
  // (a Thread's event pump always does).
  virtual ExecQueue Run(CodexExecArgs args) = 0;
  // Runs fn on a task that the transport owns and joins when it closes.
  virtual void Go(std::function<void()> fn) = 0;
  // A context that ends when the transport closes.
  virtual base::Context Lifetime() const = 0;
};

// ---- optional capabilities ----

class AppServerRPCExec {
 public:
  virtual ~AppServerRPCExec() = default;
  // One request; params nullptr sends no "params". The raw result text ("" for none).
  virtual base::Result<std::string> RPCCall(const base::Context& ctx, std::string_view method,
                                            const boost::json::value* params) = 0;
};

class ThreadUnsubscribeExec {
 public:
  virtual ~ThreadUnsubscribeExec() = default;
  virtual base::Result<types::ThreadUnsubscribeResponse> UnsubscribeThread(
      const base::Context& ctx, std::string_view thread_id) = 0;
};

class ThreadEventsExec {
 public:
  virtual ~ThreadEventsExec() = default;
  virtual ExecQueue SubscribeThreadEvents(CodexExecArgs args) = 0;
};

class ReviewExec {
 public:
  virtual ~ReviewExec() = default;
  virtual ExecQueue RunReview(CodexExecArgs args, types::ReviewStartParams params) = 0;
};

class ShellCommandExec {
 public:
  virtual ~ShellCommandExec() = default;
  virtual ExecQueue RunShellCommand(CodexExecArgs args, std::string command) = 0;
};

class CompactExec {
 public:
  virtual ~CompactExec() = default;
  virtual ExecQueue RunCompact(CodexExecArgs args) = 0;
};

class GoalSetExec {
 public:
  virtual ~GoalSetExec() = default;
  virtual ExecQueue RunGoalSet(CodexExecArgs args, types::ThreadGoalSetParams params) = 0;
};

class CloseableExec {
 public:
  virtual ~CloseableExec() = default;
  virtual base::Status Close() = 0;
};

class ModelListExec {
 public:
  virtual ~ModelListExec() = default;
  virtual base::Result<types::ModelListResponse> ListModels(
      const base::Context& ctx, const types::ModelListParams& params) = 0;
};

class ProcessIDExec {
 public:
  virtual ~ProcessIDExec() = default;
  virtual int64_t ProcessID() = 0;
  // The child failed to start or exited by itself: no request will succeed any more.
  virtual bool ProcessEnded() { return false; }
};

class LoginExec {
 public:
  virtual ~LoginExec() = default;
  virtual LoginQueue LoginChatGPTDeviceCode(const base::Context& ctx) = 0;
};

// The effort rule of every request builder: "max" and "ultra" are kept only for the models that
// know them (gpt-5.6, gpt-5.6-*, gpt-6-astra) and become "xhigh" for any other named model.
std::string NormalizeReasoningEffortValueForModel(std::string_view model, std::string_view effort);

}  // namespace velnor::codex
