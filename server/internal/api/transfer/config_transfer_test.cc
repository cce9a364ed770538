// Configuration export and import end to end: two installations (each a state directory, a home,
// preferences, templates, a registry and the HTTP routes on 127.0.0.1) and the archive carried
// from one to the other; the errors of the import, the limits, links on the way to the state
// directory, and the staged writes with failures injected at every step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <functional>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/backups.h"
#include "server/internal/agent/agentconfig/lenient.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/providers/registry.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/transfer/internal/config_transfer.h"
#include "server/internal/fs/registry.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/preferences/preferences.h"
#include "server/internal/relay/credentials.h"
#include "server/internal/relay/services.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;
namespace agentconfig = agent::agentconfig;
namespace providers = agent::providers;

// One installation served on 127.0.0.1.
struct Install {
  // Both paths are kept so that tests can build file names under them, read what an import wrote
  // and take snapshots of the two trees.
  std::string state, home;
  // Declaration order matters from here on: members are destroyed in reverse, so the server goes
  // first, then the router and the routes, then the context, and the stores that the context and
  // the board point to go after it. The optional and the pointers are empty until Start fills
  // them.
  std::optional<config::Environment> env;
  std::unique_ptr<preferences::Store> prefs;
  std::unique_ptr<kanban::TemplateStore> templates;
  std::unique_ptr<kanban::Service> board;
  std::unique_ptr<fs::Registry> dirs;
  std::unique_ptr<AppContext> app;
  APIOptions options;
  std::unique_ptr<APIRoutes> routes;
  std::unique_ptr<net::Router> router;
  testing::LocalHTTPServer http;

  // Brings the installation up from the bottom: directories, environment, stores, context, routes,
  // server. Each step uses what the one before made, so the order is fixed. It returns void
  // because the ASSERT macros need that; a failed ASSERT leaves this method but not the test that
  // called it.
  void Start(std::string state_dir, std::string home_dir) {
    state = std::move(state_dir);
    home = std::move(home_dir);
    ASSERT_TRUE(base::MkdirAll(state));
    ASSERT_TRUE(base::MkdirAll(home));
    env.emplace(state, home);
    prefs = std::move(*preferences::Store::NewAt(paths::Join({state, "preferences.json"})));
    templates = kanban::NewTemplateStoreAt(state, {.seed_paths = std::vector<std::string>{}});
    board = std::make_unique<kanban::Service>(templates.get());
    dirs = std::make_unique<fs::Registry>(paths::Join({state, "registry.json"}), home);
    // The context is given raw pointers, and ownership stays with this struct. The board is handed
    // over separately on the next line, before the routes are made from the options.
    app = std::make_unique<AppContext>(*env, AppServices{.dirs = dirs.get(), .prefs = prefs.get()});
    app->SetKanbanService(board.get());
    options.app = app.get();
    routes = std::make_unique<APIRoutes>(options);
    router = routes->Router();
    http.Start(*router);
  }
  // For tests that call ImportConfig or ExportConfig directly, without HTTP, in order to pass
  // write hooks or to swap one service. The pointers are borrowed: they hold as long as this
  // installation lives, and Start must have run.
  TransferServices Services() {
    return {.env = &*env, .prefs = prefs.get(), .templates = templates.get()};
  }
  // Returns the reply as it came, whatever its status, so the same helper serves the tests of
  // success and of refusal. The body of a successful reply is the archive itself and can be passed
  // to Import unchanged.
  testing::HTTPReply Export(const std::vector<std::string>& categories) {
    return http.Call(
        "POST", "/api/config/export",
        base::json::Write(json::object{{"categories", base::json::StringArray(categories)}}));
  }
  // The archive can be any JSON value, so tests can send edited ones. The categories say which of
  // its sections to apply; sections that are in the archive but not named here are left alone.
  testing::HTTPReply Import(const json::value& archive, const std::vector<std::string>& cats) {
    return http.Call("POST", "/api/config/import",
                     base::json::Write(json::object{
                         {"archive", archive}, {"categories", base::json::StringArray(cats)}}));
  }
};

// The export, the import and the comparison after a round trip all take this same list, so the
// full round trip below covers whatever TransferCategories returns.
std::vector<std::string> All() { return TransferCategories(); }

// Every file under the directories, path to content ("<dir>" for directories).
std::map<std::string, std::string> Snapshot(std::initializer_list<std::string> dirs) {
  // An ordered map, so two snapshots can be compared with == and a failure prints in path order.
  // Modes and times are not recorded, and neither are the root directories themselves: a missing
  // root gives the same result as an empty one.
  std::map<std::string, std::string> out;
  // A std::function rather than a plain lambda, because the walk calls itself by name for each
  // subdirectory.
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    auto entries = base::ReadDir(d);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string p = paths::Join({d, e.name});
      if (e.is_dir) {
        // The marker makes an empty directory that was left behind show up as a difference. The
        // test of failing writes also relies on it to tell directories from files when it rebuilds
        // a tree from a snapshot.
        out[p] = "<dir>";
        walk(p);
      } else {
        out[p] = base::ReadFile(p).value_or("<unreadable>");
      }
    }
  };
  for (const auto& d : dirs) walk(d);
  return out;
}

