/*
 * Answers counts of stored update times from two sorted in-memory vectors, one for every row and
 * one for rows without a parent. Count compares the connection, data version and row-change count
 * with those of the last build and reads the whole table again when one differs. Prepare and
 * Commit bracket a change of one row, so that it is patched into the vectors instead of costing
 * that rebuild. Whatever they can't account for ends in a rebuild or in no answer.
 */
#include "server/internal/session/list_index.h"

#include <algorithm>
#include <cstring>

namespace velnor::session::internal {

std::optional<ListIndex::Key> ListIndex::KeyOf(std::string_view text) {
  // A NUL inside the text would look like padding: "a" and "a" plus a NUL would get the same key.
  if (text.size() > sizeof(Key) || text.find('\0') != std::string_view::npos) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), text.data(), text.size());
  return k;
}

namespace {
bool KeyLess(const std::array<char, 32>& a, const std::array<char, 32>& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}
}  // namespace

bool ListIndex::Mirrors(Db& db, int64_t data_version) const {
  // The data version reveals commits of other connections, the row-change count those of this one;
  // neither suffices alone.
  return built_ && serial_ == db.serial() && data_version_ == data_version &&
         row_changes_ == db.RowChanges();
}

base::Status ListIndex::Rebuild(Db& db, int64_t data_version) {
  // Cleared first, so that an early return on a read error leaves no half-filled index in use.
  built_ = false;
  all_.clear();
  top_.clear();
  bool usable = true;
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt rows,
                            db.Query("SELECT parent_session_key, updated_at FROM sessions"));
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      if (!usable) continue;
      std::optional<Key> k = rows.IsText(1) ? KeyOf(rows.Text(1)) : std::nullopt;
      if (!k || !rows.IsText(0)) {
        usable = false;
        continue;
      }
      all_.push_back(*k);
      if (rows.Text(0).empty()) top_.push_back(*k);
    }
  }
  if (!usable) {
    all_ = {};
    top_ = {};
  }
  std::sort(all_.begin(), all_.end(), KeyLess);
  std::sort(top_.begin(), top_.end(), KeyLess);
  // An unusable result still counts as built, so later calls give up at once instead of scanning
  // an unchanged table again.
  usable_ = usable;
  built_ = true;
  serial_ = db.serial();
  data_version_ = data_version;
  row_changes_ = db.RowChanges();
  return {};
}

std::optional<int64_t> ListIndex::Count(Db& db, bool top_level_only,
                                        const std::optional<std::string>& before,
                                        const std::optional<std::string>& after) {
  auto data_version = db.DataVersion();
  if (!data_version) return std::nullopt;
  if (!Mirrors(db, *data_version) && !Rebuild(db, *data_version)) {
    built_ = false;
    return std::nullopt;
  }
  if (!usable_) return std::nullopt;
  const std::vector<Key>& keys = top_level_only ? top_ : all_;
  if (before) {
    std::optional<Key> k = KeyOf(*before);
    if (!k) return std::nullopt;
    // With keys 10, 20, 20, 30 and a bound of 20, this gives 1 and the branch for after gives 1:
    // equal times are in neither.
    return std::lower_bound(keys.begin(), keys.end(), *k, KeyLess) - keys.begin();
  }
  if (after) {
    std::optional<Key> k = KeyOf(*after);
    if (!k) return std::nullopt;
    return keys.end() - std::upper_bound(keys.begin(), keys.end(), *k, KeyLess);
  }
  return static_cast<int64_t>(keys.size());
}

ListIndex::Pending ListIndex::Prepare(Db& db, std::string_view key) {
  Pending p;
  if (!built_ || !usable_) return p;
  auto data_version = db.DataVersion();
  if (!data_version || !Mirrors(db, *data_version)) return p;
  auto rows = db.Query("SELECT parent_session_key, updated_at FROM sessions WHERE key = ?",
                       {std::string(key)});
  if (!rows) return p;
  auto found = rows->Step();
  if (!found) return p;
  if (*found) {
    if (!rows->IsText(0) || !rows->IsText(1)) return p;
    p.before = Row{rows->Text(0), rows->Text(1)};
  }
  p.followed = true;
  p.row_changes = db.RowChanges();
  return p;
}

// A false return may leave all_ changed and top_ not, so the caller must then drop the index.
bool ListIndex::Apply(const Row& row, bool insert) {
  std::optional<Key> k = KeyOf(row.updated_at);
  if (!k) return false;
  for (std::vector<Key>* keys : {&all_, &top_}) {
    if (keys == &top_ && !row.parent_session_key.empty()) continue;
    if (insert) {
      keys->insert(std::upper_bound(keys->begin(), keys->end(), *k, KeyLess), *k);
      continue;
    }
    auto it = std::lower_bound(keys->begin(), keys->end(), *k, KeyLess);
    if (it == keys->end() || KeyLess(*k, *it)) return false;
    keys->erase(it);
  }
  return true;
}

void ListIndex::Commit(Db& db, const Pending& p, const std::optional<Row>& after) {
  // If the index was rebuilt since Prepare, it may already hold this change, and patching it again
  // would count the row twice.
  if (!p.followed || !built_ || row_changes_ != p.row_changes) return;
  // Exactly this row changed, and for good: anything else is left for a rebuild.
  const int64_t changed = db.RowChanges() - p.row_changes;
  // An update has one change and both rows; deleting an absent key has zero and neither. An open
  // transaction could still roll back.
  if (db.InTransaction() || changed > 1 || (changed == 0) != (!p.before && !after) ||
      (p.before && !Apply(*p.before, false)) || (after && !Apply(*after, true))) {
    built_ = false;
    return;
  }
  row_changes_ = db.RowChanges();
}

}  // namespace velnor::session::internal
