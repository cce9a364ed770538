/*
 * Keeps the user's preferences in memory and mirrors them to one JSON file. Loading fills the
 * in-memory document at start-up; getters copy values out under a shared lock, and updates check
 * their input, take both locks, change the document and write the whole file again. The record
 * descriptions tie the C++ fields to the JSON keys, and an import goes through the same keys,
 * merging raw members into the current document. A store may also be absent: getters then answer
 * with defaults, while an update either does nothing or reports that the store is unavailable.
 */
#include "server/internal/preferences/preferences.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::preferences {

namespace json = boost::json;

namespace {

constexpr std::string_view kFileName = "preferences.json";

base::Error Unavailable() { return base::NewError("preferences store not available"); }

// A change of the store: the import lock shared (a configuration import in progress is waited
// for, and the change is then made to what it left), then the store's own lock.
struct ChangeLock {
  // Members are initialised in declaration order, so the import lock is always taken before the
  // store's own and released after it. Swapping the two fields would reverse that order and could
  // deadlock with an import, which holds the import lock when it asks for the store's.
  explicit ChangeLock(std::shared_mutex& mu) : gate(base::StateImportLock()), lock(mu) {}
  std::shared_lock<std::shared_mutex> gate;
  std::unique_lock<std::shared_mutex> lock;
};
base::Error IdleHoursOutOfRange() {
  return base::NewError("idle session resource release hours are out of range");
}
base::Error InvalidMetaLocation() {
  return base::NewError("invalid new project metadata location");
}

bool ValidNodeURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (u.encoded_host().empty()) return false;
  if (u.has_userinfo()) return false;
  return true;
}

// Puts the key in front of the parse error, so that a failed import names the member at fault.
base::Result<json::value> ParseRaw(std::string_view key, std::string_view raw) {
  auto v = base::json::Parse(raw);
  if (!v) return base::Unexpected(base::Errorf("%s: %w", key, v.error()));
  return std::move(*v);
}

base::Result<UserPreferences> DecodeMembers(const json::object& members) {
  UserPreferences doc;
  VELNOR_RETURN_IF_ERROR(FromJson(members, &doc));
  return doc;
}

// The members an import may set. relay_connection_mode is stored but not listed, so an import that
// carries it is refused. The names must stay equal to the keys in the UserPreferences description
// below.
const std::set<std::string_view>& TransferableKeys() {
  static const std::set<std::string_view> keys = {"agent_pinned_models",
                                                  "agents",
                                                  "last_agent",
                                                  "session_naming",
                                                  "idle_session_resource_release_hours",
                                                  "new_project_meta_location",
                                                  "launcher_nodes"};
  return keys;
}

}  // namespace

// ---- JSON ----

template <class V>
void Describe(V& v, LastConfigSelection& r) {
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("id", r.id);
  v.OmitEmpty("name", r.name);
}

template <class V>
void Describe(V& v, AgentDefaults& r) {
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("effort", r.effort);
  v.OmitEmpty("fast_service", r.fast_service);
  // The selection is optional: an agent that never had one has no such member, which differs from
  // a selection with empty texts.
  v.IfPresent("last_config_selection", r.last_config_selection);
}

template <class V>
void Describe(V& v, LauncherNode& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("url", r.url);
  v.Field("createdAt", r.created_at);
}

template <class V>
void Describe(V& v, SessionNamingDefaults& r) {
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("disabled", r.disabled);
}

// These keys are the file format. ImportFields also replaces members by these names, so a renamed
// key must change in TransferableKeys too, and files already written would still hold the old one.
template <class V>
void Describe(V& v, UserPreferences& r) {
  v.OmitEmpty("relay_connection_mode", r.relay_connection_mode);
  v.OmitEmpty("agent_pinned_models", r.agent_pinned_models);
  v.OmitEmpty("launcher_nodes", r.launcher_nodes);
  v.OmitEmpty("agents", r.agents);
  v.OmitEmpty("last_agent", r.last_agent);
  v.Field("session_naming", r.session_naming);
  v.OmitEmpty("idle_session_resource_release_hours", r.idle_session_resource_release_hours);
  v.OmitEmpty("new_project_meta_location", r.new_project_meta_location);
}

