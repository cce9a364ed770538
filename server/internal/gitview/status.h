// The working-tree status of a directory of a git repository, with per-file line counts.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::gitview {

// One changed path.
struct StatusItem {
  std::string path;      // relative to the inspected directory, "/"-separated
  std::string old_path;  // the source of a rename or copy; "" when outside the directory
  std::string status;    // "??", "R", "D", "A" or "M"
  bool staged = false;   // the index column is neither blank nor "?"
  int64_t additions = 0;
  int64_t deletions = 0;
  bool is_dir = false;  // an untracked directory
  friend bool operator==(const StatusItem&, const StatusItem&) = default;
};

// The status of one directory.
struct StatusResult {
  bool available = false;  // the directory lies in a repository
  std::string branch;      // "HEAD" when detached; "" when git could not tell
  int64_t dirty_count = 0;
  std::vector<StatusItem> items;  // never null in JSON
};

// {"path", "old_path" (left out when empty), "status", "staged" (left out when false),
// "additions", "deletions", "is_dir" (left out when false)}.
boost::json::value ToJson(const StatusItem& v);
// {"available", "branch" (left out when empty), "dirty_count", "items"}.
boost::json::value ToJson(const StatusResult& v);

// The status of dir: unavailable without error outside a repository; git's failure otherwise.
base::Result<StatusResult> InspectStatus(const base::Context& ctx, std::string_view dir);

}  // namespace velnor::gitview
