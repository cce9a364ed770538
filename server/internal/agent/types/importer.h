// The contract of importing an agent's own conversation history: listing the conversations of a
// root, reading one as exchanges (again incrementally later), and finding fork points.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::types {

struct ListExternalSessionsInput {
  std::string root_path;
  std::string agent;
  base::Time before_time;     // zero = unset; only sessions updated strictly before it
  base::Time after_time;      // zero = unset; only sessions updated strictly after it
  int limit = 0;              // 0 or less means 20
  bool filter_bound = false;  // importers ignore it; callers apply it in their visitor

  // The number of summaries a list may hold.
  int EffectiveLimit() const { return limit > 0 ? limit : 20; }
};

// Where an import stopped in an agent's history file.
struct ExternalSessionCursor {
  std::string source_path;  // cleaned
  int64_t offset = 0;       // file size when its last line was complete, else 0
  int64_t mod_time_unix_nano = 0;
  bool empty() const { return source_path.empty() && offset == 0 && mod_time_unix_nano == 0; }
  friend bool operator==(const ExternalSessionCursor&, const ExternalSessionCursor&) = default;
};

using LookupCursorFunc =
    std::function<base::Result<ExternalSessionCursor>(const std::string& agent_session_id)>;

struct ImportExternalSessionInput {
  std::string root_path;
  std::string agent;
  std::string agent_session_id;    // required
  base::Time after_timestamp;      // zero = unset; only later exchanges are wanted
  ExternalSessionCursor cursor;    // of the previous import, empty on the first
  LookupCursorFunc lookup_cursor;  // may be empty
};

struct ImportedExchangeAux {
  int64_t line = 0;  // lines of the reply text that precede the record
  std::optional<ToolCall> tool_call;
  std::optional<PlanUpdate> plan;
};

struct ImportedExchange {
  std::string role;  // "user" or "agent"
  std::string content;
  base::Time timestamp;
  std::vector<ImportedExchangeAux> aux;
};

struct ImportedSubagentSession {
  std::string agent_session_id;         // required and unique
  std::string parent_agent_session_id;  // empty when the main conversation started it
  std::string parent_tool_call_id;
  std::string title;
  std::string model;
  std::vector<ImportedExchange> exchanges;
  ExternalSessionCursor cursor;
  bool unchanged = false;  // history unchanged since the looked-up cursor; exchanges empty
};

struct ImportedExternalSession {
  std::string agent;
  std::string agent_session_id;
  std::string cwd;
  std::string title;
  std::vector<ImportedExchange> exchanges;
  std::vector<ImportedSubagentSession> subagents;  // parents before their children
  ExternalSessionCursor cursor;
};

using ForkPointKind = std::string;
inline constexpr std::string_view kForkPointClaudeMessageUUID = "claude_message_uuid";
inline constexpr std::string_view kForkPointCodexUserOrdinal = "codex_user_ordinal";

struct ResolveForkPointInput {
  std::string root_path;
  std::string agent_session_id;
  int agent_turn_index = 0;  // 1-based
};

struct ResolveForkPointOutput {
  ForkPointKind kind;
  std::string agent_session_id;
  std::string claude_message_uuid;
  int64_t codex_user_ordinal = 0;
};

// One conversation as the browser lists it.
struct ExternalSessionSummary {
  std::string agent;
  std::string agent_session_id;
  std::string cwd;
  std::string title;
  std::string first_user_text;  // never serialised
  base::Time updated_at;
};

struct ListExternalSessionsResult {
  std::vector<ExternalSessionSummary> items;
};

boost::json::value ToJson(const ExternalSessionSummary& v);
boost::json::value ToJson(const ListExternalSessionsResult& v);
base::Status FromJson(const boost::json::value& j, ExternalSessionSummary* out);

// Visits one summary; returns whether to go on, or an error that ends the scan.
using ExternalSessionVisitFunc = std::function<base::Result<bool>(const ExternalSessionSummary&)>;

class ExternalSessionImporter {
 public:
  virtual ~ExternalSessionImporter() = default;
  // Every exchange of the conversation in order (only later ones with after_timestamp set).
  virtual base::Result<ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const ImportExternalSessionInput& in) = 0;
  // The root's conversations, newest first, at most EffectiveLimit().
  virtual base::Result<ListExternalSessionsResult> ListExternalSessions(
      const base::Context& ctx, const ListExternalSessionsInput& in) = 0;
};

// An importer that can visit summaries one by one; preferred by callers when offered.
class StreamingExternalSessionImporter : public ExternalSessionImporter {
 public:
  // Visits the summaries in list order until visit says stop (no error), visit fails (its
  // error), the conversations are exhausted, or ctx ends (ctx's error).
  virtual base::Status ScanExternalSessions(const base::Context& ctx,
                                            const ListExternalSessionsInput& in,
                                            const ExternalSessionVisitFunc& visit) = 0;
};

// Optional capability of an importer: where in the agent's history a given agent turn ends.
class ForkPointResolver {
 public:
  virtual ~ForkPointResolver() = default;
  virtual base::Result<ResolveForkPointOutput> ResolveForkPointByAgentTurnIndex(
      const base::Context& ctx, const ResolveForkPointInput& in) = 0;
};

}  // namespace velnor::agent::types
