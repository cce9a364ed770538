// One session and its parts (history, auxiliary records, a tool call, the log path, the context
// window, the related files), and its lifecycle: creation, deletion with its descendants, and
// the changes of parent, name and pin.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/pool.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// The trailing dash and forward slashes are part of the match, so a path has to be root-relative
// and converted by slashes() before it is compared with this text.
constexpr std::string_view kTaskWorktreeDirPrefix = ".worktree/task-";

// Works on a copy, so the caller's text stays as recorded. A path stored with backslashes would
// otherwise miss the forward-slash prefix test in isTaskWorktreePath.
std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The strict size check asks for at least one character after the prefix: ".worktree/task-7"
// passes, ".worktree/task-" alone does not. Surrounding blanks or backslashes make the test fail,
// so callers trim and convert first.
bool isTaskWorktreePath(std::string_view p) {
  return p.size() > kTaskWorktreeDirPrefix.size() && p.starts_with(kTaskWorktreeDirPrefix);
}

// Turns root-form records into the form of the worktree's own repository, for the reply alone: the
// list is taken by value and nothing is written to the store. Records that do not qualify stay
// unchanged in their place, so count and order are kept. A path ".worktree/task-7/src/a.go" comes
// out as "src/a.go" with the worktree as repo_path.
std::vector<session::RelatedFile> normalizeSessionRelatedFiles(
    const base::Context& ctx, std::vector<session::RelatedFile> files, const fs::RootInfo& root) {
  const std::string root_path = base::Trimmed(root.root_path);
  if (root_path.empty()) return files;
  for (auto& f : files) {
    if (!isTaskWorktreePath(slashes(base::TrimSpace(f.path)))) continue;
    const std::string repo = base::Trimmed(f.repo_path);
    // An empty repo_path counts as the root's. A record of another repository has a path relative
    // to that repository, so resolving it against this root would point at the wrong file even
    // when the prefix matches.
    if (!repo.empty() && !SameManagedDirPath(repo, root_path)) continue;
    auto found =
        internal::ResolveTaskWorktreeRelatedFile(ctx, root_path, slashes(base::TrimSpace(f.path)));
    // A worktree that cannot be resolved is not an error. The fields are changed only after this
    // check, so such a record is returned exactly as stored.
    if (!found) continue;
    f.root_id = base::Trimmed(f.root_id);
    f.repo_kind = "git";
    f.repo_path = found->repo_path;
    f.repo_name = paths::Base(found->repo_path);
    f.path = found->rel_path;
    // A recorded head wins; the worktree's present head only fills a gap.
    if (f.head.empty()) f.head = found->head;
  }
  return files;
}

// The root-relative form ".worktree/task-.../file" of a file recorded in a task worktree.
std::optional<std::string> legacyTaskWorktreeRelatedPath(std::string_view root_path,
                                                         std::string_view repo_path,
                                                         std::string_view path) {
  const std::string root = base::Trimmed(root_path), repo = base::Trimmed(repo_path),
                    p = base::Trimmed(path);
  // A file recorded for the root itself has no second form, and the caller's first removal is
  // enough for it.
  if (root.empty() || repo.empty() || p.empty() || SameManagedDirPath(repo, root)) {
    return std::nullopt;
  }
  // With root "/r", repository "/r/.worktree/task-7" and path "src/a.go" this gives
  // "/r/.worktree/task-7/src/a.go", and the step below turns it into ".worktree/task-7/src/a.go".
  // Cleaning folds ".." parts before the comparison with the root.
  const std::string joined = paths::Clean(paths::Join({repo, slashes(p)}));
  auto rel = paths::Rel(paths::Clean(root), joined);
  // The result must lie strictly inside the root. The slash in "../" matters: a name such as
  // "..cache" also starts with two dots but is an ordinary entry of the root.
  if (!rel || *rel == "." || paths::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return std::nullopt;
  }
  std::string out = slashes(*rel);
  // A repository elsewhere under the root is inside it too, but has no task worktree form.
  if (!isTaskWorktreePath(out)) return std::nullopt;
  return out;
}

