// Repository import as the rest of the service sees it: the import status, the service's
// listeners, and the registrar through which an imported repository becomes a managed root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"

namespace velnor::githubimport {

// One repository import.
struct Status {
  std::string task_id;
  std::string url;
  std::string status;  // ends as "done" or "failed"
  int64_t progress = 0;
  std::string message;
  std::string target_path;  // left out of the JSON when empty
  std::string root_id;      // left out of the JSON when empty
  base::Time created_at;
  base::Time updated_at;
};

// Registers an imported repository; the application context implements it.
class RootRegistrar {
 public:
  virtual ~RootRegistrar() = default;
  virtual base::Result<fs::RootInfo> UpsertRoot(const std::string& root_path) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Called with every stored status change, on the importing thread, with no lock held; an
  // empty listener is ignored.
  virtual void AddListener(std::function<void(const Status&)> fn) = 0;
  // Every stored import that is neither "done" nor "failed", in no fixed order.
  virtual std::vector<Status> ActiveStatuses() const = 0;
};

}  // namespace velnor::githubimport
