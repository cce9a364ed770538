/*
 * Answers questions about repositories, worktrees and branches by running git and reading its text
 * output, and adds or removes linked worktrees. LoadRepoContext turns a directory into its top
 * level, prefix and branch; ListBranches uses the result, while ListWorktrees and AddWorktree call
 * it just to fail early where there is no top level. IsWorktree looks at the file system alone,
 * and IsInsideWorktree and RemoveWorktree rest on it. Nothing is cached between calls.
 */
#include "server/internal/gitview/worktree.h"

#include <boost/json.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/internal.h"

namespace velnor::gitview {

namespace paths = base::paths;

namespace {

const base::Error kErrEmptyRepoRoot = base::NewError("empty git repo root");
const base::Error kErrInvalidBranchMode = base::NewError("invalid branch mode");
const base::Error kErrNotWorktree = base::NewError("current root is not a git worktree");
const base::Error kErrEmptyCommonDir = base::NewError("empty git common dir");
// The longest line the listing reader takes, as a line scanner's buffer allows.
constexpr size_t kMaxLine = 64 * 1024;

// When the links cannot be resolved, the path comes back as given, not cleaned.
std::string Resolved(std::string_view p) {
  auto real = paths::EvalSymlinks(p);
  return real ? paths::Clean(*real) : std::string(p);
}

bool IsDir(std::string_view p) {
  auto info = base::Stat(p);
  return info && info->is_dir;
}

}  // namespace

const base::Error kErrPathRequired = base::NewError("path required");
const base::Error kErrBranchRequired = base::NewError("branch required");

template <class V>
void Describe(V& v, WorktreeItem& r) {
  v.Field("path", r.path);
  v.OmitEmpty("branch", r.branch);
  v.OmitEmpty("head", r.head);
  v.Field("current", r.current);
}
template <class V>
void Describe(V& v, BranchItem& r) {
  v.Field("name", r.name);
  v.Field("current", r.current);
}
VELNOR_JSON_WRITER(WorktreeItem);
VELNOR_JSON_WRITER(BranchItem);

base::Result<RepoContext> LoadRepoContext(const base::Context& ctx, std::string_view dir) {
  RepoContext rc;
  std::string clean = paths::Clean(dir);
  auto real = paths::EvalSymlinks(clean);
  rc.dir = real ? paths::Clean(*real) : clean;
  // The top level and the branch in one run; the branch query fails in a repository without
  // commits, and then the top level is asked alone.
  std::string top;
  bool have_branch = false;
  auto both = RunGit(ctx, rc.dir, {"rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD"});
  if (both) {
    std::vector<std::string> lines = base::Split(base::TrimSpace(*both), "\n");
    // A top level with a newline in its path gives more than two lines and falls through to the
    // separate queries below.
    if (lines.size() == 2) {
      top = std::string(base::TrimSpace(lines[0]));
      rc.branch = std::string(base::TrimSpace(lines[1]));
      have_branch = true;
    }
  } else if (IsNotRepoError(both.error())) {
    // Outside a repository the call ends here; another error, such as a HEAD without a commit,
    // still leaves the top level to be asked for alone.
    return base::Unexpected(both.error());
  }
  if (!have_branch) {
    VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, rc.dir, {"rev-parse", "--show-toplevel"}));
    top = std::string(base::TrimSpace(out));
  }
  if (top.empty()) return base::Unexpected(kErrEmptyRepoRoot);
  auto real_top = paths::EvalSymlinks(top);
  rc.top = real_top ? paths::Clean(*real_top) : top;
  // Both paths have had their links resolved by now; otherwise a directory reached through a link
  // could give a prefix full of "..". For /r/app/src in /r/app the prefix is "src", and at the top
  // level "." becomes empty.
  VELNOR_ASSIGN_OR_RETURN(std::string prefix, paths::Rel(rc.top, rc.dir));
  prefix = base::ReplaceAll(prefix, "\\", "/");
  rc.prefix = prefix == "." ? "" : prefix;
  // When the first run failed, the branch is not asked for again and rc.branch stays empty.
  if (!have_branch && both) {
    // Two lines were expected and something else came: ask for the branch on its own.
    if (auto branch = RunGit(ctx, rc.top, {"rev-parse", "--abbrev-ref", "HEAD"})) {
      rc.branch = std::string(base::TrimSpace(*branch));
    }
  }
  return rc;
}

