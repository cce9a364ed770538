// The sqlite3 program's view of a database file: what tests compare a store's writes against.
#pragma once

#include <optional>
#include <string>

namespace velnor::testutil {

// The output of `sqlite3 db sql` (rows joined by line feeds, columns by "|"); nullopt when the
// program is not installed, does not run or fails (exits with a status other than 0).
std::optional<std::string> Sqlite3Query(const std::string& db, const std::string& sql);

}  // namespace velnor::testutil
