// The store object, and creating, reading and listing session records.
#include "server/internal/session/manager.h"

#include "lib/base/format.h"
#include "lib/base/ids.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/list_index.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;
using internal::Value;

// The option holds its own copy of the clock and hands it to the manager when the constructor runs
// its options. Create takes created_at and updated_at from this clock, while GenerateKey reads the
// system time directly, so a fixed clock does not fix generated keys.
Manager::Option Manager::WithClock(ClockFunc now) {
  return [now = std::move(now)](Manager* m) { m->now_ = now; };
}

Manager::Option Manager::WithBusyTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Manager* m) { m->busy_timeout_ = timeout; };
}

Manager::Option Manager::WithFaultHook(FaultHook hook) {
  return [hook = std::move(hook)](Manager* m) { m->fault_hook_ = hook; };
}

// Without a hook each step succeeds. With one, the hook's status becomes the step's result, so an
// error from it takes the same return path as a real failure there, as in JournalKeysLocked.
base::Status Manager::FaultLocked(std::string_view step) const {
  if (!fault_hook_) return {};
  return fault_hook_(step);
}

// Options run in the constructor's body, after the members have their defaults, so an option's
// clock replaces the system clock, and of two options setting the same member the later wins.
Manager::Manager(fs::RootInfo root, config::Environment env, const std::vector<Option>& opts)
    : root_(std::move(root)),
      env_(std::move(env)),
      search_cache_(std::make_unique<internal::SearchCache>()),
      list_index_(std::make_unique<internal::ListIndex>()),
      now_([] { return base::Time::Now(); }) {
  for (const auto& opt : opts) opt(this);
}

std::shared_ptr<Manager> NewManager(fs::RootInfo root, config::Environment env,
                                    const std::vector<Manager::Option>& opts) {
  return std::make_shared<Manager>(std::move(root), std::move(env), opts);
}

// The status of Close is dropped because a destructor has no caller to return it to; db_ is null
// when no database was opened.
Manager::~Manager() {
  std::lock_guard lock(mu_);
  if (db_) (void)db_->Close();
}

// A copy the caller may change without touching the cached record, which other holders share as
// const.
Session Manager::Snapshot(const Session& s) const { return s; }

namespace {

// A key that still collides is not overwritten: CreateSessionLocked refuses it as already
// existing.
std::string GenerateKey() {
  // Seconds first, so keys made later sort after earlier ones; the random part keeps two keys of
  // the same second apart.
  return base::Sprintf("%d-%s", base::Time::Now().Unix(), base::RandomHex(6));
}

// Conditions and arguments of one query. The args must stand in the order of the "?" marks in
// conds; a condition without a mark adds no argument. No conditions give an empty string, so Sql()
// can be appended to a bare SELECT.
struct Where {
  std::vector<std::string> conds;
  std::vector<Value> args;
  std::string Sql() const {
    if (conds.empty()) return "";
    return " WHERE " + base::JoinStrings(conds, " AND ");
  }
};

// The parent conditions, then (unless parent_only) the time conditions, of a filter. The times
// are compared as stored texts.
Where SessionListWhere(const ListFilter& f, bool parent_only) {
  Where w;
  // A parent key that is not blank takes precedence over top_level_only. Parent "p" with a
  // before_time gives " WHERE parent_session_key = ? AND updated_at < ?" with the arguments "p"
  // and the time's text.
  std::string parent(base::TrimSpace(f.parent_session_key));
  if (!parent.empty()) {
    w.conds.push_back("parent_session_key = ?");
    w.args.push_back(parent);
  } else if (f.top_level_only) {
    w.conds.push_back("parent_session_key = ''");
  }
  if (parent_only) return w;
  // Only one time bound is used: when both are set, before_time wins and after_time is ignored.
  // Both comparisons are strict, so a session updated exactly at the bound is left out.
  if (!f.before_time.IsZero()) {
    w.conds.push_back("updated_at < ?");
    w.args.push_back(internal::TimeText(f.before_time));
  } else if (!f.after_time.IsZero()) {
    w.conds.push_back("updated_at > ?");
    w.args.push_back(internal::TimeText(f.after_time));
  }
  return w;
}

}  // namespace

// ---- create ----

