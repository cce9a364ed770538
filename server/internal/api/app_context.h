// The application context: the one object every part of the running server shares. It holds
// the long-lived services, keeps one RootContext per managed root (its session store and file
// watcher), fans the watchers' events out to subscribers, makes the stream hub and the other
// lazily built objects, and implements the callback interfaces of the use cases, the task board
// and repository import.
//
// Locks: session_worktree_mu_ before mu_, never the reverse. mu_ is never held while a listener,
// a broadcast, a git command, a scheduler call, a stream hub call or a watcher's Close runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/githubimport/githubimport.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/usecase/registry.h"

namespace velnor::e2ee {
class Manager;
}
namespace velnor::fs {
class Registry;
}
namespace velnor::notifyscript {
class Service;
}
namespace velnor::relay {
class Manager;
class TipsService;
}  // namespace velnor::relay
namespace velnor::scheduled {
class Service;
}
namespace velnor::update {
class Service;
}
namespace velnor::webpush {
class Service;
}

namespace velnor::api {

class StreamHub;
struct StreamEvent;

// "kanban service not configured", "registry not configured".
extern const base::Error kErrKanbanNotConfigured;
extern const base::Error kErrRegistryNotConfigured;

// The services start-up builds; any may be null (the service runs without it). The context does
// not own them: each must outlive it.
struct AppServices {
  fs::Registry* dirs = nullptr;   // null: "registry not configured"
  agent::Pool* agents = nullptr;  // null: "agent pool not configured"
  agent::Prober* prober = nullptr;
  relay::Manager* relay = nullptr;
  relay::TipsService* relay_tips = nullptr;
  update::Service* update = nullptr;
  githubimport::Service* github = nullptr;
  e2ee::Manager* e2ee = nullptr;  // handed to the stream hub
  webpush::Service* web_push = nullptr;
  notifyscript::Service* notify = nullptr;
  preferences::Store* prefs = nullptr;
  scheduled::Service* scheduled = nullptr;
  kanban::Service* kanban = nullptr;  // null: "kanban service not configured"
};

// How the context makes what it makes; every field has a default.
struct AppContextOptions {
  // A root's session store; default session::NewManager over the context's environment.
  std::function<std::shared_ptr<session::Manager>(const fs::RootInfo&)> new_session_manager;
  // A root's watcher; default fs::NewSharedFileWatcher.
  std::function<base::Result<std::unique_ptr<fs::SharedFileWatcher>>(
      fs::RootInfo, std::shared_ptr<fs::SessionFileRecorder>, fs::WorktreeResolver)>
      new_file_watcher;
  // How each agent protocol's history importer is made (the adapters register theirs).
  agent::ImporterConstructors importers;
  // The completion sources, made once on first use; without it there are none.
  std::function<std::shared_ptr<usecase::CandidateRegistry>()> new_candidate_registry;
  // The clock that names session worktrees (local month and day); default the wall clock.
  std::function<base::Time()> now;
  // Where the stream hub keeps the text of long replies for clients that join during them
  // (HubOptions::spill_dir).
  std::string hub_spill_dir;
};

// The resources of one managed root.
struct RootContext {
  explicit RootContext(fs::RootInfo r) : root(std::move(r)) {}
  // The registry entry when the context was made; never refreshed.
  const fs::RootInfo root;
  // Guarded by the owning AppContext's lock. Null until first asked for; the watcher is null
  // again after its last session left it.
  std::shared_ptr<session::Manager> session;
  std::shared_ptr<fs::SharedFileWatcher> watcher;
};

class AppContext final : public usecase::Registry,
                         public usecase::RootMetaLocationUpserter,
                         public usecase::RootResourceReleaser,
                         public usecase::SessionTaskGroupDeleter,
                         public usecase::EnvironmentSource,
                         public kanban::RootProvider,
                         public githubimport::RootRegistrar {
 public:
  AppContext(config::Environment env, AppServices services, AppContextOptions opts = {});
  // Closes every root's watcher and shuts its session store down.
  ~AppContext() override;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // ---- services ----
  // The services as given; kanban, scheduled, relay and github as last set.
  AppServices Services() const;
  // Services that start-up makes over the context, set once after construction.
  void SetKanbanService(kanban::Service* kanban);
  void SetScheduledService(scheduled::Service* scheduled);
  void SetRelay(relay::Manager* relay, relay::TipsService* tips);
  void SetGitHubImport(githubimport::Service* github);

  agent::Pool* GetAgentPool() override { return services_.agents; }
  const config::Environment& GetEnvironment() const override { return env_; }
  preferences::Store* GetPreferences() override { return services_.prefs; }
  agent::Prober* GetProber() override { return services_.prober; }
  e2ee::Manager* GetE2EE() const { return services_.e2ee; }
  // The task board; "kanban service not configured" when there is none.
  base::Result<kanban::Service*> GetKanbanService() const;

  // ---- roots ----
  // The root's context, made on first use. Checks the root's directory on every call: a root
  // whose directory vanished is removed and answers "root not found".
  base::Result<std::shared_ptr<RootContext>> GetRootContext(const std::string& root_id);
  base::Result<fs::RootInfo> GetRoot(const std::string& root_id) override;
  std::vector<fs::RootInfo> ListRoots() override;
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) override;
  // The root's session store when it has been made already, else null: no input or output and
  // no wait for the context's lock (null while another holds it), for a caller that must not
  // wait. The root's directory is not checked.
  std::shared_ptr<session::Manager> FindSessionManager(const std::string& root_id) const;
  // The root's watcher, made on first use with store as its recorder; registers no session.
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcher(
      const std::string& root_id, const std::shared_ptr<session::Manager>& store) override;
  // GetFileWatcher that also registers the session before the lock is let go, so that no
  // release can close the watcher between the hand-out and the registration.
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcherForSession(
      const std::string& root_id, const std::shared_ptr<session::Manager>& store,
      const std::string& session_key);
  // Forgets the session on the root's watcher; the watcher closes with its last session.
  void ReleaseFileWatcher(const std::string& root_id, const std::string& session_key) override;
  base::Result<fs::RootInfo> UpsertRoot(const std::string& root_path) override;
  base::Result<fs::RootInfo> UpsertRootWithMetaLocation(const std::string& root_path,
                                                        const std::string& meta_location) override;
  base::Result<fs::RootInfo> RemoveRoot(const std::string& root_path) override;
  base::Result<fs::RootInfo> RenameRoot(const std::string& root_id, const std::string& new_name,
                                        const std::string& new_path) override;
  void ReleaseRootResources(const std::string& root_id) override;

