// The relay binding and its tips, held by the application context for the HTTP handlers.
#pragma once

#include <string>

namespace velnor::relay {

// The relay binding and tunnel.
class Manager {
 public:
  virtual ~Manager() = default;
  // Switches the tunnel's connection mode ("auto", "direct" or "system").
  virtual void SetConnectionMode(const std::string& mode) = 0;
};

// The relay's tips.
class TipsService {
 public:
  virtual ~TipsService() = default;
};

}  // namespace velnor::relay
