// The Claude Code agent session: one live conversation with one Claude Code program. It queues
// each turn until the program's result message ends it, answers the program's permission
// requests (asking the user for AskUserQuestion), switches model and plan mode, and turns the
// program's messages into agent events on its consume-loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/claudeagent/client.h"
#include "lib/claudeagent/messages.h"
#include "lib/claudeagent/permissions.h"
#include "lib/claudeagent/tool_inputs.h"
#include "server/internal/agent/claude/internal/questions.h"
#include "server/internal/agent/claude/internal/tool_results.h"
#include "server/internal/agent/logs/agent_logger.h"
#include "server/internal/agent/types/session.h"

namespace velnor::agent::claude {

// Who a message belongs to when a subagent produced it: the tool call that started the
// subagent, its task, its type and description. Empty for the main conversation.
struct SubagentMeta {
  std::string parent_tool_use_id;
  std::string task_id;
  std::string subagent_type;
  std::string task_description;

  // True when the trimmed parent tool-use id or task id is not blank.
  bool HasRef() const;
  // {"parentToolUseId", "taskId", "subagentType", "taskDescription"} for the non-blank trimmed
  // members; absent when all are blank.
  base::json::Value ToMap() const;
};

SubagentMeta SubagentMetaFromAssistant(const ::velnor::claudeagent::AssistantMessage& m);
SubagentMeta SubagentMetaFromToolProgress(const ::velnor::claudeagent::ToolProgressMessage& m);

// What the session knows of one background task, merged from its messages (blank fields
// never erase known ones).
struct ClaudeTaskInfo {
  std::string tool_use_id;
  std::string task_type;
  std::string description;
  std::string subagent_type;
  std::string task_description;
};

// What opening fixes of a session before its client connects.
struct SessionConfig {
  std::string agent_name;   // trimmed
  std::string session_key;  // the pool key, untrimmed
  std::string model;        // trimmed; replaced by Attach
  bool plan_mode = false;
  std::string root_path;  // where the agent debug log lives
  // The service's state directory, for the models of a selected API provider; "" reads none.
  std::string state_dir;
  // How long CancelCurrentTurn waits for the program to accept an interrupt.
  std::chrono::milliseconds interrupt_wait{5000};
};

class Session final : public types::Session,
                      public types::ProcessIDProvider,
                      public types::PlanModeReader {
 public:
  explicit Session(SessionConfig cfg);
  // Closes the session and joins its consume loop; never from the session's own handler.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status AnswerQuestion(const base::Context& ctx,
                              const types::AskUserAnswer& answer) override;
  // Interrupts the running turn; when the program does not accept the interrupt within the
  // configured wait, cancels the turn's context instead. Always succeeds.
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
  int64_t ProcessID() override;
  bool PlanMode() override;

  // ---- opening ----
  // The permission callback the client is made with (runs on the client's reading thread).
  std::shared_ptr<const ::velnor::claudeagent::PermissionResult> HandleCanUseTool(
      const base::Context& ctx, const ::velnor::claudeagent::ToolPermissionRequest& request);
  // Takes the connected client and its stream, the session id known so far and the model set.
  void Attach(std::unique_ptr<::velnor::claudeagent::Client> client,
              std::unique_ptr<::velnor::claudeagent::Stream> stream, std::string session_id,
              std::string model);
  // Starts the consume loop on a thread of the session's own.
  void Start();

  // ---- the consume loop (one thread; tests drive it directly) ----
  // Translates one message into events; never fails.
  void Dispatch(const ::velnor::claudeagent::MessagePtr& msg);
  // The message stream has ended: buffered text is emitted and every queued turn fails.
  void StreamEnded();

  // How many results the program still owes for turns that ended before their result came.
  int64_t OwedResults();

 private:
  using TurnWaiter = std::shared_ptr<base::Chan<base::Error>>;
  // One user message given to the program, and how far the program has got with it. The
  // program names each message's progress by the uuid the message carried (command
  // lifecycles); a message sent while a turn still runs is folded into that turn, and one
  // result then answers both.
  struct Turn {
    enum class Stage { kSent, kQueued, kStarted, kEnded };
    std::string uuid;
    // Takes the turn's outcome once; null when the caller has gone (the turn was cut), so
    // that what the program still says for it reaches nobody.
    TurnWaiter waiter;
    Stage stage = Stage::kSent;
    bool interrupted = false;  // the program accepted an interrupt for it
    // Cancelled while the program had not taken it in yet: stopped when it starts.
    bool interrupt_on_start = false;
  };
  using TurnPtr = std::shared_ptr<Turn>;

