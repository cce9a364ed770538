#include "server/internal/session/log_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/json_text.h"
#include "lib/base/strings.h"
#include "server/internal/fs/file.h"

namespace velnor::session {

namespace {
constexpr size_t kReadPiece = 1u << 20;
}  // namespace

LogText::LogText(std::shared_ptr<const fs::File> log, uint64_t offset, uint64_t escaped_size,
                 uint64_t json_size, uint64_t size, std::string tail)
    : log_(std::move(log)),
      offset_(offset),
      escaped_size_(escaped_size),
      json_size_(json_size),
      size_(size),
      tail_(std::move(tail)) {}

base::Status LogText::ForEachEscapedPiece(
    const std::function<base::Status(std::string_view)>& sink) const {
  std::string buf;
  for (uint64_t done = 0; done < escaped_size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, escaped_size_ - done));
    buf.resize(want);
    ssize_t n = ::pread(log_->fd(), buf.data(), want, static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::PathErr("read", log_->path(), errno));
    if (n == 0) {
      return base::Unexpected(
          base::Errorf("read %s: the text at %d ends early", log_->path(), offset_));
    }
    buf.resize(static_cast<size_t>(n));
    VELNOR_RETURN_IF_ERROR(sink(buf));
    done += static_cast<uint64_t>(n);
  }
  return {};
}

base::Status LogText::ForEachPiece(
    const std::function<base::Status(std::string_view)>& sink) const {
  base::json::StringDecoder decoder(sink);
  VELNOR_RETURN_IF_ERROR(
      ForEachEscapedPiece([&decoder](std::string_view piece) { return decoder.Write(piece); }));
  return decoder.Finish();
}

base::Result<std::string> LogText::Read() const {
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  VELNOR_RETURN_IF_ERROR(ForEachPiece([&out](std::string_view piece) {
    out += piece;
    return base::Status();
  }));
  return out;
}

void TextTail::Append(std::string_view piece) {
  if (piece.size() >= LogText::kTailBytes) {
    cut_ = cut_ || !bytes_.empty() || piece.size() > LogText::kTailBytes;
    bytes_.assign(piece.substr(piece.size() - LogText::kTailBytes));
  } else {
    // Kept to at most twice the bound, so that each byte is moved a bounded number of times.
    bytes_.append(piece);
    if (bytes_.size() > 2 * LogText::kTailBytes) {
      bytes_.erase(0, bytes_.size() - LogText::kTailBytes);
      cut_ = true;
    }
  }
}

namespace {
// The last kTailBytes of s at most, from a character's first byte when any were cut.
std::string_view CutTail(std::string_view s, bool* cut) {
  if (s.size() > LogText::kTailBytes) {
    s.remove_prefix(s.size() - LogText::kTailBytes);
    *cut = true;
  }
  size_t skip = 0;
  while (*cut && skip < s.size() && skip < 3 &&
         (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  return s.substr(skip);
}
}  // namespace

std::string TextTailOf(std::string_view last, bool cut) {
  // As the text reads back: a stray byte is a U+FFFD of three, so the tail may grow past its
  // bound and is cut again.
  const std::string valid = base::ToValidUTF8(CutTail(last, &cut));
  return std::string(CutTail(valid, &cut));
}

std::string TextTail::Take() {
  std::string out = TextTailOf(bytes_, cut_);
  bytes_.clear();
  cut_ = false;
  return out;
}

}  // namespace velnor::session
