// The shared file watcher of one root: changes on disk gathered into batches for the browsers,
// and files that agents write credited to the chat sessions that wrote them.
#pragma once

#include <boost/json/fwd.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/notify.h"
#include "server/internal/fs/root.h"

namespace velnor::fs {

// One changed entry of a root.
struct FileChangeEvent {
  std::string root_id;
  std::string path;     // root-relative, "/" separators
  std::string op;       // "CREATE", "REMOVE", "WRITE", "RENAME", "CHMOD" joined by "|"
  bool is_dir = false;  // always false for a removal

  friend bool operator==(const FileChangeEvent&, const FileChangeEvent&) = default;
};

// The changes of one quiet spell: one event per path, the last one of each.
struct FileChangeBatchEvent {
  std::string root_id;
  std::vector<std::string> paths;       // byte order, each once
  std::vector<std::string> dirs;        // every directory touched, byte order, each once
  std::vector<FileChangeEvent> events;  // in the order of paths
};

// The git checkout that holds a file a session wrote.
struct RelatedWorktreeMatch {
  std::string path;    // the checkout's absolute top directory
  std::string branch;  // may be empty
  std::string head;    // its current commit
  bool current = false;

  friend bool operator==(const RelatedWorktreeMatch&, const RelatedWorktreeMatch&) = default;
};

// A file credited to a session, or (with an empty path) the worktree newly bound to it.
struct RelatedFileEvent {
  std::string root_id;
  std::string session_key;
  std::string path;  // relative to its repository or root
  std::optional<RelatedWorktreeMatch> related_worktree;

  friend bool operator==(const RelatedFileEvent&, const RelatedFileEvent&) = default;
};

// Keys "root_id", "path", "op", "is_dir".
boost::json::value ToJson(const FileChangeEvent& e);
// Keys "root_id", "paths", "dirs", "events".
boost::json::value ToJson(const FileChangeBatchEvent& e);
// Keys "root_id", "session_key", "path", "related_worktree" (left out when absent; the match has
// no keys of its own and is written with its field names "Path", "Branch", "Head", "Current").
boost::json::value ToJson(const RelatedFileEvent& e);

// Finds the git checkout of a path (root-relative or absolute) as the crediting passed it;
// nullopt when the file lies in none.
using WorktreeResolver = std::function<std::optional<RelatedWorktreeMatch>(
    const base::Context& ctx, const RootInfo& root, std::string_view path)>;

// Where credited files are recorded: the session store of the root.
class SessionFileRecorder {
 public:
  virtual ~SessionFileRecorder() = default;
  // Stores the file as an output of the session with its repository's identity.
  virtual base::Status RecordOutputFileInRepo(const base::Context& ctx,
                                              std::string_view session_key,
                                              std::string_view root_id, std::string_view repo_kind,
                                              std::string_view repo_path,
                                              std::string_view repo_name, std::string_view path,
                                              std::string_view head) = 0;
  // Binds the session to a worktree unless it has one; true when this call bound it.
  virtual base::Result<bool> RecordRelatedWorktree(
      const base::Context& ctx, std::string_view session_key, std::string_view root_id,
      std::string_view worktree_path, std::string_view branch, std::string_view head) = 0;
};

// The clock of a watcher's batching; tests supply one that they advance by hand.
class WatcherTimer {
 public:
  virtual ~WatcherTimer() = default;
  // Arms the timer to fire d from now, replacing a pending run.
  virtual void Reset(base::Duration d) = 0;
  virtual void Stop() = 0;
};
class WatcherClock {
 public:
  virtual ~WatcherClock() = default;
  virtual base::Clock::time_point Now() = 0;
  // A stopped one-shot timer that calls fn, on a thread of the clock's, each time it fires.
  // Destroying it waits for a run in progress, unless called from that run.
  virtual std::unique_ptr<WatcherTimer> NewTimer(std::function<void()> fn) = 0;
};

struct WatcherOptions {
  // The change notifier; null means the platform's.
  std::unique_ptr<platform::Notifier> notifier;
  // The batching clock; null means the steady clock with the shared timer threads.
  std::shared_ptr<WatcherClock> clock;
};

// A batch goes out this long after the last change that joined it...
inline constexpr base::Duration kFileChangeDebounce = std::chrono::seconds(1);
// ...and never later than this after its first change, however the changes go on.
inline constexpr base::Duration kFileChangeMaxDelay = std::chrono::seconds(2);
// At most this many directories are watched per root.
inline constexpr size_t kMaxWatchedDirs = 1024;

// Watches one root, per directory and on demand. Thread-safe. Callbacks run with no lock held:
// the batch and per-change callbacks on the flushing thread (the clock's timer thread, or the
// caller of Close), the attribution callback on the crediting thread.
class SharedFileWatcher {
 public:
  // Creates the notifier, watches the root directory and starts the event loop.
  static base::Result<std::unique_ptr<SharedFileWatcher>> New(
      RootInfo root, std::shared_ptr<SessionFileRecorder> recorder, WorktreeResolver resolver,
      WatcherOptions opts = {});
  // Closes the watcher. Must not run on the watcher's own event-loop thread.
  ~SharedFileWatcher();
  SharedFileWatcher(const SharedFileWatcher&) = delete;
  SharedFileWatcher& operator=(const SharedFileWatcher&) = delete;

