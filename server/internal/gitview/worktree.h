// Worktrees and repositories as git reports them: the worktree list of a repository, the
// repository that holds a path, and the nearest existing directory of a path.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::gitview {

// One worktree of a repository.
struct WorktreeItem {
  std::string path;    // as git reports it, cleaned
  std::string branch;  // without "refs/heads/"; empty when detached or bare
  std::string head;
  bool current = false;  // path is the listed directory (absolute, cleaned; exact comparison)

  friend bool operator==(const WorktreeItem&, const WorktreeItem&) = default;
};

// {"path", "branch" and "head" (left out when empty), "current"}.
boost::json::value ToJson(const WorktreeItem& v);

// The worktrees of the repository that holds dir, in git's order (the main worktree first).
base::Result<std::vector<WorktreeItem>> ListWorktrees(const base::Context& ctx,
                                                      std::string_view dir);

struct RepositoryOfPath {
  std::string top;   // the top-level directory, links resolved, cleaned
  std::string head;  // the HEAD commit; empty in a repository without commits
};
// The repository that holds a path (which need not exist yet). "path required" when no
// directory of the path exists; git's failure outside a repository.
base::Result<RepositoryOfPath> ResolveRepositoryForPath(const base::Context& ctx,
                                                        std::string_view path);

// A directory as it is, a file's directory, or the deepest existing ancestor of a missing path;
// "" when none exists.
std::string NearestExistingDir(std::string_view path);

// Whether dir is a linked worktree: its ".git" entry is a regular file. False without error when
// there is no ".git"; other failures to read it are errors.
base::Result<bool> IsWorktree(std::string_view dir);
// Whether the repository top level holding dir is a linked worktree; false without error
// outside a repository.
base::Result<bool> IsInsideWorktree(const base::Context& ctx, std::string_view dir);

// One local branch of a repository.
struct BranchItem {
  std::string name;
  bool current = false;  // the branch checked out in the listed directory
  friend bool operator==(const BranchItem&, const BranchItem&) = default;
};
// {"name", "current"}.
boost::json::value ToJson(const BranchItem& v);
struct BranchList {
  std::string current;  // "rev-parse --abbrev-ref HEAD" of the top level; empty when unknown
  std::vector<BranchItem> items;  // git's order, each name once
};
// The local branches of the repository that holds dir.
base::Result<BranchList> ListBranches(const base::Context& ctx, std::string_view dir);

// Adds a linked worktree at worktree_path to the repository that holds dir: mode "new" creates
// branch at the current HEAD, mode "existing" checks an existing branch out. "invalid branch
// mode", "invalid branch name: <git>", "branch required", or git's failure.
base::Status AddWorktree(const base::Context& ctx, std::string_view dir,
                         std::string_view worktree_path, std::string_view branch_mode,
                         std::string_view branch);

// Removes the linked worktree dir through its main repository, without force: git refuses one
// with changes or untracked files. "current root is not a git worktree" for anything else.
base::Status RemoveWorktree(const base::Context& ctx, std::string_view dir);

// The porcelain worktree listing parsed; listed_dir decides the current flag.
base::Result<std::vector<WorktreeItem>> ParseWorktreeList(std::string_view output,
                                                          std::string_view listed_dir);

}  // namespace velnor::gitview
