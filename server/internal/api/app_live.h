// The live stream's view of the application context: what the WebSocket handler and the session
// fan-out reach through it.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "server/internal/api/app_context.h"
#include "server/internal/api/notifier.h"
#include "server/internal/api/ws.h"

namespace velnor::api {

class AppLiveContext final : public LiveContext {
 public:
  // Both must outlive this; chat may be null (turns then fail).
  AppLiveContext(AppContext* app, usecase::Service* chat)
      : app_(app), chat_(chat), notifier_(app->Services().web_push, app->Services().notify) {}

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
  // Web Push and the notification script of the context's services.
  Notifier* GetNotifier() override { return &notifier_; }

  // The listener sources of the "/ws" handler.
  void AddFileChangeListener(std::function<void(const fs::FileChangeEvent&)> fn) override {
    app_->AddFileChangeListener(std::move(fn));
  }
  void AddFileChangeBatchListener(
      std::function<void(const fs::FileChangeBatchEvent&)> fn) override {
    app_->AddFileChangeBatchListener(std::move(fn));
  }
  void AddRelatedFileListener(std::function<void(const fs::RelatedFileEvent&)> fn) override {
    app_->AddRelatedFileListener(std::move(fn));
  }
  agent::Prober* GetProber() override { return app_->GetProber(); }
  std::optional<boost::json::object> AgentStatusPayload(const std::string& agent) override;
  update::Service* GetUpdateService() override { return app_->Services().update; }
  githubimport::Service* GetGitHubImport() override { return app_->Services().github; }

 private:
  AppContext* const app_;
  usecase::Service* const chat_;
  ServiceNotifier notifier_;
};

}  // namespace velnor::api