// Gives each test its own temporary tree with two running installations: a_ is mostly the source
// of the archive and b_ its destination. Neither holds any configuration until a test calls
// Populate on it.
class ConfigTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-config-transfer-"));
    // The project directories lie outside both installations and are shared by them. The import
    // refuses a project whose directory does not exist, so an archive of a can be imported into b
    // only because these are there for both.
    projects_ = At("projects");
    for (const char* p : {"projects/alpha", "projects/beta"}) ASSERT_TRUE(base::MkdirAll(At(p)));
    a_.Start(At("a/state"), At("a/home"));
    b_.Start(At("b/state"), At("b/home"));
  }
  std::string At(std::string_view rel) const { return paths::Join({tmp_->path(), rel}); }

  // Something in every category of installation a.
  void Populate(Install& in) {
    // The values below are chosen to be told apart from the defaults and to cover both sides of a
    // rule: a provider with a key and one without, a secret variable next to a plain one, a
    // project of each metadata location.
    preferences::Store& p = *in.prefs;
    ASSERT_TRUE(p.SetModelPinned("codex", "gpt-5", true));
    ASSERT_TRUE(p.UpdateAgentDefaultsIfChanged("codex", "gpt-5", "high", "fast"));
    // Stored so that the tests can see it stay behind: the export leaves this selection out, and
    // an import keeps the one of the destination.
    ASSERT_TRUE(p.UpdateAgentLastConfigSelection("codex", "backup", "tool-w", "w"));
    ASSERT_TRUE(p.UpdateSessionNamingDefaults("codex", "gpt-5-mini", false));
    // An untouched installation exports 72 hours here and "project" as the location below. With 12
    // and "home", a section that came back with the defaults would be noticed.
    ASSERT_TRUE(p.UpdateIdleSessionResourceReleaseHours(12));
    ASSERT_TRUE(p.UpdateNewProjectMetaLocation("home"));
    ASSERT_TRUE(p.UpdateLauncherNodes({{.id = "n1",
                                        .name = "Lab",
                                        .url = "https://lab.example:7331",
                                        .created_at = "2026-01-01T00:00:00Z"}}));
    ASSERT_TRUE(base::WriteFile(in.state + "/prompts.json", R"(["first", "second"])"));
    // The saved stage is used again in the task template, which carries its own snapshot of it.
    // The export therefore holds the stage twice: once under stages and once inside the task.
    auto stage = in.templates->SaveStageTemplate({.name = "Review", .role = "user"});
    ASSERT_TRUE(stage);
    ASSERT_TRUE(in.templates->SaveTaskTemplate(
        {.name = "Feature", .stages = {{.position = 1, .snapshot = *stage}}}));
    // The first provider has its optional fields set and the second has almost none, so both
    // shapes go through the round trip. Since api-two has no key, the api_keys section has a
    // single entry.
    ASSERT_TRUE(providers::WriteAgentAPIProviders(
        *in.env, {{.id = "api-one",
                   .name = "One",
                   .base_url = "https://one.example/v1",
                   .api_key = "sk-one",
                   .protocols = {"openai"},
                   .models = std::vector<std::string>{"m1"},
                   .created_at = "2026-01-01T00:00:00Z"},
                  {.id = "api-two", .name = "Two", .base_url = "https://two.example"}}));
    // One variable with a key-like name and one without. Which of the two appears in an export
    // depends on whether the api_keys category was asked for with it.
    ASSERT_TRUE(base::WriteFile(in.state + "/agents.json",
                                R"({"agents": [{"name": "tool", "command": "tool-bin",
             "env": {"TOOL_API_KEY": "sk-env", "TOOL_MODE": "fast"}}]})"));
    ASSERT_TRUE(base::MkdirAll(in.home + "/.tool"));
    // Written before the backup is made, because the backup takes a copy of this content. The
    // trailing newline lets the tests see that the bytes come back unchanged.
    ASSERT_TRUE(base::WriteFile(in.home + "/.tool/settings.json", "{\"v\": 1}\n"));
    // Agent "tool" and name "w" give the backup the id "tool-w", which the tests use in paths and
    // as the key of its environment lines. The copy of the file is stored as
    // tool-w/001-settings.json.
    auto backup = agentconfig::CreateAgentConfigBackup(
        *in.env, {.agent = "tool",
                  .name = "w",
                  .file_sources = {"~/.tool/settings.json"},
                  .env_lines = {"TOOL_MODE=fast", "TOOL_SECRET=s3"}});
    ASSERT_TRUE(backup) << backup.error().Message();
    ASSERT_TRUE(in.dirs->UpsertWithMetaLocation(projects_ + "/alpha", "project").status);
    ASSERT_TRUE(in.dirs->UpsertWithMetaLocation(projects_ + "/beta", "home").status);
    ASSERT_TRUE((*relay::ServiceStore::New(in.state))
                    ->Save({.slug = "web-app",
                            .name = "Web",
                            .local_url = "http://127.0.0.1:3000",
                            .enabled = true}));
    // The relay credentials and the quillet token share one store, but the quillet category
    // carries the token alone. With both set, a test can check that importing the token leaves the
    // relay part as it was.
    auto creds = *relay::CredentialsStore::New(in.state);
    ASSERT_TRUE(creds->Save({.relay = {.device_token = "dt",
                                       .node_id = "node",
                                       .node_name = "box",
                                       .endpoint = "wss://relay.example/t"}}));
    ASSERT_TRUE(creds->SaveQuillet("qt-1"));
  }

  // The archive of every category of a, checked for the keys' absence where they must not be.
  json::object ExportAll() {
    // EXPECT is used here because ASSERT cannot return from a function that gives back a value. If
    // the reply is not an object, the result is an empty object and the caller's own checks fail
    // on it.
    auto r = a_.Export(All());
    EXPECT_EQ(r.status, 200) << r.raw;
    // The reply holds keys and tokens in clear, so it must not be stored by a cache on the way.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    return r.body.is_object() ? r.body.as_object() : json::object();
  }
  // Returns a reference into the archive, so an edit made through it changes what is sent
  // afterwards. The argument must have a "sections" object; as_object throws for any other kind of
  // value.
  static json::object& Sections(json::object& archive) { return archive["sections"].as_object(); }

  // Declared before the installations and so destroyed after them: the directory outlives the
  // servers and stores that work in it. It is optional because SetUp creates it.
  std::optional<base::TempDir> tmp_;
  std::string projects_;
  Install a_, b_;
};

TEST_F(ConfigTransfer, ExportThenImportOnAFreshHomeGivesEveryCategoryBack) {
  Populate(a_);
  json::object archive = ExportAll();
  EXPECT_EQ(archive["format"], "velnor-user-config");
  EXPECT_EQ(archive["version"], 1);
  // A fixed number on purpose: a category added to or removed from the list has to be considered
  // here too, since the loop below would follow such a change silently.
  ASSERT_EQ(Sections(archive).size(), 12u);
  const json::object& s = Sections(archive);
  // What must not travel, or travels in its portable form.
  for (const auto& p : s.at("providers").as_array()) EXPECT_FALSE(p.as_object().contains("apiKey"));
  // Keys are held apart from the providers, as a map from provider id to key. The provider list
  // itself must not contain an apiKey member, as the loop above checks.
  EXPECT_EQ(s.at("api_keys"), (json::object{{"api-one", "sk-one"}}));
  EXPECT_FALSE(s.at("agent_preferences")
                   .at("agents")
                   .at("codex")
                   .as_object()
                   .contains("last_config_selection"));
  // The path is kept relative to the home with "~", not as the absolute path under a's home. That
  // is what lets the switch further down write the file under b's home.
  EXPECT_EQ(s.at("agent_backups").at("manifest").at(0).at("sources").at(0).at("sourcePath"),
            "~/.tool/settings.json");
  EXPECT_EQ(s.at("quillet"), (json::object{{"token", "qt-1"}}));

  // Nothing was put into b before this, so whatever it exports afterwards came from the archive or
  // is a default.
  auto imported = b_.Import(archive, All());
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(imported.body, (json::object{{"restart_required", true}}));

  auto again = b_.Export(All());
  ASSERT_EQ(again.status, 200) << again.raw;
  const json::object& back = again.body.at("sections").as_object();
  // Each category is compared as text under its own name, so a failure says which category changed
  // on the way instead of showing two whole archives.
  for (const std::string& key : All()) {
    EXPECT_EQ(base::json::Write(back.at(key)), base::json::Write(s.at(key))) << key;
  }
  // The relay part of b's credentials was kept (none), the backup file landed under b's state,
  // and the switch writes it back under b's home.
  EXPECT_EQ(*base::ReadFile(b_.state + "/agents-config/tool-w/001-settings.json"), "{\"v\": 1}\n");
  // b's home has no .tool directory yet at this point, so the content read below can only have
  // been written by the switch from the imported copy.
  auto sw = agentconfig::SwitchAgentConfig(*b_.env, "tool-w", true, {});
  ASSERT_TRUE(sw) << sw.error().Message();
  EXPECT_EQ(*base::ReadFile(b_.home + "/.tool/settings.json"), "{\"v\": 1}\n");

  // Without projects and the agents file no restart is needed.
  auto mix = b_.Import(archive, {"prompts", "quillet", "behavior", "providers", "templates"});
  ASSERT_EQ(mix.status, 200) << mix.raw;
  EXPECT_EQ(mix.body, (json::object{{"restart_required", false}}));
}

