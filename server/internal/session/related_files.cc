// The files a session's agent wrote and the git worktree it works in, as the file watcher
// credits them; a child session's files are credited to its parent as well.
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

namespace internal {

// Blank input returns early, so a missing repository path stays empty whatever Clean makes of an
// empty string. Otherwise spellings of one directory fall together: " /a//b/. " becomes "/a/b".
std::string CleanRelatedRepoPath(std::string_view p) {
  std::string_view t = base::TrimSpace(p);
  if (t.empty()) return "";
  return base::paths::Clean(t);
}

// Two entries are the same file when kind, cleaned repository path, head and path agree. The root
// id, the repository name and the relation do not count. The zero bytes keep neighbouring parts
// apart, so "ab" then "c" differs from "a" then "bc". The path is trimmed but not cleaned, so
// "./a" and "a" are two files.
std::string RelatedFileIdentity(const RelatedFile& f) {
  std::string id(base::TrimSpace(f.repo_kind));
  id.push_back('\0');
  id += CleanRelatedRepoPath(f.repo_path);
  id.push_back('\0');
  id += base::TrimSpace(f.head);
  id.push_back('\0');
  id += base::TrimSpace(f.path);
  return id;
}

// The entry already held wins: a repeat with another name or root id changes nothing. The result
// tells the caller whether the record has to be stored.
bool AddRelatedFileToSession(Session* s, const RelatedFile& f) {
  if (s == nullptr) return false;
  const std::string id = RelatedFileIdentity(f);
  for (const auto& held : s->related_files) {
    if (RelatedFileIdentity(held) == id) return false;
  }
  s->related_files.push_back(f);
  return true;
}

}  // namespace internal

namespace {
void TrimInPlace(std::string& v) { v = std::string(base::TrimSpace(v)); }
base::Error FilePathRequired() { return base::NewError("file path required"); }
}  // namespace

base::Status Manager::RecordOutputFileInRepo(const base::Context& ctx, std::string_view session_key,
                                             std::string_view root_id, std::string_view repo_kind,
                                             std::string_view repo_path, std::string_view repo_name,
                                             std::string_view path, std::string_view head) {
  return RecordRelatedOutputFile(ctx, session_key,
                                 RelatedFile{.root_id = std::string(root_id),
                                             .repo_path = std::string(repo_path),
                                             .repo_name = std::string(repo_name),
                                             .repo_kind = std::string(repo_kind),
                                             .path = std::string(path),
                                             .head = std::string(head)});
}

// Whatever relation and created_by_session the caller passed are overwritten. The repository path
// is only trimmed here, since AddRelatedFile cleans it.
base::Status Manager::RecordRelatedOutputFile(const base::Context& ctx,
                                              std::string_view session_key, RelatedFile f) {
  if (base::TrimSpace(f.path).empty()) return base::Unexpected(FilePathRequired());
  TrimInPlace(f.root_id);
  TrimInPlace(f.repo_path);
  TrimInPlace(f.repo_name);
  TrimInPlace(f.repo_kind);
  TrimInPlace(f.path);
  TrimInPlace(f.head);
  f.relation = "output";
  f.created_by_session = true;
  return AddRelatedFile(ctx, session_key, std::move(f));
}

