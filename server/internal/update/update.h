// The self-update service as the rest of the service reads it.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace velnor::update {

// The self-update state, sent as "state" of "app.update".
struct Status {
  std::string current_version;
  std::string latest_version;  // left out of the JSON when empty, as the release fields below
  bool has_update = false;
  std::string status;
  std::string message;
  std::string release_name;
  std::string release_body;
  std::string release_url;
  base::Time published_at;
  base::Time last_checked_at;
  bool auto_update_supported = false;
};

class Service {
 public:
  virtual ~Service() = default;
  // A copy of the current status.
  virtual Status GetStatus() const = 0;
  // Called with every new status, on the updating thread, with no lock of the service held; an
  // empty listener is ignored.
  virtual void AddListener(std::function<void(const Status&)> fn) = 0;
  // Starts an update run on a thread of its own and returns at once; refused with "no update
  // available", "update already in progress" or the reason updating is not supported.
  virtual base::Status TriggerUpdate(const base::Context& ctx) = 0;
};

}  // namespace velnor::update
