// The model API provider routes through real HTTP requests to an in-process server, with the
// provider file in a temporary state directory and the scripted model API as the endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/agent/providers/sync.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"
#include "server/internal/api/agents/agent_config_writer.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::api {
namespace {

namespace providers = agent::providers;
using providers::testing::FakeModelAPI;
using testing::ErrorText;

// One fixed key for all providers made here, so that its appearance in a reply can be searched
// for.
constexpr std::string_view kKey = "sk-route-secret";

// Notes each agent with the protocol chosen for it and touches no file. A switch can thus be
// checked for its choice alone, apart from how an agent's configuration is written.
class RecordingWriter : public providers::ConfigWriter {
 public:
  base::Status ApplyAgentAPIProvider(const std::string& agent, const providers::LiveAgents*,
                                     const providers::APIProvider& p) override {
    agents.push_back(agent + ":" + p.active_protocol);
    return {};
  }
  std::vector<std::string> agents;
};

// Adds a preferences store and an application context to the shared handler stack. There is no
// pool or prober in the context, so the provider functions must work with both of them null.
class ProviderRoutesHTTP : public testing::HandlerStack {
 protected:
  void SetUp() override {
    MakeDirs("velnor-provider-routes-", {});
    auto prefs = preferences::Store::New(config::Environment(state_, home_));
    // The test of the result must precede the move below, which takes the store out of it.
    ASSERT_TRUE(prefs) << prefs.error().Message();
    prefs_ = std::move(*prefs);
    app_ = std::make_unique<AppContext>(config::Environment(state_, home_),
                                        AppServices{.dirs = dirs_.get(), .prefs = prefs_.get()});
    options_.app = app_.get();
    // The context has to be in options_ before the routes are rebuilt. Tests that change
    // provider_config_writer call this again for the same reason.
    Reroute();
  }
  testing::HTTPReply Call(std::string method, const std::string& path, std::string body = {}) {
    auto r = http_.Call(std::move(method), path, std::move(body));
    // Requests made through this helper have their raw reply searched for the key, so each test
    // that uses it also checks that no route gives the key away, errors included.
    EXPECT_FALSE(r.raw.contains(kKey)) << "a reply carries the key: " << r.raw;
    return r;
  }
  // Scripts an endpoint that speaks the OpenAI style alone: one model in its list and a chat that
  // answers "OK". The later checks of protocols, model name and model count follow from this
  // script.
  void OpenAIModels(FakeModelAPI& api) {
    api.Script(R"([{"method": "GET", "path": "/v1/models", "style": "openai",
                    "json": {"data": [{"id": "gpt-4o"}]}},
                   {"method": "POST", "path": "/v1/chat/completions", "style": "openai",
                    "json": {"choices": [{"message": {"content": "OK"}}]}}])");
  }
  // The additional field "ignored" shows that unknown fields in a request do not make it fail.
  std::string Create(const FakeModelAPI& api, std::string_view name) {
    return base::json::Write(boost::json::object{
        {"name", name}, {"baseUrl", api.URL()}, {"apiKey", kKey}, {"ignored", 1}});
  }

  std::unique_ptr<preferences::Store> prefs_;
};

