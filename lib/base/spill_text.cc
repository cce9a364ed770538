/*
 * Keeps a growing text partly in memory and partly in a temporary file, and reads stretches of it
 * back. Append adds to memory_, and once that reaches memory_bytes_, Spill writes it behind the
 * bytes already filed. filed_ divides the two: bytes before it are in the file, later ones in
 * memory_. Read joins both sides, and ForEachPiece walks the whole text in order.
 */
#include "lib/base/spill_text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velnor::base {

// The floor of 1 keeps an empty Append on empty memory from starting a spill.
SpillText::SpillText(std::string dir, size_t memory_bytes)
    : dir_(std::move(dir)), memory_bytes_(std::max<size_t>(memory_bytes, 1)) {}

SpillText::~SpillText() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpillText::Append(std::string_view text) {
  memory_.append(text);
  // With a limit of 4, "abc" stays in memory and a further "d" files all four bytes. After one
  // failed spill no other is tried: the error is reported once and later text stays in memory.
  if (memory_.size() < memory_bytes_ || failed_) return {};
  if (auto st = Spill(); !st) {
    failed_ = true;
    return st;
  }
  return {};
}

Status SpillText::Spill() {
  if (fd_ < 0) {
    const std::string dir = dir_.empty() ? "/tmp" : dir_;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without unnamed files: a named one, gone from the directory at once.
      std::string path = dir + "/velnor-text-XXXXXX";
      fd_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(path.c_str());
    }
    if (fd_ < 0) return Unexpected(Errorf("spill text to %s: %w", dir, Errno(errno)));
  }
  size_t done = 0;
  while (done < memory_.size()) {
    ssize_t w = ::pwrite(fd_, memory_.data() + done, memory_.size() - done,
                         static_cast<off_t>(filed_ + done));
    if (w < 0 && errno == EINTR) continue;
    // The memory keeps all its bytes: the text stays whole.
    if (w <= 0) return Unexpected(Errorf("spill text: %w", Errno(w < 0 ? errno : EIO)));
    done += static_cast<size_t>(w);
  }
  // filed_ moves only after the whole write, so a failed one leaves the offsets as they were and
  // its partial bytes are not read.
  filed_ += memory_.size();
  // The memory's buffer is kept for the next bytes rather than made anew each time.
  memory_.clear();
  return {};
}

Result<std::string> SpillText::Read(uint64_t off, size_t n) const {
  // Comparing n with size() - off avoids the sum off + n, which could overflow.
  if (off > size() || n > size() - off) {
    return Unexpected(Errorf("read spilled text: %d bytes at %d past its end %d", n, off, size()));
  }
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n && off + got < filed_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, filed_ - off - got));
    ssize_t r = ::pread(fd_, out.data() + got, want, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Unexpected(Errorf("read spilled text: %w", Errno(r < 0 ? errno : EIO)));
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // With filed_ = 10, reading 4 bytes at 8 takes 2 from the file, then from = 8 + 2 - 10 = 0,
    // the start of memory_.
    const uint64_t from = off + got - filed_;
    out.replace(got, n - got, memory_, static_cast<size_t>(from), n - got);
  }
  return out;
}

Status SpillText::ForEachPiece(size_t piece,
                               const std::function<Status(std::string_view)>& sink) const {
  piece = std::max<size_t>(piece, 1);
  const uint64_t total = size();
  for (uint64_t off = 0; off < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - off));
    if (off >= filed_) {
      // The rest is in memory: no copy.
      VELNOR_RETURN_IF_ERROR(sink(std::string_view(memory_).substr(off - filed_, n)));
    } else {
      VELNOR_ASSIGN_OR_RETURN(std::string bytes, Read(off, n));
      // The view handed to sink ends with this round of the loop, so sink must copy what it wants
      // to keep.
      VELNOR_RETURN_IF_ERROR(sink(bytes));
    }
    off += n;
  }
  return {};
}

}  // namespace velnor::base
