// This process as the subreaper of everything it starts. A program that detaches a helper
// (a double fork with setsid, as daemons do) leaves it without a parent; the kernel then gives it
// to the nearest subreaper instead of init, so a process tree still finds and ends it, and the
// reaper collects such orphans once they have ended. Children that a Process waits for itself are
// left to it.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "lib/base/errors.h"

namespace velnor::platform {

class OrphanReaper {
 public:
  // Makes this process a child subreaper and collects ended orphans every period while it has
  // children (with none, it waits for the next one to start).
  static base::Result<std::unique_ptr<OrphanReaper>> Start(
      std::chrono::milliseconds period = std::chrono::seconds(1));
  // Close.
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // Stops the loop (after one last collection); the process stays a subreaper.
  void Close();

 private:
  OrphanReaper() = default;
  void Loop(std::chrono::milliseconds period);

  bool stop_ = false;  // guarded by the children registry's lock
  std::jthread thread_;
};

// Collects now every ended child of this process that no Process waits for; how many.
int ReapOrphans();

}  // namespace velnor::platform
