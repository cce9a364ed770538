// Pieces of the session store shared by its .cc files and tests: the index database's opening,
// link file and row mapping, the log paths and the log parser. Not for other packages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/records.h"
#include "server/internal/session/sqlite_db.h"

namespace velnor::session::internal {

// The 19 columns of `sessions` in the order ScanSessionMetaRow reads them.
extern const char* const kSessionColumns;

// Time as stored: UTC RFC 3339, fraction digits without trailing zeros, "Z".
inline std::string TimeText(const base::Time& t) { return t.Format(); }

// A root id escaped as one URL path segment (letters, digits and -_.~$&+:=@ stay).
std::string EscapePathSegment(std::string_view s);
// The fallback database of a root in the state directory: <state>/<escaped id>/session-list.db.
base::Result<std::string> UserDataSessionDBFile(std::string_view root_id);
// The target of a link file; nullopt when there is no link file.
base::Result<std::optional<std::string>> ReadSessionDBLink(const std::string& link_path);
base::Status WriteSessionDBLink(const std::string& link_path, std::string_view target);
// Opens one database file and brings its schema up to date.
base::Result<std::unique_ptr<Db>> OpenSessionMetaDB(const std::string& path, int busy_timeout_ms);
// True when an opening failure means the file cannot be used as a database at all (it cannot
// be opened or is not a database), as opposed to a passing failure such as a held lock.
bool FallbackWorthy(const base::Error& open_err);

// Tidies a record before it is stored or after it is read.
void NormalizeSessionMeta(Session* s);
// The 18 values of a row, `key` to `closed_at`.
base::Result<std::vector<Value>> SessionMetaUpsertArgs(const Session* s);
// A new record from a row of the 19 columns.
base::Result<SessionPtr> ScanSessionMetaRow(const Stmt& row);
// A binding from a row of its 7 columns.
AgentBinding ScanAgentBinding(const Stmt& row);

// "sessions/<key>.jsonl" and "sessions/<key>.aux.jsonl" after the key and metadata checks.
base::Result<std::string> ExchangePath(const fs::RootInfo& root, std::string_view key);
base::Result<std::string> AuxPath(const fs::RootInfo& root, std::string_view key);

// The exchanges of a log's content: damaged lines skipped, missing seqs numbered after the
// highest so far, repeated seqs merged; after_seq > 0 keeps only later ones.
std::vector<Exchange> ParseExchangeLog(std::string_view content, std::string_view key,
                                       int64_t after_seq);
// The records of an auxiliary log's content in order: damaged lines and seq <= 0 skipped.
std::vector<ExchangeAux> ParseExchangeAuxLog(std::string_view content, int64_t after_seq);

// The highest seq of a list (0 when empty).
int64_t MaxSeq(const std::vector<Exchange>& exchanges);

}  // namespace velnor::session::internal
