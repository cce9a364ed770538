// Local services exposed through the relay: other web applications on a loopback address, each
// published under a slug, kept in relay-services.json of the state directory.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::relay {

struct LocalService {
  std::string slug;  // 3 to 40 of [a-z0-9-], starting and ending alphanumeric, no "--"
  std::string name;  // never empty once normalised (the slug when none is given)
  std::string
      local_url;  // http(s) on localhost, 127.0.0.1 or ::1; no trailing "/", query or fragment
  bool enabled = false;
};

// The slug trimmed and lower-cased.
std::string NormalizeServiceSlug(std::string_view slug);
bool ValidServiceSlug(std::string_view slug);
// The normalised service, or "invalid_service_slug", "invalid_local_service_url" or
// "local_service_host_not_allowed".
base::Result<LocalService> NormalizeLocalService(std::string_view slug, std::string_view name,
                                                 std::string_view local_url, bool enabled);

// The port a local service's URL reaches: its own, else the scheme's (80 or 443); 0 when the
// URL has none, or its host is not a loopback name as a stored service has it, or its port is
// not a decimal number: what cannot be read so.
int LocalServicePort(std::string_view local_url);
// The port a URL's text names (read as LocalServicePort reads it, whatever the host), else the
// scheme's; 0 when it cannot be read.
int URLPort(std::string_view url);

class ServiceStore {
 public:
  // A store for relay-services.json in state_dir, which is created (0755) when missing.
  static base::Result<std::unique_ptr<ServiceStore>> New(std::string_view state_dir);

  // The stored services in file order, normalised; entries that do not normalise are left out
  // (and dropped from the file by the next write). A missing or blank file lists nothing.
  base::Result<std::vector<LocalService>> List() const;
  // The service with the (normalised) slug; nullopt when there is none.
  base::Result<std::optional<LocalService>> Get(std::string_view slug) const;
  // Normalises the service, then replaces the entry with its slug in place or appends it.
  base::Status Save(const LocalService& service);
  // Removes the entry with the (normalised) slug; the file is written also when none matched.
  base::Status Delete(std::string_view slug);
  const std::string& path() const { return path_; }

 private:
  explicit ServiceStore(std::string path) : path_(std::move(path)) {}
  base::Result<std::vector<LocalService>> LoadLocked() const;
  base::Status WriteLocked(const std::vector<LocalService>& services);
  mutable std::shared_mutex mu_;
  std::string path_;
};

}  // namespace velnor::relay
