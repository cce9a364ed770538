// File permissions that bind a test even when the tests run as root.
#pragma once

#include <sys/types.h>

#include <string>

namespace velnor::testutil {

// The permission bits of a path, 0 when it cannot be read.
mode_t PermissionBits(const std::string& path);
// The file's content, or "<the error>" when it cannot be read.
std::string ContentOrError(const std::string& path);

// For its scope, lowers the capabilities that let the calling thread pass file permission
// checks (overriding read, write and search permissions, and acting as any file's owner), so
// that a read-only file or directory is read-only to the thread also when it runs as root. The
// capabilities are raised again on destruction. Capabilities are per thread: threads the scope
// starts keep the lowered set, other threads are not affected. Nothing changes for a process
// without these capabilities.
class ScopedFilePermissions {
 public:
  ScopedFilePermissions();
  ~ScopedFilePermissions();
  ScopedFilePermissions(const ScopedFilePermissions&) = delete;
  ScopedFilePermissions& operator=(const ScopedFilePermissions&) = delete;

  // False when the capabilities could not be lowered (the checks may not bind).
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool lowered_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace velnor::testutil
