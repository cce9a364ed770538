// The git use cases: status, diffs, history and commits, branches and actions of a managed
// root's repository, and the resolution of files that sessions wrote in task worktrees.
#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/actions.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace paths = base::paths;

namespace {

// Turns a root id or an absolute path into a directory and hands it to gitview, which does the git
// work. Apart from the status of an absolute path, a call checks the registry, looks up the root
// and only then validates its other arguments, so a missing registry is reported before a bad
// argument. Diffs taken in the root itself also carry metadata that names the sessions which wrote
// the file; diffs in another directory leave it empty. Pull, push, commit and the path actions
// share one template that returns git's output with the new status.
const base::Error kErrPathRequired = base::NewError("path required");
const base::Error kErrPathNotAbsolute = base::NewError("path must be absolute");
const base::Error kErrRepoPathNotAbsolute = base::NewError("repo path must be absolute");
const base::Error kErrCommitRequired = base::NewError("commit required");
const base::Error kErrBranchRequired = base::NewError("branch required");

// Compared with the start of a root-relative path after backslashes have become slashes:
// ".worktree/task-7/a.txt" matches, "sub/.worktree/task-7/a.txt" does not.
constexpr std::string_view kTaskWorktreePrefix = ".worktree/task-";

std::string Slashes(std::string_view p) { return base::ReplaceAll(p, "\\", "/"); }

// Never fails: a path that cannot be resolved, for example because it does not exist, comes back
// cleaned but with its links in place.
std::string ResolvedClean(std::string_view p) {
  std::string c = paths::Clean(p);
  auto real = paths::EvalSymlinks(c);
  return real ? paths::Clean(*real) : c;
}

// Where a related file is diffed.
struct RelatedTarget {
  // The directory that git reads from: the given repository, the root, or the top of a task
  // worktree.
  std::string dir;
  std::string repo_path;  // decides about file meta
  // Belongs to dir. It is relative to the worktree's top or normalized under the root; with a
  // caller's repository it is that caller's path, only trimmed.
  std::string path;
  // The caller's head wins over the worktree's; it stays empty when neither gives one.
  std::string head;
};

// Picks a target from the repository path or the root first, then lets a task worktree replace it.
// With no repository path and ".worktree/task-7/src/a.txt", the target starts as the root and ends
// as the worktree's top with "src/a.txt" and that worktree's head. If no worktree matches,
// repo_path stays empty, which the caller reads as the root.
base::Result<RelatedTarget> ResolveGitRelatedFileDiffTarget(const base::Context& ctx,
                                                            const fs::RootInfo& root,
                                                            std::string_view repo_path_in,
                                                            std::string_view head,
                                                            std::string_view path_in) {
  RelatedTarget t;
  std::string path(base::TrimSpace(path_in));
  std::string repo_path(base::TrimSpace(repo_path_in));
  t.head = std::string(base::TrimSpace(head));
  std::string normalized;
  if (!repo_path.empty()) {
    if (!paths::IsAbs(repo_path)) return base::Unexpected(kErrRepoPathNotAbsolute);
    t.dir = paths::Clean(repo_path);
    t.repo_path = repo_path;
    t.path = path;
    // A path inside another repository need not be valid under the root. A failure is therefore
    // ignored here and leaves normalized empty, which skips the worktree lookup below.
    if (auto n = root.NormalizePath(path)) normalized = *n;
  } else {
    // Without a repository the path can only mean a file of the root, so a path that does not
    // normalize ends the call.
    VELNOR_ASSIGN_OR_RETURN(normalized, root.NormalizePath(path));
    t.dir = root.root_path;
    t.path = normalized;
  }
  if (!normalized.empty()) {
    // This also overrides a repository path given by the caller. Setting repo_path to the
    // worktree's top makes the later comparison with the root fail, so the root's file metadata is
    // not attached to a worktree's diff.
    if (auto wt = internal::ResolveTaskWorktreeRelatedFile(ctx, root.root_path, normalized)) {
      t.dir = wt->repo_path;
      t.repo_path = wt->repo_path;
      t.path = wt->rel_path;
      if (t.head.empty()) t.head = wt->head;
    }
  }
  return t;
}

std::vector<fs::FileMetaEntry> FileMetaOf(const base::Context& ctx, Registry* registry,
                                          const fs::RootInfo& root, std::string_view path) {
  // Metadata is an extra to the diff: if it cannot be read, the diff is still returned, with an
  // empty list.
  auto entries = root.GetFileMeta(path);
  if (!entries) return {};
  internal::FillFileMetaSessionInfo(ctx, registry, root.id, *entries);
  // The explicit move is needed because entries is a result that wraps the vector; a plain return
  // of *entries would copy it.
  return std::move(*entries);
}

// The root of an action, then the git view's action on its directory.
template <class F>
base::Result<GitActionOutput> RunGitAction(const Service& svc, const GitActionInput& in, F action) {
  // Must come before the next line, which goes through the registry pointer.
  VELNOR_RETURN_IF_ERROR(svc.EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, svc.registry()->GetRoot(in.root_id));
  // An error of the action is returned as it is; output and status exist only for an action that
  // succeeded.
  VELNOR_ASSIGN_OR_RETURN(gitview::ActionResult r, action(root.root_path));
  return GitActionOutput{std::move(r.output), std::move(r.status)};
}

}  // namespace

