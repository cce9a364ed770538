/*
 * Runs the Codex runtime in tests against a scripted app server and reads back what that server
 * logged. FakeAgents owns a temporary directory, an environment rooted in it and a runtime built
 * on that environment. Open describes a session whose command is the script, logging to a file
 * named after the agent; Received and ResponseTo parse that file again on each call, so they show
 * only what has been written by then.
 */
#include "server/internal/agent/codex/testing/testing.h"

#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::codex::testing {

namespace bj = boost::json;

base::Context TestContext() {
  return base::WithTimeout(base::Background(), std::chrono::seconds(60)).first;
}

std::string FakeAppServer() {
  return testutil::SourceDir() + "/testing/fakes/codex_fake_app_server.py";
}

config::Environment TestEnvironment(const std::string& home, config::Environment::Vars extra) {
  config::Environment::Vars vars = std::move(extra);
  for (const std::string& e : platform::Environ()) {
    // PATH and HOME are set after extra is taken over, so the values here replace any given there.
    if (e.starts_with("PATH=")) vars["PATH"] = e.substr(5);
  }
  vars["HOME"] = home;
  return config::Environment(home + "/state", home, std::move(vars));
}

// The initialisers depend on each other in this order: env_ needs the directory's path and
// runtime_ needs env_.
FakeAgents::FakeAgents(config::Environment::Vars extra)
    : tmp_(std::make_unique<base::TempDir>(*base::TempDir::Create("velnor-agent-codex-"))),
      env_(TestEnvironment(tmp_->path(), std::move(extra))),
      runtime_(NewRuntime(env_)) {
  EXPECT_TRUE(base::MkdirAll(tmp_->path() + "/root"));
}

// Sessions are closed in the body, while the temporary directory still exists; members are
// destroyed only afterwards.
FakeAgents::~FakeAgents() { runtime_->CloseAll(); }

agent::CodexRuntimeOpenInput FakeAgents::Open(std::string session_key, std::string agent,
                                              std::vector<std::string> options) const {
  agent::CodexRuntimeOpenInput in;
  in.agent_name = agent;
  in.session_key = std::move(session_key);
  in.root_path = dir() + "/root";
  in.command = FakeAppServer();
  // Sessions opened for the same agent name share one log file.
  in.args = {"--log", dir() + "/" + agent + ".jsonl"};
  in.args.insert(in.args.end(), options.begin(), options.end());
  return in;
}

std::vector<bj::object> FakeAgents::Received(std::string_view agent) const {
  std::vector<bj::object> out;
  auto data = base::ReadFile(dir() + "/" + std::string(agent) + ".jsonl");
  // No log yet reads as nothing received, not as a failure.
  if (!data) return out;
  for (const std::string& line : base::Split(*data, "\n")) {
    if (line.empty()) continue;
    if (auto o = base::json::ParseObject(line)) out.push_back(*o);
  }
  return out;
}

std::vector<bj::object> FakeAgents::Received(std::string_view agent,
                                             std::string_view method) const {
  std::vector<bj::object> out;
  for (bj::object& o : Received(agent)) {
    if (const bj::value* m = o.if_contains("method");
        m && m->is_string() && m->as_string() == method) {
      out.push_back(std::move(o));
    }
  }
  return out;
}

bj::object FakeAgents::ResponseTo(std::string_view agent, int64_t id) const {
  for (bj::object& o : Received(agent)) {
    const bj::value* v = o.if_contains("id");
    // An id without a method marks an answer rather than a request. The first match is returned,
    // or an empty object if there is none.
    if (!o.contains("method") && v && v->is_int64() && v->as_int64() == id) return o;
  }
  return {};
}

}  // namespace velnor::agent::codex::testing
