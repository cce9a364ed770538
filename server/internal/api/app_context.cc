/*
 * Keeps one lazily made context per managed root and shares it, the services and the file events
 * across threads. Requests for a root go through GetRootContext, which checks the registry and the
 * disk before it finds or makes the cached entry; stores and watchers are then filled into that
 * entry under mu_. Teardown runs the other way: pointers are moved out under the lock and closed
 * after it is released. Watcher events come back through the Emit methods to the registered
 * listeners, and a close requested from inside such a callback is handed to a background thread.
 */
#include "server/internal/api/app_context.h"

#include <utility>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/fs/registry.h"
#include "server/internal/scheduled/scheduled.h"

namespace velnor::api {

namespace paths = base::paths;

const base::Error kErrKanbanNotConfigured = base::NewError("kanban service not configured");
const base::Error kErrRegistryNotConfigured = base::NewError("registry not configured");

namespace {

const base::Error kErrRootIDRequired = base::NewError("root id required");
const base::Error kErrInvalidRoot = base::NewError("invalid root");
const base::Error kErrAgentRequired = base::NewError("agent required");

// How deep this thread is inside the context's watcher callbacks. A watcher must not be closed
// from its own callback: Close joins threads that may be the one running it.
thread_local int watcher_callback_depth = 0;

// A counter and not a flag, so nested fan-outs on one thread stay marked until the outermost ends:
// 0, 1, 2, back to 1, then 0. The destructor lowers it even when a listener throws, which keeps
// later closes on this thread from being deferred for no reason.
struct CallbackScope {
  CallbackScope() { ++watcher_callback_depth; }
  ~CallbackScope() { --watcher_callback_depth; }
};

// Whether a root's directory is there: a blank path or a missing entry is not, a file is not;
// any other failure to look is the caller's.
base::Result<bool> ManagedRootExists(const fs::RootInfo& root) {
  std::string_view p = base::TrimSpace(root.root_path);
  if (p.empty()) return false;
  auto info = base::Stat(paths::Clean(p));
  if (info) return info->is_dir;
  if (base::IsNotExist(info.error())) return false;
  return base::Unexpected(info.error());
}

// Copies the list under a shared lock and calls the copy without it, so a listener may itself take
// mu_, for instance to add another listener. One added during an event is first called for the
// next event. The list is passed by reference and must be read only while the lock is held.
template <class Event>
void Fanout(std::shared_mutex& mu, const std::vector<std::function<void(const Event&)>>& list,
            const Event& ev) {
  std::vector<std::function<void(const Event&)>> copy;
  {
    std::shared_lock lock(mu);
    copy = list;
  }
  CallbackScope scope;
  for (const auto& fn : copy) fn(ev);
}

}  // namespace

// Fills in just the factories that were left empty, so later code can call them without a check.
// The session store factory captures its own copy of the environment and does not depend on this
// object.
AppContext::AppContext(config::Environment env, AppServices services, AppContextOptions opts)
    : env_(std::move(env)), opts_(std::move(opts)), services_(services) {
  if (!opts_.new_session_manager) {
    opts_.new_session_manager = [env = env_](const fs::RootInfo& root) {
      return session::NewManager(root, env);
    };
  }
  if (!opts_.new_file_watcher) {
    opts_.new_file_watcher = [](fs::RootInfo root, std::shared_ptr<fs::SessionFileRecorder> rec,
                                fs::WorktreeResolver resolver) {
      return fs::NewSharedFileWatcher(std::move(root), std::move(rec), std::move(resolver));
    };
  }
  if (!opts_.now) opts_.now = [] { return base::Time::Now(); };
}

// The map is emptied under the lock and the contexts released after it, because ReleaseContext
// takes mu_ itself. Deferred closes are awaited before the closer thread is stopped and joined,
// while the members that the thread and the watcher callbacks use still exist.
AppContext::~AppContext() {
  std::map<std::string, std::shared_ptr<RootContext>> roots;
  {
    std::unique_lock lock(mu_);
    roots.swap(roots_);
  }
  for (auto& [id, rc] : roots) ReleaseContext(std::move(rc));
  WaitDeferredClosesForTest();
  if (closer_.joinable()) {
    closer_.request_stop();
    closer_.join();
  }
}

// ---- services ----

AppServices AppContext::Services() const {
  std::shared_lock lock(mu_);
  return services_;
}

void AppContext::SetKanbanService(kanban::Service* kanban) {
  std::unique_lock lock(mu_);
  services_.kanban = kanban;
}

void AppContext::SetScheduledService(scheduled::Service* scheduled) {
  std::unique_lock lock(mu_);
  services_.scheduled = scheduled;
}

// Both pointers change under one lock, so a copy from Services() never pairs a new manager with
// old tips.
void AppContext::SetRelay(relay::Manager* relay, relay::TipsService* tips) {
  std::unique_lock lock(mu_);
  services_.relay = relay;
  services_.relay_tips = tips;
}

void AppContext::SetGitHubImport(githubimport::Service* github) {
  std::unique_lock lock(mu_);
  services_.github = github;
}

base::Result<kanban::Service*> AppContext::GetKanbanService() const {
  std::shared_lock lock(mu_);
  if (!services_.kanban) return base::Unexpected(kErrKanbanNotConfigured);
  return services_.kanban;
}

// Works on a copy of the pointer taken by Services(), so mu_ is free during the scheduler call. A
// failed reload is logged and not returned: the upsert or rename that led here still succeeds.
void AppContext::ReloadScheduledRoot(const std::string& root_id) {
  scheduled::Service* sched = Services().scheduled;
  if (!sched) return;
  if (auto st = sched->ReloadRoot(root_id); !st) {
    base::Logf("[scheduled-agent] reload.error root=%s err=%v", root_id, st.error());
  }
}

// ---- roots ----

base::Result<std::shared_ptr<RootContext>> AppContext::GetRootContext(const std::string& root_id) {
  if (root_id.empty()) return base::Unexpected(kErrRootIDRequired);
  // Read without mu_ because dirs has no setter and keeps its value from construction; the
  // services that can be set later need the lock.
  fs::Registry* dirs = services_.dirs;
  if (!dirs) return base::Unexpected(kErrRegistryNotConfigured);
  std::optional<fs::RootInfo> entry = dirs->Get(root_id);
  if (!entry) return base::Unexpected(fs::kErrRootNotFound);
  if (entry->id.empty()) return base::Unexpected(kErrInvalidRoot);
  // A failure to look at the directory is returned as an error and leaves the root registered.
  // Only a definite absence goes on to remove it.
  VELNOR_ASSIGN_OR_RETURN(bool exists, ManagedRootExists(*entry));
  if (!exists) {
    RemoveMissingRoot(*entry);
    return base::Unexpected(fs::kErrRootNotFound);
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = roots_.find(root_id); it != roots_.end()) return it->second;
  }
  // The shared lock was let go before this one was taken, so another thread may have added the
  // root in between. try_emplace then finds that entry and both threads get the same context;
  // otherwise the new, still null slot is filled before the lock is released.
  std::unique_lock lock(mu_);
  auto [it, inserted] = roots_.try_emplace(root_id);
  if (inserted) it->second = std::make_shared<RootContext>(std::move(*entry));
  return it->second;
}

