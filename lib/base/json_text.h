// JSON written as text straight away, for replies too large to build as values first; the same
// escaping as the writer of lib/base/json.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base::json {

// Appends QuoteString(s, escape_html) to out.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = false);

// A long text given in pieces, escaped as AppendQuoted escapes it whole but without the quotes:
// a character cut between two pieces is held back until it is whole, since alone either part
// would read as invalid UTF-8.
class StringEncoder {
 public:
  explicit StringEncoder(bool escape_html) : escape_html_(escape_html) {}
  // Appends the escaped form of piece (less a character it ends inside) to out.
  void Write(std::string* out, std::string_view piece);
  // Appends what was held back (an incomplete character at the end, escaped as invalid).
  void Finish(std::string* out);
  // The bytes so far that were not UTF-8, each written as an escaped U+FFFD.
  uint64_t replaced() const { return replaced_; }

 private:
  void Escape(std::string* out, std::string_view whole_characters);

  const bool escape_html_;
  std::string held_;
  uint64_t replaced_ = 0;
};

// The text between the quotes of a JSON string literal, given in pieces that may end anywhere
// (inside an escape too), decoded and handed to sink in pieces.
class StringDecoder {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit StringDecoder(Sink sink);
  ~StringDecoder();
  StringDecoder(const StringDecoder&) = delete;
  StringDecoder& operator=(const StringDecoder&) = delete;

  // Decodes the piece; an invalid escape or the sink's error is the answer (and every later one).
  Status Write(std::string_view escaped);
  // Ends the literal; an error when it ends inside an escape.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::base::json
