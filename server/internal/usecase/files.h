// The records of the file use cases: uploads as the HTTP layer hands them over and as they are
// saved, file operations as clients send them, and what a raw open or a status query gives.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "lib/base/time.h"
#include "server/internal/fs/file.h"

namespace velnor::usecase {

// Reads up to n bytes of a content; 0 at its end.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// One file to upload.
struct UploadFile {
  std::string name;          // as the client sent it; a directory part is dropped
  std::string content_type;  // as declared; may be empty
  ByteReader reader;         // read once to its end
};

// One saved upload.
struct UploadedFile {
  std::string path;        // root-relative, "/" separators
  std::string agent_path;  // absolute; only for a file in a metadata directory under the home
  std::string name;        // the final name
  std::string mime;
  int64_t size = 0;
};
// {"path", "agent_path" (left out when empty), "name", "mime", "size"}.
boost::json::value ToJson(const UploadedFile& v);

// One file operation as the client sends it.
struct FileOperationInput {
  std::string root;
  std::string path;         // relative to the root, or absolute inside it
  std::string action;       // "delete", "move" or "rename"
  std::string name;         // "rename": the new name in the same directory
  std::string destination;  // "move": an absolute directory
};
// Keys "root", "path", "action", "name", "destination"; unknown keys are ignored.
base::Status FromJson(const boost::json::value& j, FileOperationInput* out);

// A file opened for a raw download; the holder closes it.
struct RawFile {
  fs::File file;
  base::FileInfo info;
  std::string path;  // as shown to the client
};

// What a status query of a file tells.
struct FileStat {
  std::string path;  // as shown to the client
  std::string name;
  int64_t size = 0;
  base::Time mtime;
};

}  // namespace velnor::usecase
