// The shared file watcher: its event loop, the batching of changes, on-demand directory watches,
// and the crediting of written files to sessions.
#include "server/internal/fs/watcher.h"

#include <boost/json.hpp>

#include <algorithm>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Directories that tools fill with large numbers of files; never watched nor reported, at any
// depth below the root.
const std::unordered_set<std::string_view>& IgnoredNames() {
  // Built once, on first use, which C++ makes thread-safe. The views point at string literals, so
  // they stay valid for the whole run.
  static const std::unordered_set<std::string_view> names = {
      ".DS_Store",   ".cache",   ".git",    ".gradle",       ".velnor",       ".mypy_cache",
      ".next",       ".nuxt",    ".output", ".parcel-cache", ".pytest_cache", ".ruff_cache",
      ".svelte-kit", ".turbo",   ".venv",   ".vercel",       ".vite",         "__pycache__",
      "build",       "coverage", "dist",    "node_modules",  "target",        "tmp",
      "vendor",      "venv",
  };
  return names;
}

// Paths end up as map keys and are compared as strings, so both separator styles are brought to
// "/" first.
std::string Slashes(std::string_view p) { return base::ReplaceAll(p, "\\", "/"); }

// The slash in "../" matters: "..cache/x" is an ordinary name inside the directory and must not
// count as climbing out.
bool RelClimbsOut(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

class SteadyTimer final : public WatcherTimer {
 public:
  explicit SteadyTimer(std::function<void()> fn) : timer_(std::move(fn)) {}
  void Reset(base::Duration d) override { timer_.Reset(d); }
  void Stop() override { timer_.Stop(); }

 private:
  base::Timer timer_;
};

// The clock that New installs when the options bring none.
class SteadyClock final : public WatcherClock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  std::unique_ptr<WatcherTimer> NewTimer(std::function<void()> fn) override {
    return std::make_unique<SteadyTimer>(std::move(fn));
  }
};

}  // namespace

namespace watcher_internal {

// Works on the text alone and trims slashes at both ends first, so "/a/b/" gives "a". The result
// for "." is "." again, which is how WatchNearestExistingDir knows it has reached the top.
std::string ParentDir(std::string_view p) {
  std::string s = Slashes(p);
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return ".";
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);
  if (s == ".") return ".";
  size_t slash = s.rfind('/');
  if (slash == std::string::npos || slash == 0) return ".";
  return s.substr(0, slash);
}

// Goes through Rel instead of comparing prefixes: for "/r/.velnor2" and "/r/.velnor" a prefix test
// would say yes, while Rel gives "../.velnor2" and the answer is no.
bool IsPathWithin(std::string_view p, std::string_view dir) {
  std::string cp = paths::Clean(p);
  std::string cd = paths::Clean(dir);
  if (cp == cd) return true;
  auto rel = paths::Rel(cd, cp);
  if (!rel || *rel == "." || RelClimbsOut(*rel)) return false;
  return true;
}

// Compares whole elements, the last one included: "src/build/x.o" and a plain file called "tmp"
// match, "src/builder/x.o" does not.
bool HasIgnoredElement(std::string_view rel) {
  std::string p = Slashes(paths::ToSlash(paths::Clean(rel)));
  const auto& names = IgnoredNames();
  size_t start = 0;
  // The bound is inclusive so that the last element, which ends at the end of the string, goes
  // through the same code. The step past it then ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view elem(p.data() + start, end - start);
    if (!elem.empty() && names.contains(elem)) return true;
    start = end + 1;
  }
  return false;
}

// Blank input gives an empty string rather than the root itself, and RelativePathInside turns that
// into "no path".
std::string AbsoluteRelatedFilePath(std::string_view root_path, std::string_view p) {
  std::string_view t = base::TrimSpace(p);
  if (t.empty()) return "";
  if (paths::IsAbs(t)) return paths::Clean(t);
  return paths::Join({root_path, t});
}

