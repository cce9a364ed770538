// One bound on the memory that input being read may take across a server's connections
// (request bodies, WebSocket messages), so that no mix of clients takes the process past it.
#pragma once

#include <atomic>
#include <cstdint>

namespace velnor::net::internal {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  // Takes n bytes when they fit; false (nothing taken) otherwise.
  bool TryReserve(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  // Takes n bytes whether or not they fit (bytes that have arrived already).
  void Take(uint64_t n) { used_.fetch_add(n); }
  void Release(uint64_t n) { used_.fetch_sub(n); }
  uint64_t used() const { return used_.load(); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace velnor::net::internal