// One provider goes through its whole life, so the steps build on each other: the later ones use
// the id that the create step returned.
TEST_F(ProviderRoutesHTTP, ListCreateTestDelete) {
  FakeModelAPI api;
  OpenAIModels(api);
  auto r = Call("GET", "/api/agent-api-providers");
  EXPECT_EQ(r.status, 200);
  // The raw text shows an empty list as [] and not null, even before any provider has been stored,
  // and the newline that ends a reply.
  EXPECT_EQ(r.raw, "[]\n");

  r = Call("POST", "/api/agent-api-providers", Create(api, "  Open <AI>  "));
  ASSERT_EQ(r.status, 200) << r.raw;
  // The name is trimmed for display, and the id is made from it in lower case with other
  // characters turned into hyphens: "  Open <AI>  " gives "api-open-ai".
  EXPECT_EQ(r.body.at("id"), "api-open-ai");
  EXPECT_EQ(r.body.at("name"), "Open <AI>");
  // The parsed body cannot show this: in the raw JSON the angle brackets are written as escapes.
  EXPECT_TRUE(r.raw.contains(R"("name":"Open \u003cAI\u003e")")) << r.raw;
  // The request named no protocol. This one was found by probing the scripted endpoint.
  EXPECT_EQ(base::json::Write(r.body.at("protocols")), R"(["openai-compatible"])");
  EXPECT_FALSE(r.body.as_object().contains("apiKey"));
  // The counterpart of the check above: the key must be kept in the file, since later calls to the
  // provider need it, and stay out of the reply.
  EXPECT_TRUE(base::ReadFile(base::paths::Join({state_, "api-providers.json"}))
                  ->contains(std::string("\"apiKey\": \"") + std::string(kKey) + "\""));

  // Another name for the same endpoint and key still counts as an existing provider.
  r = Call("POST", "/api/agent-api-providers", Create(api, "open.ai"));
  EXPECT_EQ(r.status, 409) << r.raw;
  // Three ways to fail with one answer: JSON that is no object, an object with a field of the
  // wrong type, and text that is not JSON.
  for (std::string bad : {"[1]", R"({"name": 5})", "{oops"}) {
    r = Call("POST", "/api/agent-api-providers", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ErrorText(r.body), "invalid request body");
  }
  r = Call("POST", "/api/agent-api-providers", R"({"name": "x", "baseUrl": "ftp://h"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "baseUrl scheme must be http or https");

  // The filter ignores case and surrounding blanks, and an OpenAI style provider suits codex.
  r = Call("GET", "/api/agent-api-providers?agent=%20Codex%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.as_array().size(), 1u);

  // Neither model nor prompt is sent. The model falls back to the one the provider's list gave,
  // gpt-4o.
  r = Call("POST", "/api/agent-api-providers/test", R"({"provider_id": "api-open-ai"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("success"), true);
  EXPECT_EQ(r.body.at("model"), "gpt-4o");
  EXPECT_EQ(r.body.at("response"), "OK");
  r = Call("POST", "/api/agent-api-providers/test", R"({"provider_id": "api-none"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "provider not found");
  // A failed call is still a 200, with the key redacted.
  api.Script(R"([{"method": "POST", "path": "/v1/chat/completions", "status": 401,
                  "text": "bad key ", "echo_key": true}])");
  // The endpoint now refuses the call and echoes the key in its error text, the case in which a
  // reply could leak it.
  r = Call("POST", "/api/agent-api-providers/test", R"({"provider_id": "api-open-ai"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("success"), false);
  // The endpoint's own message is kept for the user, with the echoed key replaced.
  EXPECT_EQ(r.body.at("error"), "status 401 bad key [REDACTED]");

  r = Call("DELETE", "/api/agent-api-providers?id=%20");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "provider id required");
  r = Call("DELETE", "/api/agent-api-providers?id=api-open-ai");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, R"({"deleted":true,"id":"api-open-ai","providers":[]})"
                   "\n");
  // A second delete of the same id finds nothing and is an error, not a silent success.
  r = Call("DELETE", "/api/agent-api-providers?id=api-open-ai");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "provider not found");
}

// The agent filter goes through the alias table: an alias lists what its agent takes, a name
// that is no alias only what that name takes.
TEST_F(ProviderRoutesHTTP, AgentFilterFollowsTheAliases) {
  // Writing the file directly skips the probe that creating through the route would run, so the
  // two providers can have fixed protocols and addresses that need no server.
  ASSERT_TRUE(providers::WriteAgentAPIProviders(config::Environment(state_, home_),
                                                {{.id = "api-a",
                                                  .name = "A",
                                                  .base_url = "https://a.example",
                                                  .protocols = {"anthropic-compatible"}},
                                                 {.id = "api-o",
                                                  .name = "O",
                                                  .base_url = "https://o.example",
                                                  .protocols = {"openai-compatible"}}}));
  // The agent text goes into the URL as it stands, which is why blanks are written as %20.
  struct Case {
    const char* agent;
    std::vector<std::string> ids;
  } cases[] = {
      {"Claude-Code", {"api-a"}},
      {"%20CLAUDECODE%20", {"api-a"}},
      {"claude", {"api-a"}},
      {"claude-codex", {}},
      {"GitHub-Copilot", {"api-a", "api-o"}},
      {"copilot-x", {}},
      {"Codex", {"api-o"}},
      {"cursor", {}},
  };
  // claude-codex and copilot-x begin like known names but are no aliases, so they match nothing:
  // the lookup takes whole names and not prefixes. GitHub-Copilot takes both styles and lists the
  // providers in the order of the file.
  for (const Case& c : cases) {
    auto r = Call("GET", std::string("/api/agent-api-providers?agent=") + c.agent);
    ASSERT_EQ(r.status, 200) << c.agent;
    std::vector<std::string> ids;
    for (const auto& p : r.body.as_array()) ids.emplace_back(p.at("id").as_string());
    EXPECT_EQ(ids, c.ids) << c.agent;
  }
}