// Reads blocks of "key value" lines separated by blank lines. A "worktree" line also ends the
// block before it, and the last block needs no blank line after it, since close runs once more at
// the end. Unknown keys are skipped.
base::Result<std::vector<WorktreeItem>> ParseWorktreeList(std::string_view output,
                                                          std::string_view listed_dir) {
  std::vector<WorktreeItem> items;
  WorktreeItem cur;
  bool open = false;
  // Adds the item being built, if it has a path, and resets the state, so a second call in a row
  // adds nothing.
  auto close = [&] {
    if (open && !base::TrimSpace(cur.path).empty()) {
      cur.path = paths::Clean(cur.path);
      // An exact comparison: "/r/wt/" has just become "/r/wt", and listed_dir must arrive cleaned
      // as well.
      cur.current = cur.path == listed_dir;
      items.push_back(std::move(cur));
    }
    cur = WorktreeItem();
    open = false;
  };
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Counted before trimming and without the newline: a line of 65536 bytes passes, one of 65537
    // fails the whole listing.
    if (end - start > kMaxLine)
      return base::Unexpected(base::NewError("bufio.Scanner: token too long"));
    std::string_view line = base::TrimSpace(output.substr(start, end - start));
    // After a last line without a newline this lies past the end, which stops the loop.
    start = end + 1;
    if (line.empty()) {
      close();
      continue;
    }
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;  // "bare", "detached", "locked" ...
    std::string_view key = line.substr(0, blank);
    // Cut at the first blank only, so a path with spaces in it stays whole.
    std::string_view value = line.substr(blank + 1);
    if (key == "worktree") {
      if (open && !cur.path.empty()) close();
      cur = WorktreeItem();
      cur.path = std::string(value);
      open = true;
    } else if (key == "HEAD") {
      cur.head = std::string(value);
      open = true;
    } else if (key == "branch") {
      // The prefix is 11 characters long: "refs/heads/feature/x" becomes "feature/x". A ref from
      // elsewhere keeps its full name.
      if (value.starts_with("refs/heads/")) value.remove_prefix(11);
      cur.branch = std::string(value);
      open = true;
    }
  }
  close();
  return items;
}

base::Result<std::vector<WorktreeItem>> ListWorktrees(const base::Context& ctx,
                                                      std::string_view dir) {
  VELNOR_RETURN_IF_ERROR(LoadRepoContext(ctx, dir));
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, dir, {"worktree", "list", "--porcelain"}));
  auto abs = paths::Abs(dir);
  std::string listed = paths::Clean(abs ? *abs : std::string(dir));
  return ParseWorktreeList(out, listed);
}

// Climbs one parent at a time until a directory is found. The loop stops at ".", "/" or a path
// that is its own parent, and the last line tests that end point: "velnor-none/x/y" climbs through
// "velnor-none" to ".".
std::string NearestExistingDir(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return "";
  std::string p = paths::Clean(t);
  if (auto info = base::Stat(p)) return info->is_dir ? p : paths::Dir(p);
  std::string cand = paths::Dir(p);
  while (!cand.empty() && cand != "." && cand != "/") {
    if (IsDir(cand)) return cand;
    std::string parent = paths::Dir(cand);
    if (parent == cand) break;
    cand = std::move(parent);
  }
  return IsDir(cand) ? cand : "";
}

base::Result<RepositoryOfPath> ResolveRepositoryForPath(const base::Context& ctx,
                                                        std::string_view path) {
  std::string dir = NearestExistingDir(path);
  if (dir.empty()) return base::Unexpected(kErrPathRequired);
  // The path itself may not exist yet, so git is run in its nearest existing directory.
  VELNOR_ASSIGN_OR_RETURN(std::string out, RunGit(ctx, dir, {"rev-parse", "--show-toplevel"}));
  std::string top(base::TrimSpace(out));
  if (top.empty()) return base::Unexpected(kErrEmptyRepoRoot);
  RepositoryOfPath repo;
  repo.top = Resolved(top);
  repo.top = paths::Clean(repo.top);
  // Any failure is dropped here, so that a repository without commits still gives its top level,
  // with an empty head.
  if (auto head = RunGit(ctx, repo.top, {"rev-parse", "HEAD"})) {
    repo.head = std::string(base::TrimSpace(*head));
  }
  return repo;
}

