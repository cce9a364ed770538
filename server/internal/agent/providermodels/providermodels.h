// The models of the model API provider an agent was switched to, added to the model list that
// agent reports, and the file of providers (api-providers.json in the state directory) with the
// selection that a switch records in the preferences.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/config/environment.h"

namespace velnor::preferences {
class Store;
}

namespace velnor::agent::providermodels {

inline constexpr std::string_view kProvidersFile = "api-providers.json";
// The selection type that switching an agent to a provider records.
inline constexpr std::string_view kSelectionAPIProvider = "api_provider";

// One model API provider as the provider registry keeps it.
struct APIProvider {
  std::string id;  // "api-" and a slug of the name (or the creation time); unique in the file
  std::string name;
  std::string base_url;
  std::string api_key;  // left out when empty
  // The dialects the provider answered when probed: "openai-compatible",
  // "anthropic-compatible", "gemini-compatible". Left out when empty.
  std::vector<std::string> protocols;
  std::vector<std::string> model_families;
  std::vector<std::string> models;  // the model ids the provider offered when probed
  base::Time created_at;
  base::Time updated_at;
  friend bool operator==(const APIProvider&, const APIProvider&) = default;
};

boost::json::value ToJson(const APIProvider& v);
base::Status FromJson(const boost::json::value& j, APIProvider* out);

// The file form: a JSON array indented by two spaces with a final newline.
std::string EncodeAPIProviders(const std::vector<APIProvider>& providers);
// A missing or blank file is no providers; a file that does not decode is an error.
base::Result<std::vector<APIProvider>> ReadAPIProviders(std::string_view path);
// Replaces the file whole, owner-only (it holds API keys), creating its directory when missing.
base::Status WriteAPIProviders(std::string_view path, const std::vector<APIProvider>& providers);
// api-providers.json in env's state directory.
base::Result<std::string> APIProvidersPath(const config::Environment& env);

// Records in the preferences that the agent now uses this provider (type "api_provider", the
// provider's id and name); the store's error, or "preferences store not available" for an absent
// store, is returned.
base::Status RecordAPIProviderSelection(preferences::Store& store, std::string_view agent_name,
                                        const APIProvider& provider);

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
