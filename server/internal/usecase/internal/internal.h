// Routines and records that the use-case files share with each other and their tests.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/spill_text.h"
#include "lib/base/time.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/session.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/records.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase::internal {

// Runs fn when the scope ends, on every way out.
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

// ---- running turns ----

using ActiveTurn = usecase::ActiveTurn;
// Marks the turn as asked to stop; nothing for a turn that does not track it.
inline void MarkCancelAsked(const ActiveTurn& turn) {
  if (turn.cancel_asked) turn.cancel_asked->store(true);
}

// The user exchange's time: the caller's, else the arrival time, else now; in UTC.
base::Time SendMessageUserTimestamp(base::Time arrival, const SendMessageInput& in);

// The text of a turn's reply as it arrives: in memory up to a few megabytes, past them in an
// unnamed file of its own (in the spill directory), so that a long reply costs the turn a
// buffer, not the reply; the store then writes it to the session's log from there.
class ReplyPieces {
 public:
  // The text when it is taken: a short one as a string, a long one (gone to its file) as that.
  struct Taken {
    std::string text;
    std::shared_ptr<base::SpillText> long_text;  // set for a long one; text is empty then
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Where the text goes past its memory's bound ("" is /tmp); before the first Append.
  void SetSpillDir(std::string dir) { spill_dir_ = std::move(dir); }
  // Appends a chunk as AppendResponseChunk does.
  void Append(std::string_view last_event_type, std::string_view chunk);
  // CurrentAssistantLine of the text.
  int64_t CurrentLine() const;
  // The text; empty afterwards.
  Taken Take();

 private:
  void AppendRaw(std::string_view s);

  std::string spill_dir_;
  std::shared_ptr<base::SpillText> text_;
  size_t size_ = 0;
  int64_t newlines_ = 0;
  int64_t trailing_newlines_ = 0;  // the line feeds that end the text
};

// What a turn and its event handler share. Not locked: one agent session delivers a turn's
// events one at a time and finishes before its send returns.
struct TurnState {
  ReplyPieces reply;
  std::string thought;
  std::string thought_id;
  std::string last_event_type;
  bool reply_arrived = false;
  agent::types::ContextWindow last_context_window;
  std::optional<agent::types::TokenUsage> last_token_usage;
  std::vector<session::ExchangeAux> buffered;
  int64_t agent_seq = 0;  // exchange count before the turn plus 2
  // The agent's last notice that it is retrying (it cannot reach its model, say), until it
  // answers again; a turn that ends meanwhile has not shown that the agent works.
  std::string agent_retry;

