// The use-case facade: every use case of the workspace and the chat is an operation of Service,
// which reaches the rest of the service only through its Registry and keeps nothing of its own
// between calls: the sessions' send locks and active turns are the registry's table
// (Registry::Turns, the one the owner of the sessions' turns attached), and the rest that must
// outlive a call is held in the package's process-wide tables, which every Service shares (the
// sync locks of external sessions, external.cc; the file operations' lock, files.cc; the
// receiver threads' subscriptions, subagents.cc). So callers build one over the application
// context whenever they need one, and two of them see the same turns. The records of
// each family of use cases are in their own headers (chat.h, sessions.h, external.h, dirs.h,
// files.h, git.h, prompts.h, candidates.h); the operations below are grouped by family, and
// each family's are defined in its own file.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/gitview/diff.h"
#include "server/internal/gitview/history.h"
#include "server/internal/session/records.h"
#include "server/internal/session/search.h"
#include "server/internal/usecase/candidates.h"
#include "server/internal/usecase/chat.h"
#include "server/internal/usecase/dirs.h"
#include "server/internal/usecase/external.h"
#include "server/internal/usecase/files.h"
#include "server/internal/usecase/git.h"
#include "server/internal/usecase/prompts.h"
#include "server/internal/usecase/registry.h"
#include "server/internal/usecase/sessions.h"

namespace velnor::usecase {

// "services not configured": the facade has no registry.
extern const base::Error kErrServicesNotConfigured;
// "agent pool not configured": a chat turn was asked for without an agent pool.
extern const base::Error kErrAgentPoolNotConfigured;

// How long DeleteSession waits for a cancelled turn to let go of its session when the caller's
// context has no deadline.
inline constexpr base::Duration kDeleteTurnWait = std::chrono::seconds(30);
// How long a turn waits for its agent to end it after a cancel; past that the turn ends as
// cancelled and the agent's process, which did not answer, is started afresh on the next turn.
inline constexpr base::Duration kCancelConfirmWait = std::chrono::seconds(10);

// A linked git worktree of a root's repository to create.
struct CreateGitWorktreeInput {
  std::string root_id;      // the root whose repository gets the worktree
  std::string parent_path;  // absolute; the worktree's directory is made inside it
  std::string name;         // the worktree's directory name
  std::string branch_mode;  // "new" (also when blank) or "existing"
  std::string branch;       // blank in mode "new": the name
  bool register_root = false;
};

// How the facade waits between recovery attempts; the default waits on the wall clock.
using DelayFunc = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

struct ServiceOptions {
  DelayFunc recovery_delay;  // empty: waitForRecoveryDelay
};

class Service {
 public:
  explicit Service(Registry* registry, ServiceOptions opts = {})
      : registry_(registry), opts_(std::move(opts)) {}

  Registry* registry() const { return registry_; }

  // Runs one chat turn from the user's message to the stored exchanges; blocks until the turn
  // is over and stored. Turns of one session key run one after the other.
  base::Status SendMessage(const base::Context& ctx, SendMessageInput in);
  // The one text the agent receives for a message. Never fails.
  std::string BuildPrompt(const BuildPromptInput& in) const;
  // Stops the running turn of a session; nothing when none runs.
  base::Status CancelSessionTurn(const base::Context& ctx, const std::string& root_id,
                                 const std::string& session_key);
  // Delivers the user's answers to a question the agent asked in its running turn.
  base::Status AnswerQuestion(const base::Context& ctx, const std::string& root_id,
                              const std::string& session_key, const std::string& agent,
                              const std::string& tool_use_id,
                              const std::map<std::string, std::string>& answers);

  // Adds a linked worktree of the root's repository at parent_path/name. Unregistered, the result
  // names the new directory (id and name are the worktree's name); registered, it is the root
  // as the registry stored it.
  base::Result<fs::RootInfo> CreateGitWorktree(const base::Context& ctx,
                                               const CreateGitWorktreeInput& in);

