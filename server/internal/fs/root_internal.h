// Helpers of the root rules shared inside this package (the registry, file metadata, editing).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/fs/root.h"

namespace velnor::fs {

// The process-wide lock of a path text (exact text, no cleaning); serialises read-modify-write
// cycles on shared files. A holder must not ask for the same path again.
std::mutex& MetaFileLock(std::string_view path);

// Whether an id can name a home metadata directory: trimmed it is not empty, "." or "..", is its
// own base name and holds neither "/" nor "\".
bool ValidRootID(std::string_view id);
// <home_dir>/.velnor/<id>; "invalid root id", or "home directory required" for an empty home.
base::Result<std::string> HomeMetaDir(std::string_view home_dir, std::string_view id);
// True when a root-relative path is ".velnor" or lies under it.
bool IsMetaLogicalPath(std::string_view path);
// Drops a trailing line anchor that agents' tools append: "#L10", "#L3-L9", "#L3-9", "#L3C5" or
// "#L3C5-L9C2", and no other form.
std::string_view StripLineAnchor(std::string_view path);

// Adds "/.velnor/" to the exclude file of the repository whose work tree the root is (a linked
// worktree's is the common one), once.
base::Status EnsureProjectMetaExcluded(std::string_view root_dir);
// The same before a write into a project-location metadata directory, so that a root that
// became a repository after its directory was made gets the line too; it looks at the exclude
// file's status only while that stays as it was made sure of, and logs a failure.
void KeepProjectMetaExcluded(const RootInfo& root);
// Logs, once for each directory while the process runs, that a metadata directory is open to
// other users (its group or others have any access); its mode is left as it is.
void NoteMetaDirShared(const std::string& dir);
// Checks the identity file of a home-location metadata directory, or writes it into an empty one.
base::Status EnsureHomeMetaIdentity(const RootInfo& root);

// Trimmed, cleaned, absolute against the current directory.
base::Result<std::string> CanonicalProjectPath(std::string_view path);
// Both paths made canonical and equal ignoring letter case.
bool SameProjectIdentityPath(std::string_view a, std::string_view b);
// The identity record's bytes: {"root_path": ...} indented by two spaces, with a final "\n".
std::string EncodeHomeMetaIdentity(std::string_view canonical_root_path);
// The root path of an identity file's content.
base::Result<std::string> DecodeHomeMetaIdentity(std::string_view data);

// Restores what a successful RenameHomeMeta changed; it ignores its own failures.
using UndoStep = std::function<void()>;
// Moves a home-location metadata directory to the place of new_id and rewrites its identity for
// new_root_path (already cleaned). A project-location root needs nothing and gets an undo step
// that does nothing.
base::Result<UndoStep> RenameHomeMeta(std::string_view new_id, std::string_view new_root_path,
                                      const RootInfo& old);

}  // namespace velnor::fs