base::Result<SessionPtr> Manager::Create(const base::Context&, const CreateInput& in) {
  if (base::TrimSpace(in.type).empty()) {
    return base::Unexpected(base::NewError("session type required"));
  }
  // Unlike the fields below, a given key is used untrimmed. A key of blanks alone is not replaced
  // by a generated one; it fails in GetSessionMetaLocked.
  std::string key = in.key.empty() ? GenerateKey() : in.key;

  std::lock_guard lock(mu_);
  base::Time now = now_();
  Session s;
  s.key = key;
  s.type = in.type;
  s.parent_session_key = base::Trimmed(in.parent_session_key);
  s.parent_tool_call_id = base::Trimmed(in.parent_tool_call_id);
  s.source = base::Trimmed(in.source);
  s.task_id = base::Trimmed(in.task_id);
  s.model = base::Trimmed(in.model);
  s.shell = base::Trimmed(in.shell);
  s.plan_mode = in.plan_mode;
  s.name = base::Trimmed(in.name);
  if (s.name.empty()) s.name = "New Session";
  std::string agent = base::Trimmed(in.agent);
  if (!agent.empty()) s.agent_ctx_seq[agent] = 0;
  s.created_at = now;
  s.updated_at = now;

  // The record enters the cache only after its row and log are stored, so a failed create leaves
  // no cached session behind.
  VELNOR_RETURN_IF_ERROR(CreateSessionLocked(&s, in.unfinished));
  // From here on the record is const, because the cache and the callers share the one object. The
  // session is moved from, which is why the cache call uses the separate key.
  auto created = std::make_shared<const Session>(std::move(s));
  CacheLocked(key, created);
  return created;
}

// Refuses a key known to the cache or the database, stores the row, then makes sure an exchange
// log exists. The caller holds mu_ and caches the result itself.
base::Status Manager::CreateSessionLocked(Session* s, bool unfinished) {
  if (s == nullptr) return base::Unexpected(base::NewError("session required"));
  if (sessions_.contains(s->key)) {
    return base::Unexpected(base::Errorf("session already exists: %s", s->key));
  }
  auto existing = GetSessionMetaLocked(s->key);
  if (existing) return base::Unexpected(base::Errorf("session already exists: %s", s->key));
  // Only "not found" shows that the key is free. Any other failure to read the row is returned,
  // since treating it as absence could write over an existing session.
  if (!base::Is(existing.error(), kErrSessionNotFound)) return base::Unexpected(existing.error());
  // The key becomes a file name: check it before anything is written.
  VELNOR_ASSIGN_OR_RETURN(std::string log_path, internal::ExchangePath(root_, s->key));

  if (unfinished) {
    // The row and its mark in one transaction: a kill can leave no unmarked half-made session.
    VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
    const internal::ListIndex::Pending pending = list_index_->Prepare(*db, s->key);
    VELNOR_RETURN_IF_ERROR(db->Begin(/*immediate=*/true));
    internal::Tx tx(db);
    VELNOR_RETURN_IF_ERROR(UpsertSessionRowLocked(db, s));
    VELNOR_RETURN_IF_ERROR(
        db->Exec("INSERT OR REPLACE INTO session_unfinished (session_key, owner) VALUES (?, ?)",
                 {s->key, internal::UnfinishedOwner()}));
    VELNOR_RETURN_IF_ERROR(tx.Commit());
    // The in-memory index learns of the row only after the transaction has committed; a failure
    // above returns before this, so Count is not given a row that was never stored.
    list_index_->Commit(*db, pending,
                        internal::ListIndex::Row{.parent_session_key = s->parent_session_key,
                                                 .updated_at = internal::TimeText(s->updated_at)});
    // The in-process note follows the committed mark, and FinishCreate removes both in the same
    // order, database first.
    unfinished_here_.insert(s->key);
  } else {
    VELNOR_RETURN_IF_ERROR(UpsertSessionMetaLocked(s));
  }
  auto content = internal::ReadMetaFileNoFollow(root_, log_path);
  if (content) return {};  // an existing log is kept; it becomes the history on the next load
  // Only a missing log leads to writing an empty one. Another read error may mean that a log is
  // there, and writing would lose its contents.
  if (!base::IsNotExist(content.error())) return base::Unexpected(content.error());
  NoteExchangeLogWriteLocked(s->key);
  return internal::WriteMetaFileNoFollow(root_, log_path, "");
}

