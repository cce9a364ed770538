// Routines and records that the use-case files share with each other and their tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/session.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/api/usecase/service.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/records.h"

namespace velnor::api::usecase::internal {

// ---- send locks and active turns ----

// The process-wide lock of a session key, made on first use and never dropped.
std::shared_ptr<std::mutex> GetSessionSendLock(const std::string& session_key);

struct ActiveTurn {
  std::function<void()> cancel;  // cancels the turn's context
  agent::SessionPtr session;     // the agent session once known
};
// root::key, joined without trimming.
std::string ActiveTurnKey(const std::string& root_id, const std::string& session_key);
void RegisterActiveTurn(const std::string& root_id, const std::string& session_key,
                        std::function<void()> cancel);
void SetActiveTurnSession(const std::string& root_id, const std::string& session_key,
                          agent::SessionPtr session);
void UnregisterActiveTurn(const std::string& root_id, const std::string& session_key);
std::optional<ActiveTurn> GetActiveTurn(const std::string& root_id, const std::string& session_key);

// The user exchange's time: the caller's, else the arrival time, else now; in UTC.
base::Time SendMessageUserTimestamp(base::Time arrival, const SendMessageInput& in);

// What a turn and its event handler share. Not locked: one agent session delivers a turn's
// events one at a time and finishes before its send returns.
struct TurnState {
  std::string reply;
  std::string thought;
  std::string thought_id;
  std::string last_event_type;
  bool reply_arrived = false;
  agent::types::ContextWindow last_context_window;
  std::optional<agent::types::TokenUsage> last_token_usage;
  std::vector<session::ExchangeAux> buffered;
  int64_t agent_seq = 0;  // exchange count before the turn plus 2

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
int64_t CurrentAssistantLine(std::string_view reply);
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

// The metadata location a new root gets when nothing on disk decides it: the preference, else
// "project".
std::string PreferredNewProjectMetaLocation(Registry* registry);
// Registers dir with the location where the registry can, else with UpsertRoot.
base::Result<fs::RootInfo> UpsertRootWithMetaLocation(Registry* registry, const std::string& dir,
                                                      const std::string& location);

// ---- git view ----

// The sessions' names and agents filled into file-meta entries that name a session and lack
// them, from the root's session store; never fails (entries it cannot name stay as they are).
std::vector<fs::FileMetaEntry> FillFileMetaSessionInfo(const base::Context& ctx, Registry* registry,
                                                       const std::string& root_id,
                                                       std::vector<fs::FileMetaEntry> entries);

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

}  // namespace velnor::api::usecase::internal
