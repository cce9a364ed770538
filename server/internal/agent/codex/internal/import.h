// The pieces of the importer of Codex's recorded conversations: reading a session file's head,
// the walk of the sessions tree, the history parser with its tool calls, patches and texts, and
// the spawn relations of subagents. Pure functions over decoded JSON unless they name a file.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/historycache/historycache.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::codex {

// ---- session files ----

// What is known of one session file.
struct CodexSessionFile {
  std::string path;
  std::string agent_session_id;
  std::string parent_agent_session_id;  // set for a subagent's file
  std::string cwd;                      // normalised
  std::string title;
  std::string agent_nickname;
  std::string agent_role;
  std::string first_user_text;
  base::Time updated_at;
};

using SessionFileCandidate = historycache::JSONLFile;

// The ".jsonl" files below base_dir at any depth, newest first (ties: the greater path first).
// Only permission failures are errors; a missing directory has none.
base::Result<std::vector<SessionFileCandidate>> SortedSessionJSONLFiles(
    const std::string& base_dir);

// The head of a session file, through the process-wide metadata cache. nullopt when the file
// names no session id or working directory.
base::Result<std::optional<CodexSessionFile>> InspectCodexSessionFile(const std::string& path);
base::Result<std::optional<CodexSessionFile>> InspectCodexSessionFileUncached(
    const std::string& path);

// Thread id to title from session_index.jsonl; never fails (later lines win).
std::map<std::string, std::string> ReadCodexSessionTitles(const std::string& title_path);

struct ScanSessionFilesInput {
  std::string base_dir;
  std::string title_path;
  std::string agent_name;
  base::Time before_time;
  base::Time after_time;
  int64_t limit = 0;  // 0 or less: 20
};
// The sessions (subagent files left out) newest first; with a visitor in candidate order until
// it stops, without one sorted and cut to the limit.
base::Result<std::vector<CodexSessionFile>> ScanSessionFiles(
    const base::Context& ctx, const ScanSessionFilesInput& in,
    const types::ExternalSessionVisitFunc& visit = nullptr);

// -1 when a comes first (later time, then greater id), 1 when b does, 0 when equal.
int CompareCodexSessionFile(const CodexSessionFile& a, const CodexSessionFile& b);
// Inserts file after every entry that does not come after it.
void AppendSortedCodexSession(std::vector<CodexSessionFile>& files, CodexSessionFile file);

using historycache::ExternalSessionFileCursor;
using historycache::FileCursor;

// ---- texts and patches ----

// v as text when it is one, else "".
std::string_view AsString(const boost::json::value* v);
// o[key] as trimmed text; "" when absent or no text.
std::string TrimmedMember(const boost::json::object& o, std::string_view key);
// The compact encoding with object keys sorted.
std::string CompactJSON(const boost::json::value& v);

std::string ImportedCodexInputText(const boost::json::value& v);
std::optional<boost::json::object> ImportedCodexInputObject(const boost::json::value& v);
std::string ImportedCodexPatchText(const boost::json::value& input);
struct ImportedPatch {
  std::vector<types::ToolCallLocation> locations;
  std::vector<types::ToolCallContentItem> content;
};
ImportedPatch ParseImportedCodexPatch(const boost::json::value& input);
std::string StripImportedPatchPrefixes(const std::vector<std::string>& lines,
                                       std::string_view prefix);
std::vector<types::ToolCallContentItem> ImportedCodexStructuredEditContent(
    const boost::json::value& input);
std::string ExtractCodexMessageText(const boost::json::value& content);
std::string ExtractCodexUserPreview(const boost::json::value& content);
std::string ExtractCodexImportedUserText(const boost::json::value& content);
bool IsMeaningfulCodexUserText(std::string_view text);

// ---- tool calls ----

struct ImportedToolLocation {
  int exchange_index = 0;
  int aux_index = 0;
  friend bool operator==(const ImportedToolLocation&, const ImportedToolLocation&) = default;
};
using ImportedToolLocations = std::map<std::string, ImportedToolLocation>;

// The tool call of a "function_call" or "custom_tool_call" payload; nullopt when not imported.
std::optional<types::ToolCall> ParseImportedCodexToolCall(const boost::json::object& payload,
                                                          int index,
                                                          std::string_view default_shell = "");
