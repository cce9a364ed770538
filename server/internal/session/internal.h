// Pieces of the session store shared by its .cc files and tests: the index database's opening,
// link file and row mapping, the log paths and the log parser. Not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/platform/fd.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/file.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/records.h"
#include "server/internal/session/search.h"
#include "server/internal/session/sqlite_db.h"

namespace velnor::session::internal {

// The 19 columns of `sessions` in the order ScanSessionMetaRow reads them.
extern const char* const kSessionColumns;

// Time as stored: UTC RFC 3339, fraction digits without trailing zeros, "Z".
inline std::string TimeText(const base::Time& t) { return t.Format(); }

// A root id escaped as one URL path segment (letters, digits and -_.~$&+:=@ stay).
std::string EscapePathSegment(std::string_view s);
// The root database and its link file, relative to the metadata directory.
inline constexpr std::string_view kRootDBFile = "sessions/session-list.db";
inline constexpr std::string_view kRootDBLinkFile = "sessions/session-list.db.link";
// The name of every fallback database, in its own directory of the state directory.
inline constexpr std::string_view kFallbackDBName = "session-list.db";

// The fallback database of a root in the state directory: <state>/<escaped id>/session-list.db.
base::Result<std::string> UserDataSessionDBFile(const config::Environment& env,
                                                std::string_view root_id);
// True when path names the fallback database of some root: session-list.db in a directory
// directly inside the state directory. A root's fallback keeps the name of the id it had when it
// was made, so a renamed root still reaches it through its link.
bool IsFallbackDBPath(const config::Environment& env, std::string_view path);
// The target of the root's link file; nullopt when there is no link file.
base::Result<std::optional<std::string>> ReadSessionDBLink(const fs::RootInfo& root);
// Writes the root's link file naming target.
base::Status WriteSessionDBLink(const fs::RootInfo& root, std::string_view target);
// Opens one database file and brings its schema up to date.
base::Result<std::unique_ptr<Db>> OpenSessionMetaDB(const std::string& path, int busy_timeout_ms);
// True unless an opening failure is passing: the database is locked or busy because another
// process holds it, and falling back would hide the root's sessions behind a new database.
bool FallbackWorthy(const base::Error& open_err);

// Tidies a record before it is stored or after it is read.
void NormalizeSessionMeta(Session* s);
// The 18 values of a row, `key` to `closed_at`.
base::Result<std::vector<Value>> SessionMetaUpsertArgs(const Session* s);
// A new record from a row of the 19 columns.
base::Result<std::shared_ptr<Session>> ScanSessionMetaRow(const Stmt& row);
// A binding from a row of its 7 columns.
AgentBinding ScanAgentBinding(const Stmt& row);
// Who marks a session unfinished: this process's id and start time ("<pid>:<start>"), so that a
// later process with the same id is not taken for it.
std::string UnfinishedOwner();
// True once the process an owner text names has ended (or the text names none).
bool UnfinishedOwnerEnded(std::string_view owner);

// "sessions/<key>.jsonl" and "sessions/<key>.aux.jsonl" after the key and metadata checks.
base::Result<std::string> ExchangePath(const fs::RootInfo& root, std::string_view key);
base::Result<std::string> AuxPath(const fs::RootInfo& root, std::string_view key);
// Appends one record line (a line feed added) to a log below the root's metadata directory. A
// log that does not end in a line feed (a write cut short) gets one first.
base::Status AppendLogLine(const fs::RootInfo& root, std::string_view rel, std::string line);
// Where an append's lines begin in the log, and the log, open, for reading them back.
struct AppendedLines {
  uint64_t offset = 0;
  std::shared_ptr<const fs::File> log;
};
// The same for lines written in pieces (a line too long to be held whole once more): write
// hands each piece to the sink in order (they go to the log a megabyte at a time); the line
// feed follows the last.
base::Result<AppendedLines> AppendLogLineInPieces(
    const fs::RootInfo& root, std::string_view rel,
    const std::function<base::Status(const PieceSink&)>& write);
// The content of a log below the root's metadata directory; empty while the log does not exist.
base::Result<std::string> ReadLogOrEmpty(const fs::RootInfo& root, std::string_view rel);

// ---- metadata files, never through a link ----
// Files below the metadata directory are reached without following a symbolic link at any step
// below it; a link is refused with "open <path>: too many levels of symbolic links". rel is a
// "/"-separated path below the metadata directory.

// A directory below the metadata directory, open.
struct MetaSubdir {
  platform::FileDesc fd;
  std::string path;  // for error texts
};
// Opens rel_dir ("sessions"; "." is the metadata directory itself) refusing a link on the way;
// with create, missing directories are made (0755) and a failure to make one is a classified
// "mkdir" error. A missing directory without create is the not-exist error.
base::Result<MetaSubdir> OpenMetaSubdirNoFollow(const fs::RootInfo& root, std::string_view rel_dir,
                                                bool create);
// Opens the regular file name in dir with the flags given (O_NOFOLLOW added; created 0644 with
// O_CREAT).
base::Result<fs::File> OpenInMetaSubdir(const MetaSubdir& dir, std::string_view name, int flags);
// The same for rel below the metadata directory, in one step; with
// create_dirs the missing directories on the way are made (0755). Errors are not classified,
// but for "mkdir".
base::Result<fs::File> OpenMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel,
                                            int flags, bool create_dirs);