// Answers with the entry stored when the context was made and makes the context if there is none,
// whereas ListRoots reads the registry each time and creates nothing.
base::Result<fs::RootInfo> AppContext::GetRoot(const std::string& root_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  return rc->root;
}

std::vector<fs::RootInfo> AppContext::ListRoots() {
  std::vector<fs::RootInfo> out;
  fs::Registry* dirs = services_.dirs;
  if (!dirs) return out;
  for (fs::RootInfo& entry : dirs->List()) {
    auto exists = ManagedRootExists(entry);
    // A root whose directory cannot be examined, say for lack of permission, stays in the list
    // with a log line, so a passing disk error does not drop it from the registry.
    if (!exists) {
      base::Logf("[registry] stat.root.error root=%s path=%s err=%v", entry.id, entry.root_path,
                 exists.error());
      out.push_back(std::move(entry));
    } else if (*exists) {
      out.push_back(std::move(entry));
    } else {
      RemoveMissingRoot(entry);
    }
  }
  return out;
}

void AppContext::RemoveMissingRoot(const fs::RootInfo& entry) {
  if (!services_.dirs) return;
  auto removed = RemoveRoot(entry.root_path);
  if (removed) {
    base::Logf("[registry] remove.missing_root root=%s path=%s", removed->id, removed->root_path);
    return;
  }
  base::Logf("[registry] remove.missing_root.error root=%s path=%s err=%v", entry.id,
             entry.root_path, removed.error());
  // Reached when the registry refused the removal. The watcher and session store are still
  // released by id, since the directory they served is gone.
  ReleaseRootResources(entry.id);
}

