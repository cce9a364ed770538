// Stream hub: the text of a reply's message chunks, in memory up to a bound and then in a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/log.h"
#include "server/internal/api/stream/hub_internal.h"

namespace velnor::api {

ReplyText::~ReplyText() {
  if (fd_ >= 0) ::close(fd_);
}

void ReplyText::Append(std::string_view text) {
  memory_.append(text);
  if (memory_.size() < kMemoryBytes || failed_) return;
  if (auto st = Spill(); !st) {
    failed_ = true;
    base::Logf("[ws] reply_log.spill.error dir=%s err=%v action=keep_in_memory", spill_dir_,
               st.error());
  }
}

base::Status ReplyText::Spill() {
  if (fd_ < 0) {
    const std::string dir = spill_dir_.empty() ? "/tmp" : spill_dir_;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without unnamed files: a named one, gone from the directory at once.
      std::string path = dir + "/velnor-reply-XXXXXX";
      fd_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(path.c_str());
    }
    if (fd_ < 0) return base::Unexpected(base::Errno(errno));
  }
  size_t done = 0;
  while (done < memory_.size()) {
    ssize_t w = ::pwrite(fd_, memory_.data() + done, memory_.size() - done,
                         static_cast<off_t>(filed_ + done));
    if (w < 0 && errno == EINTR) continue;
    // The memory keeps all its bytes: the text stays whole.
    if (w <= 0) return base::Unexpected(base::Errno(w < 0 ? errno : EIO));
    done += static_cast<size_t>(w);
  }
  filed_ += memory_.size();
  // The memory's buffer is kept for the next bytes rather than made anew each time.
  memory_.clear();
  return {};
}

std::string ReplyText::Read(uint64_t off, size_t n) const {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n && off + got < filed_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, filed_ - off - got));
    ssize_t r = ::pread(fd_, out.data() + got, want, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The file the hub wrote cannot be read back: the replay gets what was read.
      base::Logf("[ws] reply_log.read.error err=%v", base::Errno(r < 0 ? errno : EIO));
      out.resize(got);
      return out;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    const uint64_t from = off + got - filed_;
    out.replace(got, n - got, memory_, static_cast<size_t>(from), n - got);
  }
  return out;
}

}  // namespace velnor::api