// Ends the unfinished state begun by CreateSessionLocked. Deleting a mark that is not there is no
// error in SQL, so a repeated call succeeds too; if the delete fails, the key stays in
// unfinished_here_.
base::Status Manager::FinishCreate(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_RETURN_IF_ERROR(
      db->Exec("DELETE FROM session_unfinished WHERE session_key = ?", {std::string(key)}));
  unfinished_here_.erase(std::string(key));
  return {};
}

// ---- read ----

base::Result<SessionPtr> Manager::Get(const base::Context&, std::string_view key,
                                      int64_t after_seq) {
  std::lock_guard lock(mu_);
  return GetSessionLocked(key, after_seq);
}

// Takes cached_mu_ and not mu_, so the question need not wait for a store operation that holds mu_
// through file or database work. The answer can be out of date as soon as it is returned.
bool Manager::Cached(std::string_view key) const {
  std::lock_guard lock(cached_mu_);
  return cached_keys_.contains(std::string(key));
}

// cached_keys_ mirrors the keys of sessions_ for Cached(), so the two must change together, here
// and in UncacheLocked. The lock order is mu_, held by the caller, then cached_mu_; taking them
// the other way round elsewhere could deadlock.
void Manager::CacheLocked(const std::string& key, SessionPtr s) {
  sessions_[key] = std::move(s);
  std::lock_guard lock(cached_mu_);
  cached_keys_.insert(key);
}

// Drops only the cache's reference: a caller still holding the SessionPtr keeps its record alive.
void Manager::UncacheLocked(const std::string& key) {
  sessions_.erase(key);
  std::lock_guard lock(cached_mu_);
  cached_keys_.erase(key);
}

// Recovery comes before the cache lookup, so even a cached record is returned only once any edit
// pending for the key has been dealt with; a failed recovery is the answer.
base::Result<SessionPtr> Manager::GetSessionLocked(std::string_view key, int64_t after_seq) {
  VELNOR_RETURN_IF_ERROR(RecoverHistoryEditLocked(key));
  return GetRecoveredSessionLocked(key, after_seq);
}

// For callers that know no edit is pending for the key: GetSessionLocked after recovering,
// ListLocked after finding the key absent from the journal.
base::Result<SessionPtr> Manager::GetRecoveredSessionLocked(std::string_view key,
                                                            int64_t after_seq) {
  // Only full reads (after_seq of 0 or less) use the cache. A read with a positive after_seq is
  // loaded anew and not stored, since a partial history in the cache would pass for the whole one.
  if (after_seq <= 0) {
    auto it = sessions_.find(std::string(key));
    if (it != sessions_.end()) return it->second;
  }
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, LoadSessionLocked(key, after_seq));
  if (after_seq <= 0) CacheLocked(std::string(key), s);
  return s;
}

// Reads the row alone, without bindings or exchanges. The result is not const, so that
// LoadSessionLocked and the listings can fill it in before sharing it.
base::Result<std::shared_ptr<Session>> Manager::GetSessionMetaLocked(std::string_view key) {
  if (base::TrimSpace(key).empty()) {
    return base::Unexpected(base::NewError("session key required"));
  }
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_ASSIGN_OR_RETURN(Stmt row, db->Query(std::string("SELECT ") + internal::kSessionColumns +
                                                  " FROM sessions WHERE key = ?",
                                              {std::string(key)}));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  if (!found) return base::Unexpected(kErrSessionNotFound);
  return internal::ScanSessionMetaRow(row);
}

// Builds a full record in three steps: row, agent bindings, exchanges. A failure in one fails the
// load, and as nothing is cached here, the next Get tries again.
base::Result<SessionPtr> Manager::LoadSessionLocked(std::string_view key, int64_t after_seq) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, GetSessionMetaLocked(key));
  VELNOR_RETURN_IF_ERROR(ApplyBindingsLocked(s.get()));
  VELNOR_ASSIGN_OR_RETURN(s->exchanges, LoadExchangesLocked(key, after_seq));
  return s;
}

base::Result<std::vector<AgentBinding>> Manager::ListAgentBindingsLocked(std::string_view key) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  return internal::SelectBindings(*db, " WHERE session_key = ?",
                                  {std::string(base::TrimSpace(key))});
}

base::Status Manager::ApplyBindingsLocked(Session* s) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<AgentBinding> bindings, ListAgentBindingsLocked(s->key));
  internal::ApplyBindings(s, bindings);
  return {};
}

