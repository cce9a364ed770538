#include "server/internal/agent/providermodels/providermodels.h"

#include <boost/json.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::agent::providermodels {

namespace json = boost::json;

namespace {

constexpr std::string_view kPreferencesFile = "preferences.json";

base::Status GetTime(const json::object& o, std::string_view key, base::Time* out) {
  std::string text;
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, key, &text));
  if (text.empty()) return {};
  VELNOR_ASSIGN_OR_RETURN(*out, base::ParseTime(text));
  return {};
}

// The agent's selection in the preferences document: (type, id), or nullopt when there is none
// or the parts read do not have the shapes the preferences store writes.
std::optional<std::pair<std::string, std::string>> SelectionOf(const json::value& prefs,
                                                               const std::string& agent) {
  const json::object* top = prefs.if_object();
  if (top == nullptr) return std::nullopt;
  auto agents_it = top->find("agents");
  if (agents_it == top->end() || agents_it->value().is_null()) return std::nullopt;
  const json::object* agents = agents_it->value().if_object();
  if (agents == nullptr) return std::nullopt;
  auto entry_it = agents->find(agent);
  if (entry_it == agents->end() || entry_it->value().is_null()) return std::nullopt;
  const json::object* entry = entry_it->value().if_object();
  if (entry == nullptr) return std::nullopt;
  auto sel_it = entry->find("last_config_selection");
  if (sel_it == entry->end() || sel_it->value().is_null()) return std::nullopt;
  const json::object* sel = sel_it->value().if_object();
  if (sel == nullptr) return std::nullopt;
  std::string type, id;
  if (!base::json::Get(*sel, "type", &type) || !base::json::Get(*sel, "id", &id)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(type), std::move(id));
}

// The provider records as the supplement reads them: only id, protocols and models.
struct ProviderModels {
  std::string id;
  std::vector<std::string> protocols;
  std::vector<std::string> models;
};

std::optional<std::vector<ProviderModels>> ProvidersOf(const json::value& v) {
  if (v.is_null()) return std::vector<ProviderModels>{};
  const json::array* arr = v.if_array();
  if (arr == nullptr) return std::nullopt;
  std::vector<ProviderModels> out;
  for (const auto& item : *arr) {
    ProviderModels p;
    if (item.is_null()) {
      out.push_back(std::move(p));
      continue;
    }
    const json::object* o = item.if_object();
    if (o == nullptr) return std::nullopt;
    if (!base::json::Get(*o, "id", &p.id) || !base::json::Get(*o, "protocols", &p.protocols) ||
        !base::json::Get(*o, "models", &p.models)) {
      return std::nullopt;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

json::value ToJson(const APIProvider& v) {
  json::object o;
  o["id"] = v.id;
  o["name"] = v.name;
  o["baseUrl"] = v.base_url;
  base::json::PutIfNotEmpty(o, "apiKey", v.api_key);
  base::json::PutIfNotEmpty(o, "protocols", v.protocols);
  o["modelFamilies"] = base::json::StringArray(v.model_families);
  o["models"] = base::json::StringArray(v.models);
  o["createdAt"] = v.created_at.Format();
  o["updatedAt"] = v.updated_at.Format();
  return o;
}

base::Status FromJson(const json::value& j, APIProvider* out) {
  if (j.is_null()) return {};
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(j, "APIProvider"));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "name", &out->name));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "baseUrl", &out->base_url));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "apiKey", &out->api_key));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "protocols", &out->protocols));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "modelFamilies", &out->model_families));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "models", &out->models));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "createdAt", &out->created_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "updatedAt", &out->updated_at));
  return {};
}

std::string EncodeAPIProviders(const std::vector<APIProvider>& providers) {
  json::array a;
  for (const auto& p : providers) a.push_back(ToJson(p));
  return base::json::WriteIndent(a) + "\n";
}

base::Result<std::vector<APIProvider>> ReadAPIProviders(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::vector<APIProvider>{};
    return base::Unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return std::vector<APIProvider>{};
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(*data));
  std::vector<APIProvider> out;
  if (v.is_null()) return out;
  const json::array* arr = v.if_array();
  if (arr == nullptr) {
    return base::Unexpected(
        base::Errorf("json: cannot unmarshal %s into value of type []APIProvider",
                     std::string(base::json::KindName(v))));
  }
  for (const auto& item : *arr) {
    APIProvider p;
    VELNOR_RETURN_IF_ERROR(FromJson(item, &p));
    out.push_back(std::move(p));
  }
  return out;
}

base::Status WriteAPIProviders(std::string_view path, const std::vector<APIProvider>& providers) {
  return base::WriteFileAtomic(path, EncodeAPIProviders(providers),
                               {.mode = 0600, .mkdir_mode = 0755});
}

base::Result<std::string> APIProvidersPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kProvidersFile});
}

base::Status RecordAPIProviderSelection(preferences::Store& store, std::string_view agent_name,
                                        const APIProvider& provider) {
  // Without a store the switch could not be remembered; say so rather than report success.
  if (!store.present()) return base::Unexpected(base::NewError("preferences store not available"));
  return store.UpdateAgentLastConfigSelection(agent_name, kSelectionAPIProvider, provider.id,
                                              provider.name);
}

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
  const std::string agent(base::TrimSpace(agent_name));
  if (agent.empty()) return models;
  auto prefs = ReadProviderModelJSON(base::paths::Join({state_dir, kPreferencesFile}));
  if (!prefs) return models;
  auto selection = SelectionOf(*prefs, agent);
  if (!selection || selection->first != kSelectionAPIProvider || selection->second.empty()) {
    return models;
  }
  auto providers_json = ReadProviderModelJSON(base::paths::Join({state_dir, kProvidersFile}));
  if (!providers_json) return models;
  auto providers = ProvidersOf(*providers_json);
  if (!providers) return models;
  const ProviderModels* provider = nullptr;
  for (const auto& p : *providers) {
    if (p.id == selection->second) {
      provider = &p;
      break;
    }
  }
  if (provider == nullptr) return models;
  const std::string_view wanted = base::TrimSpace(protocol);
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
    if (id.empty() || !present.insert(id).second) continue;
    models.push_back(types::ModelInfo{.id = id, .name = id});
  }
  return models;
}

}  // namespace velnor::agent::providermodels