  TurnState() { buffered.reserve(8); }
};

// ---- agent session acquisition ----

// The agent trimmed and lower-cased, "-", the trimmed key; the key alone without agent; ""
// without key.
std::string AgentPoolSessionKey(std::string_view session_key, std::string_view agent);
// Fills an unset model (and effort, fast service) from the agent's status.
void ApplyMessageRuntimeDefaultsFromStatus(SendMessageInput& in, const agent::types::Status* st);
std::string ResolveSessionExchangeModel(const session::Session* s);
std::string ResolveSessionExchangeMode(const session::Session* s);
std::string ResolveRuntimeModel(const session::Session* s, agent::types::Session* live,
                                std::string_view requested);
std::string ResolveRuntimeMode(const session::Session* s, std::string_view requested);
std::string ResolveRuntimeEffort(std::string_view agent, const session::Session* s,
                                 std::string_view requested);
std::string ResolveRuntimeFastService(std::string_view agent, const session::Session* s,
                                      std::string_view requested);
// The protocol an agent speaks: the definition's, else the default of its name.
std::string AgentProtocol(const agent::Pool* pool, const std::string& agent);
bool ShouldReopenSessionForSetting(const agent::Pool* pool, const std::string& agent,
                                   std::string_view previous, std::string_view resolved);

struct AcquireInput {
  agent::Pool* pool = nullptr;
  session::Manager* manager = nullptr;  // may be null
  const session::Session* session = nullptr;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string runtime_root_path;
  std::string developer_instructions;
};
struct Acquired {
  agent::SessionPtr session;
  std::optional<int64_t> agent_ctx_seq;
};
// Fills an unset model (and effort, fast service) from the prober and the preferences.
void ApplyMessageRuntimeDefaults(const Service& svc, SendMessageInput& in);
// The display name the prober's model list gives a model of the agent "claude"; else "".
std::string ResolveExchangeModelDisplayName(const Service& svc, std::string_view agent,
                                            std::string_view model);
// Finds, adjusts, reopens or opens the session's pooled agent session.
base::Result<Acquired> EnsureAgentSession(const Service& svc, const base::Context& ctx,
                                          const AcquireInput& in);

// ---- prompt ----

extern const char kReplyTips[];
std::string BuildUserPrompt(std::string_view content, const ClientContext& cc);
std::string AppendReplyTips(std::string_view prompt);
int64_t CalculateSwitchReadLines(int64_t exchanges, int64_t agent_ctx_seq);
std::string SwitchReadHintPath(const session::Manager* m, std::string_view session_key,
                               std::string_view runtime_root_path);
std::string BuildSwitchReadHint(std::string_view path, int64_t lines);
std::string PluginDir(const fs::RootInfo& root);
std::string BuildPluginPromptInitial(std::string_view catalog, std::string_view content,
                                     std::string_view plugin_dir);
std::string BuildPluginPromptFollowup(std::string_view content, std::string_view plugin_dir);

// ---- event handling ----

std::string AppendResponseChunk(std::string reply, std::string_view last_event_type,
                                std::string_view chunk);
// What goes between a reply's text so far and its next chunk: a blank line after text that does
// not end its line when an event of another shape (a tool call, a plan, a thought) came between.
std::string_view ReplyChunkBreak(bool reply_empty, bool ends_line,
                                 std::string_view last_event_type);
int64_t CurrentAssistantLine(std::string_view reply);
// Whether an event of this type ends the run of thought fragments being collected.
bool EndsThoughtRun(std::string_view type);
// Gives a thought chunk with text the id of its run (made on the run's first fragment) and
// appends the text to thought; other events are left alone.
void CollectThoughtChunk(agent::types::Event& ev, std::string* thought, std::string* thought_id);
std::string RandomHex(int n);
std::vector<session::ExchangeAux> DedupeExchangeAuxBuffer(
    const std::vector<session::ExchangeAux>& records);
agent::types::ToolCall MergeBufferedToolCall(const agent::types::ToolCall& older,
                                             const agent::types::ToolCall& newer);
bool ShouldPersistToolCallAux(const agent::types::ToolCall& call);
session::ExchangeAux HydratePendingToolCallAux(const base::Context& ctx, session::Manager* m,
                                               std::string_view session_key,
                                               session::ExchangeAux rec);
agent::types::Event NormalizeAgentUpdatePaths(const fs::RootInfo* root, agent::types::Event ev);
agent::types::Event CompactAgentUpdate(agent::types::Event ev);
std::string NormalizeToolPath(const fs::RootInfo& root, std::string_view path);
std::string NormalizeDiffTextPaths(const fs::RootInfo& root, std::string_view text);
std::string RelatedFileRecordPath(std::string_view root_dir, std::string_view runtime_root,
                                  std::string_view path);
std::string StringMeta(const base::json::Value& meta, std::string_view key);
std::vector<std::string> StringSliceMeta(const base::json::Value& meta, std::string_view key);
std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts);
std::string TruncateRunes(std::string_view text, size_t n);

// ---- subagent child sessions ----

// What a child session needs of its parent's turn; every use works on a copy.
struct SubagentSessionInput {
  std::string root_id;
  session::SessionPtr parent;
  std::string agent;
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string root_abs;         // the directory the agent runs in
  agent::Pool* pool = nullptr;  // opens a receiver thread's session; null in the Claude router
  std::shared_ptr<session::Manager> manager;
  agent::types::ToolCall tool_call;  // the call naming receiver threads; empty in the router
  std::function<void(const session::SessionPtr&)> on_created;
  std::function<void(const std::string& child_key, const agent::types::Event&)> on_update;
  // The service's running turns, which a receiver thread's subscription joins.
  std::shared_ptr<TurnTable> turns;
};

// "claude-subagent:": the prefix of the agent session id a Claude subagent child is bound under.
extern const char kClaudeSubagentBindingPrefix[];

