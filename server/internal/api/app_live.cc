#include "server/internal/api/app_live.h"

namespace velnor::api {

std::string AppLiveContext::RootName(const std::string& root_id) {
  auto root = app_->GetRoot(root_id);
  return root ? root->name : "";
}

base::Result<SessionWorktree> AppLiveContext::CreateSessionWorktree(const base::Context& ctx,
                                                                    const std::string& root_id,
                                                                    const std::string& branch_mode,
                                                                    const std::string& branch) {
  VELNOR_ASSIGN_OR_RETURN(kanban::WorktreeInfo info,
                          app_->CreateSessionWorktree(ctx, root_id, branch_mode, branch));
  SessionWorktree wt{.path = info.path};
  // The branch and commit checked out there, when git tells them.
  if (auto root = app_->GetRoot(root_id)) {
    if (auto match = ResolveRelatedWorktree(ctx, *root, info.path)) {
      wt.branch = match->branch;
      wt.head = match->head;
    }
  }
  return wt;
}

}  // namespace velnor::api
