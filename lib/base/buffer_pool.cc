/*
 * Holds a few large strings in one process-wide list, guarded by a mutex, so that their memory
 * passes from one user to the next. TakeBuffer moves the tightest fit out of the list, and
 * GiveBackBuffer moves a buffer in or trades it for the smallest.
 */
#include "lib/base/buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace velnor::base {
namespace {

struct Kept {
  std::mutex mu;
  std::vector<std::string> buffers;  // guarded by mu
};

Kept& KeptBuffers() {
  static Kept* kept = [] {
    // Never deleted, so that calls made during static destruction still find the list.
    auto* k = new Kept;
    k->buffers.reserve(kKeptBuffers);
    return k;
  }();
  return *kept;
}

}  // namespace

std::string TakeBuffer(size_t bytes) {
  std::string out;
  if (bytes >= kKeptBufferMin && bytes <= kKeptBufferMax) {
    Kept& kept = KeptBuffers();
    std::lock_guard lock(kept.mu);
    auto best = kept.buffers.end();
    for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it) {
      if (it->capacity() >= bytes &&
          (best == kept.buffers.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept.buffers.end()) {
      out = std::move(*best);
      kept.buffers.erase(best);
    }
  }
  out.clear();
  if (bytes >= kKeptBufferMin && bytes <= kKeptBufferMax && out.capacity() < bytes) {
    // Rounds up to a whole grain: 1 MiB + 1 byte becomes 1 MiB + 64 KiB, while an exact multiple
    // stays unchanged.
    bytes = (bytes + kKeptBufferGrain - 1) / kKeptBufferGrain * kKeptBufferGrain;
  }
  out.reserve(bytes);
  return out;
}

void GiveBackBuffer(std::string buffer) {
  if (buffer.capacity() < kKeptBufferMin || buffer.capacity() > kKeptBufferMax) return;
  Kept& kept = KeptBuffers();
  std::lock_guard lock(kept.mu);
  buffer.clear();
  if (kept.buffers.size() < kKeptBuffers) {
    kept.buffers.push_back(std::move(buffer));
    return;
  }
  // The list is full here, hence not empty, so the iterator can be dereferenced.
  auto smallest = std::min_element(
      kept.buffers.begin(), kept.buffers.end(),
      [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  // The one that goes is freed after the lock, with the parameter.
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
}

}  // namespace velnor::base
