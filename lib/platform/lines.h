// Splits a byte stream (a child's output, mostly) into lines, with an optional limit per line
// and a choice of what an over-long line does: end the reading, or be cut so that a stream
// which must keep draining never stops.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/fd.h"

namespace velnor::platform {

// Reads up to buf.size() bytes; 0 at the end of the stream.
using ReadFn = std::function<base::Result<size_t>(std::span<char> buf)>;

// "token too long": a line over the reader's limit.
extern const base::Error kErrLineTooLong;

enum class LongLines {
  kFail,  // the line is the error kErrLineTooLong, and so is every later call
  kCut,   // the line gives its first max_line bytes; the rest up to its line feed is skipped
};

struct LineReaderOptions {
  // Room reserved when the first read happens.
  size_t initial_buffer = 64 * 1024;
  // The longest line, line feed excluded (a carriage return before it counts); 0: no limit.
  size_t max_line = 0;
  LongLines long_lines = LongLines::kFail;
  // Give each line as it was read, line feed and carriage return included (the last line of
  // the stream may lack them); otherwise both are taken off.
  bool keep_line_end = false;
};

// One reader of one stream; not for use from two threads at once.
class LineReader {
 public:
  explicit LineReader(LineReaderOptions options = {});

  // The next line, valid until the next call; nullopt at the end of the stream (a last line
  // without a line feed is still given). A read error is returned as it came; the bytes read
  // so far stay for the next call.
  base::Result<std::optional<std::string_view>> Next(const ReadFn& read);
  // The same, reading fd; ends with ctx.Err() when ctx ends before a line is complete.
  base::Result<std::optional<std::string_view>> Next(const base::Context& ctx, FileDesc& fd);

 private:
  std::string_view Take(size_t begin, size_t end);

  LineReaderOptions opt_;
  std::string buf_;
  size_t start_ = 0;       // first byte of the line being gathered
  size_t scan_ = 0;        // where the search for a line feed resumes
  bool skipping_ = false;  // inside the remainder of a line that was cut
  bool eof_ = false;
};

}  // namespace velnor::platform
