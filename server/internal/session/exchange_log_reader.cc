// The exchange log read back in pieces: loading a session whose log holds a reply of 100 MB
// costs a few buffers, not the reply, and its record keeps where the reply lies in the log.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lib/base/buffer_pool.h"
#include "lib/base/json.h"
#include "lib/base/json_text.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/session/internal.h"

namespace velnor::session::internal {

namespace {

// Bytes given one at a time that must be Unicode white space as TrimSpace sees it: what lies
// around a long line's object, which a short line loses to TrimSpace before it is parsed.
class SpaceRun {
 public:
  void Add(char c) {
    if (!ok_) return;
    pending_.push_back(c);
    const auto lead = static_cast<unsigned char>(pending_[0]);
    const size_t len = lead >= 0xF0 && lead < 0xF8   ? 4
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xC0 && lead < 0xE0 ? 2
                                                     : 1;
    if (pending_.size() < len) return;
    // A broken sequence is no space either: TrimSpace stops at it.
    ok_ = base::TrimSpace(pending_).empty();
    pending_.clear();
  }
  // Whether every character given was white space (one left incomplete is not).
  bool Spaces() const { return ok_ && pending_.empty(); }
  bool Broken() const { return !ok_; }

 private:
  std::string pending_;
  bool ok_ = true;
};

// A long line's "content" text as it decoded: held when short, else where it lies and measured.
struct LineText {
  std::string held;
  bool in_log = false;
  uint64_t offset = 0, escaped_size = 0, json_size = 0, size = 0;
  std::string tail;
};

// One "content" string of a long line, decoded as its escaped bytes pass.
class TextScan {
 public:
  // The text whose escaped bytes begin at offset; one of long_bytes or more is not held.
  TextScan(uint64_t offset, uint64_t long_bytes)
      : long_bytes_(long_bytes), decoder_([this](std::string_view piece) {
          Take(piece);
          return base::Status();
        }) {
    text_.offset = offset;
  }
  TextScan(const TextScan&) = delete;
  TextScan& operator=(const TextScan&) = delete;

  void Write(std::string_view escaped) {
    text_.escaped_size += escaped.size();
    ok_ = ok_ && decoder_.Write(escaped).has_value();
  }
  // The text, or nullopt when it does not decode.
  std::optional<LineText> Finish() {
    if (!ok_ || !decoder_.Finish()) return std::nullopt;
    scratch_.clear();
    encoder_.Finish(&scratch_);
    text_.json_size += scratch_.size();
    if (text_.in_log) text_.tail = tail_.Take();
    return std::move(text_);
  }

 private:
  // Escaped for counting in bounded pieces: a byte may take six.
  static constexpr size_t kCountPiece = 64u << 10;

  void Take(std::string_view piece) {
    text_.size += piece.size();
    tail_.Append(piece);
    // What the service's writer spends on the text, as a reply of it would carry it.
    for (size_t i = 0; i < piece.size(); i += kCountPiece) {
      scratch_.clear();
      encoder_.Write(&scratch_, piece.substr(i, kCountPiece));
      text_.json_size += scratch_.size();
    }
    if (text_.in_log) return;
    text_.held.append(piece);
    if (text_.held.size() >= long_bytes_) {
      text_.in_log = true;
      std::string().swap(text_.held);
    }
  }

  const uint64_t long_bytes_;
  LineText text_;
  TextTail tail_;
  base::json::StringEncoder encoder_{/*escape_html=*/true};
  std::string scratch_;
  bool ok_ = true;
  TextDecoder decoder_;
};

// A line too long to hold, given in pieces. Its object is copied but for its "content" strings,
// which become "" in the copy and are decoded on the way instead; the copy is then parsed as a
// short line is, so that every other member reads as it always has. A string stands where each
// one stood, so the copy is valid JSON exactly when the line is, once the strings left out
// decode.
class LongLine {
 public:
  explicit LongLine(uint64_t long_bytes) : long_bytes_(long_bytes) {}

