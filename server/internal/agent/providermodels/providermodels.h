// The models of the model API provider an agent was switched to, added to the model list that
// agent reports. The provider file itself (api-providers.json) belongs to the provider registry
// (server/internal/agent/providers); this reads only the ids, protocols and models in it.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::providermodels {

inline constexpr std::string_view kProvidersFile = "api-providers.json";
// The selection type that switching an agent to a provider records.
inline constexpr std::string_view kSelectionAPIProvider = "api_provider";

// The models with those of the agent's selected API provider appended (each once, in the
// provider's order, skipping ids already listed). With a protocol the provider must list it
// (compared trimmed, ignoring case). Every problem (missing files, no selection, another
// selection type, unknown provider) gives the models unchanged. Reads both files, in env's state
// directory, on every call.
std::vector<types::ModelInfo> Supplement(const config::Environment& env,
                                         std::string_view agent_name, std::string_view protocol,
                                         std::vector<types::ModelInfo> models);
// The same over the preferences and provider files of the given state directory.
std::vector<types::ModelInfo> SupplementIn(std::string_view state_dir, std::string_view agent_name,
                                           std::string_view protocol,
                                           std::vector<types::ModelInfo> models);

// The whole file at path decoded as JSON; nullopt when reading or decoding fails.
std::optional<boost::json::value> ReadProviderModelJSON(std::string_view path);

}  // namespace velnor::agent::providermodels
