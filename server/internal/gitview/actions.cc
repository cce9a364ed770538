// Git actions: each validates its input, runs one git command at the top level and reads the
// directory's status afterwards. No client text reaches git as an option.
#include "server/internal/gitview/actions.h"

#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"
#include "server/internal/gitview/worktree.h"

namespace velnor::gitview {

namespace {

const base::Error kErrInvalidBranch = base::NewError("invalid branch");
const base::Error kErrBranchNotFound = base::NewError("branch not found");
const base::Error kErrMessageRequired = base::NewError("commit message required");
const base::Error kErrInvalidMessage = base::NewError("invalid commit message");
const base::Error kErrInvalidPath = base::NewError("invalid path");

bool HoldsLineControl(std::string_view s) {
  // The explicit length 3 keeps the leading NUL in the set; without it the literal would end at
  // that NUL and the set would be empty.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The path rewritten for the top level.
base::Result<std::string> ResolveActionPath(const RepoContext& rc, std::string_view path_in) {
  // Backslashes become slashes before the path is cleaned, so "..\x" is seen as "../x" by the
  // check below.
  std::string p(base::TrimSpace(base::ReplaceAll(path_in, "\\", "/")));
  if (p.empty()) return base::Unexpected(kErrPathRequired);
  if (HoldsLineControl(p)) return base::Unexpected(kErrInvalidPath);
  p = base::paths::ToSlash(base::paths::Clean(p));
  // Cleaning leaves ".." only at the front, so "a/../../b" arrives as "../b" and is caught by its
  // prefix. "a/.." becomes "." and is refused too, which keeps an action from covering the whole
  // directory.
  if (p == "." || p == ".." || p.starts_with("../")) return base::Unexpected(kErrInvalidPath);
  // Git runs at the top level, so a path relative to dir would name the wrong file there.
  return rc.ToRepoPath(p);
}

base::Result<ActionResult> RunAction(const base::Context& ctx, std::string_view dir,
                                     const RepoContext& rc, const std::vector<std::string>& args) {
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGitCombined(ctx, rc.top, args));
  ActionResult res;
  res.output = std::string(base::TrimSpace(out));
  // Read only after git has succeeded, and for dir rather than the top level. An error from here
  // does not undo the command, which has already taken effect.
  VELNOR_ASSIGN_OR_RETURN(res.status, InspectStatus(ctx, dir));
  return res;
}

base::Result<ActionResult> PathAction(const base::Context& ctx, std::string_view dir,
                                      std::string_view path,
                                      std::vector<std::string> args_before_path) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  VELNOR_ASSIGN_OR_RETURN(std::string repo_path, ResolveActionPath(rc, path));
  // Everything after "--" is a path to git, so a file named "-f" is not read as an option.
  args_before_path.push_back("--");
  args_before_path.push_back(std::move(repo_path));
  return RunAction(ctx, dir, rc, args_before_path);
}

}  // namespace

base::Status CheckoutBranch(const base::Context& ctx, std::string_view dir,
                            std::string_view branch_in) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  std::string branch(base::TrimSpace(branch_in));
  if (branch.empty()) return base::Unexpected(kErrBranchRequired);
  if (HoldsLineControl(branch)) return base::Unexpected(kErrInvalidBranch);
  VELNOR_ASSIGN_OR_RETURN(BranchList list, ListBranches(ctx, dir));
  bool found = false;
  // Git's checkout would also accept a tag or a commit, so the name must equal one of the listed
  // branches before it is passed on.
  for (const BranchItem& b : list.items) found = found || b.name == branch;
  if (!found) return base::Unexpected(kErrBranchNotFound);
  VELNOR_RETURN_IF_ERROR(RunGit(ctx, rc.top, {"checkout", branch}));
  return {};
}

base::Result<ActionResult> Pull(const base::Context& ctx, std::string_view dir) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  // When the branches have diverged, git fails here instead of making a merge commit.
  return RunAction(ctx, dir, rc, {"pull", "--ff-only"});
}

base::Result<ActionResult> Push(const base::Context& ctx, std::string_view dir) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  return RunAction(ctx, dir, rc, {"push"});
}

base::Result<ActionResult> Commit(const base::Context& ctx, std::string_view dir,
                                  std::string_view message_in) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  std::string message(base::TrimSpace(message_in));
  if (message.empty()) return base::Unexpected(kErrMessageRequired);
  // Checked after trimming, so a line break at the end is dropped while one inside the message is
  // refused.
  if (HoldsLineControl(message)) return base::Unexpected(kErrInvalidMessage);
  // "-a" takes in changed and deleted tracked files but not untracked ones. "-m" consumes the next
  // argument, so a message that begins with "-" stays a message.
  return RunAction(ctx, dir, rc, {"commit", "-am", message});
}

base::Result<ActionResult> StagePath(const base::Context& ctx, std::string_view dir,
                                     std::string_view path) {
  return PathAction(ctx, dir, path, {"add"});
}

base::Result<ActionResult> UnstagePath(const base::Context& ctx, std::string_view dir,
                                       std::string_view path) {
  // Resets only the index entry; the working tree file keeps its changes.
  return PathAction(ctx, dir, path, {"restore", "--staged"});
}

base::Result<ActionResult> DiscardPath(const base::Context& ctx, std::string_view dir,
                                       std::string_view path, std::string_view status) {
  // Git cannot restore a path it does not track, so it is removed instead; "-d" lets this work for
  // an untracked directory. Any other status, an empty one included, takes the restore below,
  // which drops staged and unstaged changes alike.
  if (base::TrimSpace(status) == "??") return PathAction(ctx, dir, path, {"clean", "-fd"});
  return PathAction(ctx, dir, path, {"restore", "--staged", "--worktree"});
}

}  // namespace velnor::gitview
