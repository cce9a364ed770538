// Editing the last user message: the history is cut before it, under a journal that holds both
// logs as they were, so that an edit interrupted at any point is undone on the next lookup. Both
// logs go into the journal, out of it and into their files a piece at a time, so that a session
// holding a long text costs the edit a few buffers, not the text.
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;
using internal::Stmt;

namespace {

// The pieces in which the journal's values are written and read.
constexpr size_t kJournalPiece = 1 << 20;
// Free pages of the session database worth giving back to the file system once a journal row
// has gone.
constexpr int64_t kFreeBytesWorthVacuum = 1 << 20;

using Fill = std::function<base::Status(const PieceSink&)>;

base::Result<uint64_t> SizeOf(const Fill& fill) {
  uint64_t n = 0;
  VELNOR_RETURN_IF_ERROR(fill([&n](std::string_view piece) {
    n += piece.size();
    return base::Status();
  }));
  return n;
}

// Writes what fill gives into the column of the journal's row, made size bytes long, gathered
// into pieces; step (the fault hook) is asked before each piece goes.
base::Status FillJournalValue(const base::Context& ctx, Db* db, int64_t row,
                              std::string_view column, uint64_t size, const Fill& fill,
                              const std::function<base::Status()>& step) {
  if (size == 0) return {};
  VELNOR_ASSIGN_OR_RETURN(internal::BlobHandle blob,
                          db->OpenBlob("session_edit_journal", column, row, /*writable=*/true));
  std::string gathered;
  gathered.reserve(kJournalPiece);
  uint64_t at = 0;
  auto flush = [&]() -> base::Status {
    if (base::Error e = ctx.Err()) return base::Unexpected(e);
    VELNOR_RETURN_IF_ERROR(step());
    if (gathered.size() > size - at) {
      return base::Unexpected(base::Errorf("journal %s: longer than its %d bytes", column, size));
    }
    VELNOR_RETURN_IF_ERROR(blob.Write(at, gathered));
    at += gathered.size();
    gathered.clear();
    return {};
  };
  VELNOR_RETURN_IF_ERROR(fill([&](std::string_view piece) -> base::Status {
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kJournalPiece - gathered.size());
      gathered.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (gathered.size() == kJournalPiece) VELNOR_RETURN_IF_ERROR(flush());
    }
    return {};
  }));
  if (!gathered.empty()) VELNOR_RETURN_IF_ERROR(flush());
  if (at != size) {
    return base::Unexpected(
        base::Errorf("journal %s: %d bytes written of its %d", column, at, size));
  }
  return {};
}

// What a journal value holds, read back a piece at a time; an absent value is empty.
Fill JournalValue(Db* db, int64_t row, std::string column, bool present) {
  return [db, row, column = std::move(column), present](const PieceSink& sink) -> base::Status {
    if (!present) return {};
    VELNOR_ASSIGN_OR_RETURN(internal::BlobHandle blob,
                            db->OpenBlob("session_edit_journal", column, row, /*writable=*/false));
    std::string piece;
    for (uint64_t at = 0; at < blob.size(); at += piece.size()) {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(kJournalPiece, blob.size() - at)));
      VELNOR_RETURN_IF_ERROR(blob.Read(at, piece.data(), piece.size()));
      VELNOR_RETURN_IF_ERROR(sink(piece));
    }
    return {};
  };
}

// Gives the pages that a deleted journal row left free back to the file system: a long history
// would otherwise keep its size in the database for good. Best effort; the edit is done.
void GiveBackJournalSpace(Db* db) {
  auto free_bytes = [db]() -> base::Result<int64_t> {
    int64_t pages = 0, page_size = 0;
    for (auto [pragma, out] :
         {std::pair{"PRAGMA freelist_count", &pages}, std::pair{"PRAGMA page_size", &page_size}}) {
      VELNOR_ASSIGN_OR_RETURN(Stmt row, db->Query(pragma));
      VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
      *out = found ? row.Int(0) : 0;
    }
    return pages * page_size;
  };
  auto free = free_bytes();
  if (!free || *free < kFreeBytesWorthVacuum || db->InTransaction()) return;
  if (auto st = db->Exec("VACUUM"); !st) {
    base::Logf("[session] journal.vacuum.error db=%s err=%v", db->path(), st.error());
  }
}

}  // namespace

base::Result<Session> Manager::EditSnapshot(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  return *s;
}