base::Result<std::shared_ptr<session::Manager>> AppContext::GetSessionManager(
    const std::string& root_id) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  std::unique_lock lock(mu_);
  // The factory runs with mu_ held exclusively, which gives each context a single store under
  // concurrent calls. It must not call back into a method of this context that takes mu_, as the
  // lock is not recursive.
  if (!rc->session) rc->session = opts_.new_session_manager(rc->root);
  return rc->session;
}

std::shared_ptr<session::Manager> AppContext::FindSessionManager(const std::string& root_id) const {
  // Other readers do not make this fail, but a writer does. Null can therefore mean a busy lock,
  // an unopened root or a store not made yet, and must not be taken as proof that the root is
  // unknown.
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto it = roots_.find(root_id);
  return it == roots_.end() ? nullptr : it->second->session;
}

base::Result<std::shared_ptr<fs::SharedFileWatcher>> AppContext::GetFileWatcher(
    const std::string& root_id, const std::shared_ptr<session::Manager>& store) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  std::unique_lock lock(mu_);
  return WatcherLocked(*rc, store);
}

base::Result<std::shared_ptr<fs::SharedFileWatcher>> AppContext::GetFileWatcherForSession(
    const std::string& root_id, const std::shared_ptr<session::Manager>& store,
    const std::string& session_key) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<RootContext> rc, GetRootContext(root_id));
  std::unique_lock lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<fs::SharedFileWatcher> w, WatcherLocked(*rc, store));
  w->RegisterSession(session_key);
  return w;
}

// The caller holds mu_ exclusively. The store matters only to the call that makes the watcher;
// later calls get the existing one whatever store they pass. The callbacks are attached before the
// watcher is published in the context, and a failed creation leaves the slot null so that the next
// call tries again.
base::Result<std::shared_ptr<fs::SharedFileWatcher>> AppContext::WatcherLocked(
    RootContext& rc, const std::shared_ptr<session::Manager>& store) {
  if (rc.watcher) return rc.watcher;
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<fs::SharedFileWatcher> made,
                          opts_.new_file_watcher(rc.root, store, &ResolveRelatedWorktree));
  std::shared_ptr<fs::SharedFileWatcher> w(std::move(made));
  w->SetOnFileChange([this](const fs::FileChangeEvent& ev) { EmitFileChange(ev); });
  w->SetOnFileChangeBatch([this](const fs::FileChangeBatchEvent& ev) { EmitFileChangeBatch(ev); });
  w->SetOnRelatedFile([this](const fs::RelatedFileEvent& ev) { EmitRelatedFile(ev); });
  rc.watcher = w;
  return w;
}

void AppContext::ReleaseFileWatcher(const std::string& root_id, const std::string& session_key) {
  auto rc = GetRootContext(root_id);
  if (!rc) return;
  std::shared_ptr<fs::SharedFileWatcher> w;
  {
    std::unique_lock lock(mu_);
    w = (*rc)->watcher;
  }
  if (!w) return;
  w->UnregisterSession(session_key);
  if (release_hook_for_test_) release_hook_for_test_();
  {
    // The count and the clearing are decided together: a GetFileWatcher that handed the watcher
    // out and registered a session meanwhile keeps it open, and once it is cleared no
    // GetFileWatcher can hand it out any more.
    std::unique_lock lock(mu_);
    // The pointer is compared as well as the count. If the last two sessions leave together, both
    // threads may see a count of 0: the first clears the slot and closes, the second finds the
    // slot no longer holds w and returns, also when a new watcher has been made there meanwhile.
    if ((*rc)->watcher != w || w->SessionCount() > 0) return;
    (*rc)->watcher.reset();
  }
  CloseWatcher(std::move(w));
}

base::Result<fs::RootInfo> AppContext::UpsertRoot(const std::string& root_path) {
  return UpsertRootWithMetaLocation(root_path, std::string(fs::kMetaLocationProject));
}

base::Result<fs::RootInfo> AppContext::UpsertRootWithMetaLocation(
    const std::string& root_path, const std::string& meta_location) {
  fs::Registry* dirs = services_.dirs;
  if (!dirs) return base::Unexpected(kErrRegistryNotConfigured);
  fs::UpsertResult res = dirs->UpsertWithMetaLocation(root_path, meta_location);
  if (!res.status) return base::Unexpected(res.status.error());
  ReloadScheduledRoot(res.root.id);
  return res.root;
}

