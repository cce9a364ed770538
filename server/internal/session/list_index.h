// The session store's count of a list without a parent key, kept in memory: the stored update
// times of every session and of the top-level ones, each sorted as SQLite compares the texts, so
// that the count of a page is a binary search rather than a walk of the table's index that
// grows with the root. Not for other packages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/session/sqlite_db.h"

namespace velnor::session::internal {

class ListIndex {
 public:
  // The columns of one row that the lists filter on, as stored.
  struct Row {
    std::string parent_session_key;
    std::string updated_at;
  };
  // What Prepare saw before a change of one row.
  struct Pending {
    bool followed = false;  // the index mirrored the table
    std::optional<Row> before;
    int64_t row_changes = 0;
  };

  // The number of rows with updated_at below before (when set), else above after (when set),
  // of every session or of the top-level ones (parent_session_key ''). Built from the table
  // when it does not mirror it; nullopt when it cannot answer (the table holds texts it cannot
  // order as SQLite does, or the table cannot be read), and the caller asks SQLite instead.
  std::optional<int64_t> Count(Db& db, bool top_level_only,
                               const std::optional<std::string>& before,
                               const std::optional<std::string>& after);

  // Around a statement (or a transaction) that changes at most the row of key: Prepare before
  // it, Commit once it is committed with the row as it is now (nullopt when it was removed).
  // A change the index cannot follow, or any other change of the table, leaves the index
  // stale, and the next Count builds it anew.
  Pending Prepare(Db& db, std::string_view key);
  void Commit(Db& db, const Pending& p, const std::optional<Row>& after);

 private:
  // A stored text padded with NULs: memcmp of two keys orders them as SQLite's BINARY collation
  // orders the texts, for texts of at most 32 bytes without NUL.
  using Key = std::array<char, 32>;
  static std::optional<Key> KeyOf(std::string_view text);
  bool Mirrors(Db& db, int64_t data_version) const;
  base::Status Rebuild(Db& db, int64_t data_version);
  // false when a key could not be made or a removed one was not there.
  bool Apply(const Row& row, bool insert);

  bool built_ = false;
  bool usable_ = false;  // every stored text has a key
  uint64_t serial_ = 0;
  int64_t data_version_ = -1;
  int64_t row_changes_ = -1;
  std::vector<Key> all_, top_;
};

}  // namespace velnor::session::internal
