/*
 * Puts one model API provider into the configuration of one agent program. ApplyAgentAPIProvider
 * normalises the agent's name and either calls the writer of that program's own file or changes
 * the agent's environment in the agents configuration. The file writers share one path: find the
 * file under the home, read it (a missing text file counts as empty), change the provider's
 * entries and write the whole file back. The environment path does its read, change and write
 * under ConfigFilesLock, and only then hands the merged variables to the pool and the prober. The
 * first error ends an operation, so nothing after it is written.
 */
#include "server/internal/agent/agentconfig/writers.h"

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/codex_toml.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::agentconfig {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

constexpr mode_t kFileMode = 0600;

// The object under key, made (replacing whatever else stood there) when it is not one.
json::object& ObjectAt(json::object& parent, std::string_view key) {
  // Indexing inserts a null under a missing key, which the next line turns into an object. The
  // returned reference points into parent, and a later insertion into parent may move its
  // elements, so finish with one child before adding a sibling.
  json::value& v = parent[key];
  if (!v.is_object()) v = json::object();
  return v.get_object();
}

base::Status Mkdir(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  return {};
}

// Only a missing file counts as empty. Any other read error is returned, since going on with empty
// text would replace content that merely could not be read.
base::Result<std::string> ReadTextOrEmpty(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return *data;
  if (base::IsNotExist(data.error())) return std::string();
  return base::Unexpected(apperr::Wrap("read", path, data.error()));
}

// Whether a written file holds the key: such a file loses the group's and others' bits.
enum class Holds { kSettings, kKey };

// Reads a JSON file leniently, lets edit change it and writes it back.
base::Status EditJSONFile(const std::string& path, Holds holds,
                          const std::function<void(json::object&)>& edit) {
  // A failed read returns here, before edit runs, and leaves the file as it was.
  VELNOR_ASSIGN_OR_RETURN(json::object obj, ReadJSONObject(path));
  edit(obj);
  return WriteJSONObject(path, obj, kFileMode, holds == Holds::kKey);
}

// YAML is read keeping the plain scalars that other readers type differently as they stand.
base::Status EditYAMLFile(const std::string& path, const std::function<void(json::object&)>& edit) {
  VELNOR_ASSIGN_OR_RETURN(json::object obj, ReadYAMLMapToRewrite(path));
  edit(obj);
  return WriteYAMLMap(path, obj, kFileMode, /*holds_secret=*/true);
}

// Everything but the Anthropic protocol falls on the other side, so callers that need more than
// two cases compare ActiveProtocol themselves.
bool IsAnthropic(const Provider& p) { return ActiveProtocol(p) == kAnthropicCompatible; }

base::Status SetPoolAndProber(std::string_view agent_name, const EnvMap& merged,
                              const Targets* targets) {
  // Without targets the change stays in the file. Otherwise the pool goes first, and its error
  // keeps the prober from being told.
  if (targets == nullptr) return {};
  const std::string name(agent_name);
  if (targets->pool != nullptr) VELNOR_RETURN_IF_ERROR(targets->pool->SetAgentEnv(name, merged));
  if (targets->prober != nullptr) {
    VELNOR_RETURN_IF_ERROR(targets->prober->SetAgentEnv(name, merged));
  }
  return {};
}

}  // namespace

// The mutex is made on first use, which C++ guarantees to be thread-safe. It is not recursive:
// WriteAgentEnvConfig takes it, so code already holding it must call UpdateAgentDefinitionLocked
// instead.
std::mutex& ConfigFilesLock() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> CodexConfigPath(const config::Environment& env) {
  std::string dir = agent::internal::CodexHomeDir(env);
  if (dir.empty()) {
    // HomeDir is asked only for its error, which says more about the cause; the general message
    // below is left for when the home is known and the Codex directory still is not.
    VELNOR_ASSIGN_OR_RETURN(std::string home, env.HomeDir());
    (void)home;
    return base::Unexpected(base::NewError("codex home directory unknown"));
  }
  return paths::Join({dir, "config.toml"});
}

