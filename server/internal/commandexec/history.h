// The command history of command sessions: the commands run through the service, kept per root
// in commands/history.db of the root's metadata directory, merged with the history files the
// user's shells keep themselves (zsh, bash, fish, PowerShell's PSReadLine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"
#include "server/internal/session/manager.h"

namespace velnor::commandexec {

// One completion candidate of type "command" (the fields of the composer's candidates).
struct CommandCandidate {
  std::string type;
  std::string name;
  std::string description;
  friend bool operator==(const CommandCandidate&, const CommandCandidate&) = default;
};

// Records one run of command (trimmed) in the store's root: a new row starts its counts at 1, a
// known one (same command, cwd, shell and root) adds 1 and takes the latest exit code, duration
// and time (zero: now). Nothing without a store or for a blank command.
base::Status UpsertCommandSuggestion(const session::Manager* store, std::string_view command,
                                     std::string_view cwd, std::string_view shell,
                                     std::string_view root_id, int exit_code, int64_t duration_ms,
                                     base::Time used_at);
// The root's recorded commands matching query (case-insensitive substring), newest first among
// its 200 most recent; limit 0 or less means 10. No store: no candidates, no error.
base::Result<std::vector<CommandCandidate>> SearchCommandSuggestions(const base::Context& ctx,
                                                                     const session::Manager* store,
                                                                     std::string_view root_id,
                                                                     std::string_view query,
                                                                     int limit);
// The recorded commands, then the shell's own history for what is left of the limit, each name
// once (letter case and surrounding blanks ignored). Fails only with the database's error.
base::Result<std::vector<CommandCandidate>> SearchCommandCandidates(
    const base::Context& ctx, const session::Manager* store, std::string_view root_id,
    std::string_view query, int limit, std::string_view shell, const config::Environment& env);
// The newest distinct matching commands of the shell's history files (the shell of $SHELL when
// blank); limit below 1 means 10. Never fails: unreadable files give nothing.
std::vector<CommandCandidate> SearchSystemShellHistory(const base::Context& ctx,
                                                       std::string_view shell,
                                                       std::string_view query, int limit,
                                                       const config::Environment& env);

}  // namespace velnor::commandexec
