// Task and session worktrees: linked git worktrees of a root's repository kept in the root's
// ".worktree" directory, which the repository's own exclude file keeps out of git status; and
// the resolver that tells in which worktree, or which other repository, a file lies.

#include <charconv>
#include <ctime>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/fs/git_exclude.h"
#include "server/internal/gitview/related.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {

namespace paths = base::paths;

namespace {

constexpr std::string_view kWorktreeDir = ".worktree";
// In git's ignore syntax the leading slash ties the pattern to the top of the repository and the
// trailing one limits it to directories.
constexpr std::string_view kExcludeLine = "/.worktree/";

// A decimal integer with an optional sign and digits only.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here: "+4" gives 4.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use. "5x" would pass as 5 without the check
  // of end, and a number too large for int64_t is reported in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Takes the highest number of the day plus one and leaves gaps unfilled: 01, 03 and 07 give 08.
// The prefix holds no year, so names from the same date in another year count too.
std::string NextSessionWorktreeName(base::Time now, const std::vector<std::string>& names) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_mon counts from zero: 14 December has 11 there and gives "session-1214-".
  std::string prefix = base::Sprintf("session-%02d%02d-", local.tm_mon + 1, local.tm_mday);
  int64_t max = 0;
  for (const std::string& name : names) {
    std::string_view n = base::TrimSpace(name);
    if (!n.starts_with(prefix)) continue;
    n.remove_prefix(prefix.size());
    // Names such as "session-1214-02-old" do not parse and are passed over; negative numbers never
    // exceed the starting 0.
    if (auto v = ParseDecimal(n); v && *v > max) max = *v;
  }
  // The width is a minimum, so 99 is followed by 100.
  return prefix + base::Sprintf("%02d", max + 1);
}

base::Status EnsureTaskWorktreeExcluded(std::string_view root_path) {
  return fs::EnsureGitExcludeLine(root_path, kExcludeLine, /*blank_before=*/true);
}

std::string CleanToolFilePath(std::string_view path) {
  // Cuts at the first '#', or keeps the whole text if there is none. Trimming comes second, so
  // blanks in front of the '#' go as well.
  std::string_view p = path.substr(0, path.find('#'));
  p = base::TrimSpace(p);
  // Returned before Clean, so callers can test for "no file" with empty().
  if (p.empty()) return "";
  return paths::Clean(p);
}

std::optional<fs::RelatedWorktreeMatch> ResolveRelatedWorktree(const base::Context& ctx,
                                                               const fs::RootInfo& root,
                                                               std::string_view path) {
  std::string p = CleanToolFilePath(path);
  if (p.empty()) return std::nullopt;
  return gitview::ResolveRelatedWorktree(ctx, root, p);
}

base::Result<kanban::WorktreeInfo> AppContext::CreateTaskWorktree(const base::Context& ctx,
                                                                  const std::string& root_id,
                                                                  const std::string& name,
                                                                  const std::string& branch_mode,
                                                                  const std::string& branch) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  std::string parent = paths::Join({rc->root.root_path, kWorktreeDir});
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(parent, 0755));
  // A failure here is only logged: the worktree is still usable, it may just show up in git
  // status.
  if (auto st = EnsureTaskWorktreeExcluded(rc->root.root_path); !st) {
    base::Logf("[kanban] worktree.exclude.error root=%s err=%v", rc->root.root_path, st.error());
  }
  std::string mode(base::TrimSpace(branch_mode));
  // Only a blank mode gets the default; other values go on trimmed but unchecked, to be judged by
  // CreateGitWorktree.
  if (mode.empty()) mode = "new";
  usecase::Service uc(this);
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo made, uc.CreateGitWorktree(ctx, {.root_id = root_id,
                                                                        .parent_path = parent,
                                                                        .name = name,
                                                                        .branch_mode = mode,
                                                                        .branch = branch,
                                                                        .register_root = false}));
  // The id is that of the root that owns the repository, as the worktree itself is not registered.
  return kanban::WorktreeInfo{root_id, made.root_path};
}

base::Result<kanban::WorktreeInfo> AppContext::CreateSessionWorktree(const base::Context& ctx,
                                                                     const std::string& root_id,
                                                                     const std::string& branch_mode,
                                                                     const std::string& branch) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  // Held from reading the names until the worktree exists; otherwise two calls could pick the same
  // number. CreateTaskWorktree runs under it and must not lock it again.
  std::lock_guard serial(session_worktree_mu_);
  std::vector<std::string> names;
  std::string dir = paths::Join({rc->root.root_path, kWorktreeDir});
  if (auto entries = base::ReadDir(dir)) {
    for (const base::FileInfo& e : *entries) names.push_back(e.name);
  } else if (!base::IsNotExist(entries.error())) {
    return base::Unexpected(entries.error());
  }
  // Listing branches before anything is created makes a root outside git fail without leaving a
  // ".worktree" directory behind.
  VELNOR_ASSIGN_OR_RETURN(gitview::BranchList branches,
                          gitview::ListBranches(ctx, rc->root.root_path));
  // A new worktree gets a branch of its own name by default, so branch names count as taken.
  for (const gitview::BranchItem& b : branches.items) names.push_back(b.name);
  std::string name = NextSessionWorktreeName(opts_.now(), names);
  return CreateTaskWorktree(ctx, root_id, name, branch_mode, branch);
}

}  // namespace velnor::api