base::Status Manager::RecoverHistoryEditLocked(std::string_view key) {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverRead));
  int64_t row_id = 0;
  bool has_history = false, has_auxiliary = false;
  {
    // The values themselves are read in pieces below: a long history is never held whole.
    VELNOR_ASSIGN_OR_RETURN(Stmt row, db->Query("SELECT rowid, history IS NOT NULL, "
                                                "auxiliary IS NOT NULL FROM session_edit_journal "
                                                "WHERE session_key = ?",
                                                {std::string(key)}));
    VELNOR_ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found) return {};
    row_id = row.Int(0);
    has_history = row.Int(1) != 0;
    has_auxiliary = row.Int(2) != 0;
  }
  // An edit was interrupted: put both logs back as they were before it began. The row stays
  // until both are written, so a failure here is retried by the next lookup.
  VELNOR_ASSIGN_OR_RETURN(std::string log_path, internal::ExchangePath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::string aux_path, internal::AuxPath(root_, key));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverWriteHistory));
  NoteExchangeLogWriteLocked(key);
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollowFrom(
      root_, log_path, JournalValue(db, row_id, "history", has_history)));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepRecoverWriteAux));
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollowFrom(
      root_, aux_path, JournalValue(db, row_id, "auxiliary", has_auxiliary)));
  auto deleted = FaultLocked(internal::kStepRecoverDeleteJournal);
  if (deleted) {
    deleted =
        db->Exec("DELETE FROM session_edit_journal WHERE session_key = ?", {std::string(key)});
  }
  UncacheLocked(std::string(key));
  if (deleted) GiveBackJournalSpace(db);
  return deleted;
}

