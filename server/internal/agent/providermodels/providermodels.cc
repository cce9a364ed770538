/*
 * Extends an agent's model list with the models of the API provider selected for it. The selection
 * comes from the preferences file; its id picks a record in the providers file, whose protocols
 * must allow the caller's protocol before its models are appended. A missing file, an unexpected
 * shape or a failed match returns the caller's list unchanged, without an error. Nothing is
 * cached: both files are read from disk as needed on each call.
 */
#include "server/internal/agent/providermodels/providermodels.h"

#include <map>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::agent::providermodels {

namespace json = boost::json;

namespace {

constexpr std::string_view kPreferencesFile = "preferences.json";

// The parts of the preferences document that the supplement reads: per agent, the type and id
// of the last configuration selection, in the shapes the preferences store writes them.
struct Selection {
  std::string type;
  std::string id;
};
struct AgentEntry {
  // Stays empty when the entry has no selection, which the caller treats like an agent without an
  // entry.
  std::optional<Selection> last_config_selection;
};
struct PreferencesDocument {
  std::map<std::string, base::json::Value> agents;  // read one by one: only this agent's counts
};

// The provider records as the supplement reads them: only id, protocols and models.
struct ProviderModels {
  std::string id;
  std::vector<std::string> protocols;
  std::vector<std::string> models;
};

template <class V>
void Describe(V& v, Selection& r) {
  v.Field("type", r.type);
  v.Field("id", r.id);
}
template <class V>
void Describe(V& v, AgentEntry& r) {
  v.Field("last_config_selection", r.last_config_selection);
}
template <class V>
void Describe(V& v, PreferencesDocument& r) {
  v.Field("agents", r.agents);
}
template <class V>
void Describe(V& v, ProviderModels& r) {
  v.Field("id", r.id);
  v.Field("protocols", r.protocols);
  v.Field("models", r.models);
}

// The agent's selection in the preferences document, or nullopt when there is none or the parts
// read do not have the shapes the preferences store writes.
std::optional<Selection> SelectionOf(const json::value& prefs, const std::string& agent) {
  PreferencesDocument doc;
  if (!base::json::Decode(prefs, &doc)) return std::nullopt;
  auto it = doc.agents.find(agent);
  if (it == doc.agents.end() || !it->second.present()) return std::nullopt;
  AgentEntry entry;
  // The entry is decoded only after the lookup by name, so a malformed entry of another agent
  // cannot cost this one its selection.
  if (!base::json::Decode(it->second.get(), &entry)) return std::nullopt;
  return entry.last_config_selection;
}

}  // namespace

// Missing, unreadable and unparsable files all give nullopt; the caller cannot tell them apart.
std::optional<json::value> ReadProviderModelJSON(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto v = base::json::Parse(*data);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::vector<types::ModelInfo> Supplement(const config::Environment& env,
                                         std::string_view agent_name, std::string_view protocol,
                                         std::vector<types::ModelInfo> models) {
  if (base::TrimSpace(agent_name).empty()) return models;
  auto dir = env.StateDir();
  if (!dir) return models;
  return SupplementIn(*dir, agent_name, protocol, std::move(models));
}

std::vector<types::ModelInfo> SupplementIn(std::string_view state_dir, std::string_view agent_name,
                                           std::string_view protocol,
                                           std::vector<types::ModelInfo> models) {
  // Only the caller's name is trimmed; the lookup among the preference keys is then exact,
  // including case.
  const std::string agent(base::TrimSpace(agent_name));
  if (agent.empty()) return models;
  auto prefs = ReadProviderModelJSON(base::paths::Join({state_dir, kPreferencesFile}));
  if (!prefs) return models;
  auto selection = SelectionOf(*prefs, agent);
  if (!selection || selection->type != kSelectionAPIProvider || selection->id.empty()) {
    return models;
  }
  auto providers_json = ReadProviderModelJSON(base::paths::Join({state_dir, kProvidersFile}));
  if (!providers_json) return models;
  std::vector<ProviderModels> providers;
  if (!base::json::Decode(*providers_json, &providers)) return models;
  const ProviderModels* provider = nullptr;
  // Ids are compared exactly, and the first match wins if an id occurs twice.
  for (const auto& p : providers) {
    if (p.id == selection->id) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) return models;
  const std::string_view wanted = base::TrimSpace(protocol);
  // A blank protocol skips this check. Otherwise one listed protocol must match, ignoring case and
  // outer spaces: " ACP" allows "acp".
  if (!wanted.empty()) {
    bool listed = false;
    for (const auto& p : provider->protocols) {
      if (base::EqualFold(base::TrimSpace(p), wanted)) listed = true;
    }
    if (!listed) return models;
  }
  std::set<std::string> present;
  for (const auto& m : models) present.insert(std::string(base::TrimSpace(m.id)));
  for (const auto& raw : provider->models) {
    std::string id(base::TrimSpace(raw));
    // The insert tests and records the id in one step, so repeats within the provider's list are
    // dropped too. With "m1" present, the entries " m1 ", "", "m2", "m2" add a single "m2".
    if (id.empty() || !present.insert(id).second) continue;
    // Provider records carry ids alone, so the id also serves as the display name.
    models.push_back(types::ModelInfo{.id = id, .name = id});
  }
  return models;
}

}  // namespace velnor::agent::providermodels
