#include "lib/base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace velnor::base {

void WaitGroup::Add(int64_t n) {
  // Notifies under the lock: a waiter may destroy the group as soon as it sees zero, and it
  // cannot see it before this call is done with the group.
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_cv_.wait(lock, [&] { return count_ == 0; });
}

Status WaitGroup::Wait(const Context& ctx) {
  // The callback takes mu_ before notifying, so a waiter that has just found the context live
  // is already waiting when the notification comes.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    zero_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  zero_cv_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
  if (count_ == 0) return {};
  return Unexpected(ctx.Err());
}

}  // namespace velnor::base
