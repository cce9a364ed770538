// The routes of the workspace: managed directories, completions and saved prompts, the user's
// preferences, and repository import.
#pragma once

#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::fs {
struct RootInfo;
}  // namespace velnor::fs

namespace velnor::api {

class AppContext;

class DirRoutes {
 public:
  explicit DirRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleDirs(net::Request& req, net::Response& resp);
  void HandleAddDir(net::Request& req, net::Response& resp);
  void HandleRenameDir(net::Request& req, net::Response& resp);
  void HandleRemoveDir(net::Request& req, net::Response& resp);
  void HandleLocalDirs(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

class PromptRoutes {
 public:
  explicit PromptRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleCandidates(net::Request& req, net::Response& resp);
  void HandlePromptSave(net::Request& req, net::Response& resp);
  void HandlePromptDelete(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

class PreferenceRoutes {
 public:
  explicit PreferenceRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

  // GET and PUT /api/preferences/relay-connection.
  void HandleRelayConnectionPreference(net::Request& req, net::Response& resp);

 private:
  void HandleNewProjectMetaLocationPreferenceGet(net::Request& req, net::Response& resp);
  void HandleNewProjectMetaLocationPreferencePut(net::Request& req, net::Response& resp);
  void HandleIdleSessionResourceReleasePreferenceGet(net::Request& req, net::Response& resp);
  void HandleIdleSessionResourceReleasePreferencePut(net::Request& req, net::Response& resp);
  void HandleSessionNamingPreferenceGet(net::Request& req, net::Response& resp);
  void HandleSessionNamingPreferencePut(net::Request& req, net::Response& resp);
  // GET and PUT /api/nodes.
  void HandleLauncherNodes(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

class ImportRoutes {
 public:
  explicit ImportRoutes(AppDeps deps) : deps_(deps) {}
  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleGitHubImportStart(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

// The JSON of one managed root: id, display name, path, metadata location, times, and the
// directory's size, modification time and git kind where they can be found.
boost::json::object ManagedDirResponse(const fs::RootInfo& root);

}  // namespace velnor::api
