// The user's settings of the service, kept in preferences.json in the state directory: relay
// connection mode, launcher nodes, new-project metadata location, idle release hours, session
// naming, and per agent the defaults, last configuration chosen and pinned models.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/config/environment.h"

namespace velnor::preferences {

inline constexpr int64_t kDefaultIdleReleaseHours = 72;
// The largest whole number of hours a signed 64-bit count of nanoseconds holds.
inline constexpr int64_t kMaxIdleReleaseHours = 2562047;
inline constexpr size_t kMaxLauncherNodes = 1000;

struct LastConfigSelection {
  std::string type;  // "api_provider" or "backup"
  std::string id;
  std::string name;
  friend bool operator==(const LastConfigSelection&, const LastConfigSelection&) = default;
};

struct AgentDefaults {
  std::string model;
  std::string effort;
  std::string fast_service;
  std::optional<LastConfigSelection> last_config_selection;
  friend bool operator==(const AgentDefaults&, const AgentDefaults&) = default;
};

struct LauncherNode {
  std::string id;
  std::string name;
  std::string url;
  std::string created_at;  // as the client sent it; never parsed
  friend bool operator==(const LauncherNode&, const LauncherNode&) = default;
};

struct SessionNamingDefaults {
  std::string agent;
  std::string model;
  bool disabled = false;
  friend bool operator==(const SessionNamingDefaults&, const SessionNamingDefaults&) = default;
};

// The document of preferences.json, read as it is; the getters apply the fallbacks.
struct UserPreferences {
  std::string relay_connection_mode;
  std::map<std::string, std::vector<std::string>> agent_pinned_models;
  std::vector<LauncherNode> launcher_nodes;
  std::map<std::string, AgentDefaults> agents;
  std::string last_agent;
  SessionNamingDefaults session_naming;
  int64_t idle_session_resource_release_hours = 0;
  std::string new_project_meta_location;
  friend bool operator==(const UserPreferences&, const UserPreferences&) = default;
};

boost::json::value ToJson(const UserPreferences& v);
base::Status FromJson(const boost::json::value& j, UserPreferences* out);
// The file's form: indented by two spaces, <, > and & escaped, one final newline.
std::string EncodePreferences(const UserPreferences& v);

// Members of an imported preferences document: key to the member's JSON text.
using RawFields = std::map<std::string, std::string>;

// Checks imported members without touching any store.
base::Status ValidateTransfer(const RawFields& fields);
// Validates a launcher node list and returns it with id, name and URL trimmed.
base::Result<std::vector<LauncherNode>> NormalizeLauncherNodes(std::vector<LauncherNode> nodes);

// One store per process. Every successful change is on disk before the call returns. Safe from
// any thread. An absent store (Absent(), for a service that could not load its preferences)
// answers the defaults; its updaters either succeed without doing anything or, where a caller
// must not go on without a store, fail with "preferences store not available".
class Store {
 public:
  // The store over preferences.json in env's state directory (NewStore).
  static base::Result<std::unique_ptr<Store>> New(const config::Environment& env);
  // The store over the file at path, loaded.
  static base::Result<std::unique_ptr<Store>> NewAt(std::string path);
  static std::unique_ptr<Store> Absent();

  bool present() const { return present_; }
  const std::string& path() const { return path_; }

  // "auto", "direct" or "system"; "auto" for anything else.
  std::string RelayConnectionMode() const;
  base::Status UpdateRelayConnectionMode(const std::string& mode);
  std::vector<LauncherNode> LauncherNodes() const;
  base::Status UpdateLauncherNodes(std::vector<LauncherNode> nodes);
  // "home" or "project".
  std::string NewProjectMetaLocation() const;
  base::Status UpdateNewProjectMetaLocation(std::string_view location);
  // The stored hours when positive, else 72.
  int64_t IdleSessionResourceReleaseHours() const;
  base::Status UpdateIdleSessionResourceReleaseHours(int64_t hours);
  preferences::SessionNamingDefaults SessionNamingDefaults() const;
  base::Status UpdateSessionNamingDefaults(std::string_view agent, std::string_view model,
                                           bool disabled);
  // Pins (moving to the end) or unpins every copy of a model; returns the agent's new list.
  base::Result<std::vector<std::string>> SetModelPinned(std::string_view agent,
                                                        std::string_view model, bool pinned);
  // Stores the non-empty values as the agent's defaults and marks it the last agent; whether
  // anything changed.
  base::Result<bool> UpdateAgentDefaultsIfChanged(std::string_view agent, std::string_view model,
                                                  std::string_view effort,
                                                  std::string_view fast_service);
  base::Status UpdateAgentLastConfigSelection(std::string_view agent, std::string_view type,
                                              std::string_view id, std::string_view name);
  // Agent name (trimmed) to its last configuration selection, for the agents that have one.
  std::map<std::string, preferences::LastConfigSelection> AgentLastConfigSelections() const;
  // Copies of the statuses with the pinned models, the last-used mark and the stored defaults.
  std::vector<agent::types::Status> ApplyAgentDefaults(
      const std::vector<agent::types::Status>& statuses) const;
  // A deep copy of the document.
  UserPreferences Snapshot() const;
  // Replaces whole members of the document with imported ones (after ValidateTransfer).
  base::Status ImportFields(const RawFields& fields);

 private:
  Store(std::string path, bool present) : path_(std::move(path)), present_(present) {}
  base::Status Load();
  base::Status SaveLocked();

  mutable std::shared_mutex mu_;  // guards data_
  const std::string path_;
  const bool present_;
  UserPreferences data_;
};

// The idle-release limit start-up hands to the agent pool: the store's hours as a duration, or
// 72 hours without a store (null or absent).
base::Duration IdleReleaseLimit(const Store* store);

}  // namespace velnor::preferences