// Adds the file to the session and to its direct parent; the walk goes no further up.
base::Status Manager::AddRelatedFile(const base::Context&, std::string_view session_key,
                                     RelatedFile f) {
  if (base::TrimSpace(f.path).empty()) return base::Unexpected(FilePathRequired());
  TrimInPlace(f.path);
  TrimInPlace(f.root_id);
  TrimInPlace(f.repo_name);
  TrimInPlace(f.repo_kind);
  TrimInPlace(f.head);
  f.repo_path = internal::CleanRelatedRepoPath(f.repo_path);

  // Held from the lookup to the last store, so no other change made under this lock can slip in
  // between and be overwritten by these copies.
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(SessionPtr s, GetSessionLocked(session_key, 0));
  // The record found is shared and must not change, so the file goes into a copy. Its exchanges
  // are shared blocks, which keeps the copy cheap even for a long session.
  Session child = *s;
  const bool child_changed = internal::AddRelatedFileToSession(&child, f);

  // Holds a value only when the parent has to be written; it is emptied again if the parent
  // already has the file.
  std::optional<Session> parent;
  const std::string parent_key(base::TrimSpace(s->parent_session_key));
  // A session that names itself as its parent is handled once, as the child.
  if (!parent_key.empty() && parent_key != s->key) {
    auto got = GetSessionLocked(parent_key, 0);
    if (got) {
      parent = **got;
      if (!internal::AddRelatedFileToSession(&*parent, f)) parent.reset();
    } else if (!base::Is(got.error(), kErrSessionNotFound) && !base::IsNotExist(got.error())) {
      // A parent that no longer exists is passed over. Any other failure returns here, before the
      // first store, so the child is not changed either.
      return base::Unexpected(got.error());
    }
  }
  // The parent was examined even if the child already had the file. If the child is stored and the
  // parent's store then fails, a repeated call finds the child unchanged and still adds the file
  // to the parent.
  if (child_changed) VELNOR_RETURN_IF_ERROR(StoreSessionLocked(std::move(child)));
  if (parent) VELNOR_RETURN_IF_ERROR(StoreSessionLocked(std::move(*parent)));
  return {};
}

// Removes the file from this session alone; the parent keeps its own entry. Finding no match is a
// success too.
base::Status Manager::RemoveRelatedFileAtHead(const base::Context&, std::string_view session_key,
                                              std::string_view path, std::string_view head,
                                              std::string_view repo_path,
                                              std::string_view repo_kind) {
  const RelatedFile target{.repo_path = std::string(base::TrimSpace(repo_path)),
                           .repo_kind = std::string(base::TrimSpace(repo_kind)),
                           .path = std::string(base::TrimSpace(path)),
                           .head = std::string(base::TrimSpace(head))};
  if (target.path.empty()) return base::Unexpected(FilePathRequired());
  const std::string id = internal::RelatedFileIdentity(target);

  std::lock_guard lock(mu_);
  VELNOR_RETURN_IF_ERROR(ChangeSessionLocked(session_key, [&](Session& n) {
    // The lambda reports whether anything was erased, and so whether the record changed.
    return std::erase_if(n.related_files, [&](const RelatedFile& f) {
             return internal::RelatedFileIdentity(f) == id;
           }) > 0;
  }));
  return {};
}

// The result is true when this call bound the worktree and false when the session already had one,
// which is not an error.
base::Result<bool> Manager::RecordRelatedWorktree(const base::Context&,
                                                  std::string_view session_key,
                                                  std::string_view root_id,
                                                  std::string_view worktree_path,
                                                  std::string_view branch, std::string_view head) {
  const std::string id(base::TrimSpace(root_id));
  if (id.empty()) return base::Unexpected(base::NewError("root id required"));
  const std::string path(base::TrimSpace(worktree_path));
  if (path.empty()) return base::Unexpected(base::NewError("worktree path required"));
  // Checked on the trimmed path, before cleaning, so " /w " passes and "rel/path" does not.
  if (!base::paths::IsAbs(path)) {
    return base::Unexpected(base::NewError("worktree path must be absolute"));
  }

  std::lock_guard lock(mu_);
  bool bound = false;
  VELNOR_RETURN_IF_ERROR(ChangeSessionLocked(session_key, [&](Session& n) {
    // The first binding stays for the life of the session.
    if (n.related_worktree && !base::TrimSpace(n.related_worktree->path).empty()) return false;
    n.related_worktree = RelatedWorktree{.root_id = id,
                                         .path = base::paths::Clean(path),
                                         .branch = std::string(base::TrimSpace(branch)),
                                         .head = std::string(base::TrimSpace(head)),
                                         .updated_at = now_()};
    // Assigns and returns true in one step: the lambda reports a change, and bound carries the
    // same answer out to the caller.
    return bound = true;
  }));
  return bound;
}

}  // namespace velnor::session