  void ConsumeMessages();

  // Turn queue. Once the program's output has ended nothing can complete a turn: the turn is
  // not queued and the error that ended the output is returned.
  base::Status EnqueueTurn(const TurnPtr& t);
  // Removes t (nothing when it is not queued).
  void DequeueTurn(const TurnPtr& t);
  // The caller of t has gone: its result, when the program still gives one, answers nobody.
  void CutTurn(const TurnPtr& t);
  // A result: it answers the turns the program has taken in (all of them, when it folded
  // several into one); without lifecycle reports, the oldest turn.
  void CompleteTurn(base::Error err);
  void HandleCommandLifecycle(const ::velnor::claudeagent::CommandLifecycleMessage& m);
  // A turn a result answers: its waiter (null for a cut turn) and whether it was interrupted.
  struct Answered {
    TurnWaiter waiter;
    bool interrupted = false;
  };
  // Takes from the queue the turns that a result now answers.
  std::vector<Answered> TakeAnsweredLocked();
  // True when what the program says now belongs only to turns that were cut.
  bool OutputIsOwedLocked() const;
  bool OutputIsOwed();
  // Fills the waiters: a failure of an interrupted turn reads "turn canceled".
  static void Answer(const std::vector<Answered>& answered, const base::Error& err);
  // Asks the program, on a thread of the session's own, to stop the turn it runs.
  void InterruptLater();
  void FailPendingTurns(const base::Error& err);

  // Bookkeeping from messages.
  void UpdateSessionID(const ::velnor::claudeagent::Message& msg);
  void SetSessionID(std::string_view id);
  void UpdateContextWindow(const ::velnor::claudeagent::ResultMessage& r);

  // Events.
  void Emit(std::string_view type, types::EventData data);
  void EmitMessageChunk(std::string content, const SubagentMeta& ref = {});
  void EmitThoughtChunk(std::string content, const SubagentMeta& ref = {});
  void EmitToolUpdate(std::string_view tool_use_id, std::string_view tool_name,
                      const SubagentMeta& ref);

  // Delta buffers (consume-loop thread only).
  std::string& PendingBuilder(std::string_view kind);
  void AppendDelta(std::string_view kind, std::string_view text);
  void FlushDelta(std::string_view kind);
  void FlushAllDeltas();

  // One handler per message kind.
  void HandlePartialAssistantMessage(std::string_view event, const SubagentMeta& ref);
  void HandleStreamEvent(const ::velnor::claudeagent::StreamEvent& m);
  void HandleAssistantMessage(bool saw_delta, const ::velnor::claudeagent::AssistantMessage& m);
  void HandleUserMessage(const ::velnor::claudeagent::UserMessage& m);
  void HandleResultMessage(const ::velnor::claudeagent::ResultMessage& m);
  void HandleTodoUpdateMessage(const ::velnor::claudeagent::TodoUpdateMessage& m);
  void HandleCompactBoundaryMessage(const ::velnor::claudeagent::CompactBoundaryMessage& m);
  void HandleAuthStatusMessage(const ::velnor::claudeagent::AuthStatusMessage& m);
  void HandleSubagentResultMessage(const ::velnor::claudeagent::SubagentResultMessage& m);
  // Background tasks and subagents (task_started, task_progress, task_updated,
  // task_notification): flushes the buffered text, then shows the message as its task's
  // card. Returns false, doing nothing, for any other message.
  bool HandleTaskMessage(const ::velnor::claudeagent::Message& m);
  void HandleTaskStartedMessage(const ::velnor::claudeagent::TaskStartedMessage& m);
  void HandleTaskProgressMessage(const ::velnor::claudeagent::TaskProgressMessage& m);
  void HandleTaskUpdatedMessage(const ::velnor::claudeagent::TaskUpdatedMessage& m);
  void HandleTaskNotificationMessage(const ::velnor::claudeagent::TaskNotificationMessage& m);
  // Merges info into the record of the trimmed task id; a blank id is ignored.
  void TrackTaskInfo(std::string_view task_id, const ClaudeTaskInfo& info);
  // The record of the trimmed task id; empty when there is none.
  ClaudeTaskInfo TaskInfo(std::string_view task_id);

