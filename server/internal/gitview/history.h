// The commit history of a directory of a repository, page by page, with the commits that a
// remote-tracking branch already holds; the paths one commit changed and one file's change in it.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/gitview/diff.h"
#include "server/internal/gitview/status.h"

namespace velnor::gitview {

struct HistoryItem {
  std::string hash;
  std::string message;      // the subject line
  std::string commit_time;  // committer date, strict ISO 8601 with the zone offset
  bool remote = false;      // some remote-tracking branch contains the commit
  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

struct HistoryResult {
  bool available = false;          // false only outside any repository
  std::vector<HistoryItem> items;  // newest first
  bool has_more = false;
  bool commit_missing = false;  // a paging commit that was given does not exist
  std::string remote_head;      // where the local history meets the upstream's
};

// The paths one commit changed.
struct CommitFilesResult {
  std::string commit;  // trimmed
  std::vector<StatusItem> items;
};

// {"hash", "message", "commit_time", "remote"}.
boost::json::value ToJson(const HistoryItem& v);
// {"available", "items", "has_more", "commit_missing" (left out when false), "remote_head"
// (left out when empty)}.
boost::json::value ToJson(const HistoryResult& v);
// {"commit", "items"}.
boost::json::value ToJson(const CommitFilesResult& v);

// One page of the commits touching dir: page_size (0 or less: 10, at most 100) of HEAD's
// history, older than before (from its parents) or the newest ones after `after`.
base::Result<HistoryResult> ListHistory(const base::Context& ctx, std::string_view dir,
                                        int page_size, std::string_view before,
                                        std::string_view after);

// The trimmed commit and the paths it changed below dir. "commit required", "commit not found".
base::Result<CommitFilesResult> ListCommitFiles(const base::Context& ctx, std::string_view dir,
                                                std::string_view commit);

// The change of path (relative to dir) in commit. "commit required", "commit not found",
// "path required", "git commit diff not found for path".
base::Result<DiffResult> ReadCommitDiff(const base::Context& ctx, std::string_view dir,
                                        std::string_view commit, std::string_view path);

}  // namespace velnor::gitview