// Every descendant of key before its parent, ending with key itself.
base::Result<std::vector<std::string>> deleteSessionCascadeKeys(const base::Context& ctx,
                                                                session::Manager& store,
                                                                std::string_view key_in) {
  const std::string key = base::Trimmed(key_in);
  if (key.empty()) return base::Unexpected(base::NewError("session key required"));
  VELNOR_ASSIGN_OR_RETURN(auto metas, store.ListMetas(ctx));
  bool found = false;
  // A record names its parent, not its children, so the relation is turned round here. Siblings
  // keep the order in which ListMetas returned them, and that order carries through to the result.
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const auto& m : metas) {
    const std::string k = base::Trimmed(m->key);
    if (k == key) found = true;
    const std::string parent = base::Trimmed(m->parent_session_key);
    if (!parent.empty()) children[parent].push_back(k);
  }
  // Checked apart from the children map, because sessions may still name a parent that no longer
  // exists; such a key has children but cannot be deleted itself.
  if (!found) return base::Unexpected(base::NewError("session not found"));
  std::vector<std::string> out;
  // Keys are marked when pushed, not when emitted. If two sessions name each other as parent, the
  // walk meets a marked key and ends instead of circling.
  std::set<std::string> seen;
  // Depth first with an explicit stack: a key is emitted once all its children are.
  struct Frame {
    std::string key;
    // Index of the next child to visit, so a frame resumes where it stopped once a child's subtree
    // is done.
    size_t next = 0;
  };
  std::vector<Frame> stack{{key}};
  seen.insert(key);
  while (!stack.empty()) {
    // This reference is good only until the push below, which may move the vector's storage; the
    // loop therefore starts over right after pushing.
    Frame& top = stack.back();
    auto it = children.find(top.key);
    if (it != children.end() && top.next < it->second.size()) {
      const std::string& child = it->second[top.next++];
      if (seen.insert(child).second) stack.push_back({child});
      continue;
    }
    // With S above A and B, and A above G, the result is G, A, B, S. A deletion that stops halfway
    // thus leaves ancestors standing rather than children without a parent.
    out.push_back(top.key);
    stack.pop_back();
  }
  return out;
}

// Only asks the turn to stop and returns at once; waiting for its end is the job of
// acquireSendLock. Without a running turn it does nothing, so DeleteSession can call it repeatedly
// for the same key.
void cancelActiveSessionTurn(const TurnTable& turns, const std::string& root_id,
                             const std::string& key) {
  auto turn = turns.Get(root_id, key);
  if (!turn) return;
  // Marked before anything is cancelled, so a turn that ends immediately already carries the mark.
  internal::MarkCancelAsked(*turn);
  if (turn->cancel) turn->cancel();
  if (turn->session) {
    // A failure here is logged and not returned: the caller still waits for the send lock, and its
    // context bounds that wait.
    if (auto st = turn->session->CancelCurrentTurn(); !st) {
      base::Logf("[session] turn.cancel.error root=%s session=%s err=%v", root_id, key, st.error());
    }
  }
}

// Takes the session's send lock, waiting while a cancelled turn finishes storing; gives up when
// ctx ends. each_wait, when set, runs before every pause.
base::Result<std::unique_lock<std::mutex>> acquireSendLock(
    const base::Context& ctx, TurnTable& turns, const std::string& key,
    const std::function<void()>& each_wait = nullptr) {
  std::unique_lock lock(*turns.SendLock(key), std::try_to_lock);
  // A std::mutex cannot be waited on together with a context, so the lock is polled with pauses of
  // 5 ms. Because each_wait runs in every round, it also catches work that starts during the wait;
  // when the first try succeeds it does not run at all.
  while (!lock.owns_lock()) {
    if (each_wait) each_wait();
    if (auto st = base::SleepFor(ctx, std::chrono::milliseconds(5)); !st) {
      return base::Unexpected(
          base::Errorf("wait for the running turn of session %s: %w", key, st.error()));
    }
    (void)lock.try_lock();
  }
  return lock;
}

}  // namespace

// Passes the fields on as given, without trimming or checking, so the rules for keys, types and
// parents are those of the root's session manager.
base::Result<session::SessionPtr> Service::CreateSession(const base::Context& ctx,
                                                         const CreateSessionInput& in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(in.root_id));
  return store->Create(ctx, session::CreateInput{.key = in.key,
                                                 .type = in.type,
                                                 .parent_session_key = in.parent_session_key,
                                                 .parent_tool_call_id = in.parent_tool_call_id,
                                                 .source = in.source,
                                                 .task_id = in.task_id,
                                                 .agent = in.agent,
                                                 .model = in.model,
                                                 .shell = in.shell,
                                                 .plan_mode = in.plan_mode,
                                                 .name = in.name});
}

// A positive after_seq asks for the newer exchanges alone: with eight stored, 5 yields 6, 7 and 8.
// That is right only if the client's older part still matches, so a client that knows revision 0
// while the session is at 1 gets a second read from the start. With after_seq 0 the revision is
// not compared.
base::Result<session::SessionPtr> Service::GetSession(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& key, int64_t after_seq,
                                                      int64_t known_revision) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key, after_seq));
  // An edit rewrote the history the client holds: it needs all of it again.
  if (after_seq > 0 && known_revision != s->history_revision) return store->Get(ctx, key, 0);
  return s;
}

