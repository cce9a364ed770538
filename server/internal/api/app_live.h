// The live stream's view of the application context: what the WebSocket handler and the session
// fan-out reach through it.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>

#include "server/internal/api/app_context.h"
#include "server/internal/api/stream/notifier.h"
#include "server/internal/api/stream/session_turns.h"
#include "server/internal/api/stream/ws.h"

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
  // The task board's flags follow the sessions of its tasks.
  void ClearTaskAuxFlagsForSession(const std::string& root_id, const std::string& key) override {
    app_->ClearTaskAuxFlagsForSession(root_id, key);
  }
  void UpdateTaskAuxFlagsFromEvent(const std::string& root_id, const std::string& key,
                                   const StreamEvent& ev) override {
    app_->UpdateTaskAuxFlagsFromEvent(root_id, key, ev);
  }
  void UpdateTaskSessionErrorForSession(const std::string& root_id, const std::string& key,
                                        const std::string& message) override {
    app_->UpdateTaskSessionErrorForSession(root_id, key, message);
  }
  void ScheduleTaskBoard(const std::string& root_id) override;
  void ClearTaskAskUserWaiting(const std::string& root_id, const std::string& task_id,
                               const std::string& session_key) override;

  agent::Prober* GetProber() override { return app_->GetProber(); }
  std::optional<boost::json::object> AgentStatusPayload(const std::string& agent) override;
  update::Service* GetUpdateService() override { return app_->Services().update; }
  githubimport::Service* GetGitHubImport() override { return app_->Services().github; }

 private:
  AppContext* const app_;
  usecase::Service* const chat_;
  ServiceNotifier notifier_;
};

// The task board's runner: agent stages and group turns as chat turns that stream live to the
// browsers, task worktrees, and the board's announcements to every client.
class AppTaskRunner final : public kanban::Runner,
                            public kanban::GroupRunner,
                            public kanban::TaskExecutionStopper,
                            public kanban::AgentSessionRemover,
                            public kanban::TaskAgentValidator,
                            public kanban::TaskDeletedNotifier,
                            public kanban::GroupUpdatedNotifier {
 public:
  // All must outlive the runner; chat may be null (stages then fail). turns, the owner of the
  // sessions' turns, runs the stages' and group turns.
  AppTaskRunner(AppContext* app, usecase::Service* chat, StreamHub* hub, LiveContext* live,
                TurnSubmitter* turns)
      : app_(app), chat_(chat), hub_(hub), fanout_(hub, live), turns_(turns) {}

  base::Result<kanban::WorktreeInfo> CreateTaskWorktree(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& name,
                                                        const std::string& branch_mode,
                                                        const std::string& branch) override {
    return app_->CreateTaskWorktree(ctx, root_id, name, branch_mode, branch);
  }
  // The stage's session by its reuse policy; a new chat session bound to the task when none.
  base::Result<std::string> EnsureAgentSession(const base::Context& ctx,
                                               const kanban::AgentStageExecution& exec) override;
  // Deletes a session that EnsureAgentSession made for a stage that then did not start.
  base::Status RemoveAgentSession(const base::Context& ctx, const std::string& root_id,
                                  const std::string& session_key) override;
  // The prompt as one chat turn of the run's session; returns when the turn has ended.
  base::Status RunAgentStage(const base::Context& ctx,
                             const kanban::AgentStageExecution& exec) override;
  // "task.updated", "task.deleted", "task-group.updated" to every client.
  void TaskUpdated(const std::string& root_id, const kanban::TaskDetail& detail) override;
  void TaskDeleted(const std::string& root_id, const std::string& task_id) override;
  void GroupUpdated(const kanban::TaskGroup& group) override;

  bool GroupSessionBusy(const std::string& root_id, const std::string& session_key) override;
  base::Status RunGroupTurn(const base::Context& ctx, const kanban::TaskGroup& group,
                            const std::string& prompt) override;
  base::Status ValidateGroupSession(const base::Context& ctx, const std::string& root_id,
                                    const std::string& session_key) override;
  base::Status StopTaskExecution(const base::Context& ctx, const kanban::Task& task) override;
  base::Status ValidateTaskAgent(const kanban::StageTemplate& stage) override;

 private:
  // A group's parent session; "parent session not found" when there is none.
  base::Result<session::SessionPtr> ParentSession(const base::Context& ctx,
                                                  const std::string& root_id,
                                                  const std::string& key);
  // GetSession, with a missing session as null.
  session::SessionPtr FindSession(const base::Context& ctx, const std::string& root_id,
                                  const std::string& key);

  AppContext* const app_;
  usecase::Service* const chat_;
  StreamHub* const hub_;
  SessionFanout fanout_;
  TurnSubmitter* const turns_;
};

}  // namespace velnor::api
