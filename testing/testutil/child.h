// Child processes in tests: reading the port a stand-in server prints, and ending the child
// with the test's scope.
#pragma once

#include <chrono>
#include <string>

#include "lib/platform/fd.h"
#include "lib/platform/process.h"

namespace velnor::testutil {

// The first line a child writes (without its line feed); empty when the child writes none
// before the wait ends or its output closes.
std::string FirstLine(platform::FileDesc& fd,
                      std::chrono::nanoseconds wait = std::chrono::seconds(60));

// Kills the child's process tree and reaps it when the scope ends.
class ChildGuard {
 public:
  explicit ChildGuard(platform::Process* p) : p_(p) {}
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  platform::Process* p_;
};

}  // namespace velnor::testutil