  // The line's next bytes, which lie at offset in the log.
  void Feed(std::string_view bytes, uint64_t offset) {
    for (size_t i = 0; i < bytes.size() && !damaged_;) {
      if (place_ == Place::kBody && in_string_) {
        i = FeedString(bytes, i);
        continue;
      }
      const char c = bytes[i++];
      switch (place_) {
        case Place::kHead:
          if (c != '{') {
            head_.Add(c);
            damaged_ = head_.Broken();
          } else if (!head_.Spaces()) {
            damaged_ = true;
          } else {
            place_ = Place::kBody;
            depth_ = 1;
            expect_ = Expect::kKey;
            copy_ = "{";
          }
          break;
        case Place::kBody:
          FeedStructure(c, offset + i - 1);
          break;
        case Place::kTrail:
          trail_.Add(c);
          damaged_ = trail_.Broken();
          break;
      }
    }
  }

  // The exchange of the ended line; nullopt for a damaged line or one that holds none.
  std::optional<Exchange> Finish(const std::shared_ptr<const fs::File>& log) {
    if (damaged_ || text_failed_ || place_ != Place::kTrail || !trail_.Spaces()) return {};
    std::optional<Exchange> ex = ParseExchangeLine(copy_);
    if (!ex || !last_text_) return ex;
    LineText& t = *last_text_;
    if (!t.in_log) {
      ex->content = std::move(t.held);
    } else {
      ex->content_in_log = std::make_shared<const LogText>(log, t.offset, t.escaped_size,
                                                           t.json_size, t.size, std::move(t.tail));
    }
    return ex;
  }

 private:
  enum class Place { kHead, kBody, kTrail };
  // What the top-level object expects next.
  enum class Expect { kKey, kColon, kValue, kNone };
  enum class Kind { kKey, kContent, kOther };
  // A key longer than this, escaped, is not "content".
  static constexpr size_t kKeyBytes = 64;

  // A byte of the object outside its strings, at offset in the log.
  void FeedStructure(char c, uint64_t offset) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A run of white space between tokens reads as one space.
      if (!space_) copy_.push_back(' ');
      space_ = true;
      return;
    }
    space_ = false;
    const bool member_value = depth_ == 1 && expect_ == Expect::kValue;
    if (member_value) {
      expect_ = Expect::kNone;
      // The last "content" member is the one the object keeps.
      if (content_key_) last_text_.reset();
    }
    copy_.push_back(c);
    switch (c) {
      case '"':
        in_string_ = true;
        kind_ = Kind::kOther;
        if (depth_ == 1 && expect_ == Expect::kKey) {
          kind_ = Kind::kKey;
          key_.clear();
        } else if (member_value && content_key_) {
          kind_ = Kind::kContent;
          text_.emplace(offset + 1, long_bytes_);
        }
        break;
      case '{':
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        if (--depth_ == 0) place_ = Place::kTrail;
        break;
      case ',':
        if (depth_ == 1) expect_ = Expect::kKey;
        break;
      case ':':
        if (depth_ == 1 && expect_ == Expect::kColon) expect_ = Expect::kValue;
        break;
      default:
        break;
    }
  }

  // Takes the string's bytes from bytes[i] up to its closing quote or the piece's end; returns
  // where the piece goes on.
  size_t FeedString(std::string_view bytes, size_t i) {
    size_t j = i;
    while (j < bytes.size()) {
      if (escaped_) {
        escaped_ = false;
        ++j;
        continue;
      }
      j = bytes.find_first_of("\"\\", j);
      if (j == std::string_view::npos) j = bytes.size();
      if (j == bytes.size() || bytes[j] == '"') break;
      escaped_ = true;
      ++j;
    }
    const std::string_view run = bytes.substr(i, j - i);
    switch (kind_) {
      case Kind::kContent:
        text_->Write(run);
        break;
      case Kind::kKey:
        if (key_.size() <= kKeyBytes) key_.append(run.substr(0, kKeyBytes + 1 - key_.size()));
        copy_.append(run);
        break;
      case Kind::kOther:
        copy_.append(run);
        break;
    }
    if (j == bytes.size()) return j;
    in_string_ = false;
    copy_.push_back('"');
    if (kind_ == Kind::kKey) {
      content_key_ = KeyIsContent();
      expect_ = Expect::kColon;
    } else if (kind_ == Kind::kContent) {
      last_text_ = text_->Finish();
      text_failed_ = text_failed_ || !last_text_;
      text_.reset();
    }
    return j + 1;
  }

