// The import: every chosen section checked and turned into the new content of its files and
// preference values in memory, then the files written through the staged writer and the
// preferences merged, the files rolled back when the merge fails.
#include <boost/json.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/backups.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/api/transfer/internal/config_transfer.h"
#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/relay/services.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;
namespace agentconfig = agent::agentconfig;
namespace providers = agent::providers;

using Fields = std::initializer_list<std::string_view>;

base::Error Fail(std::string_view text) { return base::NewError(std::string(text)); }

// A section as decodeTransfer reads it: never null, an object only with the declared keys.
base::Status CheckSection(const json::value& v) {
  // A section that is listed but holds no value is refused here as well, since Prepare passes it
  // on as null. The keys are not looked at here; the section methods do that through CheckRecord.
  if (v.is_null()) return base::Unexpected(Fail("null configuration is not allowed"));
  return {};
}

// Wraps a plain value for the shared key check. Callers such as Projects and Backups call
// get_object() straight afterwards, which Boost.JSON does not check, so this has to run before
// they touch a member.
base::Status CheckRecord(const json::value& v, std::string_view what, Fields keys) {
  return CheckTransferKeys(base::json::Value(v), what, keys);
}

// A list member: an array, or null (nothing).
base::Result<json::array> ListOf(const json::value& v, std::string_view what) {
  if (v.is_null()) return json::array();
  if (!v.is_array()) return base::Unexpected(base::json::TypeError(v, "", what));
  return v.get_array();
}

// Null gives an empty list. One member of another type fails the whole list: ["a", 1] is an error,
// not a list with "a" in it.
base::Result<std::vector<std::string>> Strings(const json::value& v, std::string_view what) {
  VELNOR_ASSIGN_OR_RETURN(json::array a, ListOf(v, what));
  std::vector<std::string> out;
  for (const auto& s : a) {
    if (!s.is_string()) return base::Unexpected(base::json::TypeError(s, "", "string"));
    out.emplace_back(s.get_string());
  }
  return out;
}

// A missing key and an explicit null look the same to the caller. The result is a reference, into
// o or to the static null, so it must not be used after o is gone or changed.
const json::value& Member(const json::object& o, std::string_view key) {
  static const json::value kNull;
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : kNull;
}

std::string Compact(const json::value& v) { return base::json::Write(v); }

// Empty means null, "", [], {}, false or zero. The test does not look inside containers, so {"a":
// null} is not empty.
bool EmptyJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return true;
    case json::kind::string:
      return v.get_string().empty();
    case json::kind::array:
      return v.get_array().empty();
    case json::kind::object:
      return v.get_object().empty();
    case json::kind::bool_:
      return !v.get_bool();
    case json::kind::int64:
      return v.get_int64() == 0;
    case json::kind::uint64:
      return v.get_uint64() == 0;
    case json::kind::double_:
      return v.get_double() == 0;
  }
  return false;
}

// The undeclared keys of a record read by another package's mapping: every member of in must
// come back in out, the record written again, unless it is empty (which the writer may leave
// out). Nested records and lists of them are checked the same way.
base::Status CheckRoundTrip(const json::value& in, const json::value& out) {
  // Names are compared, not scalar values. If a mapping reads {"id": "x", "colour": "red"} and
  // writes back {"id": "x"}, the check fails on "colour"; had the lost member been "note": "", it
  // would pass.
  if (in.is_object() && out.is_object()) {
    for (const auto& member : in.get_object()) {
      const json::value* back = out.get_object().if_contains(member.key());
      if (back == nullptr) {
        if (EmptyJSON(member.value())) continue;
        return base::Unexpected(
            base::NewError("json: unknown field " + base::json::QuoteString(member.key())));
      }
      VELNOR_RETURN_IF_ERROR(CheckRoundTrip(member.value(), *back));
    }
  } else if (in.is_array() && out.is_array() && in.get_array().size() == out.get_array().size()) {
    // Members are paired by position, so the mapping must write a list in the order it was read.
    for (size_t i = 0; i < in.get_array().size(); ++i) {
      VELNOR_RETURN_IF_ERROR(CheckRoundTrip(in.get_array()[i], out.get_array()[i]));
    }
  }
  // Scalars, values of different kinds and lists of different lengths end here without an error;
  // this check is about lost members and nothing else.
  return {};
}

// What the import builds before anything is written.
struct Pending {
  // Destination path to the complete new content of that file. A path set twice keeps the later
  // content, and the writer is handed the whole map at once.
  std::map<std::string, std::string> files;
  // Preference key to its value as compact JSON text. These do not go through the file writer; the
  // preferences store merges them at the end.
  preferences::RawFields prefs;
  // Set by the projects and custom agents sections, and handed to the caller as restart_required.
  bool restart = false;
  // Names of secrets that were kept from the stored files, as category/owner/variable. The values
  // are not put here, because this list goes into the answer.
  std::vector<std::string> kept_secrets;
};

