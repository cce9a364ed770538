// The session index database: where it lives, opening and migrating it, the fallback database in
// the state directory and the link file that remembers it, and the mapping of a row.
#include <exception>
#include <optional>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/numbers.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/procinfo.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/list_index.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;
using internal::Value;

namespace internal {

const char* const kSessionColumns =
    "key, type, parent_session_key, parent_tool_call_id, source, task_id, model, shell, "
    "plan_mode, name, related_files_json, related_worktree_json, "
    "last_context_window_total_tokens, last_context_window_model_context_window, pinned_at, "
    "created_at, updated_at, closed_at, history_revision";

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

base::Result<std::string> UserDataSessionDBFile(const config::Environment& env,
                                                std::string_view root_id) {
  VELNOR_ASSIGN_OR_RETURN(std::string state_dir, env.StateDir());
  std::string id(base::TrimSpace(root_id));
  if (id.empty()) id = "default";
  return base::paths::Join({state_dir, EscapePathSegment(id), std::string(kFallbackDBName)});
}

bool IsFallbackDBPath(const config::Environment& env, std::string_view path) {
  auto state_dir = env.StateDir();
  if (!state_dir || !base::paths::IsAbs(path)) return false;
  const std::string clean = base::paths::Clean(path);
  if (base::paths::Base(clean) != kFallbackDBName) return false;
  const std::string dir = base::paths::Dir(clean);
  // One directory level below the state directory, no more and no less.
  return dir != base::paths::Clean(*state_dir) &&
         base::paths::Dir(dir) == base::paths::Clean(*state_dir);
}

base::Result<std::optional<std::string>> ReadSessionDBLink(const fs::RootInfo& root) {
  VELNOR_ASSIGN_OR_RETURN(const std::string link_path, root.ResolveMetaPath(kRootDBLinkFile));
  auto data = ReadMetaFileRaw(root, kRootDBLinkFile);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<std::string>();
    return base::Unexpected(data.error());
  }
  std::string target(base::TrimSpace(*data));
  if (target.empty()) {
    return base::Unexpected(base::Errorf("empty session db link: %s", link_path));
  }
  if (!base::paths::IsAbs(target)) {
    return base::Unexpected(base::Errorf("session db link must be absolute: %s", link_path));
  }
  return std::optional<std::string>(std::move(target));
}

base::Status WriteSessionDBLink(const fs::RootInfo& root, std::string_view target) {
  std::string t(base::TrimSpace(target));
  if (t.empty()) return base::Unexpected(base::NewError("session db link target required"));
  if (!base::paths::IsAbs(t)) {
    return base::Unexpected(base::NewError("session db link target must be absolute"));
  }
  // The replacing rename never writes through a link at the file itself; the directories on the
  // way are checked here.
  VELNOR_RETURN_IF_ERROR(CheckMetaFileNotLink(root, kRootDBLinkFile));
  VELNOR_ASSIGN_OR_RETURN(const std::string link_path, root.ResolveMetaPath(kRootDBLinkFile));
  return base::WriteFileAtomic(link_path, t + "\n", {.mode = fs::kMetaFileMode});
}