TEST_F(ConfigTransfer, AgentSecretsTravelOnlyWithTheAPIKeys) {
  Populate(a_);
  // Looks the agent up by name rather than by position in the list. If it is missing the result is
  // null, which equals none of the expected objects, so the comparison fails.
  auto env_of = [](const json::value& sections) {
    for (const auto& a : sections.at("custom_agents").at("agents").as_array()) {
      if (a.at("name") == "tool") return a.at("env");
    }
    return json::value();
  };
  // The same two categories are exported twice, and the only difference is api_keys. The first
  // time TOOL_API_KEY and TOOL_SECRET are dropped and TOOL_MODE stays in both places; the second
  // time all of them are there.
  auto without = a_.Export({"custom_agents", "agent_backups"});
  ASSERT_EQ(without.status, 200) << without.raw;
  EXPECT_EQ(env_of(without.body.at("sections")), (json::object{{"TOOL_MODE", "fast"}}));
  EXPECT_EQ(without.body.at("sections").at("agent_backups").at("env"),
            (json::object{{"tool-w", json::array{"TOOL_MODE=fast"}}}));
  auto with = a_.Export({"custom_agents", "agent_backups", "api_keys"});
  ASSERT_EQ(with.status, 200) << with.raw;
  EXPECT_EQ(env_of(with.body.at("sections")),
            (json::object{{"TOOL_API_KEY", "sk-env"}, {"TOOL_MODE", "fast"}}));
  EXPECT_EQ(with.body.at("sections").at("agent_backups").at("env"),
            (json::object{{"tool-w", json::array{"TOOL_MODE=fast", "TOOL_SECRET=s3"}}}));
}

// Without the keys category the copies of the agents' files in the backups carry no key either:
// every kind of file loses its secret settings and keeps the rest; with it they travel whole.
TEST_F(ConfigTransfer, BackupCopiesLeaveTheirKeysBehindWithoutTheKeysCategory) {
  Populate(a_);
  // Secrets here have values that start with "sk-", so a leak is easy to search for. The harmless
  // settings include near misses: max_tokens and keybindings contain the words token and key, yet
  // must stay. The TOML file also has a secret whose value runs over several lines.
  const std::map<std::string, std::string> sources = {
      {".tool/config.toml",
       "model = \"m\"\nexperimental_bearer_token = \"sk-toml\"\napi_key = "
       "\"\"\"\nsk-multi\n\"\"\"\n"
       "[tui]\nmax_tokens = 5\n"},
      {".tool/settings.json",
       R"({"apiKey": "sk-json", "nested": {"authToken": "sk-nested", "url": "http://x"},
           "keybindings": {"a": 1}})"},
      {".tool/models.yml",
       "providers:\n    x:\n        apiKey: sk-yaml\n        baseUrl: http://x\nwhen: "
       "2024-01-01\n"},
      {".tool/.env", "MODE=fast\nexport TOOL_API_KEY=\"sk-env\"\n# note\n"},
  };
  std::vector<std::string> file_sources;
  for (const auto& [rel, text] : sources) {
    // This replaces the settings.json that Populate wrote. The backup tool-w made its own copy
    // earlier and is not affected; only the backup made below sees the new text.
    ASSERT_TRUE(base::WriteFile(a_.home + "/" + rel, text));
    file_sources.push_back("~/" + rel);
  }
  ASSERT_TRUE(agentconfig::CreateAgentConfigBackup(
      *a_.env, {.agent = "tool", .name = "files", .file_sources = file_sources}));
  // Exports the given categories and returns two things: the decoded copies of the backup
  // tool-files, by path relative to the home, and the text of the whole reply.
  auto copies = [&](const std::vector<std::string>& categories) {
    auto r = a_.Export(categories);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::map<std::string, std::string> out;
    for (const auto& e : r.body.at("sections").at("agent_backups").at("manifest").as_array()) {
      // Populate's backup tool-w is in the manifest as well and is passed over, so the result can
      // be compared directly with the four sources.
      if (e.at("id") != "tool-files") continue;
      for (const auto& src : e.at("sources").as_array()) {
        // Cuts off the leading "~/": "~/.tool/.env" becomes ".tool/.env", which is the form of the
        // keys in sources.
        const std::string rel = std::string(src.at("sourcePath").as_string()).substr(2);
        // The manifest does not hold the content. Its backupPath is the key into the separate
        // files object, where the content is stored as base64.
        const auto& b64 = r.body.at("sections")
                              .at("agent_backups")
                              .at("files")
                              .at(src.at("backupPath").as_string());
        out[rel] = base::Base64StdDecode(b64.as_string()).value_or("<bad>");
      }
    }
    return std::pair{out, base::json::Write(r.body)};
  };
  auto [without, text] = copies({"agent_backups"});
  ASSERT_EQ(without.size(), sources.size());
  // The file copies are base64 in this text, so the search covers the rest of the reply, such as
  // the environment lines and the manifest. The copies are checked in decoded form below.
  EXPECT_FALSE(text.contains("sk-")) << text;
  // Five lines are gone: the bearer token, and the api_key assignment with the text and closing
  // quotes of its multi-line value... what remains is unchanged, including the table header and
  // max_tokens.
  EXPECT_EQ(without[".tool/config.toml"], "model = \"m\"\n[tui]\nmax_tokens = 5\n");
  // The line with "export" in front is recognised as a variable too and removed, while the note
  // and the plain variable keep their text.
  EXPECT_EQ(without[".tool/.env"], "MODE=fast\n# note\n");
  // JSON is compared as a value, so its layout is not fixed by this test. Only the secret inside
  // "nested" goes; the object itself and its url stay.
  auto json_copy = base::json::Parse(without[".tool/settings.json"]);
  ASSERT_TRUE(json_copy.has_value()) << without[".tool/settings.json"];
  EXPECT_EQ(*json_copy, (json::object{{"nested", json::object{{"url", "http://x"}}},
                                      {"keybindings", json::object{{"a", 1}}}}));
  auto yaml_copy = agentconfig::DecodeYAMLMap(without[".tool/models.yml"]);
  ASSERT_TRUE(yaml_copy.has_value()) << without[".tool/models.yml"];
  EXPECT_EQ(*yaml_copy,
            (json::object{{"providers", json::object{{"x", json::object{{"baseUrl", "http://x"}}}}},
                          {"when", "2024-01-01"}}));
  // The decoded map shows the date as a string, but not how it was written. The text shows that it
  // is still a plain, unquoted scalar after the file was rewritten.
  EXPECT_TRUE(without[".tool/models.yml"].contains("when: 2024-01-01\n"));

  auto [with, ignored] = copies({"agent_backups", "api_keys"});
  // With the keys category the copies equal the originals byte for byte, comments and layout
  // included, since nothing has to be taken out.
  EXPECT_EQ(with, sources);
}

