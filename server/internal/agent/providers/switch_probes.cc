#include "server/internal/agent/providers/switch_probes.h"

#include "lib/base/log.h"
#include "server/internal/agent/prober.h"

namespace velnor::agent::providers {

SwitchProbes::SwitchProbes() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

SwitchProbes::~SwitchProbes() { Close(); }

void SwitchProbes::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void SwitchProbes::Trigger(Prober* prober, const std::string& agent) {
  if (prober == nullptr) return;
  if (auto st = prober->ClearProbeSession(agent); !st) {
    base::Logf("[agent-config] clear_probe_session.error agent=%s err=%v", agent, st.error());
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  ReapLocked();
  auto it = tasks_.emplace(tasks_.end());
  // The task waits for mu_ before it marks itself done, so it cannot finish before it is stored.
  it->thread = std::jthread([this, it, prober, agent, parent = ctx_] {
    auto [ctx, cancel] = base::WithTimeout(parent, kSwitchProbeDeadline);
    const types::Status st = prober->ProbeOne(ctx, agent);
    if (!st.error.empty()) {
      base::Logf("[agent-config] switch_probe.completed agent=%s available=%t err=%q", agent,
                 st.available, st.error);
    } else {
      base::Logf("[agent-config] switch_probe.completed agent=%s available=%t", agent,
                 st.available);
    }
    cancel();
    std::lock_guard done_lock(mu_);
    it->done = true;
  });
}

void SwitchProbes::Wait() {
  std::list<Task> taken;
  {
    std::lock_guard lock(mu_);
    taken.splice(taken.end(), tasks_);
  }
  for (auto& t : taken) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void SwitchProbes::Close() {
  cancel_();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Wait();
}

}  // namespace velnor::agent::providers
