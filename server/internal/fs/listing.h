// Directory listings held compactly, for listings written out as they are: the names in one
// buffer and a small record per entry, so that a directory of 100,000 entries costs a few
// megabytes rather than a record of strings per entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/fs/read.h"
#include "server/internal/fs/root.h"

namespace velnor::fs {

// One directory level in listing order: directories first, then by name in byte order.
class EntryList {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The entry at i (0 <= i < size()) as a record.
  Entry at(size_t i) const;
  // Appends the entries as a JSON array, each one as ToJson(Entry) writes it: the same text,
  // byte for byte, as writing the array of those values with the service's JSON writer.
  void AppendJSON(std::string* out, bool escape_html) const;

 private:
  friend base::Result<EntryList> ListDirectory(const RootInfo& root, std::string_view dir);
  struct Item {
    uint32_t name_at = 0;
    uint32_t name_len = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0;  // since the Unix epoch
    int32_t mtime_nsec = 0;
    bool is_dir = false;
    bool is_symlink = false;
  };
  std::string_view Name(const Item& it) const { return {names_.data() + it.name_at, it.name_len}; }
  // Puts the entries in listing order.
  void Sort();

  std::string dir_;  // root-relative, "." for the root itself
  std::string names_;
  std::vector<Item> items_;
};

// RootInfo::ListEntries as a compact listing: the same entries, order and errors.
base::Result<EntryList> ListDirectory(const RootInfo& root, std::string_view dir);

}  // namespace velnor::fs