VELNOR_JSON_RECORD(UserPreferences);

std::string EncodePreferences(const UserPreferences& v) {
  return base::json::Write(ToJson(v), {.indent = "  ", .escape_html = true}) + "\n";
}

// Returns the list with id, name and URL trimmed, or fails on the first bad node. Checks run on
// the trimmed text, so ids "a" and " a " clash. Names may repeat.
base::Result<std::vector<LauncherNode>> NormalizeLauncherNodes(std::vector<LauncherNode> nodes) {
  if (nodes.size() > kMaxLauncherNodes) return base::Unexpected(base::NewError("too many nodes"));
  std::set<std::string> ids, urls;
  for (auto& n : nodes) {
    n.id = base::Trimmed(n.id);
    n.name = base::Trimmed(n.name);
    n.url = base::Trimmed(n.url);
    if (!ValidNodeURL(n.url) || n.id.empty() || n.name.empty() || n.created_at.empty()) {
      return base::Unexpected(
          base::NewError("invalid node: name, id, creation time and HTTP(S) URL are required"));
    }
    if (ids.contains(n.id) || urls.contains(n.url)) {
      return base::Unexpected(base::NewError("duplicate node"));
    }
    ids.insert(n.id);
    urls.insert(n.url);
  }
  return nodes;
}

// Checks an import without touching any store. Names and nulls are checked for all fields first;
// only then are the values parsed and decoded together into a fresh document.
base::Status ValidateTransfer(const RawFields& fields) {
  for (const auto& [key, raw] : fields) {
    if (!TransferableKeys().contains(key) || base::TrimSpace(raw) == "null") {
      return base::Unexpected(base::NewError("invalid preference field: " + key));
    }
  }
  json::object members;
  for (const auto& [key, raw] : fields) {
    VELNOR_ASSIGN_OR_RETURN(json::value v, ParseRaw(key, raw));
    members[key] = std::move(v);
  }
  VELNOR_ASSIGN_OR_RETURN(UserPreferences doc, DecodeMembers(members));
  // Zero passes here although UpdateIdleSessionResourceReleaseHours refuses it: it means no choice
  // was made, and the getter turns it into the default.
  if (doc.idle_session_resource_release_hours < 0 ||
      doc.idle_session_resource_release_hours > kMaxIdleReleaseHours) {
    return base::Unexpected(IdleHoursOutOfRange());
  }
  // Empty is allowed as well, as the field holds no text when nothing was chosen; the getter reads
  // that as "project".
  if (!doc.new_project_meta_location.empty() && doc.new_project_meta_location != "home" &&
      doc.new_project_meta_location != "project") {
    return base::Unexpected(InvalidMetaLocation());
  }
  // Run only for its checks. The trimmed list is dropped here, and ImportFields normalises again
  // when it builds the document to store.
  VELNOR_ASSIGN_OR_RETURN(auto nodes, NormalizeLauncherNodes(std::move(doc.launcher_nodes)));
  (void)nodes;
  return {};
}

// ---- Store ----

base::Result<std::unique_ptr<Store>> Store::New(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return NewAt(base::paths::Join({dir, kFileName}));
}

// Load runs before anyone else can see the store. A file that cannot be read or decoded fails the
// creation instead of starting with defaults, so a later save cannot overwrite it.
base::Result<std::unique_ptr<Store>> Store::NewAt(std::string path) {
  std::unique_ptr<Store> s(new Store(std::move(path), true));
  VELNOR_RETURN_IF_ERROR(s->Load());
  return s;
}

// A store without a file. Updates of the relay mode, launcher nodes and pinned models, and
// imports, fail on it; the other updates report success or no change and store nothing.
std::unique_ptr<Store> Store::Absent() { return std::unique_ptr<Store>(new Store("", false)); }

base::Status Store::Load() {
  std::unique_lock lock(mu_);
  auto data = base::ReadFile(path_);
  if (!data) {
    // A missing file is the normal first start, and a blank one is treated alike: data_ keeps its
    // initial values and no file is written until the first change.
    if (base::IsNotExist(data.error())) return {};
    return base::Unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return {};
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(*data));
  // Decoded into a local first, so a failure halfway leaves data_ as it was.
  UserPreferences doc;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &doc));
  data_ = std::move(doc);
  return {};
}