// The switch reaches the real writers of the agents' configuration: the protocol it chooses for
// each agent is the one the agent's file receives.
TEST_F(ProviderRoutesHTTP, SwitchWritesThroughTheRealWriters) {
  const config::Environment env(state_, home_);
  // The provider offers both styles, so the style found in each agent's file is the result of a
  // choice and not the one possibility.
  ASSERT_TRUE(providers::WriteAgentAPIProviders(
      env, {{.id = "api-both",
             .name = "Both",
             .base_url = "https://both.example/v1",
             .api_key = std::string(kKey),
             .protocols = {"openai-compatible", "anthropic-compatible"},
             .models = std::vector<std::string>{"m1"}}}));
  // The agents need an entry in agents.json but no working program, since a switch here changes
  // configuration and starts nothing from these commands.
  agent::Config cfg;
  for (const char* name : {"codex", "claude", "qwen", "kimi"}) {
    cfg.agents.push_back(
        agent::Definition{.name = name, .command = "/nonexistent", .protocol = "acp"});
  }
  ASSERT_TRUE(
      agent::WriteConfigFile(base::paths::Join({state_, "agents.json"}), agent::EncodeConfig(cfg)));
  AgentConfigWriter writer(env);
  // The writer is local to the test while options_ belongs to the fixture and lives longer, so the
  // pointer must be cleared before the test ends.
  options_.provider_config_writer = &writer;
  Reroute();
  for (const char* agent : {"codex", "claude", "qwen", "kimi"}) {
    auto r = Call("POST", "/api/agent-api-providers/switch",
                  std::string(R"({"agent": ")") + agent + R"(", "provider_id": "api-both"})");
    ASSERT_EQ(r.status, 200) << agent << ": " << r.raw;
  }
  // Clears the pointer and rebuilds the routes, so nothing in the fixture still refers to the
  // writer when it is destroyed. The checks below just read files.
  options_.provider_config_writer = nullptr;
  Reroute();
  // A missing file becomes an empty text, so the checks fail with a message and do not read an
  // absent value.
  const std::string toml = base::ReadFile(home_ + "/.codex/config.toml").value_or("");
  EXPECT_TRUE(toml.contains("model_provider = \"Both\"")) << toml;
  EXPECT_TRUE(toml.contains("base_url = \"https://both.example/v1\"")) << toml;
  EXPECT_TRUE(toml.contains("experimental_bearer_token = \"" + std::string(kKey) + "\"")) << toml;
  // Claude takes the Anthropic style: its environment in agents.json.
  auto loaded = agent::LoadConfig(env, "");
  ASSERT_TRUE(loaded.has_value());
  // The whole environment is compared, so an additional variable would fail the test too. The
  // address keeps its /v1 as stored.
  EXPECT_EQ(loaded->GetAgent("claude")->env,
            (agent::EnvMap{{"ANTHROPIC_AUTH_TOKEN", std::string(kKey)},
                           {"ANTHROPIC_BASE_URL", "https://both.example/v1"}}));
  // Qwen and Kimi prefer the OpenAI style of a provider that offers both.
  auto qwen = base::json::Parse(base::ReadFile(home_ + "/.qwen/settings.json").value_or(""));
  ASSERT_TRUE(qwen.has_value());
  EXPECT_EQ(qwen->at("modelProviders").at("openai").at("models").at(0).at("baseUrl"),
            "https://both.example/v1");
  EXPECT_TRUE(base::ReadFile(home_ + "/.kimi/config.toml")
                  .value_or("")
                  .contains("type = \"openai_legacy\""));
  // A switch through the route also records the provider as the agent's last selection in the
  // preferences.
  EXPECT_EQ(prefs_->AgentLastConfigSelections().at("kimi").id, "api-both");
}

// A provider body may be as large as 64 MiB, beyond the server's usual limit, when the server
// admits bodies by the route table as the service's does.
TEST_F(ProviderRoutesHTTP, BodiesUpTo64MiB) {
  // Port 0 lets the system pick a free port, which Addr gives below.
  auto server = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  ASSERT_TRUE(server) << server.error().Message();
  // The last argument hands the route table's body limits to the server. Without it the usual
  // limit would apply and the large body would not reach the handler.
  ASSERT_TRUE((*server)->Start(router_->AsHandler(), router_->NeverBlocksTest(),
                               router_->RouteAdmissionTest()));
  // Direct mode keeps a proxy set on the machine from taking the local request.
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  // The name alone is 40 MiB, above the usual limit and below 64 MiB. The blank baseUrl makes the
  // handler refuse the request, so nothing is stored.
  auto r =
      client.Do(base::Background(),
                {.method = "POST",
                 .url = "http://" + (*server)->Addr() + "/api/agent-api-providers",
                 .body = R"({"name": ")" + std::string(40 << 20, 'n') + R"(", "baseUrl": " "})"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 400);
  // This error comes from the check of the fields, so it proves that the whole body was admitted,
  // read and decoded; a 400 alone could have other causes.
  EXPECT_TRUE(r->body.contains("baseUrl required")) << r->body.substr(0, 200);
  (*server)->Close();
}

TEST_F(ProviderRoutesHTTP, SyncSyncAllAndSwitch) {
  FakeModelAPI api;
  OpenAIModels(api);
  auto r = Call("POST", "/api/agent-api-providers/sync-all");
  ASSERT_EQ(r.status, 200) << r.raw;
  // With no providers stored there is nothing to sync, and results is null.
  EXPECT_EQ(r.raw, R"({"providers":[],"results":null})"
                   "\n");
  r = Call("POST", "/api/agent-api-providers/sync", R"({"providers": []})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "providers required");

  // The same provider twice in one request must end as one stored entry.
  r = Call("POST", "/api/agent-api-providers/sync",
           R"({"providers": [)" + Create(api, "Mine") + "," + Create(api, "Mine") + "]}");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body.at("providers").as_array().size(), 1u);
  EXPECT_EQ(r.body.at("providers").at(0).at("id"), "api-mine");

  // The body is not JSON and the call still succeeds, because this route does not read it.
  r = Call("POST", "/api/agent-api-providers/sync-all", "ignored body");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("results").at(0).at("success"), true);
  // The one model is the gpt-4o of the scripted list.
  EXPECT_EQ(r.body.at("results").at(0).at("modelCount"), 1);

  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "codex", .command = "/nonexistent", .protocol = "acp"}};
  ASSERT_TRUE(
      agent::WriteConfigFile(base::paths::Join({state_, "agents.json"}), agent::EncodeConfig(cfg)));
  const std::string body = R"({"agent": "codex", "provider_id": "api-mine"})";
  // Sent first without a writer: the agent and the provider both exist, so the missing writer is
  // what the error has to name.
  r = Call("POST", "/api/agent-api-providers/switch", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "agent configuration writer not available");
  RecordingWriter writer;
  options_.provider_config_writer = &writer;
  Reroute();
  r = Call("POST", "/api/agent-api-providers/switch", body);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("provider").at("id"), "api-mine");
  // The writer received the protocol chosen for codex, in a single call.
  EXPECT_EQ(writer.agents, std::vector<std::string>{"codex:openai-compatible"});
  EXPECT_EQ(prefs_->AgentLastConfigSelections().at("codex").id, "api-mine");
  r = Call("POST", "/api/agent-api-providers/switch", R"({"agent": 1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r.body), "invalid request body");
  // Same rule as for any local writer: the fixture must let go of it before it is destroyed.
  options_.provider_config_writer = nullptr;
  Reroute();

  // A file that cannot be read: 503 for the list and sync-all, 400 for the others.
  const std::string path = base::paths::Join({state_, "api-providers.json"});
  // Spoiling the file comes last, since the steps above need the stored provider.
  ASSERT_TRUE(base::WriteFile(path, "{not json"));
  EXPECT_EQ(Call("GET", "/api/agent-api-providers").status, 503);
  EXPECT_EQ(Call("POST", "/api/agent-api-providers/sync-all").status, 503);
  // The id does not matter here: the file cannot be read, and delete reports that failure as 400
  // like its others.
  EXPECT_EQ(Call("DELETE", "/api/agent-api-providers?id=x").status, 400);
}

}  // namespace
}  // namespace velnor::api
