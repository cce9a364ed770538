// The send locks and the running turns of one service's sessions. The owner of the sessions'
// turns holds the service's one and attaches it to the registry (Registry::AttachTurns); the
// turns and their cancels, edits and deletions all reach it there, never through tables of the
// process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/internal/agent/runtime.h"

namespace velnor::usecase {

struct ActiveTurn {
  std::function<void()> cancel;  // cancels the turn's context
  agent::SessionPtr session;     // the agent session once known
  // Sends to the agent in flight, for turns that count them: a cancel while none is (the
  // turn builds its prompt or waits to retry) has no agent turn to stop and ends the turn.
  std::shared_ptr<std::atomic<int>> sends;
  // Told that the agent was asked to stop its turn; the turn then gives the agent a while to
  // confirm before it ends itself.
  std::function<void()> cancel_requested;
  // Set by whoever asks the turn to stop (a cancel, an edit, a delete): an error the agent then
  // gives is the cancel's, while one it gives unasked is its failure whatever its text says.
  std::shared_ptr<std::atomic<bool>> cancel_asked;
};

// Thread-safe; every lock is held only around its map.
class TurnTable {
 public:
  // The lock of a session key, made on first use and kept while the table lives: one turn, edit
  // or deletion of the session at a time.
  std::shared_ptr<std::mutex> SendLock(const std::string& session_key);
  // The running turn of root::key (joined without trimming); nothing for a blank root or key or
  // without a cancel. A later one replaces it.
  void Register(const std::string& root_id, const std::string& session_key,
                std::function<void()> cancel, std::shared_ptr<std::atomic<int>> sends = nullptr,
                std::function<void()> cancel_requested = nullptr,
                std::shared_ptr<std::atomic<bool>> cancel_asked = nullptr);
  void SetSession(const std::string& root_id, const std::string& session_key,
                  agent::SessionPtr session);
  void Unregister(const std::string& root_id, const std::string& session_key);
  std::optional<ActiveTurn> Get(const std::string& root_id, const std::string& session_key) const;
  bool Active(const std::string& root_id, const std::string& session_key) const {
    return Get(root_id, session_key).has_value();
  }

 private:
  std::mutex locks_mu_;  // guards locks_
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  mutable std::mutex turns_mu_;  // guards turns_
  std::unordered_map<std::string, ActiveTurn> turns_;
};

}  // namespace velnor::usecase