// An agent session that talks to no agent program: every operation succeeds with an empty
// answer; Emit hands an event to the installed handler.
class SyntheticAgentSession final : public agent::types::Session {
 public:
  explicit SyntheticAgentSession(std::string id) : id_(std::move(id)) {}
  base::Status AnswerQuestion(const base::Context&, const agent::types::AskUserAnswer&) override {
    return {};
  }
  base::Status CancelCurrentTurn() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<agent::types::ContextWindow> ContextWindow(const base::Context&) override {
    return agent::types::ContextWindow{};
  }
  std::string CurrentModel() override { return ""; }
  base::Result<agent::types::CommandList> ListCommands(const base::Context&) override {
    return agent::types::CommandList{};
  }
  base::Result<agent::types::ModelList> ListModels(const base::Context&) override {
    return agent::types::ModelList{};
  }
  base::Result<agent::types::ModeList> ListModes(const base::Context&) override {
    return agent::types::ModeList{};
  }
  void OnUpdate(agent::types::UpdateHandler handler) override;
  base::Status SendMessage(const base::Context&, const std::string&) override { return {}; }
  std::string SessionID() override { return id_; }
  base::Status SetMode(const base::Context&, const std::string&) override { return {}; }
  base::Status SetModel(const base::Context&, const std::string&) override { return {}; }
  base::Status SetPlanMode(const base::Context&, bool) override { return {}; }

  void Emit(const agent::types::Event& ev);

 private:
  const std::string id_;
  std::mutex mu_;  // guards on_update_
  agent::types::UpdateHandler on_update_;
};

// How often a child attachment stores a reply.
enum class ChildPersistence {
  kOnce,     // at the first "message_done" or the finish, whichever comes first
  kPerTurn,  // at every "message_done" (a new exchange per turn), and at the end what is left
};

// Installs on runtime the handler that buffers a child session's events, stores its reply and
// auxiliary records and forwards every event under the child's key. Returns the finish
// function: it stores what is still buffered and announces the end with a "message_done".
std::function<void()> AttachBackgroundSessionUpdates(const base::Context& ctx,
                                                     const session::SessionPtr& child,
                                                     const agent::SessionPtr& runtime,
                                                     const SubagentSessionInput& in,
                                                     ChildPersistence persistence);

// The name of a child session of a Codex receiver thread.
std::string SubagentSessionName(std::string_view agent_session_id,
                                const agent::types::ToolCall* call);

// The subagent reference an event carries (parent tool use id, task id, type, description).
struct ClaudeSubagentRef {
  std::string parent_tool_use_id;
  std::string task_id;
  std::string subagent_type;
  std::string task_description;
  bool HasRef() const;
  // "tool:<id>" then "task:<id>", for the ids that are not blank.
  std::vector<std::string> Keys() const;
};
ClaudeSubagentRef ClaudeSubagentRefFromUpdate(const agent::types::EventData& data);
std::string ClaudeSubagentSessionName(const ClaudeSubagentRef& ref,
                                      const agent::types::ToolCall* call);

// One per chat turn: turns the events of each Claude subagent into a child session of its own.
// Handle and FinishAll may run on different threads.
class ClaudeSubagentRouter {
 public:
  explicit ClaudeSubagentRouter(SubagentSessionInput in) : in_(std::move(in)) {}
  // True when a child took the event; the parent then does nothing more with it.
  bool Handle(const base::Context& ctx, const agent::types::Event& ev);
  // Stores and ends every child still open.
  void FinishAll();

 private:
  struct Child {
    std::string key;
    session::SessionPtr child;
    std::shared_ptr<SyntheticAgentSession> runtime;
    std::function<void()> done;
    bool closed = false;
  };
  bool HandleTerminalSummaryLocked(const agent::types::Event& ev, const ClaudeSubagentRef& ref);
  std::shared_ptr<Child> FindLocked(const ClaudeSubagentRef& ref);
  base::Result<std::shared_ptr<Child>> EnsureLocked(const base::Context& ctx,
                                                    const ClaudeSubagentRef& ref,
                                                    const agent::types::ToolCall* call);
  std::shared_ptr<Child> AttachLocked(const session::SessionPtr& s, const ClaudeSubagentRef& ref);

  const SubagentSessionInput in_;
  std::mutex mu_;  // guards by_ref_, children_ and every child's closed mark
  std::map<std::string, std::shared_ptr<Child>> by_ref_;
  std::vector<std::shared_ptr<Child>> children_;
};