// An archive made without the keys category does not take away the keys stored here: an agent's
// and a backup's key-like variables that it lacks stay, and the answer names them. With the
// keys category the archive's variables are all there are.
TEST_F(ConfigTransfer, ImportWithoutKeysKeepsTheStoredSecrets) {
  Populate(a_);
  Populate(b_);
  // b differs from a in each way that matters: another value for a key that a also has, a token
  // that a lacks, and a plain variable, OLD_MODE, that a lacks.
  ASSERT_TRUE(base::WriteFile(b_.state + "/agents.json",
                              R"({"agents": [{"name": "tool", "command": "tool-bin",
             "env": {"TOOL_API_KEY": "sk-b", "ANTHROPIC_AUTH_TOKEN": "tok-b", "OLD_MODE": "x"}}]})"));
  auto without = a_.Export({"custom_agents", "agent_backups"});
  ASSERT_EQ(without.status, 200);
  auto r = b_.Import(without.body, {"custom_agents", "agent_backups"});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Each entry reads category, then agent name or backup id, then variable name. The values are
  // not in the answer, and the plain OLD_MODE, which is dropped, is not listed.
  EXPECT_EQ(r.body.at("kept_secrets"), (json::array{"agent_backups/tool-w/TOOL_SECRET",
                                                    "custom_agents/tool/ANTHROPIC_AUTH_TOKEN",
                                                    "custom_agents/tool/TOOL_API_KEY"}));
  auto cfg = agent::LoadConfig(*b_.env, "");
  ASSERT_TRUE(cfg.has_value());
  // The merge in numbers: two secrets stay with b's values, TOOL_MODE comes from the archive, and
  // OLD_MODE is gone because plain variables follow the archive. Three entries remain.
  EXPECT_EQ(cfg->GetAgent("tool")->env, (agent::EnvMap{{"ANTHROPIC_AUTH_TOKEN", "tok-b"},
                                                       {"TOOL_API_KEY", "sk-b"},
                                                       {"TOOL_MODE", "fast"}}));
  auto env_backups = agentconfig::ReadAgentEnvBackups(*b_.env);
  ASSERT_TRUE(env_backups.has_value());
  // The same rule for a backup's lines: TOOL_MODE is in the archive, and TOOL_SECRET was not, so
  // b's own line is kept.
  EXPECT_EQ(env_backups->at("tool-w"),
            (std::vector<std::string>{"TOOL_MODE=fast", "TOOL_SECRET=s3"}));

  // With the keys: what the archive holds, and nothing kept.
  auto with = a_.Export({"custom_agents", "agent_backups", "api_keys"});
  // b again gets a token that the archive lacks. This time the archive carries the keys, so the
  // absence of the token counts and the token is removed.
  ASSERT_TRUE(base::WriteFile(b_.state + "/agents.json",
                              R"({"agents": [{"name": "tool", "command": "t",
             "env": {"ANTHROPIC_AUTH_TOKEN": "tok-b"}}]})"));
  auto r2 = b_.Import(with.body, {"custom_agents", "agent_backups", "api_keys"});
  ASSERT_EQ(r2.status, 200) << r2.raw;
  // The whole body is compared, so this also checks that kept_secrets is left out altogether when
  // nothing was kept.
  EXPECT_EQ(r2.body, (json::object{{"restart_required", true}}));
  EXPECT_EQ(agent::LoadConfig(*b_.env, "")->GetAgent("tool")->env,
            (agent::EnvMap{{"TOOL_API_KEY", "sk-env"}, {"TOOL_MODE", "fast"}}));
}

TEST_F(ConfigTransfer, ExportDefaultsAndUnknownCategories) {
  auto r = a_.Export({"behavior", "nodes", "agent_preferences", "custom_agents", "api_keys"});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Pins the exact text for an installation without any settings. custom_agents was asked for but
  // is not among the sections, as there is no agents file, while empty nodes and keys are still
  // written.
  EXPECT_EQ(base::json::Write(r.body.at("sections")),
            R"({"agent_preferences":{"agent_pinned_models":{},"agents":{},"last_agent":""},)"
            R"("api_keys":{},"behavior":{"idle_session_resource_release_hours":72,)"
            R"("new_project_meta_location":"project","session_naming":{}},)"
            R"("nodes":{"launcher_nodes":[]}})");
  // One unknown name refuses the whole request, even though prompts before it is valid. The
  // message names the category that was not recognised.
  auto bad = a_.Export({"prompts", "bogus"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(testing::ErrorText(bad.body), "unknown configuration category: bogus");
  // No body at all, a body that is not an object, and categories of the wrong type: all three end
  // in the same message. The no-store header must be present on refusals as well.
  for (std::string body : {"", "[1]", "{\"categories\": 5}"}) {
    auto r2 = a_.http.Call("POST", "/api/config/export", body);
    EXPECT_EQ(r2.status, 400) << body;
    EXPECT_EQ(testing::ErrorText(r2.body), "invalid export request") << body;
    EXPECT_EQ(r2.headers.Get("Cache-Control"), "no-store");
  }
}

TEST_F(ConfigTransfer, AgentsFileOutsideTheStateDirectoryAndTheQuilletTokenAlone) {
  Populate(a_);
  // ImportConfig is called directly here, since the test needs an environment other than the one
  // the server of b was started with.
  auto parsed = ConfigArchiveFromJson(base::json::Value(json::value(ExportAll())));
  ASSERT_TRUE(parsed);
  Populate(b_);
  // b holds the token "qt-1" from Populate, and the token set here is what b must hold after the
  // import.
  parsed->sections["quillet"] = base::json::Value(json::object{{"token", ""}});
  // The agents file elsewhere, its directory reached through a link above it: checked against
  // its own directory only.
  ASSERT_TRUE(base::MkdirAll(At("real-conf/agents")));
  // The link is two levels above the file: conf points to real-conf, and the agents directory
  // inside is a real one. The import accepts that, because what it checks is the directory that
  // holds the file.
  ASSERT_EQ(::symlink(At("real-conf").c_str(), At("conf").c_str()), 0);
  const config::Environment env = b_.env->With("VELNOR_AGENTS_CONFIG", At("conf/agents/a.json"));
  TransferServices svc = b_.Services();
  // svc borrows this local environment, so env has to stay in scope for as long as svc is used,
  // including the export at the end of the test.
  svc.env = &env;
  auto r = ImportConfig(svc, {"custom_agents", "quillet"}, *parsed);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->restart_required);
  // Read through the real path, which shows that the write followed the link above instead of
  // replacing it.
  auto written = agent::DecodeConfig(*base::ReadFile(At("real-conf/agents/a.json")));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->GetAgent("tool"));
  auto creds = (*relay::CredentialsStore::New(b_.state))->Load();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->quillet.token, "");
  // The token and the relay credentials are saved together, so writing the one must carry the
  // other over. Both relay fields still have the values from Populate.
  EXPECT_EQ(creds->relay.device_token, "dt");
  EXPECT_EQ(creds->relay.node_name, "box");

  // Templates need the board's store to be exported.
  svc.templates = nullptr;
  // A missing store is an error, not an empty section: an archive with empty templates would look
  // like a complete one.
  auto no_store = ExportConfig(svc, {"templates"});
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "templates not configured");
}

