/*
 * Finds the git checkout that holds a file. The path is made absolute against the root and tested
 * against each listed worktree; the repository is looked up from the path itself if none contains
 * it or the listing fails. Containment is decided on link-resolved paths, but a matching worktree
 * is returned with its path as listed.
 */
#include "server/internal/gitview/related.h"

#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/worktree.h"

namespace velnor::gitview {

namespace paths = base::paths;

namespace {

// When resolution fails, the path is kept as given, so the comparison can still be made.
std::string ResolvedClean(std::string p) {
  auto real = paths::EvalSymlinks(p);
  return real ? paths::Clean(*real) : p;
}

}  // namespace

bool PathInsideDir(std::string_view target, std::string_view dir) {
  std::string_view d_in = base::TrimSpace(dir);
  if (target.empty() || d_in.empty()) return false;
  std::string t = ResolvedClean(paths::Clean(target));
  std::string d = ResolvedClean(paths::Clean(d_in));
  if (t == d) return true;
  auto rel = paths::Rel(d, t);
  if (!rel) return false;
  // From /a/d, the sibling /a/d-other is ../d-other and is refused; a child named ..x passes,
  // since the slash is part of the test.
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

std::optional<fs::RelatedWorktreeMatch> ResolveRelatedWorktree(const base::Context& ctx,
                                                               const fs::RootInfo& root,
                                                               std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return std::nullopt;
  std::string p = paths::Clean(t);
  std::string abs = paths::IsAbs(p) ? p : paths::Join({root.root_path, p});

  // A root outside any repository has no worktrees; the file may still lie in a repository.
  if (auto worktrees = ListWorktrees(ctx, root.root_path)) {
    const WorktreeItem* best = nullptr;
    size_t best_len = 0;
    for (const WorktreeItem& wt : *worktrees) {
      std::string dir = paths::Clean(wt.path);
      if (!PathInsideDir(abs, dir)) continue;
      // Worktrees can nest, so the longest directory wins; on equal length the first one listed
      // stays.
      if (!best || dir.size() > best_len) {
        best = &wt;
        best_len = dir.size();
      }
    }
    if (best) return fs::RelatedWorktreeMatch{best->path, best->branch, best->head, best->current};
  }

  auto repo = ResolveRepositoryForPath(ctx, abs);
  if (!repo) return std::nullopt;
  return fs::RelatedWorktreeMatch{paths::Clean(repo->top), "", repo->head,
                                  PathInsideDir(abs, root.root_path)};
}

}  // namespace velnor::gitview