// The order of the calls is the order of the keys in the JSON text, which the branch test compares
// literally with "current" before "branches".
template <class V>
void Describe(V& v, ListGitBranchesOutput& r) {
  v.OmitEmpty("current", r.current);
  v.Field("branches", r.branches);
}
template <class V>
void Describe(V& v, CheckoutGitBranchOutput& r) {
  v.Field("status", r.status);
}
template <class V>
void Describe(V& v, GitActionOutput& r) {
  v.Field("output", r.output);
  v.Field("status", r.status);
}
template <class V>
void Describe(V& v, ListGitWorktreesOutput& r) {
  v.Field("items", r.items);
}
VELNOR_JSON_WRITER(ListGitBranchesOutput);
VELNOR_JSON_WRITER(CheckoutGitBranchOutput);
VELNOR_JSON_WRITER(GitActionOutput);
VELNOR_JSON_WRITER(ListGitWorktreesOutput);

namespace internal {

// An empty result means that the file is to be treated as an ordinary one, not that something
// failed. For root "/r" and ".worktree\task-7\new.txt" the path becomes
// "/r/.worktree/task-7/new.txt"; if git reports "/r/.worktree/task-7" as the top, the result is
// that repository and "new.txt".
std::optional<TaskWorktreeFile> ResolveTaskWorktreeRelatedFile(const base::Context& ctx,
                                                               std::string_view root_path,
                                                               std::string_view rel_in) {
  std::string rel = Slashes(base::TrimSpace(rel_in));
  if (!rel.starts_with(kTaskWorktreePrefix)) return std::nullopt;
  std::string abs = paths::Clean(paths::Join({root_path, rel}));
  // The file may not exist; its directory's links are resolved as the repository's top is.
  if (auto real = paths::EvalSymlinks(abs)) {
    abs = paths::Clean(*real);
  } else if (auto dir = paths::EvalSymlinks(paths::Dir(abs))) {
    // Only the directory is resolved and the file name is put back, which covers deleted files. If
    // the directory is gone as well, the unresolved path is used.
    abs = paths::Join({*dir, paths::Base(abs)});
  }
  auto repo = gitview::ResolveRepositoryForPath(ctx, abs);
  if (!repo || base::TrimSpace(repo->top).empty()) return std::nullopt;
  std::string top = paths::Clean(repo->top);
  // An ordinary directory with a task name belongs to the root's own repository, so git reports
  // the root as the top and the file is left to the normal diff. The root's links are resolved
  // first so that both sides have the same form.
  if (SameManagedDirPath(top, ResolvedClean(root_path))) return std::nullopt;
  auto r = paths::Rel(top, abs);
  // The file has to lie strictly below the top: "." is the top itself, and ".." or "../x" lie
  // outside. Testing for "../" and not just ".." lets a file named "..x" through.
  if (!r || *r == "." || paths::IsAbs(*r) || *r == ".." || r->starts_with("../")) {
    return std::nullopt;
  }
  return TaskWorktreeFile{
      .repo_path = top, .rel_path = Slashes(*r), .head = std::string(base::TrimSpace(repo->head))};
}

}  // namespace internal