base::Status ApplyCodexAPIProvider(const config::Environment& env, const Provider& provider) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, CodexConfigPath(env));
  VELNOR_RETURN_IF_ERROR(Mkdir(paths::Dir(path)));
  VELNOR_ASSIGN_OR_RETURN(std::string existing, ReadTextOrEmpty(path));
  // The merge works on the file's text, so it needs the existing content even when that is empty.
  return WriteTextFile(path, MergeCodexAPIProviderConfig(existing, provider), kFileMode,
                       /*holds_secret=*/true);
}

base::Status ApplyGeminiAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, HomePath(env, {".gemini"}));
  VELNOR_RETURN_IF_ERROR(Mkdir(dir));
  const std::string env_path = paths::Join({dir, ".env"});
  VELNOR_ASSIGN_OR_RETURN(std::string text, ReadTextOrEmpty(env_path));
  // Only the three variables change; the other lines stay as dotenv read them.
  EnvVars vars{{"GEMINI_API_KEY", p.api_key}, {"GOOGLE_GEMINI_BASE_URL", p.base_url}};
  // With no models the variable is left out of the rewrite altogether, rather than passed with a
  // blank value.
  if (!Models(p).empty()) vars["GEMINI_MODEL"] = Models(p).front();
  VELNOR_RETURN_IF_ERROR(
      WriteTextFile(env_path, RewriteSimpleEnv(text, vars), kFileMode, /*holds_secret=*/true));
  // The authentication type is switched only after the key and URL are on disk, so a failed write
  // of .env leaves settings.json alone.
  return EditJSONFile(paths::Join({dir, "settings.json"}), Holds::kSettings, [](json::object& o) {
    // Each level is entered, not replaced: {"security":{"x":1}} keeps x and gains
    // auth.selectedType beside it.
    ObjectAt(ObjectAt(o, "security"), "auth")["selectedType"] = "gemini-api-key";
  });
}

base::Status ApplyQwenAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, HomePath(env, {".qwen", "settings.json"}));
  const bool anthropic = IsAnthropic(p);
  const std::string base_url =
      anthropic ? AnthropicBaseURL(p.base_url) : OpenAIModelsBaseURL(p.base_url);
  // The key is stored once, under this variable in the env object; the model entries are given the
  // variable's name along with the URL.
  const std::string key_var = anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY";
  const std::string protocol = anthropic ? "anthropic" : "openai";
  return EditJSONFile(path, Holds::kKey, [&](json::object& o) {
    ObjectAt(o, "env")[key_var] = p.api_key;
    // The entry of this protocol is replaced whole, so models listed there earlier go, while the
    // entry of the other protocol stays.
    ObjectAt(o, "modelProviders")[protocol] =
        json::object{{"protocol", protocol}, {"models", QwenModelEntries(key_var, base_url, p)}};
    ObjectAt(o, "model")["name"] = FirstModel(p);
  });
}

// The three parts refer to each other by the same name: default_model names the [models.…] table,
// whose provider names the [providers.…] table. The name is quoted as a string where it is a value
// and encoded by TomlKey where it is part of a header.
std::string KimiProviderBlock(const Provider& p) {
  const std::string n = ConfigName(p);
  const std::string t = TomlKey(n);
  const bool anthropic = IsAnthropic(p);
  const std::string type = anthropic ? "anthropic" : "openai_legacy";
  const std::string base_url =
      anthropic ? AnthropicBaseURL(p.base_url) : OpenAIModelsBaseURL(p.base_url);
  // default_model has to precede both headers, because in TOML a key after a header belongs to
  // that table.
  return std::string(kKimiBeginMarker) + "\ndefault_model = " + TomlQuote(n) + "\n\n[providers." +
         t + "]\ntype = " + TomlQuote(type) + "\nbase_url = " + TomlQuote(base_url) +
         "\napi_key = " + TomlQuote(p.api_key) + "\n\n[models." + t +
         "]\nprovider = " + TomlQuote(n) + "\nmodel = " + TomlQuote(FirstModel(p)) + "\n" +
         std::string(kKimiEndMarker) + "\n";
}