  // ---- git view, actions and worktrees ----

  // The status of an absolute directory, or of the root's directory when path is blank.
  base::Result<gitview::StatusResult> GetGitStatus(const base::Context& ctx,
                                                   const std::string& root_id,
                                                   const std::string& path);
  // The working-tree diff of a path of the root (or, with repo_path, of a path relative to that
  // absolute directory), with who wrote it when the diff is of the root's own directory.
  base::Result<gitview::DiffResult> GetGitDiff(const base::Context& ctx, const std::string& root_id,
                                               const std::string& repo_path,
                                               const std::string& path);
  // The change of a file a session wrote since the recorded head; files of task worktrees are
  // diffed in their worktree's repository. repo_kind changes nothing.
  base::Result<gitview::RelatedFileDiffResult> GetGitRelatedFileDiff(
      const base::Context& ctx, const std::string& root_id, const std::string& repo_path,
      const std::string& repo_kind, const std::string& head, const std::string& path);
  // A page of the commits touching the root's directory.
  base::Result<gitview::HistoryResult> GetGitHistory(const base::Context& ctx,
                                                     const std::string& root_id, int page_size,
                                                     const std::string& before,
                                                     const std::string& after);
  // The paths one commit changed below the root's directory.
  base::Result<gitview::CommitFilesResult> GetGitCommitFiles(const base::Context& ctx,
                                                             const std::string& root_id,
                                                             const std::string& commit);
  // One file's change in one commit, with who wrote it.
  base::Result<gitview::DiffResult> GetGitCommitDiff(const base::Context& ctx,
                                                     const std::string& root_id,
                                                     const std::string& commit,
                                                     const std::string& path);
  base::Result<ListGitBranchesOutput> ListGitBranches(const base::Context& ctx,
                                                      const std::string& root_id);
  // Checks out a local branch and reads the root's status afterwards.
  base::Result<CheckoutGitBranchOutput> CheckoutGitBranch(const base::Context& ctx,
                                                          const std::string& root_id,
                                                          const std::string& branch);
  base::Result<GitActionOutput> GitPull(const base::Context& ctx, const GitActionInput& in);
  base::Result<GitActionOutput> GitPush(const base::Context& ctx, const GitActionInput& in);
  base::Result<GitActionOutput> GitCommit(const base::Context& ctx, const GitActionInput& in);
  base::Result<GitActionOutput> GitStagePath(const base::Context& ctx, const GitActionInput& in);
  base::Result<GitActionOutput> GitUnstagePath(const base::Context& ctx, const GitActionInput& in);
  base::Result<GitActionOutput> GitDiscardPath(const base::Context& ctx, const GitActionInput& in);
  // The worktrees of the root's repository.
  base::Result<ListGitWorktreesOutput> ListGitWorktrees(const base::Context& ctx,
                                                        const std::string& root_id);
  // Removes the root, a linked worktree, from git and then from the managed roots.
  base::Result<fs::RootInfo> RemoveGitWorktree(const base::Context& ctx,
                                               const std::string& root_id);

  // ---- external sessions ----

  // The agent's own sessions recorded in the root's directory, newest first as the importer
  // gives them, without this service's naming runs and without the history-reading hint.
  base::Result<std::vector<agent::types::ExternalSessionSummary>> ListExternalSessions(
      const base::Context& ctx, const ListExternalSessionsInput& in);
  // Imports one external session as a new chat session bound to it, with its subagents as
  // child sessions.
  base::Result<ImportExternalSessionOutput> ImportExternalSession(
      const base::Context& ctx, const std::string& root_id, const std::string& agent,
      const std::string& agent_session_id);
  // Imports each distinct id; one failure is reported in its item. Fails only without ids.
  base::Result<std::vector<ImportExternalSessionsBatchItem>> ImportExternalSessionsBatch(
      const base::Context& ctx, const std::string& root_id, const std::string& agent,
      const std::vector<std::string>& agent_session_ids);
  // Appends what the agent recorded in the bound external session since the last stored
  // exchange (full: re-reads the whole session and skips what the agent already saw).
  base::Result<ExternalSyncResult> SyncExternalSessionDelta(const base::Context& ctx,
                                                            const std::string& root_id,
                                                            const std::string& session_key,
                                                            bool full);
  // The importer of the (trimmed) agent name.
  base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>>
  ResolveExternalSessionImporter(const std::string& agent) const;