// The whole content of a metadata file, errors as they come.
base::Result<std::string> ReadMetaFileRaw(const fs::RootInfo& root, std::string_view rel);
// The same, errors classified as "read" (as RootInfo::ReadMetaFile gives them).
base::Result<std::string> ReadMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel);
// Makes the directories that hold rel, none of them a link, and checks that rel is no link.
base::Status CheckMetaFileNotLink(const fs::RootInfo& root, std::string_view rel);
// Replaces rel as RootInfo::WriteMetaFile does, once the directories on the way are known to be
// no links; errors classified as "write" (or "mkdir").
base::Status WriteMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel,
                                   std::string_view data);
// The same for a content written in pieces: fill hands them to the sink in order.
base::Status WriteMetaFileNoFollowFrom(const fs::RootInfo& root, std::string_view rel,
                                       const std::function<base::Status(const PieceSink&)>& fill);
// Removes rel (a link is removed itself); a missing file is the not-exist error.
base::Status RemoveMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel);

// The exchanges of a log's content: damaged lines skipped, missing seqs numbered after the
// highest so far, repeated seqs merged; after_seq > 0 keeps only later ones.
std::vector<Exchange> ParseExchangeLog(std::string_view content, std::string_view key,
                                       int64_t after_seq);
// The exchange of one line of a log (its white space trimmed already); nullopt for a damaged
// line or one that holds no exchange.
std::optional<Exchange> ParseExchangeLine(std::string_view line);
// The exchanges of a log's lines taken in order, by the rules ParseExchangeLog gives.
class ExchangeLogMerge {
 public:
  ExchangeLogMerge(std::string_view key, int64_t after_seq) : key_(key), after_seq_(after_seq) {}
  void Add(Exchange ex);
  std::vector<Exchange> Take() && { return std::move(out_); }

 private:
  std::string_view key_;
  int64_t after_seq_;
  std::vector<Exchange> out_;
  std::unordered_map<int64_t, size_t> pos_;
  int64_t highest_ = 0;
};

// The exchange log rel, open for reading and its errors classified as "read"; null while the
// log does not exist.
base::Result<std::shared_ptr<const fs::File>> OpenLogForRead(const fs::RootInfo& root,
                                                             std::string_view rel);
// How ReadExchangeLog reads: the store's bounds by default; tests make them small, so that
// short lines take the long lines' way, cut in pieces anywhere.
struct LogReadBounds {
  size_t piece = 1u << 20;              // read at a time
  uint64_t long_bytes = kLogTextBytes;  // a line this long is not held, nor its text this long
};
// The exchanges of an open exchange log, as ParseExchangeLog gives them for its content, read in
// pieces: a line of bounds.long_bytes or more is never held whole, and its text, when that long
// too, is left where it lies (a LogText on log); a shorter text on such a line is held.
base::Result<std::vector<Exchange>> ReadExchangeLog(const std::shared_ptr<const fs::File>& log,
                                                    std::string_view key, int64_t after_seq,
                                                    const LogReadBounds& bounds = {});
