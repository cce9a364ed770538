/*
 * Holds checks and lookups that the use cases share, and the JSON mapping of the client context
 * with its selection. The registry is a plain pointer that may be null, so each method tests it
 * before use: EnsureRegistry turns null into an error, while the watcher setup and the model check
 * then simply do nothing. The path comparison needs no Service at all.
 */
#include "server/internal/usecase/service.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::usecase {

const base::Error kErrServicesNotConfigured = base::NewError("services not configured");
const base::Error kErrAgentPoolNotConfigured = base::NewError("agent pool not configured");

base::Status Service::EnsureRegistry() const {
  if (registry_ == nullptr) return base::Unexpected(kErrServicesNotConfigured);
  return {};
}

void Service::EnsureFileWatcher(const std::string& root_id, const std::string& dir) const {
  if (registry_ == nullptr) return;
  std::string id(base::TrimSpace(root_id));
  if (id.empty()) return;
  auto store = registry_->GetSessionManager(id);
  // Stops quietly at the first missing piece; the store must come first because the watcher
  // records session writes in it.
  if (!store || *store == nullptr) return;
  auto watcher = registry_->GetFileWatcher(id, *store);
  if (!watcher || *watcher == nullptr) return;
  std::string rel = base::TrimSpace(dir).empty() ? std::string(".") : dir;
  (void)(*watcher)->WatchDir(rel);  // the watcher's refusals are not the caller's concern
}

// Without a model list nothing can be disproved, so an unavailable status or an empty list passes,
// as do a blank agent or model and a missing prober.
base::Status Service::ValidateAgentModel(const std::string& agent, const std::string& model) const {
  std::string a(base::TrimSpace(agent)), m(base::TrimSpace(model));
  if (a.empty() || m.empty() || registry_ == nullptr) return {};
  agent::Prober* prober = registry_->GetProber();
  if (prober == nullptr) return {};
  auto st = prober->GetStatus(a);
  if (!st || st->models.empty()) return {};
  for (const auto& info : st->models) {
    if (base::TrimSpace(info.id) == m) return {};
  }
  return base::Unexpected(base::Errorf("model %q is not supported by agent %q", m, a));
}

bool SameManagedDirPath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string c = base::paths::Clean(base::TrimSpace(p));
    auto abs = base::paths::Abs(c);
    // If no absolute form can be found, the cleaned path is compared as it is rather than reported
    // as a failure.
    std::string out = abs ? *abs : c;
    return base::paths::kCaseInsensitiveNames ? base::ToLower(out) : out;
  };
  return norm(a) == norm(b);
}

template <class V>
void Describe(V& v, Selection& r) {
  v.Field("file_path", r.file_path);
  v.OmitEmpty("start_line", r.start_line);
  v.OmitEmpty("end_line", r.end_line);
  v.OmitEmpty("text", r.text);
}

template <class V>
void Describe(V& v, ClientContext& r) {
  v.Field("current_root", r.current_root);
  v.OmitEmpty("plugin_catalog", r.plugin_catalog);
  v.OmitEmpty("selection", r.selection);
}

VELNOR_JSON_WRITER(Selection);
VELNOR_JSON_WRITER(ClientContext);

base::Status FromJson(const boost::json::value& j, Selection* out) {
  return base::json::ReadWholeRecord(j, out, "selection");
}

base::Status FromJson(const boost::json::value& j, ClientContext* out) {
  return base::json::ReadWholeRecord(j, out, "client context");
}

}  // namespace velnor::usecase
