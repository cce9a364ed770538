// The waits of the relay's retry loops, kept apart from the loops so that their values can be
// checked without waiting for them: the bind poll's waits and the tunnel's reconnection pauses.
#pragma once

#include <chrono>

namespace velnor::relay {

// The bind poll's wait after a failed poll or an unknown reply, given the wait in force: 2 s
// when there is none, else twice it, at most 10 s.
std::chrono::milliseconds BindPollBackoff(std::chrono::milliseconds wait);
// The bind poll's wait after a "pending" reply: the relay's, or 3 s when it asks for none.
std::chrono::milliseconds BindPollPendingWait(std::chrono::milliseconds asked);

// The tunnel's pauses between connections: initial at first and after a connection that lasted
// stable_after or longer, doubling after each pause up to max.
class ReconnectPause {
 public:
  ReconnectPause(std::chrono::milliseconds initial, std::chrono::milliseconds max,
                 std::chrono::milliseconds stable_after)
      : initial_(initial), max_(max), stable_after_(stable_after), pause_(initial) {}

  // The pause to wait after a connection that lasted `lasted`.
  std::chrono::milliseconds Next(std::chrono::steady_clock::duration lasted);

 private:
  std::chrono::milliseconds initial_, max_, stable_after_, pause_;
};

}  // namespace velnor::relay
