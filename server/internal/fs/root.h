// A managed root and every rule about paths inside it: turning the paths that clients, agents
// and commands give into root-relative paths, resolving those back into real paths that never
// leave the root, and reaching the root's metadata directory and the files in it.
#pragma once

#include <sys/types.h>

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "lib/base/time.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/file.h"
#include "server/internal/fs/file_meta.h"
#include "server/internal/fs/read.h"

namespace velnor::fs {

// Where a root's metadata directory lies: ".velnor" inside the root, or ~/.velnor/<id>.
inline constexpr std::string_view kMetaLocationProject = "project";
inline constexpr std::string_view kMetaLocationHome = "home";
// The logical prefix of metadata paths, and the name of the directory in both locations.
inline constexpr std::string_view kMetaDirName = ".velnor";
// What the service makes in a metadata directory is its owner's alone: transcripts, command
// history, uploads and task databases are no business of the machine's other users. A
// directory that exists already keeps its mode (a project may be shared on purpose).
inline constexpr mode_t kMetaDirMode = 0700;
inline constexpr mode_t kMetaFileMode = 0600;
// The identity file of a home-location metadata directory.
inline constexpr std::string_view kHomeMetaIdentityFile = ".velnor-project.json";

// Errors of the path rules (plain texts; compare by identity with base::Is).
extern const base::Error kErrRootRequired;            // "root required"
extern const base::Error kErrPathRequired;            // "path required"
extern const base::Error kErrPathOutsideRoot;         // "path outside root"
extern const base::Error kErrAbsolutePathNotAllowed;  // "absolute path not allowed"
extern const base::Error kErrPathOutsideMetaDir;      // "path outside metadata directory"
extern const base::Error kErrManagedDirRequired;      // "managed dir required"
extern const base::Error kErrRootNotDirectory;        // "root is not a directory"
extern const base::Error kErrInvalidRootID;           // "invalid root id"
extern const base::Error kErrInvalidMetaLocation;     // "invalid metadata location"
extern const base::Error kErrHomeDirRequired;         // "home directory required"
// A project's ".velnor" that is a link to a place outside the root (a cloned repository can
// plant one): "metadata directory links outside the root: <dir>".
extern const base::Error kErrMetaDirOutsideRoot;

// One managed root. A plain value: its operations only read it.
struct RootInfo {
  std::string id;    // the base name of its directory
  std::string name;  // display name
  std::string root_path;
  std::string meta_location;  // "project", "home", or empty for "project"
  base::Time created_at;
  base::Time updated_at;
  // The user's home directory, under which a home-location metadata directory lies. Not part of
  // the record as stored: whoever makes the value sets it from its config::Environment (the
  // registry does for every root it holds). Empty leaves a home location without a directory.
  std::string home_dir;

  // The root path lexically cleaned; "root required" when it is empty.
  base::Result<std::string> RootDir() const;
  // "home" exactly when meta_location trimmed is "home"; otherwise "project".
  std::string EffectiveMetaLocation() const;

  // The root-relative "/" path (the root itself is ".") of a path as a client or an agent gives
  // it: absolute, relative, a root path that lost its leading "/", or a path with a trailing
  // line anchor ("#L10", "#L3-L9", "#L3-9", "#L3C5", "#L3C5-L9C2"). Absolute paths inside a home
  // metadata directory become ".velnor/...". Fails with "path required", "root required" or
  // "path outside root" (also for a path holding a NUL byte).
  base::Result<std::string> NormalizePath(std::string_view path) const;
  // The absolute path that a path names; lexically never outside the root or the metadata
  // directory (links are not resolved). For a home-location root ".velnor/..." is under the home
  // metadata directory.
  base::Result<std::string> ResolvePath(std::string_view path) const;
  // The cleaned absolute path of a root-relative path ("" is the root); "absolute path not
  // allowed", "path outside root".
  base::Result<std::string> ResolveRelativePath(std::string_view rel) const;
  // The error of ResolveRelativePath alone; touches nothing on disk.
  base::Status ValidateRelativePath(std::string_view rel) const;
  // The root-relative "/" path of an absolute path; "path outside root" when it is not inside.
  base::Result<std::string> RelativeFromAbsolute(std::string_view abs) const;
  // The status of the root directory; a failed query is a classified "stat" error.
  base::Result<base::FileInfo> StatRoot() const;

