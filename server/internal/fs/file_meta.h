// Provenance of a root's files: which chat sessions created or changed each file, kept in
// file-meta.json in the root's metadata directory.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace velnor::fs {

// The provenance file's name in the metadata directory.
inline constexpr std::string_view kFileMetaFile = "file-meta.json";

// One session that wrote a file.
struct FileMetaEntry {
  std::string source_session;  // the session's key
  std::string session_name;    // filled by readers for display; never stored here
  std::string agent;           // likewise
  base::Time created_at;
  base::Time updated_at;
  std::string created_by;  // "agent" for files credited to an agent's session

  friend bool operator==(const FileMetaEntry&, const FileMetaEntry&) = default;
};

// Root-relative path -> the sessions that wrote it, in the order they first did. A std::map keeps
// the paths in byte order, the order of the file.
using FileMeta = std::map<std::string, std::vector<FileMetaEntry>>;

// Keys "source_session", "session_name" and "agent" (left out when empty), "created_at",
// "updated_at", "created_by".
boost::json::value ToJson(const FileMetaEntry& e);
base::Status FromJson(const boost::json::value& v, FileMetaEntry* out);

// The file's bytes: an object of paths in byte order, two-space indentation, <, > and & escaped,
// no final newline.
std::string EncodeFileMeta(const FileMeta& meta);
// Reads the current form (arrays of entries) and the older one (one entry per path); null is an
// empty table.
base::Result<FileMeta> DecodeFileMeta(std::string_view data);

}  // namespace velnor::fs