// A relative target is taken as relative to base. With base "/srv/app", "src/a.cc" gives
// "src/a.cc", while "../x" cleans to "/srv/x" and gives nullopt. Base itself also gives nullopt,
// because a credited file must lie strictly below it.
std::optional<std::string> RelativePathInside(std::string_view base, std::string_view target) {
  std::string_view b = base::TrimSpace(base);
  if (b.empty()) return std::nullopt;
  std::string clean_base = paths::Clean(b);
  std::string_view t = base::TrimSpace(target);
  if (t.empty()) return std::nullopt;
  std::string full = paths::IsAbs(t) ? std::string(t) : paths::Join({clean_base, t});
  auto rel = paths::Rel(clean_base, paths::Clean(full));
  if (!rel || *rel == "." || paths::IsAbs(*rel) || RelClimbsOut(*rel)) return std::nullopt;
  return Slashes(*rel);
}

// Refuses what cannot be a credited file: nothing, the directory itself, its parent, and paths
// that begin with the metadata directory's name.
bool ValidRelatedPath(std::string_view p) {
  std::string t = Slashes(base::TrimSpace(p));
  if (t.empty() || t == "." || t == "..") return false;
  return !t.starts_with(kMetaDirName);
}

bool SameCleanPath(std::string_view a, std::string_view b) {
  return paths::Clean(base::TrimSpace(a)) == paths::Clean(base::TrimSpace(b));
}

}  // namespace watcher_internal

using namespace watcher_internal;

// ---- JSON ----

template <class V>
void Describe(V& v, FileChangeEvent& r) {
  // The strings are the keys that readers of the JSON see, so a member can be renamed freely but
  // its string cannot.
  v.Field("root_id", r.root_id);
  v.Field("path", r.path);
  v.Field("op", r.op);
  v.Field("is_dir", r.is_dir);
}

template <class V>
void Describe(V& v, FileChangeBatchEvent& r) {
  v.Field("root_id", r.root_id);
  v.Field("paths", r.paths);
  v.Field("dirs", r.dirs);
  v.Field("events", r.events);
}

template <class V>
void Describe(V& v, RelatedWorktreeMatch& r) {
  v.Field("Path", r.path);
  v.Field("Branch", r.branch);
  v.Field("Head", r.head);
  v.Field("Current", r.current);
}

template <class V>
void Describe(V& v, RelatedFileEvent& r) {
  v.Field("root_id", r.root_id);
  v.Field("session_key", r.session_key);
  v.Field("path", r.path);
  v.OmitEmpty("related_worktree", r.related_worktree);
}

VELNOR_JSON_WRITER(FileChangeEvent);
VELNOR_JSON_WRITER(FileChangeBatchEvent);
VELNOR_JSON_WRITER(RelatedFileEvent);

// ---- construction and lifetime ----

SharedFileWatcher::SharedFileWatcher(RootInfo root, std::shared_ptr<SessionFileRecorder> recorder,
                                     WorktreeResolver resolver,
                                     std::unique_ptr<platform::Notifier> notifier,
                                     std::shared_ptr<WatcherClock> clock)
    : root_(std::move(root)),
      meta_dir_(root_.MetaDir()),
      recorder_(std::move(recorder)),
      resolver_(std::move(resolver)),
      notifier_(std::move(notifier)),
      clock_(std::move(clock)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ = ctx;
  raise_done_ = cancel;
  // The timer's callback holds this, so the timer must not outlive the watcher; the destructor
  // resets it explicitly. It starts stopped, and the first queued change arms it.
  timer_ = clock_->NewTimer([this] { FlushFileChangeBatch(false); });
}

Result<std::unique_ptr<SharedFileWatcher>> SharedFileWatcher::New(
    RootInfo root, std::shared_ptr<SessionFileRecorder> recorder, WorktreeResolver resolver,
    WatcherOptions opts) {
  if (!opts.notifier) {
    VELNOR_ASSIGN_OR_RETURN(opts.notifier, platform::NewNotifier());
  }
  if (!opts.clock) opts.clock = std::make_shared<SteadyClock>();
  std::unique_ptr<SharedFileWatcher> w(
      new SharedFileWatcher(std::move(root), std::move(recorder), std::move(resolver),
                            std::move(opts.notifier), std::move(opts.clock)));
  // The root is watched before the loop exists, so a root that cannot be watched comes back as an
  // error from New instead of a watcher that stays silent.
  if (auto st = w->WatchDir("."); !st) {
    w->Close();
    return Unexpected(st.error());
  }
  // Started last, when the object is fully built. The thread keeps the raw pointer, which stays
  // valid when the unique_ptr is moved out to the caller.
  w->loop_ = std::jthread([p = w.get()] { p->Run(); });
  return w;
}

