/*
 * Keeps a body in memory charged to a shared budget until Spool moves it to a temporary file. A
 * writer fills the space Room returns, then passes the byte count to Commit; Read hands the bytes
 * back from pos_ on. In both modes size_ counts the stored bytes, and reserved_ is what the
 * destructor returns to the budget.
 */
#include "lib/net/internal/server_bodies.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velnor::net::internal {

BufferedBody::~BufferedBody() {
  budget_->Release(reserved_);
  if (fd_ >= 0) ::close(fd_);
}

char* BufferedBody::Room(size_t want) {
  if (spooled()) return chunk_.data();
  if (memory_.size() < size_ + want) {
    // Only the shortfall is charged: with size_ 100, memory_ at 150 bytes and want 80, grow is 30.
    size_t grow = size_ + want - memory_.size();
    if (!budget_->TryReserve(grow)) return nullptr;
    reserved_ += grow;
    memory_.resize(size_ + want);
  }
  return memory_.data() + size_;
}

base::Status BufferedBody::Commit(size_t n) {
  if (!spooled()) {
    size_ += n;
    return {};
  }
  return WriteAll(chunk_.data(), n);
}

base::Status BufferedBody::Spool(const std::string& dir) {
  if (!budget_->TryReserve(kSpoolChunk)) return base::Unexpected(base::NewError("busy"));
  reserved_ += kSpoolChunk;
  std::string d = dir.empty() ? "/tmp" : dir;
  fd_ = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without unnamed files: a named one, gone from the directory at once.
    std::string path = d + "/velnor-body-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(path.c_str());
  }
  if (fd_ < 0) return base::Unexpected(base::Errorf("spool body in %s: %w", d, base::Errno(errno)));
  chunk_.resize(kSpoolChunk);
  uint64_t n = size_;
  // WriteAll writes at offset size_ and advances it, so starting from 0 copies memory to the
  // file's start and brings size_ back to n.
  size_ = 0;
  VELNOR_RETURN_IF_ERROR(WriteAll(memory_.data(), n));
  budget_->Release(memory_.size());
  reserved_ -= memory_.size();
  // The swap frees the capacity, which clear() would keep; the budget lines need the old size
  // first.
  std::string().swap(memory_);
  return {};
}

void BufferedBody::Trim() {
  if (spooled() || memory_.size() == size_) return;
  budget_->Release(memory_.size() - size_);
  reserved_ -= memory_.size() - size_;
  memory_.resize(size_);
  memory_.shrink_to_fit();
}

base::Result<size_t> BufferedBody::Read(char* buf, size_t n) {
  if (pos_ >= size_) {
    // A stored error surfaces only after the bytes held before it are read.
    if (end_) return base::Unexpected(end_);
    return size_t{0};
  }
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  if (!spooled()) {
    std::copy_n(memory_.data() + pos_, n, buf);
  } else {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (got <= 0) return base::Unexpected(base::Errorf("read body: %w", base::Errno(errno)));
    n = static_cast<size_t>(got);
  }
  pos_ += n;
  return n;
}

base::Status BufferedBody::WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(size_));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::Unexpected(base::Errorf("spool body: %w", base::Errno(errno)));
    p += w;
    n -= static_cast<size_t>(w);
    // Advancing by w lets a short write resume at the right offset.
    size_ += static_cast<uint64_t>(w);
  }
  return {};
}

}  // namespace velnor::net::internal
