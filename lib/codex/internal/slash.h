// The eight built-in slash commands that the library answers itself, and the texts of their
// synthetic answers (status, goals).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/codex/thread.h"
#include "lib/codex/types/records.h"

namespace velnor::codex {

struct SlashCommand {
  std::string name;  // without the slash
  std::string args;  // the rest of the first line, trimmed
};

// The command table, in its fixed order.
const std::vector<types::SlashCommandInfo>& BuiltinSlashCommands();
bool IsBuiltinSlashCommand(std::string_view name);

// Only a text, or a list of exactly one "text" item, is looked at.
std::optional<SlashCommand> ParseSlashCommand(const RunInput& input);
std::optional<SlashCommand> ParseSlashCommandLine(std::string_view text);

// Runs one of the built-in commands on a thread.
base::Result<types::StreamedTurn> RunSlashStreamed(Thread& thread, const SlashCommand& cmd,
                                                   const RunOptions& opts);

// The review target of /review, /review-branch and /review-commit.
base::Result<types::ReviewTarget> BuildReviewTarget(std::string_view name, std::string_view args);

// Texts of the synthetic answers. Reset times are shown in the local time zone.
std::string FormatStatusMessage(const types::GetAccountResponse& account,
                                const types::GetAccountRateLimitsResponse& limits);
std::vector<std::string> SelectStatusRateLimitLines(const types::GetAccountRateLimitsResponse& l);
std::string GetLimitsDuration(int64_t minutes);
std::string FormatResetTime(int64_t unix_seconds);
std::string FormatGoalUpdatedMessage(const types::ThreadGoal* goal);
std::string FormatGoalElapsed(int64_t seconds);

// The guide prompt of /init.
std::string_view InitGuidePrompt();
}  // namespace velnor::codex

namespace velnor::codex::internal {
struct AppEvent;
}

namespace velnor::codex {
// Goal readers of the goal stream (exposed for tests).
std::optional<std::string> GoalStatusFromEvent(const internal::AppEvent& ev,
                                               const std::string& thread_id);
bool GoalClearedFromEvent(const internal::AppEvent& ev, const std::string& thread_id);
std::string ActiveTurnIDFromMismatchError(const base::Error& err);
bool IsNoActiveTurnToInterruptError(const base::Error& err);
// Whether an event line confirms the collaboration mode of the thread.
bool ThreadSettingsCollaborationModeLineMatches(std::string_view line, std::string_view thread_id,
                                                std::string_view mode);
}  // namespace velnor::codex
