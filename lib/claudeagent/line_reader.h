// Splits a byte stream into lines for the transport: standard output with a hard limit per
// line, and the error output, whose over-long lines are cut so that draining never stops.
// Not part of the public interface.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "lib/base/errors.h"

namespace velnor::claude::internal {

// Reads up to buf.size() bytes; 0 at the end of the stream.
using ReadFn = std::function<base::Result<size_t>(std::span<char> buf)>;

// "token too long": a line over the reader's limit.
extern const base::Error kErrLineTooLong;

class LineReader {
 public:
  // Lines may grow to max_line bytes (line feed excluded). With cut_long_lines, a longer line
  // gives its first max_line bytes and the rest of it up to its line feed is skipped;
  // otherwise it is the error kErrLineTooLong.
  LineReader(size_t initial_buffer, size_t max_line, bool cut_long_lines);

  // The next line without its line feed and a carriage return before it; nullopt at the end
  // of the stream (a last line without a line feed is still given). A read error is returned
  // as it came; the bytes read so far stay for the next call.
  base::Result<std::optional<std::string>> Next(const ReadFn& read);

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the line being gathered
  size_t scan_ = 0;   // where the search for a line feed resumes
  size_t initial_;
  size_t max_;
  bool cut_;
  bool skipping_ = false;  // inside the remainder of a line that was cut
  bool eof_ = false;
};

}  // namespace velnor::claude::internal
