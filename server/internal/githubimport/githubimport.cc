// Repository import: a shallow git clone of a public repository into a new directory under a
// parent the user picked, registered as a managed root, run on a thread of its own while its
// status moves from "pending" to "done" or "failed" and reaches every listener.
#include "server/internal/githubimport/githubimport.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "server/internal/githubimport/internal/internal.h"

namespace velnor::githubimport {

namespace bj = boost::json;
namespace paths = base::paths;

namespace internal {

// Turns the text into owner, name and a plain https address. A host is required, so
// "github.com/o/r" is refused: without a scheme or leading slashes it parses as a path.
base::Result<RepoURL> ParseGitHubRepoURL(std::string_view text, std::string_view host) {
  auto parsed = boost::urls::parse_uri_reference(base::TrimSpace(text));
  if (!parsed) return base::Unexpected(base::NewError(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  const std::string got_host = u.host();
  // The host is compared without regard to case, and any explicit port is refused, even the
  // scheme's default one.
  if (u.has_port() || got_host.empty() || !base::EqualFold(got_host, host)) {
    return base::Unexpected(base::Errorf("only %s repositories are supported", host));
  }
  const std::string decoded = u.path();
  std::string_view path = decoded;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Slashes at both ends are gone by now, so "/o/r.git/" gives o and r.git. Parts after the second
  // are ignored: /o/r/tree/main still means o/r. A doubled slash, as in o//r, yields an empty name
  // and is refused below.
  std::vector<std::string> parts = base::Split(path, "/");
  const base::Error invalid = base::NewError("invalid github repository url");
  if (parts.size() < 2) return base::Unexpected(invalid);
  RepoURL r;
  r.owner = base::Trimmed(parts[0]);
  r.name = base::Trimmed(parts[1]);
  if (r.name.ends_with(".git")) r.name.resize(r.name.size() - 4);
  if (r.owner.empty() || r.name.empty()) return base::Unexpected(invalid);
  // Built from the checked parts alone, so the scheme, user info, query and fragment of the input
  // do not carry over.
  r.normalized = "https://" + got_host + "/" + r.owner + "/" + r.name;
  return r;
}

// Makes one directory name from a repository name: separators, colons, blanks and tabs become
// dashes and the rest is lowercased, so "My Repo" gives "my-repo".
base::Result<std::string> SanitizeName(std::string_view raw) {
  std::string name = base::Trimmed(raw);
  if (name.empty()) name = "repo";
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ' || c == '\t') c = '-';
  }
  name = base::ToLower(name);
  // Neither of these names a new entry below the parent: one is the parent itself and the other
  // the directory above it.
  if (name == "." || name == "..")
    return base::Unexpected(base::NewError("invalid repository name"));
  return name;
}

}  // namespace internal

bj::value ToJson(const Status& v) {
  bj::object o;
  o["task_id"] = v.task_id;
  o["url"] = v.url;
  o["status"] = v.status;
  o["progress"] = v.progress;
  o["message"] = v.message;
  // Left out while unset, so a reader can tell "not known yet" from a value; the same holds for
  // root_id.
  if (!v.target_path.empty()) o["target_path"] = v.target_path;
  if (!v.root_id.empty()) o["root_id"] = v.root_id;
  o["created_at"] = v.created_at.Format();
  o["updated_at"] = v.updated_at.Format();
  return o;
}

namespace {

using internal::ParseGitHubRepoURL;
using internal::RepoURL;
using internal::SanitizeName;

const base::Error kErrTargetExists = base::NewError("target directory already exists");
const base::Error kErrClosed = base::NewError("github import service closed");

bool Final(const Status& s) { return s.status == "done" || s.status == "failed"; }

// The target of a parsed URL under the parent.
base::Result<std::string> TargetOf(const std::string& parent, const RepoURL& repo) {
  VELNOR_ASSIGN_OR_RETURN(std::string name, SanitizeName(repo.name));
  return paths::Join({parent, name});
}

// Creates the target itself, so that a failed clone removes only a directory this import made:
// a directory someone else put there first is refused, not cloned into or removed.
base::Status ClaimTarget(const std::string& target) {
  // mkdir tests and creates in a single step, so two imports racing for one target cannot both
  // win.
  if (::mkdir(target.c_str(), 0755) == 0) return {};
  // Saved at once, before another call can overwrite errno.
  const int err = errno;
  if (err == EEXIST) return base::Unexpected(kErrTargetExists);
  return base::Unexpected(base::PathErr("mkdir", target, err));
}

// Start checks the request and launches a thread; Run takes the import through its states, and
// each change is stored under mu_ and then sent to the listeners with the lock released. Close
// cancels the shared context and joins the threads, which use this object until they end.
class ServiceImpl final : public Service {
 public:
  ServiceImpl(RootRegistrar* registrar, Options opts)
      : registrar_(registrar), opts_(std::move(opts)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  ~ServiceImpl() override { Close(); }

  void AddListener(std::function<void(const Status&)> fn) override {
    // An empty function would throw when Notify calls it. A listener hears only changes made after
    // it was added.
    if (!fn) return;
    std::unique_lock lock(mu_);
    listeners_.push_back(std::move(fn));
  }

  std::vector<Status> ActiveStatuses() const override {
    std::shared_lock lock(mu_);
    std::vector<Status> out;
    for (const auto& [id, s] : statuses_) {
      // Ended imports stay in statuses_ but are left out here, so the result holds only those
      // still on their way.
      if (!Final(s)) out.push_back(s);
    }
    return out;
  }

  // Bad requests are answered with an error and leave no record. Once the pending status is
  // stored, later failures show up as a "failed" status instead.
  base::Result<Status> Start(const base::Context&, const std::string& raw_url,
                             const std::string& raw_parent) override {
    const std::string url = base::Trimmed(raw_url);
    if (url.empty()) return base::Unexpected(base::NewError("url required"));
    std::string parent = base::Trimmed(raw_parent);
    if (parent.empty()) return base::Unexpected(base::NewError("parent_path required"));
    if (!paths::IsAbs(parent)) {
      return base::Unexpected(base::NewError("parent_path must be absolute"));
    }
    parent = paths::Clean(parent);
    VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(parent));
    if (!info.is_dir) return base::Unexpected(base::NewError("parent_path must be a directory"));
    VELNOR_ASSIGN_OR_RETURN(RepoURL repo, ParseGitHubRepoURL(url, opts_.host));
    VELNOR_ASSIGN_OR_RETURN(std::string target, TargetOf(parent, repo));
    // Lstat does not follow links, so even a dangling symbolic link counts as taken. This is an
    // early answer only; ClaimTarget decides when the thread runs.
    if (auto existing = base::Lstat(target); existing) {
      return base::Unexpected(kErrTargetExists);
    } else if (!base::IsNotExist(existing.error())) {
      // Only "does not exist" means the name is free. Another failure, such as a denied lookup, is
      // passed on.
      return base::Unexpected(existing.error());
    }

    Status st;
    st.url = repo.normalized;
    st.status = "pending";
    st.progress = 0;
    st.message = "pending import";
    st.created_at = base::Time::Now();
    st.updated_at = st.created_at;
    {
      std::unique_lock lock(mu_);
      if (closed_) return base::Unexpected(kErrClosed);
      st.task_id = NewTaskIDLocked(st.created_at);
    }
    // Sent before the thread exists, so listeners hear "pending" ahead of "validating". It takes
    // mu_ itself, which is why the lock above has ended.
    SetStatus(st);
    std::unique_lock lock(mu_);
    JoinFinishedLocked();
    // Checked again because the lock was free while the listeners ran, and Close may have come in
    // between. The record has already been announced, so it must be brought to a final state.
    if (closed_) {
      // Fail takes mu_ again through UpdateStatus, and the mutex is not recursive.
      lock.unlock();
      Fail(st.task_id, st.url, "", kErrClosed);
      return st;
    }
    // The thread waits for the lock before it records anything, so it is in threads_ first.
    threads_.emplace(st.task_id, std::jthread([this, task_id = st.task_id, url = st.url, parent] {
                       Run(task_id, url, parent);
                       std::unique_lock done(mu_);
                       finished_.push_back(task_id);
                     }));
    return st;
  }

