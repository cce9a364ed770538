// The agent-configuration routes through real HTTP requests to an in-process server over a real
// pool, preferences file and agents configuration in a temporary state directory and home.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/fs/registry.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Each test gets its own directory, services and server. Members are destroyed in reverse order of
// declaration, so the server goes before the router, routes and services it uses, and the
// temporary directory goes last; keep that order when adding members.
class AgentConfigHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-agent-config-http-"));
    state_ = base::paths::Join({tmp_->path(), "state"});
    home_ = base::paths::Join({tmp_->path(), "home"});
    ASSERT_TRUE(base::MkdirAll(state_));
    // The settings file gives the backup tests a real source under the home directory, which they
    // name as ~/.tool/settings.json.
    ASSERT_TRUE(base::MkdirAll(home_ + "/.tool"));
    ASSERT_TRUE(base::WriteFile(home_ + "/.tool/settings.json", "{\"v\": 1}"));
    // Must exist before LoadConfig below reads the configuration; "tool" is the only agent it
    // declares.
    ASSERT_TRUE(base::WriteFile(state_ + "/agents.json",
                                R"({"agents": [{"name": "tool", "command": "tool-bin"}]})"));
    env_.emplace(state_, home_);
    // The empty Runtimes is what makes the Codex calls fail with "codex runtime not initialized"
    // in the rate-limit test.
    pool_ = std::make_unique<agent::Pool>(*agent::LoadConfig(*env_, ""), agent::Runtimes{});
    prefs_ = std::move(*preferences::Store::NewAt(state_ + "/preferences.json"));
    dirs_ = std::make_unique<fs::Registry>(state_ + "/registry.json", tmp_->path());
    app_ = std::make_unique<AppContext>(
        *env_, AppServices{.dirs = dirs_.get(), .agents = pool_.get(), .prefs = prefs_.get()});
    // Set before the routes are built from these options; without it they would have no
    // application context.
    options_.app = app_.get();
    routes_ = std::make_unique<APIRoutes>(options_);
    router_ = routes_->Router();
    server_.Start(*router_);
  }
  testing::HTTPReply Call(std::string method, std::string path, std::string body = {}) {
    return server_.Call(std::move(method), path, std::move(body));
  }
  static std::string Error(const json::value& v) { return testing::ErrorText(v); }

  std::optional<base::TempDir> tmp_;
  std::string state_, home_;
  std::optional<config::Environment> env_;
  std::unique_ptr<agent::Pool> pool_;
  std::unique_ptr<preferences::Store> prefs_;
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> app_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  testing::LocalHTTPServer server_;
};

// Looks only at whether each matching route has a handler bound. No handler is called, so routes
// built from empty options are enough.
TEST(AgentConfigRoutes, NoneAnswersNotImplemented) {
  APIRoutes routes({});
  for (const Route& e : routes.Entries()) {
    const std::string_view p = e.path;
    if (p.starts_with("/api/agent-config/") || p.starts_with("/api/agents/") ||
        p == "/api/preferences/model-pins") {
      EXPECT_TRUE(e.handler) << e.method << " " << p;
    }
  }
}

