// The stage and task templates in stage_template.json and task_template.json of one directory,
// the seeding of a missing task_template.json from the default file installed with the program,
// and the board's rules that protect templates with unfinished tasks.
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/dirs.h"
#include "server/internal/config/config.h"
#include "server/internal/kanban/internal/service.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

namespace {

constexpr std::string_view kStageFile = "stage_template.json";
constexpr std::string_view kTaskFile = "task_template.json";

void NormalizeStage(StageTemplate* s) {
  for (std::string* f : {&s->id, &s->name, &s->role, &s->agent, &s->model, &s->mode, &s->effort,
                         &s->fast_service, &s->session_reuse_policy, &s->prompt_template}) {
    *f = base::Trimmed(*f);
  }
  if (s->role.empty()) s->role = std::string(kRoleUser);
  if (s->session_reuse_policy.empty()) s->session_reuse_policy = "task_main";
}

void NormalizeTaskTemplate(TaskTemplate* t) {
  t->id = base::Trimmed(t->id);
  t->name = base::Trimmed(t->name);
  t->description = base::Trimmed(t->description);
}

void SortStagesByPosition(std::vector<TaskTemplateStage>* stages) {
  std::stable_sort(stages->begin(), stages->end(),
                   [](const TaskTemplateStage& a, const TaskTemplateStage& b) {
                     return a.position < b.position;
                   });
}

// Sorted by lower-cased name, ties in file order.
template <class T>
void SortByName(std::vector<T>* list) {
  std::stable_sort(list->begin(), list->end(), [](const T& a, const T& b) {
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
}

// A list file's templates: none when the file is empty or only white space. Missing files are
// the caller's concern (the read error is returned as it is).
template <class T>
base::Result<std::vector<T>> ParseList(const std::string& data) {
  std::vector<T> out;
  if (base::TrimSpace(data).empty()) return out;
  VELNOR_RETURN_IF_ERROR(base::json::DecodeText(data, &out));
  return out;
}

template <class T>
base::Status WriteList(const std::string& dir, std::string_view name, const std::vector<T>& list) {
  boost::json::value v;
  VELNOR_RETURN_IF_ERROR(base::json::Encode(list, &v));
  // Replaced through a temporary sibling: a crash while writing leaves the old file whole.
  return base::WriteFileAtomic(base::paths::Join({dir, std::string(name)}),
                               base::json::WriteIndent(v) + "\n",
                               {.mode = 0644, .mkdir_mode = 0755});
}

class FileTemplateStore final : public TemplateStore {
 public:
  FileTemplateStore(std::string dir, TemplateStoreOptions opts)
      : dir_(std::move(dir)),
        clock_(opts.clock ? std::move(opts.clock) : Clock([] { return base::Time::Now(); })),
        random_(std::move(opts.random)),
        seed_paths_(opts.seed_paths ? std::move(*opts.seed_paths) : DefaultTaskTemplateSeedPaths()),
        import_locked_(opts.import_locked) {}

  base::Result<std::vector<StageTemplate>> ListStageTemplates() override {
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(std::vector<StageTemplate> list, ReadStagesLocked());
    SortByName(&list);
    return list;
  }

  base::Result<std::vector<TaskTemplate>> ListTaskTemplates() override {
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(std::vector<TaskTemplate> list, ReadTasksLocked());
    SortByName(&list);
    return list;
  }

  base::Result<TaskTemplate> GetTaskTemplate(std::string_view id) override {
    const std::string want = base::Trimmed(id);
    if (want.empty()) return base::Unexpected(base::NewError("task template id required"));
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(const std::vector<TaskTemplate>* list, TasksLocked());
    // Of several with the id, the first in the listing's order.
    const TaskTemplate* found = nullptr;
    for (const TaskTemplate& t : *list) {
      if (t.id == want &&
          (found == nullptr || base::ToLower(t.name) < base::ToLower(found->name))) {
        found = &t;
      }
    }
    if (found == nullptr) return base::Unexpected(base::NewError("task template not found"));
    return *found;
  }

  base::Result<StageTemplate> SaveStageTemplate(const StageTemplate& in) override {
    auto import_lock = ImportLock();
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(std::vector<StageTemplate> list, ReadStagesLocked());
    const base::Time now = clock_();
    StageTemplate t = in;
    NormalizeStage(&t);
    if (t.name.empty()) return base::Unexpected(base::NewError("stage template name required"));
    if (t.role != kRoleUser && t.role != kRoleAgent) {
      return base::Unexpected(base::NewError("invalid stage role"));
    }
    if (t.role == kRoleAgent && t.agent.empty()) {
      return base::Unexpected(base::NewError("agent stage requires agent"));
    }
    StampNew(&t.id, &t.created_at, &t.updated_at, "stage", now);
    Upsert(&list, t);
    VELNOR_RETURN_IF_ERROR(WriteList(dir_, kStageFile, list));
    return t;
  }

  base::Result<TaskTemplate> SaveTaskTemplate(const TaskTemplate& in) override {
    auto import_lock = ImportLock();
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(std::vector<TaskTemplate> list, ReadTasksLocked());
    const base::Time now = clock_();
    TaskTemplate t = in;
    NormalizeTaskTemplate(&t);
    if (t.name.empty()) return base::Unexpected(base::NewError("task template name required"));
    if (t.stages.empty()) return base::Unexpected(base::NewError("task template requires stages"));
    SortStagesByPosition(&t.stages);
    // As sent: a blank or padded role would become "user" below, but the first stage must say so.
    if (t.stages.front().snapshot.role != kRoleUser) {
      return base::Unexpected(base::NewError("first stage must be user"));
    }
    StampNew(&t.id, &t.created_at, &t.updated_at, "tmpl", now);
    for (size_t i = 0; i < t.stages.size(); ++i) {
      TaskTemplateStage& s = t.stages[i];
      if (s.id.empty()) s.id = NewID("tmpl_stage", random_, clock_);
      s.position = static_cast<int64_t>(i);
      NormalizeStage(&s.snapshot);
      if (s.snapshot.role == kRoleAgent && s.snapshot.agent.empty()) {
        return base::Unexpected(base::NewError("agent stage requires agent"));
      }
    }
    if (t.max_concurrency < 1) t.max_concurrency = 1;
    Upsert(&list, t);
    VELNOR_RETURN_IF_ERROR(WriteList(dir_, kTaskFile, list));
    return t;
  }

  base::Status DeleteStageTemplate(std::string_view id) override {
    return Delete(id, kStageFile, "stage template id required", "stage template not found",
                  [this] { return ReadStagesLocked(); });
  }

  base::Status DeleteTaskTemplate(std::string_view id) override {
    return Delete(id, kTaskFile, "task template id required", "task template not found",
                  [this] { return ReadTasksLocked(); });
  }

 private:
  // A new record gets an id and its creation time; every save stamps the update time, and a
  // record sent without a creation time gets one.
  void StampNew(std::string* id, base::Time* created, base::Time* updated, std::string_view prefix,
                const base::Time& now) const {
    if (id->empty()) {
      *id = NewID(prefix, random_, clock_);
      *created = now;
    }
    *updated = now;
    if (created->IsZero()) *created = now;
  }

  // Drops every template of the file with that id, under the lock.
  template <class Read>
  base::Status Delete(std::string_view id, std::string_view file, const char* required,
                      const char* not_found, Read read) {
    const std::string want = base::Trimmed(id);
    if (want.empty()) return base::Unexpected(base::NewError(required));
    auto import_lock = ImportLock();
    std::lock_guard lock(mu_);
    VELNOR_ASSIGN_OR_RETURN(auto list, read());
    if (std::erase_if(list, [&](const auto& t) { return t.id == want; }) == 0) {
      return base::Unexpected(base::NewError(not_found));
    }
    return WriteList(dir_, file, list);
  }

  template <class T>
  static void Upsert(std::vector<T>* list, const T& t) {
    auto it = std::find_if(list->begin(), list->end(), [&](const T& x) { return x.id == t.id; });
    if (it != list->end()) {
      *it = t;
    } else {
      list->push_back(t);
    }
  }

  // A list file as last parsed, with the identity the file had then.
  template <class T>
  struct Parsed {
    bool valid = false;
    base::FileInfo info;
    std::vector<T> list;
  };

  // The file's templates, parsed again only when the file changed: its device, inode, size or
  // modification time differ from the last reading (a replacement, ours or an editor's, is a new
  // inode). A file modified in the last seconds is not kept, so that a second change within one
  // tick of the file system's clock, which may leave all four as they were, is still seen.
  template <class T, class Load>
  base::Result<const std::vector<T>*> CachedLocked(Parsed<T>* parsed, std::string_view name,
                                                   Load load) {
    auto info = base::Stat(base::paths::Join({dir_, std::string(name)}));
    if (info && parsed->valid && info->dev == parsed->info.dev && info->ino == parsed->info.ino &&
        info->size == parsed->info.size && info->mtime_ns == parsed->info.mtime_ns) {
      return &parsed->list;
    }
    parsed->valid = false;
    VELNOR_ASSIGN_OR_RETURN(parsed->list, load());
    constexpr int64_t kSettledNs = 2'000'000'000;
    if (info && base::Time::Now().UnixNanos() - info->mtime_ns >= kSettledNs) {
      parsed->valid = true;
      parsed->info = *info;
    }
    return &parsed->list;
  }

  base::Result<const std::vector<StageTemplate>*> StagesLocked() {
    return CachedLocked(&stages_, kStageFile, [this] { return LoadStagesLocked(); });
  }
  base::Result<const std::vector<TaskTemplate>*> TasksLocked() {
    return CachedLocked(&tasks_, kTaskFile, [this] { return LoadTasksLocked(); });
  }
  base::Result<std::vector<StageTemplate>> ReadStagesLocked() {
    VELNOR_ASSIGN_OR_RETURN(const std::vector<StageTemplate>* list, StagesLocked());
    return *list;
  }
  base::Result<std::vector<TaskTemplate>> ReadTasksLocked() {
    VELNOR_ASSIGN_OR_RETURN(const std::vector<TaskTemplate>* list, TasksLocked());
    return *list;
  }

  base::Result<std::vector<StageTemplate>> LoadStagesLocked() {
    auto data = base::ReadFile(base::paths::Join({dir_, std::string(kStageFile)}));
    if (!data) {
      if (base::IsNotExist(data.error())) return std::vector<StageTemplate>();
      return base::Unexpected(data.error());
    }
    return ParseList<StageTemplate>(*data);
  }

  base::Result<std::vector<TaskTemplate>> LoadTasksLocked() {
    auto data = base::ReadFile(base::paths::Join({dir_, std::string(kTaskFile)}));
    if (data) return ParseList<TaskTemplate>(*data);
    if (!base::IsNotExist(data.error())) return base::Unexpected(data.error());
    // Only a missing file is seeded; an empty one stays the user's empty list.
    VELNOR_ASSIGN_OR_RETURN(std::vector<TaskTemplate> seeded, ReadSeed());
    if (!seeded.empty()) VELNOR_RETURN_IF_ERROR(WriteList(dir_, kTaskFile, seeded));
    return seeded;
  }

  // The first default file that exists; its templates are taken as they are.
  base::Result<std::vector<TaskTemplate>> ReadSeed() const {
    for (const std::string& path : seed_paths_) {
      auto data = base::ReadFile(path);
      if (!data) {
        if (base::IsNotExist(data.error())) continue;
        return base::Unexpected(data.error());
      }
      return ParseList<TaskTemplate>(*data);
    }
    return std::vector<TaskTemplate>();
  }

  // Held shared around a change, before mu_, when the store is the state directory's.
  std::shared_lock<std::shared_mutex> ImportLock() const {
    return import_locked_ ? std::shared_lock(base::StateImportLock())
                          : std::shared_lock<std::shared_mutex>();
  }

  const std::string dir_;
  const Clock clock_;
  const RandomSource random_;
  const std::vector<std::string> seed_paths_;
  const bool import_locked_;
  std::mutex mu_;                 // every operation, from its read to its write
  Parsed<StageTemplate> stages_;  // under mu_
  Parsed<TaskTemplate> tasks_;    // under mu_
};

// The form in which two versions of a template are the same unless more than the concurrency
// limit, the times, white space or the spacing of positions changed.
TaskTemplate Comparable(TaskTemplate t) {
  NormalizeTaskTemplate(&t);
  SortStagesByPosition(&t.stages);
  for (size_t i = 0; i < t.stages.size(); ++i) {
    TaskTemplateStage& s = t.stages[i];
    s.position = static_cast<int64_t>(i);
    NormalizeStage(&s.snapshot);
    s.snapshot.created_at = base::Time();
    s.snapshot.updated_at = base::Time();
  }
  t.created_at = base::Time();
  t.updated_at = base::Time();
  t.max_concurrency = 0;
  return t;
}

}  // namespace

std::vector<std::string> DefaultTaskTemplateSeedPaths() {
  std::vector<std::string> candidates;
  if (auto exe = platform::ExecutablePath(); exe) {
    const std::string dir = base::paths::Dir(*exe);
    candidates.push_back(base::paths::Join({dir, std::string(kTaskFile)}));
    candidates.push_back(
        base::paths::Join({base::paths::Dir(dir), "share", "velnor", std::string(kTaskFile)}));
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    candidates.push_back(base::paths::Join({cwd, std::string(kTaskFile)}));
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    std::string p = base::Trimmed(c);
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::unique_ptr<TemplateStore>> NewTemplateStore(TemplateStoreOptions opts) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, config::VelnorConfigDir());
  return NewTemplateStoreAt(std::move(dir), std::move(opts));
}

std::unique_ptr<TemplateStore> NewTemplateStoreAt(std::string dir, TemplateStoreOptions opts) {
  return std::make_unique<FileTemplateStore>(std::move(dir), std::move(opts));
}

UnfinishedTaskCounter CountUnfinishedInRoots(
    RootProvider* provider,
    std::function<base::Result<TaskStore*>(const base::Context&, const std::string& root_id)>
        store_of) {
  return [provider, store_of = std::move(store_of)](
             const base::Context& ctx, std::string_view template_id) -> base::Result<int64_t> {
    if (provider == nullptr) return 0;
    int64_t total = 0;
    for (const fs::RootInfo& root : provider->ListRoots()) {
      if (base::TrimSpace(root.id).empty()) continue;
      VELNOR_ASSIGN_OR_RETURN(TaskStore * store, store_of(ctx, root.id));
      VELNOR_ASSIGN_OR_RETURN(int64_t n, store->CountUnfinishedTasksByTemplate(ctx, template_id));
      total += n;
    }
    return total;
  };
}

base::Result<TaskTemplate> SaveTaskTemplateChecked(const base::Context& ctx, TemplateStore* store,
                                                   const UnfinishedTaskCounter& count,
                                                   const TaskTemplate& t) {
  if (store == nullptr) return base::Unexpected(kErrNoTemplateStore);
  const std::string id = base::Trimmed(t.id);
  if (!id.empty()) {
    // A template the store does not know is new: nothing runs from it yet.
    if (auto stored = store->GetTaskTemplate(id); stored && Comparable(*stored) != Comparable(t)) {
      VELNOR_ASSIGN_OR_RETURN(int64_t unfinished, count(ctx, id));
      if (unfinished > 0) {
        return base::Unexpected(
            base::NewError("该模板存在在途任务，编辑前请先完成、取消或删除相关任务"));
      }
    }
  }
  return store->SaveTaskTemplate(t);
}

base::Status DeleteTaskTemplateChecked(const base::Context& ctx, TemplateStore* store,
                                       const UnfinishedTaskCounter& count, std::string_view id) {
  if (store == nullptr) return base::Unexpected(kErrNoTemplateStore);
  VELNOR_ASSIGN_OR_RETURN(int64_t unfinished, count(ctx, base::Trimmed(id)));
  if (unfinished > 0) {
    return base::Unexpected(
        base::NewError("该模板存在在途任务，删除前请先完成、取消或删除相关任务"));
  }
  return store->DeleteTaskTemplate(id);
}

}  // namespace velnor::kanban
