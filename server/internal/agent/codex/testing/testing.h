// Test helpers of the Codex adapter: a runtime whose agents run the scripted stand-in app server
// (testing/fakes/codex_fake_app_server.py), with what each stand-in received.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "server/internal/agent/codex/runtime.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::codex::testing {

// A context that ends after a minute, so that a hang fails the test.
base::Context TestContext();

// The service's environment for tests: PATH and HOME of this process and the variables given.
config::Environment TestEnvironment(const std::string& home, config::Environment::Vars extra = {});

class FakeAgents {
 public:
  // extra: variables of the service's environment besides PATH and HOME.
  explicit FakeAgents(config::Environment::Vars extra = {});
  ~FakeAgents();

  const std::string& dir() const { return tmp_->path(); }
  std::shared_ptr<Runtime> runtime() const { return runtime_; }
  const config::Environment& env() const { return env_; }

  // An open of the agent for the session key; the stand-in gets the script options given.
  agent::CodexRuntimeOpenInput Open(std::string session_key, std::string agent = "codex",
                                    std::vector<std::string> options = {}) const;
  // What the agent's stand-in received, in order (all lines or one method's).
  std::vector<boost::json::object> Received(std::string_view agent = "codex") const;
  std::vector<boost::json::object> Received(std::string_view agent, std::string_view method) const;
  // The stand-in's answer lines to its own requests of that id.
  boost::json::object ResponseTo(std::string_view agent, int64_t id) const;

 private:
  std::unique_ptr<base::TempDir> tmp_;
  config::Environment env_;
  std::shared_ptr<Runtime> runtime_;
};

std::string FakeAppServer();

}  // namespace velnor::agent::codex::testing