// The records of an auxiliary log's content in order: damaged lines and seq <= 0 skipped.
std::vector<ExchangeAux> ParseExchangeAuxLog(std::string_view content, int64_t after_seq);

// The highest seq an exchange may have: one above it could not be followed by another.
inline constexpr int64_t kMaxExchangeSeq = std::numeric_limits<int64_t>::max() - 1;

// ---- related files ----

// The identity of a related file: kind, cleaned repository path, head and path joined by NUL.
std::string RelatedFileIdentity(const RelatedFile& f);
// Trimmed and lexically cleaned; empty stays empty.
std::string CleanRelatedRepoPath(std::string_view p);
// Appends f unless s holds a file of the same identity; true when appended. False for null s.
bool AddRelatedFileToSession(Session* s, const RelatedFile& f);

// ---- agent bindings ----

// The seven binding columns in the order ScanAgentBinding reads them.
extern const char* const kBindingColumns;
// Inserts a binding row or, for an existing (session_key, agent), replaces only its agent
// session id and position; the values are bound as given.
extern const char* const kUpsertBindingSQL;
// The bindings a query of the binding columns finds, in row order; `tail` follows the table's
// name (" WHERE ...").
base::Result<std::vector<AgentBinding>> SelectBindings(Db& db, std::string_view tail,
                                                       const std::vector<Value>& args = {});
// Sets a session's position per agent from its bindings; a binding without an agent is skipped.
void ApplyBindings(Session* s, const std::vector<AgentBinding>& bindings);

// ---- the steps a fault hook sees: deletes and history edits ----

inline constexpr std::string_view kStepDeleteBindings = "delete.bindings";
inline constexpr std::string_view kStepEditReadAux = "edit.read_aux";
inline constexpr std::string_view kStepEditJournal = "edit.journal_insert";
inline constexpr std::string_view kStepEditJournalWrite = "edit.journal_write";
inline constexpr std::string_view kStepEditBegin = "edit.begin";
inline constexpr std::string_view kStepEditUpdateSession = "edit.update_session";
inline constexpr std::string_view kStepEditDeleteBindings = "edit.delete_bindings";
inline constexpr std::string_view kStepEditInsertBinding = "edit.insert_binding";
inline constexpr std::string_view kStepEditWriteAux = "edit.write_aux";
inline constexpr std::string_view kStepEditWriteHistory = "edit.write_history";
inline constexpr std::string_view kStepEditDeleteJournal = "edit.delete_journal";
inline constexpr std::string_view kStepEditCommit = "edit.commit";
inline constexpr std::string_view kStepRecoverRead = "recover.read_journal";
inline constexpr std::string_view kStepRecoverWriteHistory = "recover.write_history";
inline constexpr std::string_view kStepRecoverWriteAux = "recover.write_aux";
inline constexpr std::string_view kStepRecoverDeleteJournal = "recover.delete_journal";

// ---- search ----

// Line limits of the search's log reader: the buffer starts at 64 KiB and a line may be as long
// as 1 MiB; a longer line is skipped.
inline constexpr size_t kSearchReadBuffer = 64 * 1024;
inline constexpr size_t kSearchMaxLine = 1024 * 1024;

// 120, 100, 80 or 0 for a name against a lower-cased query.
int ScoreSessionName(std::string_view name, std::string_view lower_query);
// The excerpt of content around a match at character offset `at` of `len` characters.
std::string BuildSearchSnippet(std::string_view content, size_t at, size_t len);
// "name" 0, "user" 1, "reply" 2, anything else 3 (on the trimmed type).
int SearchMatchTypeRank(std::string_view match_type);
// True when a goes before b: by rank, then higher score, then newer, then smaller key.
bool SearchHitLess(const SearchHit& a, const SearchHit& b);
// A hit from a session's metadata and how it matched; the snippet is trimmed.
SearchHit BuildSearchHit(const Session& s, std::string_view match_type, int64_t score, int64_t seq,
                         std::string_view snippet);