// Writes the whole document, not just the changed field. The caller must hold mu_ exclusively and
// have put its change into data_ already.
base::Status Store::SaveLocked() {
  // Replaced through a temporary sibling and a rename: the old file stays whole until the new
  // one is complete, and a failed write leaves it as it was.
  return base::WriteFileAtomic(path_, EncodePreferences(data_), {.mode = 0600, .mkdir_mode = 0755});
}

std::string Store::RelayConnectionMode() const {
  if (!present_) return "auto";
  std::shared_lock lock(mu_);
  const std::string& m = data_.relay_connection_mode;
  // The file may hold any text here, since Load does not check it. An unknown mode reads as "auto"
  // but stays in data_ until it is updated.
  if (m == "auto" || m == "direct" || m == "system") return m;
  return "auto";
}

base::Status Store::UpdateRelayConnectionMode(const std::string& mode) {
  // Compared without trimming, so " direct" is refused.
  if (mode != "auto" && mode != "direct" && mode != "system") {
    return base::Unexpected(base::NewError("invalid relay connection mode"));
  }
  if (!present_) return base::Unexpected(Unavailable());
  ChangeLock lock(mu_);
  // Kept so that a failed write can be undone; otherwise memory would show a mode that the file
  // does not have.
  std::string old = data_.relay_connection_mode;
  data_.relay_connection_mode = mode;
  if (auto st = SaveLocked(); !st) {
    data_.relay_connection_mode = std::move(old);
    return st;
  }
  return {};
}

std::vector<LauncherNode> Store::LauncherNodes() const {
  if (!present_) return {};
  std::shared_lock lock(mu_);
  return data_.launcher_nodes;
}

base::Status Store::UpdateLauncherNodes(std::vector<LauncherNode> nodes) {
  // Normalised before the locks are taken, so a bad list is refused without waiting for a running
  // import.
  VELNOR_ASSIGN_OR_RETURN(auto normalized, NormalizeLauncherNodes(std::move(nodes)));
  if (!present_) return base::Unexpected(Unavailable());
  ChangeLock lock(mu_);
  auto old = std::move(data_.launcher_nodes);
  data_.launcher_nodes = std::move(normalized);
  if (auto st = SaveLocked(); !st) {
    data_.launcher_nodes = std::move(old);
    return st;
  }
  return {};
}

std::string Store::NewProjectMetaLocation() const {
  if (!present_) return "project";
  std::shared_lock lock(mu_);
  return data_.new_project_meta_location == "home" ? "home" : "project";
}

base::Status Store::UpdateNewProjectMetaLocation(std::string_view location) {
  if (!present_) return {};
  const std::string loc = base::Trimmed(location);
  if (loc != "project" && loc != "home") return base::Unexpected(InvalidMetaLocation());
  ChangeLock lock(mu_);
  if (data_.new_project_meta_location == loc) return {};
  data_.new_project_meta_location = loc;
  return SaveLocked();
}

int64_t Store::IdleSessionResourceReleaseHours() const {
  if (!present_) return kDefaultIdleReleaseHours;
  std::shared_lock lock(mu_);
  const int64_t h = data_.idle_session_resource_release_hours;
  // Zero or a negative number, as a file may contain, counts as unset.
  return h > 0 ? h : kDefaultIdleReleaseHours;
}

base::Status Store::UpdateIdleSessionResourceReleaseHours(int64_t hours) {
  if (!present_) return {};
  if (hours < 1 || hours > kMaxIdleReleaseHours) return base::Unexpected(IdleHoursOutOfRange());
  ChangeLock lock(mu_);
  if (data_.idle_session_resource_release_hours == hours) return {};
  data_.idle_session_resource_release_hours = hours;
  return SaveLocked();
}

SessionNamingDefaults Store::SessionNamingDefaults() const {
  if (!present_) return {};
  std::shared_lock lock(mu_);
  return data_.session_naming;
}

