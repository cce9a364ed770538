/*
 * Holds one POSIX descriptor per File and turns failed system calls into errors that name the
 * operation and the path. A descriptor of -1 means closed or moved from, and the I/O methods test
 * for it first, so using such a File gives an error instead of reaching the system.
 * OpenRegularFile is the checked way to get a File for reading; descriptors opened elsewhere are
 * handed to the constructor.
 */
#include "server/internal/fs/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/base/files.h"
#include "server/internal/fs/read.h"

namespace velnor::fs {

// The source is left at -1, so that only one of the two closes the descriptor.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number as if
  // it were open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  // An error from close is lost here; a writer that needs to know calls Close itself.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return base::Unexpected(base::PathErr("read", path_, base::kErrClosed));
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // EINTR means a signal arrived before any byte was read, so repeating the call loses nothing.
    if (errno != EINTR) return base::Unexpected(base::PathErr("read", path_, errno));
  }
}

base::Result<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) const {
  if (fd_ < 0) return base::Unexpected(base::PathErr("read", path_, base::kErrClosed));
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Unexpected(base::PathErr("read", path_, errno));
  }
}

base::Result<std::string> File::ReadAll() {
  if (fd_ < 0) return base::Unexpected(base::PathErr("read", path_, base::kErrClosed));
  return base::ReadFd(fd_, path_);
}

base::Status File::Write(std::string_view data) {
  if (fd_ < 0) return base::Unexpected(base::PathErr("write", path_, base::kErrClosed));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("write", path_, errno));
    }
    // A short write drops only what was taken: if 4 of 10 bytes went out, the next round offers
    // the other 6. Empty data makes no system call.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status File::Sync() {
  if (fd_ < 0) return base::Unexpected(base::PathErr("sync", path_, base::kErrClosed));
  if (::fsync(fd_) != 0) return base::Unexpected(base::PathErr("sync", path_, errno));
  return {};
}

base::Status File::Close() {
  if (fd_ < 0) return base::Unexpected(base::PathErr("close", path_, base::kErrClosed));
  // Cleared before the call, so even after a failed close the File counts as closed and the
  // destructor does not close the number again.
  int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error; retrying could close another.
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Unexpected(base::PathErr("close", path_, errno));
  }
  return {};
}

base::Result<File> OpenRegularFile(const std::string& path) {
  // c_str() would end at the NUL, and open would then act on a shorter, different path.
  if (base::HoldsNul(path)) return base::Unexpected(base::PathErr("open", path, EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Unexpected(base::PathErr("open", path, errno));
  // Owned from here on, so each early return below closes the descriptor.
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(kErrNotRegularFile);
  // Reads of a regular file never wait anyway; whoever streams from the file gets it as usual.
  int flags = ::fcntl(fd, F_GETFL);
  // The flags are read first so that only O_NONBLOCK is cleared and the others stay as they are.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Unexpected(base::PathErr("fcntl", path, errno));
  }
  return f;
}

}  // namespace velnor::fs