// The registry goes first because it turns the path into the id that the other steps need, and
// because GetRootContext then refuses the id instead of making a fresh context. If it fails, the
// cached context and the scheduler are left as they were.
base::Result<fs::RootInfo> AppContext::RemoveRoot(const std::string& root_path) {
  fs::Registry* dirs = services_.dirs;
  if (!dirs) return base::Unexpected(kErrRegistryNotConfigured);
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo removed, dirs->Remove(root_path));
  std::shared_ptr<RootContext> rc;
  {
    std::unique_lock lock(mu_);
    rc = TakeRootContextLocked(removed.id);
  }
  ReleaseContext(std::move(rc));
  if (scheduled::Service* sched = Services().scheduled) sched->RemoveRoot(removed.id);
  return removed;
}

base::Result<fs::RootInfo> AppContext::RenameRoot(const std::string& root_id,
                                                  const std::string& new_name,
                                                  const std::string& new_path) {
  fs::Registry* dirs = services_.dirs;
  if (!dirs) return base::Unexpected(kErrRegistryNotConfigured);
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo renamed, dirs->Rename(root_id, new_name, new_path));
  // Released even when the id stays the same, because the cached context holds the entry from
  // before the rename and never refreshes it. The next lookup builds a new one from the registry.
  ReleaseRootResources(root_id);
  // The old id names no root any more: its cron entries would run against nothing.
  if (scheduled::Service* sched = Services().scheduled; sched && renamed.id != root_id) {
    sched->RemoveRoot(root_id);
  }
  ReloadScheduledRoot(renamed.id);
  return renamed;
}

void AppContext::ReleaseRootResources(const std::string& root_id) {
  std::string id(base::TrimSpace(root_id));
  if (id.empty()) return;
  std::shared_ptr<RootContext> rc;
  {
    std::unique_lock lock(mu_);
    rc = TakeRootContextLocked(id);
  }
  ReleaseContext(std::move(rc));
}

// The caller must hold mu_ exclusively. Null means the root was never opened, which ReleaseContext
// accepts.
std::shared_ptr<RootContext> AppContext::TakeRootContextLocked(const std::string& root_id) {
  auto it = roots_.find(root_id);
  if (it == roots_.end()) return nullptr;
  std::shared_ptr<RootContext> rc = std::move(it->second);
  roots_.erase(it);
  return rc;
}

void AppContext::ReleaseContext(std::shared_ptr<RootContext> rc) {
  if (!rc) return;
  std::shared_ptr<fs::SharedFileWatcher> w;
  std::shared_ptr<session::Manager> store;
  {
    // The context left the map, but a thread that looked it up before may still use it.
    std::unique_lock lock(mu_);
    // Moving the pointers out leaves null behind, so when two threads release the same context
    // each resource is closed by just one of them.
    w = std::move(rc->watcher);
    store = std::move(rc->session);
  }
  if (w) CloseWatcher(std::move(w));
  if (store) {
    if (auto st = store->Shutdown(); !st) {
      base::Logf("[registry] session_store.shutdown.error root=%s err=%v", rc->root.id, st.error());
    }
  }
}

// ---- watchers ----

void AppContext::CloseWatcher(std::shared_ptr<fs::SharedFileWatcher> w) {
  if (!w) return;
  // At depth 0 this thread is in no fan-out and can close directly. Otherwise the watcher is
  // queued, and the closer thread is started with the first such request.
  if (watcher_callback_depth == 0) {
    w->Close();
    // A use case may still hold the watcher; it must not call into a context that is gone.
    w->SetOnFileChange(nullptr);
    w->SetOnFileChangeBatch(nullptr);
    w->SetOnRelatedFile(nullptr);
    return;
  }
  std::lock_guard lock(closer_mu_);
  closer_queue_.push_back(std::move(w));
  if (!closer_.joinable()) closer_ = std::jthread([this](std::stop_token st) { CloserLoop(st); });
  closer_cv_.notify_all();
}

