// A process given a chosen id, as the kernel gives a collected child's id to a later process:
// for tests that a signal meant for that child (or its group) never reaches the later one.
#pragma once

#include <sys/types.h>

#include <memory>

#include "lib/base/errors.h"

namespace velnor::testutil {

class PidTaker {
 public:
  // Starts a sleeping child with id pid that leads a session and group of its own. The error
  // keeps the errno: EEXIST while the id is taken, EPERM or ENOSYS where this process may not
  // choose ids. No OrphanReaper may run in the test: this process collects the child itself.
  static base::Result<std::unique_ptr<PidTaker>> Start(pid_t pid);
  // Kills and collects the child if still there.
  ~PidTaker();
  PidTaker(const PidTaker&) = delete;
  PidTaker& operator=(const PidTaker&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGTERM and collects the child: the signal that ended it, SIGKILL when someone else
  // had killed it before.
  int Terminate();

 private:
  explicit PidTaker(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool collected_ = false;
};

}  // namespace velnor::testutil