  void Close() override {
    std::map<std::string, std::jthread> threads;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      // The threads are taken out under the lock but joined outside it, because each still needs
      // mu_ to store its last status. A second call finds an empty map.
      threads.swap(threads_);
    }
    // Must come before the joins: it ends running clones, which would otherwise be waited for
    // until git finished. Listeners called from Run must not call Close, as it would join their
    // own thread.
    cancel_();
    for (auto& [id, t] : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // "ghimp_" and the nanoseconds of now; a later nanosecond when that id is taken.
  std::string NewTaskIDLocked(base::Time now) {
    int64_t ns = now.UnixNanos();
    while (statuses_.contains("ghimp_" + std::to_string(ns))) ++ns;
    return "ghimp_" + std::to_string(ns);
  }

  // Joins the threads of imports that have ended. Each has let go of mu_ for the last time when
  // its id is here, so joining under the lock cannot wait on it.
  void JoinFinishedLocked() {
    for (const std::string& id : finished_) {
      auto it = threads_.find(id);
      // An id can lack a thread here when Close has already taken the map.
      if (it == threads_.end()) continue;
      if (it->second.joinable()) it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  void Notify(const Status& st) {
    std::vector<std::function<void(const Status&)>> listeners;
    {
      std::shared_lock lock(mu_);
      // Copied so that the listeners run without the lock and may call back into AddListener or
      // ActiveStatuses.
      listeners = listeners_;
    }
    for (const auto& fn : listeners) fn(st);
  }

  void SetStatus(const Status& st) {
    {
      std::unique_lock lock(mu_);
      statuses_[st.task_id] = st;
    }
    Notify(st);
  }

  // Runs the change under mu_, so the change itself must not take the lock. An unknown id is
  // skipped and nobody is notified.
  void UpdateStatus(const std::string& task_id, const std::function<void(Status&)>& change) {
    Status stored;
    {
      std::unique_lock lock(mu_);
      auto it = statuses_.find(task_id);
      if (it == statuses_.end()) return;
      // The change works on a copy that replaces the record whole. A second copy is handed to the
      // listeners, who therefore see this very state even if another update follows.
      Status next = it->second;
      change(next);
      next.updated_at = base::Time::Now();
      it->second = next;
      stored = std::move(next);
    }
    Notify(stored);
  }

  // Moves the import to the next state; `more` changes the record further.
  void Step(const std::string& task_id, std::string status, int64_t progress, std::string message,
            const std::function<void(Status&)>& more = nullptr) {
    // UpdateStatus calls this at most once and before it returns, so capturing by reference and
    // moving the strings out are both sound.
    UpdateStatus(task_id, [&](Status& s) {
      s.status = std::move(status);
      s.progress = progress;
      s.message = std::move(message);
      if (more) more(s);
    });
  }

  void Fail(const std::string& task_id, const std::string& url, const std::string& target,
            const base::Error& err) {
    // Progress goes to 100 on failure as well: it means the import has ended, not that it worked.
    Step(task_id, "failed", 100, err.Message(), [&](Status& s) {
      s.url = url;
      s.target_path = target;
    });
  }

  // Progress goes from 10 to 60, 90 and 100. Each early return passes through Fail first, so a
  // listener sees a final state on those paths too.
  void Run(const std::string& task_id, const std::string& url, const std::string& parent) {
    auto repo = ParseGitHubRepoURL(url, opts_.host);
    base::Result<std::string> target =
        repo ? TargetOf(parent, *repo) : base::Result<std::string>(base::Unexpected(repo.error()));
    if (!target) {
      base::Logf("[github_import] validate.failed task_id=%s url=%s err=%v", task_id, url,
                 target.error());
      Fail(task_id, url, "", target.error());
      return;
    }
    Step(task_id, "validating", 10, "validating repository", [&](Status& s) {
      s.url = repo->normalized;
      s.target_path = *target;
    });
    // A refused claim returns without removing anything, since the directory is not this import's.
    // From here on the target belongs to the import.
    if (auto st = ClaimTarget(*target); !st) {
      Fail(task_id, repo->normalized, *target, st.error());
      return;
    }
    Step(task_id, "cloning", 60, "cloning repository");
    base::Logf("[github_import] clone.start task_id=%s url=%s owner=%s target=%s", task_id,
               repo->normalized, repo->owner, *target);
    if (auto st = CloneRepository(ctx_, repo->normalized, *target); !st) {
      base::Logf("[github_import] clone.failed task_id=%s url=%s target=%s err=%v", task_id,
                 repo->normalized, *target, st.error());
      (void)base::RemoveAll(*target);
      Fail(task_id, repo->normalized, *target, st.error());
      return;
    }
    Step(task_id, "registering", 90, "registering root");
    // A missing registrar is noticed only here, after the clone, and ends the import as failed.
    auto root = registrar_ ? registrar_->UpsertRoot(*target)
                           : base::Result<fs::RootInfo>(
                                 base::Unexpected(base::NewError("root registrar not configured")));
    if (!root) {
      base::Logf("[github_import] register.failed task_id=%s url=%s target=%s err=%v", task_id,
                 repo->normalized, *target, root.error());
      Fail(task_id, repo->normalized, *target, root.error());
      return;
    }
    Step(task_id, "done", 100, "import completed", [&](Status& s) { s.root_id = root->id; });
    base::Logf("[github_import] done task_id=%s url=%s target=%s root_id=%s", task_id,
               repo->normalized, *target, root->id);
  }

  // git clone --depth=1 into the (empty) target; the error is git's trimmed standard error, or
  // the exit status when it wrote nothing. Never asks for credentials on a terminal.
  base::Status CloneRepository(const base::Context& ctx, const std::string& url,
                               const std::string& target) {
    platform::ProcessOptions o;
    o.argv = {"git", "clone", "--depth=1", url, target};
    o.env_overrides = opts_.git_env;
    o.env_overrides.push_back("GIT_TERMINAL_PROMPT=0");
    // With no input and no terminal prompt, git fails instead of waiting for an answer; its output
    // is discarded and only standard error is kept.
    o.stdin_io = platform::Stdio::Null();
    o.stdout_io = platform::Stdio::Null();
    o.stderr_io = platform::Stdio::Pipe();
    VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p,
                            platform::Process::Start(std::move(o)));
    p->KillTreeWhenDone(ctx);
    // Read to the end before waiting: if git filled the pipe with nobody reading, it would block
    // and never exit.
    auto err_text = p->Stderr().ReadAll(ctx);
    auto st = p->Wait(ctx);
    // Tested before the exit status, so an import ended by Close reports the cancellation and not
    // the way the killed process died.
    if (ctx.Err()) {
      // ctx is already done and cannot be waited on, so the process is collected under a fresh
      // context, for at most 30 seconds.
      auto [reap_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
      (void)p->Wait(reap_ctx);
      return base::Unexpected(ctx.Err());
    }
    if (!st) return base::Unexpected(st.error());
    if (base::Error exit = platform::ExitErr(*st)) {
      // If reading standard error failed, the text is empty and the exit status is reported. The
      // view points into err_text, so the message is copied out.
      std::string_view text = err_text ? base::TrimSpace(*err_text) : std::string_view();
      if (!text.empty()) return base::Unexpected(base::NewError(std::string(text)));
      return base::Unexpected(exit);
    }
    return {};
  }

  // Not owned, and used from the import threads, so it has to stay alive until Close has joined
  // them.
  RootRegistrar* registrar_;
  // Const after construction, which lets the threads read it without the lock.
  const Options opts_;
  // Ends the clones at Close.
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::shared_mutex mu_;  // guards statuses_, listeners_, threads_, closed_
  std::map<std::string, Status> statuses_;
  std::vector<std::function<void(const Status&)>> listeners_;
  std::map<std::string, std::jthread> threads_;  // running imports by task id
  // Also used only under mu_. An id waits here until the next Start joins its thread, as a thread
  // cannot join itself.
  std::vector<std::string> finished_;            // imports whose thread is ending
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Service> NewService(RootRegistrar* registrar, Options opts) {
  return std::make_unique<ServiceImpl>(registrar, std::move(opts));
}

}  // namespace velnor::githubimport
