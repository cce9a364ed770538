// The live stream's view of the application context: what the WebSocket handler and the session
// fan-out reach through it.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "server/internal/api/app_context.h"
#include "server/internal/api/ws.h"

namespace velnor::api {

class AppLiveContext final : public LiveContext {
 public:
  // Both must outlive this; chat may be null (turns then fail).
  AppLiveContext(AppContext* app, usecase::Service* chat) : app_(app), chat_(chat) {}

  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override {
    return app_->GetSessionManager(root_id);
  }
  std::string RootName(const std::string& root_id) override;
  agent::Pool* AgentPool() override { return app_->GetAgentPool(); }
  base::Result<SessionWorktree> CreateSessionWorktree(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& branch_mode,
                                                      const std::string& branch) override;
  usecase::Service* Chat() override { return chat_; }

 private:
  AppContext* const app_;
  usecase::Service* const chat_;
};

}  // namespace velnor::api
