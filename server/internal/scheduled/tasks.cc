// The scheduled-task service: the per-root task file, the scheduler entries of every enabled
// task, and the run of a task as one chat turn through the chat use cases.
//
// A create, an edit or a delete changes the scheduler entry of its own task only; reloading a
// root (at start and when the root changes), and a change that found the file changed by
// someone else, register all of its tasks again.
//
// Locks: mu_ guards the entries and the running set and is never held across file access or a
// turn. Every read-modify-write of a root's task file holds that file's own lock, so that a
// run recording its outcome and a user's edit at the same moment both survive. Changes of the
// entries (reloads, and the writes of creates, edits and deletes together with their entries)
// run one at a time under entries_mu_, which is taken before a file's lock and before mu_.
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/scheduled/internal/cron.h"
#include "server/internal/scheduled/internal/scheduler.h"
#include "server/internal/scheduled/internal/task_file.h"
#include "server/internal/scheduled/scheduled.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/registry.h"
#include "server/internal/usecase/service.h"

namespace velnor::scheduled {

const base::Error kErrNotConfigured = base::NewError("scheduled service not configured");
const base::Error kErrTaskNotFound = base::NewError("task not found");
const base::Error kErrPreviousRunActive = base::NewError("previous run still active");

namespace {

namespace json = base::json;
using base::Errorf;
using base::Unexpected;

constexpr std::string_view kSessionTypeChat = "chat";
constexpr std::string_view kRunRequestPrefix = "scheduled:";

const base::Error kErrTaskIDRequired = base::NewError("task id required");
const base::Error kErrRootIDRequired = base::NewError("root id required");
const base::Error kErrNoBroadcaster = base::NewError("session activity broadcaster not configured");
const base::Error kErrNoTurnRunner = base::NewError("session turn runner not configured");

void PutTime(boost::json::object& o, std::string_view key, const std::optional<base::Time>& t,
             const date::time_zone* zone = nullptr) {
  if (t) o[key] = cron::FormatInZone(*t, zone);
}

base::Status GetTime(const boost::json::object& o, std::string_view key,
                     std::optional<base::Time>* out) {
  std::optional<std::string> text;
  VELNOR_RETURN_IF_ERROR(json::Get(o, key, &text));
  if (!text) return {};
  VELNOR_ASSIGN_OR_RETURN(base::Time t, base::ParseTime(*text));
  *out = t;
  return {};
}

base::Status GetTime(const boost::json::object& o, std::string_view key, base::Time* out) {
  std::optional<base::Time> t;
  VELNOR_RETURN_IF_ERROR(GetTime(o, key, &t));
  if (t) *out = *t;
  return {};
}

// 32 hexadecimal digits of 16 random bytes.
std::string NewID() { return base::RandomHex(16); }

}  // namespace

// ---- records ----

boost::json::value ToJson(const Task& t) {
  boost::json::object o;
  o["id"] = t.id;
  o["root_id"] = t.root_id;
  o["name"] = t.name;
  o["enabled"] = t.enabled;
  o["task_cron"] = t.task_cron;
  o["agent"] = t.agent;
  json::PutIfNotEmpty(o, "model", t.model);
  json::PutIfNotEmpty(o, "mode", t.mode);
  json::PutIfNotEmpty(o, "effort", t.effort);
  json::PutIfNotEmpty(o, "fast_service", t.fast_service);
  o["prompt"] = t.prompt;
  json::PutIfNotEmpty(o, "new_session_cron", t.new_session_cron);
  json::PutIfNotEmpty(o, "session_key", t.session_key);
  json::PutIfNotEmpty(o, "fixed_session_key", t.fixed_session_key);
  PutTime(o, "last_run_at", t.last_run_at);
  PutTime(o, "last_success_at", t.last_success_at);
  json::PutIfNotEmpty(o, "last_error", t.last_error);
  PutTime(o, "last_session_reset_at", t.last_session_reset_at);
  PutTime(o, "next_run_at", t.next_run_at, t.next_run_zone);
  PutTime(o, "next_new_session_at", t.next_new_session_at, t.next_new_session_zone);
  json::PutIfTrue(o, "running", t.running);
  o["created_at"] = t.created_at.Format();
  o["updated_at"] = t.updated_at.Format();
  return o;
}

// The computed fields are not read: a write always starts from stored fields only.
base::Status FromJson(const boost::json::value& v, Task* out) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v, "scheduled.Task"));
  Task t;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"id", &t.id},
           {"root_id", &t.root_id},
           {"name", &t.name},
           {"task_cron", &t.task_cron},
           {"agent", &t.agent},
           {"model", &t.model},
           {"mode", &t.mode},
           {"effort", &t.effort},
           {"fast_service", &t.fast_service},
           {"prompt", &t.prompt},
           {"new_session_cron", &t.new_session_cron},
           {"session_key", &t.session_key},
           {"fixed_session_key", &t.fixed_session_key},
           {"last_error", &t.last_error}}) {
    VELNOR_RETURN_IF_ERROR(json::Get(*o, key, field));
  }
  VELNOR_RETURN_IF_ERROR(json::Get(*o, "enabled", &t.enabled));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "last_run_at", &t.last_run_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "last_success_at", &t.last_success_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "last_session_reset_at", &t.last_session_reset_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "created_at", &t.created_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "updated_at", &t.updated_at));
  *out = std::move(t);
  return {};
}

