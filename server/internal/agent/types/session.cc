#include "server/internal/agent/types/session.h"

#include <mutex>

namespace velnor::agent::types {

const base::Error kErrAgentGone = base::NewError("response stream ended unexpectedly");
const base::Error kErrNotLoggedIn = base::NewError("agent is not logged in");

std::pair<base::Context, uint64_t> TurnCanceler::Begin(const base::Context& ctx) {
  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  // The id is taken under the same lock that stores the pair, so two turns begun at once can
  // never be handed the same id.
  std::unique_lock lock(mu_);
  uint64_t id = ++turn_id_;
  cancel_ = cancel;
  return {turn_ctx, id};
}

void TurnCanceler::Cancel() {
  std::optional<base::CancelFunc> cancel;
  {
    std::shared_lock lock(mu_);
    cancel = cancel_;
  }
  // Called outside the lock: cancelling may run code of the turn that calls Begin or End.
  if (cancel) (*cancel)();
}

void TurnCanceler::End(uint64_t turn_id) {
  std::unique_lock lock(mu_);
  if (turn_id == turn_id_) cancel_.reset();
}

}  // namespace velnor::agent::types
