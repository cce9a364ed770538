/*
 * Runs SQL on one SQLite connection and turns the engine's result codes into errors. Query finds
 * or prepares a statement, binds the arguments and returns a Stmt; the caller steps it and reads
 * columns, and its destructor returns the statement to the cache or finalises it. Exec is that
 * whole path in one call, and the transaction calls go through it. A Stmt or BlobHandle keeps a
 * bare pointer to its Db, so it must be gone before the Db is closed. After Close db_ is null, and
 * Query and OpenBlob answer with a misuse error.
 */
#include "lib/sqlite/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "lib/base/strings.h"

namespace velnor::sqlite {

const int kSqliteBusy = SQLITE_BUSY;
const int kSqliteLocked = SQLITE_LOCKED;
const int kSqliteCantOpen = SQLITE_CANTOPEN;
const int kSqliteNotADB = SQLITE_NOTADB;
const int kSqliteCorrupt = SQLITE_CORRUPT;
const int kSqliteInterrupt = SQLITE_INTERRUPT;
const int kSqliteReadOnly = SQLITE_READONLY;
const int kSqliteError = SQLITE_ERROR;

// 0 is also the number of SQLITE_OK, but here it only means that err holds no SqliteError. An
// extended code is cut to its low byte: 517 (SQLITE_BUSY_SNAPSHOT) gives 5, SQLITE_BUSY.
int SqliteCodeOf(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e ? e->PrimaryCode() : 0;
}

bool IsDuplicateColumnError(const base::Error& err) {
  return err &&
         base::ToLowerASCII(err.Message()).find("duplicate column name") != std::string::npos;
}
bool IsNoSuchColumnError(const base::Error& err) {
  return err && base::ToLowerASCII(err.Message()).find("no such column") != std::string::npos;
}

namespace {
// Takes code and text from the connection when its latest failure has the same primary code as rc,
// which keeps the extended detail: rc 5 with 517 on the connection gives 517. Must run before
// another call on db replaces that failure.
base::Error MakeError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The message of a connection describes its latest failure; an API misuse or an error that
  // left no message falls back to the generic text of the code.
  if ((code & 0xff) != (rc & 0xff)) {
    code = rc;
    msg = sqlite3_errstr(rc);
  }
  return base::Error(std::make_shared<SqliteError>(code, std::move(msg)));
}
}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) { o.stmt_ = nullptr; }

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    db_->Release(stmt_);
  }
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Unexpected(db_->LastError(rc));
}

base::Status Stmt::Run() {
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
bool Stmt::IsText(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Stmt::Text(int col) const {
  // The text is fetched before its length because sqlite3_column_text may convert the value, and
  // the count must be that of the converted form. Zero bytes inside the value are kept. NULL gives
  // an empty string; TextOrNull tells the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::TextOrNull(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
// SQLite keeps this count per connection, so read it before another write runs on the same one.
int64_t Stmt::Changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

// ---- Db ----

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path, int busy_timeout_ms) {
  // A new database is its owner's alone; the engine gives its journal and WAL files the
  // database file's mode. An existing file keeps its own.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // O_EXCL makes this fail when the path exists, which leaves that file's mode alone. A failure
    // is not reported here; sqlite3_open_v2 gives the error if the path cannot be opened, and
    // takes an empty file as a new database.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle of a failed open holds the message, so the error is built before it is closed.
    base::Error err = MakeError(raw, rc);
    sqlite3_close_v2(raw);
    return base::Unexpected(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return std::unique_ptr<Db>(new Db(raw, path));
}

Db::~Db() { (void)Close(); }

base::Status Db::Close() {
  if (db_ == nullptr) return {};
  // Cached statements go first, since sqlite3_close_v2 keeps a connection alive while statements
  // on it remain.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Unexpected(MakeError(db, rc));
  return {};
}

base::Error Db::LastError(int rc) const { return MakeError(db_, rc); }

Db::Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
  static std::atomic<uint64_t> next_serial{0};
  serial_ = ++next_serial;
}

int64_t Db::TotalChanges() const { return db_ == nullptr ? 0 : sqlite3_total_changes64(db_); }

base::Result<int64_t> Db::DataVersion() {
  VELNOR_ASSIGN_OR_RETURN(Stmt row, Query("PRAGMA data_version"));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  return found ? row.Int(0) : 0;
}

// A second call switches the table but keeps the count reached so far.
void Db::CountRowChangesOf(std::string table) {
  counted_table_ = std::move(table);
  if (db_ == nullptr) return;
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char* /*db*/, const char* table, sqlite3_int64) {
        auto* d = static_cast<Db*>(self);
        if (d->counted_table_ == table) ++d->row_changes_;
      },
      this);
}

void Db::OnCommit(std::function<void()> fn) {
  on_commit_ = std::move(fn);
  if (db_ == nullptr) return;
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        auto* d = static_cast<Db*>(self);
        if (d->on_commit_) d->on_commit_();
        return 0;  // the commit goes on
      },
      this);
}

bool Db::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Db::ReadOnly() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

