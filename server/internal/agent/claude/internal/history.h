// Reading Claude Code's own transcripts (JSON lines under ~/.claude/projects/<project>/): the
// walk of a root's project directory, the head of one transcript, the line reader, the filter
// that tells a person's words from the program's command notices, and the subagent relations
// the import of a conversation uses.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::claude {

// o[key] as trimmed text; "" when o is null, or the member is absent or no text.
std::string TrimmedText(const boost::json::object* o, std::string_view key);

// One inspected transcript.
struct ClaudeSessionFile {
  std::string path;
  std::string agent_session_id;  // the transcript's first sessionId, trimmed
  std::string cwd;               // its first cwd, normalised
  std::string first_user_text;   // may be empty
  base::Time updated_at;         // modification time
};

// The project directory of a root under base_dir; "" for a blank base or root.
std::string ClaudeProjectDir(std::string_view base_dir, std::string_view root);

// Hands every line of the open file fd, newline (and a "\r" before it) still attached, to
// visit; a last line without newline too. visit returns false to stop early (success); its
// error ends the reading and is returned. Any line length; reads 4 KiB at a time.
base::Status ForEachJSONLLine(int fd, std::string_view path,
                              const std::function<base::Result<bool>(std::string_view)>& visit);

// False for empty text and for the text Claude Code inserts for its own commands, their
// output and its notices (tags compared without regard to case).
bool IsMeaningfulClaudeUserText(std::string_view text);
// The preview of a user message's content: the text itself, or the last meaningful text block.
std::string ExtractClaudeUserPreview(const boost::json::value& content);

// Reads the head of a transcript until its session id, working directory and first user
// text are known. nullopt when it holds no conversation (no session id or no cwd).
base::Result<std::optional<ClaudeSessionFile>> InspectClaudeSessionFile(const std::string& path);

using SessionFileCandidate = historycache::JSONLFile;
// The .jsonl transcripts under project_dir at any depth, outside "subagents" directories,
// newest first (ties: the greater path first). Only a permission failure is an error.
base::Result<std::vector<SessionFileCandidate>> SortedSessionJSONLFiles(
    const base::Context& ctx, const std::string& project_dir);

struct ScanSessionFilesInput {
  std::string base_dir;    // the projects directory
  std::string root_path;   // normalised
  std::string agent_name;  // copied into the summaries
  base::Time before_time;  // zero: no bound
  base::Time after_time;   // zero: no bound
  int64_t limit = 0;       // 0 or less: 20
};
// The conversations of a root, newest first (ties: the greater session id first), at most the
// limit. With a visitor, each is handed to it in that order until it says stop; its error ends
// the walk. A missing project directory has none.
base::Result<std::vector<ClaudeSessionFile>> ScanSessionFiles(
    const base::Context& ctx, const ScanSessionFilesInput& in,
    const types::ExternalSessionVisitFunc& visit = nullptr);

// Inserts file after the entries that sort before or equal to it (newest first, then the
// greater session id first).
void AppendSortedClaudeSession(std::vector<ClaudeSessionFile>& files, ClaudeSessionFile file);

// ---- subagents ----

// The link from a subagent to the tool call that started it.
struct ClaudeSubagentRelation {
  std::string agent_id;
  std::string parent_agent_id;  // the subagent whose transcript names it; "" for the main one
  std::string parent_tool_call_id;
  std::string title;
  std::string model;
};

// The first non-blank agentId of a subagent transcript, trimmed; "" when none.
base::Result<std::string> InspectClaudeSubagentID(const std::string& path);
// The subagents a transcript starts, by agent id, read through the process-wide relations cache.
base::Result<std::map<std::string, ClaudeSubagentRelation>> CollectClaudeSubagentRelations(
    const std::string& path);
// The subagent conversations beside the transcript at path (<path without .jsonl>/subagents),
// parents before their children; only those a relation names.
base::Result<std::vector<types::ImportedSubagentSession>> ReadClaudeImportedSubagents(
    const std::string& path, const types::LookupCursorFunc& lookup_cursor);

using historycache::ExternalSessionFileCursor;
using historycache::FileCursor;

// Drops the cached parses of a transcript, so that the next read starts at its first line.
void ForgetCachedTranscript(const std::string& path);

}  // namespace velnor::agent::claude
