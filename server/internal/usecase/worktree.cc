// Linked git worktrees of a root's repository: the list; the checks of a new worktree's name,
// place and branch, then git's worktree add, and optionally its registration as a managed root;
// and the removal of a root that is a linked worktree.
#include "server/internal/gitview/worktree.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace paths = base::paths;

namespace {

// Creates, lists and removes worktrees of a registered root. Creation runs its checks on name,
// parent, target and branch before it calls git, so input refused by them leaves nothing on disk.
// Removal goes the other way round the same pair: git first, the registry after it.
const base::Error kErrWorktreeNameRequired = base::NewError("worktree name required");
const base::Error kErrInvalidWorktreeName = base::NewError("invalid worktree name");
const base::Error kErrWorktreeNameSeparators =
    base::NewError("worktree name must not contain path separators");
const base::Error kErrParentPathRequired = base::NewError("parent_path required");
const base::Error kErrParentPathNotAbsolute = base::NewError("parent_path must be absolute");
const base::Error kErrParentPathNotDir = base::NewError("parent_path must be a directory");
const base::Error kErrWorktreePathExists = base::NewError("worktree path already exists");
const base::Error kErrRootAlreadyExists = base::NewError("root already exists");
const base::Error kErrInvalidBranchMode = base::NewError("invalid branch_mode");
const base::Error kErrWorktreeBranchRequired = base::NewError("branch required");

// The result is a single path component, so the target is a direct child of the parent: " fix-1 "
// becomes "fix-1", while "a/b" and "a\b" are refused. "." and ".." would name the parent itself or
// the directory above it.
base::Result<std::string> CleanWorktreeName(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return base::Unexpected(kErrWorktreeNameRequired);
  if (n == "." || n == "..") return base::Unexpected(kErrInvalidWorktreeName);
  if (n.find_first_of("/\\") != std::string::npos) {
    return base::Unexpected(kErrWorktreeNameSeparators);
  }
  return n;
}

}  // namespace

base::Result<fs::RootInfo> Service::CreateGitWorktree(const base::Context& ctx,
                                                      const CreateGitWorktreeInput& in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(in.root_id));
  VELNOR_ASSIGN_OR_RETURN(std::string name, CleanWorktreeName(in.name));

  std::string_view parent_in = base::TrimSpace(in.parent_path);
  if (parent_in.empty()) return base::Unexpected(kErrParentPathRequired);
  // A relative path would depend on the working directory of the server process.
  if (!paths::IsAbs(parent_in)) return base::Unexpected(kErrParentPathNotAbsolute);
  std::string parent = paths::Clean(parent_in);
  VELNOR_ASSIGN_OR_RETURN(base::FileInfo parent_info, base::Stat(parent));
  if (!parent_info.is_dir) return base::Unexpected(kErrParentPathNotDir);

  std::string target = paths::Join({parent, name});
  // Lstat does not follow links, so even a dangling symlink occupies the name. Only "does not
  // exist" lets the creation go on; another failure, such as a denied permission, leaves the
  // question open and is returned.
  if (auto info = base::Lstat(target)) {
    return base::Unexpected(kErrWorktreePathExists);
  } else if (!base::IsNotExist(info.error())) {
    return base::Unexpected(info.error());
  }
  // A root can stay registered after its directory is gone, which the check on disk would not
  // notice. Both sides are cleaned, so a trailing slash does not hide a match.
  for (const fs::RootInfo& r : registry_->ListRoots()) {
    if (paths::Clean(r.root_path) == target) return base::Unexpected(kErrRootAlreadyExists);
  }

  std::string mode(base::TrimSpace(in.branch_mode));
  if (mode.empty()) mode = "new";
  if (mode != "new" && mode != "existing") return base::Unexpected(kErrInvalidBranchMode);
  std::string branch(base::TrimSpace(in.branch));
  // Only a new branch can borrow the worktree's name: with name "fix-1" and both mode and branch
  // blank, git gets mode "new" and branch "fix-1". An existing branch must be named.
  if (branch.empty()) {
    if (mode == "existing") return base::Unexpected(kErrWorktreeBranchRequired);
    branch = name;
  }
  VELNOR_RETURN_IF_ERROR(gitview::AddWorktree(ctx, root.root_path, target, mode, branch));

  // The registry is left alone here, so the id is just the worktree's name and not one the
  // registry has given out.
  if (!in.register_root) {
    fs::RootInfo out;
    out.id = name;
    out.name = name;
    out.root_path = target;
    return out;
  }
  return internal::RegisterNewRoot(registry_, target);
}

base::Result<ListGitWorktreesOutput> Service::ListGitWorktrees(const base::Context& ctx,
                                                               const std::string& root_id) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::vector<gitview::WorktreeItem> items,
                          gitview::ListWorktrees(ctx, root.root_path));
  return ListGitWorktreesOutput{std::move(items)};
}

base::Result<fs::RootInfo> Service::RemoveGitWorktree(const base::Context& ctx,
                                                      const std::string& root_id) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  // If git refuses, the root stays registered and can still be used. The registry entry is then
  // removed by cleaned path, not by id.
  VELNOR_RETURN_IF_ERROR(gitview::RemoveWorktree(ctx, root.root_path));
  return registry_->RemoveRoot(paths::Clean(root.root_path));
}

}  // namespace velnor::usecase
