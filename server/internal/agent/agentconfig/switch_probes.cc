/*
 * Runs agent probes in background threads after a configuration switch, so that the caller does
 * not wait for them. A trigger clears the agent's probe session and then starts a task; the tasks
 * share one context, which the owner cancels before it joins them. Results go to the log.
 */
#include "server/internal/agent/agentconfig/switch_probes.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "server/internal/agent/prober.h"

namespace velnor::agent::agentconfig {

constexpr auto kSwitchProbeTimeout = std::chrono::seconds(240);

class SwitchProbes {
 public:
  SwitchProbes() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Cancelling comes first, so that probes still running can stop early; otherwise the joins could
  // last up to the timeout.
  ~SwitchProbes() {
    cancel_();
    std::list<Task> tasks;
    {
      // The list is swapped out so that the joins run without the lock.
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();  // joins
  }

  // The prober is kept as a bare pointer and must outlive the task's thread.
  void Start(agent::Prober* prober, const std::string& agent) {
    std::lock_guard lock(mu_);
    // Tasks that have finished are joined here, so the list stays as long as the probes running.
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([ctx = ctx_, prober, agent, done] {
                            auto [probe_ctx, release] = base::WithTimeout(ctx, kSwitchProbeTimeout);
                            types::Status st = prober->ProbeOne(probe_ctx, agent);
                            if (!st.error.empty()) {
                              base::Logf(
                                  "[agent-config] switch_probe.completed agent=%s available=%t "
                                  "err=%q",
                                  agent, st.available, st.error);
                            } else {
                              base::Logf(
                                  "[agent-config] switch_probe.completed agent=%s available=%t",
                                  agent, st.available);
                            }
                            release();
                            // Set last, so that the join in a later Start is short.
                            done->store(true);
                          })});
  }

 private:
  struct Task {
    // Shared by the list entry and its thread.
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

std::shared_ptr<SwitchProbes> NewSwitchProbes() { return std::make_shared<SwitchProbes>(); }

void TriggerAgentConfigSwitchProbe(SwitchProbes* owner, agent::Prober* prober,
                                   const std::string& agent) {
  if (owner == nullptr || prober == nullptr) return;
  // A failed clear is logged and the probe runs all the same.
  if (auto st = prober->ClearProbeSession(agent); !st) {
    base::Logf("[agent-config] clear_probe_session.error agent=%s err=%v", agent, st.error());
  }
  owner->Start(prober, agent);
}

}  // namespace velnor::agent::agentconfig