namespace {

// Schema steps in order. The first two must succeed; a later step that fails only because its
// column exists already is skipped, which is how an older database gains the columns it lacks.
constexpr const char* kSchemaSteps[] = {
    "CREATE TABLE IF NOT EXISTS sessions ("
    "key TEXT PRIMARY KEY, "
    "type TEXT NOT NULL, "
    "parent_session_key TEXT NOT NULL DEFAULT '', "
    "parent_tool_call_id TEXT NOT NULL DEFAULT '', "
    "source TEXT NOT NULL DEFAULT '', "
    "task_id TEXT NOT NULL DEFAULT '', "
    "model TEXT NOT NULL DEFAULT '', "
    "shell TEXT NOT NULL DEFAULT '', "
    "plan_mode INTEGER NOT NULL DEFAULT 0, "
    "name TEXT NOT NULL, "
    "related_files_json TEXT NOT NULL, "
    "related_worktree_json TEXT NOT NULL DEFAULT '', "
    "last_context_window_total_tokens INTEGER NOT NULL DEFAULT 0, "
    "last_context_window_model_context_window INTEGER NOT NULL DEFAULT 0, "
    "pinned_at TEXT, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "closed_at TEXT)",
    "CREATE TABLE IF NOT EXISTS session_agent_bindings ("
    "session_key TEXT NOT NULL, "
    "agent TEXT NOT NULL, "
    "agent_session_id TEXT NOT NULL, "
    "agent_ctx_seq INTEGER NOT NULL DEFAULT 0, "
    "external_source_path TEXT NOT NULL DEFAULT '', "
    "external_source_offset INTEGER NOT NULL DEFAULT 0, "
    "external_source_mtime_ns INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (session_key, agent))",
    "ALTER TABLE sessions ADD COLUMN model TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN shell TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN plan_mode INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS session_edit_journal ("
    "session_key TEXT PRIMARY KEY, history BLOB, auxiliary BLOB)",
    "ALTER TABLE sessions ADD COLUMN history_revision INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN parent_session_key TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN parent_tool_call_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN source TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN task_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN related_worktree_json TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN last_context_window_total_tokens INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN last_context_window_model_context_window INTEGER NOT NULL "
    "DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN pinned_at TEXT",
    "ALTER TABLE session_agent_bindings ADD COLUMN external_source_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE session_agent_bindings ADD COLUMN external_source_offset INTEGER NOT NULL "
    "DEFAULT 0",
    "ALTER TABLE session_agent_bindings ADD COLUMN external_source_mtime_ns INTEGER NOT NULL "
    "DEFAULT 0",
    // Sessions still being filled (a fork copying its history), with the process that fills
    // them. Older versions of the store ignore the table and keep such a session as it is.
    "CREATE TABLE IF NOT EXISTS session_unfinished ("
    "session_key TEXT PRIMARY KEY, owner TEXT NOT NULL)",
    // Indexes for the lists, newest first. Descending keys keep rows of equal times in insertion
    // order, as the sort of an unindexed scan gave them, so adding them changes no list. Older
    // versions of the store simply maintain them too.
    "CREATE INDEX IF NOT EXISTS sessions_by_updated ON sessions (updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS sessions_by_parent_updated "
    "ON sessions (parent_session_key, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS sessions_by_parent_pinned "
    "ON sessions (parent_session_key, pinned_at DESC, updated_at DESC) "
    "WHERE pinned_at IS NOT NULL AND pinned_at != ''",
};

base::Status Migrate(Db* db) {
  // One transaction for the whole sequence: a second process opening the same file waits for it
  // rather than seeing half a schema, and a failed step leaves the file as it was.
  VELNOR_RETURN_IF_ERROR(db->Begin(/*immediate=*/true));
  internal::Tx tx(db);
  int step = 0;
  for (const char* sql : kSchemaSteps) {
    auto st = db->Exec(sql);
    if (!st && (step < 2 || !sqlite::IsDuplicateColumnError(st.error()))) return st;
    ++step;
  }
  return tx.Commit();
}

}  // namespace

base::Result<std::unique_ptr<Db>> OpenSessionMetaDB(const std::string& path, int busy_timeout_ms) {
  std::unique_ptr<Db> db;
  try {
    VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(path), fs::kMetaDirMode));
    VELNOR_ASSIGN_OR_RETURN(db, Db::Open(path, busy_timeout_ms));
    db->CountRowChangesOf("sessions");
    auto st = Migrate(db.get());
    // A file this process may only read opens all the same, for reading: the store could not
    // write a single change to it.
    if (st && db->ReadOnly()) {
      st = base::Unexpected(base::Error(
          std::make_shared<SqliteError>(kSqliteReadOnly, "attempt to write a readonly database")));
    }
    if (!st) {
      (void)db->Close();
      return base::Unexpected(st.error());
    }
    return db;
  } catch (const std::exception& e) {
    if (db) (void)db->Close();
    return base::Unexpected(base::Errorf("sqlite init panic for %s: %v", path, e.what()));
  } catch (...) {
    if (db) (void)db->Close();
    return base::Unexpected(base::Errorf("sqlite init panic for %s: %v", path, "unknown failure"));
  }
}

bool FallbackWorthy(const base::Error& err) {
  const int code = SqliteCodeOf(err);
  return code != kSqliteBusy && code != kSqliteLocked;
}

