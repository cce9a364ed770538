// The whole service inside the calling process: every service created in order, joined in the
// application context, served over HTTP until the context ends, then shut down.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/config/environment.h"
#include "server/internal/update/update.h"

namespace velnor::app {

struct E2EEConfig {
  bool enabled = false;
  std::string node_id;
  std::string pairing_secret;  // a secret: never logged
};

struct E2EEEnsureResult {
  E2EEConfig config;
  bool generated = false;  // the configuration file was written
};

// What Start tells its caller once the server takes requests.
struct ReadyInfo {
  // The node's address through the relay when the node is bound to one; "" otherwise.
  std::string relay_node_url;
};

struct StartOptions {
  bool no_relayer = false;
  std::string relay_base_url;  // empty: the agents configuration's
  std::string version;
  std::vector<std::string> args;  // the process arguments less the program name
  std::string agent_config_path;  // extra agents configuration file; empty for none
  E2EEConfig e2ee;
  bool web_push = false;
  std::string notify_script;
  // The contact that Web Push requests name; blank for webpush::kDefaultSubject.
  std::string web_push_subject;
  std::string ui_title;
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  // What the self-update's replacement process reported when it started this process; empty
  // for any other start.
  std::string update_handover_result;
  // Where releases come from and the key of their manifests.
  update::Settings update_settings = update::Settings::FromBuild();
  // Called once on Start's thread, as soon as the server takes requests; may be empty.
  std::function<void(const ReadyInfo&)> on_ready;
};

// Runs the service on addr until ctx ends, then closes the agent sessions and stops the server.
// A failure to load the registry or the agents configuration, to listen, to store the local
// token or to serve ends start-up with that error; other start-up failures are logged.
base::Status Start(const base::Context& ctx, const config::Environment& env,
                   const std::string& addr, StartOptions opts);

// The self-update settings: the build's, except that a build with tests lets the
// VELNOR_TEST_UPDATE_* variables name a release host and key of a test.
update::Settings UpdateSettingsFor(const config::Environment& env);

// The encryption configuration for the -e2ee switch (e2ee.json in the state directory).
base::Result<E2EEEnsureResult> EnsureE2EEConfig(const config::Environment& env, bool enabled);

// Removes the managed directory at path from the registry file, for when no service runs.
base::Status RemoveManagedDirFromRegistry(const config::Environment& env, const std::string& path);

}  // namespace velnor::app
