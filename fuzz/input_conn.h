// A connection whose peer is a fuzz input: reads give the input's bytes in pieces of sizes the
// input chooses (so that a frame or a header line arrives split anywhere), then kErrEOF; writes
// are counted and dropped. For the harnesses of readers that take a net::Conn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/net/conn.h"

namespace velnor::fuzz {

class InputConn final : public net::Conn {
 public:
  // Piece sizes cycle through 1 + (each byte of pattern) % 64; an empty pattern gives the
  // input whole.
  InputConn(std::string_view input, std::string_view pattern) : input_(input), pattern_(pattern) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_ || at_ >= input_.size()) return base::Unexpected(net::kErrEOF);
    size_t piece = input_.size() - at_;
    if (!pattern_.empty()) {
      piece = 1 + static_cast<unsigned char>(pattern_[reads_++ % pattern_.size()]) % 64;
    }
    piece = std::min({piece, n, input_.size() - at_});
    std::memcpy(buf, input_.data() + at_, piece);
    at_ += piece;
    return piece;
  }
  base::Status Write(std::string_view data) override {
    if (closed_.load()) return base::Unexpected(net::kErrEOF);
    written_ += data.size();
    return {};
  }
  void Close() override { closed_ = true; }

  // Bytes written so far.
  size_t written() const { return written_.load(); }

 private:
  std::mutex mu_;  // guards at_ and reads_
  const std::string input_;
  const std::string pattern_;
  size_t at_ = 0;
  size_t reads_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> written_{0};
};

// Splits an input into a pattern of piece sizes (its first byte says how many bytes of
// pattern follow, at most 15) and the rest.
inline std::pair<std::string_view, std::string_view> SplitPattern(std::string_view input) {
  if (input.empty()) return {{}, {}};
  const size_t n = std::min<size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
  return {input.substr(1, n), input.substr(1 + n)};
}

}  // namespace velnor::fuzz