void NormalizeSessionMeta(Session* s) {
  auto trim = [](std::string& v) { v = std::string(base::TrimSpace(v)); };
  for (auto& f : s->related_files) {
    trim(f.root_id);
    trim(f.repo_path);
    trim(f.repo_name);
    trim(f.repo_kind);
    trim(f.path);
    trim(f.head);
    trim(f.relation);
  }
  if (s->related_worktree) {
    auto& w = *s->related_worktree;
    trim(w.root_id);
    trim(w.path);
    trim(w.branch);
    trim(w.head);
    if (w.path.empty()) s->related_worktree.reset();
  }
  trim(s->parent_session_key);
  trim(s->parent_tool_call_id);
  trim(s->source);
}

base::Result<std::vector<Value>> SessionMetaUpsertArgs(const Session* s) {
  if (s == nullptr) return base::Unexpected(base::NewError("session required"));
  VELNOR_ASSIGN_OR_RETURN(std::string files,
                          base::json::EncodeText(s->related_files, {.escape_html = true}));
  std::string worktree;
  if (s->related_worktree && !base::TrimSpace(s->related_worktree->path).empty()) {
    VELNOR_ASSIGN_OR_RETURN(worktree,
                            base::json::EncodeText(*s->related_worktree, {.escape_html = true}));
  }
  auto opt_time = [](const std::optional<base::Time>& t) -> Value {
    if (!t) return nullptr;
    return TimeText(*t);
  };
  return std::vector<Value>{
      s->key,
      s->type,
      s->parent_session_key,
      s->parent_tool_call_id,
      s->source,
      s->task_id,
      s->model,
      s->shell,
      int64_t{s->plan_mode ? 1 : 0},
      s->name,
      std::move(files),
      worktree,
      s->last_context_window.total_tokens,
      s->last_context_window.model_context_window,
      opt_time(s->pinned_at),
      TimeText(s->created_at),
      TimeText(s->updated_at),
      opt_time(s->closed_at),
  };
}

base::Result<std::shared_ptr<Session>> ScanSessionMetaRow(const Stmt& row) {
  auto s = std::make_shared<Session>();
  s->key = row.Text(0);
  s->type = row.Text(1);
  s->parent_session_key = row.Text(2);
  s->parent_tool_call_id = row.Text(3);
  s->source = row.Text(4);
  s->task_id = row.Text(5);
  s->model = row.Text(6);
  s->shell = row.Text(7);
  s->plan_mode = row.Int(8) != 0;
  s->name = row.Text(9);
  std::string files_json = row.Text(10);
  std::string worktree_json = row.Text(11);
  s->last_context_window.total_tokens = row.Int(12);
  s->last_context_window.model_context_window = row.Int(13);
  std::optional<std::string> pinned = row.TextOrNull(14);
  std::string created = row.Text(15);
  std::string updated = row.Text(16);
  std::optional<std::string> closed = row.TextOrNull(17);
  s->history_revision = row.Int(18);

  // Unreadable JSON columns and times never fail a read: they give the defaults.
  if (!base::TrimSpace(files_json).empty()) {
    std::vector<RelatedFile> files;
    if (base::json::DecodeText(files_json, &files)) s->related_files = std::move(files);
  }
  if (!base::TrimSpace(worktree_json).empty()) {
    RelatedWorktree w;
    if (base::json::DecodeText(worktree_json, &w) && !base::TrimSpace(w.path).empty()) {
      s->related_worktree = std::move(w);
    }
  }
  if (auto t = base::ParseTime(created)) s->created_at = *t;
  if (auto t = base::ParseTime(updated)) {
    s->updated_at = *t;
  } else {
    s->updated_at = s->created_at;
  }
  auto opt_time = [](const std::optional<std::string>& text) -> std::optional<base::Time> {
    if (!text || base::TrimSpace(*text).empty()) return std::nullopt;
    auto t = base::ParseTime(*text);
    if (!t) return std::nullopt;
    return *t;
  };
  s->pinned_at = opt_time(pinned);
  s->closed_at = opt_time(closed);
  NormalizeSessionMeta(s.get());
  return s;
}

