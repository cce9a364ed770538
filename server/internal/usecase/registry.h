// What the use cases need of the application context: the agent pool and prober, the
// preferences, the managed roots with their session stores and file watchers, the importers of
// agents' own sessions and the completion sources. The application context implements it; the
// optional capabilities below are asked of the same object with Capability<C>().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/turn_table.h"

namespace velnor::usecase {

// The completion sources keyed by candidate type (defined with the completion use cases).
class CandidateRegistry;

// The registry's pointers stay valid as long as the registry itself; session stores and watchers
// are shared because a root's resources may be released while a use case still holds them.
class Registry {
 public:
  virtual ~Registry() = default;

  // The send locks and running turns of the service's sessions: those of the owner of the
  // sessions' turns once it has attached them (AttachTurns); a registry served without one (the
  // use cases' own tests, a context of the command line) makes a table of its own on first use.
  // Shared with the turns' work that may outlive a use case's call (a receiver thread's
  // subscription).
  std::shared_ptr<TurnTable> Turns() const {
    std::lock_guard lock(turns_mu_);
    if (turns_ == nullptr) turns_ = std::make_shared<TurnTable>();
    return turns_;
  }
  // Makes the owner's table the one the use cases reach, unless a table is in use already (the
  // owner was made after a turn ran): the owner then holds that one. Returns the table in use.
  std::shared_ptr<TurnTable> AttachTurns(std::shared_ptr<TurnTable> table) {
    std::lock_guard lock(turns_mu_);
    if (turns_ == nullptr) turns_ = std::move(table);
    return turns_;
  }

  // The agent pool; null when the service runs without one.
  virtual agent::Pool* GetAgentPool() = 0;
  // The completion sources; null when there are none.
  virtual CandidateRegistry* GetCandidateRegistry() = 0;
  // The importer kept for an agent name.
  virtual base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>>
  GetExternalSessionImporter(const std::string& agent_name) = 0;
  // The root's watcher, created on first use with store as the recorder of session writes.
  virtual base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcher(
      const std::string& root_id, const std::shared_ptr<session::Manager>& store) = 0;
  // The preferences store; null when there is none.
  virtual preferences::Store* GetPreferences() = 0;
  // The agent prober; null when there is none.
  virtual agent::Prober* GetProber() = 0;
  // A managed root whose directory exists; the error text holds "root not found" for an id
  // that is not registered.
  virtual base::Result<fs::RootInfo> GetRoot(const std::string& root_id) = 0;
  // The root's session store, created on first use and kept; the errors of GetRoot.
  virtual base::Result<std::shared_ptr<session::Manager>> GetSessionManager(
      const std::string& root_id) = 0;
  // The managed roots in registry order whose directories exist.
  virtual std::vector<fs::RootInfo> ListRoots() = 0;
  // Stops attributing the session's writes; the watcher closes with its last session.
  virtual void ReleaseFileWatcher(const std::string& root_id, const std::string& session_key) = 0;
  // Removes the root at this absolute path from the registry and releases its resources.
  virtual base::Result<fs::RootInfo> RemoveRoot(const std::string& root_path) = 0;
  // Renames a root (the new name becomes id and name) and releases the old id's resources.
  virtual base::Result<fs::RootInfo> RenameRoot(const std::string& root_id,
                                                const std::string& new_name,
                                                const std::string& new_path) = 0;
  // Adds the root with metadata location "project", or refreshes the one at that path.
  virtual base::Result<fs::RootInfo> UpsertRoot(const std::string& root_path) = 0;

 private:
  mutable std::mutex turns_mu_;  // guards turns_
  mutable std::shared_ptr<TurnTable> turns_;
};

// The optional capability C of the registry (one of those below), or null when it does not
// offer it.
template <class C>
C* Capability(Registry* registry) {
  return dynamic_cast<C*>(registry);
}

// Optional: adds or refreshes a root with a metadata location ("project" or "home").
class RootMetaLocationUpserter {
 public:
  virtual ~RootMetaLocationUpserter() = default;
  virtual base::Result<fs::RootInfo> UpsertRootWithMetaLocation(
      const std::string& root_path, const std::string& meta_location) = 0;
};

// Optional: drops a root's context (watcher closed, session store shut down).
class RootResourceReleaser {
 public:
  virtual ~RootResourceReleaser() = default;
  virtual void ReleaseRootResources(const std::string& root_id) = 0;
};

// Optional: the service's surroundings (the user's home directory under which new roots are made
// and the local browser starts). Without it those use cases fail with "home directory required".
class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  virtual const config::Environment& GetEnvironment() const = 0;
};

// Optional: deletes the task groups whose parent session is one of the keys; returns the keys of
// the sessions that belonged to the deleted tasks.
class SessionTaskGroupDeleter {
 public:
  virtual ~SessionTaskGroupDeleter() = default;
  // False while the service runs without a task board: there are no task groups then, and
  // deletion skips them.
  virtual bool HasSessionTaskGroups() const { return true; }
  virtual base::Result<std::vector<std::string>> DeleteSessionTaskGroups(
      const base::Context& ctx, const std::string& root_id,
      const std::vector<std::string>& session_keys) = 0;
};

}  // namespace velnor::usecase
