// The agents list, the preference routes and the update routes through real HTTP requests to an
// in-process server over a real prober (install checks on a fake search path), pool, preferences
// file, and stand-ins of the relay manager and the update service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/agents/internal/agent_api_protocols.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/fs/registry.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/relay/relay.h"
#include "server/internal/update/update.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Keeps the modes it is given in call order, so a test can tell both that a request switched the
// relay and that another did not. The server calls it while handling a request and the test reads
// modes itself, so both sides take mu.
class FakeRelay : public relay::Manager {
 public:
  void SetConnectionMode(const std::string& mode) override {
    std::lock_guard lock(mu);
    modes.push_back(mode);
  }
  std::mutex mu;
  std::vector<std::string> modes;
};

// Holds one status that the test edits and the routes read. A trigger moves it from "idle" to
// "downloading" and nothing moves it further, so the replies after it are predictable.
class FakeUpdate : public update::Service {
 public:
  // The copy is made under the lock, so the caller can go on using it while the test or a trigger
  // changes the original.
  update::Status GetStatus() const override {
    std::lock_guard lock(mu);
    return status;
  }
  void AddListener(std::function<void(const update::Status&)>) override {}
  // The refusal depends on has_update alone, which starts false. The same request therefore first
  // fails and then succeeds once the test sets the flag.
  base::Status TriggerUpdate(const base::Context&) override {
    std::lock_guard lock(mu);
    if (!status.has_update) return base::Unexpected(base::NewError("no update available"));
    status.status = "downloading";
    status.message = "Downloading update...";
    return {};
  }
  mutable std::mutex mu;
  // The release texts and both times keep their defaults. That is why the expected JSON of the
  // first GET has no release fields and shows the zero time twice.
  update::Status status{.current_version = "v1.0.0", .status = "idle"};
};

// Builds the services once and puts a server over them; a test can call Serve again with fewer
// services to see how the routes answer without them. The services stay alive in the fixture
// meanwhile, so a new server can reuse some of them.
class AgentPrefsHTTP : public ::testing::Test {
 protected:
  // The order matters: the state directory must exist before the files in it are used, the pool
  // takes the finished configuration, and the prober takes the pool.
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-agents-http-"));
    state_ = base::paths::Join({tmp_->path(), "state"});
    ASSERT_TRUE(base::MkdirAll(state_));
    env_.emplace(state_, tmp_->path());
    // Three configured agents against a search path that refuses codex-bin: claude and cursor
    // count as installed, codex does not. The tests rely on this split for the agents list and for
    // the session naming agent.
    cfg_.agents = {agent::Definition{.name = "claude", .command = "claude-bin"},
                   agent::Definition{.name = "codex", .command = "codex-bin"},
                   agent::Definition{.name = "cursor", .command = "cursor-bin"}};
    // The second shell names a command that does not exist, so the list must drop it and keep
    // Bash, which then is the default one.
    cfg_.shells = {agent::Shell{.name = "Bash", .command = "/bin/sh", .args = {"-c"}},
                   agent::Shell{.name = "None", .command = "/no/such/shell"}};
    pool_ = std::make_unique<agent::Pool>(cfg_, agent::Runtimes{});
    // codex is not installed here.
    prober_ = std::make_unique<agent::Prober>(
        *env_, cfg_, pool_.get(), base::Duration(0),
        agent::ProberOptions{.look_path = [](std::string_view name) -> base::Result<std::string> {
          if (name == "codex-bin") return base::Unexpected(base::NewError("not found"));
          return "/usr/bin/" + std::string(name);
        }});
    // The file lies in the test's own state directory. The preferences test opens it a second time
    // to see what reached the disk.
    prefs_ = std::move(*preferences::Store::NewAt(state_ + "/preferences.json"));
    dirs_ = std::make_unique<fs::Registry>(state_ + "/registry.json", tmp_->path());
    Serve(AppServices{.dirs = dirs_.get(),
                      .agents = pool_.get(),
                      .prober = prober_.get(),
                      .relay = &relay_,
                      .update = &update_,
                      .prefs = prefs_.get()});
  }
  // (Re)starts the server over an application context with these services.
  void Serve(AppServices services) {
    // Closing comes first because the running server still uses the router, and through it the
    // routes and the context, which the next lines replace.
    server_.Close();
    app_ = std::make_unique<AppContext>(*env_, services);
    // options_ keeps a plain pointer to the context, so it has to be set anew before the routes
    // are built from it; the old pointer went stale with the old context.
    options_.app = app_.get();
    routes_ = std::make_unique<APIRoutes>(options_);
    router_ = routes_->Router();
    server_.Start(*router_);
  }
  testing::HTTPReply Call(std::string method, std::string path, std::string body = {}) {
    return server_.Call(std::move(method), path, std::move(body));
  }
  static std::string Error(const json::value& v) { return testing::ErrorText(v); }
  // Keeps the order of the reply, so a comparison with the result checks the order of the agents
  // as well as their names.
  static std::vector<std::string> Names(const json::value& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents.as_array()) out.emplace_back(a.at("name").as_string());
    return out;
  }

  // Members are destroyed in reverse order of declaration: the server goes first, then the router,
  // routes and context, then the services they point to, and the temporary directory last. A new
  // member that points to another belongs below it.
  std::optional<base::TempDir> tmp_;
  std::string state_;
  std::optional<config::Environment> env_;
  agent::Config cfg_;
  std::unique_ptr<agent::Pool> pool_;
  std::unique_ptr<agent::Prober> prober_;
  std::unique_ptr<preferences::Store> prefs_;
  std::unique_ptr<fs::Registry> dirs_;
  FakeRelay relay_;
  FakeUpdate update_;
  std::unique_ptr<AppContext> app_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  testing::LocalHTTPServer server_;
};

