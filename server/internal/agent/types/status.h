// An agent's status as every client-facing agent list and the agent.status.changed event carry
// it. The prober fills it; the user preferences overlay their defaults on copies of it.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "server/internal/agent/types/catalog.h"

namespace velnor::agent::types {

struct Status {
  std::vector<std::string> pinned_models;  // filled from the preferences
  std::string name;
  std::string protocol;
  bool installed = false;
  bool available = false;
  std::string error;          // what clients are shown
  std::string runtime_error;  // never serialised
  std::string probe_error;    // never serialised
  base::Time last_probe;
  std::string current_model_id;
  std::string current_mode_id;
  std::string default_model_id;
  std::string default_effort;
  std::string default_fast_service;
  bool last_used = false;  // filled from the preferences
  // The JSON text of whatever the preferences recorded as the last configuration chosen.
  std::optional<std::string> last_config_selection;
  bool supports_api_provider_switch = false;
  std::vector<std::string> supported_api_provider_protocols;
  bool supports_fast_service = false;
  std::vector<ModelInfo> models;
  std::optional<std::vector<ModeInfo>> modes;  // absent: no mode list is known (written as null)
  std::vector<std::string> efforts;
  std::string models_error;
  std::string modes_error;
  std::vector<CommandInfo> commands;
  std::string commands_error;
  std::string brief;
  std::vector<std::string> install_commands;
  std::vector<std::string> update_commands;

  friend bool operator==(const Status&, const Status&) = default;
};

// The client form: keys in field order, empty optional keys left out.
boost::json::value ToJson(const Status& v);

}  // namespace velnor::agent::types