base::Result<gitview::StatusResult> Service::GetGitStatus(const base::Context& ctx,
                                                          const std::string& root_id,
                                                          const std::string& path) {
  std::string_view p = base::TrimSpace(path);
  // An absolute path needs no root, so this branch works without a registry and ignores the root
  // id.
  if (!p.empty()) {
    std::string dir = paths::Clean(p);
    if (!paths::IsAbs(dir)) return base::Unexpected(kErrPathNotAbsolute);
    return gitview::InspectStatus(ctx, dir);
  }
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  return gitview::InspectStatus(ctx, root.root_path);
}

base::Result<gitview::DiffResult> Service::GetGitDiff(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& repo_path_in,
                                                      const std::string& path_in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  std::string path(base::TrimSpace(path_in));
  if (path.empty()) return base::Unexpected(kErrPathRequired);
  std::string repo_path(base::TrimSpace(repo_path_in));
  std::string dir;
  // A given repository is used with the path as trimmed. Otherwise the path is normalized under
  // the root, which refuses one like "../outside.txt".
  if (!repo_path.empty()) {
    if (!paths::IsAbs(repo_path)) return base::Unexpected(kErrRepoPathNotAbsolute);
    dir = paths::Clean(repo_path);
  } else {
    VELNOR_ASSIGN_OR_RETURN(path, root.NormalizePath(path));
    dir = root.root_path;
  }
  VELNOR_ASSIGN_OR_RETURN(gitview::DiffResult res, gitview::ReadDiff(ctx, dir, path));
  // Metadata is looked up by the path within the root. With the repository path "<root>/src", the
  // path "a.txt" would be looked up as the root's own "a.txt", so metadata is attached only when
  // the diff was taken in the root.
  if (repo_path.empty() || SameManagedDirPath(repo_path, root.root_path)) {
    res.file_meta = FileMetaOf(ctx, registry_, root, path);
  }
  return res;
}

// The repository kind is ignored; the paths alone decide where the file is diffed.
base::Result<gitview::RelatedFileDiffResult> Service::GetGitRelatedFileDiff(
    const base::Context& ctx, const std::string& root_id, const std::string& repo_path,
    const std::string& /*repo_kind*/, const std::string& head, const std::string& path) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  if (base::TrimSpace(path).empty()) return base::Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(RelatedTarget t,
                          ResolveGitRelatedFileDiffTarget(ctx, root, repo_path, head, path));
  VELNOR_ASSIGN_OR_RETURN(gitview::RelatedFileDiffResult res,
                          gitview::ReadRelatedFileDiff(ctx, t.dir, t.head, t.path));
  // An empty repo_path here means that the caller named no repository and no task worktree
  // matched, so the diff was taken in the root.
  if (t.repo_path.empty() || SameManagedDirPath(t.repo_path, root.root_path)) {
    res.diff.file_meta = FileMetaOf(ctx, registry_, root, t.path);
  }
  return res;
}

base::Result<gitview::HistoryResult> Service::GetGitHistory(const base::Context& ctx,
                                                            const std::string& root_id,
                                                            int page_size,
                                                            const std::string& before,
                                                            const std::string& after) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  // The page size and both cursors are passed on unchanged; what a size of 0 means is up to
  // gitview.
  return gitview::ListHistory(ctx, root.root_path, page_size, before, after);
}