// Simple Unicode lower case, one character for one (ASCII fast path).
void LowerInto(std::string_view s, std::string* out);

// The byte pairs of the lower-cased message texts of one exchange log, hashed into 2048 bits. A
// query holding a pair whose bit is clear is in no message of the log; a set bit proves nothing.
class SearchDigest {
 public:
  // Adds the pairs of one lower-cased message text.
  void Add(std::string_view lower);
  // False when no message added can contain the lower-cased query.
  bool MayContain(std::string_view lower_query) const;

 private:
  static size_t Bit(unsigned char a, unsigned char b) {
    return (((static_cast<uint32_t>(a) << 8) | b) * 2654435761u) >> 21;
  }
  uint64_t bits_[32] = {};
};

// What a search knows of one exchange log: its write count (digests made from a read begun then
// stay valid until it moves) and the digest of its messages, when it has one.
struct SearchLogState {
  uint64_t generation = 0;
  std::optional<SearchDigest> digest;
};

// The hit templates (match fields empty) of every session, newest first, with the state of
// each one's log (owned by the cache, which keeps every state it made as long as it lives).
struct SearchMetas {
  std::vector<SearchHit> hits;
  std::vector<SearchLogState*> logs;
};

// What keeps repeated searches of a root cheap: the search fields of every session as of the
// index's last change, and a digest of each exchange log the search has read, valid until the
// store writes that log again. Another connection's change to the index (another process or
// store on the same root, which also writes the logs) drops everything. Validate, Metas,
// SetMetas and Writes run under the store's mutex; the log states have a lock of their own,
// shared by searches, so that searches of one root look at them at once and hold no lock the
// store's writers wait for while they do.
class SearchCache {
 public:
  // Drops everything unless the connection and the file's data version are the ones seen last.
  void Validate(uint64_t db_serial, int64_t data_version);

  // The metadata when the connection has changed no row since it was read; null otherwise.
  std::shared_ptr<const SearchMetas> Metas(int64_t total_changes) const;
  // Keeps the hit templates read at total_changes and returns them with their log states.
  std::shared_ptr<const SearchMetas> SetMetas(int64_t total_changes, std::vector<SearchHit> hits);

  // The count of log writes noted so far. Read under the store's mutex, which a writer holds
  // from noting a write until it is written, it names writes that are all complete.
  uint64_t Writes() const;
  // For each session of metas not marked in skip: its log's write count, and in ruled_out
  // whether its digest says the log cannot hold the lower-cased query; has_digest says whether
  // it has one at all. A log whose write was noted after `noted` (Writes() as the search
  // began) gets kNoDigest: it may be read while being written. Returns the count of
  // Validate's drops, which PutDigest checks too.
  uint64_t LookUpLogs(const SearchMetas& metas, const std::vector<bool>& skip,
                      std::string_view lower_query, uint64_t noted,
                      std::vector<uint64_t>* generations, std::vector<bool>* ruled_out,
                      std::vector<bool>* has_digest) const;
  // The write count of a log from which no digest may be kept.
  static constexpr uint64_t kNoDigest = ~uint64_t{0};
  // The log is about to change: its digest goes and older reads cannot put one back.
  void NoteLogWrite(std::string_view key);
  // Keeps a digest made from a read begun at generation and drop count; refused when the log
  // changed since, or everything was dropped since (a read begun before another connection's
  // change must not put its digest back).
  void PutDigest(SearchLogState* log, uint64_t generation, uint64_t drops,
                 const SearchDigest& digest);

 private:
  SearchLogState* StateLocked(std::string_view key);

  uint64_t db_serial_ = 0;
  int64_t data_version_ = 0;
  int64_t metas_changes_ = -1;
  std::shared_ptr<const SearchMetas> metas_;
  mutable std::shared_mutex logs_mu_;  // guards drops_, writes_ and logs_ with their states
  uint64_t drops_ = 0;                 // how often Validate dropped every digest
  uint64_t writes_ = 0;                // the last generation handed out
  std::unordered_map<std::string, std::unique_ptr<SearchLogState>> logs_;
};

}  // namespace velnor::session::internal
