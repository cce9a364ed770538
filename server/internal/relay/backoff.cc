/*
 * Works out retry waits: the bind poll's from its argument alone, the tunnel's from a pause
 * remembered between calls.
 */
#include "server/internal/relay/backoff.h"

#include <algorithm>

namespace velnor::relay {

using std::chrono::milliseconds;

milliseconds BindPollBackoff(milliseconds wait) {
  constexpr milliseconds kFirst = std::chrono::seconds(2);
  constexpr milliseconds kMost = std::chrono::seconds(10);
  if (wait <= milliseconds(0)) return kFirst;
  return std::min(wait * 2, kMost);
}

milliseconds BindPollPendingWait(milliseconds asked) {
  return asked > milliseconds(0) ? asked : milliseconds(std::chrono::seconds(3));
}

milliseconds ReconnectPause::Next(std::chrono::steady_clock::duration lasted) {
  if (lasted >= stable_after_) pause_ = initial_;
  // The pause is taken before doubling; with a 30 s limit, 16 s is followed by 30 s.
  const milliseconds now = pause_;
  if (pause_ < max_) pause_ = std::min(pause_ * 2, max_);
  return now;
}

}  // namespace velnor::relay