base::Result<SessionPtr> Manager::ReplaceHistoryBefore(const base::Context& ctx,
                                                       std::string_view key,
                                                       const std::optional<AgentBinding>& binding,
                                                       const Exchange& target) {
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(key, 0));
  auto n = std::make_shared<Session>(*s);

  // Only the last user message can be edited, and only as the client last saw it.
  const Exchange* last_user = nullptr;
  for (auto it = n->exchanges.rbegin(); it != n->exchanges.rend(); ++it) {
    if (it->role == "user") {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr || last_user->seq != target.seq ||
      !ContentEquals(*last_user, target.content) || last_user->timestamp != target.timestamp) {
    return base::Unexpected(base::NewError("message changed; reload the session before editing"));
  }
  const int64_t cut = target.seq;

  VELNOR_ASSIGN_OR_RETURN(std::string log_path, internal::ExchangePath(root_, key));
  VELNOR_ASSIGN_OR_RETURN(std::string aux_path, internal::AuxPath(root_, key));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditReadAux));
  VELNOR_ASSIGN_OR_RETURN(std::vector<ExchangeAux> aux, LoadExchangeAuxEntriesLocked(key, 0));

  // Both logs, whole (for the journal) and as kept (below the cut), made line by line as they
  // are written: a long text goes from the log it lies in to where it is written in pieces.
  auto history_of = [&](bool kept_only) -> Fill {
    return [&, kept_only](const PieceSink& sink) -> base::Status {
      for (const auto& ex : n->exchanges) {
        if (kept_only && ex.seq >= cut) continue;
        VELNOR_RETURN_IF_ERROR(WriteExchangeLine(ex, sink));
        VELNOR_RETURN_IF_ERROR(sink("\n"));
      }
      return {};
    };
  };
  auto aux_of = [&](bool kept_only) -> Fill {
    return [&, kept_only](const PieceSink& sink) -> base::Status {
      for (const auto& rec : aux) {
        if (kept_only && rec.seq >= cut) continue;
        VELNOR_RETURN_IF_ERROR(sink(ExchangeAuxLine(rec) + "\n"));
      }
      return {};
    };
  };
  VELNOR_ASSIGN_OR_RETURN(const uint64_t history_size, SizeOf(history_of(false)));
  VELNOR_ASSIGN_OR_RETURN(const uint64_t aux_size, SizeOf(aux_of(false)));

  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  const std::string k(key);
  // The journal is written in a transaction of its own, before the edit's: its row appears
  // whole or not at all. From its commit on, whatever happens, the next lookup of the session
  // puts the old logs back unless the edit's commit deletes the row.
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditJournal));
  {
    VELNOR_RETURN_IF_ERROR(db->Begin(ctx));
    internal::Tx journal(db);
    VELNOR_RETURN_IF_ERROR(db->Exec(
        ctx, "INSERT INTO session_edit_journal (session_key, history, auxiliary) VALUES (?, ?, ?)",
        {k, internal::ZeroBlob{history_size}, internal::ZeroBlob{aux_size}}));
    const int64_t row = db->LastInsertRowid();
    auto step = [&] { return FaultLocked(internal::kStepEditJournalWrite); };
    VELNOR_RETURN_IF_ERROR(
        FillJournalValue(ctx, db, row, "history", history_size, history_of(false), step));
    VELNOR_RETURN_IF_ERROR(
        FillJournalValue(ctx, db, row, "auxiliary", aux_size, aux_of(false), step));
    VELNOR_RETURN_IF_ERROR(journal.Commit(ctx));
  }

  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditBegin));
  VELNOR_RETURN_IF_ERROR(db->Begin(ctx));
  internal::Tx tx(db);
  const base::Time now = now_();

  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditUpdateSession));
  VELNOR_RETURN_IF_ERROR(db->Exec(ctx,
                                  "UPDATE sessions SET history_revision = history_revision + 1, "
                                  "last_context_window_total_tokens = 0, "
                                  "last_context_window_model_context_window = 0, updated_at = ? "
                                  "WHERE key = ?",
                                  {internal::TimeText(now), k}));
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditDeleteBindings));
  VELNOR_RETURN_IF_ERROR(
      db->Exec(ctx, "DELETE FROM session_agent_bindings WHERE session_key = ?", {k}));
  if (binding) {
    VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditInsertBinding));
    VELNOR_RETURN_IF_ERROR(
        db->Exec(ctx, internal::kUpsertBindingSQL,
                 {k, binding->agent, binding->agent_session_id, binding->agent_ctx_seq}));
  }

  // The auxiliary log goes first: failing there, the exchange log is still untouched and the
  // journal row alone (restoring the same content) is left for the next lookup.
  VELNOR_RETURN_IF_ERROR(FaultLocked(internal::kStepEditWriteAux));
  VELNOR_RETURN_IF_ERROR(internal::WriteMetaFileNoFollowFrom(root_, aux_path, aux_of(true)));

  // From here the files have changed: a failure rolls the transaction back and restores them.
  auto rollback = [&](base::Error e) -> base::Result<SessionPtr> {
    db->Rollback();
    auto recovered = RecoverHistoryEditLocked(key);
    if (!recovered) return base::Unexpected(base::Join(e, recovered.error()));
    return base::Unexpected(e);
  };
  auto step = [&](std::string_view name, auto&& fn) -> base::Status {
    VELNOR_RETURN_IF_ERROR(FaultLocked(name));
    return fn();
  };
  if (auto st = step(internal::kStepEditWriteHistory,
                     [&] {
                       NoteExchangeLogWriteLocked(key);
                       return internal::WriteMetaFileNoFollowFrom(root_, log_path,
                                                                  history_of(true));
                     });
      !st) {
    return rollback(st.error());
  }
  if (auto st = step(internal::kStepEditDeleteJournal,
                     [&] {
                       return db->Exec(
                           ctx, "DELETE FROM session_edit_journal WHERE session_key = ?", {k});
                     });
      !st) {
    return rollback(st.error());
  }
  if (auto st = step(internal::kStepEditCommit, [&] { return tx.Commit(ctx); }); !st) {
    return rollback(base::Errorf("commit edited history: %w", st.error()));
  }
  GiveBackJournalSpace(db);

  std::vector<Exchange> kept;
  bool texts_in_old_log = false;
  for (const auto& ex : n->exchanges) {
    if (ex.seq >= cut) continue;
    kept.push_back(ex);
    texts_in_old_log = texts_in_old_log || ex.content_in_log != nullptr;
  }
  n->exchanges = std::move(kept);
  n->agent_ctx_seq.clear();
  if (binding && !base::TrimSpace(binding->agent).empty()) {
    n->agent_ctx_seq[binding->agent] = binding->agent_ctx_seq;
  }
  n->last_context_window = {};
  n->history_revision += 1;
  n->updated_at = now;
  if (texts_in_old_log) {
    // Its long texts still read from the replaced log, which stays on disk while anything
    // holds them: the cache lets the record go, and the next read finds them in the new log.
    UncacheLocked(k);
  } else {
    CacheLocked(k, n);
  }
  pending_tool_calls_.erase(std::string(base::TrimSpace(key)));
  return n;
}

}  // namespace velnor::session
