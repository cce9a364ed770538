#include "server/internal/agent/types/status.h"

#include "server/internal/agent/types/json_fields.h"

namespace velnor::agent::types {

namespace json = boost::json;
using namespace jsonf;

namespace {

void PutList(json::object& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  o[key] = std::move(a);
}

}  // namespace

json::value ToJson(const Status& v) {
  json::object o;
  PutList(o, "pinned_models", v.pinned_models);
  Str(o, "name", v.name);
  PutStr(o, "protocol", v.protocol);
  o["installed"] = v.installed;
  o["available"] = v.available;
  PutStr(o, "error", v.error);
  o["last_probe"] = v.last_probe.Format();
  PutStr(o, "current_model_id", v.current_model_id);
  PutStr(o, "current_mode_id", v.current_mode_id);
  PutStr(o, "default_model_id", v.default_model_id);
  PutStr(o, "default_effort", v.default_effort);
  PutStr(o, "default_fast_service", v.default_fast_service);
  PutBool(o, "last_used", v.last_used);
  if (v.last_config_selection) {
    // The text is this service's own JSON; a text that does not parse is left out rather than
    // making the whole status unwritable.
    if (auto parsed = base::json::Parse(*v.last_config_selection)) {
      o["last_config_selection"] = std::move(*parsed);
    }
  }
  o["supports_api_provider_switch"] = v.supports_api_provider_switch;
  PutList(o, "supported_api_provider_protocols", v.supported_api_provider_protocols);
  o["supports_fast_service"] = v.supports_fast_service;
  if (!v.models.empty()) o["models"] = ListJson(v.models);
  if (v.modes) {
    o["modes"] = ListJson(*v.modes);
  } else {
    o["modes"] = nullptr;
  }
  PutList(o, "efforts", v.efforts);
  PutStr(o, "models_error", v.models_error);
  PutStr(o, "modes_error", v.modes_error);
  if (!v.commands.empty()) o["commands"] = ListJson(v.commands);
  PutStr(o, "commands_error", v.commands_error);
  PutStr(o, "brief", v.brief);
  PutList(o, "install_commands", v.install_commands);
  PutList(o, "update_commands", v.update_commands);
  return o;
}

}  // namespace velnor::agent::types
