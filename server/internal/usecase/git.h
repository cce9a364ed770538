// The records of the git use cases: branch lists, checkouts, actions and worktree lists.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <vector>

#include "server/internal/gitview/status.h"
#include "server/internal/gitview/worktree.h"

namespace velnor::usecase {

struct ListGitBranchesOutput {
  std::string current;  // git's short name of HEAD ("HEAD" when detached); "" when unknown
  std::vector<gitview::BranchItem> branches;
};
// {"current" (left out when empty), "branches" (always a list)}.
boost::json::value ToJson(const ListGitBranchesOutput& v);

struct CheckoutGitBranchOutput {
  gitview::StatusResult status;  // the root's status after the checkout
};
// {"status"}.
boost::json::value ToJson(const CheckoutGitBranchOutput& v);

// The request of one git action. Pull and push read the root id, commit the message, stage and
// unstage the path, discard the path and the status ("??" for an untracked path).
struct GitActionInput {
  std::string root_id;
  std::string path;
  std::string status;
  std::string message;
};

struct GitActionOutput {
  std::string output;            // git's output, trimmed
  gitview::StatusResult status;  // the root's status after the action
};
// {"output", "status"}.
boost::json::value ToJson(const GitActionOutput& v);

struct ListGitWorktreesOutput {
  std::vector<gitview::WorktreeItem> items;  // git's order, the main worktree first
};
// {"items"}.
boost::json::value ToJson(const ListGitWorktreesOutput& v);

}  // namespace velnor::usecase