// One scenario whose steps build on each other: the backup "tool-w" made first is listed, switched
// to and finally deleted, so reordering the calls breaks later expectations.
TEST_F(AgentConfigHTTP, BackupsCreateListSwitchDeleteAndRestart) {
  auto created = Call("POST", "/api/agent-config/backups",
                      R"({"agent":"tool","name":"w","file_sources":["~/.tool/settings.json"],)"
                      R"("env_lines":["K=1"]})");
  ASSERT_EQ(created.status, 200) << created.raw;
  // The id joins agent and name with a hyphen. The stored copy sits in a folder of that id under a
  // numbered file name.
  EXPECT_EQ(created.body.at("id"), "tool-w");
  EXPECT_EQ(created.body.at("sources").at(0).at("backupPath"), "tool-w/001-settings.json");
  auto taken = Call("POST", "/api/agent-config/backups",
                    R"({"agent":"tool","name":"w","env_lines":["K=1"]})");
  // Same agent and name without overwrite, so the handler's 409 branch is taken.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Error(taken.body), "backup already exists");
  // The first two bodies are refused while being read, the other three by the backup package. All
  // of them give 400, and the error text tells them apart.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {
      {"not json", "invalid request body"},
      {R"({"agent": 5})", "invalid request body"},
      {R"({"agent":"tool","name":"a..b"})",
       "backup name may only contain letters, numbers, dot, underscore, and hyphen"},
      {R"({"agent":"nope","name":"n","env_lines":["K=1"]})", "agent not configured: nope"},
      {R"({"agent":"tool","name":"n"})", "config source or environment variables required"},
  };
  for (const auto& b : bad) {
    auto r = Call("POST", "/api/agent-config/backups", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(Error(r.body), b.error) << b.body;
  }

  auto all = Call("GET", "/api/agent-config/backups");
  ASSERT_EQ(all.status, 200);
  // Still one entry, which also shows that neither the 409 nor any of the refused bodies left a
  // backup behind.
  EXPECT_EQ(all.body.as_array().size(), 1u);
  // A filter without a match gives an empty array, not null and not 404.
  EXPECT_EQ(Call("GET", "/api/agent-config/backups?agent=other").raw, "[]\n");
  auto defaults = Call("GET", "/api/agent-config/defaults?agent=tool");
  ASSERT_EQ(defaults.status, 200);
  // The source comes back with ~ expanded to the home directory, and the variable K=1 by its name
  // only, without the value.
  EXPECT_EQ(base::json::Write(defaults.body), "{\"agent\":\"tool\",\"file_sources\":[\"" + home_ +
                                                  "/.tool/settings.json\"],\"env_keys\":[\"K\"]}");
  EXPECT_EQ(Call("GET", "/api/agent-config/defaults?agent=nope").status, 404);
  EXPECT_EQ(Error(Call("GET", "/api/agent-config/defaults").body), "agent required");

  // Changes the live file so that a restore can be seen: the backup holds v 1, the disk now holds
  // v 2.
  ASSERT_TRUE(base::WriteFile(home_ + "/.tool/settings.json", "{\"v\": 2}"));
  auto ask = Call("POST", "/api/agent-config/switch", R"({"id":"tool-w"})");
  ASSERT_EQ(ask.status, 200) << ask.raw;
  // The target exists and nothing was confirmed, so the first call only asks.
  EXPECT_EQ(ask.body.at("needs_confirm"), true);
  EXPECT_EQ(ask.body.at("message"), "目标配置文件已存在，请确保已备份");
  auto done =
      Call("POST", "/api/agent-config/switch", R"({"id":"tool-w","confirm_overwrite":true})");
  ASSERT_EQ(done.status, 200) << done.raw;
  // Once confirmed, the reply must leave the message key out altogether.
  EXPECT_EQ(base::json::Write(done.body).find("message"), std::string::npos);
  // A switch has three effects, checked in turn: the file is back at v 1, the pool's agent has the
  // backup's variable, and the preferences remember which backup was chosen.
  EXPECT_EQ(*base::ReadFile(home_ + "/.tool/settings.json"), "{\"v\": 1}");
  EXPECT_EQ(pool_->Config().GetAgent("tool")->env, (agent::EnvMap{{"K", "1"}}));
  EXPECT_EQ(prefs_->AgentLastConfigSelections().at("tool").id, "tool-w");

  // The spaces around the name check that a restart accepts it and that the reply shows it
  // trimmed.
  auto restart = Call("POST", "/api/agents/restart", R"({"agent":" tool "})");
  ASSERT_EQ(restart.status, 200);
  EXPECT_EQ(restart.raw, "{\"restarting\":true,\"agent\":\"tool\"}\n");
  EXPECT_EQ(Error(Call("POST", "/api/agents/restart", R"({"agent":"x"})").body),
            "agent not configured: x");

  EXPECT_EQ(Error(Call("DELETE", "/api/agent-config/backups?id=nope").body), "backup not found");
  auto del = Call("DELETE", "/api/agent-config/backups?id=tool-w");
  ASSERT_EQ(del.status, 200);
  // With the only backup gone, the remaining list is an empty array.
  EXPECT_EQ(del.raw, "{\"deleted\":true,\"id\":\"tool-w\",\"backups\":[]}\n");
}

// The memory answer is the pool's snapshot with the idle limit; the release answer adds what it
// released. Each key is the snapshot's, with its kind.
TEST_F(AgentConfigHTTP, MemoryAndRelease) {
  // Reduces an object to its keys and the kind of each value, because memory figures differ
  // between two snapshots and cannot be compared directly. All number types count as one kind,
  // since a value written as unsigned or double may be parsed back as another number type.
  auto kinds = [](const boost::json::value& v) {
    std::map<std::string, std::string> out;
    for (const auto& m : v.as_object()) {
      out[std::string(m.key())] =
          m.value().is_number() ? "number" : base::json::KindName(m.value());
    }
    return out;
  };
  // The expected keys come from the pool itself, so a field added to the snapshot needs no change
  // here.
  auto want = kinds(agent::ToJson(pool_->MemorySnapshot(true)));
  want["idle_hours"] = "number";
  auto mem = Call("GET", "/api/agents/memory");
  ASSERT_EQ(mem.status, 200);
  EXPECT_EQ(kinds(mem.body), want) << mem.raw;
  // The fixture has a preferences store, so this 72 is the store's own default and not the
  // handler's fallback.
  EXPECT_EQ(mem.body.at("idle_hours"), 72);
  // The service's own memory counts even with no agent running.
  EXPECT_GT(mem.body.at("total_memory_bytes").to_number<double>(), 0);
  // With no agent running the key is still present, as null and not as an empty array.
  EXPECT_TRUE(mem.body.at("agents").is_null());

  // The new limit must show in the next request, so the handler has to read it each time.
  ASSERT_TRUE(prefs_->UpdateIdleSessionResourceReleaseHours(5));
  EXPECT_EQ(Call("GET", "/api/agents/memory").body.at("idle_hours"), 5);
  auto rel = Call("POST", "/api/agents/release-idle");
  ASSERT_EQ(rel.status, 200);
  // want already holds the snapshot's keys and idle_hours; a release reply must have exactly these
  // two more.
  want["released_sessions"] = "number";
  want["failed_sessions"] = "number";
  EXPECT_EQ(kinds(rel.body), want) << rel.raw;
  EXPECT_EQ(rel.body.at("idle_hours"), 5);
  EXPECT_EQ(rel.body.at("released_sessions"), 0);
  EXPECT_EQ(rel.body.at("failed_sessions"), 0);
}

