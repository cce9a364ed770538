// What a tool's result makes of its running call: the table of calls waiting for their
// results, the finished call with its output text, the cards of the task-list tools, and the
// readers of the loosely typed result values Claude Code writes.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/json.h"
#include "lib/claudeagent/messages.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::claude {

// The calls of one session announced but not yet finished, keyed by their meta "toolUseId"
// (trimmed) or else their call id. Safe for use from several threads.
class PendingToolCalls {
 public:
  // Stores call under its key, replacing an earlier one; a call with a blank id is ignored.
  void Track(const types::ToolCall& call);
  bool Has(std::string_view id) const;
  // Removes and returns the call under the trimmed id; nullopt when there is none.
  std::optional<types::ToolCall> Pop(std::string_view id);
  // Removes and returns the only call when exactly one waits.
  std::optional<types::ToolCall> PopOnly();
  // Removes the call under the trimmed id and returns it failed with message (CancelledToolCall).
  std::optional<types::ToolCall> Cancel(std::string_view id, std::string_view message);

 private:
  mutable std::mutex calls_mu_;
  std::map<std::string, types::ToolCall, std::less<>> calls_;
};

// The finished call for a user message that carries a tool result, taken out of pending;
// nullopt when the message carries none or it finishes no pending call.
std::optional<types::ToolCall> ToolResultUpdate(PendingToolCalls& pending,
                                                const ::velnor::claudeagent::UserMessage& msg);

// call finished with status; a non-empty output is kept as meta "output" and shown as its
// content, except by an edit that already shows its change.
types::ToolCall FinishedToolCall(types::ToolCall call, std::string_view status,
                                 std::string_view output);

// call failed by a cancel: status "failed", meta "error" and "canceled", and the message as
// content when the call had none.
types::ToolCall CancelledToolCall(types::ToolCall call, std::string_view message);

// True for a call of kind "task" whose meta "taskTool" names a task-list tool.
bool IsTaskListToolCall(const types::ToolCall& call);
// The card update a task-list tool's result gives (cards are keyed "claude-task-list:<id>");
// nullopt for another tool, or a TaskGet or TaskList without output.
std::optional<types::ToolCall> TaskListToolResultUpdate(const base::json::Value& result,
                                                        const types::ToolCall& call);
// The task id and the normalised task status a task-list result names; "" when none.
std::string ExtractTaskListResultID(const base::json::Value& result);
std::string ExtractTaskListResultStatus(const base::json::Value& result);

// The output text of a result for a call of kind: edits and commands only, else "".
std::string SummarizeToolResult(std::string_view kind, const base::json::Value& result);
// The text a loosely shaped result value holds ("" for none).
std::string SummarizeGenericToolResult(const base::json::Value& result);
// The result text of the message's own content blocks, or "".
std::string SummarizeUserToolResultMessage(const ::velnor::claudeagent::UserMessage& msg);
// The call id a result names under one of its id keys, trimmed; "".
std::string ExtractToolResultCallID(const base::json::Value& result);

// A result given as JSON text parsed into its value; anything else unchanged.
base::json::Value NormalizeToolResultValue(const base::json::Value& result);
// obj[key] as text: "" when absent, texts trimmed, numbers in shortest decimal form, and a
// non-empty JSON text for null, lists and objects.
std::string StringField(const boost::json::object& obj, std::string_view key);
// The same for a meta table.
std::string StringMeta(const base::json::Value& meta, std::string_view key);

}  // namespace velnor::agent::claude