TEST_F(ConfigTransfer, EveryImportErrorOnceAndNothingChanges) {
  Populate(a_);
  const json::object archive = ExportAll();
  ASSERT_TRUE(base::MkdirAll(At("outside")));
  // A link inside b's home that leads out of it, for the case "source through link". It is made
  // before the first snapshot, so it belongs to the state that must not change.
  ASSERT_EQ(::symlink(At("outside").c_str(), (b_.home + "/out").c_str()), 0);
  using Edit = std::function<void(json::object & sections)>;
  // Replaces a section as a whole, whereas edit_at below changes something inside it. Both capture
  // by copy, because the returned function runs later, in the loop over the cases.
  auto set = [](std::string key, json::value v) -> Edit {
    return [key, v](json::object& s) { s[key] = v; };
  };
  auto edit_at = [](std::string key, std::function<void(json::value&)> f) -> Edit {
    return [key, f](json::object& s) { f(s[key]); };
  };
  // Changes only the path the backup came from, in the first source of the first backup. The three
  // cases that use it try an absolute path, one that climbs with "..", and one that passes through
  // a link.
  auto source = [](std::string path) {
    return [path](json::value& b) {
      b.at("manifest").at(0).at("sources").at(0).as_object()["sourcePath"] = path;
    };
  };
  json::array many;
  for (int i = 0; i < 51; ++i) many.push_back(json::string("p" + std::to_string(i)));
  // One way to make an import fail. A null edit sends the archive unchanged, so the fault lies in
  // the category list; error is the full message, compared exactly.
  struct Case {
    std::string name;
    std::vector<std::string> categories;
    Edit edit;
    std::string error;
  } cases[] = {
      {"repeated", {"prompts", "prompts"}, nullptr, "unknown or duplicate import category"},
      {"unknown", {"bogus"}, nullptr, "unknown or duplicate import category"},
      {"absent",
       {"quillet"},
       [](json::object& s) { s.erase("quillet"); },
       "missing configuration category: quillet"},
      {"null", {"prompts"}, set("prompts", nullptr), "null configuration is not allowed"},
      {"fourth key",
       {"behavior"},
       edit_at("behavior", [](json::value& v) { v.as_object()["x"] = 1; }),
       "incomplete preference category"},
      {"misspelt",
       {"behavior"},
       edit_at("behavior",
               [](json::value& v) {
                 // One key is removed and one added, so the section still has three keys. The
                 // check on their number, which the case above runs into, passes, and the missing
                 // name has to be found by itself.
                 v.as_object().erase("session_naming");
                 v.as_object()["session_nameing"] = json::object();
               }),
       "missing preference: session_naming"},
      {"hours",
       {"behavior"},
       edit_at("behavior",
               [](json::value& v) { v.as_object()["idle_session_resource_release_hours"] = -1; }),
       "idle session resource release hours are out of range"},
      {"51 prompts", {"prompts"}, set("prompts", many), "too many saved prompts"},
      {"duplicate project",
       {"projects"},
       edit_at("projects",
               [](json::value& v) {
                 // Both projects now have the id of the first, while their directories still
                 // differ, so the duplicate id alone must be enough for the refusal.
                 v.at("dirs").at(1).as_object()["id"] = v.at("dirs").at(0).at("id");
               }),
       "invalid or duplicate project"},
      {"relative project",
       {"projects"},
       edit_at("projects",
               [](json::value& v) { v.at("dirs").at(0).as_object()["root_path"] = "rel"; }),
       "invalid or duplicate project"},
      {"meta location",
       {"projects"},
       edit_at("projects",
               [](json::value& v) { v.at("dirs").at(0).as_object()["meta_location"] = "x"; }),
       "invalid project metadata location"},
      {"missing project dir",
       {"projects"},
       edit_at(
           "projects",
           [](json::value& v) { v.at("dirs").at(0).as_object()["root_path"] = "/no/such/dir"; }),
       "project directory does not exist: /no/such/dir"},
      {"order",
       {"projects"},
       edit_at("projects", [](json::value& v) { v.as_object()["order"] = json::array{"zz"}; }),
       "invalid project order"},
      {"stage id",
       {"templates"},
       edit_at("templates", [](json::value& v) { v.at("stages").at(0).as_object()["id"] = ""; }),
       "invalid or duplicate stage template ID"},
      {"task id",
       {"templates"},
       edit_at("templates",
               [](json::value& v) { v.at("tasks").as_array().push_back(v.at("tasks").at(0)); }),
       "invalid or duplicate task template ID"},
      {"undeclared stage key",
       {"templates"},
       edit_at("templates",
               [](json::value& v) {
                 // The unknown key sits deep inside a task's stage snapshot. Unknown fields are
                 // refused at that depth too, not only at the top of a section.
                 v.at("tasks").at(0).at("stages").at(0).at("snapshot").as_object()["colour"] =
                     "red";
               }),
       "json: unknown field \"colour\""},
      {"manifest id",
       {"agent_backups"},
       edit_at("agent_backups",
               [](json::value& v) { v.at("manifest").at(0).as_object()["id"] = "a/b"; }),
       "invalid backup manifest"},
      {"manifest id that the switch refuses",
       {"agent_backups"},
       edit_at("agent_backups",
               [](json::value& v) {
                 json::object& b = v.as_object();
                 // Unlike "a/b" in the case above, this id has no slash, but it contains "..",
                 // which is refused as well.
                 b["manifest"].at(0).as_object()["id"] = "to..ol";
                 json::object& source = b["manifest"].at(0).at("sources").at(0).as_object();
                 const std::string old_path(source["backupPath"].as_string());
                 // Keeps the part from the first slash on: "tool-w/001-settings.json" becomes
                 // "to..ol/001-settings.json". The path thus agrees with the new id and gives no
                 // reason of its own for a refusal.
                 const std::string new_path = "to..ol" + old_path.substr(old_path.find('/'));
                 source["backupPath"] = new_path;
                 json::object& files = b["files"].as_object();
                 files[new_path] = files[old_path];
                 files.erase(old_path);
                 json::object& env = b["env"].as_object();
                 env["to..ol"] = env["tool-w"];
                 env.erase("tool-w");
               }),
       "invalid backup manifest"},
      {"backup file",
       {"agent_backups"},
       edit_at("agent_backups", [](json::value& v) { v.at("files").as_object().clear(); }),
       "invalid or missing backup file"},
      {"extra file",
       {"agent_backups"},
       edit_at("agent_backups", [](json::value& v) { v.at("files").as_object()["tool-w/x"] = ""; }),
       "unreferenced backup files"},
      {"env id",
       {"agent_backups"},
       edit_at("agent_backups",
               [](json::value& v) { v.at("env").as_object()["other"] = json::array{"A=1"}; }),
       "unreferenced backup environment"},
      {"env line",
       {"agent_backups"},
       edit_at("agent_backups",
               [](json::value& v) { v.at("env").as_object()["tool-w"] = json::array{"=x"}; }),
       "invalid env line: =x"},
      {"source outside home",
       {"agent_backups"},
       edit_at("agent_backups", source("/etc/passwd")),
       "backup source path not allowed: /etc/passwd"},
      {"source climbing",
       {"agent_backups"},
       edit_at("agent_backups", source("~/../x")),
       "backup source path not allowed: ~/../x"},
      {"source through link",
       {"agent_backups"},
       edit_at("agent_backups", source("~/out/x")),
       "backup source path not allowed: ~/out/x"},
      {"relay slug",
       {"relay_services"},
       edit_at("relay_services",
               [](json::value& v) {
                 // A copy of the first service with its slug in other letter case. "web-app" and
                 // "Web-App" count as the same, so the comparison must ignore case.
                 json::value twin = v.at(0);
                 twin.as_object()["slug"] = "Web-App";
                 v.as_array().push_back(twin);
               }),
       "duplicate relay service"},
      {"provider key",
       {"providers"},
       edit_at("providers", [](json::value& v) { v.at(0).as_object()["apiKey"] = "k"; }),
       "invalid provider (keys must be in api_keys)"},
      {"key without provider",
       {"api_keys"},
       set("api_keys", json::object{{"api-none", "k"}}),
       "API key has no matching provider; also select API providers"},
      {"undeclared key",
       {"quillet"},
       set("quillet", json::object{{"token", "t"}, {"x", 1}}),
       "json: unknown field \"x\""},
  };
  // Taken once, ahead of all cases. Because each case must leave b exactly like this, a case that
  // wrote something would also be noticed by the ones after it.
  const auto before = Snapshot({b_.state, b_.home});
  for (const Case& c : cases) {
    // Every case edits its own copy, so the faults do not add up and each message can be traced to
    // a single change.
    json::object a = archive;
    // Calling an empty std::function throws, so the cases without an edit have to be skipped here.
    if (c.edit) c.edit(Sections(a));
    auto r = b_.Import(a, c.categories);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(testing::ErrorText(r.body), c.error) << c.name;
    EXPECT_EQ(Snapshot({b_.state, b_.home}), before) << c.name;
  }
  // The request itself.
  json::object v2 = archive;
  // The category list is empty in this request, and it is still refused: the format and version
  // are checked even when there is nothing to import.
  v2["version"] = 2;
  EXPECT_EQ(testing::ErrorText(b_.Import(v2, {}).body),
            "unsupported configuration archive format or version");
  // In turn: not an object, an unknown key beside the archive, a second JSON value after the
  // first, and an unknown key inside the archive. They share one message, which is also the one
  // for a body that is too large.
  for (std::string body : {std::string("null"), std::string("{\"archive\": {}, \"x\": 1}"),
                           std::string("{\"archive\": {}} {}"),
                           base::json::Write(json::object{{"archive", json::object{{"y", 1}}}})}) {
    auto r = b_.http.Call("POST", "/api/config/import", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(testing::ErrorText(r.body), "invalid configuration archive (maximum 32 MB)") << body;
  }
  // An empty list changes nothing.
  auto none = b_.Import(archive, {});
  EXPECT_EQ(none.body, (json::object{{"restart_required", false}}));
  EXPECT_EQ(Snapshot({b_.state, b_.home}), before);
}

TEST_F(ConfigTransfer, ProvidersKeepStoredKeysOnlyForTheSameIDAndBaseURL) {
  Populate(a_);
  json::object archive = ExportAll();
  // Both ids match the archive, but only api-two has the same base URL in both installations. A
  // stored key must not end up being sent to a different address, so b1 is dropped and b2 is kept.
  ASSERT_TRUE(providers::WriteAgentAPIProviders(
      *b_.env,
      {{.id = "api-one", .name = "One", .base_url = "https://moved.example", .api_key = "b1"},
       {.id = "api-two", .name = "Two", .base_url = "https://two.example", .api_key = "b2"}}));
  ASSERT_EQ(b_.Import(archive, {"providers"}).status, 200);
  auto list = *providers::ReadAgentAPIProviders(*b_.env);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].api_key, "");  // its base URL differs from b's
  EXPECT_EQ(list[1].api_key, "b2");
  // Keys can also be imported by themselves when the providers they belong to are already stored,
  // as they are after the import above. The key is then filled in by id.
  ASSERT_EQ(b_.Import(archive, {"api_keys"}).status, 200);
  EXPECT_EQ(providers::ReadAgentAPIProviders(*b_.env)->at(0).api_key, "sk-one");
  // An empty list is a valid section and means no providers: the import replaces the stored list
  // rather than adding to it.
  Sections(archive)["providers"] = json::array();
  ASSERT_EQ(b_.Import(archive, {"providers"}).status, 200);
  EXPECT_TRUE(providers::ReadAgentAPIProviders(*b_.env)->empty());
}

