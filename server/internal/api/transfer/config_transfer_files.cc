// The reading and path rules that export and import share, and the staged writer of an import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/api/transfer/internal/config_transfer.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

base::Error NotRegularOrTooLarge() {
  return base::NewError("configuration file is not a regular file or exceeds 32 MB");
}

// Whether rel (from paths::Rel) climbs out of its base.
bool Climbs(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// ---- the import journal ----
//
// An import replaces a dozen files in several directories; a crash (or kill -9) at any moment
// must leave all of them as they were or all of them new. Before the first destination changes,
// the journal (".velnor-import-journal.json" in the state directory, written and synced whole)
// names every destination and where its old content is kept: a hard link to the old file (a
// copy where links are refused) beside it. The destinations are then replaced one by one. When
// the import's last step has succeeded, the journal is marked done (the new files stand), the
// kept copies go and the journal goes. At start, RecoverTransferImport reads a journal left
// behind: one not done puts every destination back, one done only clears the kept copies.
// Every step of the recovery may be repeated after another crash.

constexpr std::string_view kJournalName = ".velnor-import-journal.json";
constexpr std::string_view kApplying = "applying";
constexpr std::string_view kDone = "done";

struct JournalEntry {
  std::string path;
  bool existed = false;
  std::string kept;  // the old content's link or copy; empty when the destination was new
};

struct Journal {
  std::string state = std::string(kApplying);
  std::vector<JournalEntry> entries;
};

std::string JournalPath(std::string_view state_dir) {
  return paths::Join({state_dir, std::string(kJournalName)});
}

// Paths inside the state directory are written relative to it, the others as they are.
std::string Stored(const std::string& state_dir, const std::string& path) {
  if (path.empty()) return path;
  auto rel = paths::Rel(state_dir, path);
  return rel && !Climbs(*rel) && *rel != "." ? paths::ToSlash(*rel) : path;
}

std::string Loaded(const std::string& state_dir, const std::string& stored) {
  if (stored.empty() || paths::IsAbs(stored)) return stored;
  return paths::Join({state_dir, paths::FromSlash(stored)});
}

base::Status WriteJournal(const std::string& path, const Journal& j) {
  const std::string state_dir = paths::Dir(path);
  json::array entries;
  for (const JournalEntry& e : j.entries) {
    entries.push_back(json::object{{"path", Stored(state_dir, e.path)},
                                   {"existed", e.existed},
                                   {"kept", Stored(state_dir, e.kept)}});
  }
  const json::object doc{{"state", j.state}, {"entries", std::move(entries)}};
  return base::WriteFileAtomic(path, base::json::Write(doc) + "\n", {.mode = 0600});
}

base::Result<Journal> ReadJournal(const std::string& path) {
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  VELNOR_ASSIGN_OR_RETURN(json::object doc, base::json::ParseObject(data));
  Journal j;
  VELNOR_RETURN_IF_ERROR(base::json::Get(doc, "state", &j.state));
  const json::array* entries = base::json::GetArray(doc, "entries");
  if (entries == nullptr) return base::Unexpected(base::NewError("import journal without entries"));
  for (const json::value& v : *entries) {
    if (!v.is_object()) return base::Unexpected(base::NewError("invalid import journal entry"));
    JournalEntry e;
    VELNOR_RETURN_IF_ERROR(base::json::Get(v.get_object(), "path", &e.path));
    VELNOR_RETURN_IF_ERROR(base::json::Get(v.get_object(), "existed", &e.existed));
    VELNOR_RETURN_IF_ERROR(base::json::Get(v.get_object(), "kept", &e.kept));
    e.path = Loaded(paths::Dir(path), e.path);
    e.kept = Loaded(paths::Dir(path), e.kept);
    // Only names this writer gives are ever moved back over a destination.
    if (e.path.empty() ||
        (!e.kept.empty() && (paths::Dir(e.kept) != paths::Dir(e.path) ||
                             !paths::Base(e.kept).starts_with(".velnor-import-")))) {
      return base::Unexpected(base::NewError("invalid import journal entry"));
    }
    j.entries.push_back(std::move(e));
  }
  return j;
}

// Makes the directory's entries (a rename, a link, a removal) durable.
base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathErr("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Unexpected(base::PathErr("sync", dir, err));
  return {};
}

base::Status RemoveIfPresent(const std::string& path) {
  auto st = base::RemoveFile(path);
  if (!st && !base::IsNotExist(st.error())) return st;
  return {};
}

// Keeps the destination's current content under kept: a hard link (same file, same mode) when
// the destination is only ever replaced by a rename, else (or where the file system refuses
// links) a synced copy with its mode.
base::Status KeepOld(const std::string& dest, const std::string& kept, mode_t mode,
                     std::string_view data, bool replaced_by_rename) {
  if (!replaced_by_rename) return base::WriteFileAtomic(kept, data, {.mode = mode});
  if (::link(dest.c_str(), kept.c_str()) == 0) return {};
  if (errno == EEXIST) VELNOR_RETURN_IF_ERROR(RemoveIfPresent(kept));
  if (::link(dest.c_str(), kept.c_str()) == 0) return {};
  return base::WriteFileAtomic(kept, data, {.mode = mode});
}

// The temporary sibling of a kept copy that a crash cut short: its name is the import's own, so
// whatever its age it is no other writer's.
void RemoveKeptTemp(const JournalEntry& e) {
  if (e.kept.empty()) return;
  base::RemoveStaleTempFiles(paths::Dir(e.kept), paths::Base(e.kept) + ".tmp-",
                             std::chrono::seconds(0));
}

// Every destination back as the journal found it, newest first; repeatable. Errors are joined.
base::Error PutBack(const Journal& j) {
  std::vector<base::Error> errs;
  std::set<std::string> dirs;
  for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
    const JournalEntry& e = *it;
    dirs.insert(paths::Dir(e.path));
    RemoveKeptTemp(e);
    if (!e.existed) {
      if (auto st = RemoveIfPresent(e.path); !st) errs.push_back(st.error());
      continue;
    }
    // A kept copy already moved back (an earlier, interrupted recovery) is gone: nothing to do.
    auto present = base::Exists(e.kept);
    if (!present || !*present) continue;
    if (auto st = base::Rename(e.kept, e.path); !st) {
      errs.push_back(st.error());
      continue;
    }
    // A link to the very file the destination still is: rename left both names.
    if (auto st = RemoveIfPresent(e.kept); !st) errs.push_back(st.error());
  }
  for (const std::string& d : dirs) {
    if (auto st = SyncDir(d); !st && !base::IsNotExist(st.error())) errs.push_back(st.error());
  }
  return base::Join(errs);
}

