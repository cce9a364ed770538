// Whole-file reads and writes, atomic replacement, and the process-wide per-path lock table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::base {

// True when a path holds a NUL byte. The system reads a path only up to its first NUL, so such a
// path would be acted on cut short ("..\0x" is ".." to it); path rules refuse it outright.
bool HoldsNul(std::string_view path);

// Errors of this file are PathErrors ("open /x: no such file or directory") that keep the errno.
// A path holding a NUL byte is refused with EINVAL ("open a\0b: invalid argument"): the system
// would take the byte for the end of the path and act on a shorter one.
Result<std::string> ReadFile(std::string_view path);
// ReadFile that does not follow a symbolic link at the path itself (ELOOP).
Result<std::string> ReadFileNoFollow(std::string_view path);
// Reads fd from its current offset to the end of the file, or until `limit` bytes; interrupted
// reads are retried and a failed one is "read <path>: ...". The descriptor stays open. The bytes
// go into `buffer`'s room (what it holds is dropped), which a caller with a kept buffer passes.
Result<std::string> ReadFd(int fd, std::string_view path, size_t limit = SIZE_MAX,
                           std::string buffer = {});
// Writes (creating or truncating) with the mode given for a new file.
Status WriteFile(std::string_view path, std::string_view data, mode_t mode = 0644);
// Appends one whole write to the file, creating it with mode when missing.
Status AppendFile(std::string_view path, std::string_view data, mode_t mode = 0644);

// The random part of a temporary file's name: 16 hexadecimal digits, or 16 decimal ones.
enum class TempSuffix { kHex, kDecimal };

struct AtomicWriteOptions {
  // Mode of the new file; when unset the target's current mode is kept (0644 for a new file).
  std::optional<mode_t> mode;
  // fsync the file (and the directory) before and after the rename.
  bool sync = true;
  // Create missing parent directories with this mode; unset means they must exist.
  std::optional<mode_t> mkdir_mode;
  // The temporary sibling's name before its random digits; empty for "<base>.tmp-".
  std::string temp_prefix;
  TempSuffix temp_suffix = TempSuffix::kHex;
};
// Writes to a temporary sibling ("<base>.tmp-<random>"), flushes, and renames it over the target.
// The target is never removed first: a crash leaves the old or the new content. On failure the
// temporary file is removed. Temporary siblings that crashed writers left are removed first
// (RemoveStaleTempFilesListedOnce).
Status WriteFileAtomic(std::string_view path, std::string_view data, AtomicWriteOptions opts = {});
// Takes a piece of a content written in pieces, in order; an error ends the writing.
using PieceSink = std::function<Status(std::string_view piece)>;
// WriteFileAtomic of a content too large to be held whole: fill hands it to the sink in pieces.
// An error of fill or of the sink leaves the target untouched and is returned.
Status WriteFileAtomicFrom(std::string_view path,
                           const std::function<Status(const PieceSink&)>& fill,
                           AtomicWriteOptions opts = {});

// A new file made for writing and then renaming or removing; its holder closes the descriptor.
struct TempFile {
  int fd = -1;
  std::string path;
};
// Creates "<dir>/<prefix><16 random digits>" exclusively (mode 0600, close-on-exec), trying
// other names while one exists. A failure is "open <the name tried>: ..." and keeps the errno.
Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix,
                                TempSuffix suffix = TempSuffix::kHex);

// How long a temporary file must have gone unmodified before RemoveStaleTempFiles takes it for
// a dead writer's. A live writer renames or removes its file within moments of creating it.
inline constexpr std::chrono::seconds kStaleTempFileAge{60};
// Removes what writers that died between CreateTempFile(dir, prefix) and the rename or removal
// left behind: regular files in dir named prefix and 16 hex digits, last modified at least
// min_age ago. Younger ones may belong to a writer still at work, in this process or another,
// and are kept. Best effort: a failure to list or remove is ignored.
void RemoveStaleTempFiles(std::string_view dir, std::string_view prefix,
                          std::chrono::nanoseconds min_age = kStaleTempFileAge);
// The same for every prefix that ours accepts (the name before its 16 digits), for a sweep of
// the leftovers of several writers in one listing of dir.
void RemoveStaleTempFilesIf(std::string_view dir,
                            const std::function<bool(std::string_view prefix)>& ours,
                            std::chrono::nanoseconds min_age = kStaleTempFileAge);
// The same for writers that come back to a directory again and again (WriteFileAtomic): the
// directory is listed on the first call only, in this process, and what it held that looked like
// any writer's leftover is remembered by prefix; later calls check only what was remembered for
// their prefix. Leftovers of writers that die later are found by the next process.
void RemoveStaleTempFilesListedOnce(std::string_view dir, std::string_view prefix,
                                    std::chrono::nanoseconds min_age = kStaleTempFileAge);

// mkdir -p with the mode for each created directory.
Status MkdirAll(std::string_view path, mode_t mode = 0755);
// Sets the permission bits; "chmod <path>: ..." on failure.
Status Chmod(std::string_view path, mode_t mode);
Status RemoveFile(std::string_view path);
// rm -rf; a missing path is not an error.
Status RemoveAll(std::string_view path);
Status Rename(std::string_view from, std::string_view to);

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  mode_t mode = 0;       // st_mode, type bits included
  int64_t mtime_ns = 0;  // Unix nanoseconds
  bool is_dir = false;
  bool is_symlink = false;
  bool is_regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// Entries of a directory sorted by name (without "." and ".."); the info is Lstat's.
Result<std::vector<FileInfo>> ReadDir(std::string_view path);
// True when the path exists (following links); errors other than ENOENT are returned.
Result<bool> Exists(std::string_view path);

// A temporary directory removed (recursively) on destruction; for tests and scratch work.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "velnor-");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The process-wide per-path lock table: one mutex per exact path text, created on first use
// and kept for the life of the process. A holder must not ask for the same path again.
std::mutex& PathLock(std::string_view path);

// The lock between the configuration import and the stores whose files it replaces. Each such
// store holds it shared while it changes its file (before its own lock); the import holds it
// alone from before it reads and keeps the stored files until its journal is done. A change
// that arrives during an import so waits for it and is then made to what the import left,
// rather than being put back with the old files when the import rolls back or is cut short.
std::shared_mutex& StateImportLock();

}  // namespace velnor::base
