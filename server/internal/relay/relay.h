// The relay binding and its tips, held by the application context for the HTTP handlers.
#pragma once

namespace velnor::relay {

// The relay binding and tunnel.
class Manager {
 public:
  virtual ~Manager() = default;
};

// The relay's tips.
class TipsService {
 public:
  virtual ~TipsService() = default;
};

}  // namespace velnor::relay
