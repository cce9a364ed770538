// The records of directory listings and file reads as clients receive them, the limits of
// reading, and the errors of revision-guarded editing.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "lib/base/time.h"
#include "server/internal/fs/file.h"
#include "server/internal/fs/file_meta.h"

namespace velnor::fs {

// One item of a directory listing.
struct Entry {
  std::string name;
  std::string path;     // root-relative, "/" separators
  bool is_dir = false;  // for a link: whether its target is a directory
  bool is_symlink = false;
  int64_t size = 0;   // of the link's target when it exists
  std::string mtime;  // RFC 3339 in UTC

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A file read whole or in part.
struct ReadResult {
  std::string revision;  // editable reads only: SHA-256 of the bytes, lower-case hex
  std::string path;      // root-relative, "/" separators
  std::string name;
  std::string content;   // UTF-8; empty for "binary"
  std::string encoding;  // "utf-8", "utf-16", "gb18030" or "binary"
  bool truncated = false;
  int64_t next_cursor = 0;
  int64_t size = 0;
  std::string ext;   // with its dot, letter case as in the name
  std::string mime;  // empty when the extension has no registered type
  base::Time mtime;
  std::string root;                      // set by callers
  std::vector<FileMetaEntry> file_meta;  // set by callers
};

// Keys "name", "path", "is_dir", "is_symlink" (left out when false), "size", "mtime".
boost::json::value ToJson(const Entry& e);
// Keys "revision" (left out when empty), "path", "name", "content", "encoding", "truncated",
// "next_cursor", "size", "ext", "mime", "mtime", "root" and "file_meta" (left out when empty).
boost::json::value ToJson(const ReadResult& r);

// A file opened for reading through the root's path rules.
struct OpenedFile {
  File file;
  base::FileInfo info;
  std::string path;  // root-relative, "/" separators
};
// The status of a file named through the root's path rules.
struct StatResult {
  base::FileInfo info;
  std::string path;  // root-relative, "/" separators
};

inline constexpr std::string_view kReadModeIncremental = "incremental";
inline constexpr std::string_view kReadModeFull = "full";
// An incremental read with no limit of its own returns at most this many bytes.
inline constexpr int64_t kDefaultReadLimit = 64 * 1024;
// The largest file a full read returns.
inline constexpr int64_t kMaxFullReadBytes = 128 * 1024 * 1024;
// The largest file (and new content) that editing accepts; exactly this size is allowed.
inline constexpr int64_t kMaxEditableBytes = 1024 * 1024;

extern const base::Error kErrCursorNegative;    // "cursor must be non-negative"
extern const base::Error kErrInvalidReadMode;   // "invalid read mode"
extern const base::Error kErrPathIsDirectory;   // "path is a directory"
extern const base::Error kErrFileTooLargeFull;  // "file is too large for full read"
// Reading and opening take regular files only (links followed): no FIFO, device or socket.
extern const base::Error kErrNotRegularFile;  // "not a regular file"

// Editing sentinels; their texts are the codes that clients act on.
extern const base::Error kErrFileNotEditable;       // "file_not_editable"
extern const base::Error kErrFileEditTooLarge;      // "file_edit_too_large"
extern const base::Error kErrFileEditConflict;      // "file_edit_conflict"
extern const base::Error kErrBaseRevisionRequired;  // "base_revision required"

}  // namespace velnor::fs
