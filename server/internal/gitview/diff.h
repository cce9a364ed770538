// The diff of one changed file: its working-tree change (staged and unstaged together, or the
// whole file when untracked), and the change of a file a session wrote since a recorded commit.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/fs/file_meta.h"

namespace velnor::gitview {

struct DiffResult {
  std::string path;      // relative to the asked directory, "/"-separated
  std::string old_path;  // the source of a rename (commit diffs only)
  std::string status;    // "??", "R", "D", "A" or "M"
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string content;                       // git's diff text, decoded
  std::vector<fs::FileMetaEntry> file_meta;  // filled by the use cases
};

// A diff with where it came from.
struct RelatedFileDiffResult {
  DiffResult diff;
  std::string base_head;    // the recorded head, trimmed
  std::string target_head;  // the commit shown (commit range only)
  std::string source;       // "commit_range" or "worktree"
};

// {"path", "old_path" (left out when empty), "status", "additions", "deletions", "content",
// "file_meta" (left out when empty)}.
boost::json::value ToJson(const DiffResult& v);
// The keys of the diff, then "base_head", "target_head" and "source", each left out when empty.
boost::json::value ToJson(const RelatedFileDiffResult& v);

// The working-tree diff of path (relative to dir, "/"-separated, exactly as the status gives
// it); "git diff not found for path" when the status has no entry for it.
base::Result<DiffResult> ReadDiff(const base::Context& ctx, std::string_view dir,
                                  std::string_view path);

// With no head, the working-tree diff; with a head that is HEAD, the same marked with it;
// otherwise the change of path in the one commit that followed head on the way to HEAD.
base::Result<RelatedFileDiffResult> ReadRelatedFileDiff(const base::Context& ctx,
                                                        std::string_view dir, std::string_view head,
                                                        std::string_view path);

}  // namespace velnor::gitview