base::Status Store::UpdateSessionNamingDefaults(std::string_view agent, std::string_view model,
                                                bool disabled) {
  if (!present_) return {};
  // The type needs its namespace here: inside the class the bare name finds the member function of
  // the same name.
  preferences::SessionNamingDefaults next{base::Trimmed(agent), base::Trimmed(model), disabled};
  // The agent may be left empty only when naming is switched off.
  if (next.agent.empty() && !disabled) {
    return base::Unexpected(base::NewError("session naming agent is required"));
  }
  ChangeLock lock(mu_);
  if (data_.session_naming == next) return {};
  data_.session_naming = std::move(next);
  return SaveLocked();
}

// Pins or unpins one model and returns the agent's new list. The model is first taken out wherever
// it occurs and then, when pinned, added at the end: pinning "a" in [a, b] gives [b, a], so
// pinning again moves it last and never doubles it.
base::Result<std::vector<std::string>> Store::SetModelPinned(std::string_view agent_in,
                                                             std::string_view model_in,
                                                             bool pinned) {
  const std::string agent = base::Trimmed(agent_in);
  const std::string model = base::Trimmed(model_in);
  if (agent.empty() || model.empty()) {
    return base::Unexpected(base::NewError("agent and model are required"));
  }
  if (!present_) return base::Unexpected(Unavailable());
  ChangeLock lock(mu_);
  auto& table = data_.agent_pinned_models;
  // No value means the agent had no entry, which the undo below must tell apart from an existing
  // list: the first is erased again, the second put back.
  std::optional<std::vector<std::string>> old;
  if (auto it = table.find(agent); it != table.end()) old = it->second;
  std::vector<std::string> next;
  if (old) {
    for (const auto& m : *old) {
      if (m != model) next.push_back(m);
    }
  }
  if (pinned) next.push_back(model);
  // An agent without pins loses its key, so no empty lists pile up in the file.
  if (next.empty()) {
    table.erase(agent);
  } else {
    table[agent] = next;
  }
  if (auto st = SaveLocked(); !st) {
    if (old) {
      table[agent] = std::move(*old);
    } else {
      table.erase(agent);
    }
    return base::Unexpected(st.error());
  }
  return next;
}

// Records the settings an agent was last used with, and the agent as the last one used. An empty
// argument keeps the stored value, so this cannot clear a setting. True means the file was
// written; false means there was nothing to change or no store or agent to change it in.
base::Result<bool> Store::UpdateAgentDefaultsIfChanged(std::string_view agent_in,
                                                       std::string_view model,
                                                       std::string_view effort,
                                                       std::string_view fast_service) {
  const std::string agent = base::Trimmed(agent_in);
  if (!present_ || agent.empty()) return false;
  const std::string m = base::Trimmed(model), e = base::Trimmed(effort),
                    f = base::Trimmed(fast_service);
  ChangeLock lock(mu_);
  std::optional<AgentDefaults> old;
  if (auto it = data_.agents.find(agent); it != data_.agents.end()) old = it->second;
  AgentDefaults next = old.value_or(AgentDefaults{});
  if (!m.empty()) next.model = m;
  if (!e.empty()) next.effort = e;
  if (!f.empty()) next.fast_service = f;
  // The last agent counts as a change too: going back to an agent with the same settings still has
  // to be saved.
  if (next == old.value_or(AgentDefaults{}) && data_.last_agent == agent) return false;
  const std::string old_last = data_.last_agent;
  data_.agents[agent] = std::move(next);
  data_.last_agent = agent;
  // Both the entry and last_agent are put back, as they were changed together.
  if (auto st = SaveLocked(); !st) {
    if (old) {
      data_.agents[agent] = std::move(*old);
    } else {
      data_.agents.erase(agent);
    }
    data_.last_agent = old_last;
    return base::Unexpected(st.error());
  }
  return true;
}

base::Status Store::UpdateAgentLastConfigSelection(std::string_view agent_in, std::string_view type,
                                                   std::string_view id, std::string_view name) {
  if (!present_) return {};
  const std::string agent = base::Trimmed(agent_in);
  LastConfigSelection sel{base::Trimmed(type), base::Trimmed(id), base::Trimmed(name)};
  // Type and id are required, the name is not. An incomplete selection is ignored and reported as
  // success.
  if (agent.empty() || sel.type.empty() || sel.id.empty()) return {};
  ChangeLock lock(mu_);
  AgentDefaults& entry = data_.agents[agent];
  // An agent without a selection never equals sel, so its first one always goes on to be saved.
  if (entry.last_config_selection == sel) return {};
  entry.last_config_selection = std::move(sel);
  return SaveLocked();
}

