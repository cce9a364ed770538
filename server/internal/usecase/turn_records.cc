// The send locks and running turns of a service's sessions, the user exchange's time stamp, and
// the stored form of a reply that a failure cut short.
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace {
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }
// Joins both parts untrimmed, so a turn is found again only under the exact spelling it was
// registered with.
std::string turnKey(const std::string& root_id, const std::string& session_key) {
  return root_id + "::" + session_key;
}
}  // namespace

// Locks go by session key alone, while turns go by root and key. locks_mu_ guards just the map;
// the caller locks the returned mutex itself, and shared ownership keeps it alive.
std::shared_ptr<std::mutex> TurnTable::SendLock(const std::string& session_key) {
  std::lock_guard lock(locks_mu_);
  auto& l = locks_[session_key];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// Replaces an earlier entry completely, including its agent session. A blank root or key, or a
// missing cancel function, registers nothing.
void TurnTable::Register(const std::string& root_id, const std::string& session_key,
                         std::function<void()> cancel, std::shared_ptr<std::atomic<int>> sends,
                         std::function<void()> cancel_requested,
                         std::shared_ptr<std::atomic<bool>> cancel_asked) {
  if (blank(root_id) || blank(session_key) || !cancel) return;
  std::lock_guard lock(turns_mu_);
  turns_[turnKey(root_id, session_key)] =
      ActiveTurn{.cancel = std::move(cancel),
                 .sends = std::move(sends),
                 .cancel_requested = std::move(cancel_requested),
                 .cancel_asked = std::move(cancel_asked)};
}

void TurnTable::SetSession(const std::string& root_id, const std::string& session_key,
                           agent::SessionPtr session) {
  if (blank(root_id) || blank(session_key) || !session) return;
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(turnKey(root_id, session_key));
  // Fills in a registered turn only, so a session that arrives after Unregister cannot bring the
  // turn back.
  if (it != turns_.end()) it->second.session = std::move(session);
}

void TurnTable::Unregister(const std::string& root_id, const std::string& session_key) {
  if (blank(root_id) || blank(session_key)) return;
  std::lock_guard lock(turns_mu_);
  turns_.erase(turnKey(root_id, session_key));
}

// Returns a copy, so the caller can run cancel without holding turns_mu_. The copy still shares
// the sends counter and the cancel_asked flag with the entry.
std::optional<ActiveTurn> TurnTable::Get(const std::string& root_id,
                                         const std::string& session_key) const {
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(turnKey(root_id, session_key));
  if (it == turns_.end()) return std::nullopt;
  return it->second;
}

namespace internal {

base::Time SendMessageUserTimestamp(base::Time arrival, const SendMessageInput& in) {
  // base::Time is always UTC, so there is nothing to convert.
  if (!in.user_timestamp.IsZero()) return in.user_timestamp;
  if (!arrival.IsZero()) return arrival;
  return base::Time::Now();
}

namespace {
// Starts with a blank line to set the notice off from the reply; an error without text reads
// "failed".
std::string IncompleteNotice(const base::Error& failure) {
  std::string why(base::TrimSpace(failure ? failure.Message() : std::string()));
  return "\n\n" + base::Sprintf("[reply incomplete: %s]", why.empty() ? "failed" : why);
}
}  // namespace

// A blank reply comes back unchanged, so a failure before any text leaves no notice standing
// alone.
std::string IncompleteReply(const std::string& reply, const base::Error& failure) {
  if (base::TrimSpace(reply).empty()) return reply;
  return reply + IncompleteNotice(failure);
}

// Appends to the text in place instead of loading it; an error is only logged.
void MarkIncompleteReply(base::SpillText* reply, const base::Error& failure) {
  // A long reply is megabytes of text: never the blank one that is left without a notice.
  if (auto st = reply->Append(IncompleteNotice(failure)); !st) {
    base::Logf("[session] reply.spill.error err=%v action=keep_in_memory", st.error());
  }
}

}  // namespace internal

// Without a registry no turn can be running, so the answer is false.
bool Service::SessionTurnActive(const std::string& root_id, const std::string& session_key) const {
  return registry_ != nullptr && registry_->Turns()->Active(root_id, session_key);
}

}  // namespace velnor::usecase