std::string PlaceKimiProviderBlock(std::string_view existing, const Provider& p) {
  const std::string block = KimiProviderBlock(p);
  // The old block goes first, as the managed-block edit removes it.
  std::string text = ReplaceManagedBlock(existing, "", kKimiBeginMarker, kKimiEndMarker);
  const std::string t = TomlKey(ConfigName(p));
  const std::string owned[] = {"[providers." + t + "]", "[models." + t + "]"};
  // Lines before the first table header collect in top and the rest in tables, which gives the
  // place between them where the block goes.
  std::vector<std::string> top, tables;
  // dropping lasts from an owned header to the next header; skip_value covers only the
  // continuation lines of a removed default_model.
  bool seen_header = false, dropping = false, skip_value = false;
  const std::vector<std::string> lines = base::Split(text, "\n");
  const std::vector<bool> continued = TomlContinuationLines(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // This test comes before the header test, so that a line like "[x]" inside a multi-line value
    // is not taken for a table. A continuation line shares the fate of the line that began its
    // value.
    if (continued[i]) {
      if (!dropping && !skip_value) (seen_header ? tables : top).push_back(line);
      continue;
    }
    skip_value = false;
    if (std::string header = TomlTableHeader(line); !header.empty()) {
      seen_header = true;
      // The whole header must match. For the name acme, [models.acme] is dropped, while
      // [models.acme.extra] ends the dropping and is kept.
      dropping = header == owned[0] || header == owned[1];
      if (!dropping) tables.push_back(line);
      continue;
    }
    if (dropping) continue;
    if (!seen_header) {
      // The block sets the top-level default_model; a second one would make the file invalid.
      const std::string body = base::Trimmed(TomlLineWithoutComment(line));
      // The key is what stands left of the first equals sign: "default_model = 1" yields
      // "default_model" and is dropped, while "default_models = 1" is kept.
      const size_t eq = body.find('=');
      if (eq != std::string::npos &&
          base::TrimSpace(std::string_view(body).substr(0, eq)) == "default_model") {
        skip_value = true;
        continue;
      }
      top.push_back(line);
    } else {
      tables.push_back(line);
    }
  }
  // Blank lines at the end of each part go, since the separators are added again below; otherwise
  // every new application would lengthen the file.
  auto trim_blank_end = [](std::vector<std::string>& v) {
    while (!v.empty() && base::TrimSpace(v.back()).empty()) v.pop_back();
  };
  trim_blank_end(top);
  trim_blank_end(tables);
  std::string out = base::JoinStrings(top, "\n");
  if (!base::TrimSpace(out).empty()) out += "\n\n";
  out += block;
  // The block already ends in a newline, so this one makes a blank line. With top "a = 1" and
  // tables "[x]", the result is a = 1, a blank line, the block, a blank line, [x].
  if (!tables.empty()) out += "\n" + base::JoinStrings(tables, "\n") + "\n";
  return out;
}

base::Status ApplyKimiAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, HomePath(env, {".kimi", "config.toml"}));
  VELNOR_ASSIGN_OR_RETURN(std::string existing, ReadTextOrEmpty(path));
  return WriteTextFile(path, PlaceKimiProviderBlock(existing, p), kFileMode,
                       /*holds_secret=*/true);
}

base::Status ApplyOpenCodeAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path,
                          HomePath(env, {".config", "opencode", "opencode.json"}));
  const bool anthropic = IsAnthropic(p);
  const std::string n = ConfigName(p);
  const std::string m = FirstModel(p);
  return EditJSONFile(path, Holds::kKey, [&](json::object& o) {
    // Only the entry under this provider's name is replaced, and it is replaced whole; other
    // providers stay.
    ObjectAt(o, "provider")[n] = json::object{
        {"npm", anthropic ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible"},
        {"name", p.name},
        {"options", json::object{{"baseURL", anthropic ? AnthropicBaseURL(p.base_url)
                                                       : OpenAIModelsBaseURL(p.base_url)},
                                 {"apiKey", p.api_key}}},
        {"models", ModelObject(Models(p))}};
    // The selection joins provider and model: acme and m1 give "acme/m1". Without a model the
    // earlier selection stands.
    if (!m.empty()) o["model"] = n + "/" + m;
  });
}

