// A long exchange text where it lies in its session's exchange log, read back in pieces rather
// than held in memory: a reply of 100 MB costs the store a few pointers, not 100 MB, for as long
// as its session is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/json_text.h"
#include "lib/base/spill_text.h"

namespace velnor::fs {
class File;
}  // namespace velnor::fs

namespace velnor::session {

// Exchange texts of this many bytes or more are kept in the log, not in memory.
inline constexpr uint64_t kLogTextBytes = 1u << 20;

// Immutable; safe to read from several threads. The log is held open, so that the text stays
// readable when the log is replaced (a history edit) or removed.
class LogText final : public base::PieceText {
 public:
  // The last bytes of a text that are kept with it (for summaries of a reply's end).
  static constexpr size_t kTailBytes = 64u << 10;

  // The text of size bytes whose escaped form (as a JSON string between its quotes) lies at
  // offset in log, escaped_size bytes long; json_size is the length of the form the service's
  // writer gives it (the same for lines it wrote itself); tail is its last bytes (at most
  // kTailBytes).
  LogText(std::shared_ptr<const fs::File> log, uint64_t offset, uint64_t escaped_size,
          uint64_t json_size, uint64_t size, std::string tail);

  uint64_t size() const override { return size_; }
  uint64_t escaped_size() const { return escaped_size_; }
  // The length of the text as base::json writes it with HTML escaping, without the quotes: what
  // a reply carrying the text (escaped anew from ForEachPiece) spends on it.
  uint64_t json_size() const { return json_size_; }
  // The text's last bytes, at most kTailBytes, beginning at a character.
  const std::string& tail() const { return tail_; }
  // The text decoded, in pieces.
  base::Status ForEachPiece(
      const std::function<base::Status(std::string_view)>& sink) const override;
  // The escaped form as the log holds it (compact, "<", ">" and "&" escaped, no quotes), in
  // pieces of at most a megabyte.
  base::Status ForEachEscapedPiece(const std::function<base::Status(std::string_view)>& sink) const;
  // At most max bytes of the escaped form from at (below escaped_size()) into out.
  base::Status ReadEscaped(uint64_t at, size_t max, std::string* out) const;
  // The text whole, for a reader that needs it so.
  base::Result<std::string> Read() const;
  // Whether other holds the same text, the two read side by side a piece at a time, neither
  // whole (a read failure counts as different).
  bool SameText(const LogText& other) const;
  // At most the kept tail.
  base::Result<std::string> ReadLast(size_t n) const override {
    return n >= tail_.size() ? tail_ : tail_.substr(tail_.size() - n);
  }

 private:
  std::shared_ptr<const fs::File> log_;
  uint64_t offset_;
  uint64_t escaped_size_;
  uint64_t json_size_;
  uint64_t size_;
  std::string tail_;
};

// A text's escaped form, given in pieces that may end anywhere, decoded as a line's string
// decodes whole into a record (base::json::Parse, then the record mapping): escapes undone, an
// escaped surrogate without its partner and invalid UTF-8 read as U+FFFD, one for each bad byte.
// So a text left in the log reads as the same text held would.
class TextDecoder {
 public:
  using Sink = std::function<base::Status(std::string_view)>;
  explicit TextDecoder(Sink sink);
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Decodes the piece; an invalid escape or the sink's error is the answer (and every later one).
  base::Status Write(std::string_view escaped);
  // Ends the text; an error when it ends inside an escape.
  base::Status Finish();

 private:
  // Hands the escape begun to the decoder once it is known to be a lone surrogate (replaced) or
  // not; ended says that no more bytes follow.
  base::Status Unescape(bool ended);
  // Decoded bytes, invalid UTF-8 replaced, to the sink.
  base::Status Take(std::string_view decoded);

  Sink sink_;
  std::string escape_;  // an escape begun and not yet known to be a lone surrogate or not
  std::string held_;    // the start of a character that a piece ended in
  base::json::StringDecoder decoder_;
};

// The last bytes of a text for its LogText, as the text reads back (stray bytes as U+FFFD): at
// most kTailBytes of last, from a character's first byte when the text began before last (cut).
std::string TextTailOf(std::string_view last, bool cut);

// The same for a text read in pieces, kept as they pass.
class TextTail {
 public:
  void Append(std::string_view piece);
  std::string Take();

 private:
  std::string bytes_;
  bool cut_ = false;  // bytes before bytes_ were let go
};

}  // namespace velnor::session