  // ---- fork and edit ----

  // A new chat session holding the history up to the agent message seq, bound to a fork of the
  // agent's own conversation at that reply (a new agent session for ACP agents); a child of the
  // source unless independent. Every failure before the binding is stored deletes it again.
  base::Result<session::SessionPtr> ForkSession(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& session_key, int64_t seq,
                                                bool independent);
  // Asks the agent of the session's running turn to stop; nothing when none runs.
  base::Status InterruptSessionForEdit(const std::string& root_id, const std::string& key);
  // Whether a turn of the session (root::key) is registered as running.
  bool SessionTurnActive(const std::string& root_id, const std::string& session_key) const;
  // Under the session's send lock and sync lock: brings the agent's conversation back to before
  // the target and cuts the stored history before it (journalled), releasing the session's
  // pooled agent sessions.
  base::Result<EditedSession> PrepareEditedSession(const base::Context& ctx,
                                                   const EditTarget& target);
  // ---- managed and local directories ----

  // The registry's roots whose directories exist, in registry order.
  base::Result<std::vector<fs::RootInfo>> ListManagedDirs(const base::Context& ctx);
  // Registers an existing absolute directory, or with create one made on the way (a bare name
  // becomes ~/velnor/<name>); its metadata directory is created.
  base::Result<fs::RootInfo> AddManagedDir(const base::Context& ctx, const std::string& path,
                                           bool create);
  // Takes the root at this absolute path out of the registry; its files stay.
  base::Result<fs::RootInfo> RemoveManagedDir(const base::Context& ctx, const std::string& path);
  // Renames the root's directory to a sibling named new_name and re-keys the root; the disk
  // rename is undone when the registry refuses.
  base::Result<RenamedManagedDir> RenameManagedDir(const base::Context& ctx,
                                                   const std::string& root_id,
                                                   const std::string& new_name);
  // The subdirectories of an absolute directory (the user's home when blank), marked when they
  // are managed roots.
  base::Result<ListLocalDirsOutput> ListLocalDirs(const base::Context& ctx,
                                                  const std::string& path);
  // ---- files, uploads, file operations and text editing ----

  // One directory level of the root ("" or "." is the root), directories first; the directory
  // is watched from now on.
  base::Result<std::vector<fs::Entry>> ListTree(const base::Context& ctx,
                                                const std::string& root_id, const std::string& dir);
  // A chunk (incremental) or the whole (full) of a file of the root, or of an absolute path
  // outside it, read from its own directory. A root file gets its provenance and is watched.
  base::Result<fs::ReadResult> ReadFile(const base::Context& ctx, const std::string& root_id,
                                        const std::string& path, int64_t limit, int64_t cursor,
                                        const std::string& mode);
  // Opens a file (same path rules as ReadFile) for a raw download.
  base::Result<RawFile> OpenFileRaw(const base::Context& ctx, const std::string& root_id,
                                    const std::string& path);
  // The size and modification time of a file (same path rules as ReadFile).
  base::Result<FileStat> GetFileInfo(const base::Context& ctx, const std::string& root_id,
                                     const std::string& path);
  // Saves every file under dir (blank: .velnor/upload/<local date>), each created new under a
  // free name; the first failure ends the call, leaving the files saved before it.
  base::Result<std::vector<UploadedFile>> SaveUploadedFiles(const base::Context& ctx,
                                                            const std::string& root_id,
                                                            const std::string& dir,
                                                            std::vector<UploadFile> files);
  // Deletes, moves or renames an entry of the root; operations of the process run one at a
  // time. Never touches a managed root, its ancestors, or anything outside the root and its
  // metadata directory once links are resolved.
  base::Status OperateFile(const FileOperationInput& in);
  // The text of an editable file with its revision and provenance; its directory is watched.
  base::Result<fs::ReadResult> ReadEditableFile(const base::Context& ctx,
                                                const std::string& root_id,
                                                const std::string& path);
  // Replaces an editable file whose revision is still base_revision.
  base::Result<fs::ReadResult> WriteEditableFile(const std::string& root_id,
                                                 const std::string& path,
                                                 const std::string& content,
                                                 const std::string& base_revision);
  // Creates an empty file (never over an existing one); its root-relative "/" path.
  base::Result<std::string> CreateBlankFile(const std::string& root_id, const std::string& dir,
                                            const std::string& name);

