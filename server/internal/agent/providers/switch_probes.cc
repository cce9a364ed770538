/*
 * Runs background probes on tasks that share one cancellable parent context. Each probe derives
 * its own deadline from that parent, so a single cancel in Close reaches all of them before their
 * tasks are joined.
 */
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

void SwitchProbes::Trigger(Prober* prober, const std::string& agent) {
  if (prober == nullptr) return;
  if (auto st = prober->ClearProbeSession(agent); !st) {
    base::Logf("[agent-config] clear_probe_session.error agent=%s err=%v", agent, st.error());
  }
  // Refused once the owner has closed.
  tasks_.Go([prober, agent, parent = ctx_] {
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
  });
}

void SwitchProbes::Wait() { tasks_.JoinAll(); }

void SwitchProbes::Close() {
  // Cancelling comes first; otherwise closing could wait out a running probe's deadline.
  cancel_();
  tasks_.Close();
}

}  // namespace velnor::agent::providers