TEST_F(AgentPrefsHTTP, ListsAgentsWithDefaultsCapabilitiesAndShells) {
  // These two saves are what the list must later show for claude: the default model and effort
  // from the first, the pinned model from the second.
  ASSERT_TRUE(prefs_->UpdateAgentDefaultsIfChanged("claude", "opus", "high", ""));
  ASSERT_TRUE(prefs_->SetModelPinned("claude", "opus", true));

  // Only all=1 lists every configured agent.
  testing::HTTPReply r = Call("GET", "/api/agents?all=true");
  ASSERT_EQ(r.status, 200) << base::json::Write(r.body);
  // all=true is not the exact value the route looks for, so codex, which the search path refuses,
  // is left out.
  EXPECT_EQ(Names(r.body.at("agents")), (std::vector<std::string>{"claude", "cursor"}));
  r = Call("GET", "/api/agents?all=1");
  EXPECT_EQ(Names(r.body.at("agents")), (std::vector<std::string>{"claude", "codex", "cursor"}));

  const json::object& claude = r.body.at("agents").at(0).as_object();
  // A Boost.JSON object iterates in insertion order, so this pins the place of pinned_models as
  // the first key and not just its presence.
  EXPECT_EQ(claude.begin()->key(), "pinned_models");
  EXPECT_EQ(claude.at("pinned_models"), json::array{"opus"});
  EXPECT_EQ(claude.at("default_model_id"), "opus");
  EXPECT_EQ(claude.at("default_effort"), "high");
  EXPECT_EQ(claude.at("last_used"), true);
  EXPECT_EQ(claude.at("supports_api_provider_switch"), true);
  EXPECT_EQ(claude.at("supported_api_provider_protocols"), json::array{"anthropic-compatible"});
  const json::object& codex = r.body.at("agents").at(1).as_object();
  // An agent that is not installed is marked so in the full list, yet still gets its provider
  // protocols.
  EXPECT_EQ(codex.at("installed"), false);
  EXPECT_EQ(codex.at("supported_api_provider_protocols"), json::array{"openai-compatible"});
  const json::object& cursor = r.body.at("agents").at(2).as_object();
  EXPECT_EQ(cursor.at("supports_api_provider_switch"), false);
  // For an agent without protocols the key is absent and not an empty array, while the switch flag
  // above is present as false. last_used is likewise left out when it does not apply.
  EXPECT_FALSE(cursor.contains("supported_api_provider_protocols"));
  EXPECT_FALSE(cursor.contains("last_used"));

  const json::array& shells = r.body.at("shells").as_array();
  // Two shells were configured; the one whose command does not exist is gone.
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].at("resolved_command"), "/bin/sh");
  EXPECT_EQ(shells[0].at("default"), true);

  // Without a prober: an empty answer and one log line.
  Serve(AppServices{.dirs = dirs_.get()});
  // Capturing starts after the restart and ends right after the request, so the text holds the log
  // of little else than this call.
  base::CaptureLogs(true);
  r = Call("GET", "/api/agents");
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared as text, which also pins that both keys are present as empty
  // arrays.
  EXPECT_EQ(base::json::Write(r.body), R"({"agents":[],"shells":[]})");
  EXPECT_TRUE(logs.contains("[http] agents.list.short_circuit returning_empty_response")) << logs;
}