  // ---- session lists and search ----

  // A page of the root's sessions (newest update first), its pinned sessions and the count.
  base::Result<ListSessionsOutput> ListSessions(const base::Context& ctx,
                                                const ListSessionsInput& in);
  // The children of one session ("parent_session_key required" without a key).
  base::Result<ListSessionsOutput> ListChildSessions(const base::Context& ctx,
                                                     const ListChildSessionsInput& in);
  // The newest top-level sessions of every root holding any, newest group first; limit per root
  // 6 when 0 or less.
  base::Result<std::vector<SessionRootGroup>> ListMultiRootSessions(const base::Context& ctx,
                                                                    int64_t limit_per_root);
  // Sessions by name and content in one root, or in every root (limit 20 by default, at most 50).
  base::Result<std::vector<SessionSearchHit>> SearchSessions(const base::Context& ctx,
                                                             const std::string& root_id,
                                                             const std::string& query, int limit,
                                                             bool multi_root);

  // ---- session records and lifecycle ----

  base::Result<session::SessionPtr> CreateSession(const base::Context& ctx,
                                                  const CreateSessionInput& in);
  // The session; with after_seq > 0 only the newer exchanges, unless known_revision is stale,
  // which gives the whole history.
  base::Result<session::SessionPtr> GetSession(const base::Context& ctx, const std::string& root_id,
                                               const std::string& key, int64_t after_seq,
                                               int64_t known_revision);
  base::Result<SessionLogPath> GetSessionLogPath(const base::Context& ctx,
                                                 const std::string& root_id,
                                                 const std::string& key);
  base::Result<session::AuxBySeq> GetSessionExchangeAux(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& key, int64_t after_seq);
  base::Result<agent::types::ToolCall> GetSessionToolCall(const base::Context& ctx,
                                                          const std::string& root_id,
                                                          const std::string& key,
                                                          const std::string& tool_call_id);
  // The live agent session's window when it reports one, else the stored one.
  base::Result<agent::types::ContextWindow> GetSessionContextWindow(const base::Context& ctx,
                                                                    const std::string& root_id,
                                                                    const std::string& key);
  // The related files with task-worktree files named by their worktree repository.
  base::Result<std::vector<session::RelatedFile>> GetSessionRelatedFiles(const base::Context& ctx,
                                                                         const std::string& root_id,
                                                                         const std::string& key);
  // Removes the related file, and its older root-relative form for a task-worktree file.
  base::Status RemoveSessionRelatedFile(const base::Context& ctx, const std::string& root_id,
                                        const std::string& key, const std::string& path,
                                        const std::string& head, const std::string& repo_path,
                                        const std::string& repo_kind);
  // Deletes the session and (unless keep_children) every descendant, children before parents.
  // A running turn of each is cancelled and awaited (bounded by ctx, else kDeleteTurnWait) so
  // that nothing it stores outlives the deletion.
  base::Status DeleteSession(const base::Context& ctx, const std::string& root_id,
                             const std::string& key, bool keep_children);
  // Deletes a session made for a turn that never started (no turn, child or task group can
  // name it yet): its record, file meta and watcher, without asking the task board, which may
  // have closed already when the service stops.
  base::Status DeleteUnusedSession(const base::Context& ctx, const std::string& root_id,
                                   const std::string& key);
  base::Result<session::SessionPtr> DetachSession(const base::Context& ctx,
                                                  const std::string& root_id,
                                                  const std::string& key);
  base::Result<session::SessionPtr> RenameSession(const base::Context& ctx,
                                                  const std::string& root_id,
                                                  const std::string& key, const std::string& name);
  base::Result<session::SessionPtr> PinSession(const base::Context& ctx, const std::string& root_id,
                                               const std::string& key, bool pinned);