TEST_F(ConfigTransfer, ImportedAgentsKeepTheirStoredSelection) {
  Populate(a_);
  json::object archive = ExportAll();
  // b's own codex has another model and a selection of its own, and "gone" exists in b alone. The
  // import must treat the three differently: take the model, keep the selection, drop the agent.
  ASSERT_TRUE(b_.prefs->UpdateAgentDefaultsIfChanged("codex", "old", "", ""));
  ASSERT_TRUE(b_.prefs->UpdateAgentLastConfigSelection("codex", "api_provider", "api-b", "B"));
  ASSERT_TRUE(b_.prefs->UpdateAgentLastConfigSelection("gone", "backup", "x", "x"));
  // An export never writes this field, so it is put in by hand. The import must not take it over,
  // and the check below finds b's own selection instead.
  Sections(archive)["agent_preferences"]
      .as_object()["agents"]
      .as_object()["codex"]
      .as_object()["last_config_selection"] = json::object{{"type", "backup"}, {"id", "evil"}};
  ASSERT_EQ(b_.Import(archive, {"agent_preferences"}).status, 200);
  const auto agents = b_.prefs->Snapshot().agents;
  ASSERT_TRUE(agents.contains("codex"));
  EXPECT_EQ(agents.at("codex").model, "gpt-5");
  EXPECT_EQ(agents.at("codex").last_config_selection,
            (preferences::LastConfigSelection{"api_provider", "api-b", "B"}));
  EXPECT_FALSE(agents.contains("gone"));
}

