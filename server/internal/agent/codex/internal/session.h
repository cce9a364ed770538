// The Codex chat session: one Codex thread on the agent's shared app-server client. Its turn,
// event translation, questions to the user and settings live in session*.cc, translate.cc and
// questions.cc.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/chan.h"
#include "lib/codex/codex.h"
#include "lib/codex/types/records.h"
#include "server/internal/agent/codex/runtime.h"
#include "server/internal/agent/logs/agent_logger.h"
#include "server/internal/agent/types/session.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::codex {

namespace codexlib = ::velnor::codex;

class Session;

// Lets the ask-user handler of the thread options reach the session made after them.
struct AskUserForwarder {
  std::mutex mu;
  std::weak_ptr<Session> session;
};

struct SessionInit {
  std::string agent_name;  // trimmed
  std::shared_ptr<codexlib::Codex> client;
  std::optional<codexlib::Thread> thread;
  codexlib::types::ThreadOptions thread_opts;
  std::string thread_id;
  std::string session_key;  // untrimmed
  bool plan_mode = false;
  std::unique_ptr<logs::AgentLogger> debug_log;
  std::optional<config::Environment> env;  // for the provider models of ListModels
};

// Begins a turn on the handle and ends it with the scope.
class TurnScope {
 public:
  TurnScope(types::TurnCanceler& turn, const base::Context& ctx) : turn_(turn) {
    std::tie(ctx_, id_) = turn_.Begin(ctx);
  }
  ~TurnScope() { turn_.End(id_); }
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
  // The turn's cancellable context.
  const base::Context& ctx() const { return ctx_; }

 private:
  types::TurnCanceler& turn_;
  base::Context ctx_;
  uint64_t id_ = 0;
};

// The answer a pending question waits for: answers, or the failure that ends the wait.
struct AskUserAnswerResult {
  std::map<std::string, std::string> answers;
  base::Error err;
};

// A question the app server waits on: its queue and what it asked, so that an answer can be
// checked against the questions before the waiting handler takes it.
struct PendingQuestion {
  std::shared_ptr<base::Chan<AskUserAnswerResult>> queue;
  std::vector<codexlib::types::AskUserQuestion> questions;
};

class Session final : public types::Session,
                      public types::DefaultsReader,
                      public types::ThreadEventSubscriber,
                      public types::PlanModeReader,
                      public types::SharedProcessState,
                      public DeviceCodeLogin {
 public:
  explicit Session(SessionInit init);
  // The agent's app server has exited or never started.
  bool SharedProcessEnded() override;

  base::Status AnswerQuestion(const base::Context& ctx,
                              const types::AskUserAnswer& answer) override;
  base::Status CancelCurrentTurn() override;
  base::Status Close() override;
  base::Result<types::ContextWindow> ContextWindow(const base::Context& ctx) override;
  std::string CurrentModel() override;
  base::Result<types::CommandList> ListCommands(const base::Context& ctx) override;
  base::Result<types::ModelList> ListModels(const base::Context& ctx) override;
  base::Result<types::ModeList> ListModes(const base::Context& ctx) override;
  void OnUpdate(types::UpdateHandler handler) override;
  base::Status SendMessage(const base::Context& ctx, const std::string& text) override;
  std::string SessionID() override;
  base::Status SetMode(const base::Context& ctx, const std::string& mode_id) override;
  base::Status SetModel(const base::Context& ctx, const std::string& model_id) override;
  base::Status SetPlanMode(const base::Context& ctx, bool on) override;
  bool PlanMode() override;

  base::Result<types::RuntimeDefaults> RuntimeDefaults(const base::Context& ctx) override;
  base::Status SubscribeThreadEvents(const base::Context& ctx) override;
  base::Status LoginChatGPTDeviceCode(const base::Context& ctx) override;

  // Translates a stream of thread events into agent events until the library closes it; the
  // first failed turn or error event ends it with an error.
  base::Status HandleStreamedEvents(const codexlib::types::StreamedTurn& stream);
  // The ask-user handler: shows the question as an "ask_user" tool call and waits for the
  // answer (or for CancelCurrentTurn).
  base::Result<codexlib::types::AskUserResponse> HandleAskUserRequest(
      const codexlib::types::AskUserRequest& req);
  // Fails every pending question with err ("turn canceled" when absent).
  void CancelPendingQuestions(base::Error err = base::Error());

 private:
  void Emit(std::string_view type, types::EventData data);
  void SetThreadID(std::string_view id);
  void UpdateThreadIDFromThread();
  // The thread id, refreshed from the handle when still unknown; "" when unknown.
  std::string KnownThreadID();
  bool HandleNonToolItem(const codexlib::types::ThreadItem& item, bool started);
  bool HandleRawEvent(const codexlib::types::RawEvent& ev);
  void EmitMessageDelta(const codexlib::types::AgentMessageItem& item,
                        std::map<std::string, std::string>* texts);
  void TurnCompleted(const codexlib::types::TurnCompletedEvent& ev);
  // The accumulated plan text of the item (with an id), or the piece alone marked as a delta.
  types::PlanUpdate AccumulatePlanUpdate(std::string id, std::string delta);
  void LogRawToolItem(const codexlib::types::ThreadItem& item);
  base::Result<std::pair<std::string, codexlib::types::ThreadOptions>> SettingsBase();
  // Replaces the thread handle, its options and id (and the plan flag when given).
  void InstallThread(std::string id, codexlib::Thread thread, codexlib::types::ThreadOptions opts,
                     std::optional<bool> plan_mode);

  const std::string agent_name_;
  const std::shared_ptr<codexlib::Codex> client_;
  const std::string session_key_;
  const std::unique_ptr<logs::AgentLogger> debug_log_;
  const std::optional<config::Environment> env_;

  std::shared_mutex mu_;  // guards the fields below up to plan_text_by_id_
  std::optional<codexlib::Thread> thread_;
  codexlib::types::ThreadOptions thread_opts_;
  std::string thread_id_;
  bool plan_mode_ = false;
  types::UpdateHandler on_update_;
  types::ContextWindow context_window_;
  std::map<std::string, std::string> plan_text_by_id_;

  types::TurnCanceler turn_;

  std::mutex question_mu_;                     // guards question_waits_ and question_ctx_
  std::optional<base::Context> question_ctx_;  // the running turn's context
  std::map<std::string, PendingQuestion> question_waits_;
};

// ---- pieces of the translation, for tests ----

// The new part of an agent message whose whole text so far is text, after previous.
std::string MessageDelta(std::string_view previous, std::string_view text);
std::string NormalizeTodoStatus(std::string_view status);
std::optional<types::TokenUsage> CodexTokenUsage(const codexlib::types::Usage& usage);
// The question id an answer key names ("q_<index>" or an id), "" when none.
std::string CodexQuestionIDForAnswerKey(std::string_view key,
                                        const std::vector<codexlib::types::AskUserQuestion>& qs);
// What an error event says went wrong: its message, with the server's details on the cause.
std::string ThreadErrorText(const codexlib::types::ThreadErrorEvent& e);
// The ask-user tool call of a question request.
types::ToolCall CodexAskUserToolCall(std::string_view item_id,
                                     const codexlib::types::AskUserRequest& req);

}  // namespace velnor::agent::codex
