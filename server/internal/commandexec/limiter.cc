/*
 * Holds a command's output in two fixed rings and hands it out cut at UTF-8 character boundaries.
 * Each write feeds both rings; a flush drains only the stream ring and its pending count, while
 * reading the tail changes nothing.
 */
#include "server/internal/commandexec/limiter.h"

#include <algorithm>

namespace velnor::commandexec {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts; 0 for a byte that starts none.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and bytes above F4 would pass U+10FFFF, so neither
  // counts as a lead.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

void ByteRing::Write(std::string_view data) {
  const size_t size = buf_.size();
  if (size == 0 || data.empty()) return;
  if (data.size() >= size) {
    buf_.assign(data.substr(data.size() - size));
    pos_ = 0;
    full_ = true;
    return;
  }
  // With size 7 and pos_ 6, three bytes split into one at the end and two at the front, leaving
  // pos_ at 2.
  const size_t first = std::min(data.size(), size - pos_);
  buf_.replace(pos_, first, data.substr(0, first));
  if (first < data.size()) {
    buf_.replace(0, data.size() - first, data.substr(first));
    full_ = true;
  }
  pos_ = (pos_ + data.size()) % size;
  // A write ending exactly at the edge (60 then 40 into 100) skips the wrap branch; without this
  // the ring would read as empty.
  if (pos_ == 0) full_ = true;
}

std::string ByteRing::Bytes() const {
  if (!full_) return buf_.substr(0, pos_);
  return buf_.substr(pos_) + buf_.substr(0, pos_);
}

void OutputLimiter::Write(std::string_view chunk) {
  if (chunk.empty()) return;
  total_ += static_cast<int64_t>(chunk.size());
  pending_ += static_cast<int64_t>(chunk.size());
  tail_.Write(chunk);
  stream_.Write(chunk);
}

FlushResult OutputLimiter::Flush() {
  FlushResult out;
  if (pending_ == 0) return out;
  const std::string window = stream_.Bytes();
  out.skipped = pending_ - static_cast<int64_t>(window.size());
  const size_t front = CutCharPrefix(window);
  const size_t held = IncompleteCharSuffix(std::string_view(window).substr(front));
  out.text = window.substr(front, window.size() - front - held);
  stream_.Reset();
  pending_ = 0;
  if (held > 0) {
    // The start of a character whose rest has not arrived opens the next window.
    stream_.Write(std::string_view(window).substr(window.size() - held));
    // These bytes are already in total_ and tail_, so they bypass Write and count only as pending.
    pending_ = static_cast<int64_t>(held);
  }
  out.report = !out.text.empty() || out.skipped > 0;
  return out;
}

std::string OutputLimiter::Tail() const { return ValidUTF8Tail(tail_.Bytes()); }

size_t CutCharPrefix(std::string_view data) {
  size_t n = 0;
  while (n < data.size() && n < 3 && isContinuation(static_cast<unsigned char>(data[n]))) ++n;
  return n;
}

size_t IncompleteCharSuffix(std::string_view data) {
  // The last lead byte among the final three; its sequence is incomplete when it needs more
  // bytes than follow it.
  for (size_t back = 1; back <= std::min<size_t>(3, data.size()); ++back) {
    const auto c = static_cast<unsigned char>(data[data.size() - back]);
    if (isContinuation(c)) continue;
    const size_t need = sequenceLength(c);
    // For E2 82 at the end, the lead is found at back 2 and needs 3, so 2 bytes are held.
    return need > back ? back : 0;
  }
  return 0;
}

std::string ValidUTF8Tail(std::string_view data) {
  const size_t front = CutCharPrefix(data);
  data.remove_prefix(front);
  data.remove_suffix(IncompleteCharSuffix(data));
  return std::string(data);
}

}  // namespace velnor::commandexec