// ---- list ----

base::Result<std::vector<std::string>> Manager::SelectKeysLocked(const ListFilter& f, bool pinned) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // Pinned lists keep just the parent condition: the filter's time bounds and its limit do not
  // apply to them.
  Where w = SessionListWhere(f, /*parent_only=*/pinned);
  std::string sql = "SELECT key FROM sessions";
  if (pinned) {
    w.conds.push_back("pinned_at IS NOT NULL AND pinned_at != ''");
    sql += w.Sql() + " ORDER BY pinned_at DESC, updated_at DESC";
  } else {
    sql += w.Sql() + " ORDER BY updated_at DESC";
    if (f.limit > 0) {
      sql += " LIMIT ?";
      // The limit goes last among the arguments because its "?" ends the statement. With parent
      // "p", a before_time and limit 20, the arguments are "p", the time's text, 20. A limit of 0
      // or less means no LIMIT clause.
      w.args.push_back(f.limit);
    }
  }
  VELNOR_ASSIGN_OR_RETURN(Stmt rows, db->Query(sql, w.args));
  std::vector<std::string> keys;
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    keys.push_back(rows.Text(0));
  }
  return keys;
}

base::Result<std::unordered_set<std::string>> Manager::JournalKeysLocked() {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverRead));
  VELNOR_ASSIGN_OR_RETURN(Stmt rows, db->Query("SELECT session_key FROM session_edit_journal"));
  std::unordered_set<std::string> keys;
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    keys.insert(rows.Text(0));
  }
  return keys;
}

// Selects the keys in order, then gets each session through the cache, so a page of cached
// sessions costs little more than the key and journal queries. The output keeps the order of the
// keys.
base::Result<std::vector<SessionPtr>> Manager::ListLocked(const ListFilter& f, bool pinned) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  std::vector<std::string> keys;
  base::Result<std::unordered_set<std::string>> journal;
  {
    // The keys and the journal in one read transaction: one lock of the database file instead
    // of one a statement, which is most of what a cached page costs.
    VELNOR_RETURN_IF_ERROR(db->Begin());
    internal::Tx tx(db);
    VELNOR_ASSIGN_OR_RETURN(keys, SelectKeysLocked(f, pinned));
    if (keys.empty()) return std::vector<SessionPtr>();
    // One look at the edit journal for the whole list instead of one query per session (the
    // journal is almost always empty); when it cannot be read, each session checks on its own.
    journal = JournalKeysLocked();
    // The transaction ends before the sessions are loaded, so recovery and loading run their own
    // statements outside it.
    VELNOR_RETURN_IF_ERROR(tx.Commit());
  }
  std::vector<SessionPtr> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    // Recovery is skipped only when the journal was read and lacks the key. A key in the journal,
    // or a journal that could not be read, goes through GetSessionLocked, which recovers first.
    auto s = journal && !journal->contains(key) ? GetRecoveredSessionLocked(key, 0)
                                                : GetSessionLocked(key, 0);
    if (s) {
      out.push_back(std::move(*s));
      continue;
    }
    // One session whose logs cannot be read must not hide all the others: list it from its
    // index row, uncached, so that a later Get still reports the failure.
    auto meta = GetSessionMetaLocked(key);
    // If the row cannot be read either, the whole list fails, with the first error, since that one
    // tells why the session did not load.
    if (!meta) return base::Unexpected(s.error());
    (void)ApplyBindingsLocked(meta->get());
    base::Logf("[session/load] list.fallback session=%s err=%v", key, s.error());
    out.push_back(std::move(*meta));
  }
  return out;
}

base::Result<std::vector<SessionPtr>> Manager::List(const base::Context&, const ListFilter& f) {
  std::lock_guard lock(mu_);
  return ListLocked(f, /*pinned=*/false);
}

base::Result<std::vector<SessionPtr>> Manager::ListPinned(const base::Context&,
                                                          const ListFilter& f) {
  std::lock_guard lock(mu_);
  return ListLocked(f, /*pinned=*/true);
}

