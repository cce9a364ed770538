// Rules for the auxiliary records of agent replies: how a later update of a tool call is laid
// over an earlier one, the compact form clients receive, and reading a command session's shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/agent/types/events.h"
#include "server/internal/session/records.h"

namespace velnor::session {

// The text budget of a user-shell command's content in the compact form (128 KiB).
inline constexpr size_t kUserShellContentBudget = 131072;
// Appended to text cut to fit the budget (15 bytes).
inline constexpr std::string_view kTruncatedMarker = "\n...(truncated)";

// base with later's non-blank texts, non-empty kind and non-empty lists laid over it; meta
// entries are merged with later winning on equal keys and never removed.
agent::types::ToolCall MergeToolCall(const agent::types::ToolCall& base,
                                     const agent::types::ToolCall& later);

// The form of a record that clients receive, or nullopt when the record holds only a thought.
std::optional<ExchangeAux> CompactExchangeAux(const ExchangeAux& rec);
// A tool call without bulky content and without meta "output", except for the kinds whose
// content matters to clients (task, todo, edit, move, delete, ask_user).
agent::types::ToolCall CompactToolCall(const agent::types::ToolCall& tc);
// True for a command the user typed into a command session (its output is kept, cut to size).
bool PreserveCommandExecutionContent(const agent::types::ToolCall& tc);
// The content cut so that its text items hold at most budget bytes in total.
std::vector<agent::types::ToolCallContentItem> TruncateToolCallContent(
    const std::vector<agent::types::ToolCallContentItem>& items, int64_t budget);
// The shell of the latest finished user-shell command among the records; "" when none.
std::string InferCommandShellFromAux(const AuxBySeq& records);

}  // namespace velnor::session
