// Splits a byte stream (a child's output, mostly) into lines, with an optional limit per line
// and a choice of what an over-long line does: end the reading, or be cut so that a stream
// which must keep draining never stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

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

// The only writer of a descriptor: one thread writes what callers queue, whole and in order,
// so that a caller who stops waiting (its context ended) never leaves half a line behind for
// the next one to continue.
class LineWriter {
 public:
  // `closed` is the error of a write after Stop or after CloseInput.
  explicit LineWriter(base::Error closed);
  // Stop().
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Starts writing to fd; once.
  void Start(FileDesc fd);
  // Queues data and waits until it is written; an end of ctx ends only the wait (the data is
  // still written). Fails with `closed` when the writer stops first.
  base::Status Write(const base::Context& ctx, std::string data);
  // Queues closing the descriptor after what was queued before; waits like Write.
  base::Status CloseInput(const base::Context& ctx);
  // Ends a blocked write, fails what is still queued with `closed` and closes the descriptor.
  // Any thread but the writer's; idempotent.
  void Stop();

 private:
  struct Job;
  base::Status Enqueue(const base::Context& ctx, std::string data, bool close_input);
  void Loop();

  const base::Error closed_;
  FileDesc fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool started_ = false;
  bool stop_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace velnor::platform
