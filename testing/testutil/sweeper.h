// Ends every process that a test started, on every way out of the test: failed checks, early
// returns, exceptions, and the test process itself being killed. The test puts a mark into the
// environment of each process it starts (a service and whatever that service starts in turn,
// detached copies included, inherit it); a watchdog process of its own session waits for the
// test to end or to ask, and then ends every process that carries the mark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/process.h"

namespace velnor::testutil {

class ProcessSweeper {
 public:
  // Starts the watchdog. grace: how long marked processes have after SIGTERM before SIGKILL.
  static base::Result<std::unique_ptr<ProcessSweeper>> Start(
      std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Sweeps.
  ~ProcessSweeper();
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;

  // "VELNOR_TEST_SWEEP_MARK=<unique>": an environment entry for every process to be swept.
  const std::string& Mark() const { return mark_; }
  // SIGTERM to every live process that carries the mark, the grace time for them to end, then
  // SIGKILL to those left; returns once the watchdog is done. Later calls do nothing.
  void Sweep();
  // The ids of the live processes that carry the mark now.
  std::vector<pid_t> Marked() const;

 private:
  ProcessSweeper() = default;
  std::string mark_;
  std::unique_ptr<platform::Process> watchdog_;
};

// The ids of the live processes whose environment holds the entry exactly ("NAME=value").
std::vector<pid_t> ProcessesWithEnvEntry(const std::string& entry);

}  // namespace velnor::testutil