base::Status ApplyOpenClawAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, HomePath(env, {".openclaw", "openclaw.json"}));
  const bool anthropic = IsAnthropic(p);
  const std::string n = ConfigName(p);
  const std::string m = FirstModel(p);
  return EditJSONFile(path, Holds::kKey, [&](json::object& o) {
    json::object& models = ObjectAt(o, "models");
    // A mode the user has already chosen is kept; "merge" is only the value for a file without
    // one.
    if (!models.contains("mode")) models["mode"] = "merge";
    ObjectAt(models, "providers")[n] =
        json::object{{"baseUrl", anthropic ? AnthropicBaseURL(p.base_url) : p.base_url},
                     {"apiKey", p.api_key},
                     {"api", anthropic ? "anthropic-messages" : "openai-completions"},
                     {"models", ModelArray(Models(p))}};
    json::object& defaults = ObjectAt(ObjectAt(o, "agents"), "defaults");
    // This leaves the edit, not the writer: the provider entry above is still written, and the
    // default model stays as it was.
    if (m.empty()) return;
    defaults["model"] = json::object{{"primary", n + "/" + m}, {"fallbacks", json::array()}};
    // This reference is taken after "model" is set, because inserting into defaults may move its
    // members.
    json::object& aliases = ObjectAt(defaults, "models");
    for (const std::string& raw : Models(p)) {
      const std::string model = base::Trimmed(raw);
      if (model.empty()) continue;
      const std::string key = n + "/" + model;
      // An alias already present keeps its text. A new one for " m1 " under acme is stored as
      // "acme/m1" with the alias "m1".
      if (!aliases.contains(key)) aliases[key] = json::object{{"alias", model}};
    }
  });
}

base::Status ApplyOMPAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, HomePath(env, {".omp", "agent", "models.yml"}));
  const std::string protocol = ActiveProtocol(p);
  const bool anthropic = protocol == kAnthropicCompatible;
  const std::string n = ConfigName(p);
  const std::string m = FirstModel(p);
  return EditYAMLFile(path, [&](json::object& o) {
    ObjectAt(o, "providers")[n] = json::object{
        {"baseUrl", anthropic ? AnthropicBaseURL(p.base_url) : OpenAIModelsBaseURL(p.base_url)},
        {"apiKey", p.api_key},
        {"api", anthropic ? "anthropic-messages" : "openai-completions"},
        {"authHeader", protocol == kOpenAICompatible},
        {"models", ModelArray(Models(p))}};
    if (!m.empty()) ObjectAt(o, "modelRoles")["main"] = n + "/" + m;
  });
}

base::Status ApplyPiAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, HomePath(env, {".pi", "agent"}));
  const std::string protocol = ActiveProtocol(p);
  const std::string api = protocol == kAnthropicCompatible ? "anthropic-messages"
                          : protocol == kGeminiCompatible  ? "google-generative-ai"
                                                           : "openai-completions";
  const std::string n = ConfigName(p);
  const std::string m = FirstModel(p);
  VELNOR_RETURN_IF_ERROR(
      EditJSONFile(paths::Join({dir, "models.json"}), Holds::kKey, [&](json::object& o) {
        ObjectAt(o, "providers")[n] = json::object{{"baseUrl", PiAgentBaseURL(p)},
                                                   {"apiKey", p.api_key},
                                                   {"api", api},
                                                   {"models", ModelArray(Models(p))}};
      }));
  // Provider and model are set as a pair, so without a model settings.json is not touched and the
  // earlier pair stays whole.
  if (m.empty()) return {};
  return EditJSONFile(paths::Join({dir, "settings.json"}), Holds::kSettings, [&](json::object& o) {
    o["defaultProvider"] = n;
    o["defaultModel"] = m;
  });
}