// Gives every receiver thread a collaboration tool call names a child session and a background
// subscription that follows the thread.
void EnsureSubagentSessions(const base::Context& ctx, const SubagentSessionInput& in);
// The child of a receiver thread: found by its binding, else created, bound and announced.
base::Result<session::SessionPtr> EnsureSubagentSession(const base::Context& ctx,
                                                        const std::string& thread_id,
                                                        const SubagentSessionInput& in);
// Starts the thread's subscription unless one runs already for (root, child, thread).
void StartSubagentSubscription(const session::SessionPtr& child, const std::string& thread_id,
                               const SubagentSessionInput& in);

// The handler a turn installs on its agent session: collects into state and forwards.
class TurnEventHandler {
 public:
  struct Deps {
    const fs::RootInfo* root = nullptr;  // path normaliser; may be null
    std::string root_dir;
    std::string runtime_root;
    std::string session_key;
    session::Manager* manager = nullptr;
    fs::SharedFileWatcher* watcher = nullptr;  // may be null
    std::function<void(const agent::types::Event&)> on_update;
    ClaudeSubagentRouter* router = nullptr;  // may be null
    // The parent's input for collaborating threads; followed only with a parent and a pool.
    SubagentSessionInput subagents;
  };
  TurnEventHandler(Deps deps, TurnState* state) : deps_(std::move(deps)), state_(state) {}

  void Handle(const agent::types::Event& ev);
  // Turns the collected thought text into a buffered record.
  void FlushThoughts();

 private:
  void Buffer(session::ExchangeAux rec);

  Deps deps_;
  TurnState* state_;
};

// ---- session naming ----

// The agent's reply as a name: words joined by single spaces, quotes trimmed from both ends,
// then trailing sentence marks (ASCII and full-width).
std::string NormalizeSessionNameCandidate(std::string_view text);
// Runs of ASCII letters and digits count once, every other rune that is neither white space
// nor punctuation once by itself.
int64_t SessionNameScore(std::string_view text);
std::string BuildSessionNamePrompt(std::string_view message);

// ---- recovery ----

extern const char kRecoveryMessage[];
inline constexpr int kRecoveryAttempts = 3;
inline constexpr base::Duration kRecoveryDelay = std::chrono::seconds(30);
bool IsCanceledTurnError(const base::Error& err);
bool IsNonRecoverableAgentError(const base::Error& err);
base::Status WaitForRecoveryDelay(const base::Context& ctx, base::Duration d);
// One send of a turn: install the handler, pin the pooled entry, send, unpin.
using SendFunc = std::function<base::Status(const base::Context& ctx, agent::types::Session* s,
                                            const std::string& text)>;
struct RecoverInput {
  std::string root_id;
  std::string session_key;
  session::Manager* manager = nullptr;
  const session::Session* session = nullptr;
  std::string agent;
  agent::SessionPtr current;
  std::string prompt;
  bool reply_arrived = false;
  SendFunc send;
};
// Up to three sends of "continue", 30 s apart; the agent session to go on with.
base::Result<agent::SessionPtr> RecoverAgentTurn(const Service* svc, const base::Context& ctx,
                                                 const RecoverInput& in);
void CancelRuntimeAfterNonRecoverableError(agent::types::Session* s, agent::Pool* pool,
                                           const std::string& agent, const base::Error& cause);
// The reply of a turn that failed after part of it had arrived, with a last paragraph that says
// so and why, so that nobody reading the stored session takes it for the whole answer. An
// empty reply stays empty.
std::string IncompleteReply(const std::string& reply, const base::Error& failure);
// The same for a long reply kept in its file: the notice is appended to it.
void MarkIncompleteReply(base::SpillText* reply, const base::Error& failure);

// Drops an agent that did not answer a cancel, so that the next turn starts its program anew:
// the session's own program for Claude Code, the agent's shared process for the others.
void RestartUnresponsiveAgent(agent::Pool* pool, const std::string& agent,
                              const std::string& pool_key);

// ---- external sessions ----