TEST_F(ConfigTransfer, AFailureAtAnyStepOfTheWritesOrTheMergeRestoresEverything) {
  Populate(a_);
  json::object archive = ExportAll();
  auto parsed = ConfigArchiveFromJson(base::json::Value(json::value(archive)));
  ASSERT_TRUE(parsed);
  // b holds something of its own in every file the import replaces.
  Populate(b_);
  const auto before = Snapshot({b_.state, b_.home});
  // The store also holds the preferences in memory, which the file snapshot does not see. A failed
  // import has to leave both as they were.
  const auto prefs_before = b_.prefs->Snapshot();

  // The k-th write fails, for every k until the import runs through.
  size_t total = 0;
  TransferWriteHooks fail_at;
  // There is no upper bound because none is needed: once k equals the number of writes, no write
  // is made to fail, the import succeeds, and k is the count.
  for (size_t k = 0;; ++k) {
    size_t seen = 0;
    fail_at.before_write = [&](const std::string&) -> base::Status {
      // Writes are numbered from 0. With k = 2 the first two pass and the third fails, so the
      // import has two finished writes to undo.
      if (seen++ == k) return base::Unexpected(base::NewError("injected failure"));
      return {};
    };
    auto r = ImportConfig(b_.Services(), All(), *parsed, &fail_at);
    if (r) {
      total = k;
      break;
    }
    EXPECT_EQ(r.error().Message(), "injected failure") << k;
    EXPECT_EQ(Snapshot({b_.state, b_.home}), before) << "failure at write " << k;
    EXPECT_EQ(b_.prefs->Snapshot(), prefs_before) << k;
  }
  // agents.json, the manifest, agents-env.json, the backup file, and the prompts, registry, two
  // template, credentials, relay services and providers files.
  EXPECT_EQ(total, 11u);

  // Back to b's own configuration, then a merge that cannot be saved: the preferences file is
  // replaced by a directory, so every file written must come back.
  ASSERT_TRUE(base::RemoveAll(b_.state));
  ASSERT_TRUE(base::RemoveAll(b_.home));
  for (const auto& [p, content] : before) {
    if (content == "<dir>") {
      ASSERT_TRUE(base::MkdirAll(p));
    } else {
      // The snapshot does not record the root directories, so a file directly under the state
      // directory needs its parent made here.
      ASSERT_TRUE(base::MkdirAll(paths::Dir(p)));
      ASSERT_TRUE(base::WriteFile(p, content, 0600));
    }
  }
  const std::string prefs_path = b_.state + "/preferences.json";
  ASSERT_TRUE(base::RemoveFile(prefs_path));
  // A file cannot be moved over a directory, and with something inside it the directory cannot be
  // removed as an empty one either. Saving the preferences therefore fails, whatever user runs the
  // test.
  ASSERT_TRUE(base::MkdirAll(prefs_path + "/in-the-way"));
  // Taken after the obstacle is in place, so the comparison at the end expects the obstacle to be
  // still there too.
  const auto blocked = Snapshot({b_.state, b_.home});
  auto r = b_.Import(archive, All());
  EXPECT_EQ(r.status, 400);
  // Only the file name is looked for, since the rest of the message depends on the system error.
  EXPECT_NE(testing::ErrorText(r.body).find("preferences.json"), std::string::npos)
      << testing::ErrorText(r.body);
  EXPECT_EQ(Snapshot({b_.state, b_.home}), blocked);
}

TEST_F(ConfigTransfer, ImportWritesUnderTheProviderRegistryLock) {
  Populate(a_);
  auto parsed = ConfigArchiveFromJson(base::json::Value(json::value(ExportAll())));
  ASSERT_TRUE(parsed);
  // Gets one entry per write, true if the lock was held at that moment.
  std::vector<bool> held;
  TransferWriteHooks probe{.before_write = [&](const std::string&) -> base::Status {
    // Another thread would have to wait for the registry: a provider created meanwhile cannot
    // be lost by the import's write of api-providers.json.
    bool free = false;
    // The probe needs a thread of its own: trying to lock a standard mutex that the calling thread
    // already owns is undefined. The join comes before free is read, so the answer is complete and
    // there is no race.
    std::thread([&] {
      free = providers::RegistryMutex().try_lock();
      // A lock that was obtained is given back at once, so the probe does not itself block the
      // rest of the import.
      if (free) providers::RegistryMutex().unlock();
    }).join();
    held.push_back(!free);
    return {};
  }};
  ASSERT_TRUE(ImportConfig(b_.Services(), {"providers", "api_keys", "prompts"}, *parsed, &probe));
  // Three categories but two writes: the providers and their keys go into the same file, and the
  // prompts into another. The lock is held for the prompts as well, so it spans the whole series
  // of writes.
  EXPECT_EQ(held, (std::vector<bool>{true, true}));
}