base::Status ApplyHermesAPIProvider(const config::Environment& env, const Provider& p) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, HomePath(env, {".hermes", "config.yaml"}));
  const std::string n = ConfigName(p);
  const std::string m = FirstModel(p);
  return EditYAMLFile(path, [&](json::object& o) {
    json::object entry{{"name", n},
                       {"base_url", p.base_url},
                       {"api_key", p.api_key},
                       {"api_mode", "chat_completions"}};
    if (!m.empty()) entry["model"] = m;
    // The provider is written twice: here as the active model section, and below as a named entry
    // in custom_providers.
    json::object& model = ObjectAt(o, "model");
    model["api_key"] = p.api_key;
    model["api_mode"] = "chat_completions";
    model["base_url"] = p.base_url;
    model["provider"] = "custom";
    if (!m.empty()) model["default"] = m;
    // Looking up this key may insert into o and move its members, so the model reference above
    // must not be used from here on.
    json::value& list = o["custom_providers"];
    if (!list.is_array()) list = json::array();
    for (json::value& item : list.get_array()) {
      if (!item.is_object()) continue;
      const json::value* name = item.get_object().if_contains("name");
      // The stored name goes through YAMLText before comparing, because the reader for rewriting
      // keeps some plain scalars in a form of its own.
      if (name != nullptr && name->is_string() && YAMLText(name->get_string()) == n) {
        // The first entry of that name is replaced where it stands, which keeps the list's order.
        // The return is needed: entry has been moved from and must not reach the push_back.
        item = std::move(entry);
        return;
      }
    }
    list.get_array().push_back(std::move(entry));
  });
}

// A provider without a model gives a blank COPILOT_MODEL, which WriteAgentEnvConfig takes as a
// request to remove the variable.
EnvVars CopilotAPIProviderEnv(const Provider& p) {
  return {{"COPILOT_PROVIDER_BASE_URL", p.base_url},
          {"COPILOT_PROVIDER_API_KEY", p.api_key},
          {"COPILOT_MODEL", FirstModel(p)},
          {"COPILOT_PROVIDER_TYPE", IsAnthropic(p) ? "anthropic" : "openai"}};
}

base::Status UpdateAgentDefinitionLocked(const config::Environment& env,
                                         std::string_view agent_name,
                                         const std::function<void(Definition&)>& change) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, ResolveConfigPath(env));
  VELNOR_ASSIGN_OR_RETURN(Config cfg, LoadConfig(env, ""));
  // Points into cfg.agents, so that the change lands in the very configuration encoded below; the
  // list must not grow or shrink while it is in use.
  Definition* def = nullptr;
  for (Definition& d : cfg.agents) {
    if (d.name == agent_name) {
      def = &d;
      break;
    }
  }
  if (def == nullptr) {
    return base::Unexpected(base::Errorf("agent not configured: %s", agent_name));
  }
  change(*def);
  VELNOR_RETURN_IF_ERROR(Mkdir(paths::Dir(path)));
  if (auto st = WriteConfigFile(path, EncodeConfig(cfg)); !st) {
    return base::Unexpected(apperr::Wrap("write", path, st.error()));
  }
  return {};
}

base::Result<EnvMap> WriteAgentEnvConfig(const config::Environment& env,
                                         std::string_view agent_name, const EnvVars& vars,
                                         bool clear_backup_keys) {
  std::lock_guard lock(ConfigFilesLock());
  EnvMap merged;
  VELNOR_RETURN_IF_ERROR(UpdateAgentDefinitionLocked(env, agent_name, [&](Definition& def) {
    // merged lives outside the callback so that it can be returned after the write; if the update
    // fails, the error is returned instead.
    merged = def.env;
    if (clear_backup_keys) {
      // Backup keys go before the new variables are set, so a key in both survives with its new
      // value. Env {A=1, B=2}, backup keys [A] and vars {A=3, B=blank} give {A=3}.
      for (const std::string& k : def.config_backup.env_keys) merged.erase(k);
    }
    for (const auto& [k, v] : vars) {
      if (base::TrimSpace(v).empty()) {
        merged.erase(k);
      } else {
        // Trimming only decides whether the value is blank; what is stored is the value as given,
        // spaces included.
        merged[k] = v;
      }
    }
    def.env = merged;
  }));
  return merged;
}