base::Status FromJson(const boost::json::value& v, SaveInput* out) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v, "scheduled.SaveInput"));
  SaveInput in;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"id", &in.id},
           {"root_id", &in.root_id},
           {"name", &in.name},
           {"task_cron", &in.task_cron},
           {"agent", &in.agent},
           {"model", &in.model},
           {"mode", &in.mode},
           {"effort", &in.effort},
           {"fast_service", &in.fast_service},
           {"prompt", &in.prompt},
           {"new_session_cron", &in.new_session_cron},
           {"fixed_session_key", &in.fixed_session_key}}) {
    VELNOR_RETURN_IF_ERROR(json::Get(*o, key, field));
  }
  VELNOR_RETURN_IF_ERROR(json::Get(*o, "enabled", &in.enabled));
  *out = std::move(in);
  return {};
}

// ---- a service that keeps no tasks ----

base::Result<std::vector<Task>> Service::List(const base::Context&, const std::string&) {
  return Unexpected(kErrNotConfigured);
}
base::Result<Task> Service::Create(const base::Context&, const SaveInput&) {
  return Unexpected(kErrNotConfigured);
}
base::Result<Task> Service::Update(const base::Context&, const SaveInput&) {
  return Unexpected(kErrNotConfigured);
}
base::Status Service::Delete(const base::Context&, const std::string&, const std::string&) {
  return Unexpected(kErrNotConfigured);
}
base::Result<Task> Service::RunNow(const base::Context&, const std::string&, const std::string&) {
  return Unexpected(kErrNotConfigured);
}

namespace {

class ServiceImpl final : public TaskService {
 public:
  ServiceImpl(usecase::Registry* registry, SessionActivityBroadcaster* broadcaster,
              SessionTurnRunner* turns, ServiceOptions opts)
      : registry_(registry),
        chat_(registry),
        broadcaster_(broadcaster),
        turns_(turns),
        now_(opts.now ? opts.now : std::function<base::Time()>(base::Time::Now)),
        local_(opts.use_local_zone ? cron::LocalZone() : opts.local_zone),
        between_read_and_write_(std::move(opts.between_read_and_write)),
        scheduler_(std::make_unique<cron::Scheduler>(local_, now_)) {}

  ~ServiceImpl() override {
    stop_();  // a default CancelFunc does nothing
    if (watcher_.joinable()) watcher_.join();
    scheduler_.reset();  // stops and waits for the activations, which use the members
  }

  void Start(const base::Context& ctx) override {
    scheduler_->Start();
    if (registry_ != nullptr) {
      for (const fs::RootInfo& root : registry_->ListRoots()) {
        if (auto st = ReloadRoot(root.id); !st) {
          base::Logf("[scheduled-agent] reload.error root=%s err=%v", root.id, st.error());
        }
      }
    }
    auto [stop_ctx, stop] = base::WithCancel(ctx);
    stop_ = stop;
    watcher_ = std::thread([this, stop_ctx = stop_ctx] {
      stop_ctx.Wait();
      scheduler_->Stop();
      scheduler_->Wait();
    });
  }

  base::Result<std::vector<Task>> List(const base::Context&, const std::string& root_id) override {
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(root_id));
    VELNOR_ASSIGN_OR_RETURN(std::vector<Task> tasks, store.file->List(store.root));
    for (Task& t : tasks) Decorate(&t);
    return tasks;
  }

