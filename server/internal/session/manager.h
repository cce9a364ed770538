// The session store of one managed root: an SQLite index of its sessions beside one JSON-lines
// exchange log and one auxiliary log per session, a cache of loaded records, and the in-memory
// table of the tool calls of running turns. One mutex serialises every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/session/records.h"
#include "server/internal/session/search.h"

namespace velnor::fs {
class File;
}  // namespace velnor::fs

namespace velnor::sqlite {
class Db;
class Stmt;
}  // namespace velnor::sqlite

namespace velnor::session {

namespace internal {
using sqlite::Db;
using sqlite::Stmt;
class ListIndex;
class SearchCache;
}  // namespace internal

// The request to create a session.
struct CreateInput {
  std::string key;   // the key to use exactly; empty makes one
  std::string type;  // required, stored untrimmed
  std::string parent_session_key;
  std::string parent_tool_call_id;
  std::string source;
  std::string task_id;
  std::string agent;  // when set, the record's agent_ctx_seq holds it with 0
  std::string model;
  std::string shell;
  bool plan_mode = false;
  std::string name;  // empty gives "New Session"
  // The session is still being filled (a fork copying its history): it stays marked until
  // FinishCreate, and a store that opens the index after this process has ended removes it.
  bool unfinished = false;
};

// The selection of List, ListPinned and Count.
struct ListFilter {
  base::Time before_time;          // zero = unset
  base::Time after_time;           // zero = unset; ignored when before_time is set
  std::string parent_session_key;  // only its children
  bool top_level_only = false;     // only sessions without parent (ignored with a parent key)
  int64_t limit = 0;               // List only: at most this many when greater than 0
};

// One message to append to a session's exchange log.
struct ExchangeInput {
  std::string role;     // "user", "agent" (or "assistant"); stored as passed
  std::string content;  // stored as passed; a blank user message is not stored
  // A long text read in pieces in place of content (ignored then): a turn's reply kept in a
  // file, another session's text in its log. It is never held whole: it goes to the log in
  // pieces, and the stored exchange reads it back from there.
  std::shared_ptr<const base::PieceText> long_content;
  std::string agent;
  std::string mode;
  std::string effort;
  std::string fast_service;  // stored as passed
  // The model's display name and the reply's token usage, when the caller has them.
  std::string model_display_name;
  std::optional<agent::types::TokenUsage> token_usage;
};

// One exchange of a batch append: the message and its time (zero means now).
struct TimedExchangeInput {
  ExchangeInput in;
  base::Time at;
};

// What a chat turn stores at its end: the session's model, the user's message and the reply,
// the last context window and the agent's binding.
struct TurnRecords {
  std::string model;
  ExchangeInput user;  // a blank one is not stored
  base::Time user_at;  // zero means now
  ExchangeInput reply;
  agent::types::ContextWindow context_window;  // kept as it was when a count is not above 0
  std::string agent;                           // required
  std::string agent_session_id;                // blank: no binding is stored
};
// The seqs the turn's exchanges were stored under (0 for a user message that was dropped).
struct StoredTurn {
  int64_t user_seq = 0;
  int64_t reply_seq = 0;
};

// Settings inferred from a session's exchanges (the record may be null); never an error.
// The agent of the latest exchange naming one, else the only agent of agent_ctx_seq, else "".
std::string InferAgentFromSession(const Session* s);
// The trimmed effort, fast-service setting or mode of the last exchange ("" without exchanges).
std::string InferEffortFromSession(const Session* s);
std::string InferFastServiceFromSession(const Session* s);
std::string InferModeFromSession(const Session* s);

class Manager final : public fs::SessionFileRecorder {
 public:
  using Option = std::function<void(Manager*)>;
  using ClockFunc = std::function<base::Time()>;
  // Called before each step of a history edit and of its recovery with the step's name; a
  // failure it returns is taken as that step's failure.
  using FaultHook = std::function<base::Status(std::string_view step)>;
  // Replaces the store's clock (for tests).
  static Option WithClock(ClockFunc now);
  // Replaces how long a statement waits for another connection's lock (default 10 s).
  static Option WithBusyTimeout(std::chrono::milliseconds timeout);
  // Injects failures into history edits and their recovery (for tests).
  static Option WithFaultHook(FaultHook hook);

