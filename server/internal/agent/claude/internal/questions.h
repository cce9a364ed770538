// The tool calls the adapter shows while a tool runs, and the questions of Claude Code's
// AskUserQuestion tool: the call that shows them and the answers handed back to the program.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/claudeagent/permissions.h"
#include "lib/claudeagent/tool_inputs.h"
#include "server/internal/agent/claude/internal/tool_results.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::claude {

// A call of tool_name with the given input JSON text, status "running", its kind, title,
// meta, locations and content taken from the tool's summary.
types::ToolCall NewRunningToolCall(std::string_view call_id, std::string_view tool_name,
                                   std::string_view raw_type, std::string_view input);

// The running "AskUserQuestion" call that shows questions to the user; its meta also holds
// "toolUseId" and the questions as the user interface reads them.
types::ToolCall AskUserQuestionToolCall(
    std::string_view tool_use_id,
    const std::vector<::velnor::claudeagent::QuestionItem>& questions);

// The trimmed text of the question that key names ("q_" and the question's index), or key
// unchanged when it names none (an index outside the list, a question with blank text).
std::string AskUserQuestionTextForKey(
    std::string_view key, const std::vector<::velnor::claudeagent::QuestionItem>& questions);

// The answers as the program takes them: keyed by question text, blank pairs dropped, all
// trimmed. An answer given under a question's own text wins over a "q_" answer for it.
std::map<std::string, std::string> NormalizeAskUserAnswers(
    const std::vector<::velnor::claudeagent::QuestionItem>& questions,
    const ::velnor::claudeagent::Answers& answers);

// The input with which the AskUserQuestion tool is allowed once answered: the tool's own
// input object, every key kept (an object of the decoded questions when it is no object),
// with "answers" set to the normalised answers.
base::json::Value AskUserQuestionAnsweredInput(
    std::string_view input, const std::vector<::velnor::claudeagent::QuestionItem>& questions,
    const ::velnor::claudeagent::Answers& answers);

// Hands one tool-call event ("tool_call" or "tool_update") to the session's update callback.
using ToolCallEmitter =
    std::function<void(std::string_view event_type, const types::ToolCall& call)>;

// The AskUserQuestion calls of one session that wait for the user's answers, at most one per
// tool-use id. A waiting call blocks the thread that asked (the client's reading thread) until
// an answer, a cancel, or the end of its context. Safe for use from several threads.
class PendingQuestions {
 public:
  // pending receives the question's tool call while it waits; emit shows it. Both must outlive
  // this object.
  PendingQuestions(PendingToolCalls& pending, ToolCallEmitter emit)
      : pending_(pending), emit_(std::move(emit)) {}

  // Shows the questions as a running "ask_user" call and waits, with no time limit, for the
  // answers. Fails for a blank id, a second question under an id that waits, a cancel (its
  // error), the end of ctx (ctx's error), or an answer without pairs ("empty ask user answers").
  base::Result<::velnor::claudeagent::Answers> Await(
      const base::Context& ctx, std::string_view tool_use_id,
      const std::vector<::velnor::claudeagent::QuestionItem>& questions);

  // Hands the user's non-blank answers, trimmed, to the question waiting under the trimmed
  // tool-use id. "toolUseId required", "answers required" (also when only blank pairs remain;
  // the question keeps waiting), "question is not pending: <id>", or ctx's error when the
  // waiter is still full when ctx ends.
  base::Status Answer(const base::Context& ctx, const types::AskUserAnswer& answer);

  // Fails every waiting question with err ("turn canceled" when err is absent): its waiter
  // gets the error and its tool call, taken out of pending, is emitted failed as "tool_update".
  void CancelAll(const base::Error& err = {});

  // The number of questions waiting.
  size_t size() const;

 private:
  struct AnswerResult {
    ::velnor::claudeagent::Answers answers;
    base::Error err;
  };
  using Waiter = std::shared_ptr<base::Chan<AnswerResult>>;

  PendingToolCalls& pending_;
  const ToolCallEmitter emit_;
  mutable std::mutex question_mu_;  // guards question_waits_; never held while waiting
  std::map<std::string, Waiter, std::less<>> question_waits_;
};

// The session's answer to the program's permission request: every tool is allowed as asked,
// except AskUserQuestion with at least one question, which waits for the user (through
// questions) and is allowed with the answers written into its input, or denied with the
// reason the wait failed. A non-blank refusal denies such a question at once with that text.
std::shared_ptr<const ::velnor::claudeagent::PermissionResult> HandleCanUseTool(
    const base::Context& ctx, const ::velnor::claudeagent::ToolPermissionRequest& request,
    PendingQuestions& questions, std::string_view refusal = {});

}  // namespace velnor::agent::claude
