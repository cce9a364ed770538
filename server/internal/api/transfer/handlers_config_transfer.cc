// POST /api/config/export and POST /api/config/import: the configuration archive out and in.
// Both run under the one transfer lock, so that an export never reads half an import.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/transfer/internal/config_transfer.h"
#include "server/internal/api/transfer/transfer_routes.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// The categories member: a list of texts, null or absent for none.
base::Result<std::vector<std::string>> Categories(const json::object& o) {
  std::vector<std::string> out;
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "categories", &out));
  return out;
}

// The failure texts go out as they are, classified only by what they say themselves.
void RespondTransferError(net::Response& resp, const base::Error& err) {
  RespondError(resp, 400, ErrInvalidRequest(err.Message()));
}

}  // namespace

std::vector<Route> TransferRoutes::Routes() {
  return {
      {"POST", "/api/config/export", Bind(this, &TransferRoutes::HandleConfigExport), false, false,
       kExportRequestLimit},
      {"POST", "/api/config/import", Bind(this, &TransferRoutes::HandleConfigImport), false, false,
       kImportRequestLimit},
  };
}

TransferServices TransferRoutes::ConfigTransferServices() {
  TransferServices svc;
  if (deps_.app == nullptr) return svc;
  svc.env = &deps_.app->GetEnvironment();
  svc.prefs = deps_.app->GetPreferences();
  if (auto board = deps_.app->GetKanbanService(); board && *board != nullptr) {
    svc.templates = (*board)->Templates();
  }
  return svc;
}

void TransferRoutes::HandleConfigExport(net::Request& req, net::Response& resp) {
  resp.SetHeader("Cache-Control", "no-store");
  req.SetMaxBodyBytes(kExportRequestLimit);
  std::optional<std::vector<std::string>> categories;
  if (auto body = req.ReadAll()) {
    auto v = base::json::Parse(*body, {.first_value_only = true});
    if (v && v->is_object()) {
      if (auto c = Categories(v->as_object())) categories = std::move(*c);
    }
  }
  if (!categories) return RespondErrorText(resp, 400, "invalid export request");
  std::lock_guard lock(TransferMutex());
  auto archive = ExportConfig(ConfigTransferServices(), *categories);
  if (!archive) return RespondTransferError(resp, archive.error());
  const json::value out = ConfigArchiveJson(*archive);
  // Measured as RespondJSON writes it, with <, > and & escaped.
  if (base::json::Write(out, {.escape_html = true}).size() > kConfigArchiveLimit) {
    return RespondErrorText(resp, 400, "configuration archive exceeds 32 MB");
  }
  RespondJSON(resp, 200, out);
}

void TransferRoutes::HandleConfigImport(net::Request& req, net::Response& resp) {
  resp.SetHeader("Cache-Control", "no-store");
  req.SetMaxBodyBytes(kImportRequestLimit);
  std::optional<ConfigArchive> archive;
  std::vector<std::string> categories;
  if (auto body = req.ReadAll()) {
    auto v = ParseTransfer(*body);
    if (v && CheckTransferKeys(*v, "import request", {"archive", "categories"})) {
      const json::object& o = *v->object();
      auto c = Categories(o);
      // An absent archive reads as an empty one, which the format check then refuses.
      const json::value* a = o.if_contains("archive");
      if (c && (a == nullptr || a->is_null())) {
        archive.emplace();
        categories = std::move(*c);
      } else if (c) {
        if (auto parsed = ConfigArchiveFromJson(base::json::Value(*a))) {
          archive = std::move(*parsed);
          categories = std::move(*c);
        }
      }
    }
  }
  if (!archive) return RespondErrorText(resp, 400, "invalid configuration archive (maximum 32 MB)");
  std::lock_guard lock(TransferMutex());
  auto result = ImportConfig(ConfigTransferServices(), categories, *archive);
  if (!result) return RespondTransferError(resp, result.error());
  json::object out{{"restart_required", result->restart_required}};
  if (!result->kept_secrets.empty()) {
    out["kept_secrets"] = base::json::StringArray(result->kept_secrets);
  }
  RespondJSON(resp, 200, out);
}

}  // namespace velnor::api