  base::Result<Task> Create(const base::Context&, const SaveInput& in) override {
    VELNOR_RETURN_IF_ERROR(Validate(in));
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(in.root_id));
    base::Time now = now_();
    Task t;
    t.id = NewID();
    t.root_id = base::Trimmed(in.root_id);
    t.name = base::Trimmed(in.name);
    t.enabled = in.enabled;
    t.task_cron = base::Trimmed(in.task_cron);
    t.agent = base::Trimmed(in.agent);
    t.model = base::Trimmed(in.model);
    t.mode = base::Trimmed(in.mode);
    t.effort = base::Trimmed(in.effort);
    t.fast_service = base::Trimmed(in.fast_service);
    t.prompt = base::Trimmed(in.prompt);
    t.new_session_cron = base::Trimmed(in.new_session_cron);
    t.fixed_session_key = base::Trimmed(in.fixed_session_key);
    t.session_key = t.fixed_session_key;
    t.created_at = now;
    t.updated_at = now;
    {
      std::lock_guard<std::mutex> entries(entries_mu_);
      VELNOR_RETURN_IF_ERROR(store.file->Append(store.root, t, "edit", between_read_and_write_));
      VELNOR_RETURN_IF_ERROR(SetEntryLocked(store, t));
    }
    Decorate(&t);
    return t;
  }

  base::Result<Task> Update(const base::Context&, const SaveInput& in) override {
    const std::string id = base::Trimmed(in.id);
    if (id.empty()) return Unexpected(kErrTaskIDRequired);
    VELNOR_RETURN_IF_ERROR(Validate(in));
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(in.root_id));
    std::lock_guard<std::mutex> entries(entries_mu_);
    VELNOR_ASSIGN_OR_RETURN(
        Task updated,
        store.file->Change(store.root, id, "edit", between_read_and_write_, [&](Task* t) {
          t->name = base::Trimmed(in.name);
          t->enabled = in.enabled;
          t->task_cron = base::Trimmed(in.task_cron);
          t->agent = base::Trimmed(in.agent);
          t->model = base::Trimmed(in.model);
          t->mode = base::Trimmed(in.mode);
          t->effort = base::Trimmed(in.effort);
          t->fast_service = base::Trimmed(in.fast_service);
          t->prompt = base::Trimmed(in.prompt);
          t->new_session_cron = base::Trimmed(in.new_session_cron);
          // A task that has a fixed session keeps one: only a new key replaces it.
          if (std::string fixed = base::Trimmed(in.fixed_session_key); !fixed.empty()) {
            t->fixed_session_key = fixed;
            t->session_key = fixed;
          }
          if (!base::Trimmed(t->fixed_session_key).empty()) t->new_session_cron.clear();
          t->updated_at = now_();
        }));
    VELNOR_RETURN_IF_ERROR(SetEntryLocked(store, updated));
    Decorate(&updated);
    return updated;
  }

  base::Status Delete(const base::Context&, const std::string& root_id,
                      const std::string& task_id) override {
    const std::string id = base::Trimmed(task_id);
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(root_id));
    std::lock_guard<std::mutex> entries(entries_mu_);
    VELNOR_RETURN_IF_ERROR(store.file->Remove(store.root, id, "edit", between_read_and_write_));
    if (store.file->Unregistered()) return RegisterLocked(store);
    RemoveEntriesLocked(store.root_id, id);
    return {};
  }

  base::Result<Task> RunNow(const base::Context& ctx, const std::string& root_id,
                            const std::string& task_id) override {
    VELNOR_ASSIGN_OR_RETURN(Task task, FindTask(root_id, task_id));
    // The run's own failure is on the task now.
    (void)RunTask(ctx, task.root_id, task.id, /*manual=*/true);
    VELNOR_ASSIGN_OR_RETURN(Task after, FindTask(root_id, task_id));
    Decorate(&after);
    return after;
  }

  base::Status ReloadRoot(const std::string& root_id) override {
    const std::string rid = base::Trimmed(root_id);
    if (rid.empty()) return Unexpected(kErrRootIDRequired);
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(rid));
    // One reload at a time: two that interleave their removals and additions (two quick edits)
    // would leave a task with two entries, whose runs then collide at every activation.
    std::lock_guard<std::mutex> entries(entries_mu_);
    return RegisterLocked(store);
  }

  void RemoveRoot(const std::string& root_id) override {
    std::lock_guard<std::mutex> entries(entries_mu_);
    RemoveEntriesLocked(base::Trimmed(root_id), std::nullopt);
  }

 private:
  // The registry's current record of a root and its task file.
  struct Store {
    std::string root_id;  // trimmed, as the caller named the root
    fs::RootInfo root;
    std::shared_ptr<TaskFile> file;
  };

  // The "Locked" functions below expect entries_mu_ held.

  // One scheduler entry for the task, under the root's id.
  void AddEntryLocked(const std::string& root_id, const Task& t, const cron::Schedule& schedule) {
    const std::string task_root = t.root_id, task_id = t.id;
    int entry = scheduler_->Add(schedule, [this, task_root, task_id] {
      auto [run_ctx, cancel] = base::WithCancel(base::Background());
      base::Status st = RunTask(run_ctx, task_root, task_id, /*manual=*/false);
      cancel();
      if (!st) {
        base::Logf("[scheduled-agent] run.error root=%s task=%s err=%v", task_root, task_id,
                   st.error());
      }
    });
    std::lock_guard<std::mutex> lock(mu_);
    entries_[root_id].emplace(task_id, entry);
  }

  // The root's entries made anew from its file: every enabled task gets one.
  base::Status RegisterLocked(const Store& store) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<Task> tasks,
                            store.file->List(store.root, /*for_entries=*/true));
    RemoveEntriesLocked(store.root_id, std::nullopt);
    if (between_read_and_write_) between_read_and_write_("reload");
    for (const Task& t : tasks) {
      if (!t.enabled) continue;
      auto schedule = cron::Parse(base::Trimmed(t.task_cron));
      if (!schedule) return Unexpected(schedule.error());
      AddEntryLocked(store.root_id, t, *schedule);
    }
    return {};
  }

  // Replaces the task's entries by one for it as it is now, when it is enabled. A file read
  // from disk by this change (changed outside the service) has the whole root registered again.
  base::Status SetEntryLocked(const Store& store, const Task& t) {
    if (store.file->Unregistered()) return RegisterLocked(store);
    RemoveEntriesLocked(store.root_id, t.id);
    if (!t.enabled) return {};
    VELNOR_ASSIGN_OR_RETURN(cron::Schedule schedule, cron::Parse(base::Trimmed(t.task_cron)));
    AddEntryLocked(store.root_id, t, schedule);
    return {};
  }

  // The root's entries, or only those of one task.
  void RemoveEntriesLocked(const std::string& root_id, const std::optional<std::string>& task_id) {
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(root_id);
      if (it == entries_.end()) return;
      std::multimap<std::string, int>& tasks = it->second;
      auto [from, to] =
          task_id ? tasks.equal_range(*task_id) : std::pair{tasks.begin(), tasks.end()};
      for (auto e = from; e != to; ++e) ids.push_back(e->second);
      tasks.erase(from, to);
      if (tasks.empty()) entries_.erase(it);
    }
    for (int id : ids) scheduler_->Remove(id);
  }

  base::Result<Store> StoreOf(const std::string& root_id) {
    if (registry_ == nullptr) return Unexpected(kErrNotConfigured);
    const std::string rid = base::Trimmed(root_id);
    VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(rid));
    // One file object per file: what its lock and its kept texts are keyed by.
    auto path = root.ResolveMetaPath(kTaskFileName);
    const std::string key = path ? *path : "root:" + root.id;
    std::lock_guard<std::mutex> lock(files_mu_);
    std::shared_ptr<TaskFile>& file = files_[key];
    if (!file) file = std::make_shared<TaskFile>();
    return Store{rid, std::move(root), file};
  }

  base::Result<Task> FindTask(const std::string& root_id, const std::string& task_id) {
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(root_id));
    return store.file->Find(store.root, base::Trimmed(task_id));
  }

  base::Status UpdateTask(const std::string& root_id, const std::string& task_id,
                          const std::function<void(Task*)>& change) {
    VELNOR_ASSIGN_OR_RETURN(Store store, StoreOf(root_id));
    auto changed =
        store.file->Change(store.root, task_id, "record", between_read_and_write_, change);
    if (!changed) return Unexpected(changed.error());
    return {};
  }

  // A failed or refused run; a failure of this recording is not reported.
  void RecordRunError(const std::string& root_id, const std::string& task_id,
                      const base::Error& err, base::Time at) {
    (void)UpdateTask(root_id, task_id, [&](Task* t) {
      t->last_run_at = at;
      t->last_error = err.Message();
      t->updated_at = at;
    });
  }

  base::Status Validate(const SaveInput& in) {
    if (std::string fixed = base::Trimmed(in.fixed_session_key); !fixed.empty()) {
      if (!base::Trimmed(in.new_session_cron).empty()) {
        return Unexpected(base::NewError("fixed session tasks cannot create new sessions"));
      }
      if (registry_ == nullptr) return Unexpected(kErrNotConfigured);
      VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> sessions,
                              registry_->GetSessionManager(base::Trimmed(in.root_id)));
      auto s = sessions->Get(base::Background(), fixed);
      if (!s) return Unexpected(Errorf("fixed session unavailable: %w", s.error()));
      if ((*s)->type != kSessionTypeChat) {
        return Unexpected(base::NewError("fixed session must be a chat session"));
      }
    }
    if (base::Trimmed(in.root_id).empty()) return Unexpected(kErrRootIDRequired);
    if (base::Trimmed(in.name).empty()) return Unexpected(base::NewError("task name required"));
    if (base::Trimmed(in.task_cron).empty())
      return Unexpected(base::NewError("task crontab required"));
    if (auto s = cron::Parse(base::Trimmed(in.task_cron)); !s) {
      return Unexpected(Errorf("invalid task crontab: %w", s.error()));
    }
    if (std::string nsc = base::Trimmed(in.new_session_cron); !nsc.empty()) {
      if (auto s = cron::Parse(nsc); !s) {
        return Unexpected(Errorf("invalid new session crontab: %w", s.error()));
      }
    }
    if (base::Trimmed(in.agent).empty()) return Unexpected(base::NewError("agent required"));
    if (base::Trimmed(in.prompt).empty()) return Unexpected(base::NewError("prompt required"));
    return {};
  }

  // The new-session expression is matched in the local zone, like the task expression, so that
  // "0 0 * * *" means the user's midnight for both.
  bool ShouldCreateNewSession(const Task& t, base::Time now) const {
    if (!base::Trimmed(t.fixed_session_key).empty()) return false;
    const std::string nsc = base::Trimmed(t.new_session_cron);
    if (nsc.empty()) return false;
    auto s = cron::Parse(nsc);
    if (!s) return false;
    if (!t.last_session_reset_at || t.last_session_reset_at->IsZero()) return true;
    return cron::Next(*s, *t.last_session_reset_at, local_) <= now;
  }

  void Decorate(Task* t) {
    base::Time now = now_();
    t->next_run_at.reset();
    t->next_new_session_at.reset();
    if (auto s = cron::Parse(base::Trimmed(t->task_cron)); s) {
      t->next_run_at = cron::Next(*s, now, local_);
      t->next_run_zone = local_;
    }
    if (base::Trimmed(t->fixed_session_key).empty()) {
      if (auto s = cron::Parse(base::Trimmed(t->new_session_cron));
          s && !base::Trimmed(t->new_session_cron).empty()) {
        bool reset = t->last_session_reset_at && !t->last_session_reset_at->IsZero();
        t->next_new_session_at = cron::Next(*s, reset ? *t->last_session_reset_at : now, local_);
        t->next_new_session_zone = local_;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    t->running = running_.contains(t->root_id + ":" + t->id);
  }

  base::Status RunTask(const base::Context& ctx, const std::string& root_id,
                       const std::string& task_id, bool manual) {
    const std::string run_key = root_id + ":" + task_id;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (running_.contains(run_key)) {
        lock.unlock();
        RecordRunError(root_id, task_id, kErrPreviousRunActive, now_());
        return Unexpected(kErrPreviousRunActive);
      }
      running_.insert(run_key);
    }
    struct Release {
      ServiceImpl* self;
      std::string key;
      ~Release() {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->running_.erase(key);
      }
    } release{this, run_key};

    VELNOR_ASSIGN_OR_RETURN(Task task, FindTask(root_id, task_id));
    if (!manual && !task.enabled) return {};
    SessionActivityBroadcaster* b = broadcaster_;
    auto fail = [&](const base::Error& err, const std::string& key) -> base::Status {
      RecordRunError(root_id, task_id, err, now_());
      b->BroadcastScheduledTaskFailed(root_id, task.id, task.name, key, err.Message());
      return Unexpected(err);
    };
    if (b == nullptr) {
      RecordRunError(root_id, task_id, kErrNoBroadcaster, now_());
      return Unexpected(kErrNoBroadcaster);
    }
    auto sessions = registry_->GetSessionManager(root_id);
    if (!sessions) return fail(sessions.error(), "");

    // The session: the fixed one, else the current one while it exists and the new-session
    // rule keeps it, else a new one.
    std::string key;
    const std::string fixed = base::Trimmed(task.fixed_session_key);
    if (!fixed.empty()) {
      auto s = (*sessions)->Get(ctx, fixed);
      if (!s) return fail(s.error(), fixed);
      key = fixed;
    } else {
      if (std::string current = base::Trimmed(task.session_key); !current.empty()) {
        if (auto s = (*sessions)->Get(ctx, current); s) key = current;
      }
      if (key.empty() || ShouldCreateNewSession(task, now_())) {
        auto created = chat_.CreateSession(ctx, {.root_id = root_id,
                                                 .type = std::string(kSessionTypeChat),
                                                 .agent = task.agent,
                                                 .model = task.model,
                                                 .name = task.name});
        if (!created) return fail(created.error(), "");
        b->BroadcastSessionMetaUpdated(root_id, *created);
        key = (*created)->key;
        base::Time at = now_();
        VELNOR_RETURN_IF_ERROR(UpdateTask(root_id, task_id, [&](Task* t) {
          t->session_key = key;
          t->last_session_reset_at = at;
          t->updated_at = at;
        }));
      }
    }

    // The turn runs and streams as a user's message does; the runner owns what its callbacks
    // use, so a child session's events that come after the run are still delivered.
    if (turns_ == nullptr) return fail(kErrNoTurnRunner, key);
    const std::string request_id = std::string(kRunRequestPrefix) + task.id;
    SessionTurnResult turn =
        turns_->RunSessionTurn(ctx, SessionTurn{.root_id = root_id,
                                                .session_key = key,
                                                .session_name = task.name,
                                                .agent = task.agent,
                                                .model = task.model,
                                                .mode = task.mode,
                                                .effort = task.effort,
                                                .fast_service = task.fast_service,
                                                .prompt = task.prompt,
                                                .at = now_(),
                                                .request_id = request_id});
    const base::Time end = now_();

    // A cancelled run (its caller went away, the service stopped, the user cancelled the
    // turn) did not do what the task asks: it is a failed run, never a success.
    base::Error err;
    if (turn.cancelled) {
      err = ctx.Err() ? ctx.Err() : base::kCanceled;
    } else if (!turn.status) {
      err = turn.status.error();
    }
    if (err) {
      b->BroadcastScheduledTaskFailed(root_id, task.id, task.name, key, err.Message());
      RecordRunError(root_id, task_id, err, end);
      return Unexpected(err);
    }
    b->BroadcastScheduledTaskDone(root_id, task.id, task.name, key, "");
    return UpdateTask(root_id, task_id, [&](Task* t) {
      t->session_key = key;
      t->last_run_at = end;
      t->last_success_at = end;
      t->last_error.clear();
      t->updated_at = end;
    });
  }

  usecase::Registry* const registry_;
  usecase::Service chat_;
  SessionActivityBroadcaster* const broadcaster_;
  SessionTurnRunner* const turns_;
  const std::function<base::Time()> now_;
  const cron::Zone local_;
  const std::function<void(std::string_view)> between_read_and_write_;

  std::mutex entries_mu_;  // held by every change of the entries; taken before mu_
  std::mutex mu_;          // guards entries_ and running_
  // The scheduler entries of each root (by the id it was named by), by task id.
  std::map<std::string, std::multimap<std::string, int>> entries_;
  std::set<std::string> running_;

  std::mutex files_mu_;  // guards files_
  std::map<std::string, std::shared_ptr<TaskFile>> files_;

  base::CancelFunc stop_;
  std::thread watcher_;
  // Last: its activations use everything above.
  std::unique_ptr<cron::Scheduler> scheduler_;
};

}  // namespace

std::unique_ptr<TaskService> NewService(usecase::Registry* registry,
                                        SessionActivityBroadcaster* broadcaster,
                                        SessionTurnRunner* turns, ServiceOptions opts) {
  return std::make_unique<ServiceImpl>(registry, broadcaster, turns, std::move(opts));
}

}  // namespace velnor::scheduled