  // ---- lazily made objects ----
  base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>> GetExternalSessionImporter(
      const std::string& agent_name) override;
  // The stream hub, made on first use over the encryption manager.
  StreamHub* GetSessionStreamHub();
  usecase::CandidateRegistry* GetCandidateRegistry() override;

  // ---- file events ----
  // Subscribers to every root's watcher events, called in registration order on the watcher's
  // thread with no lock of the context held; never removed. An empty function is ignored.
  void AddFileChangeListener(std::function<void(const fs::FileChangeEvent&)> fn);
  void AddFileChangeBatchListener(std::function<void(const fs::FileChangeBatchEvent&)> fn);
  void AddRelatedFileListener(std::function<void(const fs::RelatedFileEvent&)> fn);

  // ---- task board ----
  bool HasSessionTaskGroups() const override { return GetKanbanService().has_value(); }
  base::Result<std::vector<std::string>> DeleteSessionTaskGroups(
      const base::Context& ctx, const std::string& root_id,
      const std::vector<std::string>& session_keys) override;

  // ---- the task flags of task sessions (nothing for a session without a task) ----
  // All four flags false and no session error ("aux_flags_cleared").
  void ClearTaskAuxFlagsForSession(const std::string& root_id, const std::string& key);
  // The trimmed message as the session error ("agent_session_error"); nothing when blank.
  void UpdateTaskSessionErrorForSession(const std::string& root_id, const std::string& key,
                                        const std::string& message);
  // The flag a stream event stands for: a task or ask-user tool call, a plan, a todo list, an
  // answered question.
  void UpdateTaskAuxFlagsFromEvent(const std::string& root_id, const std::string& key,
                                   const StreamEvent& ev);
  void UpdateTaskAuxFlagsForSession(const std::string& root_id, const std::string& key,
                                    const std::string& event_type,
                                    const kanban::TaskAuxFlagsPatch& patch);