// The path is the essential part and the agent session id an extra: no known agent, a failed
// lookup or a missing binding leaves the id empty and the call still succeeds.
base::Result<SessionLogPath> Service::GetSessionLogPath(const base::Context& ctx,
                                                        const std::string& root_id,
                                                        const std::string& key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  // The path is computed from the key alone, so this read is what turns an unknown session into an
  // error.
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
  SessionLogPath out{.path = store->ExchangeLogAbsolutePath(key)};
  if (out.path.empty()) return base::Unexpected(base::NewError("session log path unavailable"));
  const std::string agent = base::Trimmed(session::InferAgentFromSession(s.get()));
  if (agent.empty()) return out;
  auto binding = store->FindAgentBinding(ctx, key, agent);
  if (!binding) {
    base::Logf("[session] FindAgentBinding failed for %s/%s: %v", root_id, key, binding.error());
    return out;
  }
  if (*binding) out.agent_session_id = base::Trimmed((*binding)->agent_session_id);
  return out;
}

base::Result<session::AuxBySeq> Service::GetSessionExchangeAux(const base::Context& ctx,
                                                               const std::string& root_id,
                                                               const std::string& key,
                                                               int64_t after_seq) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  return store->GetExchangeAux(ctx, key, after_seq);
}

// The store's error is passed on unchanged, so a caller can recognise an unknown call id by
// base::kErrNotExist.
base::Result<agent::types::ToolCall> Service::GetSessionToolCall(const base::Context& ctx,
                                                                 const std::string& root_id,
                                                                 const std::string& key,
                                                                 const std::string& tool_call_id) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  return store->GetFullToolCall(ctx, key, tool_call_id);
}

// Prefers the figures of the live agent session and falls back to the window stored with the
// session when there is no pool, no agent, no live session or no usable figure.
base::Result<agent::types::ContextWindow> Service::GetSessionContextWindow(
    const base::Context& ctx, const std::string& root_id, const std::string& key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  if (base::Trimmed(key).empty()) return base::Unexpected(base::NewError("session key required"));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
  const std::string agent = session::InferAgentFromSession(s.get());
  if (agent::Pool* pool = registry_->GetAgentPool();
      pool != nullptr && !base::Trimmed(agent).empty()) {
    if (agent::SessionPtr live = pool->Get(internal::AgentPoolSessionKey(s->key, agent))) {
      // An error from the live session ends the call; it does not lead to the stored window.
      VELNOR_ASSIGN_OR_RETURN(agent::types::ContextWindow w, live->ContextWindow(ctx));
      // Both figures are needed for a usable answer. A total of 1200 with a window size of 0, for
      // example, falls through to the stored value.
      if (w.total_tokens > 0 && w.model_context_window > 0) return w;
    }
  }
  return s->last_context_window;
}

base::Result<std::vector<session::RelatedFile>> Service::GetSessionRelatedFiles(
    const base::Context& ctx, const std::string& root_id, const std::string& key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
  return normalizeSessionRelatedFiles(ctx, s->related_files, store->Root());
}

// GetSessionRelatedFiles shows a root-form record in repository form, so the client asks to remove
// something the store may hold under another path. The given form is removed first, then the root
// form if there is one; an error in the first step skips the second.
base::Status Service::RemoveSessionRelatedFile(const base::Context& ctx, const std::string& root_id,
                                               const std::string& key, const std::string& path,
                                               const std::string& head,
                                               const std::string& repo_path,
                                               const std::string& repo_kind) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  VELNOR_RETURN_IF_ERROR(
      store->RemoveRelatedFileAtHead(ctx, key, path, head, repo_path, repo_kind));
  const std::string root_path = store->Root().root_path;
  auto legacy = legacyTaskWorktreeRelatedPath(root_path, repo_path, path);
  if (!legacy) return {};
  // Records in root form belong to the root's repository, so the root path takes the place of the
  // worktree given by the caller.
  return store->RemoveRelatedFileAtHead(ctx, key, *legacy, head, base::Trimmed(root_path),
                                        repo_kind);
}