std::string ImportedCodexToolKind(std::string_view name);
// The inner tool of an "exec" program: its name and argument (null when unreadable).
bool ImportedCodexWrappedTool(const boost::json::value& input, std::string* name,
                              boost::json::value* arg);
int64_t ImportedCodexToolCallIndex(std::string_view text);
std::optional<std::string> ImportedCodexBalancedJavaScriptValue(std::string_view text, size_t start,
                                                                char open, char close);
std::string QuoteImportedJavaScriptObjectKeys(std::string_view text);
std::optional<std::string> ImportedCodexJavaScriptVariable(std::string_view before,
                                                           std::string_view name);
// The literal at start and the position after its closing quote.
std::optional<std::pair<std::string, size_t>> ImportedCodexJavaScriptString(std::string_view text,
                                                                            size_t start);
std::optional<std::string> ImportedCodexExecCommand(const boost::json::value& input,
                                                    std::string_view default_shell, bool wrapped);
std::string QuoteImportedShellCommand(std::string_view command);
std::string ImportedCodexWebQuery(const boost::json::object& input);
std::string ImportedCodexWorldStateShell(const boost::json::object& line);
std::vector<types::ToolCallContentItem> ImportedCodexToolInputContent(
    std::string_view kind, const boost::json::value& input);
void ApplyImportedCodexToolOutput(std::vector<types::ImportedExchange>& exchanges,
                                  const ImportedToolLocations& locations,
                                  const boost::json::object& payload, base::Time at);
// The output text and whether it reports an error.
std::pair<std::string, bool> ImportedCodexToolOutput(const boost::json::value& output);
std::string ImportedCodexOutputBlockText(const boost::json::array& blocks);
std::string CleanImportedCodexExecOutput(std::string_view text);
std::map<std::string, std::string> ImportedCodexAskUserAnswers(const boost::json::value& output,
                                                               const types::ToolCall& call);
std::string ImportedCodexAskUserAnswerText(const boost::json::value& answer);
ImportedToolLocations RebuildImportedCodexToolLocations(
    const std::vector<types::ImportedExchange>& exchanges);

// ---- history ----

struct ImportedExchangeLocator {
  types::ImportedExchange exchange;
  int64_t codex_user_count_after = 0;
};

// The exchanges of a session file (only those later than after when set), through the
// process-wide cache.
base::Result<std::vector<types::ImportedExchange>> ReadCodexImportedExchanges(
    const std::string& path, base::Time after);
base::Result<std::vector<ImportedExchangeLocator>> ReadCodexImportedExchangeLocators(
    const std::string& path, base::Time after);

// Appends or merges into the last exchange of the same role; the index of the exchange that
// took the records (-1 when nothing changed) and of the first record added there.
std::pair<int, int> AppendMergedCodexExchange(std::vector<types::ImportedExchange>& exchanges,
                                              std::string_view role, std::string_view text,
                                              base::Time at,
                                              std::vector<types::ImportedExchangeAux> aux);
// The text without its first proposed plan, and the plan's record.
std::pair<std::string, std::vector<types::ImportedExchangeAux>> ExtractImportedCodexProposedPlan(
    std::string_view text);
int64_t CodexRollbackTurns(const boost::json::object& line);
void DropLastCodexUserTurns(std::vector<types::ImportedExchange>& exchanges, int64_t n);
int64_t ImportedCodexAssistantLine(std::string_view text);
std::vector<ImportedExchangeLocator> CodexExchangeLocatorsAfter(
    const std::vector<types::ImportedExchange>& exchanges);

// Drops the cached parse of a file in the history cache only, or in both caches.
void ForgetCodexHistoryFile(const std::string& path);
void ForgetCodexCachedFile(const std::string& path);

// ---- subagents and fork points ----

struct CodexSpawnRelation {
  std::string parent_tool_call_id;
  std::string title;
};
base::Result<std::map<std::string, CodexSpawnRelation>> ReadCodexSpawnRelations(
    const std::string& path);

struct ImportedTurn {
  std::vector<ImportedExchangeLocator> users;
  ImportedExchangeLocator agent;
};
std::vector<ImportedTurn> BuildImportedTurns(const std::vector<ImportedExchangeLocator>& locators);

}  // namespace velnor::agent::codex
