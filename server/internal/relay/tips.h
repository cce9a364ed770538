// The tips the relay publishes: fetched at start and every 30 minutes, the last good list kept
// in memory for the HTTP API.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/relay/manager.h"
#include "server/internal/relay/relay.h"

namespace velnor::relay {

inline constexpr std::chrono::minutes kTipsInterval{30};
inline constexpr std::chrono::seconds kTipsTimeout{20};

class RelayTipsService final : public TipsService {
 public:
  // Tips of the manager's relay; a null manager has none.
  explicit RelayTipsService(RelayManager* manager) : manager_(manager) {}
  // Ends the loop and waits for it.
  ~RelayTipsService() override;

  void Start(const base::Context& ctx, bool background) override;
  std::vector<Tip> Get() const override;
  // The text of the last failed fetch; "" after a success.
  std::string LastError() const;

  // One fetch, stored (the loop's step).
  void Refresh(const base::Context& ctx);
  base::Result<std::vector<Tip>> Fetch(const base::Context& ctx);

 private:
  RelayManager* manager_;
  mutable std::shared_mutex mu_;  // guards the three fields below
  std::vector<Tip> current_;
  std::string last_err_;
  base::Time last_sync_;
  base::CancelFunc stop_;
  std::jthread loop_;
};

// Reads a tips body: nothing or null is no tips, a list is tips, any other value one tip; tips
// without a non-blank id and title are dropped.
base::Result<std::vector<Tip>> ParseTips(std::string_view body);

}  // namespace velnor::relay