base::Result<bool> IsWorktree(std::string_view dir) {
  auto info = base::Stat(paths::Join({dir, ".git"}));
  if (!info) {
    if (base::IsNotExist(info.error())) return false;
    return base::Unexpected(info.error());
  }
  // "git worktree add" leaves a ".git" file that names the worktree's git directory, while "git
  // init" normally makes a directory.
  return info->is_regular;
}

base::Result<bool> IsInsideWorktree(const base::Context& ctx, std::string_view dir) {
  auto top = RunGit(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!top) {
    if (IsNoWorkTreeError(top.error())) return false;
    return base::Unexpected(top.error());
  }
  // The top level is tested instead of dir, because a subdirectory of a worktree has no ".git"
  // entry of its own.
  return IsWorktree(base::TrimSpace(*top));
}

base::Result<BranchList> ListBranches(const base::Context& ctx, std::string_view dir) {
  VELNOR_ASSIGN_OR_RETURN(RepoContext rc, LoadRepoContext(ctx, dir));
  VELNOR_ASSIGN_OR_RETURN(
      std::string out,
      RunGit(ctx, rc.top, {"for-each-ref", "--format=%(refname:short)", "refs/heads"}));
  BranchList list;
  list.current = rc.branch;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : base::Split(out, "\n")) {
    std::string_view name = base::TrimSpace(line);
    if (name.empty() || !seen.emplace(name).second) continue;
    // On a detached HEAD git answers "HEAD" as the branch, so list.current holds that word and no
    // item is marked, unless a branch bears that name.
    list.items.push_back({std::string(name), name == rc.branch});
  }
  return list;
}

base::Status AddWorktree(const base::Context& ctx, std::string_view dir,
                         std::string_view worktree_path, std::string_view branch_mode,
                         std::string_view branch) {
  VELNOR_RETURN_IF_ERROR(LoadRepoContext(ctx, dir));
  if (branch_mode != "new" && branch_mode != "existing") {
    return base::Unexpected(kErrInvalidBranchMode);
  }
  // Git applies its rules for branch names here and refuses one such as "-x". In mode "new" the
  // name is later passed as the value of -b, ahead of the "--", so this check has to come before
  // that command.
  if (auto checked = RunGit(ctx, dir, {"check-ref-format", "--branch", std::string(branch)});
      !checked) {
    return base::Unexpected(base::Errorf("invalid branch name: %w", checked.error()));
  }
  if (base::TrimSpace(branch).empty()) return base::Unexpected(kErrBranchRequired);
  // The path and the branch come after "--", so that neither is ever read as an option.
  std::vector<std::string> args =
      branch_mode == "new"
          ? std::vector<std::string>{"worktree",          "add", "-b",
                                     std::string(branch), "--",  std::string(worktree_path)}
          : std::vector<std::string>{"worktree", "add", "--", std::string(worktree_path),
                                     std::string(branch)};
  VELNOR_RETURN_IF_ERROR(RunGit(ctx, dir, args));
  return {};
}

base::Status RemoveWorktree(const base::Context& ctx, std::string_view dir) {
  // dir must be the top of the worktree: a subdirectory has no ".git" entry and is refused.
  VELNOR_ASSIGN_OR_RETURN(bool linked, IsWorktree(dir));
  if (!linked) return base::Unexpected(kErrNotWorktree);
  // The common directory is the git directory that all worktrees of a repository share. It is
  // asked for as an absolute path because the removal does not run in dir, and --path-format
  // affects only the options after it.
  VELNOR_ASSIGN_OR_RETURN(
      std::string out,
      RunGit(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  std::string common(base::TrimSpace(out));
  if (common.empty()) return base::Unexpected(kErrEmptyCommonDir);
  // Through the main repository: a worktree cannot remove itself from inside.
  std::vector<std::string> args = {"--git-dir", common, "worktree", "remove", paths::Clean(dir)};
  std::string output;
  // This call is given no directory: --git-dir names the repository instead, and the log line
  // shows an empty dir.
  if (base::Status st = RunGitDirect(ctx, args, &output); !st) {
    std::string trimmed(base::TrimSpace(output));
    base::Logf("[git] command.error dir=%q args=%q err=%v output=%q", "", args, st.error(),
               trimmed);
    return base::Unexpected(
        base::Errorf("git %s failed: %w: %s", base::JoinStrings(args, " "), st.error(), trimmed));
  }
  return {};
}

}  // namespace velnor::gitview
