/*
 * Fills in the live stream's answers that take more than a forwarded call: a root's name, a new
 * session worktree with its git state, and an agent's status as JSON. Each call asks the
 * application context again and keeps nothing between calls.
 */
#include "server/internal/api/app_live.h"

#include <boost/json.hpp>

#include "server/internal/agent/prober.h"
#include "server/internal/api/agents/internal/agent_api_protocols.h"
#include "server/internal/api/stream/internal/ws_internal.h"
#include "server/internal/preferences/preferences.h"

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
    // A failed lookup still returns success with only the path filled in, because the worktree
    // already exists by then.
    if (auto match = ResolveRelatedWorktree(ctx, *root, info.path)) {
      wt.branch = match->branch;
      wt.head = match->head;
    }
  }
  return wt;
}

std::optional<boost::json::object> AppLiveContext::AgentStatusPayload(const std::string& agent) {
  agent::Prober* prober = app_->GetProber();
  if (prober == nullptr) return std::nullopt;
  auto status = prober->GetStatus(agent);
  if (!status) return std::nullopt;
  if (preferences::Store* prefs = app_->GetPreferences()) {
    // The store works on lists, so the single status goes in as a list of one; an empty result
    // keeps the prober's status.
    auto applied = prefs->ApplyAgentDefaults({*status});
    if (!applied.empty()) status = std::move(applied.front());
  }
  boost::json::object out = AgentStatusChangedJson(WithAgentAPIProviderCapabilities(*status));
  // Read after the defaults are applied: with defaults stored for "claude" alone, it gives true
  // there and false for "codex".
  out["last_used"] = status->last_used;
  return out;
}

}  // namespace velnor::api