base::Result<gitview::CommitFilesResult> Service::GetGitCommitFiles(const base::Context& ctx,
                                                                    const std::string& root_id,
                                                                    const std::string& commit) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  // The trimmed text only serves the check for a blank commit; the argument itself is passed on as
  // it came.
  if (base::TrimSpace(commit).empty()) return base::Unexpected(kErrCommitRequired);
  return gitview::ListCommitFiles(ctx, root.root_path, commit);
}

base::Result<gitview::DiffResult> Service::GetGitCommitDiff(const base::Context& ctx,
                                                            const std::string& root_id,
                                                            const std::string& commit,
                                                            const std::string& path) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  if (base::TrimSpace(commit).empty()) return base::Unexpected(kErrCommitRequired);
  // The commit is checked first, so a call with both arguments blank reports "commit required".
  if (base::TrimSpace(path).empty()) return base::Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string normalized, root.NormalizePath(path));
  VELNOR_ASSIGN_OR_RETURN(gitview::DiffResult res,
                          gitview::ReadCommitDiff(ctx, root.root_path, commit, normalized));
  // No comparison with the root is needed, since this diff is read in the root's own directory.
  res.file_meta = FileMetaOf(ctx, registry_, root, normalized);
  return res;
}

base::Result<ListGitBranchesOutput> Service::ListGitBranches(const base::Context& ctx,
                                                             const std::string& root_id) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(gitview::BranchList list, gitview::ListBranches(ctx, root.root_path));
  return ListGitBranchesOutput{std::move(list.current), std::move(list.items)};
}

base::Result<CheckoutGitBranchOutput> Service::CheckoutGitBranch(const base::Context& ctx,
                                                                 const std::string& root_id,
                                                                 const std::string& branch) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  std::string b(base::TrimSpace(branch));
  if (b.empty()) return base::Unexpected(kErrBranchRequired);
  VELNOR_RETURN_IF_ERROR(gitview::CheckoutBranch(ctx, root.root_path, b));
  // Read after the switch so that the result names the new branch. If this read fails, the call
  // returns an error although the branch has already been changed.
  VELNOR_ASSIGN_OR_RETURN(gitview::StatusResult st, gitview::InspectStatus(ctx, root.root_path));
  return CheckoutGitBranchOutput{std::move(st)};
}

base::Result<GitActionOutput> Service::GitPull(const base::Context& ctx, const GitActionInput& in) {
  // Capturing by reference is sound because RunGitAction calls the lambda before it returns.
  return RunGitAction(*this, in, [&](const std::string& dir) { return gitview::Pull(ctx, dir); });
}

base::Result<GitActionOutput> Service::GitPush(const base::Context& ctx, const GitActionInput& in) {
  return RunGitAction(*this, in, [&](const std::string& dir) { return gitview::Push(ctx, dir); });
}

base::Result<GitActionOutput> Service::GitCommit(const base::Context& ctx,
                                                 const GitActionInput& in) {
  // RunGitAction itself reads only the root id; what else an action needs is brought in by its
  // lambda, here the message.
  return RunGitAction(
      *this, in, [&](const std::string& dir) { return gitview::Commit(ctx, dir, in.message); });
}

base::Result<GitActionOutput> Service::GitStagePath(const base::Context& ctx,
                                                    const GitActionInput& in) {
  return RunGitAction(
      *this, in, [&](const std::string& dir) { return gitview::StagePath(ctx, dir, in.path); });
}

base::Result<GitActionOutput> Service::GitUnstagePath(const base::Context& ctx,
                                                      const GitActionInput& in) {
  return RunGitAction(
      *this, in, [&](const std::string& dir) { return gitview::UnstagePath(ctx, dir, in.path); });
}

base::Result<GitActionOutput> Service::GitDiscardPath(const base::Context& ctx,
                                                      const GitActionInput& in) {
  return RunGitAction(*this, in, [&](const std::string& dir) {
    return gitview::DiscardPath(ctx, dir, in.path, in.status);
  });
}

}  // namespace velnor::usecase
