// Text that grows by appends, held in memory up to a bound and past it in an unnamed file of its
// own, so that a long text costs a buffer, not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base {

// A text read in pieces: one too long to be held whole once more.
class PieceText {
 public:
  virtual ~PieceText() = default;
  virtual uint64_t size() const = 0;
  // Hands the whole text to sink in order, in pieces of at most a megabyte; a piece may end
  // inside a character. A read failure or the sink's first error ends it and is returned.
  virtual Status ForEachPiece(const std::function<Status(std::string_view)>& sink) const = 0;
  // The text's last bytes, at most n (fewer when the text keeps fewer), cut where they fall.
  virtual Result<std::string> ReadLast(size_t n) const = 0;
};

// Not thread-safe: one owner appends and reads (or several under the owner's lock). Reads of a
// text no longer appended to may run side by side.
class SpillText final : public PieceText {
 public:
  // Bytes held in memory before they go to the file.
  static constexpr size_t kDefaultMemoryBytes = 4u << 20;

  // The file is made in dir ("/tmp" when empty) once the memory holds memory_bytes.
  explicit SpillText(std::string dir, size_t memory_bytes = kDefaultMemoryBytes);
  ~SpillText();
  SpillText(const SpillText&) = delete;
  SpillText& operator=(const SpillText&) = delete;

  uint64_t size() const override { return filed_ + memory_.size(); }
  bool empty() const { return size() == 0; }
  // Whether the text has gone to the file.
  bool spilled() const { return fd_ >= 0; }

  // Appends the text; it is never lost. The first time the file cannot be made or written the
  // answer says why, and the text stays in memory from then on (later appends answer ok).
  Status Append(std::string_view text);
  // The n bytes from off, which lie below size(); an error when the file cannot be read.
  Result<std::string> Read(uint64_t off, size_t n) const;
  // Hands the whole text to sink in order, in pieces of at most piece bytes (a read failure or
  // the sink's first error ends it and is returned).
  Status ForEachPiece(size_t piece, const std::function<Status(std::string_view)>& sink) const;
  Status ForEachPiece(const std::function<Status(std::string_view)>& sink) const override {
    return ForEachPiece(size_t{1} << 20, sink);
  }
  // The whole text as one string (for a text known to be short, or a reader that needs it whole).
  Result<std::string> ReadAll() const { return Read(0, static_cast<size_t>(size())); }
  Result<std::string> ReadLast(size_t n) const override {
    const uint64_t from = size() > n ? size() - n : 0;
    return Read(from, static_cast<size_t>(size() - from));
  }

 private:
  // Moves the memory's bytes to the file; on failure they stay in memory.
  Status Spill();

  const std::string dir_;
  const size_t memory_bytes_;
  int fd_ = -1;
  bool failed_ = false;  // the file could not be made or written: memory only from then on
  uint64_t filed_ = 0;   // bytes in the file, the text's first ones
  std::string memory_;   // the bytes after them
};

}  // namespace velnor::base
