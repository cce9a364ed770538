// The tests' clock: it stands still unless the test moves it.
#pragma once

#include <mutex>

#include "lib/base/time.h"

namespace velnor::scheduled {

class TestClock {
 public:
  explicit TestClock(base::Time start) : now_(start) {}
  base::Time Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  base::Time now_;
};

}  // namespace velnor::scheduled
