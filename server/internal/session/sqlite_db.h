// The session store's names for the shared SQLite layer of lib/sqlite.
#pragma once

#include "lib/sqlite/db.h"

namespace velnor::session::internal {

using sqlite::Blob;
using sqlite::BlobHandle;
using sqlite::Db;
using sqlite::kSqliteBusy;
using sqlite::kSqliteCantOpen;
using sqlite::kSqliteCorrupt;
using sqlite::kSqliteError;
using sqlite::kSqliteInterrupt;
using sqlite::kSqliteLocked;
using sqlite::kSqliteNotADB;
using sqlite::kSqliteReadOnly;
using sqlite::SqliteCodeOf;
using sqlite::SqliteError;
using sqlite::Stmt;
using sqlite::Tx;
using sqlite::Value;
using sqlite::ZeroBlob;

}  // namespace velnor::session::internal