  const RootInfo& root() const { return root_; }

  // Records a session as a user of the watcher.
  void RegisterSession(std::string_view session_key);
  // Forgets a session and the writes it announced.
  void UnregisterSession(std::string_view session_key);
  size_t SessionCount() const;

  void SetOnFileChange(std::function<void(const FileChangeEvent&)> fn);
  void SetOnFileChangeBatch(std::function<void(const FileChangeBatchEvent&)> fn);
  void SetOnRelatedFile(std::function<void(const RelatedFileEvent&)> fn);

  // Watches one root-relative directory (not recursively). Ignored and missing-kind paths, a
  // directory already watched, the limit of 1024 and a closed watcher are successes that watch
  // nothing; path rule failures, disk lookups and notifier failures are errors.
  base::Status WatchDir(std::string_view rel);

  // Delivers pending changes now, on this thread, and stops; later calls do nothing.
  void Close();

  // Announces that a session is about to write path; the next time the event loop sees that
  // exact path written, the file is credited to the session.
  void RecordPendingWrite(std::string_view session_key, std::string_view path);
  // Credits the file at path to the session: related file, worktree binding, provenance, and
  // the attribution callback. Never fails; every failure skips what depends on it.
  void RecordSessionFile(std::string_view session_key, std::string_view path);

  // How many notifier events the event loop has finished with.
  uint64_t HandledEvents() const;
  // Waits until HandledEvents() reaches n; false when the timeout passed first.
  bool WaitHandled(uint64_t n, base::Duration timeout) const;
  // How many directories are watched.
  size_t WatchedDirCount() const;

 private:
  struct RelatedFileRecord {
    std::string root_id, repo_kind, repo_path, repo_name, path, head;
  };

  SharedFileWatcher(RootInfo root, std::shared_ptr<SessionFileRecorder> recorder,
                    WorktreeResolver resolver, std::unique_ptr<platform::Notifier> notifier,
                    std::shared_ptr<WatcherClock> clock);

  void Run();
  void HandleEvent(const platform::NotifyEvent& ev);
  void QueueFileChangeBatch(FileChangeEvent ev);
  // force: deliver whatever is pending (Close); otherwise only when the batch is due.
  void FlushFileChangeBatch(bool force);
  void WatchNearestExistingDir(std::string_view path);
  bool ShouldIgnore(std::string_view path) const;
  std::string ResolveSessionKey(const std::string& rel);
  void RecordSessionWorktree(const base::Context& ctx, std::string_view session_key,
                             std::string_view path);
  std::optional<RelatedFileRecord> ResolveRelatedFileRecord(const base::Context& ctx,
                                                            std::string_view path);
  void EmitRelatedFile(const RelatedFileEvent& ev);

  const RootInfo root_;
  const std::string meta_dir_;  // the root's metadata directory, or empty
  const std::shared_ptr<SessionFileRecorder> recorder_;
  const WorktreeResolver resolver_;
  std::unique_ptr<platform::Notifier> notifier_;
  const std::shared_ptr<WatcherClock> clock_;

  mutable std::shared_mutex mu_;  // guards everything below
  std::set<std::string> sessions_;
  std::unordered_set<std::string> watched_dirs_;
  std::unordered_map<std::string, std::string> pending_writes_;  // path -> session key
  std::map<std::string, FileChangeEvent> pending_changes_;
  std::set<std::string> pending_change_dirs_;
  uint64_t file_change_version_ = 0;
  std::optional<base::Clock::time_point> batch_started_;  // first change of the pending batch
  base::Clock::time_point flush_due_{};
  std::function<void(const FileChangeEvent&)> on_file_change_;
  std::function<void(const FileChangeBatchEvent&)> on_file_change_batch_;
  std::function<void(const RelatedFileEvent&)> on_related_file_;
  bool closed_ = false;

  // done: ended by Close; ends the event loop's wait.
  base::Context done_;
  base::CancelFunc raise_done_;

  mutable std::mutex handled_mu_;
  mutable std::condition_variable handled_cv_;
  uint64_t handled_ = 0;

  std::unique_ptr<WatcherTimer> timer_;
  std::jthread loop_;
};

// The watcher of a root with the platform's notifier.
base::Result<std::unique_ptr<SharedFileWatcher>> NewSharedFileWatcher(
    RootInfo root, std::shared_ptr<SessionFileRecorder> recorder, WorktreeResolver resolver);

// Helpers of the path rules of watching and crediting (exposed for their tests).
namespace watcher_internal {
// "a/b/c.txt" -> "a/b"; "c.txt", "", "." -> ".".
std::string ParentDir(std::string_view p);
// Whether p is dir or lies under it, lexically.
bool IsPathWithin(std::string_view p, std::string_view dir);
// Whether an element of the path below the root is one of the ignored tool and build names.
bool HasIgnoredElement(std::string_view rel);
std::string AbsoluteRelatedFilePath(std::string_view root_path, std::string_view p);
std::optional<std::string> RelativePathInside(std::string_view base, std::string_view target);
bool ValidRelatedPath(std::string_view p);
bool SameCleanPath(std::string_view a, std::string_view b);
}  // namespace watcher_internal

}  // namespace velnor::fs