// Collects the whole import in pending_. ImportConfig calls Prepare for each category, then
// Providers once for its two categories, then KeepStoredSelections, and takes the result through
// pending(). The first error ends the import with the stored files untouched; the template check
// writes too, but into a temporary directory. The services and the archive are held by reference
// and must outlive the object.
class Importer {
 public:
  // with_keys: the import carries the keys category, so the archive's secrets are all there are.
  Importer(const TransferServices& svc, const ConfigArchive& archive, std::string state,
           bool with_keys)
      : svc_(svc),
        env_(*svc.env),
        archive_(archive),
        state_(std::move(state)),
        with_keys_(with_keys) {}

  base::Status Prepare(const std::string& key) {
    // at() throws for an unknown key. ImportConfig has already refused any category without an
    // entry in the archive, so a key that reaches this line has one.
    const json::value& section =
        archive_.sections.at(key).present() ? archive_.sections.at(key).get() : NullValue();
    VELNOR_RETURN_IF_ERROR(CheckSection(section));
    // Preference categories are recognised by having a list of keys, so they need no line of their
    // own among the names below.
    if (!PreferenceCategoryKeys(key).empty()) return Preferences(key, section);
    if (key == "prompts") return Prompts(section);
    if (key == "projects") return Projects(section);
    if (key == "templates") return Templates(section);
    if (key == "agent_backups") return Backups(section);
    if (key == "custom_agents") return CustomAgents(section);
    if (key == "quillet") return Quillet(section);
    if (key == "relay_services") return RelayServices(section);
    return {};  // providers and api_keys come together afterwards
  }

