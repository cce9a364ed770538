// The user's notification script: run once per notification with the payload as JSON on its
// standard input, at most 4 at a time, each within a time limit that ends its whole process tree.
// What a script that ended well left in the background keeps running.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/task_group.h"
#include "lib/base/time.h"
#include "server/internal/notify/payload.h"

namespace velnor::notifyscript {

struct Config {
  std::string script;        // trimmed path; empty: the service is off
  base::Duration timeout{};  // per run
};

// The time limit of a run when none is given.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(10);

class Service {
 public:
  // A time-out of zero or less is kDefaultTimeout. now is the clock of the de-duplication table
  // (the wall clock when empty).
  Service(std::string_view script, base::Duration timeout,
          std::function<base::Time()> now = nullptr);
  // Drops the queued runs and waits for those going; each ends at its time limit at the latest.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Config& config() const { return cfg_; }
  // A script is configured.
  bool Enabled() const { return !cfg_.script.empty(); }
  // Queues a run of the script with the payload unless the payload's event id was accepted in
  // the last 30 minutes; a failure is only logged. Returns at once. Queued runs wait for a slot
  // without a thread each.
  void NotifyPayload(const base::Context& ctx, const notify::Payload& payload);
  // One run on the caller's thread: waits for a slot, runs the script, returns its failure. A
  // script that fails or passes its time limit ends with everything it started; one that exits
  // with status 0 leaves what it started running.
  base::Status Send(const base::Context& ctx, const notify::Payload& payload);
  // Whether an event id is to be sent (and records it when it is).
  bool ShouldSend(std::string_view event_id);

 private:
  struct Queued {
    base::Context ctx;
    notify::Payload payload;
  };
  // A worker: runs queued notifications until none is left.
  void RunQueued();

  Config cfg_;
  std::function<base::Time()> now_;
  base::Chan<int> slots_;  // a value held per running script
  std::mutex recent_mu_;   // guards recent_
  std::map<std::string, base::Time, std::less<>> recent_;
  std::mutex queue_mu_;  // guards queue_, workers_, closed_
  std::deque<Queued> queue_;
  size_t workers_ = 0;  // at most one per slot
  bool closed_ = false;
  base::TaskGroup runs_;  // last: its threads use the members above until it has joined them
};

// NewService as start-up calls it: the path trimmed, the default time-out for zero.
std::unique_ptr<Service> NewService(std::string_view script, base::Duration timeout = {});

}  // namespace velnor::notifyscript
