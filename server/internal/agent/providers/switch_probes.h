// The background re-probe that follows a change of an agent's configuration (a provider
// switch, a configuration switch, a restart): each runs on a task of its own, outlives the
// request that started it, and ends within 240 s or when its owner closes.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/context.h"
#include "lib/base/task_group.h"

namespace velnor::agent {
class Prober;
}

namespace velnor::agent::providers {

inline constexpr std::chrono::seconds kSwitchProbeDeadline{240};

class SwitchProbes {
 public:
  SwitchProbes();
  // Close.
  ~SwitchProbes();
  SwitchProbes(const SwitchProbes&) = delete;
  SwitchProbes& operator=(const SwitchProbes&) = delete;

  // Without a prober nothing happens. Otherwise the agent's probe binding is cleared (a failure
  // is logged), and a task is started that runs the agent's full probe under a fresh deadline
  // and logs its outcome; returns at once.
  void Trigger(Prober* prober, const std::string& agent);
  // Cancels the running probes and waits for their tasks.
  void Close();
  // Waits for the probes started so far (for tests).
  void Wait();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;  // last: joined before the context goes
};

}  // namespace velnor::agent::providers