  void LogRawMessage(const ::velnor::claudeagent::Message& m);
  void LogRawToolCallBlock(const ::velnor::claudeagent::ContentBlock& b);
  void LogRawToolResult(const ::velnor::claudeagent::UserMessage& m);

  const SessionConfig cfg_;
  std::unique_ptr<::velnor::claudeagent::Client> client_;  // set once by Attach
  std::unique_ptr<::velnor::claudeagent::Stream> stream_;  // set once by Attach

  std::shared_mutex mu_;  // guards the five fields below
  types::UpdateHandler on_update_;
  std::string session_id_;
  std::string model_;
  bool plan_mode_ = false;
  types::ContextWindow context_;

  // Serialises the calls of the event handler: a question's call is emitted from the client's
  // reading thread while the consume loop may still emit. Recursive, so that a handler may
  // call back into the session (a cancel emits the failed question).
  std::recursive_mutex emit_mu_;

  std::mutex send_mu_;  // held by SendMessage for the whole turn
  std::mutex turn_mu_;  // guards the four fields below and the Turn records
  // Oldest first; a turn leaves when a result answers it (a cut one too, then for nobody).
  std::deque<TurnPtr> turns_;
  base::Error stream_ended_;  // set once the program's output has ended
  // The program reports the progress of the messages it is given (it has done so once).
  bool lifecycles_ = false;
  std::vector<std::jthread> interrupts_;  // InterruptLater's threads; joined by Close

  std::once_flag close_once_;
  std::atomic<bool> closing_{false};
  types::TurnCanceler turn_;
  std::unique_ptr<logs::AgentLogger> agent_debug_log_;

  bool saw_delta_ = false;
  // The reply so far said the program is not logged in (consume-loop thread only).
  bool auth_failed_ = false;
  std::atomic<bool> saw_message_text_{false};
  std::string pending_text_;
  std::string pending_thinking_;
  PendingToolCalls pending_tool_calls_;
  // The AskUserQuestion calls waiting for the user; their calls live in pending_tool_calls_.
  PendingQuestions questions_;

  std::mutex task_mu_;  // guards task_infos_; never held while emitting
  // The background tasks seen, by trimmed task id; kept for the life of the session.
  std::map<std::string, ClaudeTaskInfo, std::less<>> task_infos_;

  std::jthread consume_;
};

// ---- pure pieces of the translation, shared with tests and benchmarks ----

// The error a result message reports; absent for success.
base::Error ResultErr(const ::velnor::claudeagent::ResultMessage& r);
// "turn canceled", "turn cancelled", or anything holding "context canceled".
bool IsTurnCanceledError(const base::Error& err);
// The token usage of a result; nullopt when it counts nothing.
std::optional<types::TokenUsage> ClaudeTokenUsage(const ::velnor::claudeagent::ResultMessage& r);
// The input, cache-read and cache-creation tokens of a "message_delta" event; 0 otherwise.
int64_t ContextTokensFromPartialEvent(std::string_view event);
// The (text, thinking) delta of a streaming event; at most one is not empty.
std::pair<std::string, std::string> ExtractDeltas(std::string_view event);
// Events that carry no text by their nature (message and block boundaries, tool input and
// signature deltas).
bool IsKnownNonDisplayPartialEvent(std::string_view event);
// At most 1024 bytes, then "...(truncated)".
std::string TruncateRaw(std::string_view raw);
// The trimmed text, cut at 300 bytes and marked "...(truncated)".
std::string Preview(std::string_view text);
// True for the task types whose cards are not shown: "local_bash", in any case.
bool IsIgnoredClaudeTaskType(std::string_view task_type);
// A task's status as its card shows it: "failed" (failed, killed), "complete" (completed) or
// "running" (anything else).
std::string ClaudeTaskRunStatus(std::string_view status);
// The card of a background task: kind "task", raw type "claude_task". The call id is id, else
// the task id, else "claude-task"; the title is title, else detail, else the subagent type,
// the task id or the call id; the status is status, else "running"; the detail becomes the
// content when it differs from the title. Its meta holds ref's keys, "rawType" and then
// every entry of extra (an object, or absent).
types::ToolCall ClaudeTaskToolCall(std::string_view id, std::string_view status,
                                   std::string_view title, std::string_view detail,
                                   const base::json::Value& extra, const SubagentMeta& ref);
// "trigger: ..." and "tokens before compact: N", each line when known.
std::string CompactBoundarySummary(const ::velnor::claudeagent::CompactBoundaryMessage& m);

}  // namespace velnor::agent::claude
