/*
 * Guards, checks and JSON conversions shared by the use cases. The Service methods here start from
 * the registry pointer: one turns its absence into an error, while the watcher and model checks
 * treat it as nothing to do. The free functions keep no state; they compare directory paths and
 * convert a client's context, with its optional selection, to and from JSON.
 */
#include "server/internal/api/usecase/service.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::api::usecase {

const base::Error kErrServicesNotConfigured = base::NewError("services not configured");
const base::Error kErrAgentPoolNotConfigured = base::NewError("agent pool not configured");

base::Status Service::EnsureRegistry() const {
  if (registry_ == nullptr) return base::Unexpected(kErrServicesNotConfigured);
  return {};
}

// Best effort: a blank id, an unknown root or a missing watcher ends the call without telling the
// caller. Each lookup is tested twice because a successful result can still hold a null pointer.
void Service::EnsureFileWatcher(const std::string& root_id, const std::string& dir) const {
  if (registry_ == nullptr) return;
  std::string id(base::TrimSpace(root_id));
  if (id.empty()) return;
  auto store = registry_->GetSessionManager(id);
  if (!store || *store == nullptr) return;
  auto watcher = registry_->GetFileWatcher(id, *store);
  if (!watcher || *watcher == nullptr) return;
  // A blank dir stands for the root itself, so "" and "  " both watch ".".
  std::string rel = base::TrimSpace(dir).empty() ? std::string(".") : dir;
  (void)(*watcher)->WatchDir(rel);  // the watcher's refusals are not the caller's concern
}

// Refuses a model only when the agent's status lists models and none matches. A blank agent or
// model, no prober, a failed status or an empty list all pass, since there is nothing to check
// against.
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

// Compares the trimmed, cleaned, absolute forms, lower-cased where file names ignore case. If no
// absolute form can be made, the cleaned text is compared instead.
bool SameManagedDirPath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string c = base::paths::Clean(base::TrimSpace(p));
    auto abs = base::paths::Abs(c);
    std::string out = abs ? *abs : c;
    return base::paths::kCaseInsensitiveNames ? base::ToLower(out) : out;
  };
  return norm(a) == norm(b);
}

boost::json::value ToJson(const Selection& v) {
  boost::json::object o;
  o["file_path"] = v.file_path;
  if (v.start_line != 0) o["start_line"] = v.start_line;
  if (v.end_line != 0) o["end_line"] = v.end_line;
  if (!v.text.empty()) o["text"] = v.text;
  return o;
}

boost::json::value ToJson(const ClientContext& v) {
  boost::json::object o;
  o["current_root"] = v.current_root;
  if (!v.plugin_catalog.empty()) o["plugin_catalog"] = v.plugin_catalog;
  if (v.selection) o["selection"] = ToJson(*v.selection);
  return o;
}

// Decodes into a local value and assigns it last, so a failure leaves *out as it was.
base::Status FromJson(const boost::json::value& j, Selection* out) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* o, base::json::AsObject(j, "selection"));
  Selection s;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "file_path", &s.file_path));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "start_line", &s.start_line));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "end_line", &s.end_line));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "text", &s.text));
  *out = std::move(s);
  return {};
}

base::Status FromJson(const boost::json::value& j, ClientContext* out) {
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* o, base::json::AsObject(j, "client context"));
  ClientContext c;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "current_root", &c.current_root));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "plugin_catalog", &c.plugin_catalog));
  // A null selection counts as absent; any other value must decode, or the whole context is
  // refused.
  if (auto it = o->find("selection"); it != o->end() && !it->value().is_null()) {
    Selection s;
    VELNOR_RETURN_IF_ERROR(FromJson(it->value(), &s));
    c.selection = std::move(s);
  }
  *out = std::move(c);
  return {};
}

}  // namespace velnor::api::usecase
