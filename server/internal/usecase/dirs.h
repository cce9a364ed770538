// The records of the managed-directory use cases and of the local directory browser.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <vector>

#include "server/internal/fs/root.h"

namespace velnor::usecase {

// One directory the local browser offers.
struct LocalDirItem {
  std::string name;  // trimmed
  std::string path;  // absolute
  bool is_dir = true;
  bool is_added_root = false;
  std::string root_id;  // of the managed root at path; empty when none
};

// One listing of the local browser.
struct ListLocalDirsOutput {
  std::string path;    // the absolute, cleaned directory listed
  std::string parent;  // empty at the top of a volume
  std::vector<LocalDirItem> volumes;
  std::vector<LocalDirItem> items;  // sorted by lower-cased name
};

// {"name", "path", "is_dir", "is_added_root", "root_id" (left out when empty)}.
boost::json::value ToJson(const LocalDirItem& v);
// {"path", "parent" and "volumes" (left out when empty), "items" (always a list)}.
boost::json::value ToJson(const ListLocalDirsOutput& v);

// A renamed root and the id it had before.
struct RenamedManagedDir {
  std::string old_root_id;
  fs::RootInfo root;
};

}  // namespace velnor::usecase
