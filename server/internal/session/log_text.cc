#include "server/internal/session/log_text.h"

#include <algorithm>

#include "lib/base/json_text.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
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
    VELNOR_RETURN_IF_ERROR(ReadEscaped(done, kReadPiece, &buf));
    VELNOR_RETURN_IF_ERROR(sink(buf));
    done += buf.size();
  }
  return {};
}

base::Status LogText::ReadEscaped(uint64_t at, size_t max, std::string* out) const {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, escaped_size_ - at));
  out->resize(want);
  VELNOR_ASSIGN_OR_RETURN(size_t n, log_->ReadAt(out->data(), want, offset_ + at));
  if (n == 0 && want > 0) {
    return base::Unexpected(
        base::Errorf("read %s: the text at %d ends early", log_->path(), offset_));
  }
  out->resize(n);
  return {};
}

base::Status LogText::ForEachPiece(
    const std::function<base::Status(std::string_view)>& sink) const {
  TextDecoder decoder(sink);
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

namespace {

// One text of a comparison, decoded a piece at a time into what is not compared yet.
class ComparedSide {
 public:
  explicit ComparedSide(const LogText& text)
      : text_(text), decoder_([this](std::string_view piece) {
          pending_.append(piece);
          return base::Status();
        }) {}
  // Decodes pieces until something is pending or the text has ended; false on an error.
  bool Fill() {
    while (pending_.empty() && !ended_) {
      if (read_ == text_.escaped_size()) {
        if (!decoder_.Finish()) return false;
        ended_ = true;
        break;
      }
      if (!text_.ReadEscaped(read_, kComparePiece, &buf_) || !decoder_.Write(buf_)) return false;
      read_ += buf_.size();
    }
    return true;
  }
  std::string& pending() { return pending_; }

 private:
  // Small, as each side holds about this much decoded while the other catches up.
  static constexpr size_t kComparePiece = 64u << 10;
  const LogText& text_;
  TextDecoder decoder_;
  std::string buf_, pending_;
  uint64_t read_ = 0;
  bool ended_ = false;
};

}  // namespace

bool LogText::SameText(const LogText& other) const {
  if (size_ != other.size_) return false;
  if (log_ == other.log_ && offset_ == other.offset_ && escaped_size_ == other.escaped_size_) {
    return true;
  }
  ComparedSide a(*this), b(other);
  for (;;) {
    if (!a.Fill() || !b.Fill()) return false;
    // One side pending nothing has ended: the texts are the same if the other has too.
    if (a.pending().empty() || b.pending().empty()) {
      return a.pending().empty() && b.pending().empty();
    }
    const size_t n = std::min(a.pending().size(), b.pending().size());
    if (a.pending().compare(0, n, b.pending(), 0, n) != 0) return false;
    a.pending().erase(0, n);
    b.pending().erase(0, n);
  }
}

TextDecoder::TextDecoder(Sink sink)
    : sink_(std::move(sink)), decoder_([this](std::string_view piece) { return Take(piece); }) {}

base::Status TextDecoder::Write(std::string_view escaped) {
  size_t i = 0;
  // An escape begun in an earlier piece takes bytes one at a time until it is decided.
  while (!escape_.empty() && i < escaped.size()) {
    escape_.push_back(escaped[i++]);
    VELNOR_RETURN_IF_ERROR(Unescape(/*ended=*/false));
  }
  // The rest goes on in runs up to an escape that may be a surrogate (or one this piece cuts):
  // handing the decoder a run at a time, not an escape, keeps a text of many escapes fast.
  size_t run = i;
  while (i < escaped.size()) {
    const size_t at = escaped.find('\\', i);
    if (at == std::string_view::npos) break;
    const size_t left = escaped.size() - at;
    const bool surrogate_or_cut =
        left == 1 ||
        (escaped[at + 1] == 'u' && (left == 2 || escaped[at + 2] == 'd' || escaped[at + 2] == 'D'));
    if (!surrogate_or_cut) {
      i = at + 2;
      continue;
    }
    if (at > run) VELNOR_RETURN_IF_ERROR(decoder_.Write(escaped.substr(run, at - run)));
    // Taken a byte at a time (at most twelve), as if it had begun in an earlier piece.
    escape_ = "\\";
    i = at + 1;
    while (!escape_.empty() && i < escaped.size()) {
      escape_.push_back(escaped[i++]);
      VELNOR_RETURN_IF_ERROR(Unescape(/*ended=*/false));
    }
    run = i;
  }
  if (escape_.empty() && run < escaped.size()) {
    VELNOR_RETURN_IF_ERROR(decoder_.Write(escaped.substr(run)));
  }
  return {};
}

namespace {

// The code unit of a \uXXXX escape at s[at], or -1.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    unit = unit << 4 | d;
  }
  return unit;
}

}  // namespace

// base::json::Parse reads a surrogate escape that is not half of a pair as "\\ufffd" (where the
// decoder refuses it); every other escape passes on as it is.
base::Status TextDecoder::Unescape(bool ended) {
  const std::string e = escape_;
  if ((e.size() >= 2 && e[1] != 'u') || (e.size() >= 3 && e[2] != 'd' && e[2] != 'D')) {
    escape_.clear();
    return decoder_.Write(e);
  }
  if (e.size() < 6 && !ended) return {};
  const int unit = EscapedUnit(e, 0);
  if (unit < 0xD800 || unit > 0xDFFF) {
    // Not a surrogate, or no escape the decoder takes: it says which.
    escape_.clear();
    return decoder_.Write(e);
  }
  if (unit <= 0xDBFF) {
    // A high surrogate is half of a pair only with a low one right after it.
    const bool may_pair = (e.size() < 7 || e[6] == '\\') && (e.size() < 8 || e[7] == 'u');
    if (e.size() < 12 && may_pair && !ended) return {};
    const int next = EscapedUnit(e, 6);
    if (next >= 0xDC00 && next <= 0xDFFF) {
      escape_.clear();
      return decoder_.Write(e);
    }
  }
  escape_.clear();
  VELNOR_RETURN_IF_ERROR(decoder_.Write("\\ufffd"));
  // What followed the lone half is read anew: it may begin the next escape.
  return Write(std::string_view(e).substr(6));
}

base::Status TextDecoder::Finish() {
  while (!escape_.empty()) VELNOR_RETURN_IF_ERROR(Unescape(/*ended=*/true));
  VELNOR_RETURN_IF_ERROR(decoder_.Finish());
  if (held_.empty()) return {};
  const std::string last = base::ToValidUTF8(held_);
  held_.clear();
  return sink_(last);
}

base::Status TextDecoder::Take(std::string_view decoded) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(decoded);
    held_.clear();
    decoded = joined;
  }
  const size_t cut = base::WholeUTF8Prefix(decoded);
  const std::string_view whole = decoded.substr(0, cut);
  held_.assign(decoded.substr(cut));
  if (whole.empty()) return {};
  if (base::ValidUTF8(whole)) return sink_(whole);
  return sink_(base::ToValidUTF8(whole));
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