  // A null pointer means that the category was not chosen, while a JSON null inside it is an
  // error. With the list alone the archive's providers replace the stored ones; with the keys
  // alone the stored providers stay and get new keys; with both, the keys are applied to the
  // archive's list.
  base::Status Providers(const json::value* list, const json::value* keys) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<providers::APIProvider> stored,
                            providers::ReadAgentAPIProviders(env_));
    // A copy, because stored is still needed for its keys after working has been emptied for the
    // archive's list.
    std::vector<providers::APIProvider> working = stored;
    if (list != nullptr) {
      VELNOR_RETURN_IF_ERROR(CheckSection(*list));
      VELNOR_ASSIGN_OR_RETURN(json::array a, ListOf(*list, "[]agentAPIProvider"));
      // The archive's list replaces the stored one as a whole: a stored provider that the archive
      // does not name is gone from the new file.
      working.clear();
      std::set<std::string> ids;
      for (const auto& v : a) {
        VELNOR_RETURN_IF_ERROR(CheckRecord(v, "agentAPIProvider",
                                           {"id", "name", "baseUrl", "apiKey", "protocols",
                                            "modelFamilies", "models", "createdAt", "updatedAt"}));
        providers::APIProvider p;
        VELNOR_RETURN_IF_ERROR(providers::FromJson(v, &p));
        if (p.id.empty() || p.name.empty() || !ids.insert(p.id).second || !p.api_key.empty()) {
          return base::Unexpected(Fail("invalid provider (keys must be in api_keys)"));
        }
        VELNOR_RETURN_IF_ERROR(providers::NormalizeAPIProviderBaseURL(p.base_url));
        // A stored key is carried over only when both the id and the base URL match. If the
        // archive brings a known id with a different URL, the key stays empty unless api_keys
        // supplies one, so a stored key is not attached to another address.
        for (const auto& s : stored) {
          if (s.id == p.id && s.base_url == p.base_url) p.api_key = s.api_key;
        }
        working.push_back(std::move(p));
      }
    }
    if (keys != nullptr) {
      VELNOR_RETURN_IF_ERROR(CheckSection(*keys));
      VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(*keys, "api_keys"));
      for (const auto& member : *o) {
        if (!member.value().is_string()) {
          return base::Unexpected(base::json::TypeError(member.value(), member.key(), "string"));
        }
        // The search runs over working, not stored. A key for a provider that is stored but absent
        // from the chosen archive list is therefore refused.
        auto it = std::find_if(working.begin(), working.end(),
                               [&](const auto& p) { return p.id == member.key(); });
        if (it == working.end()) {
          return base::Unexpected(
              Fail("API key has no matching provider; also select API providers"));
        }
        // This comes after the carry-over above, so a key from the archive wins over the stored
        // one. Providers not named in api_keys keep what they have.
        it->api_key = std::string(member.value().get_string());
      }
    }
    json::array out;
    for (const auto& p : working) out.push_back(providers::ToJson(p));
    VELNOR_ASSIGN_OR_RETURN(std::string path, providers::AgentAPIProvidersPath(env_));
    pending_.files[path] = Compact(out);
    return {};
  }

  // Imported agents keep the selection stored for them now; none is taken from an archive.
  base::Status KeepStoredSelections() {
    auto it = pending_.prefs.find("agents");
    // The preferences may not include agents at all, and then there is no selection to replace.
    if (it == pending_.prefs.end()) return {};
    // The value takes a round trip: the text is parsed, read into the typed preferences, changed
    // there and written back as text.
    VELNOR_ASSIGN_OR_RETURN(json::value agents, base::json::Parse(it->second));
    preferences::UserPreferences doc;
    VELNOR_RETURN_IF_ERROR(preferences::FromJson(json::object{{"agents", agents}}, &doc));
    const preferences::UserPreferences stored = svc_.prefs->Snapshot();
    for (auto& [name, defaults] : doc.agents) {
      // An agent that is not stored here gets no selection. That clears whatever the archive said
      // for it, as well as replacing it for the agents that are known.
      auto s = stored.agents.find(name);
      defaults.last_config_selection =
          s != stored.agents.end() ? s->second.last_config_selection : std::nullopt;
    }
    const json::value written = preferences::ToJson(doc);
    // The writer may leave out "agents" when it is empty; the field must still hold valid JSON for
    // the merge, hence the "{}".
    const json::value* a = written.as_object().if_contains("agents");
    it->second = a != nullptr ? Compact(*a) : "{}";
    return {};
  }

  // Changeable on purpose: ImportConfig moves the list of kept secrets out of it at the end, so
  // the importer has to live until then.
  Pending& pending() { return pending_; }

 private:
  // Static because Prepare binds a reference to the result and passes it on to the section
  // methods.
  static const json::value& NullValue() {
    static const json::value kNull;
    return kNull;
  }

  std::string StatePath(std::string_view name) const { return paths::Join({state_, name}); }

  base::Status Preferences(const std::string& key, const json::value& section) {
    const auto& keys = PreferenceCategoryKeys(key);
    VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(section, key));
    // The equal count and the search for each expected key together rule out unknown keys: if
    // three keys are expected, three are there and all three are found, there is no room for a
    // fourth.
    if (o->size() != keys.size()) return base::Unexpected(Fail("incomplete preference category"));
    for (std::string_view k : keys) {
      const json::value* v = o->if_contains(k);
      if (v == nullptr) return base::Unexpected(Fail("missing preference: " + std::string(k)));
      // The value itself is not judged here; ValidateTransfer looks at the collected fields of all
      // categories later.
      pending_.prefs[std::string(k)] = Compact(*v);
    }
    return {};
  }

  base::Status Prompts(const json::value& section) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> prompts, Strings(section, "[]string"));
    // Fifty prompts pass, fifty-one are refused. The list is not shortened.
    if (prompts.size() > 50) return base::Unexpected(Fail("too many saved prompts"));
    pending_.files[StatePath("prompts.json")] = Compact(base::json::StringArray(prompts));
    return {};
  }

  base::Status Projects(const json::value& section) {
    VELNOR_RETURN_IF_ERROR(CheckRecord(section, "transferProjects", {"dirs", "order"}));
    const json::object& o = section.get_object();
    VELNOR_ASSIGN_OR_RETURN(json::array dirs, ListOf(Member(o, "dirs"), "[]fs.RootInfo"));
    // Three separate sets, since id, name and path must each be unique on their own: two projects
    // with different ids but one name are refused.
    std::set<std::string> ids, names, root_paths;
    for (const auto& d : dirs) {
      VELNOR_RETURN_IF_ERROR(
          CheckRecord(d, "fs.RootInfo",
                      {"id", "name", "root_path", "meta_location", "created_at", "updated_at"}));
      fs::RootInfo root;
      VELNOR_RETURN_IF_ERROR(fs::FromJson(d, &root));
      if (!ValidTransferSegment(root.id) || root.name.empty() || !ids.insert(root.id).second ||
          !names.insert(root.name).second || !root_paths.insert(root.root_path).second ||
          !paths::IsAbs(root.root_path)) {
        return base::Unexpected(Fail("invalid or duplicate project"));
      }
      if (!root.meta_location.empty() && root.meta_location != "home" &&
          root.meta_location != "project") {
        return base::Unexpected(Fail("invalid project metadata location"));
      }
      // The directory is looked up on this machine, so an archive naming a path that does not
      // exist here fails the whole import, not just that project.
      auto info = base::Stat(root.root_path);
      if (!info || !info->is_dir) {
        return base::Unexpected(
            base::Errorf("project directory does not exist: %s", root.root_path));
      }
    }
    VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> order,
                            Strings(Member(o, "order"), "[]string"));
    std::set<std::string> seen;
    // The order may leave projects out but may not repeat or invent one. With projects a and b,
    // ["b"] passes, while ["a", "a"] and ["c"] are refused.
    for (const std::string& id : order) {
      if (!ids.contains(id) || !seen.insert(id).second) {
        return base::Unexpected(Fail("invalid project order"));
      }
    }
    // The section is written as it came, not rebuilt from the parsed records, so whatever the
    // checks above accept ends up in the file.
    pending_.files[StatePath("registry.json")] = Compact(section);
    pending_.restart = true;
    return {};
  }

  base::Status Templates(const json::value& section) {
    VELNOR_RETURN_IF_ERROR(CheckRecord(section, "transferTemplates", {"stages", "tasks"}));
    const json::object& o = section.get_object();
    VELNOR_ASSIGN_OR_RETURN(json::array stages, ListOf(Member(o, "stages"), "[]StageTemplate"));
    VELNOR_ASSIGN_OR_RETURN(json::array tasks, ListOf(Member(o, "tasks"), "[]TaskTemplate"));
    // The templates are saved into a throw-away store, which applies every rule of the board.
    VELNOR_ASSIGN_OR_RETURN(base::TempDir scratch, base::TempDir::Create("velnor-template-check-"));
    auto store = kanban::NewTemplateStoreAt(
        scratch.path(), {.seed_paths = std::vector<std::string>{}, .import_locked = false});
    std::set<std::string> ids;
    for (const auto& v : stages) {
      kanban::StageTemplate t;
      VELNOR_RETURN_IF_ERROR(kanban::FromJson(v, &t));
      // The typed record holds just the members its mapping knows. Writing it back and comparing
      // finds the others, which would otherwise reach the file unnoticed, as the archive's own
      // array is what gets written.
      VELNOR_RETURN_IF_ERROR(CheckRoundTrip(v, kanban::ToJson(t)));
      if (t.id.empty() || !ids.insert(t.id).second) {
        return base::Unexpected(Fail("invalid or duplicate stage template ID"));
      }
      VELNOR_RETURN_IF_ERROR(store->SaveStageTemplate(t));
    }
    // Stage and task templates have separate ids, so one id may occur once in each list.
    ids.clear();
    for (const auto& v : tasks) {
      kanban::TaskTemplate t;
      VELNOR_RETURN_IF_ERROR(kanban::FromJson(v, &t));
      VELNOR_RETURN_IF_ERROR(CheckRoundTrip(v, kanban::ToJson(t)));
      if (t.id.empty() || !ids.insert(t.id).second) {
        return base::Unexpected(Fail("invalid or duplicate task template ID"));
      }
      VELNOR_RETURN_IF_ERROR(store->SaveTaskTemplate(t));
    }
    // The content comes from the archive's arrays, not from the scratch store, whose only use is
    // to refuse bad templates. A null list becomes "[]".
    pending_.files[StatePath("stage_template.json")] = Compact(stages);
    pending_.files[StatePath("task_template.json")] = Compact(tasks);
    return {};
  }

  base::Status Backups(const json::value& section) {
    VELNOR_RETURN_IF_ERROR(CheckRecord(section, "transferBackups", {"manifest", "env", "files"}));
    const json::object& o = section.get_object();
    VELNOR_ASSIGN_OR_RETURN(json::array manifest, ListOf(Member(o, "manifest"), "[]manifest"));
    // Decoded contents by their path in the archive, such as "codex-w/001-config.toml". They are
    // gathered first so that each manifest source can be matched with its bytes.
    std::map<std::string, std::string> files;
    if (const json::value& f = Member(o, "files"); !f.is_null()) {
      VELNOR_ASSIGN_OR_RETURN(const json::object* fo, base::json::AsObject(f, "files"));
      for (const auto& member : *fo) {
        if (!member.value().is_string()) {
          return base::Unexpected(base::json::TypeError(member.value(), member.key(), "[]byte"));
        }
        VELNOR_ASSIGN_OR_RETURN(std::string bytes,
                                base::Base64StdDecode(member.value().get_string()));
        files[std::string(member.key())] = std::move(bytes);
      }
    }
    std::set<std::string> ids, used;
    // One error for a malformed path, a path without content and a path used twice, so the three
    // cannot be told apart from the message.
    const base::Error bad_file = Fail("invalid or missing backup file");
    for (const auto& v : manifest) {
      VELNOR_RETURN_IF_ERROR(
          CheckRecord(v, "agentConfigManifestEntry",
                      {"id", "agent", "name", "createdAt", "updatedAt", "sources", "envKeys"}));
      const json::object& e = v.get_object();
      std::string id, agent_name, name;
      VELNOR_RETURN_IF_ERROR(base::json::Get(e, "id", &id));
      VELNOR_RETURN_IF_ERROR(base::json::Get(e, "agent", &agent_name));
      VELNOR_RETURN_IF_ERROR(base::json::Get(e, "name", &name));
      // The dates are read only so that a value of the wrong type is refused; the manifest is
      // written from the archive's own array.
      for (std::string_view k : {"createdAt", "updatedAt"}) {
        std::string ignored;
        VELNOR_RETURN_IF_ERROR(base::json::Get(e, k, &ignored));
      }
      // The names are likewise checked for their type and then dropped.
      VELNOR_RETURN_IF_ERROR(Strings(Member(e, "envKeys"), "[]string"));
      // The id rule of the switch and the delete: an id they would refuse is not taken in.
      if (!ValidTransferSegment(id) || !agentconfig::ValidBackupID(id) || !ids.insert(id).second ||
          agent_name.empty() || name.empty()) {
        return base::Unexpected(Fail("invalid backup manifest"));
      }
      VELNOR_ASSIGN_OR_RETURN(json::array sources, ListOf(Member(e, "sources"), "[]source"));
      for (const auto& s : sources) {
        VELNOR_RETURN_IF_ERROR(CheckRecord(s, "agentConfigSource", {"sourcePath", "backupPath"}));
        std::string source_path, backup_path;
        VELNOR_RETURN_IF_ERROR(base::json::Get(s.get_object(), "sourcePath", &source_path));
        VELNOR_RETURN_IF_ERROR(base::json::Get(s.get_object(), "backupPath", &backup_path));
        // The path must lie directly under this entry's id, which keeps one backup from claiming
        // another's file. The insert comes last, so a path enters used only once it is known to
        // have content.
        if (!ValidTransferBackupPath(id, backup_path) || !files.contains(backup_path) ||
            !used.insert(backup_path).second) {
          return base::Unexpected(bad_file);
        }
        // A later switch writes the file back over its source path: only paths in home (or
        // the Codex home's files) may come from an archive.
        VELNOR_RETURN_IF_ERROR(
            agentconfig::CheckBackupSourcePath(env_, agent_name, source_path, false));
        // Archive paths use forward slashes and are converted for the platform. Joining needs no
        // further check, since the path was found to be exactly an id and one valid segment.
        pending_.files[paths::Join({state_, "agents-config", paths::FromSlash(backup_path)})] =
            files.at(backup_path);
      }
    }
    // Each path in used is also in files and is counted once, so equal sizes mean that every file
    // is referenced. Three files with two used are refused.
    if (files.size() != used.size()) return base::Unexpected(Fail("unreferenced backup files"));
    const json::value& env_lines = Member(o, "env");
    json::object env_out;
    if (!env_lines.is_null()) {
      VELNOR_ASSIGN_OR_RETURN(const json::object* eo, base::json::AsObject(env_lines, "env"));
      for (const auto& member : *eo) {
        // Variables may be given only for a backup named in the manifest; ids holds just the
        // entries accepted above.
        if (!ids.contains(std::string(member.key()))) {
          return base::Unexpected(Fail("unreferenced backup environment"));
        }
        VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                                Strings(member.value(), "[]string"));
        // The normalising works on a local copy and serves as a check. What is written is the
        // archive's own object, copied below.
        VELNOR_RETURN_IF_ERROR(agentconfig::NormalizeEnvLines(lines));
      }
      env_out = env_lines.get_object();
    }
    // Must run after env_out has been filled from the archive, so that the archive's variables
    // take precedence, and before the file's content is made from it.
    VELNOR_RETURN_IF_ERROR(KeepStoredBackupSecrets(ids, env_out));
    VELNOR_ASSIGN_OR_RETURN(std::string manifest_path, agentconfig::AgentConfigManifestPath(env_));
    VELNOR_ASSIGN_OR_RETURN(std::string env_path, agentconfig::AgentEnvPath(env_));
    pending_.files[manifest_path] = Compact(manifest);
    // The file is written even when the archive has no env, because it belongs to the new
    // manifest. If stored secrets were kept, env_out is no longer empty and is written instead of
    // the bare "{}".
    pending_.files[env_path] =
        env_lines.is_null() && env_out.empty() ? "{}" : Compact(base::json::SortedKeys(env_out));
    return {};
  }

  // An archive made without the keys category carries no key-like variable: the ones stored
  // for a backup it brings back again stay (the answer names them).
  base::Status KeepStoredBackupSecrets(const std::set<std::string>& ids, json::object& env_out) {
    if (with_keys_) return {};
    VELNOR_ASSIGN_OR_RETURN(auto stored, agentconfig::ReadAgentEnvBackups(env_));
    for (const auto& [id, lines] : stored) {
      // Variables stored for a backup that the archive does not bring are not carried over, since
      // the new manifest has no entry for them.
      if (!ids.contains(id)) continue;
      std::vector<std::string> merged;
      if (const json::value* v = env_out.if_contains(id)) {
        VELNOR_ASSIGN_OR_RETURN(merged, Strings(*v, "[]string"));
      }
      std::set<std::string> names;
      // The name is the text before the first equals sign, without blanks around it. For a line
      // without one, find gives npos and the whole line is the name.
      for (const std::string& l : merged) names.insert(base::Trimmed(l.substr(0, l.find('='))));
      bool changed = false;
      for (const std::string& l : lines) {
        const std::string name = base::Trimmed(l.substr(0, l.find('=')));
        // A variable that the archive names itself keeps the archive's value. Kept names join the
        // set as well, so of two stored lines with one name the first is taken.
        if (!IsKeyLikeEnvLine(l) || names.contains(name)) continue;
        merged.push_back(l);
        names.insert(name);
        pending_.kept_secrets.push_back("agent_backups/" + id + "/" + name);
        changed = true;
      }
      // An entry is replaced only if something was added to it; the others stay as the archive has
      // them.
      if (changed) env_out[id] = base::json::StringArray(merged);
    }
    return {};
  }

  base::Status CustomAgents(const json::value& section) {
    // Decoding first means that a bad agents file is refused before its path is resolved or the
    // stored file is read.
    VELNOR_RETURN_IF_ERROR(agent::DecodeConfig(Compact(section)));
    VELNOR_ASSIGN_OR_RETURN(std::string path, agent::ResolveConfigPath(env_));
    // The path is checked against its own directory, as it need not lie in the state directory,
    // and before KeepStoredAgentSecrets reads the file.
    VELNOR_RETURN_IF_ERROR(CheckTransferPath(paths::Dir(path), path));
    json::value doc = section;
    VELNOR_RETURN_IF_ERROR(KeepStoredAgentSecrets(path, doc));
    const std::string text = Compact(doc);
    // The document may have gained stored variables since the first check, so the text that will
    // be written is decoded once more.
    VELNOR_RETURN_IF_ERROR(agent::DecodeConfig(text));
    pending_.files[path] = text;
    pending_.restart = true;
    return {};
  }

  // The same for the agents file: a key-like variable of an agent that the archive brings
  // without it keeps its stored value.
  base::Status KeepStoredAgentSecrets(const std::string& path, json::value& doc) {
    if (with_keys_) return {};
    // A missing file gives an empty optional and leaves nothing to keep, but a file that cannot be
    // read or parsed ends the import.
    VELNOR_ASSIGN_OR_RETURN(auto stored_doc, ReadTransferJSON(path));
    if (!stored_doc || !stored_doc->present()) return {};
    // Finds the list of agents for both documents. A document of another shape gives a null
    // pointer and then nothing is kept, rather than the import failing.
    auto agents_of = [](json::value& d) -> json::array* {
      json::object* o = d.if_object();
      json::value* a = o != nullptr ? o->if_contains("agents") : nullptr;
      return a != nullptr ? a->if_array() : nullptr;
    };
    json::value stored_value = stored_doc->get();
    json::array* stored = agents_of(stored_value);
    json::array* incoming = agents_of(doc);
    if (stored == nullptr || incoming == nullptr) return {};
    for (json::value& in : *incoming) {
      json::object* ia = in.if_object();
      const json::value* name_value = ia != nullptr ? ia->if_contains("name") : nullptr;
      if (name_value == nullptr || !name_value->is_string()) continue;
      // A copy: adding "env" below may move the members of the incoming agent.
      const std::string name(name_value->get_string());
      // The first stored agent with the same name decides; the loop ends with it, even if it has
      // no usable env.
      for (const json::value& st : *stored) {
        const json::object* sa = st.if_object();
        const json::value* stored_name = sa != nullptr ? sa->if_contains("name") : nullptr;
        if (stored_name == nullptr || !stored_name->is_string() ||
            stored_name->get_string() != name)
          continue;
        const json::value* senv = sa->if_contains("env");
        if (senv == nullptr || !senv->is_object()) break;
        for (const auto& member : senv->get_object()) {
          if (!IsKeyLikeEnvName(member.key())) continue;
          // Boost.JSON adds a null member when "env" is missing, and the next line turns it into
          // an object. As this happens after the key-like test, an agent without secrets to keep
          // does not gain an empty env.
          json::value& ienv = (*ia)["env"];
          if (!ienv.is_object()) ienv = json::object();
          // Presence counts, not content: a variable that the archive brings with an empty value
          // stays empty.
          if (ienv.get_object().contains(member.key())) continue;
          ienv.get_object()[member.key()] = member.value();
          pending_.kept_secrets.push_back("custom_agents/" + name + "/" +
                                          std::string(member.key()));
        }
        break;
      }
    }
    return {};
  }

  base::Status Quillet(const json::value& section) {
    VELNOR_RETURN_IF_ERROR(CheckRecord(section, "QuilletCredentials", {"token"}));
    std::string token;
    VELNOR_RETURN_IF_ERROR(base::json::Get(section.get_object(), "token", &token));
    // credentials.json holds the relay's credentials beside the token, and the archive brings only
    // the token. The relay part is therefore read from the stored file and written back with it.
    VELNOR_ASSIGN_OR_RETURN(auto stored, ReadTransferJSON(StatePath("credentials.json")));
    // Used when there is no stored file or it has no relay object: the three members are then
    // written as empty strings.
    json::object relay{{"device_token", ""}, {"node_id", ""}, {"endpoint", ""}};
    if (stored && stored->present() && !stored->get().is_null()) {
      VELNOR_ASSIGN_OR_RETURN(const json::object* so,
                              base::json::AsObject(stored->get(), "Credentials"));
      if (const json::object* r = base::json::GetObject(*so, "relay")) {
        std::string device_token, node_id, node_name, endpoint;
        // Reading each field by type means that a stored value of the wrong type stops the import
        // instead of being copied into the new file.
        VELNOR_RETURN_IF_ERROR(base::json::Get(*r, "device_token", &device_token));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*r, "node_id", &node_id));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*r, "node_name", &node_name));
        VELNOR_RETURN_IF_ERROR(base::json::Get(*r, "endpoint", &endpoint));
        relay = json::object{{"device_token", device_token}, {"node_id", node_id}};
        // Left out when empty, unlike the other three. It is added before the endpoint to keep its
        // place, as Boost.JSON writes members in the order they were added.
        if (!node_name.empty()) relay["node_name"] = node_name;
        relay["endpoint"] = endpoint;
      }
    }
    pending_.files[StatePath("credentials.json")] =
        Compact(json::object{{"relay", std::move(relay)}, {"quillet", {{"token", token}}}});
    return {};
  }

  base::Status RelayServices(const json::value& section) {
    VELNOR_ASSIGN_OR_RETURN(json::array list, ListOf(section, "[]LocalService"));
    json::array out;
    std::set<std::string> slugs;
    for (const auto& v : list) {
      VELNOR_RETURN_IF_ERROR(
          CheckRecord(v, "LocalService", {"slug", "name", "local_url", "enabled"}));
      const json::object& o = v.get_object();
      std::string slug, name, local_url;
      bool enabled = false;
      VELNOR_RETURN_IF_ERROR(base::json::Get(o, "slug", &slug));
      VELNOR_RETURN_IF_ERROR(base::json::Get(o, "name", &name));
      VELNOR_RETURN_IF_ERROR(base::json::Get(o, "local_url", &local_url));
      VELNOR_RETURN_IF_ERROR(base::json::Get(o, "enabled", &enabled));
      VELNOR_ASSIGN_OR_RETURN(relay::LocalService s,
                              relay::NormalizeLocalService(slug, name, local_url, enabled));
      // The duplicate check uses the slug that the normalising returned, so two spellings that
      // become the same slug are caught.
      if (!slugs.insert(s.slug).second) return base::Unexpected(Fail("duplicate relay service"));
      // The normalised values are written, not the archive's own text, unlike in the projects
      // section.
      out.push_back(LocalServiceJson(s.slug, s.name, s.local_url, s.enabled));
    }
    // An empty list is written too, as {"services":[]}, and so removes the services stored before.
    pending_.files[StatePath("relay-services.json")] =
        Compact(json::object{{"services", std::move(out)}});
    return {};
  }

  const TransferServices& svc_;
  const config::Environment& env_;
  const ConfigArchive& archive_;
  const std::string state_;
  // Decides whether stored secrets are carried over: if true, both KeepStored methods for secrets
  // return at once and only the archive's values count.
  const bool with_keys_;
  Pending pending_;
};

}  // namespace