// The kept copies and then the journal removed: the new files stand.
base::Error ClearKept(const Journal& j, const std::string& journal_path) {
  std::vector<base::Error> errs;
  for (const JournalEntry& e : j.entries) {
    if (e.kept.empty()) continue;
    RemoveKeptTemp(e);
    if (auto st = RemoveIfPresent(e.kept); !st) errs.push_back(st.error());
    // A copy whose write a crash cut short left its temporary sibling, under a name no later
    // write takes again. No write of this import runs any more, whatever the file's age.
    base::RemoveStaleTempFiles(paths::Dir(e.kept), paths::Base(e.kept) + ".tmp-",
                               std::chrono::seconds(0));
  }
  if (auto st = RemoveIfPresent(journal_path); !st) errs.push_back(st.error());
  if (auto st = SyncDir(paths::Dir(journal_path)); !st) errs.push_back(st.error());
  return base::Join(errs);
}

base::Error Undo(const Journal& j, const std::string& journal_path) {
  base::Error err = PutBack(j);
  if (err) return err;  // the journal stays: the next start tries again
  return ClearKept(j, journal_path);
}

}  // namespace

const std::vector<std::string>& TransferCategories() {
  static const std::vector<std::string> keys = {
      "agent_preferences", "behavior",  "nodes",          "prompts",
      "templates",         "providers", "api_keys",       "agent_backups",
      "custom_agents",     "projects",  "relay_services", "quillet"};
  return keys;
}