void AppContext::CloserLoop(std::stop_token st) {
  std::unique_lock lock(closer_mu_);
  for (;;) {
    closer_cv_.wait(lock, st, [&] { return !closer_queue_.empty(); });
    // A stop request ends the wait even with an empty queue, but watchers still queued are closed
    // first, one per round.
    if (closer_queue_.empty()) return;  // stop requested and nothing left
    std::shared_ptr<fs::SharedFileWatcher> w = std::move(closer_queue_.front());
    closer_queue_.pop_front();
    // Raised before the lock is released, so a waiter does not take the emptied queue for finished
    // work while Close is still running.
    ++closer_busy_;
    lock.unlock();
    // The callback depth is per thread and 0 here, so this call closes directly and does not queue
    // the watcher again. closer_mu_ is free meanwhile, so callbacks can go on queueing.
    CloseWatcher(std::move(w));
    lock.lock();
    --closer_busy_;
    closer_cv_.notify_all();
  }
}

void AppContext::WaitDeferredClosesForTest() {
  std::unique_lock lock(closer_mu_);
  closer_cv_.wait(lock, [&] { return closer_queue_.empty() && closer_busy_ == 0; });
}

void AppContext::AddFileChangeListener(std::function<void(const fs::FileChangeEvent&)> fn) {
  // Calling an empty std::function throws, which would cut short the fan-out for the listeners
  // after it.
  if (!fn) return;
  std::unique_lock lock(mu_);
  file_change_listeners_.push_back(std::move(fn));
}

void AppContext::AddFileChangeBatchListener(
    std::function<void(const fs::FileChangeBatchEvent&)> fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  file_change_batch_listeners_.push_back(std::move(fn));
}

void AppContext::AddRelatedFileListener(std::function<void(const fs::RelatedFileEvent&)> fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  related_file_listeners_.push_back(std::move(fn));
}

void AppContext::EmitFileChange(const fs::FileChangeEvent& ev) {
  Fanout(mu_, file_change_listeners_, ev);
}

void AppContext::EmitFileChangeBatch(const fs::FileChangeBatchEvent& ev) {
  Fanout(mu_, file_change_batch_listeners_, ev);
}

void AppContext::EmitRelatedFile(const fs::RelatedFileEvent& ev) {
  Fanout(mu_, related_file_listeners_, ev);
}

// ---- lazily made objects ----

base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>>
AppContext::GetExternalSessionImporter(const std::string& agent_name) {
  agent::Pool* pool = services_.agents;
  if (!pool) return base::Unexpected(usecase::kErrAgentPoolNotConfigured);
  std::string name(base::TrimSpace(agent_name));
  if (name.empty()) return base::Unexpected(kErrAgentRequired);
  // Held through lookup and creation, so concurrent callers share one importer per trimmed name.
  // Failures are not stored, and the next call tries again.
  std::unique_lock lock(mu_);
  if (auto it = importers_.find(name); it != importers_.end() && it->second) return it->second;
  std::optional<agent::Definition> def = pool->Config().GetAgent(name);
  if (!def) return base::Unexpected(base::NewError("agent not configured: " + name));
  VELNOR_ASSIGN_OR_RETURN(agent::ImporterPtr importer,
                          agent::NewExternalSessionImporter(*def, opts_.importers));
  importers_[name] = importer;
  return importer;
}

StreamHub* AppContext::GetSessionStreamHub() {
  std::unique_lock lock(mu_);
  if (!stream_hub_)
    stream_hub_ =
        std::make_unique<StreamHub>(services_.e2ee, HubOptions{.spill_dir = opts_.hub_spill_dir});
  return stream_hub_.get();
}

usecase::CandidateRegistry* AppContext::GetCandidateRegistry() {
  std::unique_lock lock(mu_);
  // A separate flag, because null is a valid outcome: without a factory, or when it returns null,
  // the answer is remembered and the factory is not asked again.
  if (!candidate_registry_made_) {
    candidate_registry_made_ = true;
    if (opts_.new_candidate_registry) candidate_registry_ = opts_.new_candidate_registry();
  }
  return candidate_registry_.get();
}

// ---- task board ----

base::Result<std::vector<std::string>> AppContext::DeleteSessionTaskGroups(
    const base::Context& ctx, const std::string& root_id,
    const std::vector<std::string>& session_keys) {
  VELNOR_ASSIGN_OR_RETURN(kanban::Service * kanban, GetKanbanService());
  return kanban->DeleteSessionGroups(ctx, root_id, session_keys);
}

}  // namespace velnor::api
