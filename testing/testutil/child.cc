/*
 * Reads a child's first output line under a deadline, and kills and reaps a child when its guard
 * goes.
 */
#include "testing/testutil/child.h"

#include <span>

#include "lib/base/context.h"

namespace velnor::testutil {

std::string FirstLine(platform::FileDesc& fd, std::chrono::nanoseconds wait) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  std::string line;
  char c;
  while (true) {
    // One byte at a time, so output after the line feed stays unread.
    auto n = fd.Read(ctx, std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

ChildGuard::~ChildGuard() {
  if (!p_) return;
  (void)p_->KillTree();
  // A limit of its own, so a stuck child cannot block the destructor forever.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  (void)p_->Wait(ctx);
}

}  // namespace velnor::testutil