bool IsTransferCategory(std::string_view key) {
  const auto& keys = TransferCategories();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool IsKeyLikeEnvName(std::string_view name) {
  const std::string upper = base::ToUpperASCII(name);
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string_view>& PreferenceCategoryKeys(std::string_view category) {
  static const std::vector<std::string_view> agent_prefs = {"agent_pinned_models", "agents",
                                                            "last_agent"};
  static const std::vector<std::string_view> behavior = {
      "idle_session_resource_release_hours", "new_project_meta_location", "session_naming"};
  static const std::vector<std::string_view> nodes = {"launcher_nodes"};
  static const std::vector<std::string_view> none;
  if (category == "agent_preferences") return agent_prefs;
  if (category == "behavior") return behavior;
  if (category == "nodes") return nodes;
  return none;
}

bool IsKeyLikeEnvLine(std::string_view line) {
  const size_t eq = line.find('=');
  return IsKeyLikeEnvName(line.substr(0, eq == std::string_view::npos ? line.size() : eq));
}

void DropKeyLikeAgentEnv(json::value& doc) {
  json::object* o = doc.if_object();
  json::value* agents = o != nullptr ? o->if_contains("agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) return;
  for (json::value& a : agents->get_array()) {
    json::value* env = a.is_object() ? a.get_object().if_contains("env") : nullptr;
    if (env == nullptr || !env->is_object()) continue;
    json::object kept;
    for (const auto& member : env->get_object()) {
      if (!IsKeyLikeEnvName(member.key())) kept.emplace(member.key(), member.value());
    }
    *env = std::move(kept);
  }
}

json::value LocalServiceJson(std::string_view slug, std::string_view name,
                             std::string_view local_url, bool enabled) {
  return json::object{
      {"slug", slug}, {"name", name}, {"local_url", local_url}, {"enabled", enabled}};
}

json::value ConfigArchiveJson(const ConfigArchive& a) {
  json::object sections;
  for (const auto& [key, value] : a.sections) {
    sections[key] = value.present() ? value.get() : json::value();
  }
  json::object o{{"format", a.format},
                 {"version", a.version},
                 {"created_at", a.created_at},
                 {"platform", a.platform},
                 {"sections", std::move(sections)}};
  if (a.browser.present()) o["browser"] = a.browser.get();
  return o;
}

std::string EncodeConfigArchive(const ConfigArchive& a) {
  return base::json::Write(ConfigArchiveJson(a));
}

base::Result<base::json::Value> ParseTransfer(std::string_view bytes) {
  if (base::TrimSpace(bytes) == "null") {
    return base::Unexpected(base::NewError("null configuration is not allowed"));
  }
  auto whole = base::json::Parse(bytes, {.allow_invalid_utf8 = true});
  if (whole) return base::json::Value(std::move(*whole));
  // A document whose first value reads alone has something after that value.
  if (base::json::Parse(bytes, {.allow_invalid_utf8 = true, .first_value_only = true})) {
    return base::Unexpected(base::NewError("invalid trailing configuration data"));
  }
  return base::Unexpected(whole.error());
}

base::Status CheckTransferKeys(const base::json::Value& v, std::string_view what,
                               std::initializer_list<std::string_view> keys) {
  const json::object* o = v.object();
  if (o == nullptr) {
    return base::Unexpected(base::json::TypeError(v.present() ? v.get() : json::value(), "", what));
  }
  for (const auto& member : *o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(member.key())) == keys.end()) {
      return base::Unexpected(
          base::NewError("json: unknown field " + base::json::QuoteString(member.key())));
    }
  }
  return {};
}

base::Result<std::string> ReadTransferBytes(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathErr("open", p, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", p, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kTransferFileLimit) {
    return base::Unexpected(NotRegularOrTooLarge());
  }
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFd(fd, p, kTransferFileLimit + 1));
  if (data.size() > kTransferFileLimit) {
    return base::Unexpected(base::NewError("configuration file exceeds 32 MB"));
  }
  return data;
}