// Counts the sessions matching the filter; its limit plays no part, so the number covers the whole
// list and not one page.
base::Result<int64_t> Manager::Count(const base::Context&, const ListFilter& f) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // The lists the client pages through have no parent key: their counts come from the index
  // kept in memory, so that neither a page nor a write makes SQLite walk the whole root.
  if (base::TrimSpace(f.parent_session_key).empty()) {
    std::optional<std::string> before, after;
    // The same precedence as in SessionListWhere, before_time over after_time, so that index and
    // SQL count the same sessions.
    if (!f.before_time.IsZero()) {
      before = internal::TimeText(f.before_time);
    } else if (!f.after_time.IsZero()) {
      after = internal::TimeText(f.after_time);
    }
    // Without an answer from the index, the count falls through to the SQL query below.
    if (auto n = list_index_->Count(*db, f.top_level_only, before, after)) return *n;
  }
  Where w = SessionListWhere(f, /*parent_only=*/false);
  const std::string sql = "SELECT COUNT(*) FROM sessions" + w.Sql();
  VELNOR_ASSIGN_OR_RETURN(int64_t data_version, db->DataVersion());
  CountCache& cache = count_cache_;
  // Cached counts hold for one connection and one state of the database. In SQLite, data_version
  // moves when another connection commits, and the total of changes moves with this connection's
  // own writes, so both are compared; a difference in any of the three empties the cache.
  if (cache.serial != db->serial() || cache.data_version != data_version ||
      cache.changes != db->TotalChanges()) {
    cache = {.serial = db->serial(), .data_version = data_version, .changes = db->TotalChanges()};
  }
  // The key is the SQL followed, for each argument, by a separator, a digit for its type and its
  // text. Two parents share the same SQL and differ only in that last part. Only text values are
  // spelled out, which suffices because SessionListWhere binds nothing else; an argument of
  // another type would have to add its value here.
  std::string key = sql;
  for (const Value& v : w.args) {
    key += '\x1f';
    key += static_cast<char>('0' + v.index());
    if (const auto* text = std::get_if<std::string>(&v)) key += *text;
  }
  if (auto it = cache.counts.find(key); it != cache.counts.end()) return it->second;
  VELNOR_ASSIGN_OR_RETURN(Stmt row, db->Query(sql, w.args));
  VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
  const int64_t n = found ? row.Int(0) : 0;
  // Bounded: every page of a long list has a filter of its own.
  if (cache.counts.size() >= 256) cache.counts.clear();
  cache.counts.emplace(std::move(key), n);
  return n;
}

base::Result<std::vector<SessionPtr>> Manager::ListMetas(const base::Context&) {
  std::lock_guard lock(mu_);
  return ListSessionMetasLocked();
}

// Lists rows with their bindings but without exchanges, and neither reads nor fills the session
// cache. Unlike ListLocked, it fails as a whole when one row cannot be read.
base::Result<std::vector<SessionPtr>> Manager::ListSessionMetasLocked() {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  // Kept mutable until the bindings are applied; the return converts them to pointers to const.
  std::vector<std::shared_ptr<Session>> out;
  {
    VELNOR_ASSIGN_OR_RETURN(Stmt rows,
                            db->Query(std::string("SELECT ") + internal::kSessionColumns +
                                      " FROM sessions ORDER BY updated_at DESC"));
    while (true) {
      VELNOR_ASSIGN_OR_RETURN(bool row, rows.Step());
      if (!row) break;
      VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, internal::ScanSessionMetaRow(rows));
      out.push_back(std::move(s));
    }
  }
  // Every binding in one query rather than one per session: each statement outside a
  // transaction takes and drops the file lock, which dominates a listing of many sessions.
  std::unordered_map<std::string, std::vector<AgentBinding>> bindings;
  {
    VELNOR_ASSIGN_OR_RETURN(std::vector<AgentBinding> all, internal::SelectBindings(*db, ""));
    // The subscript reads session_key before push_back moves the binding's contents, since
    // std::move by itself moves nothing.
    for (AgentBinding& b : all) bindings[b.session_key].push_back(std::move(b));
  }
  for (auto& s : out) {
    // The key is trimmed as in ListAgentBindingsLocked, so both ways of loading find the same
    // bindings. A session without any stays as its row gave it.
    auto it = bindings.find(std::string(base::TrimSpace(s->key)));
    if (it != bindings.end()) internal::ApplyBindings(s.get(), it->second);
  }
  return std::vector<SessionPtr>(out.begin(), out.end());
}

}  // namespace velnor::session
