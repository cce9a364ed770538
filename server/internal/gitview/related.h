// The worktree resolver that the application context gives every file watcher: which git
// checkout holds a file that a session wrote.
#pragma once

#include <optional>
#include <string_view>

#include "lib/base/context.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"

namespace velnor::gitview {

// The git checkout of path (relative to the root's path unless absolute): among the root's
// worktrees the one with the longest path that contains the file; otherwise the repository that
// holds the file (no branch; current when the file lies inside the root). nullopt for an empty
// path, outside any repository, or when git fails.
std::optional<fs::RelatedWorktreeMatch> ResolveRelatedWorktree(const base::Context& ctx,
                                                               const fs::RootInfo& root,
                                                               std::string_view path);

// Whether target is dir or lies below it, each compared with its links resolved where they
// resolve; false when either is empty.
bool PathInsideDir(std::string_view target, std::string_view dir);

}  // namespace velnor::gitview
