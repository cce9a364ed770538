// An open file owned by its holder: the descriptor is closed by Close or on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::fs {

class File {
 public:
  File() = default;
  // Takes ownership of fd; path is used in error texts.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to n bytes; 0 at end of file. Interrupted calls are retried.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads up to n bytes at offset, leaving the file's position alone (so that readers sharing
  // the file do not move each other); 0 at end of file. Interrupted calls are retried.
  base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) const;
  // Reads from the current offset to the end of the file.
  base::Result<std::string> ReadAll();
  // Writes all of data (looping over short writes).
  base::Status Write(std::string_view data);
  // Flushes the file's data to the device.
  base::Status Sync();
  // Closes the descriptor; closing a closed file gives "file already closed".
  base::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Opens a regular file for reading without blocking: the open does not wait for a writer as it
// would on a FIFO, and the open descriptor must be a regular file, else "not a regular file" (a
// FIFO blocks its reader, a device such as /dev/zero never ends). The kind is checked on the
// descriptor, so a path swapped after an earlier look cannot slip through. Open and status
// failures are PathErrors that keep the errno.
base::Result<File> OpenRegularFile(const std::string& path);

}  // namespace velnor::fs