// Names are trimmed and lower-cased before the alias lookup: " CLAUDECODE " becomes "claudecode",
// which is an alias of claude.
TEST_F(AgentPrefsHTTP, ProtocolAliases) {
  EXPECT_EQ(NormalizedAPIProviderAgent(" CLAUDECODE "), "claude");
  EXPECT_EQ(NormalizedAPIProviderAgent("GitHub-Copilot"), "copilot");
  EXPECT_EQ(NormalizedAPIProviderAgent("Pi-Coding-Agent"), "pi");
  EXPECT_EQ(AgentSupportedAPIProtocols("pi").size(), 3u);
  // The alias qwen-code is resolved here too, without normalizing it first. The order of the
  // result is part of the check, OpenAI style before Anthropic style.
  EXPECT_EQ(AgentSupportedAPIProtocols("qwen-code"),
            (std::vector<std::string>{"openai-compatible", "anthropic-compatible"}));
  EXPECT_TRUE(AgentSupportedAPIProtocols("cursor").empty());
}

// The rows run in order against one store, so a row can depend on those before it. Moving or
// removing a PUT may change what a later GET has to answer.
TEST_F(AgentPrefsHTTP, PreferencesWithTheirBounds) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the error, or the whole reply for 200
  };
  // The idle hours show the pattern: the first GET gives the default 72, a PUT stores 2562047,
  // then 2562048, 0, a missing value and a string are refused, and the next GET still gives
  // 2562047. A refused PUT thus leaves the stored value alone. The oversized nodes body is the
  // accepted {"nodes":[]} padded with 1 MiB of spaces; it gets the same error as a body without
  // nodes.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/preferences/new-project-meta-location", "", 200,
            R"({"location":"project"})"},
           {"PUT", "/api/preferences/new-project-meta-location", R"({"location":" home "})", 200,
            R"({"location":"home"})"},
           {"PUT", "/api/preferences/new-project-meta-location", R"({"location":"Home"})", 400,
            "invalid new project metadata location"},
           {"GET", "/api/preferences/idle-session-resource-release", "", 200, R"({"hours":72})"},
           {"PUT", "/api/preferences/idle-session-resource-release", R"({"hours":2562047})", 200,
            R"({"hours":2562047})"},
           {"PUT", "/api/preferences/idle-session-resource-release", R"({"hours":2562048})", 400,
            "hours are out of range"},
           {"PUT", "/api/preferences/idle-session-resource-release", R"({"hours":0})", 400,
            "hours are out of range"},
           {"PUT", "/api/preferences/idle-session-resource-release", R"({})", 400,
            "hours are out of range"},
           {"PUT", "/api/preferences/idle-session-resource-release", R"({"hours":"5"})", 400,
            "json: cannot unmarshal string into field hours of type int64"},
           {"GET", "/api/preferences/idle-session-resource-release", "", 200,
            R"({"hours":2562047})"},
           {"PUT", "/api/preferences/session-naming", R"({"disabled":true})", 200,
            R"({"agent":"","model":"","disabled":true})"},
           {"PUT", "/api/preferences/session-naming", R"({"model":"x"})", 400,
            "session naming agent is required"},
           {"PUT", "/api/preferences/session-naming", R"({"agent":"codex"})", 400,
            "session naming agent is not installed"},
           {"PUT", "/api/preferences/session-naming", R"({"agent":"Claude"})", 400,
            "session naming agent is not installed"},
           {"PUT", "/api/preferences/session-naming", R"({"agent":" claude ","model":"m9"})", 400,
            "session naming model is not supported by the selected agent"},
           {"PUT", "/api/preferences/session-naming", R"({"agent":" claude "})", 200,
            R"({"agent":"claude","model":"","disabled":false})"},
           {"GET", "/api/preferences/session-naming", "", 200,
            R"({"agent":"claude","model":"","disabled":false})"},
           {"GET", "/api/nodes", "", 200, R"({"nodes":[]})"},
           {"PUT", "/api/nodes", R"({})", 400, "nodes array is required"},
           {"PUT", "/api/nodes", R"({"nodes":null})", 400, "nodes array is required"},
           {"PUT", "/api/nodes",
            R"({"nodes":[{"id":"a","name":"A","url":"https://x.test","createdAt":"t"},)"
            R"({"id":"b","name":"B","url":"https://x.test","createdAt":"t"}]})",
            400, "duplicate node"},
           {"PUT", "/api/nodes",
            R"({"nodes":[{"id":" a ","name":"A","url":"https://x.test","createdAt":"t"}]})", 200,
            R"({"nodes":[{"id":"a","name":"A","url":"https://x.test","createdAt":"t"}]})"},
           {"PUT", "/api/nodes", R"({"nodes":[]})", 200, R"({"nodes":[]})"},
           {"PUT", "/api/nodes", R"({"nodes":[]})" + std::string(1 << 20, ' '), 400,
            "nodes array is required"},
           {"GET", "/api/preferences/relay-connection", "", 200, R"({"mode":"auto"})"},
           {"PUT", "/api/preferences/relay-connection", R"({"mode":"Direct"})", 400,
            "mode must be auto, direct or system"},
           {"PUT", "/api/preferences/relay-connection", R"({"mode":" auto"})", 400,
            "mode must be auto, direct or system"},
           {"PUT", "/api/preferences/relay-connection", R"([)", 400,
            "mode must be auto, direct or system"},
       }) {
    testing::HTTPReply r = Call(c.method, c.path, c.body);
    // The body is cut to 80 characters in the message because one row sends more than 1 MiB.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    // A 200 row compares the whole reply, so an unexpected extra field fails it; the other rows
    // compare the error text alone.
    if (c.status == 200) {
      EXPECT_EQ(base::json::Write(r.body), c.want) << c.path;
    } else {
      EXPECT_EQ(Error(r.body), c.want) << c.path << " " << c.body.substr(0, 80);
    }
  }
  // Saved at once.
  auto reread = preferences::Store::NewAt(state_ + "/preferences.json");
  // The first store is still open, so a second one on the same path finds the values only if they
  // were written to the file without waiting for a shutdown.
  ASSERT_TRUE(reread.has_value());
  // This is the last accepted value; the refused ones sent after it must not have reached the
  // file.
  EXPECT_EQ((*reread)->IdleSessionResourceReleaseHours(), 2562047);
  EXPECT_EQ((*reread)->NewProjectMetaLocation(), "home");

  // A local change switches the relay at once; a relayed one leaves it to the relay.
  testing::HTTPReply r = Call("PUT", "/api/preferences/relay-connection", R"({"mode":"direct"})");
  EXPECT_EQ(base::json::Write(r.body), R"({"mode":"direct"})");
  // Get gives an empty string for a header that is not there: a local change sends no mode header.
  EXPECT_EQ(r.headers.Get("X-Velnor-Relay-Connection-Mode"), "");
  // (Relayed requests pass the protection only with encryption on; the handler is called
  // behind it here.)
  net::Headers relayed;
  // This header is what makes the handler treat the request as one that came through the relay.
  relayed.Set("X-Velnor-Relayed", "1");
  auto req = net::Request::Make("PUT", "/api/preferences/relay-connection", relayed,
                                R"({"mode":"system"})");
  ASSERT_TRUE(req.has_value());
  net::Response resp;
  // The handler runs on the same application context as the server, so it reaches the same relay
  // and preferences although no HTTP call is made.
  PreferenceRoutes(AppDeps{.app = app_.get()}).HandleRelayConnectionPreference(*req, resp);
  EXPECT_EQ(resp.status(), 200);
  // The new mode travels back in this header, which leaves the switching to the relay that carries
  // the reply.
  EXPECT_EQ(resp.headers().Get("X-Velnor-Relay-Connection-Mode"), "system");
  {
    std::lock_guard lock(relay_.mu);
    // One entry proves two things: the relayed change to "system" did not call the relay directly,
    // and the refused modes in the table above did not reach it either.
    EXPECT_EQ(relay_.modes, (std::vector<std::string>{"direct"}));
  }

  // No preferences store: 503 on every preference route.
  Serve(AppServices{.dirs = dirs_.get(), .prober = prober_.get()});
  // A sample of the routes, both reads and a write.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/nodes"},
           {"PUT", "/api/preferences/session-naming"},
           {"GET", "/api/preferences/relay-connection"}}) {
    // The PUT carries a valid empty object, so the missing store and not an unreadable body has to
    // be the reason for the refusal.
    testing::HTTPReply none = Call(method, path, method == "PUT" ? "{}" : "");
    EXPECT_EQ(none.status, 503) << path;
    EXPECT_EQ(Error(none.body), "preferences not configured") << path;
  }
}