  bool KeyIsContent() const {
    if (key_.size() > kKeyBytes) return false;
    if (key_.find('\\') == std::string::npos) return key_ == "content";
    auto decoded = base::json::Parse("\"" + key_ + "\"", {.allow_invalid_utf8 = true});
    return decoded && decoded->is_string() && decoded->get_string() == "content";
  }

  const uint64_t long_bytes_;
  Place place_ = Place::kHead;
  SpaceRun head_, trail_;
  bool damaged_ = false;
  // The object without its "content" strings.
  std::string copy_;
  bool space_ = false;
  uint64_t depth_ = 0;
  Expect expect_ = Expect::kNone;
  bool in_string_ = false, escaped_ = false;
  Kind kind_ = Kind::kOther;
  std::string key_;  // the escaped key, up to a byte past kKeyBytes
  bool content_key_ = false;
  std::optional<TextScan> text_;
  std::optional<LineText> last_text_;
  bool text_failed_ = false;
};

// A read buffer of n bytes, not zeroed, given back for reuse when done with.
struct KeptBuffer {
  explicit KeptBuffer(size_t n) : buf(base::TakeBuffer(n)) {
    buf.resize_and_overwrite(n, [](char*, size_t len) { return len; });
  }
  ~KeptBuffer() { base::GiveBackBuffer(std::move(buf)); }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
  std::string buf;
};

}  // namespace

base::Result<std::vector<Exchange>> ReadExchangeLog(const std::shared_ptr<const fs::File>& log,
                                                    std::string_view key, int64_t after_seq,
                                                    const LogReadBounds& bounds) {
  ExchangeLogMerge merge(key, after_seq);
  // The buffer fits what there is to read (most logs are far below a piece), is not zeroed, and
  // above the allocator's mapping threshold is a kept one: a store that loads a thousand logs
  // would otherwise map and fault in a fresh megabyte for each.
  struct stat st {};
  uint64_t size = bounds.piece;
  if (::fstat(log->fd(), &st) == 0 && st.st_size >= 0) size = static_cast<uint64_t>(st.st_size);
  const size_t want =
      static_cast<size_t>(std::clamp<uint64_t>(size + 1, 1, std::max<size_t>(bounds.piece, 1)));
  KeptBuffer kept(want);
  std::string& buf = kept.buf;
  std::string line;  // a line while it is short
  std::optional<LongLine> long_line;
  auto end_line = [&] {
    std::optional<Exchange> ex;
    if (!long_line) {
      if (std::string_view t = base::TrimSpace(line); !t.empty()) ex = ParseExchangeLine(t);
      line.clear();
    } else {
      ex = long_line->Finish(log);
      long_line.reset();
    }
    if (ex) merge.Add(std::move(*ex));
  };
  uint64_t at = 0;
  for (;;) {
    auto got = log->ReadAt(buf.data(), buf.size(), at);
    if (!got) return base::Unexpected(apperr::Wrap("read", log->path(), got.error()));
    if (*got == 0) break;
    const std::string_view piece(buf.data(), *got);
    for (size_t pos = 0; pos < piece.size();) {
      const size_t nl = piece.find('\n', pos);
      const size_t end = nl == std::string_view::npos ? piece.size() : nl;
      const std::string_view part = piece.substr(pos, end - pos);
      const uint64_t part_at = at + pos;
      if (!long_line && line.size() + part.size() >= bounds.long_bytes) {
        long_line.emplace(bounds.long_bytes);
        long_line->Feed(line, part_at - line.size());
        line.clear();
      }
      if (long_line) {
        long_line->Feed(part, part_at);
      } else {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      end_line();
      pos = nl + 1;
    }
    at += *got;
  }
  if (!line.empty() || long_line) end_line();
  return std::move(merge).Take();
}

}  // namespace velnor::session::internal