// Trimmed; "" for blank; else cleaned, links resolved and made absolute where that works.
std::string NormalizeExternalSessionPath(std::string_view path);
// The first user text without the history-reading hint put in front of a lagging agent's prompt.
std::string StripExternalSessionPrefix(std::string_view text);
// The title (80 characters), else the first user message (40), else "Imported <agent>".
std::string BuildImportedSessionName(const agent::types::ImportedExternalSession& s);
// Appends the exchanges that are kept (roles "user" and "agent", user text not blank) with their
// plans and persisted tool calls: one write of the exchange log and one of the auxiliary log.
// Returns the number of exchanges appended.
base::Result<int64_t> AppendImportedExchanges(
    const base::Context& ctx, session::Manager* store, const std::string& session_key,
    const std::string& agent, const std::vector<agent::types::ImportedExchange>& exchanges,
    size_t skip = 0);
// Places the subagent conversations under parent as child sessions (parents first, in passes)
// and appends what each did not hold yet. The number of exchanges appended.
base::Result<int64_t> SyncImportedSubagentSessions(
    const base::Context& ctx, session::Manager* store, const session::Session& parent,
    const std::string& agent, const std::vector<agent::types::ImportedSubagentSession>& subs);
// The process-wide lock of (root id, session key), both trimmed; never dropped.
std::shared_ptr<std::mutex> ExternalSessionSyncLock(const std::string& root_id,
                                                    const std::string& session_key);
// The time of the last exchange with a time; zero when none.
base::Time LastExternalSyncTimestamp(const session::Session& s);

// ---- fork ----

bool IsAgentExchangeRole(std::string_view role);
// The agent's definition exists and speaks ACP.
bool IsACPAgent(const agent::Pool* pool, const std::string& agent);
struct ForkTarget {
  int turn_index = 0;  // from 1: the replies of the target's agent up to the target
  session::Exchange exchange;
};
base::Result<ForkTarget> ResolveForkTarget(const session::Session* s, int64_t seq);
std::string ResolveForkModel(const session::Session& s, const session::Exchange& target);
std::string BuildForkSessionName(const session::Session& s, int64_t seq);
// Copies the exchanges up to seq with their auxiliary records into fork; the number copied.
base::Result<int64_t> CopyForkHistory(const base::Context& ctx, session::Manager* store,
                                      const session::Session* source, const session::Session* fork,
                                      int64_t seq, const std::string& agent);
// ---- managed directories ----

// One volume item per drive letter whose bit (bit 0 for A) is set: "C:" at "C:\\".
std::vector<LocalDirItem> LocalDirVolumes(uint32_t drive_mask);
// The metadata location a new root gets when nothing on disk decides it: the preference, else
// "project".
std::string PreferredNewProjectMetaLocation(Registry* registry);
// Registers dir with the location where the registry can, else with UpsertRoot.
base::Result<fs::RootInfo> UpsertRootWithMetaLocation(Registry* registry, const std::string& dir,
                                                      const std::string& location);
// Registers dir as a managed root the way every new root is: its metadata location chosen
// (MetaLocationForNewRoot with the preference), its metadata directory made, then the registry
// entry with that location. A root already registered keeps its recorded location.
base::Result<fs::RootInfo> RegisterNewRoot(Registry* registry, const std::string& dir);

// ---- files ----

// Fills the session name and agent of entries that name a source session from the root's
// session store; entries it cannot fill stay as they are. Never fails.
void FillFileMetaSessionInfo(const base::Context& ctx, Registry* registry,
                             const std::string& root_id, std::vector<fs::FileMetaEntry>& entries);
// The last path element with "/" and "\" as separators and a drive prefix dropped; "" for a
// blank name, "." and a bare separator.
std::string SanitizeUploadName(std::string_view name);
// Attempt 0 is the name; attempt n "stem (n).ext".
std::string DisambiguateUploadName(std::string_view name, int attempt);
// The declared type without parameters when it parses, else the extension's, else
// "application/octet-stream".
std::string UploadMimeType(std::string_view name, std::string_view declared);

// ---- git view ----

// A file of a task worktree (".worktree/task-...") that belongs to another repository than the
// root's own: that repository's top level, the file's path inside it and its HEAD.
struct TaskWorktreeFile {
  std::string repo_path;
  std::string rel_path;
  std::string head;
};
// nullopt for any other path, for a file of the root's own repository, or outside any.
std::optional<TaskWorktreeFile> ResolveTaskWorktreeRelatedFile(const base::Context& ctx,
                                                               std::string_view root_path,
                                                               std::string_view rel);

}  // namespace velnor::usecase::internal