base::Status ApplyAgentProviderEnv(const config::Environment& env, std::string_view agent_name,
                                   const EnvVars& vars, const Targets* targets) {
  // The lock is released when this call returns, so the pool and the prober are updated outside
  // it.
  VELNOR_ASSIGN_OR_RETURN(EnvMap merged, WriteAgentEnvConfig(env, agent_name, vars, false));
  return SetPoolAndProber(agent_name, merged, targets);
}

std::vector<std::string> ProviderConfigFiles(const config::Environment& env) {
  std::vector<std::string> files;
  if (auto p = CodexConfigPath(env)) files.push_back(*p);
  // This list repeats the paths used by the writers above; a writer given a new or different file
  // needs its path changed here too, or the sweep misses that file.
  static const std::initializer_list<std::string_view> kInHome[] = {
      {".gemini", ".env"},
      {".gemini", "settings.json"},
      {".qwen", "settings.json"},
      {".kimi", "config.toml"},
      {".config", "opencode", "opencode.json"},
      {".openclaw", "openclaw.json"},
      {".omp", "agent", "models.yml"},
      {".pi", "agent", "models.json"},
      {".pi", "agent", "settings.json"},
      {".hermes", "config.yaml"},
  };
  for (const auto& parts : kInHome) {
    if (auto p = HomePath(env, parts)) files.push_back(*p);
  }
  return files;
}

base::Status ApplyAgentAPIProvider(const config::Environment& env, std::string_view agent_name,
                                   const Targets* targets, const Provider& p) {
  using Writer = base::Status (*)(const config::Environment&, const Provider&);
  // These writers change only the program's own files and take no targets, so the pool and the
  // prober are not told. The names must be in the form NormalizedAgentName returns.
  static const std::pair<std::string_view, Writer> kWriters[] = {
      {"codex", ApplyCodexAPIProvider},       {"gemini", ApplyGeminiAPIProvider},
      {"qwen", ApplyQwenAPIProvider},         {"kimi", ApplyKimiAPIProvider},
      {"opencode", ApplyOpenCodeAPIProvider}, {"openclaw", ApplyOpenClawAPIProvider},
      {"omp", ApplyOMPAPIProvider},           {"pi", ApplyPiAPIProvider},
      {"hermes", ApplyHermesAPIProvider},
  };
  const std::string normalized = NormalizedAgentName(agent_name);
  for (const auto& [name, writer] : kWriters) {
    if (normalized == name) return writer(env, p);
  }
  if (normalized == "claude") {
    // The name goes on as given, because the agents configuration is searched by exact name.
    // Unlike the other environment cases, this one also clears the variables listed in the agent's
    // backup.
    VELNOR_ASSIGN_OR_RETURN(
        EnvMap merged,
        WriteAgentEnvConfig(
            env, agent_name,
            {{"ANTHROPIC_BASE_URL", p.base_url}, {"ANTHROPIC_AUTH_TOKEN", p.api_key}}, true));
    return SetPoolAndProber(agent_name, merged, targets);
  }
  if (normalized == "copilot") {
    return ApplyAgentProviderEnv(env, agent_name, CopilotAPIProviderEnv(p), targets);
  }
  // Every other name lands here and gets the OpenAI variables; one that is not configured ends in
  // the "agent not configured" error without a write.
  return ApplyAgentProviderEnv(
      env, agent_name, {{"OPENAI_BASE_URL", p.base_url}, {"OPENAI_API_KEY", p.api_key}}, targets);
}

}  // namespace velnor::agent::agentconfig
