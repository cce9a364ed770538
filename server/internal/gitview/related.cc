#include "server/internal/gitview/related.h"

#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/worktree.h"

namespace velnor::gitview {

namespace paths = base::paths;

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
      if (!paths::HasPrefixDir(abs, dir)) continue;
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
                                  paths::HasPrefixDir(abs, paths::Clean(root.root_path))};
}

}  // namespace velnor::gitview
