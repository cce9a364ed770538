// The export: the sections of the chosen categories gathered into one archive.
#include <boost/json.hpp>

#include <ctime>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/backups.h"
#include "server/internal/agent/agentconfig/lenient.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/api/transfer/internal/config_transfer.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;
namespace agentconfig = agent::agentconfig;
namespace providers = agent::providers;

// Builds the configuration archive: for each requested category it reads preferences, state files,
// provider registry, templates or agent backups, turns them into one JSON section and stores that
// under the category's name. ExportConfig drives this; the helpers above it each produce one kind
// of section and report failure through their result, and one failed section ends the whole
// export. Preferences are read once before the loop and shared by the three preference categories.
// Whether "api_keys" was requested also decides how the agent backups and custom agents are
// filtered, wherever it stands in the list.
base::Error ArchiveTooLarge() { return base::NewError("configuration archive exceeds 32 MB"); }

// The format gives 20 characters for a four-digit year, so the 32-byte buffer has room to spare.
// gmtime_r fills the local tm instead of the static one gmtime shares between threads.
std::string NowUTC() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The stored values of the preference document, and the fallbacks of the keys it leaves out.
struct PreferenceValues {
  json::object stored;
  // Must hold every key that PreferenceCategoryKeys can return, because PreferenceSection looks
  // missing ones up with at(), which throws when the key is absent.
  json::object fallback;
};

PreferenceValues ReadPreferenceValues(preferences::Store& prefs) {
  preferences::UserPreferences snap = prefs.Snapshot();
  // A selection names a provider or backup of this installation only.
  for (auto& [name, defaults] : snap.agents) defaults.last_config_selection.reset();
  PreferenceValues out;
  out.stored = preferences::ToJson(snap).as_object();
  json::array nodes;
  // The nodes come from the store's own accessor, so the section lists them even when the stored
  // document has no "launcher_nodes" key.
  for (const auto& n : prefs.LauncherNodes()) {
    nodes.push_back(
        json::object{{"id", n.id}, {"name", n.name}, {"url", n.url}, {"createdAt", n.created_at}});
  }
  out.fallback = json::object{
      {"agent_pinned_models", json::object()},
      {"agents", json::object()},
      {"last_agent", ""},
      {"session_naming", out.stored.contains("session_naming") ? out.stored.at("session_naming")
                                                               : json::value(json::object())},
      {"idle_session_resource_release_hours", prefs.IdleSessionResourceReleaseHours()},
      {"new_project_meta_location", prefs.NewProjectMetaLocation()},
      {"launcher_nodes", std::move(nodes)},
  };
  return out;
}

// Takes each key of the category from the stored document if it is there, even when its value is
// null, and from the fallbacks otherwise. With only "last_agent" stored, "agent_preferences" still
// carries all three of its keys.
json::value PreferenceSection(const PreferenceValues& prefs, std::string_view category) {
  json::object section;
  for (std::string_view key : PreferenceCategoryKeys(category)) {
    const json::value* v = prefs.stored.if_contains(key);
    section[key] = v != nullptr ? *v : prefs.fallback.at(key);
  }
  return base::json::SortedKeys(std::move(section));
}

// A section read from one JSON file of the state directory; null when the file is missing.
base::Result<json::value> StateJSON(const std::string& state, std::string_view name) {
  VELNOR_ASSIGN_OR_RETURN(auto v, ReadTransferJSON(paths::Join({state, name})));
  // A file holding a bare null gives the same result as a missing one, so the callers treat both
  // as an empty section and reject only other wrong types.
  if (!v || !v->present()) return json::value();
  return v->get();
}

base::Result<json::value> PromptsSection(const std::string& state) {
  VELNOR_ASSIGN_OR_RETURN(json::value v, StateJSON(state, "prompts.json"));
  json::array out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Unexpected(base::json::TypeError(v, "", "[]string"));
  for (const auto& p : v.get_array()) {
    // One entry that is not a string fails the section; entries are not skipped.
    if (!p.is_string()) return base::Unexpected(base::json::TypeError(p, "", "string"));
    out.push_back(p);
  }
  return out;
}

// Rebuilds the section from the registry instead of copying it: only "dirs" and "order" are taken,
// and a missing file gives two empty arrays.
base::Result<json::value> ProjectsSection(const std::string& state) {
  VELNOR_ASSIGN_OR_RETURN(json::value v, StateJSON(state, "registry.json"));
  json::array dirs, order;
  if (const json::object* o = v.if_object()) {
    if (const json::array* a = base::json::GetArray(*o, "dirs")) {
      for (const auto& d : *a) {
        // Each entry passes through RootInfo, so a malformed one stops the export here and what
        // goes out is what fs::ToJson writes.
        fs::RootInfo root;
        VELNOR_RETURN_IF_ERROR(fs::FromJson(d, &root));
        dirs.push_back(fs::ToJson(root));
      }
    }
    std::vector<std::string> ids;
    VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "order", &ids));
    order = base::json::StringArray(ids).as_array();
  } else if (!v.is_null()) {
    return base::Unexpected(base::json::TypeError(v, "", "transferProjects"));
  }
  return json::object{{"dirs", std::move(dirs)}, {"order", std::move(order)}};
}