TEST_F(AgentConfigHTTP, CodexRateLimitErrors) {
  // The pool's errors come back as 502 with their text (this pool has no Codex runtime).
  auto limits = Call("GET", "/api/agents/codex/rate-limits?agent=%20");
  // The %20 trims to nothing and falls back to "codex", so the error is about the runtime and not
  // about the name.
  EXPECT_EQ(limits.status, 502);
  EXPECT_EQ(Error(limits.body), "codex runtime not initialized");
  // An agent that is not a Codex one is named in the refusal.
  auto not_codex = Call("GET", "/api/agents/codex/rate-limits?agent=tool");
  EXPECT_EQ(not_codex.status, 502);
  EXPECT_EQ(Error(not_codex.body), "agent does not use codex-sdk: tool");
  // The cases follow the handler's order of checks: the body, then the key, then the pool. The
  // last one names no agent and still reaches the Codex call through the default.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"{", 400, "invalid json body"},
      {R"({"idempotency_key":" "})", 400, "idempotency_key required"},
      {R"({"idempotency_key":"k"})", 502, "codex runtime not initialized"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agents/codex/rate-limit-reset", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Error(r.body), c.error) << c.body;
  }
}

TEST_F(AgentConfigHTTP, ModelPins) {
  // pinned is inserted as raw JSON text, and a null pointer leaves the member out, which a bool
  // parameter could not express.
  auto pin = [&](const std::string& agent, const std::string& model, const char* pinned) {
    std::string body = "{\"agent\":" + base::json::QuoteString(agent) +
                       ",\"model\":" + base::json::QuoteString(model);
    if (pinned != nullptr) body += std::string(",\"pinned\":") + pinned;
    return Call("PUT", "/api/preferences/model-pins", body + "}");
  };
  std::string cjk;
  // Three bytes for each character: 2000 of them make 6000 bytes, over the limit of 4096 although
  // the character count is under it. This pins the limit to bytes.
  for (int i = 0; i < 2000; ++i) cjk += "\xe4\xb8\xad";
  // Each size limit is tried exactly at the limit and one byte above it; the other rows cover a
  // missing pinned and an agent that trims to nothing.
  struct Case {
    std::string agent, model;
    const char* pinned;
    int status;
  } cases[] = {
      {"a", std::string(4096, 'm'), "true", 200},
      {"a", std::string(4097, 'm'), "true", 400},
      {std::string(256, 'a'), "m", "true", 200},
      {std::string(257, 'a'), "m", "true", 400},
      {"a", cjk, "true", 400},
      {"a", "m", nullptr, 400},
      {" ", "m", "true", 400},
  };
  for (const auto& c : cases) {
    auto r = pin(c.agent, c.model, c.pinned);
    EXPECT_EQ(r.status, c.status) << c.agent.size() << " " << c.model.size();
    if (c.status == 400) {
      // All of these refusals share one text, also when a value is too long and not missing.
      EXPECT_EQ(Error(r.body), "agent, model and pinned are required");
    }
  }
  // Agent "b" is not used by the cases above, so its list starts empty.
  EXPECT_EQ(pin("b", "m1", "true").raw, "{\"models\":[\"m1\"]}\n");
  EXPECT_EQ(pin("b", "m2", "true").raw, "{\"models\":[\"m1\",\"m2\"]}\n");
  // Pinning a model again moves it to the end without a duplicate: m1, m2 becomes m2, m1.
  EXPECT_EQ(pin("b", "m1", "true").raw, "{\"models\":[\"m2\",\"m1\"]}\n");
  // Unpinning a model that was not pinned succeeds and leaves the list and its order as they were.
  EXPECT_EQ(pin("b", "zz", "false").raw, "{\"models\":[\"m2\",\"m1\"]}\n");
  ASSERT_EQ(pin("b", "m2", "false").status, 200);
  EXPECT_EQ(pin("b", "m1", "false").raw, "{\"models\":[]}\n");
  // A body that cannot be parsed, or a member of the wrong type, gets a different text from a
  // value that is missing or too long.
  EXPECT_EQ(Error(Call("PUT", "/api/preferences/model-pins", "{\"agent\":").body),
            "invalid request");
  EXPECT_EQ(Error(Call("PUT", "/api/preferences/model-pins",
                       R"({"agent":"a","model":"m","pinned":"yes"})")
                      .body),
            "invalid request");
}

}  // namespace
}  // namespace velnor::api