// The result of sqlite3_reset only repeats a failure that Step has already returned. Bindings are
// cleared because a reset keeps them, and a later Query with fewer arguments would run with old
// values.
void Db::Release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, c] : cache_) {
    if (c.stmt == stmt) {
      c.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // not from the cache after all
}

// Cache entries stay until Close, one for each distinct text, so changing values belong in args.
// When a loop over a SELECT runs the same SELECT inside, the cached statement is in use, and the
// inner Stmt gets one of its own that is finalised with it.
base::Result<Stmt> Db::Query(std::string_view sql, const std::vector<Value>& args) {
  if (db_ == nullptr) {
    return base::Unexpected(
        base::Error(std::make_shared<SqliteError>(SQLITE_MISUSE, "sql: database is closed")));
  }
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    stmt = it->second.stmt;
    it->second.in_use = true;
  } else {
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = MakeError(db_, rc);
      sqlite3_finalize(stmt);
      return base::Unexpected(err);
    }
    if (it == cache_.end()) {
      cache_.emplace(std::string(sql), Cached{stmt, true});
    } else {
      owned = true;  // the cached one is busy (a nested use of the same text)
    }
  }
  // Made before the binding, so that a failed bind releases the statement through the destructor
  // of s.
  Stmt s(this, stmt, owned);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite counts parameters from 1, so args[0] has index 1. Parameters without an argument stay
    // NULL; an argument too many fails with SQLITE_RANGE.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since args may be gone by the time the
            // caller steps the statement.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, Blob>) {
            return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          } else {
            return sqlite3_bind_zeroblob64(stmt, idx, v.size);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return base::Unexpected(MakeError(db_, rc));
  }
  return s;
}

base::Status Db::Exec(std::string_view sql, const std::vector<Value>& args) {
  VELNOR_ASSIGN_OR_RETURN(Stmt s, Query(sql, args));
  return s.Run();
}

namespace {
// Asked by SQLite every few hundred virtual-machine steps; non-zero interrupts the statement.
int InterruptWhenDone(void* ctx) { return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0; }
}  // namespace

base::Status Db::Exec(const base::Context& ctx, std::string_view sql,
                      const std::vector<Value>& args) {
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  if (db_ != nullptr) {
    sqlite3_progress_handler(db_, 200, &InterruptWhenDone,
                             const_cast<void*>(static_cast<const void*>(&ctx)));
  }
  auto st = Exec(sql, args);
  // The handler belongs to the connection and points at the caller's ctx. Left in place, it would
  // interrupt later statements and read a ctx that may no longer exist.
  if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  if (!st && SqliteCodeOf(st.error()) == SQLITE_INTERRUPT) {
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
  }
  return st;
}

int64_t Db::LastInsertRowid() const { return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_); }

base::Result<BlobHandle> Db::OpenBlob(std::string_view table, std::string_view column,
                                      int64_t rowid, bool writable) {
  if (db_ == nullptr) {
    return base::Unexpected(
        base::Error(std::make_shared<SqliteError>(SQLITE_MISUSE, "sql: database is closed")));
  }
  const std::string t(table), c(column);
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", t.c_str(), c.c_str(), rowid, writable ? 1 : 0, &blob);
  if (rc != SQLITE_OK) {
    base::Error err = MakeError(db_, rc);
    sqlite3_blob_close(blob);
    return base::Unexpected(err);
  }
  return BlobHandle(this, blob, static_cast<uint64_t>(sqlite3_blob_bytes(blob)));
}

// ---- BlobHandle ----

BlobHandle::BlobHandle(BlobHandle&& o) noexcept
    : db_(o.db_), blob_(std::exchange(o.blob_, nullptr)), size_(o.size_) {}

BlobHandle::~BlobHandle() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

namespace {
// SQLite gives a piece's offset and length as int: a value is at most SQLITE_MAX_LENGTH bytes.
base::Status CheckRange(uint64_t offset, uint64_t n, uint64_t size) {
  // Written without offset + n, which could wrap around. With size 10, offset 8 and n 3, 3 > 10 -
  // 8 refuses the piece; offset 10 with n 0 passes. The first test keeps size - offset from going
  // below zero.
  if (offset > size || n > size - offset) {
    return base::Unexpected(base::Error(
        std::make_shared<SqliteError>(SQLITE_ERROR, "blob piece past the end of its value")));
  }
  return {};
}
}  // namespace

// The casts to int lose nothing: CheckRange keeps both numbers within size_, which came from
// SQLite as an int.
base::Status BlobHandle::Read(uint64_t offset, char* buf, size_t n) {
  VELNOR_RETURN_IF_ERROR(CheckRange(offset, n, size_));
  int rc = sqlite3_blob_read(blob_, buf, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) return base::Unexpected(db_->LastError(rc));
  return {};
}

base::Status BlobHandle::Write(uint64_t offset, std::string_view bytes) {
  VELNOR_RETURN_IF_ERROR(CheckRange(offset, bytes.size(), size_));
  int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()),
                              static_cast<int>(offset));
  if (rc != SQLITE_OK) return base::Unexpected(db_->LastError(rc));
  return {};
}

base::Status Db::Begin(bool immediate) { return Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
base::Status Db::Commit() { return Exec("COMMIT"); }
void Db::Rollback() {
  // SQLite ends the transaction by itself after some errors, such as a full disk. ROLLBACK would
  // then fail, so autocommit is asked first.
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
}

}  // namespace velnor::sqlite