TEST_F(AgentPrefsHTTP, UpdateStateAndTrigger) {
  testing::HTTPReply r = Call("GET", "/api/app/update");
  ASSERT_EQ(r.status, 200);
  // latest_version and the message are empty at this point and so do not appear, while both unset
  // times do.
  EXPECT_EQ(base::json::Write(r.body),
            R"({"current_version":"v1.0.0","has_update":false,"status":"idle",)"
            R"("published_at":"0001-01-01T00:00:00Z","last_checked_at":"0001-01-01T00:00:00Z",)"
            R"("auto_update_supported":false})");
  r = Call("POST", "/api/app/update");
  EXPECT_EQ(r.status, 400);
  // The text comes from the fake service, which shows that the route passes the service's error on
  // unchanged.
  EXPECT_EQ(Error(r.body), "no update available");
  {
    // The server is running, so the edit takes the same lock as the methods the handlers call.
    std::lock_guard lock(update_.mu);
    update_.status.has_update = true;
    update_.status.latest_version = "1.1.0";
  }
  r = Call("POST", "/api/app/update");
  ASSERT_EQ(r.status, 200);
  // "downloading" is set inside the trigger, so seeing it here shows that the route reads the
  // status after the trigger and not before.
  EXPECT_EQ(r.body.at("status"), "downloading");
  EXPECT_EQ(r.body.at("latest_version"), "1.1.0");

  Serve(AppServices{.dirs = dirs_.get()});
  r = Call("GET", "/api/app/update");
  EXPECT_EQ(r.status, 200);
  // With no service the state is a bare "idle", without a current version. The POST below fails
  // instead, as there is nothing to start.
  EXPECT_EQ(base::json::Write(r.body), R"({"status":"idle"})");
  r = Call("POST", "/api/app/update");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Error(r.body), "update service not configured");
}

}  // namespace
}  // namespace velnor::api