std::map<std::string, LastConfigSelection> Store::AgentLastConfigSelections() const {
  std::map<std::string, LastConfigSelection> out;
  if (!present_) return out;
  std::shared_lock lock(mu_);
  for (const auto& [name, d] : data_.agents) {
    // Keys are trimmed on the way out. Agents without a selection are left out of the result.
    if (d.last_config_selection) out[base::Trimmed(name)] = *d.last_config_selection;
  }
  return out;
}

// Returns a copy of the statuses with the stored preferences laid over them, matched by trimmed
// name. The input is not modified.
std::vector<agent::types::Status> Store::ApplyAgentDefaults(
    const std::vector<agent::types::Status>& statuses) const {
  if (!present_ || statuses.empty()) return statuses;
  std::shared_lock lock(mu_);
  // With nothing stored about agents, the statuses go back untouched, including the pins and
  // last-used marks they came with.
  if (data_.agents.empty() && data_.last_agent.empty() && data_.agent_pinned_models.empty()) {
    return statuses;
  }
  std::vector<agent::types::Status> out = statuses;
  for (auto& st : out) {
    const std::string name = base::Trimmed(st.name);
    auto pinned = data_.agent_pinned_models.find(name);
    // Pins and the last-used mark are replaced even for an agent with nothing stored, so old
    // values in the status do not survive. The defaults further down replace the status's own only
    // where a text is stored.
    st.pinned_models =
        pinned == data_.agent_pinned_models.end() ? std::vector<std::string>{} : pinned->second;
    st.last_used = name == data_.last_agent;
    auto it = data_.agents.find(name);
    if (it == data_.agents.end()) continue;
    const AgentDefaults& d = it->second;
    if (!d.model.empty()) st.default_model_id = d.model;
    if (!d.effort.empty()) st.default_effort = d.effort;
    if (!d.fast_service.empty()) st.default_fast_service = d.fast_service;
    if (d.last_config_selection)
      st.last_config_selection =
          base::json::Write(base::json::RecordValue(*d.last_config_selection));
  }
  return out;
}

UserPreferences Store::Snapshot() const {
  if (!present_) return {};
  std::shared_lock lock(mu_);
  return data_;
}

// The import calls this holding the import lock alone, so it takes only the store's own.
base::Status Store::ImportFields(const RawFields& fields) {
  // Everything is checked before the lock is taken, so one bad field refuses the whole import.
  VELNOR_RETURN_IF_ERROR(ValidateTransfer(fields));
  if (!present_) return base::Unexpected(Unavailable());
  std::unique_lock lock(mu_);
  // Starts from the current document, so members the import does not name keep their values. A
  // named member is replaced whole: importing "agents" drops agents that are missing from the
  // imported object.
  json::object members = ToJson(data_).as_object();
  for (const auto& [key, raw] : fields) {
    VELNOR_ASSIGN_OR_RETURN(json::value v, ParseRaw(key, raw));
    members[key] = std::move(v);
  }
  VELNOR_ASSIGN_OR_RETURN(UserPreferences next, DecodeMembers(members));
  // Only imported nodes are normalised. Nodes already stored are left alone, so an import of other
  // fields cannot fail because of them.
  if (fields.contains("launcher_nodes")) {
    VELNOR_ASSIGN_OR_RETURN(next.launcher_nodes,
                            NormalizeLauncherNodes(std::move(next.launcher_nodes)));
  }
  // data_ is first touched here, so the early returns above have nothing to undo. Only a failed
  // write needs the old document back.
  UserPreferences old = std::move(data_);
  data_ = std::move(next);
  if (auto st = SaveLocked(); !st) {
    data_ = std::move(old);
    return st;
  }
  return {};
}

// A null store gives the default limit, the same as an absent one.
base::Duration IdleReleaseLimit(const Store* store) {
  const int64_t hours =
      store != nullptr ? store->IdleSessionResourceReleaseHours() : kDefaultIdleReleaseHours;
  return std::chrono::hours(hours);
}

}  // namespace velnor::preferences
