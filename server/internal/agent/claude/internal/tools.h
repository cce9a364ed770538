// What the adapter shows of a Claude Code tool call: the kind its tool name maps to, and the
// title, meta data, file locations and Markdown content derived from its input. Pure
// functions, shared by live sessions and the reader of recorded transcripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/agent/types/events.h"

namespace velnor::agent::claude {

// The name trimmed, lower-cased, with every "_" and "-" removed: Web_Search, web-search and
// WebSearch all give "websearch".
std::string NormalizeToolName(std::string_view name);
// The kind of a tool; "other" for names outside the known table, the empty name included.
types::ToolKind MapToolKind(std::string_view name);
// True for TaskGet, TaskList, TaskCreate and TaskUpdate in any spelling NormalizeToolName folds.
bool IsTaskListToolName(std::string_view name);
// A task-list status as "complete", "failed", "running" or "cancelled"; "" for any other.
std::string NormalizeTaskListStatus(std::string_view status);

struct ToolCallSummary {
  std::string title;
  base::json::Value meta;
  std::vector<types::ToolCallLocation> locations;
  std::vector<types::ToolCallContentItem> content;
};

// A content item {type "text", text}.
types::ToolCallContentItem TextContentItem(std::string text);

// The summary of one call of tool name with the given input JSON text. Never fails: an input
// that does not decode gives the tool name (or the kind's fixed title) and the raw input.
ToolCallSummary SummarizeToolCall(std::string_view name, std::string_view input);

}  // namespace velnor::agent::claude