base::Result<std::optional<base::json::Value>> ReadTransferJSON(std::string_view path) {
  auto data = ReadTransferBytes(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<base::json::Value>();
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(*data, {.allow_invalid_utf8 = true}));
  return std::optional<base::json::Value>(base::json::Value(std::move(v)));
}

bool ValidTransferSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool ValidTransferBackupPath(std::string_view id, std::string_view backup_path) {
  if (!ValidTransferSegment(id)) return false;
  const size_t slash = backup_path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = backup_path.substr(0, slash);
  const std::string_view second = backup_path.substr(slash + 1);
  return first == id && second.find('/') == std::string_view::npos && ValidTransferSegment(second);
}

base::Status CheckTransferPath(std::string_view base, std::string_view target) {
  const base::Error invalid = base::NewError("invalid configuration destination");
  auto rel = paths::Rel(base, target);
  if (!rel || Climbs(*rel)) return base::Unexpected(invalid);
  std::vector<std::string> steps = {std::string(base)};
  if (*rel != ".") {
    std::string cur(base);
    for (std::string_view part : base::Split(*rel, "/")) {
      cur = paths::Join({cur, part});
      steps.push_back(cur);
    }
  }
  for (const std::string& step : steps) {
    auto info = base::Lstat(step);
    if (!info) {
      if (base::IsNotExist(info.error())) continue;
      return base::Unexpected(info.error());
    }
    if (info->is_symlink) {
      return base::Unexpected(base::NewError("configuration destination must not be a symlink"));
    }
  }
  return {};
}

base::Status AtomicTransferWrite(std::string_view path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, {.mode = mode & 0777, .mkdir_mode = 0700});
}

StagedTransfer::StagedTransfer(std::string journal_path) : journal_path_(std::move(journal_path)) {}

StagedTransfer::StagedTransfer(StagedTransfer&& other) noexcept
    : journal_path_(std::exchange(other.journal_path_, std::string())) {}

StagedTransfer::~StagedTransfer() {
  // Neither committed nor rolled back: the import did not finish, so it is not kept.
  if (!journal_path_.empty()) {
    if (auto st = Rollback(); !st) base::Logf("[config] import.rollback.error err=%v", st.error());
  }
}

base::Status StagedTransfer::Rollback() {
  if (journal_path_.empty()) return {};
  const std::string path = std::exchange(journal_path_, std::string());
  VELNOR_ASSIGN_OR_RETURN(Journal j, ReadJournal(path));
  if (base::Error err = Undo(j, path)) return base::Unexpected(err);
  return {};
}

base::Status StagedTransfer::Commit() {
  if (journal_path_.empty()) return {};
  auto j = ReadJournal(journal_path_);
  if (!j) return base::Unexpected(j.error());
  j->state = std::string(kDone);
  VELNOR_RETURN_IF_ERROR(WriteJournal(journal_path_, *j));
  const std::string path = std::exchange(journal_path_, std::string());
  // The import stands from here on; what is left to clear, the next start clears.
  if (base::Error err = ClearKept(*j, path)) {
    base::Logf("[config] import.clear.error err=%v", err);
  }
  return {};
}