base::Result<ConfigArchive> ConfigArchiveFromJson(const base::json::Value& v) {
  // Runs before v.object() is dereferenced below, and refuses top-level members that are not named
  // here.
  VELNOR_RETURN_IF_ERROR(CheckTransferKeys(
      v, "configArchive", {"format", "version", "created_at", "platform", "sections", "browser"}));
  const json::object& o = *v.object();
  ConfigArchive a;
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "format", &a.format));
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "version", &a.version));
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "created_at", &a.created_at));
  VELNOR_RETURN_IF_ERROR(base::json::Get(o, "platform", &a.platform));
  // Missing or null sections leave the map empty. That is no error yet; ImportConfig reports the
  // first chosen category that it cannot find.
  if (const json::value* s = o.if_contains("sections"); s != nullptr && !s->is_null()) {
    VELNOR_ASSIGN_OR_RETURN(const json::object* so, base::json::AsObject(*s, "sections"));
    for (const auto& member : *so) {
      a.sections[std::string(member.key())] = base::json::Value(member.value());
    }
  }
  if (const json::value* b = o.if_contains("browser")) a.browser = base::json::Value(*b);
  return a;
}

base::Result<ImportResult> ImportConfig(const TransferServices& svc,
                                        const std::vector<std::string>& categories,
                                        const ConfigArchive& archive,
                                        const TransferWriteHooks* hooks) {
  // Checked here rather than while reading the archive, so the sections are not interpreted under
  // a format or version this code does not support.
  if (archive.format != kConfigArchiveFormat || archive.version != kConfigArchiveVersion) {
    return base::Unexpected(Fail("unsupported configuration archive format or version"));
  }
  if (svc.env == nullptr || svc.prefs == nullptr) {
    return base::Unexpected(Fail("preferences not configured"));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string state, svc.env->StateDir());
  // All names are checked before a lock is taken or a stored file is read. The set also serves
  // later to tell which categories were chosen; ["prompts", "prompts"] fails on its second entry.
  std::set<std::string> listed;
  for (const std::string& key : categories) {
    if (!IsTransferCategory(key) || !listed.insert(key).second) {
      return base::Unexpected(Fail("unknown or duplicate import category"));
    }
    if (!archive.sections.contains(key)) {
      return base::Unexpected(base::Errorf("missing configuration category: %s", key));
    }
  }

  // Held until the function returns, because the stored providers are read long before their file
  // is replaced, and a change in between would be lost. It is taken before the import lock; code
  // that needs both must keep this order to avoid a deadlock.
  std::lock_guard registry_lock(providers::RegistryMutex());
  // From the first read of a stored file to the journal's end: a store's change waits, and is
  // made to what the import leaves.
  std::unique_lock import_lock(base::StateImportLock());
  // Whether the keys category was chosen is known from the full list, so the order of the
  // categories does not affect which secrets are kept.
  Importer importer(svc, archive, state, listed.contains("api_keys"));
  for (const std::string& key : categories) VELNOR_RETURN_IF_ERROR(importer.Prepare(key));
  // Keeps two cases apart for Providers: a null pointer for a category that was not chosen, and a
  // pointer to a JSON null for one that was chosen but has no value.
  auto section = [&](const char* key) -> const json::value* {
    if (!listed.contains(key)) return nullptr;
    const base::json::Value& v = archive.sections.at(key);
    static const json::value kNull;
    return v.present() ? &v.get() : &kNull;
  };
  // Called once for both categories, since a key may belong to a provider that comes in the same
  // archive.
  if (listed.contains("providers") || listed.contains("api_keys")) {
    VELNOR_RETURN_IF_ERROR(importer.Providers(section("providers"), section("api_keys")));
  }
  Pending& pending = importer.pending();
  // The archive's values are validated first, as they came; only then are the agents' selections
  // replaced by the stored ones.
  VELNOR_RETURN_IF_ERROR(preferences::ValidateTransfer(pending.prefs));
  VELNOR_RETURN_IF_ERROR(importer.KeepStoredSelections());

  // The preferences file is written by its store, last; it is kept with the others so that a
  // crash before the end puts it back too.
  std::vector<std::string> also_kept;
  if (!pending.prefs.empty()) also_kept.push_back(paths::Join({state, "preferences.json"}));
  VELNOR_ASSIGN_OR_RETURN(StagedTransfer staged,
                          WriteTransferFiles(state, pending.files, hooks, also_kept));
  if (!pending.prefs.empty()) {
    // The files are already in place here but not committed, so a failed merge can still be
    // undone. If the rollback fails too, both errors are returned together.
    if (auto st = svc.prefs->ImportFields(pending.prefs); !st) {
      base::Status undo = staged.Rollback();
      return base::Unexpected(undo ? st.error() : base::Join(st.error(), undo.error()));
    }
  }
  // Until this point a crash leads to the old files being restored at the next start, so it must
  // come after the preferences are merged; committing earlier would leave new files with old
  // preferences if the merge failed.
  VELNOR_RETURN_IF_ERROR(staged.Commit());
  // Sorted so that the answer does not depend on the order in which the categories were given.
  std::sort(pending.kept_secrets.begin(), pending.kept_secrets.end());
  return ImportResult{.restart_required = pending.restart,
                      .kept_secrets = std::move(pending.kept_secrets)};
}

}  // namespace velnor::api