Result<std::unique_ptr<SharedFileWatcher>> NewSharedFileWatcher(
    RootInfo root, std::shared_ptr<SessionFileRecorder> recorder, WorktreeResolver resolver) {
  return SharedFileWatcher::New(std::move(root), std::move(recorder), std::move(resolver));
}

SharedFileWatcher::~SharedFileWatcher() {
  Close();
  // Needed when Close ran earlier on the loop thread, for example from a callback, and so had to
  // leave the join undone.
  if (loop_.joinable()) loop_.join();
  // Waits for a flush that a timer thread may be running.
  timer_.reset();
}

void SharedFileWatcher::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Set before the final flush: QueueFileChangeBatch refuses changes from here on, so nothing
    // can be queued behind the forced flush and get stuck.
    closed_ = true;
  }
  raise_done_();
  FlushFileChangeBatch(true);
  notifier_->Close();
  // A thread cannot join itself, so a call from the loop thread leaves the join to the destructor.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

// ---- sessions and callbacks ----

void SharedFileWatcher::RegisterSession(std::string_view session_key) {
  std::unique_lock lock(mu_);
  // A set, not a count: registering the same key twice still takes one UnregisterSession to
  // remove.
  sessions_.insert(std::string(session_key));
}

void SharedFileWatcher::UnregisterSession(std::string_view session_key) {
  std::unique_lock lock(mu_);
  sessions_.erase(std::string(session_key));
  // The map is keyed by path, so the session's entries have to be searched for. Left in place,
  // they would credit later writes to a session that is gone.
  std::erase_if(pending_writes_, [&](const auto& kv) { return kv.second == session_key; });
}

size_t SharedFileWatcher::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void SharedFileWatcher::SetOnFileChange(std::function<void(const FileChangeEvent&)> fn) {
  std::unique_lock lock(mu_);
  on_file_change_ = std::move(fn);
}

void SharedFileWatcher::SetOnFileChangeBatch(std::function<void(const FileChangeBatchEvent&)> fn) {
  std::unique_lock lock(mu_);
  on_file_change_batch_ = std::move(fn);
}

void SharedFileWatcher::SetOnRelatedFile(std::function<void(const RelatedFileEvent&)> fn) {
  std::unique_lock lock(mu_);
  on_related_file_ = std::move(fn);
}

uint64_t SharedFileWatcher::HandledEvents() const {
  std::lock_guard lock(handled_mu_);
  return handled_;
}

bool SharedFileWatcher::WaitHandled(uint64_t n, base::Duration timeout) const {
  std::unique_lock lock(handled_mu_);
  // The predicate is checked before waiting, so a count already reached returns at once, and again
  // at the timeout, which decides the result.
  return handled_cv_.wait_for(lock, timeout, [&] { return handled_ >= n; });
}

size_t SharedFileWatcher::WatchedDirCount() const {
  std::shared_lock lock(mu_);
  return watched_dirs_.size();
}

// ---- the event loop ----

void SharedFileWatcher::Run() {
  for (;;) {
    bool ended = false;
    std::optional<platform::NotifyEvent> ev;
    auto r = base::Select(done_,
                          {base::RecvCase(notifier_->Events(),
                                          [&](std::optional<platform::NotifyEvent> e) {
                                            if (e) {
                                              ev = std::move(*e);
                                            } else {
                                              ended = true;
                                            }
                                          }),
                           // Errors are dropped: the watcher only sees what the notifier delivers.
                           base::RecvCase(notifier_->Errors(), [&](std::optional<base::Error> e) {
                             if (!e) ended = true;
                           })});
    // The select fails once Close has raised done_; a closed channel sets ended. Either one ends
    // the thread.
    if (!r || ended) return;
    // An error was received, not an event; it does not add to the handled count.
    if (!ev) continue;
    HandleEvent(*ev);
    {
      std::lock_guard lock(handled_mu_);
      // Counted after HandleEvent returns, and also for events it ignored, so whoever waits for n
      // sees the effects of the first n events.
      ++handled_;
    }
    handled_cv_.notify_all();
  }
}