TEST_F(ConfigTransfer, SizeLimitsAtTheirEdges) {
  // The export request: 64 KiB with padding after the object passes, one byte more does not.
  std::string body = "{\"categories\": []}";
  // Spaces after the closing brace are valid JSON, so only the size changes. The body is exactly
  // at the limit here, and the next push_back takes it one byte over.
  body.resize(kExportRequestLimit, ' ');
  EXPECT_EQ(a_.http.Call("POST", "/api/config/export", body).status, 200);
  body.push_back(' ');
  auto over = a_.http.Call("POST", "/api/config/export", body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(testing::ErrorText(over.body), "invalid export request");

  // The import request.
  std::string big = "{\"archive\": null}";
  // One byte more than the limit, again made up of trailing spaces.
  big.resize(kImportRequestLimit + 1, ' ');
  auto too_big = a_.http.Call("POST", "/api/config/import", big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(testing::ErrorText(too_big.body), "invalid configuration archive (maximum 32 MB)");

  // Backup files in total.
  const std::string root = a_.state + "/agents-config";
  ASSERT_TRUE(base::MkdirAll(root + "/tool-big"));
  // The manifest is written by hand so that the sizes of the two copies can be chosen freely. The
  // files under the home that it names as sources do not exist, and the export does not need them.
  ASSERT_TRUE(base::WriteFile(root + "/manifest.json",
                              R"([{"id": "tool-big", "agent": "tool", "name": "big", "sources": [
                                   {"sourcePath": "~/a", "backupPath": "tool-big/a"},
                                   {"sourcePath": "~/b", "backupPath": "tool-big/b"}]}])"));
  ASSERT_TRUE(
      base::WriteFile(root + "/tool-big/a", std::string(kTransferBackupFilesLimit - 10, 'a')));
  ASSERT_TRUE(base::WriteFile(root + "/tool-big/b", std::string(10, 'b')));
  EXPECT_TRUE(ExportConfig(a_.Services(), {"agent_backups"}));
  ASSERT_TRUE(base::WriteFile(root + "/tool-big/b", std::string(11, 'b')));
  auto backups = ExportConfig(a_.Services(), {"agent_backups"});
  ASSERT_FALSE(backups);
  EXPECT_EQ(backups.error().Message(), "Agent configuration backups exceed archive size limit");

  // The running total of sections: one prompt whose section ("[\"...\"]") is exactly the limit
  // passes the gathering, but the archive around it does not; one byte more fails at once.
  const std::string prompts = a_.state + "/prompts.json";
  // The brackets and quotes take 4 bytes, so 4 + (limit - 4) gives a section of exactly the limit.
  // With limit - 3 further down it is one byte more.
  ASSERT_TRUE(base::WriteFile(prompts, "[\"" + std::string(kConfigArchiveLimit - 4, 'p') + "\"]"));
  EXPECT_TRUE(ExportConfig(a_.Services(), {"prompts"}));
  // The same content fails over HTTP, because the archive adds its format, version and section
  // name around the prompts.
  auto served = a_.Export({"prompts"});
  EXPECT_EQ(served.status, 400);
  EXPECT_EQ(testing::ErrorText(served.body), "configuration archive exceeds 32 MB");
  ASSERT_TRUE(base::WriteFile(prompts, "[\"" + std::string(kConfigArchiveLimit - 3, 'p') + "\"]"));
  auto gathered = ExportConfig(a_.Services(), {"prompts"});
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().Message(), "configuration archive exceeds 32 MB");
}

TEST_F(ConfigTransfer, StateDirectoryReachedThroughALink) {
  Populate(a_);
  json::object archive = ExportAll();
  // A link above the state directory is no concern.
  ASSERT_TRUE(base::MkdirAll(At("real-c")));
  ASSERT_EQ(::symlink(At("real-c").c_str(), At("c").c_str()), 0);
  // A third installation whose state and home are both reached through the link. It is local to
  // this test and is destroyed before the fixture's directory.
  Install c;
  c.Start(At("c/state"), At("c/home"));
  auto ok = c.Import(archive, {"prompts", "agent_backups"});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // Read by the real path, which shows that the file landed behind the link. The import writes the
  // list in compact form, so the space that Populate put after the comma is gone.
  EXPECT_EQ(*base::ReadFile(At("real-c/state/prompts.json")), R"(["first","second"])");

  // The state directory itself a link: nothing is written inside it, and its backups are not
  // read through it either.
  ASSERT_TRUE(base::MkdirAll(At("real-d")));
  ASSERT_EQ(::symlink(At("real-d").c_str(), At("d-state").c_str()), 0);
  Install d;
  d.Start(At("d-state"), At("d-home"));
  // Taken after Start, so anything the installation created for itself through the link is already
  // part of it and only the import could add a difference.
  const auto before = Snapshot({At("real-d")});
  auto refused = d.Import(archive, {"prompts"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(testing::ErrorText(refused.body), "configuration destination must not be a symlink");
  EXPECT_EQ(Snapshot({At("real-d")}), before);
  ASSERT_TRUE(base::MkdirAll(d.home + "/.tool"));
  ASSERT_TRUE(base::WriteFile(d.home + "/.tool/settings.json", "{}"));
  ASSERT_TRUE(base::WriteFile(d.state + "/agents.json",
                              R"({"agents": [{"name": "tool", "command": "tool-bin"}]})"));
  // Creating the backup works through the linked directory. That leaves a real backup to export,
  // so the refusal below comes from the link and not from missing data.
  ASSERT_TRUE(agentconfig::CreateAgentConfigBackup(
      *d.env, {.agent = "tool", .name = "w", .file_sources = {"~/.tool/settings.json"}}));
  auto exported = d.Export({"agent_backups"});
  EXPECT_EQ(exported.status, 400);
  EXPECT_EQ(testing::ErrorText(exported.body), "configuration destination must not be a symlink");
}

TEST_F(ConfigTransfer, SwitchChecksSourcePathsAgainAndListsItsTargets) {
  Populate(a_);
  json::object archive = ExportAll();
  ASSERT_EQ(b_.Import(archive, {"custom_agents", "agent_backups"}).status, 200);
  ASSERT_TRUE(base::MkdirAll(b_.home + "/.tool"));
  // b already has a file of its own where the switch would write. Its content differs from the
  // copy in the backup, and the switch has to ask before it replaces it.
  ASSERT_TRUE(base::WriteFile(b_.home + "/.tool/settings.json", "{\"mine\": true}"));
  auto ask = b_.http.Call("POST", "/api/agent-config/switch", R"({"id": "tool-w"})");
  ASSERT_EQ(ask.status, 200) << ask.raw;
  EXPECT_EQ(ask.body.at("needs_confirm"), true);
  // The target is named by its absolute path under b's home: the "~" from the archive has been
  // resolved for this installation.
  EXPECT_EQ(ask.body.at("targets"), (json::array{json::string(b_.home + "/.tool/settings.json")}));

  // The manifest changed after the import: a source outside home is refused at switch time.
  const std::string manifest = b_.state + "/agents-config/manifest.json";
  std::string text = *base::ReadFile(manifest);
  const std::string victim = At("victim");
  // Swaps the portable path for an absolute one outside b's home, straight in the stored manifest,
  // so the check made by the import is not involved.
  text = base::ReplaceAll(text, "~/.tool/settings.json", victim);
  ASSERT_TRUE(base::WriteFile(manifest, text));
  ASSERT_TRUE(base::WriteFile(victim, "keep"));
  auto sw = agentconfig::SwitchAgentConfig(*b_.env, "tool-w", true, {});
  ASSERT_FALSE(sw);
  // The message is the same as the one from the import. The victim's content, read next, shows
  // that the refusal came before anything was written.
  EXPECT_EQ(sw.error().Message(), "backup source path not allowed: " + victim);
  EXPECT_EQ(*base::ReadFile(victim), "keep");
}

}  // namespace
}  // namespace velnor::api