AgentBinding ScanAgentBinding(const Stmt& row) {
  return AgentBinding{
      .session_key = row.Text(0),
      .agent = row.Text(1),
      .agent_session_id = row.Text(2),
      .agent_ctx_seq = row.Int(3),
      .external_source_path = row.Text(4),
      .external_source_offset = row.Int(5),
      .external_source_mtime_ns = row.Int(6),
  };
}

std::string UnfinishedOwner() {
  const pid_t self = platform::SelfPid();
  auto p = platform::ReadProcess(self);
  return base::Sprintf("%d:%d", static_cast<int64_t>(self),
                       p ? static_cast<int64_t>(p->start_time) : int64_t{0});
}

bool UnfinishedOwnerEnded(std::string_view owner) {
  const size_t colon = owner.find(':');
  if (colon == std::string_view::npos) return true;
  const std::optional<int64_t> pid = base::ParseInt64(owner.substr(0, colon));
  const std::optional<int64_t> start = base::ParseInt64(owner.substr(colon + 1));
  if (!pid || !start || *pid <= 0) return true;
  auto p = platform::ReadProcess(static_cast<pid_t>(*pid));
  if (!p || !p->Live()) return true;
  // A start time of 0 means it could not be read when the mark was made: the id alone decides.
  return *start != 0 && static_cast<uint64_t>(*start) != p->start_time;
}

}  // namespace internal

// ---- Manager: the database handle ----

base::Result<Db*> Manager::EnsureSessionMetaDBLocked() {
  if (db_) return db_.get();
  VELNOR_RETURN_IF_ERROR(OpenSessionMetaDBLocked());
  RemoveUnfinishedSessionsLocked(db_.get());
  return db_.get();
}

void Manager::RemoveUnfinishedSessionsLocked(Db* db) {
  std::vector<std::pair<std::string, std::string>> marked;
  {
    auto rows = db->Query("SELECT session_key, owner FROM session_unfinished");
    if (!rows) {
      base::Logf("[session/store] unfinished sessions unreadable root=%s err=%v", root_.id,
                 rows.error());
      return;
    }
    while (true) {
      auto row = rows->Step();
      if (!row || !*row) break;
      marked.emplace_back(rows->Text(0), rows->Text(1));
    }
  }
  for (const auto& [key, owner] : marked) {
    // Another process sharing the index may be filling it right now; so may this one.
    if (unfinished_here_.contains(key) || !internal::UnfinishedOwnerEnded(owner)) continue;
    auto removed = DeleteSessionLocked(key);
    if (!removed && base::Is(removed.error(), kErrSessionNotFound)) {
      removed = db->Exec("DELETE FROM session_unfinished WHERE session_key = ?", {key});
    }
    if (removed) {
      base::Logf("[session/store] removed unfinished session root=%s session=%s owner=%s", root_.id,
                 key, owner);
    } else {
      base::Logf("[session/store] remove unfinished session failed root=%s session=%s err=%v",
                 root_.id, key, removed.error());
    }
  }
}