void SharedFileWatcher::HandleEvent(const platform::NotifyEvent& ev) {
  using namespace platform;
  // An event that carries only a mode change stops here and is not reported.
  if (!ev.Has(kNotifyCreate | kNotifyWrite | kNotifyRemove | kNotifyRename)) return;
  if (ShouldIgnore(ev.path)) return;
  auto rel = root_.NormalizePath(ev.path);
  if (!rel) return;
  std::string op = NotifyOpsString(ev.ops);
  // Tested before the disk lookup: the entry is gone, so its kind can no longer be learned and
  // is_dir stays false.
  if (ev.Has(kNotifyRemove)) {
    QueueFileChangeBatch({root_.id, *rel, op, false});
    return;
  }
  auto info = base::Stat(ev.path);
  if (!info) {
    // The old name of a rename, or an entry already gone again.
    QueueFileChangeBatch({root_.id, *rel, op, false});
    return;
  }
  // Watches are not recursive, so a directory that appears below a watched one gets its own watch
  // here. A directory is reported but not credited to a session.
  if (info->is_dir) {
    QueueFileChangeBatch({root_.id, *rel, op, true});
    (void)WatchDir(*rel);
    return;
  }
  QueueFileChangeBatch({root_.id, *rel, op, false});
  // Takes the announcement out of the map, so one RecordPendingWrite credits one event; later
  // writes to the file need a new announcement.
  std::string key = ResolveSessionKey(*rel);
  if (!key.empty()) RecordSessionFile(key, *rel);
}

// ---- batching ----

void SharedFileWatcher::QueueFileChangeBatch(FileChangeEvent ev) {
  ev.path = Slashes(ev.path);
  if (ev.path.empty()) return;
  std::unique_lock lock(mu_);
  if (closed_) return;
  std::string path = ev.path;
  // After a removal or rename nobody can tell whether the path was a directory, so it is listed as
  // one to be on the safe side. Removing "src/a" touches "src" and "src/a"; writing "src/a.cc"
  // touches only "src".
  bool names_dir = ev.is_dir || ev.op.find("REMOVE") != std::string::npos ||
                   ev.op.find("RENAME") != std::string::npos;
  pending_change_dirs_.insert(ParentDir(path));
  if (names_dir) pending_change_dirs_.insert(path);
  // A later event replaces the earlier one for the same path: CREATE followed by WRITE within a
  // batch is reported as WRITE alone.
  pending_changes_[path] = std::move(ev);
  ++file_change_version_;
  // A quiet second ends the batch; a batch whose changes never pause still goes out two
  // seconds after its first change, so a file written without pause is reported all the same.
  base::Clock::time_point now = clock_->Now();
  if (!batch_started_) batch_started_ = now;
  // Example: a first change at 0 s makes the batch due at 1 s, another at 0.8 s moves that to 1.8
  // s, and one at 1.5 s would give 2.5 s but is held to 2 s.
  flush_due_ = std::min(now + kFileChangeDebounce, *batch_started_ + kFileChangeMaxDelay);
  // The due time may already have passed when a change arrives late, so the delay is kept from
  // going negative.
  timer_->Reset(std::max(base::Duration::zero(), flush_due_ - now));
}

