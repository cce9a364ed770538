// The git actions on the repository that holds a directory: checkout of a local branch, pull,
// push, commit, and staging, unstaging or discarding one path. Each action answers with git's
// output and the directory's status afterwards.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/gitview/status.h"

namespace velnor::gitview {

struct ActionResult {
  std::string output;  // git's standard output and error together, trimmed
  StatusResult status;
};

// Checks out a local branch, named exactly. "branch required", "invalid branch", "branch not
// found", or git's failure.
base::Status CheckoutBranch(const base::Context& ctx, std::string_view dir,
                            std::string_view branch);
// "pull --ff-only".
base::Result<ActionResult> Pull(const base::Context& ctx, std::string_view dir);
base::Result<ActionResult> Push(const base::Context& ctx, std::string_view dir);
// "commit -am message" of a one-line message: "commit message required", "invalid commit
// message".
base::Result<ActionResult> Commit(const base::Context& ctx, std::string_view dir,
                                  std::string_view message);
// The path is relative to dir; "path required", "invalid path" for one that holds a control
// character or leaves dir.
base::Result<ActionResult> StagePath(const base::Context& ctx, std::string_view dir,
                                     std::string_view path);
base::Result<ActionResult> UnstagePath(const base::Context& ctx, std::string_view dir,
                                       std::string_view path);
// Status "??": the untracked path is deleted (git clean); otherwise index and working tree are
// restored from HEAD.
base::Result<ActionResult> DiscardPath(const base::Context& ctx, std::string_view dir,
                                       std::string_view path, std::string_view status);

}  // namespace velnor::gitview
