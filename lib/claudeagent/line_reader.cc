/*
 * Gathers bytes from the caller's read function in one buffer and gives them out line by line.
 * Next looks for a line feed in what is buffered and reads more only when there is none; the
 * offsets and flags carry its state between calls.
 */
#include "lib/claudeagent/line_reader.h"

#include <algorithm>

namespace velnor::claude::internal {

const base::Error kErrLineTooLong = base::NewError("token too long");

LineReader::LineReader(size_t initial_buffer, size_t max_line, bool cut_long_lines)
    : initial_(initial_buffer), max_(max_line), cut_(cut_long_lines) {}

base::Result<std::optional<std::string>> LineReader::Next(const ReadFn& read) {
  constexpr size_t kChunk = 64 * 1024;
  while (true) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      if (skipping_) {
        skipping_ = false;
        start_ = scan_ = nl + 1;
        continue;
      }
      std::string line = buf_.substr(start_, nl - start_);
      start_ = scan_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Lines already given are erased only when no full line is left, so many short lines cost one
    // shift.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    scan_ = buf_.size();
    if (buf_.size() > max_) {
      // The buffer stays as it is, so a further call returns the same error.
      if (!cut_) return base::Unexpected(kErrLineTooLong);
      if (skipping_) {
        buf_.clear();
        scan_ = 0;
      } else {
        std::string line = buf_.substr(0, max_);
        buf_.erase(0, max_);
        scan_ = 0;
        skipping_ = true;
        return std::optional<std::string>(std::move(line));
      }
    }
    if (eof_) {
      if (buf_.empty() || skipping_) {
        buf_.clear();
        return std::optional<std::string>();
      }
      std::string line = std::move(buf_);
      buf_.clear();
      scan_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (buf_.capacity() < initial_) buf_.reserve(initial_);
    const size_t old = buf_.size();
    // Fills the buffer to at most max_ + 1 bytes, enough to prove a line too long: with max_ 10
    // and 4 bytes held, want is 7. It is never 0, so a count of 0 means the end.
    const size_t want = std::min(kChunk, max_ + 1 - std::min(old, max_));
    buf_.resize(old + want);
    base::Result<size_t> got = read(std::span<char>(buf_.data() + old, want));
    if (!got) {
      buf_.resize(old);
      return base::Unexpected(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
}

}  // namespace velnor::claude::internal
