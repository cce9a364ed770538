// Repository import as the rest of the service sees it: the import status, the service's
// listeners, and the registrar through which an imported repository becomes a managed root.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"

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
// {"task_id", "url", "status", "progress", "message", "target_path" and "root_id" (left out when
// empty), "created_at", "updated_at"}.
boost::json::value ToJson(const Status& v);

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
  // Checks the request, records the import as "pending" and clones and registers it in the
  // background; the failures of the checks create no status.
  virtual base::Result<Status> Start(const base::Context& ctx, const std::string& url,
                                     const std::string& parent_path) = 0;
  // Ends the imports still running (their clones fail) and joins their threads.
  virtual void Close() = 0;
};

struct Options {
  // The web host that a repository URL must name, compared without regard to letter case.
  std::string host = "github.com";
  // Entries ("KEY=VALUE") applied over the service's environment for git.
  std::vector<std::string> git_env;
};

// The import service over a registrar, which must outlive it.
std::unique_ptr<Service> NewService(RootRegistrar* registrar, Options opts = {});

}  // namespace velnor::githubimport
