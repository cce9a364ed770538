// Bounded bookkeeping of one command's output: the last bytes of the whole output (what is
// stored) and the last bytes since the previous stream update (what the next update shows),
// with the counts of what was written and of what no update could carry. Text handed out is
// cut to whole UTF-8 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::commandexec {

// A fixed-size ring that keeps the last bytes written. Not thread-safe.
class ByteRing {
 public:
  explicit ByteRing(size_t size) : buf_(size, '\0') {}
  void Write(std::string_view data);
  // The contents, oldest byte first.
  std::string Bytes() const;
  // The number of bytes held: the size once full.
  size_t Len() const { return full_ ? buf_.size() : pos_; }
  void Reset() {
    pos_ = 0;
    full_ = false;
  }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool full_ = false;
};

// What one stream update carries.
struct FlushResult {
  std::string text;
  int64_t skipped = 0;  // bytes since the previous update that the stream ring lost
  bool report = false;  // text non-empty or skipped above 0
};

// Owned by one thread; no lock.
class OutputLimiter {
 public:
  OutputLimiter(size_t tail_size, size_t stream_size) : tail_(tail_size), stream_(stream_size) {}
  void Write(std::string_view chunk);
  // The stream window since the last Flush, and a new window started. A character cut at the
  // window's end is held back for the next window.
  FlushResult Flush();
  // The tail ring's contents cut to whole characters.
  std::string Tail() const;
  int64_t TailBytes() const { return static_cast<int64_t>(tail_.Len()); }
  int64_t TotalBytes() const { return total_; }

 private:
  int64_t total_ = 0;
  int64_t pending_ = 0;
  ByteRing tail_;
  ByteRing stream_;
};

// How many leading bytes of data belong to a character cut at the front (continuation bytes,
// at most 3), and how many trailing bytes are an incomplete character (at most 3).
size_t CutCharPrefix(std::string_view data);
size_t IncompleteCharSuffix(std::string_view data);
// data without a character cut at its front and without an incomplete one at its end; every
// other byte is kept (invalid bytes inside are left to the JSON writer's replacement).
std::string ValidUTF8Tail(std::string_view data);

}  // namespace velnor::commandexec