void SharedFileWatcher::FlushFileChangeBatch(bool force) {
  std::unique_lock lock(mu_);
  if (!force) {
    if (pending_changes_.empty()) return;
    base::Clock::time_point now = clock_->Now();
    // A run that a later change overtook: the later arming stands.
    if (now < flush_due_) {
      // Rearmed for just the time that is left, so the batch still goes out when due.
      timer_->Reset(flush_due_ - now);
      return;
    }
  }
  timer_->Stop();
  // Cleared with the batch, so the next change starts a new two-second limit of its own.
  batch_started_.reset();
  if (pending_changes_.empty()) return;
  std::map<std::string, FileChangeEvent> changes;
  std::set<std::string> dirs;
  // The batch is moved out and the callbacks are copied under the lock, then run without it. A
  // callback may therefore call back into the watcher, and changes arriving meanwhile form the
  // next batch.
  changes.swap(pending_changes_);
  dirs.swap(pending_change_dirs_);
  auto on_batch = on_file_change_batch_;
  auto on_change = on_file_change_;
  lock.unlock();

  FileChangeBatchEvent batch;
  batch.root_id = root_.id;
  batch.paths.reserve(changes.size());
  batch.events.reserve(changes.size());
  // The map iterates in byte order of its keys, which gives paths its order and keeps paths and
  // events parallel.
  for (auto& [path, ev] : changes) {
    batch.paths.push_back(path);
    batch.events.push_back(std::move(ev));
  }
  batch.dirs.assign(dirs.begin(), dirs.end());
  // The per-change callback is only a fallback: with a batch callback set, it is not called.
  if (on_batch) {
    on_batch(batch);
  } else if (on_change) {
    for (const FileChangeEvent& ev : batch.events) on_change(ev);
  }
}

// ---- watching ----

Status SharedFileWatcher::WatchDir(std::string_view rel) {
  VELNOR_ASSIGN_OR_RETURN(std::string abs, root_.ResolveRelativePath(rel));
  // Asked before the disk lookup, so an ignored directory counts as success even when it does not
  // exist.
  if (ShouldIgnore(abs)) return {};
  VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(abs));
  if (!info.is_dir) return {};
  // The set compares strings, so each directory needs a single spelling to be recognised as
  // already watched.
  abs = paths::Clean(abs);
  std::unique_lock lock(mu_);
  if (closed_ || watched_dirs_.contains(abs) || watched_dirs_.size() >= kMaxWatchedDirs) return {};
  // Done under the lock and before the insert: two callers cannot add the same directory twice,
  // and a failed Add leaves no entry that would block another try.
  VELNOR_RETURN_IF_ERROR(notifier_->Add(abs));
  watched_dirs_.insert(std::move(abs));
  return {};
}

void SharedFileWatcher::WatchNearestExistingDir(std::string_view path) {
  std::string p(base::TrimSpace(Slashes(path)));
  if (p.empty()) p = ".";
  // Climbs while WatchDir reports an error. If only "out" exists, "out/gen/x" fails, then
  // "out/gen", and "out" succeeds; HandleEvent goes on downwards as new directories are reported.
  // The climb ends at ".", which is its own parent.
  while (!WatchDir(p)) {
    std::string parent = ParentDir(p);
    if (parent == p) return;
    p = std::move(parent);
  }
}

bool SharedFileWatcher::ShouldIgnore(std::string_view path) const {
  if (!meta_dir_.empty() && IsPathWithin(path, meta_dir_)) return true;
  std::string p(path);
  if (paths::IsAbs(p)) {
    // Only the elements below the root count: a root may itself live under "build".
    if (auto rel = root_.RelativeFromAbsolute(p)) p = std::move(*rel);
  }
  // If the conversion above failed, p is still absolute and every one of its elements is tested.
  return HasIgnoredElement(p);
}

// ---- crediting written files ----

void SharedFileWatcher::RecordPendingWrite(std::string_view session_key, std::string_view path) {
  // Carried out of the locked block because WatchDir takes mu_ itself, and a std::shared_mutex
  // locked twice by one thread would deadlock.
  std::string parent;
  {
    std::unique_lock lock(mu_);
    auto norm = root_.NormalizePath(path);
    std::string p = Slashes(norm ? *norm : std::string(path));
    // When two sessions announce the same path, the later one replaces the earlier and gets the
    // credit.
    pending_writes_[p] = std::string(session_key);
    parent = ParentDir(p);
  }
  // A file in a directory that nobody opened yet is still seen.
  WatchNearestExistingDir(parent);
}

