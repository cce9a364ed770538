// Forking a Claude Code transcript: the program keeps each conversation as a JSON-lines file
// in a per-project directory under its projects directory; a fork copies one under a new
// session id (cut after a message and titled when asked), so that the program can resume the
// copy as a conversation of its own. Also the two rules that name a project's directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

struct ForkSessionOptions {
  // The project's working directory; empty searches every project directory.
  std::string dir;
  // Claude Code's configuration directory; empty means $CLAUDE_CONFIG_DIR, else ~/.claude.
  std::string config_dir;
  // The uuid of the last entry to keep; empty keeps the whole transcript.
  std::string up_to_message_id;
  // A title for the copy; blank writes no title entry.
  std::string title;
};

struct ForkSessionResult {
  std::string session_id;  // "sessionId"
};

// Copies the transcript of session_id under a new id beside the original, with every uuid
// renewed and parent links remapped. The source is never changed.
base::Result<ForkSessionResult> ForkSession(std::string_view session_id,
                                            const std::optional<ForkSessionOptions>& options = {});

// At least 8 hexadecimal digits and dashes, and neither "/" nor "\".
bool ValidSessionID(std::string_view id);
// <config dir>/projects, the config dir falling back to $CLAUDE_CONFIG_DIR and ~/.claude.
base::Result<std::string> SessionsProjectsDir(std::string_view config_dir);
// The library's name of a project directory: the absolute, cleaned path with every character
// but ASCII letters and digits replaced by one "-".
std::string ProjectKey(std::string_view dir);

// The adapter's rule, used by the history importer: the normalised path (trimmed, cleaned,
// links resolved, absolute) as UTF-16 units, of which the first 200 are kept as ASCII letters
// and digits or "-", followed for longer paths by "-" and the base-36 hash of all units.
// Empty for a blank path.
std::string ClaudeProjectDirName(std::string_view root);
std::string NormalizeComparablePath(std::string_view path);
// h = h*31 + unit over the UTF-16 units of s in 32-bit arithmetic; |h| in base 36.
std::string ClaudeProjectPathHash(std::string_view s);

// A random version-4 UUID in lower-case hexadecimal.
std::string NewUUID();

}  // namespace velnor::claudeagent
