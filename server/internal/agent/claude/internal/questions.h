// The tool calls the adapter shows while a tool runs, and the questions of Claude Code's
// AskUserQuestion tool: the call that shows them and the answers handed back to the program.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json.h"
#include "lib/claudeagent/tool_inputs.h"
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

}  // namespace velnor::agent::claude