  // ---- session naming ----

  // Asks the naming agent for a title of a long first message and renames the session to it
  // while its name is still the fallback name; null when the name stays.
  base::Result<session::SessionPtr> SuggestSessionName(
      const base::Context& ctx, const std::string& root_id, const std::string& key,
      const std::string& agent, const std::string& model, const std::string& first_message);

  // ---- completions and saved prompts ----

  // Candidates of one type ("file", "skill", "slash_command", "prompt", "command") for the
  // composer; "skill" merges the agent's slash commands (first) with its skills. The root is
  // looked up for every type but "prompt".
  base::Result<std::vector<CandidateItem>> SearchCandidates(const base::Context& ctx,
                                                            const std::string& root_id,
                                                            const std::string& type,
                                                            const std::string& query,
                                                            const std::string& agent);
  // Saves the trimmed text as the newest prompt in the state directory that the registry's
  // environment names; needs nothing else of the registry.
  base::Result<SavePromptOutput> SavePrompt(const base::Context& ctx, const std::string& text);
  // Removes every saved copy of the trimmed text.
  base::Result<DeletePromptOutput> DeletePrompt(const base::Context& ctx, const std::string& text);

  // ---- transient slash commands ----

  // Runs "/status" or "/login" against the pooled Codex session of the key (a throw-away key
  // when blank) under its send lock, as the key's active turn, forwarding the events.
  base::Status RunTransientSlashCommand(const base::Context& ctx, RunTransientSlashCommandInput in);

  // ---- command session turns ----

  // Runs the message of a command session as a shell command in the session's long-lived shell:
  // its output leaves as the updates of one "execute" tool call and the turn is stored. Called by
  // SendMessage under the session's send lock; ctx is the turn's (its end stops the command).
  base::Status SendCommandMessage(const base::Context& ctx, session::Manager* store,
                                  const session::Session& sess, const SendMessageInput& in);

  // ---- shared by the use cases (public for the other use-case files and their tests) ----

  // "services not configured" without a registry.
  base::Status EnsureRegistry() const;
  // Brings up the root's session store and watcher and watches dir ("." when blank); swallows
  // every failure.
  void EnsureFileWatcher(const std::string& root_id, const std::string& dir) const;
  // "model %q is not supported by agent %q" when the prober lists models and not this one.
  base::Status ValidateAgentModel(const std::string& agent, const std::string& model) const;

  const ServiceOptions& options() const { return opts_; }

 private:
  Registry* registry_;
  ServiceOptions opts_;
};

// The first name of a session: the message's words joined by single spaces, cut to 60
// characters followed by "..." when longer.
std::string BuildFallbackSessionName(std::string_view message);

// Whether a turn's error stands for its cancel rather than a failure (the context's
// cancellation, or an agent's report of the cancelled request).
bool IsCanceledTurn(const base::Error& err);

// The session's latest user message, when it is the target exactly as the client saw it.
base::Result<session::Exchange> ValidateEditTarget(const session::Session* s,
                                                   const EditTarget& target);

// Whether two paths name the same directory: trimmed, cleaned, made absolute, compared
// lower-cased where the platform's file names ignore letter case.
bool SameManagedDirPath(std::string_view a, std::string_view b);

}  // namespace velnor::usecase
