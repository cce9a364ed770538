// Waiting in tests for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace velnor::testutil {

// Asks cond every 10 ms until it holds or the limit passes, and gives its last answer. The
// limit is generous: a slow machine must not fail a test, and a hang must not stall the run.
template <class F>
bool Eventually(F cond, std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace velnor::testutil
