// The process-wide send locks and active-turn registry, the user exchange's time stamp, and the
// stored form of a reply that a failure cut short.
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace internal {
namespace {

struct SendLocks {
  std::mutex mu;  // guards locks
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};
SendLocks& sendLocks() {
  static auto* t = new SendLocks;  // lives for the process; turns may run during exit
  return *t;
}

struct ActiveTurns {
  std::mutex mu;  // guards turns
  std::unordered_map<std::string, ActiveTurn> turns;
};
ActiveTurns& activeTurns() {
  static auto* t = new ActiveTurns;
  return *t;
}

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::shared_ptr<std::mutex> GetSessionSendLock(const std::string& session_key) {
  auto& t = sendLocks();
  std::lock_guard lock(t.mu);
  auto& l = t.locks[session_key];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

std::string ActiveTurnKey(const std::string& root_id, const std::string& session_key) {
  return root_id + "::" + session_key;
}

void RegisterActiveTurn(const std::string& root_id, const std::string& session_key,
                        std::function<void()> cancel, std::shared_ptr<std::atomic<int>> sends,
                        std::function<void()> cancel_requested,
                        std::shared_ptr<std::atomic<bool>> cancel_asked) {
  if (blank(root_id) || blank(session_key) || !cancel) return;
  auto& t = activeTurns();
  std::lock_guard lock(t.mu);
  t.turns[ActiveTurnKey(root_id, session_key)] =
      ActiveTurn{.cancel = std::move(cancel),
                 .sends = std::move(sends),
                 .cancel_requested = std::move(cancel_requested),
                 .cancel_asked = std::move(cancel_asked)};
}

void SetActiveTurnSession(const std::string& root_id, const std::string& session_key,
                          agent::SessionPtr session) {
  if (blank(root_id) || blank(session_key) || !session) return;
  auto& t = activeTurns();
  std::lock_guard lock(t.mu);
  auto it = t.turns.find(ActiveTurnKey(root_id, session_key));
  if (it != t.turns.end()) it->second.session = std::move(session);
}

void UnregisterActiveTurn(const std::string& root_id, const std::string& session_key) {
  if (blank(root_id) || blank(session_key)) return;
  auto& t = activeTurns();
  std::lock_guard lock(t.mu);
  t.turns.erase(ActiveTurnKey(root_id, session_key));
}

std::optional<ActiveTurn> GetActiveTurn(const std::string& root_id,
                                        const std::string& session_key) {
  auto& t = activeTurns();
  std::lock_guard lock(t.mu);
  auto it = t.turns.find(ActiveTurnKey(root_id, session_key));
  if (it == t.turns.end()) return std::nullopt;
  return it->second;
}

base::Time SendMessageUserTimestamp(base::Time arrival, const SendMessageInput& in) {
  // base::Time is always UTC, so there is nothing to convert.
  if (!in.user_timestamp.IsZero()) return in.user_timestamp;
  if (!arrival.IsZero()) return arrival;
  return base::Time::Now();
}

namespace {
std::string IncompleteNotice(const base::Error& failure) {
  std::string why(base::TrimSpace(failure ? failure.Message() : std::string()));
  return "\n\n" + base::Sprintf("[reply incomplete: %s]", why.empty() ? "failed" : why);
}
}  // namespace

std::string IncompleteReply(const std::string& reply, const base::Error& failure) {
  if (base::TrimSpace(reply).empty()) return reply;
  return reply + IncompleteNotice(failure);
}

void MarkIncompleteReply(base::SpillText* reply, const base::Error& failure) {
  // A long reply is megabytes of text: never the blank one that is left without a notice.
  if (auto st = reply->Append(IncompleteNotice(failure)); !st) {
    base::Logf("[session] reply.spill.error err=%v action=keep_in_memory", st.error());
  }
}

}  // namespace internal

bool SessionTurnActive(const std::string& root_id, const std::string& session_key) {
  return internal::GetActiveTurn(root_id, session_key).has_value();
}

}  // namespace velnor::usecase