std::string SharedFileWatcher::ResolveSessionKey(const std::string& rel) {
  std::unique_lock lock(mu_);
  auto it = pending_writes_.find(rel);
  if (it == pending_writes_.end()) return "";
  std::string key = std::move(it->second);
  pending_writes_.erase(it);
  return key;
}

void SharedFileWatcher::RecordSessionFile(std::string_view session_key, std::string_view path) {
  if (!recorder_ || session_key.empty() || path.empty()) return;
  base::Context ctx = base::Background();
  // Comes first, so a new worktree binding is announced before the file, and it happens even when
  // the file itself cannot be recorded.
  RecordSessionWorktree(ctx, session_key, path);
  auto rec = ResolveRelatedFileRecord(ctx, path);
  if (!rec) return;
  // Provenance and the callback depend on this record: if it fails, neither takes place.
  if (!recorder_->RecordOutputFileInRepo(ctx, session_key, rec->root_id, rec->repo_kind,
                                         rec->repo_path, rec->repo_name, rec->path, rec->head)) {
    return;
  }
  // A file of another checkout (a worktree elsewhere) is not one of the root's files.
  if (rec->repo_kind != "git" || SameCleanPath(rec->repo_path, root_.root_path)) {
    (void)root_.UpdateFileMeta(rec->path, session_key, "agent");
  }
  EmitRelatedFile({root_.id, std::string(session_key), rec->path, std::nullopt});
}

void SharedFileWatcher::RecordSessionWorktree(const base::Context& ctx,
                                              std::string_view session_key, std::string_view path) {
  if (!recorder_ || !resolver_ || session_key.empty() || path.empty()) return;
  auto match = resolver_(ctx, root_, path);
  if (!match) return;
  auto bound = recorder_->RecordRelatedWorktree(ctx, session_key, root_.id, match->path,
                                                match->branch, match->head);
  // An error and a session that already had a worktree end alike: without a new binding there is
  // no event.
  if (!bound || !*bound) return;
  EmitRelatedFile({root_.id, std::string(session_key), "", *match});
}

std::optional<SharedFileWatcher::RelatedFileRecord> SharedFileWatcher::ResolveRelatedFileRecord(
    const base::Context& ctx, std::string_view path) {
  // The checkout may start above or beside the root, so its relative path has to be worked out
  // from the absolute one.
  std::string abs = AbsoluteRelatedFilePath(root_.root_path, path);
  if (resolver_ && !path.empty()) {
    if (auto match = resolver_(ctx, root_, path)) {
      auto rel = RelativePathInside(match->path, abs);
      // With root "/srv/app" inside the checkout "/srv", the file "src/a.cc" is recorded as
      // "app/src/a.cc" in the repository "srv". If the file is not below the matched checkout, the
      // plain record further down is tried.
      if (rel && ValidRelatedPath(*rel)) {
        std::string repo = paths::Clean(match->path);
        // Must be taken before repo is moved into the record.
        std::string name = paths::Base(repo);
        return RelatedFileRecord{root_.id,        "git",
                                 std::move(repo), std::move(name),
                                 std::move(*rel), std::string(base::TrimSpace(match->head))};
      }
    }
  }
  // The fallback for files without a usable checkout: the root stands in as the repository, and
  // the commit stays empty.
  auto rel = root_.NormalizePath(path);
  if (rel) {
    std::string p = Slashes(*rel);
    if (ValidRelatedPath(p)) {
      return RelatedFileRecord{root_.id,   "plain",      paths::Clean(root_.root_path),
                               root_.name, std::move(p), ""};
    }
  }
  return std::nullopt;
}

void SharedFileWatcher::EmitRelatedFile(const RelatedFileEvent& ev) {
  std::function<void(const RelatedFileEvent&)> fn;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock and called outside it, so the callback may use the watcher, even to
    // replace itself.
    fn = on_related_file_;
  }
  if (fn) fn(ev);
}

}  // namespace velnor::fs