base::Result<json::value> TemplatesSection(kanban::TemplateStore& store) {
  VELNOR_ASSIGN_OR_RETURN(auto stages, store.ListStageTemplates());
  VELNOR_ASSIGN_OR_RETURN(auto tasks, store.ListTaskTemplates());
  json::array s, t;
  for (const auto& x : stages) s.push_back(kanban::ToJson(x));
  for (const auto& x : tasks) t.push_back(kanban::ToJson(x));
  return json::object{{"stages", std::move(s)}, {"tasks", std::move(t)}};
}

// The user's agents file as it stands; with secrets left out, its key-like environment values
// are dropped (and the document is written anew only then).
base::Result<std::optional<json::value>> CustomAgentsSection(const config::Environment& env,
                                                             bool with_secrets) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, agent::ResolveConfigPath(env));
  auto data = ReadTransferBytes(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<json::value>();
    return base::Unexpected(data.error());
  }
  // The decoded result is not used; the call only refuses a file the agent code could not load.
  // The export is parsed from the raw bytes below.
  VELNOR_RETURN_IF_ERROR(agent::DecodeConfig(*data));
  VELNOR_ASSIGN_OR_RETURN(json::value doc, base::json::Parse(*data, {.allow_invalid_utf8 = true}));
  if (!with_secrets) DropKeyLikeAgentEnv(doc);
  return std::optional<json::value>(std::move(doc));
}

// Takes nothing but the quillet token out of credentials.json. Without the file or the "quillet"
// object the section is still written, with an empty token.
base::Result<json::value> QuilletSection(const std::string& state) {
  VELNOR_ASSIGN_OR_RETURN(json::value v, StateJSON(state, "credentials.json"));
  std::string token;
  if (const json::object* o = v.if_object()) {
    if (const json::object* q = base::json::GetObject(*o, "quillet")) {
      VELNOR_RETURN_IF_ERROR(base::json::Get(*q, "token", &token));
    }
  } else if (!v.is_null()) {
    return base::Unexpected(base::json::TypeError(v, "", "Credentials"));
  }
  return json::object{{"token", token}};
}

// Rebuilds every service from four named fields, so anything else in the file's entries stays
// behind.
base::Result<json::value> RelayServicesSection(const std::string& state) {
  VELNOR_ASSIGN_OR_RETURN(json::value v, StateJSON(state, "relay-services.json"));
  json::array out;
  if (const json::object* o = v.if_object()) {
    if (const json::array* a = base::json::GetArray(*o, "services")) {
      for (const auto& s : *a) {
        VELNOR_ASSIGN_OR_RETURN(const json::object* so, base::json::AsObject(s, "LocalService"));
        std::string slug, name, local_url;
        bool enabled = false;
        VELNOR_RETURN_IF_ERROR(base::json::Get(*so, "slug", &slug));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*so, "name", &name));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*so, "local_url", &local_url));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*so, "enabled", &enabled));
        out.push_back(LocalServiceJson(slug, name, local_url, enabled));
      }
    }
  } else if (!v.is_null()) {
    return base::Unexpected(base::json::TypeError(v, "", "relay services"));
  }
  return out;
}

base::Result<json::value> BackupsSection(const config::Environment& env, const std::string& state,
                                         bool with_secrets) {
  VELNOR_ASSIGN_OR_RETURN(auto manifest, agentconfig::ReadAgentConfigManifest(env));
  VELNOR_ASSIGN_OR_RETURN(auto env_backups, agentconfig::ReadAgentEnvBackups(env));
  const auto home = env.HomeDir();
  json::object files;
  uint64_t total = 0;
  for (auto& entry : manifest) {
    for (auto& source : entry.sources) {
      if (home && !home->empty()) {
        // Paths below the home directory become portable: with home /home/u, /home/u/.x/c turns
        // into ~/.x/c. /home/v/c has the relative form ../v/c and stays absolute, as does the home
        // directory itself.
        if (auto rel = paths::Rel(*home, source.source_path);
            rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
          source.source_path = "~/" + paths::ToSlash(*rel);
        }
      }
      // The path must be exactly the entry's id and one name: for id "a", "a/f" passes, while
      // "a/b/f" and "b/f" fail. This runs before the path is joined to the state directory.
      if (!ValidTransferBackupPath(entry.id, source.backup_path)) {
        return base::Unexpected(base::NewError("invalid backup path"));
      }
      const std::string file =
          paths::Join({state, "agents-config", paths::FromSlash(source.backup_path)});
      VELNOR_RETURN_IF_ERROR(CheckTransferPath(state, file));
      // A backup the manifest names but the disk lacks is an error here, not a skipped file.
      VELNOR_ASSIGN_OR_RETURN(std::string bytes, ReadTransferBytes(file));
      // Counts the raw bytes, before secrets are removed and before Base64 turns every 3 bytes
      // into 4 characters. Checking inside the loop keeps a long manifest from being gathered in
      // full first.
      total += bytes.size();
      if (total > kTransferBackupFilesLimit) {
        return base::Unexpected(
            base::NewError("Agent configuration backups exceed archive size limit"));
      }
      // Without the keys category no key leaves in a copy of an agent's file either.
      if (!with_secrets) bytes = agentconfig::WithoutSecrets(source.source_path, bytes);
      files[source.backup_path] = base::Base64StdEncode(bytes);
    }
  }
  json::object env_lines;
  for (auto& [id, lines] : env_backups) {
    // The test looks at the name before "=" only: "API_TOKEN=x" goes, "LANG=C" stays. An id whose
    // lines all go keeps its place with an empty array.
    if (!with_secrets) {
      std::erase_if(lines, [](const std::string& l) { return IsKeyLikeEnvLine(l); });
    }
    env_lines[id] = base::json::StringArray(lines);
  }
  return json::object{{"manifest", agentconfig::ToJson(manifest)},
                      {"env", base::json::SortedKeys(std::move(env_lines))},
                      {"files", base::json::SortedKeys(std::move(files))}};
}

}  // namespace

