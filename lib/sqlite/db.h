// A thin layer over one SQLite connection, shared by the stores that keep a database (session
// index, task board, command history): prepared statements cached by their text, parameters
// always bound, results reset on every way out, errors that keep SQLite's result code. sqlite3.h
// stays in the .cc file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace velnor::sqlite {

// An error reported by SQLite; its text is SQLite's message.
class SqliteError final : public base::ErrorValue {
 public:
  SqliteError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  // The extended result code; PrimaryCode() is its low byte (SQLITE_BUSY, SQLITE_NOTADB ...).
  int code() const { return code_; }
  int PrimaryCode() const { return code_ & 0xff; }
  std::string Text() const override { return msg_; }

 private:
  int code_;
  std::string msg_;
};

// The SQLite primary result code found in err's chain, or 0 when there is none.
int SqliteCodeOf(const base::Error& err);
// Result codes the store reacts to (values of SQLite's primary codes).
extern const int kSqliteBusy;
extern const int kSqliteLocked;
extern const int kSqliteCantOpen;
extern const int kSqliteNotADB;
extern const int kSqliteCorrupt;
extern const int kSqliteInterrupt;
extern const int kSqliteReadOnly;
extern const int kSqliteError;

// The schema steps that add a column report an existing column, and those that drop one a
// missing column, only in the error's text: these tell them apart from real failures.
bool IsDuplicateColumnError(const base::Error& err);
bool IsNoSuchColumnError(const base::Error& err);

// A bound parameter: NULL, an integer or a text (blobs are bound as text bytes where needed).
struct Blob {
  std::string bytes;
};
// A blob of size zero bytes, to be written in place afterwards (BlobHandle), so that a large
// value is never held whole.
struct ZeroBlob {
  uint64_t size = 0;
};
using Value = std::variant<std::nullptr_t, int64_t, std::string, Blob, ZeroBlob>;

class Db;

// One execution of a prepared statement. Reset (and its bindings cleared) when destroyed, so the
// connection is free for the next statement whichever way the caller leaves.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Advances to the next row: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  base::Status Run();
  // Column accessors for the current row (0-based).
  bool IsNull(int col) const;
  // True when the column holds text (not a number, a blob or NULL).
  bool IsText(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> TextOrNull(int col) const;
  // The number of rows the last INSERT/UPDATE/DELETE changed.
  int64_t Changes() const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Db* db_;
  sqlite3_stmt* stmt_;
  bool owned_;  // finalised on destruction rather than returned to the cache
};

// One blob or text value of a row, read and written in place a piece at a time (SQLite's
// incremental blob I/O). It cannot change the value's size. Closed when destroyed; a change of
// its row by a statement meanwhile makes its reads and writes fail.
class BlobHandle {
 public:
  BlobHandle(BlobHandle&& o) noexcept;
  BlobHandle& operator=(BlobHandle&&) = delete;
  BlobHandle(const BlobHandle&) = delete;
  ~BlobHandle();

  uint64_t size() const { return size_; }
  // n bytes from offset into buf; offset + n must lie within the value.
  base::Status Read(uint64_t offset, char* buf, size_t n);
  // bytes at offset; they must fit within the value.
  base::Status Write(uint64_t offset, std::string_view bytes);

 private:
  friend class Db;
  BlobHandle(Db* db, sqlite3_blob* blob, uint64_t size) : db_(db), blob_(blob), size_(size) {}
  Db* db_;
  sqlite3_blob* blob_;
  uint64_t size_;
};

// One connection to one database file. Not thread-safe: its owner calls it under a mutex.
class Db {
 public:
  // Opens (creating when missing, mode 0600) the file at path, a plain path without URI options,
  // with the busy timeout given.
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path, int busy_timeout_ms);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Closes the connection; the error of closing, if any.
  base::Status Close();
  const std::string& path() const { return path_; }
  // True when SQLite could open the file for reading only (known once a statement has read it).
  bool ReadOnly() const;

  // Prepares (or takes from the cache) and binds; the statement runs with Step or Run.
  base::Result<Stmt> Query(std::string_view sql, const std::vector<Value>& args = {});
  // Runs one statement without rows.
  base::Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // The same under ctx: refused when ctx is already done, interrupted when it ends meanwhile;
  // either way the error is ctx's.
  base::Status Exec(const base::Context& ctx, std::string_view sql,
                    const std::vector<Value>& args = {});

  // Transactions: Begin starts one (IMMEDIATE takes the write lock at once).
  base::Status Begin(bool immediate = false);
  base::Status Commit();
  base::Status Begin(const base::Context& ctx) { return Exec(ctx, "BEGIN"); }
  base::Status Commit(const base::Context& ctx) { return Exec(ctx, "COMMIT"); }
  // Rolls back; errors are ignored since the caller already reports the first failure.
  void Rollback();

  // The rowid of the row the last successful INSERT of this connection made.
  int64_t LastInsertRowid() const;
  // Opens the value of column in the row of table with rowid, for reading, or for reading and
  // writing. A NULL value cannot be opened.
  base::Result<BlobHandle> OpenBlob(std::string_view table, std::string_view column, int64_t rowid,
                                    bool writable);

  base::Error LastError(int rc) const;

  // What caches of the database's content are checked against. serial() is unique to this
  // connection within the process; TotalChanges() counts the rows this connection has inserted,
  // updated or deleted since it opened (rolled-back ones too); DataVersion() changes whenever
  // another connection commits a change to the file.
  uint64_t serial() const { return serial_; }
  int64_t TotalChanges() const;
  base::Result<int64_t> DataVersion();
  // From now on, RowChanges() counts the rows of this one table that this connection inserts,
  // updates or deletes (rolled-back ones too), so that a cache of that table alone is not thrown
  // away by changes of the others. Not seen: a DELETE without WHERE (SQLite then empties the
  // table without visiting its rows). 0 until called.
  void CountRowChangesOf(std::string table);
  int64_t RowChanges() const { return row_changes_; }
  // True between BEGIN and its COMMIT or ROLLBACK.
  bool InTransaction() const;
  // From now on, fn runs on the committing thread each time this connection commits a change
  // (an explicit COMMIT or a statement that writes outside a transaction), before the commit
  // completes; a read alone does not call it. fn must not use this connection.
  void OnCommit(std::function<void()> fn);

 private:
  friend class Stmt;
  friend class BlobHandle;
  Db(sqlite3* db, std::string path);
  void Release(sqlite3_stmt* stmt);

  sqlite3* db_;
  std::string path_;
  uint64_t serial_;
  std::string counted_table_;
  int64_t row_changes_ = 0;
  std::function<void()> on_commit_;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// Rolls a transaction back on destruction unless it was committed.
class Tx {
 public:
  explicit Tx(Db* db) : db_(db) {}
  ~Tx() {
    if (db_ != nullptr) db_->Rollback();
  }
  // Commits; a failed commit is rolled back when the Tx goes (or by the caller before that).
  base::Status Commit() {
    auto st = db_->Commit();
    if (st) db_ = nullptr;
    return st;
  }
  base::Status Commit(const base::Context& ctx) {
    auto st = db_->Commit(ctx);
    if (st) db_ = nullptr;
    return st;
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  Db* db_;
};

}  // namespace velnor::sqlite