  // A store for the root with an empty cache; does no input or output. env names the state
  // directory, where a root whose own database cannot be used keeps a fallback one.
  Manager(fs::RootInfo root, config::Environment env, const std::vector<Option>& opts = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const fs::RootInfo& Root() const { return root_; }
  // The root's metadata directory, or empty when it cannot be determined.
  std::string MetaDir() const { return root_.MetaDir(); }

  // ---- records: create, read and list ----

  // Creates the row and an empty exchange log (an existing log is kept); the record is cached.
  base::Result<SessionPtr> Create(const base::Context& ctx, const CreateInput& in);
  // Clears the mark of a session created unfinished: from now on it is kept whatever happens.
  base::Status FinishCreate(const base::Context& ctx, std::string_view key);
  // The shared cached record (after_seq <= 0), or a new uncached record holding only the
  // exchanges after after_seq. kErrSessionNotFound when the key names no session.
  base::Result<SessionPtr> Get(const base::Context& ctx, std::string_view key,
                               int64_t after_seq = 0);
  // Whether the session's full record is in the cache, so that reading it waits on no log.
  // Answered without the store's lock, never waiting (for a caller that must not, such as the
  // server's look at a request's head); an operation in progress may change the answer at once.
  bool Cached(std::string_view key) const;
  // Fully loaded shared records, most recently updated first. A session whose logs cannot be
  // read is listed from its index row (without exchanges, not cached) and the failure logged.
  base::Result<std::vector<SessionPtr>> List(const base::Context& ctx, const ListFilter& f);
  // Pinned sessions, most recently pinned first; only the filter's parent conditions apply.
  base::Result<std::vector<SessionPtr>> ListPinned(const base::Context& ctx, const ListFilter& f);
  // The number of sessions List would return without a limit.
  base::Result<int64_t> Count(const base::Context& ctx, const ListFilter& f);
  // New records of every session from the index alone (no exchanges), bindings applied.
  base::Result<std::vector<SessionPtr>> ListMetas(const base::Context& ctx);
  // A copy of a record that the caller may change freely (records handed out never change).
  Session Snapshot(const Session& s) const;

  // Closes the index database; the next operation opens it again. The cache stays.
  base::Status Shutdown();

  // ---- changes and deletion ----

  // Removes the row, the bindings, an interrupted edit's journal and both logs. Not one
  // transaction: what an earlier step removed stays removed when a later one fails.
  base::Status Delete(const base::Context& ctx, std::string_view key);
  // Clears the parent link of every child of the (trimmed) key, in the index and the cache;
  // the statement stops when ctx ends. updated_at is not changed.
  base::Status DetachChildren(const base::Context& ctx, std::string_view parent_key);
  // Clears the session's parent link (updated_at moves); unchanged when it has none.
  base::Result<SessionPtr> Detach(const base::Context& ctx, std::string_view key);
  // Sets the trimmed name (updated_at moves); "session name required" for a blank one.
  base::Result<SessionPtr> Rename(const base::Context& ctx, std::string_view key,
                                  std::string_view name);
  // Rename, but only while the current name (trimmed) equals expected (trimmed), checked and
  // changed under the store's lock; null when the name no longer equals it.
  base::Result<SessionPtr> RenameIfNameIs(const base::Context& ctx, std::string_view key,
                                          std::string_view expected, std::string_view name);
  // Pins (keeping an earlier pin time) or unpins; updated_at is not changed.
  base::Result<SessionPtr> SetPinned(const base::Context& ctx, std::string_view key, bool pinned);
  // The four updates find the cached record by caller->key ("session required" when caller is
  // null or its key blank) and write its row when the value changes. caller is the caller's own
  // copy: UpdateModel leaves it alone; the others give it the new value too once it is stored.
  // A failed write changes nothing.
  base::Status UpdateModel(const base::Context& ctx, Session* caller, std::string_view model);
  base::Status UpdateShell(const base::Context& ctx, Session* caller, std::string_view shell);
  base::Status UpdatePlanMode(const base::Context& ctx, Session* caller, bool on);
  // Ignores a window with a number <= 0; updated_at is not changed.
  base::Status UpdateLastContextWindow(const base::Context& ctx, Session* caller,
                                       const agent::types::ContextWindow& window);

  // ---- related files and worktree ----

  // A file the session wrote, as the file watcher credits it (relation "output").
  base::Status RecordOutputFileInRepo(const base::Context& ctx, std::string_view session_key,
                                      std::string_view root_id, std::string_view repo_kind,
                                      std::string_view repo_path, std::string_view repo_name,
                                      std::string_view path, std::string_view head) override;
  // Adds f as an output of the session: relation "output", created by the session.
  base::Status RecordRelatedOutputFile(const base::Context& ctx, std::string_view session_key,
                                       RelatedFile f);
  // Adds f to the session and to its parent session, unless each already holds the same file
  // (same repository kind, repository path, head and path).
  base::Status AddRelatedFile(const base::Context& ctx, std::string_view session_key,
                              RelatedFile f);
  // Drops the session's related files with this identity; no error when there is none.
  base::Status RemoveRelatedFileAtHead(const base::Context& ctx, std::string_view session_key,
                                       std::string_view path, std::string_view head,
                                       std::string_view repo_path, std::string_view repo_kind);
  // Binds the session to a worktree unless it has one; true when this call bound it.
  base::Result<bool> RecordRelatedWorktree(const base::Context& ctx, std::string_view session_key,
                                           std::string_view root_id, std::string_view worktree_path,
                                           std::string_view branch, std::string_view head) override;

  // ---- agent bindings ----

  // Sets the cached context position of the agent (when position >= 0) and, when the agent
  // session id is not blank, stores the binding (position below 1 stored as 0).
  base::Status UpdateAgentState(const base::Context& ctx, std::string_view session_key,
                                std::string_view agent, int64_t position,
                                std::string_view agent_session_id);
  // Stores a binding (its cursor is not written: an existing row keeps its own).
  base::Status UpsertAgentBinding(const base::Context& ctx, const AgentBinding& b);
  // Sets the import cursor of an existing binding; nothing happens when there is none.
  base::Status UpdateExternalSessionCursor(const base::Context& ctx, std::string_view session_key,
                                           std::string_view agent, std::string_view source_path,
                                           int64_t offset, int64_t mtime_ns);
  // The binding of (session, agent); kErrSessionNotFound when there is none.
  base::Result<AgentBinding> GetAgentBinding(const base::Context& ctx, std::string_view session_key,
                                             std::string_view agent);
  // The same, nullopt without error when there is none.
  base::Result<std::optional<AgentBinding>> FindAgentBinding(const base::Context& ctx,
                                                             std::string_view session_key,
                                                             std::string_view agent);
  // One binding of the agent's own session id (any one when several sessions bind it).
  base::Result<std::optional<AgentBinding>> FindAgentBindingByAgentSession(
      const base::Context& ctx, std::string_view agent, std::string_view agent_session_id);
  base::Result<bool> HasAgentBinding(const base::Context& ctx, std::string_view agent,
                                     std::string_view agent_session_id);

  // ---- history edits ----

  // A copy of the cached record that the caller may change freely.
  base::Result<Session> EditSnapshot(const base::Context& ctx, std::string_view key);
  // Cuts the history before target, which must be the session's last user message exactly as
  // the client saw it; raises history_revision, zeroes the last context window and replaces
  // the bindings by binding (when given). Journalled: after a failure or a crash the session
  // reads wholly as before or wholly as after. Returns the new cached record.
  base::Result<SessionPtr> ReplaceHistoryBefore(const base::Context& ctx, std::string_view key,
                                                const std::optional<AgentBinding>& binding,
                                                const Exchange& target);

  // ---- search ----

  // The sessions whose name or messages contain the query (case-insensitive), ranked, at most
  // limit (20 when <= 0, never more than 50). The logs are read without the store's mutex.
  base::Result<std::vector<SearchHit>> Search(const base::Context& ctx, std::string_view query,
                                              int limit);

  // ---- exchange logs ----

  // Appends one exchange with the current time; returns the seq it was stored under (0 when a
  // blank user message was dropped). The seq is one more than the highest held (or the count).
  // The input is taken by value: a caller done with it moves it in, and a long reply's text is
  // then moved into the stored exchange rather than copied.
  base::Result<int64_t> AddExchangeForAgent(const base::Context& ctx, std::string_view session_key,
                                            ExchangeInput in);
  // The same with the given time (zero means now).
  base::Result<int64_t> AddExchangeForAgentAt(const base::Context& ctx,
                                              std::string_view session_key, ExchangeInput in,
                                              base::Time at);
  // Appends the exchanges in order as AddExchangeForAgentAt would one by one (a blank user
  // message is dropped and gets seq 0), with one write of the log and one of the index row: the
  // form for bulk imports. Returns the seq of each input.
  base::Result<std::vector<int64_t>> AddExchangesForAgentAt(
      const base::Context& ctx, std::string_view session_key,
      const std::vector<TimedExchangeInput>& batch);
  // Stores a turn's end as UpdateModel, AddExchangeForAgentAt of the user's message and then of
  // the reply (at the current time), UpdateLastContextWindow and UpdateAgentState (the position
  // is the count of exchanges held afterwards) would one after the other, with one write of the
  // exchange log and one transaction of the index for the row and the binding: each record is
  // as durable as before, with a quarter of the disk syncs. When the transaction fails the
  // exchanges stay in the log and in the cached record, as after a failed AddExchangeForAgent.
  base::Result<StoredTurn> AddTurn(const base::Context& ctx, std::string_view session_key,
                                   TurnRecords t);
  // ".velnor/sessions/<key>.jsonl", or "" for an invalid key.
  std::string ExchangeLogPath(std::string_view session_key) const;
  // The log's absolute path, or "" for an invalid key or an unknown metadata directory.
  std::string ExchangeLogAbsolutePath(std::string_view session_key) const;

  // ---- auxiliary records and pending tool calls ----

  // Appends one record to the session's auxiliary log exactly as passed.
  base::Status AddExchangeAux(const base::Context& ctx, std::string_view session_key,
                              const ExchangeAux& rec);
  // Appends the records in order with one write of the auxiliary log; each is checked as
  // AddExchangeAux checks it, and a bad one fails the batch before anything is written.
  base::Status AddExchangeAuxBatch(const base::Context& ctx, std::string_view session_key,
                                   const std::vector<ExchangeAux>& recs);
  // The compact records with seq above after_seq, by seq.
  base::Result<AuxBySeq> GetExchangeAux(const base::Context& ctx, std::string_view session_key,
                                        int64_t after_seq);
  // Lays a tool call of a running turn over the pending one with the same id (or stores it).
  base::Status UpsertPendingExchangeAux(const base::Context& ctx, std::string_view session_key,
                                        const ExchangeAux& rec);
  // Records the user's answers on a pending ask-user call, which becomes "complete".
  base::Status MarkPendingAskUserAnswered(const base::Context& ctx, std::string_view session_key,
                                          std::string_view tool_call_id,
                                          const std::map<std::string, std::string>& answers,
                                          base::Time answered_at);
  // Forgets the session's pending tool calls.
  void ClearPendingExchangeAux(const base::Context& ctx, std::string_view session_key);
  // The full state of one tool call: pending, else merged from the auxiliary log; an error that
  // tests as base::kErrNotExist when there is none.
  base::Result<agent::types::ToolCall> GetFullToolCall(const base::Context& ctx,
                                                       std::string_view session_key,
                                                       std::string_view tool_call_id);

 private:
  // Everything below expects mu_ held.
  // Puts a record into the cache, or takes the key's out, and keeps cached_keys_ with it.
  void CacheLocked(const std::string& key, SessionPtr s);
  void UncacheLocked(const std::string& key);
  base::Result<internal::Db*> EnsureSessionMetaDBLocked();
  // Opens the database (the root's own, or the fallback the link names) into db_.
  base::Status OpenSessionMetaDBLocked();
  // Removes the sessions left unfinished by a process that has ended (a fork cut by a kill).
  // Failures are logged: the store works on, and the next opening tries again.
  void RemoveUnfinishedSessionsLocked(internal::Db* db);
  base::Status UpsertSessionMetaLocked(Session* s);
  // The row's statement alone, for a caller that keeps the list index itself.
  base::Status UpsertSessionRowLocked(internal::Db* db, Session* s);
  // Writes next's row and, once it is stored, puts next in the cache in place of the record of
  // its key; a failed write leaves the cache as it was.
  base::Result<SessionPtr> StoreSessionLocked(Session next);
  // Reads the session and lets change make its next record from a copy, returning false when
  // nothing changes (the cached record is the result then); the next record is stored.
  base::Result<SessionPtr> ChangeSessionLocked(std::string_view key,
                                               const std::function<bool(Session&)>& change);
  base::Status CreateSessionLocked(Session* s, bool unfinished = false);
  base::Result<SessionPtr> GetSessionLocked(std::string_view key, int64_t after_seq);
  // GetSessionLocked once the key is known to have no interrupted edit to roll back.
  base::Result<SessionPtr> GetRecoveredSessionLocked(std::string_view key, int64_t after_seq);
  // The keys that have an interrupted edit's journal row.
  base::Result<std::unordered_set<std::string>> JournalKeysLocked();
  base::Result<std::shared_ptr<Session>> GetSessionMetaLocked(std::string_view key);
  base::Result<SessionPtr> LoadSessionLocked(std::string_view key, int64_t after_seq);
  // The keys of the rows List (pinned = false) or ListPinned (pinned = true) selects, in order.
  base::Result<std::vector<std::string>> SelectKeysLocked(const ListFilter& f, bool pinned);
  // The sessions of List or ListPinned, each cached or loaded; one whose logs cannot be read
  // comes from its row.
  base::Result<std::vector<SessionPtr>> ListLocked(const ListFilter& f, bool pinned);
  base::Result<std::vector<AgentBinding>> ListAgentBindingsLocked(std::string_view key);
  base::Status ApplyBindingsLocked(Session* s);
  base::Status RecoverHistoryEditLocked(std::string_view key);
  base::Status FaultLocked(std::string_view step) const;
  base::Result<std::vector<SessionPtr>> ListSessionMetasLocked();
  base::Status DeleteSessionLocked(std::string_view key);
  base::Status UpsertAgentBindingLocked(const AgentBinding& b);
  base::Result<std::optional<AgentBinding>> SelectAgentBindingLocked(std::string_view key,
                                                                     std::string_view agent);
  base::Result<std::vector<Exchange>> LoadExchangesLocked(std::string_view key, int64_t after_seq);
  // The open log that key's long texts read from: the one held already when log is the same
  // file, else log, held from now on.
  std::shared_ptr<const fs::File> ShareTextLogLocked(std::string_view key,
                                                     std::shared_ptr<const fs::File> log);
  // Appends the exchanges' lines to the session's log in one write, each long text in pieces
  // (from texts[i] when given, else the exchange's own), and turns each text of kLogTextBytes or
  // more into its place in the log, letting its memory go.
  base::Status AppendExchangesLocked(
      std::string_view key, std::vector<Exchange>& added,
      const std::vector<std::shared_ptr<const base::PieceText>>& texts);
  // Stores next, old's record with exchanges appended to its log, in the row and the cache; the
  // cache takes it even when the row cannot be written (with old's times then).
  base::Status StoreAppendedLocked(const Session& old, Session next);
  base::Result<std::vector<ExchangeAux>> LoadExchangeAuxEntriesLocked(std::string_view key,
                                                                      int64_t after_seq);
  base::Result<AuxBySeq> LoadExchangeAuxLocked(std::string_view key, int64_t after_seq);
  base::Status AppendExchangeAuxLocked(std::string_view key, const ExchangeAux& rec);
  std::optional<agent::types::ToolCall> PendingFullToolCallLocked(std::string_view key,
                                                                  std::string_view id) const;
  base::Result<int64_t> AddExchangeLocked(std::string_view session_key, ExchangeInput in,
                                          base::Time at);
  // Called before anything writes or removes the session's exchange log, so that the search
  // reads it afresh.
  void NoteExchangeLogWriteLocked(std::string_view key);
  // The search fields of every session, newest first, from the search cache when the index has
  // not changed since they were read.
  base::Result<std::shared_ptr<const std::vector<SearchHit>>> SearchMetasLocked();

  const fs::RootInfo root_;
  const config::Environment env_;
  mutable std::mutex mu_;  // guards everything below, the database and the log files
  std::unique_ptr<internal::Db> db_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  // The keys of sessions_, for Cached: written with sessions_ (under mu_ and cached_mu_), read
  // under cached_mu_ alone.
  mutable std::mutex cached_mu_;
  std::unordered_set<std::string> cached_keys_;
  std::unordered_map<std::string, std::unordered_map<std::string, agent::types::ToolCall>>
      pending_tool_calls_;
  std::unique_ptr<internal::SearchCache> search_cache_;
  // The open logs that the cached long texts read from, by session key: texts appended to one
  // log share its descriptor while the log is the same file.
  std::unordered_map<std::string, std::weak_ptr<const fs::File>> text_logs_;
  std::unique_ptr<internal::ListIndex> list_index_;
  // Sessions this store created unfinished and has neither finished nor deleted yet: an opening
  // of the database while one is being filled leaves it alone.
  std::unordered_set<std::string> unfinished_here_;
  // Counts of sessions by filter, good while the database is the one they were counted in and
  // neither this connection nor another has changed it since: a page of a large root would
  // otherwise count the whole index again.
  struct CountCache {
    uint64_t serial = 0;
    int64_t data_version = -1;
    int64_t changes = -1;
    std::unordered_map<std::string, int64_t> counts;
  } count_cache_;
  ClockFunc now_;
  std::chrono::milliseconds busy_timeout_{10000};
  FaultHook fault_hook_;
};

// A new store for the root (no input or output); the options are applied in order.
std::shared_ptr<Manager> NewManager(fs::RootInfo root, config::Environment env,
                                    const std::vector<Manager::Option>& opts = {});

}  // namespace velnor::session