  // The absolute metadata directory, or empty when it cannot be determined.
  std::string MetaDir() const;
  // Creates the metadata directory (0755 in the project, 0700 in the home directory), keeps it
  // out of git for a project location and checks or writes the identity for a home location.
  // A metadata directory that links out of the root is refused first (CheckedMetaPath).
  base::Result<std::string> EnsureMetaDir() const;
  // Before a store writes into a project-location metadata directory by its own means (a
  // database, a file it opens itself): adds "/.velnor/" to the exclude file of the repository
  // the root is a work tree of, also when the root became one after the directory was made. It
  // looks at ".git" and the exclude file by their status only, until either changes; a failure
  // is logged. Nothing for a home location or a root that is no repository.
  void KeepMetaOutOfGit() const;
  // The absolute path of a metadata-relative path; "path outside metadata directory" for an
  // absolute or climbing path, "managed dir required" when there is no metadata directory.
  base::Result<std::string> ResolveMetaPath(std::string_view rel) const;
  // ResolveMetaPath checked on disk before anything is opened or created there: the metadata
  // directory may be a link only to a place inside the root or to the home metadata location of
  // this record (~/.velnor/<id>), else kErrMetaDirOutsideRoot; a directory or file below it may
  // be a link only to a place inside it, else "path outside metadata directory: <path>". Missing
  // parts pass (they are made as real directories). The file itself is to be opened without
  // following a link (O_NOFOLLOW), as the operations below do.
  base::Result<std::string> CheckedMetaPath(std::string_view rel) const;
  // Opens a metadata file for reading (CheckedMetaPath; a link at the file is not followed).
  base::Result<File> OpenMetaFile(std::string_view rel) const;
  // Opens a metadata file for appending (created kMetaFileMode, parents kMetaDirMode;
  // CheckedMetaPath; a link at the file is not followed).
  base::Result<File> OpenMetaFileAppend(std::string_view rel) const;
  // The whole content of a metadata file; a missing file is a classified "file_not_found".
  // CheckedMetaPath; a link at the file is not followed.
  base::Result<std::string> ReadMetaFile(std::string_view rel) const;
  // Replaces a metadata file atomically (temporary sibling renamed over it; kMetaFileMode), after
  // removing the temporary siblings that dead writers left. CheckedMetaPath.
  base::Status WriteMetaFile(std::string_view rel, std::string_view data) const;
  // The same for a content written in pieces (base::WriteFileAtomicFrom).
  base::Status WriteMetaFileFrom(
      std::string_view rel, const std::function<base::Status(const base::PieceSink&)>& fill) const;

  // ---- file provenance (file-meta.json) ----

  // The whole table; a missing file is an empty one.
  base::Result<FileMeta> LoadFileMeta() const;
  // Replaces the whole file.
  base::Status SaveFileMeta(const FileMeta& meta) const;
  // Records that a session wrote a path: its entry's updated_at moves, or a new entry follows
  // the others. "path required" for an empty path.
  base::Status UpdateFileMeta(std::string_view path, std::string_view session_key,
                              std::string_view created_by) const;
  // The entries stored under exactly this path; empty when none.
  base::Result<std::vector<FileMetaEntry>> GetFileMeta(std::string_view path) const;
  // Drops every entry of a session; writes only when something was dropped. "session key
  // required" for a blank key.
  base::Status RemoveSessionFileMeta(std::string_view session_key) const;

  // ---- listing and reading ----

  // One directory level: directories first, then by name in byte order. Links are followed for
  // their kind, size and time.
  base::Result<std::vector<Entry>> ListEntries(std::string_view dir) const;
  // Opens a file (not a directory) for reading.
  base::Result<OpenedFile> OpenFile(std::string_view path) const;
  // The status of a file (not a directory).
  base::Result<StatResult> StatFile(std::string_view path) const;
  // Reads a file whole ("full", up to 128 MiB) or one chunk from cursor ("incremental", the
  // default, at most limit bytes or 64 KiB when limit <= 0). A chunk of a text-like file starts
  // and ends on character boundaries; text is decoded from UTF-8, UTF-16 or GB18030.
  base::Result<ReadResult> ReadFile(std::string_view path, int64_t limit, int64_t cursor,
                                    std::string_view mode) const;

  // ---- revision-guarded editing ----

  // The whole text of an editable file (UTF-8 without control bytes, at most 1 MiB, inside the
  // root after resolving links) with its revision.
  base::Result<ReadResult> ReadEditableFile(std::string_view path) const;
  // Replaces an editable file with content when its revision is still base_revision; the file
  // is replaced whole by a rename after its new content reached the disk. Never creates a file.
  base::Result<ReadResult> WriteEditableFile(std::string_view path, std::string_view content,
                                             std::string_view base_revision) const;
};

// A root for a directory: id defaults to the base name of the root path, name to the id.
RootInfo NewRootInfo(std::string_view id, std::string_view name, std::string_view root_path);

// "project" or "home" from a location text (trimmed; empty is "project"; letter case counts);
// "invalid metadata location" otherwise.
base::Result<std::string> NormalizeMetaLocation(std::string_view location);

// The location that a root about to be registered gets: an existing project ".velnor" directory
// wins, then a home metadata directory (under env's home) whose identity names this root, then
// the preference.
base::Result<std::string> MetaLocationForNewRoot(const config::Environment& env,
                                                 std::string_view root_path,
                                                 std::string_view preferred);

// Keys "id", "name", "root_path", "meta_location" (left out when empty), "created_at",
// "updated_at" (RFC 3339).
boost::json::value ToJson(const RootInfo& root);
// Unknown keys are ignored and null leaves a field at its zero value.
base::Status FromJson(const boost::json::value& v, RootInfo* out);

}  // namespace velnor::fs
