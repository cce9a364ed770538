/*
 * Maps an agent's Status record to its JSON object, key by key in output order. Field writes its
 * key every time, while OmitEmpty leaves it out when the value is empty. The last config selection
 * is handled apart, because the record holds it as JSON text.
 */
#include "server/internal/agent/types/status.h"

#include "lib/base/json_mapping.h"

namespace velnor::agent::types {

template <class V>
void Describe(V& v, Status& r) {
  v.OmitEmpty("pinned_models", r.pinned_models);
  v.Field("name", r.name);
  v.OmitEmpty("protocol", r.protocol);
  v.Field("installed", r.installed);
  v.Field("available", r.available);
  v.OmitEmpty("error", r.error);
  v.Field("last_probe", r.last_probe);
  v.OmitEmpty("current_model_id", r.current_model_id);
  v.OmitEmpty("current_mode_id", r.current_mode_id);
  v.OmitEmpty("default_model_id", r.default_model_id);
  v.OmitEmpty("default_effort", r.default_effort);
  v.OmitEmpty("default_fast_service", r.default_fast_service);
  v.OmitEmpty("last_used", r.last_used);
  // Decided at compile time, so the code that uses v.object() is not instantiated for a visitor
  // that reads.
  if constexpr (V::kWriting) {
    // The text is this service's own JSON; a text that does not parse is left out rather than
    // making the whole status unwritable.
    if (r.last_config_selection) {
      if (auto parsed = base::json::Parse(*r.last_config_selection)) {
        // The parsed value is nested as JSON; assigning the text itself would give a quoted
        // string, so {"a":1} would reach the client as text to be parsed again.
        v.object()["last_config_selection"] = std::move(*parsed);
      }
    }
  } else {
    v.IfPresent("last_config_selection", r.last_config_selection, {.raw = true});
  }
  v.Field("supports_api_provider_switch", r.supports_api_provider_switch);
  v.OmitEmpty("supported_api_provider_protocols", r.supported_api_provider_protocols);
  v.Field("supports_fast_service", r.supports_fast_service);
  v.OmitEmpty("models", r.models);
  v.Field("modes", r.modes);
  v.OmitEmpty("efforts", r.efforts);
  v.OmitEmpty("models_error", r.models_error);
  v.OmitEmpty("modes_error", r.modes_error);
  v.OmitEmpty("commands", r.commands);
  v.OmitEmpty("commands_error", r.commands_error);
  v.OmitEmpty("brief", r.brief);
  v.OmitEmpty("install_commands", r.install_commands);
  v.OmitEmpty("update_commands", r.update_commands);
}

VELNOR_JSON_WRITER(Status);

}  // namespace velnor::agent::types