base::Status RecoverTransferImport(std::string_view state_dir) {
  const std::string path = JournalPath(state_dir);
  // A journal whose own write was cut short never stood: nothing had changed yet. At start no
  // import runs, so its temporary file is a dead writer's whatever its age.
  base::RemoveStaleTempFiles(state_dir, std::string(kJournalName) + ".tmp-",
                             std::chrono::seconds(0));
  auto present = base::Exists(path);
  if (!present) return base::Unexpected(present.error());
  if (!*present) return {};
  VELNOR_ASSIGN_OR_RETURN(Journal j, ReadJournal(path));
  const bool done = j.state == kDone;
  base::Logf("[config] import.recover state=%s files=%d", j.state,
             static_cast<int64_t>(j.entries.size()));
  base::Error err = done ? ClearKept(j, path) : Undo(j, path);
  if (err) return base::Unexpected(base::Errorf("recover configuration import: %w", err));
  return {};
}

base::Result<StagedTransfer> WriteTransferFiles(std::string_view state_dir,
                                                const std::map<std::string, std::string>& files,
                                                const TransferWriteHooks* hooks,
                                                const std::vector<std::string>& also_kept) {
  // The map keeps the destinations in byte order; the rollback walks them back.
  std::map<std::string, const std::string*> dests;
  for (const auto& [dest, data] : files) dests[dest] = &data;
  for (const std::string& p : also_kept) dests.emplace(p, nullptr);
  if (dests.empty()) return StagedTransfer("");

  const std::string journal_path = JournalPath(state_dir);
  // A journal left by an import that could not be put back blocks the next one.
  if (auto there = base::Exists(journal_path); !there || *there) {
    return base::Unexpected(base::NewError("an earlier configuration import is unfinished"));
  }
  Journal j;
  std::map<std::string, std::pair<std::string, mode_t>> old;  // destination: content, mode
  const std::string token = base::RandomHex(8);
  size_t n = 0;
  for (const auto& [dest, data] : dests) {
    std::string base(state_dir);
    if (auto rel = paths::Rel(state_dir, dest); rel && Climbs(*rel)) base = paths::Dir(dest);
    VELNOR_RETURN_IF_ERROR(CheckTransferPath(base, dest));
    JournalEntry e{.path = dest};
    auto current = base::ReadFile(dest);
    if (current) {
      VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(dest));
      e.existed = true;
      e.kept = paths::Join({paths::Dir(dest), ".velnor-import-" + token + "-" +
                                                  std::to_string(++n) + "-" + paths::Base(dest)});
      old[dest] = {std::move(*current), info.mode & 0777};
    } else if (!base::IsNotExist(current.error())) {
      return base::Unexpected(current.error());
    }
    j.entries.push_back(std::move(e));
  }

  // The journal first, then the kept copies, then the destinations: at every moment a restart
  // finds what it needs to put everything back.
  VELNOR_RETURN_IF_ERROR(WriteJournal(journal_path, j));
  StagedTransfer staged(journal_path);
  auto fail = [&](const base::Error& err) -> base::Result<StagedTransfer> {
    base::Status undo = staged.Rollback();
    return base::Unexpected(undo ? err : base::Join(err, undo.error()));
  };
  std::set<std::string> dirs;
  for (const JournalEntry& e : j.entries) {
    if (!e.existed) continue;
    const auto& [data, mode] = old.at(e.path);
    // A file its owner writes may be written in place: it gets a copy of its own.
    const bool ours = dests.at(e.path) != nullptr;
    if (auto st = KeepOld(e.path, e.kept, mode, data, ours); !st) return fail(st.error());
    dirs.insert(paths::Dir(e.path));
  }
  for (const std::string& d : dirs) {
    if (auto st = SyncDir(d); !st) return fail(st.error());
  }
  for (const auto& [dest, data] : dests) {
    if (data == nullptr) continue;  // kept only: its owner writes it
    base::Status st =
        hooks != nullptr && hooks->before_write ? hooks->before_write(dest) : base::Status();
    if (st) st = AtomicTransferWrite(dest, *data, 0600);
    if (!st) return fail(st.error());
  }
  return staged;
}

std::mutex& TransferMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace velnor::api