base::Result<ConfigArchive> ExportConfig(const TransferServices& svc,
                                         const std::vector<std::string>& categories) {
  ConfigArchive archive{.format = std::string(kConfigArchiveFormat),
                        .version = kConfigArchiveVersion,
                        .created_at = NowUTC(),
                        .platform = "linux"};
  if (svc.env == nullptr || svc.prefs == nullptr) {
    return base::Unexpected(base::NewError("preferences not configured"));
  }
  const config::Environment& env = *svc.env;
  VELNOR_ASSIGN_OR_RETURN(std::string state, env.StateDir());
  const PreferenceValues prefs = ReadPreferenceValues(*svc.prefs);
  // Secrets that other categories carry (agent environments) travel only with the keys.
  const bool with_secrets =
      std::find(categories.begin(), categories.end(), "api_keys") != categories.end();

  // Held until the function returns, so "providers" and "api_keys", which read the registry
  // separately, cannot have a holder of the same mutex change it between them.
  std::lock_guard registry_lock(providers::RegistryMutex());
  uint64_t total = 0;
  for (const std::string& key : categories) {
    if (!IsTransferCategory(key)) {
      return base::Unexpected(base::Errorf("unknown configuration category: %s", key));
    }
    // Every name IsTransferCategory accepts needs a branch below. One without a branch would leave
    // this empty, and it is dereferenced after the chain.
    std::optional<json::value> section;
    if (!PreferenceCategoryKeys(key).empty()) {
      section = PreferenceSection(prefs, key);
    } else if (key == "prompts") {
      VELNOR_ASSIGN_OR_RETURN(section, PromptsSection(state));
    } else if (key == "api_keys" || key == "providers") {
      VELNOR_ASSIGN_OR_RETURN(auto list, providers::ReadAgentAPIProviders(env));
      if (key == "api_keys") {
        json::object keys;
        for (const auto& p : list) {
          // Providers without a key are left out here but still listed under "providers". With p1
          // holding key "k" and p2 none, "api_keys" is {"p1":"k"} and "providers" has both, keys
          // cleared.
          if (!p.api_key.empty()) keys[p.id] = p.api_key;
        }
        section = base::json::SortedKeys(std::move(keys));
      } else {
        json::array out;
        for (auto& p : list) {
          p.api_key.clear();
          out.push_back(providers::ToJson(p));
        }
        section = std::move(out);
      }
    } else if (key == "projects") {
      VELNOR_ASSIGN_OR_RETURN(section, ProjectsSection(state));
    } else if (key == "templates") {
      // Checked only when templates are asked for, so other exports work without a template store.
      if (svc.templates == nullptr) {
        return base::Unexpected(base::NewError("templates not configured"));
      }
      VELNOR_ASSIGN_OR_RETURN(section, TemplatesSection(*svc.templates));
    } else if (key == "agent_backups") {
      VELNOR_ASSIGN_OR_RETURN(section, BackupsSection(env, state, with_secrets));
    } else if (key == "custom_agents") {
      VELNOR_ASSIGN_OR_RETURN(section, CustomAgentsSection(env, with_secrets));
      // With no agents file the category is absent from the archive, unlike the other sections,
      // which appear empty.
      if (!section) continue;
    } else if (key == "quillet") {
      VELNOR_ASSIGN_OR_RETURN(section, QuilletSection(state));
    } else if (key == "relay_services") {
      VELNOR_ASSIGN_OR_RETURN(section, RelayServicesSection(state));
    }
    // Measured as it goes out: <, > and & escaped.
    total += base::json::Write(*section, {.escape_html = true}).size();
    archive.sections[key] = base::json::Value(std::move(*section));
    // The total runs over all sections so far, so several that fit alone can fail together; a sum
    // exactly at the limit passes.
    if (total > kConfigArchiveLimit) return base::Unexpected(ArchiveTooLarge());
  }
  return archive;
}

}  // namespace velnor::api
