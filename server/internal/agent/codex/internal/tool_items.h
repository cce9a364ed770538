// Which Codex thread items are tool calls and how one maps, in any phase, to the agent's
// ToolCall record. Pure functions of the item and whether it has just started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/codex/types/events.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::codex {

namespace codexlib = ::velnor::codex;

// The tool call of a tool item; nullopt for any other item (and for a tool-like unknown item
// whose raw JSON does not decode).
std::optional<types::ToolCall> MapToolItem(const codexlib::types::ThreadItem& item, bool started);
// True for the kinds MapToolItem maps; unknown kinds are judged by their type name alone.
bool IsToolItem(const codexlib::types::ThreadItem& item);

// The title of a command item from its actions and command text.
std::string CodexCommandTitle(const std::vector<codexlib::types::CommandAction>& actions,
                              std::string_view command);
// An item status as the agent events carry it ("running", "complete", "failed", or the
// lower-cased text); an empty status follows the phase.
std::string NormalizeStatus(std::string_view status, bool started);
// s trimmed and cut to limit code points with "..." appended; limit <= 0 means no cut.
std::string TruncateRunes(std::string_view s, int limit);

}  // namespace velnor::agent::codex