base::Status Manager::OpenSessionMetaDBLocked() {
  VELNOR_RETURN_IF_ERROR(root_.EnsureMetaDir());
  VELNOR_ASSIGN_OR_RETURN(const std::string root_db, root_.ResolveMetaPath(internal::kRootDBFile));
  const std::string link_path = root_db + ".link";
  const int busy_ms = static_cast<int>(busy_timeout_.count());

  VELNOR_ASSIGN_OR_RETURN(std::optional<std::string> link, internal::ReadSessionDBLink(root_));
  if (link) {
    // The link file lies in the project tree, where a cloned repository could plant one naming
    // any file; only a fallback location this store creates is honoured. That of any root, not
    // only this one's: the fallback keeps the name of the root id it was made for, and a root
    // that gets a new name keeps its link.
    if (internal::IsFallbackDBPath(env_, *link)) {
      VELNOR_ASSIGN_OR_RETURN(db_, internal::OpenSessionMetaDB(*link, busy_ms));
      return {};
    }
    auto state_dir = env_.StateDir();
    base::Logf(
        "[session/store] ignoring session db link root=%s link=%s target=%s err=%v", root_.id,
        link_path, *link,
        state_dir ? base::Errorf("not a fallback location in %s", *state_dir) : state_dir.error());
  }

  // The database file is opened by its path: refuse a link there before SQLite follows it.
  base::Error e1;
  if (auto checked = internal::CheckMetaFileNotLink(root_, internal::kRootDBFile); !checked) {
    e1 = checked.error();
  } else if (auto opened = internal::OpenSessionMetaDB(root_db, busy_ms); !opened) {
    e1 = opened.error();
  } else {
    db_ = std::move(*opened);
    // Kept open for as long as the store lives, maybe since before the root became a
    // repository: each write keeps the metadata out of its git.
    db_->OnCommit([root = root_] { root.KeepMetaOutOfGit(); });
    return {};
  }
  // Another process holding the database is reported as it is: falling back would hide the
  // root's sessions behind a new, empty database for good. Any other failure means the file
  // cannot serve as this root's index.
  if (!internal::FallbackWorthy(e1)) return base::Unexpected(e1);

  auto fallback = internal::UserDataSessionDBFile(env_, root_.id);
  if (!fallback) {
    return base::Unexpected(base::Errorf(
        "open legacy session db: %w; resolve fallback session db: %w", e1, fallback.error()));
  }
  auto fb = internal::OpenSessionMetaDB(*fallback, busy_ms);
  if (!fb) {
    return base::Unexpected(
        base::Errorf("open legacy session db: %w; open fallback session db: %w", e1, fb.error()));
  }
  auto written = internal::WriteSessionDBLink(root_, *fallback);
  if (!written) {
    (void)(*fb)->Close();
    return base::Unexpected(
        base::Errorf("open legacy session db: %w; write session db link: %w", e1, written.error()));
  }
  base::Logf("[session/store] sqlite fallback root=%s legacy=%s fallback=%s err=%v", root_.id,
             root_db, *fallback, e1);
  db_ = std::move(*fb);
  return {};
}

base::Result<SessionPtr> Manager::ChangeSessionLocked(std::string_view key,
                                                      const std::function<bool(Session&)>& change) {
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  Session next = *s;
  if (!change(next)) return s;
  return StoreSessionLocked(std::move(next));
}

base::Result<SessionPtr> Manager::StoreSessionLocked(Session next) {
  VELNOR_RETURN_IF_ERROR(UpsertSessionMetaLocked(&next));
  auto stored = std::make_shared<const Session>(std::move(next));
  CacheLocked(stored->key, stored);
  return stored;
}

base::Status Manager::UpsertSessionMetaLocked(Session* s) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  if (s == nullptr) return base::Unexpected(base::NewError("session required"));
  const internal::ListIndex::Pending pending = list_index_->Prepare(*db, s->key);
  VELNOR_RETURN_IF_ERROR(UpsertSessionRowLocked(db, s));
  list_index_->Commit(*db, pending,
                      internal::ListIndex::Row{.parent_session_key = s->parent_session_key,
                                               .updated_at = internal::TimeText(s->updated_at)});
  return {};
}

base::Status Manager::UpsertSessionRowLocked(Db* db, Session* s) {
  internal::NormalizeSessionMeta(s);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Value> args, internal::SessionMetaUpsertArgs(s));
  // history_revision is left out: a new row gets 0, an existing one keeps its count.
  return db->Exec(
      "INSERT INTO sessions (key, type, parent_session_key, parent_tool_call_id, source, "
      "task_id, model, shell, plan_mode, name, related_files_json, related_worktree_json, "
      "last_context_window_total_tokens, last_context_window_model_context_window, pinned_at, "
      "created_at, updated_at, closed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET type = excluded.type, "
      "parent_session_key = excluded.parent_session_key, "
      "parent_tool_call_id = excluded.parent_tool_call_id, source = excluded.source, "
      "task_id = excluded.task_id, model = excluded.model, shell = excluded.shell, "
      "plan_mode = excluded.plan_mode, name = excluded.name, "
      "related_files_json = excluded.related_files_json, "
      "related_worktree_json = excluded.related_worktree_json, "
      "last_context_window_total_tokens = excluded.last_context_window_total_tokens, "
      "last_context_window_model_context_window = "
      "excluded.last_context_window_model_context_window, "
      "pinned_at = excluded.pinned_at, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, closed_at = excluded.closed_at",
      args);
}

base::Status Manager::Shutdown() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  std::unique_ptr<Db> db = std::move(db_);
  return db->Close();
}

}  // namespace velnor::session