// Works in a fixed order: collect the keys, cancel their turns, delete task groups, detach
// children if they stay, then wait for and delete each session in turn. An error returns at once
// and earlier steps are not undone.
base::Status Service::DeleteSession(const base::Context& ctx, const std::string& root_id,
                                    const std::string& key, bool keep_children) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  // Computed even when the children stay, since this call also rejects a blank or unknown key
  // before anything has been cancelled.
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> cascade,
                          deleteSessionCascadeKeys(ctx, *store, key));
  const std::string trimmed = base::Trimmed(key);
  std::vector<std::string> keys = keep_children ? std::vector<std::string>{trimmed} : cascade;
  // Cancelling them together up front lets the turns wind down side by side, while the loop
  // further down waits for one after another.
  for (const auto& k : keys) cancelActiveSessionTurn(*registry_->Turns(), root_id, k);

  auto* groups = Capability<SessionTaskGroupDeleter>(registry_);
  if (groups != nullptr && groups->HasSessionTaskGroups()) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> task_keys,
                            groups->DeleteSessionTaskGroups(ctx, root_id, keys));
    VELNOR_ASSIGN_OR_RETURN(auto metas, store->ListMetas(ctx));
    if (!keep_children) {
      std::set<std::string> existing, queued(keys.begin(), keys.end());
      for (const auto& m : metas) existing.insert(m->key);
      for (const auto& tk : task_keys) {
        // A task session that is already gone must be skipped, because asking for its cascade
        // would fail with "session not found" and stop the whole deletion.
        if (!existing.contains(tk) || queued.contains(tk)) continue;
        VELNOR_ASSIGN_OR_RETURN(auto more, deleteSessionCascadeKeys(ctx, *store, tk));
        for (auto& m : more) {
          // Subtrees may overlap with what is queued, and a second Delete of the same key has to
          // be avoided. New keys go to the end, children still before their parent.
          if (queued.insert(m).second) keys.push_back(m);
        }
      }
    }
  }
  // Has to come before the parent is deleted, or a failure in between would leave children naming
  // a session that no longer exists.
  if (keep_children) VELNOR_RETURN_IF_ERROR(store->DetachChildren(ctx, trimmed));

  // A cancelled turn still stores its partial reply, auxiliary records and binding when it
  // ends; deleting before it lets go of the send lock would bring the session's files back.
  base::Context wait_ctx = ctx;
  base::CancelFunc cancel_wait;
  // A deadline set by the caller is respected as it is; otherwise kDeleteTurnWait bounds the
  // waiting over all keys together, not for each key. The store calls keep using ctx.
  if (!ctx.Deadline()) std::tie(wait_ctx, cancel_wait) = base::WithTimeout(ctx, kDeleteTurnWait);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_wait};

  agent::Pool* pool = registry_->GetAgentPool();
  for (const auto& k : keys) {
    // Asked again because a turn may have started since the first pass, and keys added from task
    // groups were not part of that pass.
    cancelActiveSessionTurn(*registry_->Turns(), root_id, k);
    // A turn opening its agent session opens under the pool's context, which the turn's cancel
    // does not reach: the open of a session being deleted is ended here instead, also one that
    // the turn starts while the delete waits for it.
    std::vector<std::string> pool_keys;
    if (pool != nullptr) {
      // Pool keys combine session and agent, so one is built for each configured agent rather than
      // for the current one alone.
      for (const auto& d : pool->Config().agents) {
        pool_keys.push_back(internal::AgentPoolSessionKey(k, d.name));
      }
    }
    auto cancel_opens = [&] {
      for (const std::string& pk : pool_keys) pool->CancelOpens(pk);
    };
    // Held until the end of this iteration, so the steps below run while no turn has the session's
    // send lock. If the wait fails, this session and the later ones stay, while those handled
    // before it are already deleted.
    VELNOR_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> held,
                            acquireSendLock(wait_ctx, *registry_->Turns(), k, cancel_opens));
    VELNOR_RETURN_IF_ERROR(store->Delete(ctx, k));
    VELNOR_RETURN_IF_ERROR(root.RemoveSessionFileMeta(k));
    registry_->ReleaseFileWatcher(root_id, k);
    // A command session's long-lived shells end with it.
    commandexec::CloseSession(root_id, k);
  }
  return {};
}

// Takes one session away without cancelling a turn, waiting for the send lock, or touching
// descendants and shells. The caller must be sure that no turn is running and nothing hangs below
// the session; otherwise DeleteSession is the one to use.
base::Status Service::DeleteUnusedSession(const base::Context& ctx, const std::string& root_id,
                                          const std::string& key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  const std::string k = base::Trimmed(key);
  VELNOR_RETURN_IF_ERROR(store->Delete(ctx, k));
  VELNOR_RETURN_IF_ERROR(root.RemoveSessionFileMeta(k));
  registry_->ReleaseFileWatcher(root_id, k);
  return {};
}

// Returns the session with its parent key cleared, which makes it top-level; its own children are
// not touched here.
base::Result<session::SessionPtr> Service::DetachSession(const base::Context& ctx,
                                                         const std::string& root_id,
                                                         const std::string& key) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  return store->Detach(ctx, key);
}

// The name goes to the store untrimmed; the store trims it, so " Better " becomes "Better", and
// refuses a blank one.
base::Result<session::SessionPtr> Service::RenameSession(const base::Context& ctx,
                                                         const std::string& root_id,
                                                         const std::string& key,
                                                         const std::string& name) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  return store->Rename(ctx, key, name);
}

base::Result<session::SessionPtr> Service::PinSession(const base::Context& ctx,
                                                      const std::string& root_id,
                                                      const std::string& key, bool pinned) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  return store->SetPinned(ctx, key, pinned);
}

}  // namespace velnor::usecase