  // ---- worktrees ----
  // A linked worktree named name in the root's ".worktree" directory (not a managed root).
  base::Result<kanban::WorktreeInfo> CreateTaskWorktree(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& name,
                                                        const std::string& branch_mode,
                                                        const std::string& branch);
  // A worktree under the next free "session-MMDD-NN" name; creations do not interleave.
  base::Result<kanban::WorktreeInfo> CreateSessionWorktree(const base::Context& ctx,
                                                           const std::string& root_id,
                                                           const std::string& branch_mode,
                                                           const std::string& branch);

  // Test hook: runs in ReleaseFileWatcher after the session was forgotten and before the
  // decision to close, with no lock held.
  void SetReleaseHookForTest(std::function<void()> fn) { release_hook_for_test_ = std::move(fn); }
  // Waits until watchers handed to the background closer are closed.
  void WaitDeferredClosesForTest();

 private:
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> WatcherLocked(
      RootContext& rc, const std::shared_ptr<session::Manager>& store);
  void RemoveMissingRoot(const fs::RootInfo& entry);
  // Takes the root's context out of the map; the caller releases it after the lock.
  std::shared_ptr<RootContext> TakeRootContextLocked(const std::string& root_id);
  // Closes a context's watcher and shuts its store down; no lock held.
  void ReleaseContext(std::shared_ptr<RootContext> rc);
  // Closes a watcher here, or on the background closer when called from a watcher callback.
  void CloseWatcher(std::shared_ptr<fs::SharedFileWatcher> w);
  void CloserLoop(std::stop_token st);
  void ReloadScheduledRoot(const std::string& root_id);

  void EmitFileChange(const fs::FileChangeEvent& ev);
  void EmitFileChangeBatch(const fs::FileChangeBatchEvent& ev);
  void EmitRelatedFile(const fs::RelatedFileEvent& ev);

  const config::Environment env_;
  AppContextOptions opts_;

  // Guards roots_, each context's session and watcher, the listener lists, stream_hub_,
  // candidate_registry_, importers_, and the services set after construction.
  mutable std::shared_mutex mu_;
  // Serialises the naming and creation of session worktrees; taken before mu_.
  std::mutex session_worktree_mu_;
  AppServices services_;
  std::map<std::string, std::shared_ptr<RootContext>> roots_;
  std::vector<std::function<void(const fs::FileChangeEvent&)>> file_change_listeners_;
  std::vector<std::function<void(const fs::FileChangeBatchEvent&)>> file_change_batch_listeners_;
  std::vector<std::function<void(const fs::RelatedFileEvent&)>> related_file_listeners_;
  std::unique_ptr<StreamHub> stream_hub_;
  std::shared_ptr<usecase::CandidateRegistry> candidate_registry_;
  bool candidate_registry_made_ = false;
  std::map<std::string, std::shared_ptr<agent::types::ExternalSessionImporter>> importers_;

  std::function<void()> release_hook_for_test_;

  // Watchers to close off a callback's thread, and the thread that closes them.
  std::mutex closer_mu_;
  std::condition_variable_any closer_cv_;
  std::deque<std::shared_ptr<fs::SharedFileWatcher>> closer_queue_;
  size_t closer_busy_ = 0;
  std::jthread closer_;
};

// ---- helpers of the worktrees (plain functions) ----

// "session-" + month and day (local time, "MMDD") + "-" + one more than the highest number that
// an existing name of that day carries, at least two digits.
std::string NextSessionWorktreeName(base::Time now, const std::vector<std::string>& names);
// Adds the line "/.worktree/" to the repository's own exclude file once; nothing for a root
// whose ".git" is not a directory.
base::Status EnsureTaskWorktreeExcluded(std::string_view root_path);
// A path an agent's tool reported: the part before "#", trimmed and cleaned; "" when blank.
std::string CleanToolFilePath(std::string_view path);
// The worktree resolver of every root's watcher: the root's worktree, or the repository, that
// holds the file.
std::optional<fs::RelatedWorktreeMatch> ResolveRelatedWorktree(const base::Context& ctx,
                                                               const fs::RootInfo& root,
                                                               std::string_view path);

}  // namespace velnor::api
