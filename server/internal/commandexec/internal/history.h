// The parts of the command history that the tests check one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "server/internal/config/environment.h"

namespace velnor::commandexec::internal {

// The history files of a shell kind, in reading order.
std::vector<std::string> HistoryFiles(std::string_view kind, const config::Environment& env);
// "~" and a leading "~/" or "~\" under home; anything else unchanged.
std::string ExpandHome(std::string_view path, std::string_view home);
// The commands of one history file, newest first; nothing when it cannot be opened.
std::vector<std::string> ReadHistoryFile(const base::Context& ctx, const std::string& path,
                                         std::string_view kind);
// The command of one line of a kind's history file; "" for none.
std::string ParseHistoryLine(std::string_view kind, std::string_view line);
// The command a history entry stands for: "" for the service's own wrapper lines, the wrapped
// command of its eval wrapper, else the trimmed text.
std::string CleanSystemHistoryCommand(std::string_view text);
bool IsVelnorControlHistoryCommand(std::string_view text);
std::optional<std::string> UnwrapVelnorEvalHistoryCommand(std::string_view text);
// A POSIX single-quoted word at the start of s and the text after it.
std::optional<std::pair<std::string, std::string_view>> ReadShellSingleQuoted(std::string_view s);

}  // namespace velnor::commandexec::internal
