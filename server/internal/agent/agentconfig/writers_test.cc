#include "server/internal/agent/agentconfig/writers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/agentconfig/codex_toml.h"
#include "server/internal/agent/agentconfig/testing/check.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::agent::agentconfig {
namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;

// The files that each writer owns, relative to the home directory.
const std::vector<std::pair<std::string, std::vector<std::string>>>& WriterFiles() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"codex", {".codex/config.toml"}},
      {"gemini", {".gemini/.env", ".gemini/settings.json"}},
      {"qwen", {".qwen/settings.json"}},
      {"kimi", {".kimi/config.toml"}},
      {"opencode", {".config/opencode/opencode.json"}},
      {"openclaw", {".openclaw/openclaw.json"}},
      {"omp", {".omp/agent/models.yml"}},
      {"pi", {".pi/agent/models.json", ".pi/agent/settings.json"}},
      {"hermes", {".hermes/config.yaml"}},
  };
  return files;
}

Provider Acme() {
  return Provider{.id = "p1",
                  .name = "Acme Proxy",
                  .base_url = "https://api.acme.example/v1/",
                  .api_key = "sk-\"q\"\\x",
                  .protocols = {"openai-compatible", "anthropic-compatible"},
                  .models = std::vector<std::string>{" m-small ", "", "m-large"}};
}

// What an independent reader says of a written file, by its kind.
std::string Problem(const std::string& path) {
  if (path.ends_with(".toml")) return testing::TomlProblem(path);
  if (path.ends_with(".yml") || path.ends_with(".yaml")) return testing::YAMLProblem(path);
  if (path.ends_with(".json")) return testing::JSONProblem(path);
  return "";
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("agentconfig-writers-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    home_ = dir_->path() + "/home";
    state_ = dir_->path() + "/state";
    ASSERT_TRUE(base::MkdirAll(home_));
    ASSERT_TRUE(base::MkdirAll(state_));
  }
  config::Environment Env(config::Environment::Vars vars = {}) const {
    return config::Environment(state_, home_, std::move(vars));
  }
  void CopyFixtureHome() { stdfs::copy("testdata/home_in", home_, stdfs::copy_options::recursive); }
  std::string Home(const std::string& rel) const { return home_ + "/" + rel; }
  // Writes in as ~/.codex/config.toml and applies Acme() to it: the file written, which tomllib
  // reads and a second application leaves as it is; "" (and a failure) otherwise.
  std::string ApplyCodexTo(const std::string& in) {
    const std::string path = Home(".codex/config.toml");
    if (!base::MkdirAll(Home(".codex")) || !base::WriteFile(path, in) ||
        !ApplyCodexAPIProvider(Env(), Acme())) {
      ADD_FAILURE() << "writing or applying over " << in;
      return "";
    }
    const std::string text = testutil::ContentOrError(path);
    if (const std::string problem = testing::TomlProblem(path); !problem.empty()) {
      ADD_FAILURE() << problem << "\n" << in << "\n->\n" << text;
      return "";
    }
    EXPECT_TRUE(ApplyCodexAPIProvider(Env(), Acme()));
    EXPECT_EQ(testutil::ContentOrError(path), text) << "a second application changed it";
    return text;
  }

  std::optional<base::TempDir> dir_;
  std::string home_, state_;
};

// Every writer over a home of hand-edited files (comments, CRLF, "#" in strings, quoted and
// dotted headers, a stale managed block, JSONC with a byte-order mark and trailing commas)
// gives the golden files, which the programs' own kinds of parser read. Set
// VELNOR_UPDATE_GOLDEN=1 to rewrite the golden files.
TEST_F(WritersTest, HandEditedFilesGiveTheGoldenFiles) {
  CopyFixtureHome();
  const bool update = std::getenv("VELNOR_UPDATE_GOLDEN") != nullptr;
  for (const auto& [agent, files] : WriterFiles()) {
    auto st = ApplyAgentAPIProvider(Env(), agent, nullptr, Acme());
    ASSERT_TRUE(st.has_value()) << agent << ": " << st.error().Message();
    for (const std::string& rel : files) {
      const std::string got = testutil::ContentOrError(Home(rel));
      const std::string golden = "testdata/home_out/" + rel;
      if (update) {
        ASSERT_TRUE(base::MkdirAll(stdfs::path(golden).parent_path().string()));
        ASSERT_TRUE(base::WriteFile(golden, got));
      }
      EXPECT_EQ(got, testutil::ContentOrError(golden)) << rel;
      EXPECT_EQ(Problem(Home(rel)), "") << rel;
    }
  }
  // dotenv, which the Gemini program reads .env with, gets the new variables and every other
  // line as before.
  if (testing::MissingDotenv().empty()) {
    auto env = base::json::Parse(testing::DotenvAsJSON(Home(".gemini/.env")));
    ASSERT_TRUE(env.has_value()) << testing::DotenvAsJSON(Home(".gemini/.env"));
    EXPECT_EQ(*env, (json::object{{"FOO", "bar"},
                                  {"GEMINI_API_KEY", Acme().api_key},
                                  {"GEMINI_MODEL", "m-small"},
                                  {"GOOGLE_GEMINI_BASE_URL", Acme().base_url},
                                  {"OTHER", "keep"}}));
  }
  // Applying the same provider again changes nothing.
  for (const auto& [agent, files] : WriterFiles()) {
    std::vector<std::string> before;
    for (const std::string& rel : files) before.push_back(testutil::ContentOrError(Home(rel)));
    ASSERT_TRUE(ApplyAgentAPIProvider(Env(), agent, nullptr, Acme()));
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(testutil::ContentOrError(Home(files[i])), before[i]) << files[i];
    }
  }
}

// An empty home: every writer makes its directories and a file of its own keys only, mode 0600,
// that its program's kind of parser reads; also for a provider with no models, awkward names
// and control characters in the key.
TEST_F(WritersTest, EmptyHomeGetsReadableFilesOfTheWritersKeys) {
  const Provider providers[] = {
      Acme(),
      Provider{.name = "we\"ird\x07 [name] #1",
               .base_url = "http://127.0.0.1:9",
               .api_key = "k\x0b\x1b"},
      Provider{.id = "only-id",
               .base_url = "https://g.example",
               .api_key = "k",
               .protocols = {"gemini-compatible"},
               .models = std::vector<std::string>{"gm"}},
  };
  for (const Provider& p : providers) {
    ASSERT_TRUE(base::RemoveAll(home_));
    ASSERT_TRUE(base::MkdirAll(home_));
    for (const auto& [agent, files] : WriterFiles()) {
      auto st = ApplyAgentAPIProvider(Env(), agent, nullptr, p);
      ASSERT_TRUE(st.has_value()) << agent << ": " << st.error().Message();
      for (const std::string& rel : files) {
        if (rel == ".pi/agent/settings.json" && Models(p).empty()) {
          EXPECT_FALSE(*base::Exists(Home(rel)));
          continue;
        }
        EXPECT_EQ(Problem(Home(rel)), "") << p.name << " " << rel << "\n"
                                          << testutil::ContentOrError(Home(rel));
        EXPECT_EQ(testutil::PermissionBits(Home(rel)), 0600u) << rel;
      }
    }
  }
  // The last provider: what the readers see.
  EXPECT_EQ(testing::TomlAsJSON(Home(".kimi/config.toml")),
            "{\"default_model\":\"only-id\",\"models\":{\"only-id\":{\"model\":\"gm\",\"provider\":"
            "\"only-id\"}},\"providers\":{\"only-id\":{\"api_key\":\"k\",\"base_url\":"
            "\"https://g.example/v1\",\"type\":\"openai_legacy\"}}}\n");
}

TEST_F(WritersTest, ProviderWithoutModelsLeavesDefaultsAlone) {
  CopyFixtureHome();
  Provider p = Acme();
  p.models.reset();
  for (const auto& [agent, files] : WriterFiles())
    ASSERT_TRUE(ApplyAgentAPIProvider(Env(), agent, nullptr, p));
  auto qwen = ReadJSONObject(Home(".qwen/settings.json"));
  EXPECT_EQ(qwen->at("model").at("name"), "");
  EXPECT_NE(testutil::ContentOrError(Home(".kimi/config.toml")).find("model = \"\"\n"),
            std::string::npos);
  EXPECT_EQ(ReadJSONObject(Home(".config/opencode/opencode.json"))->at("model"), "other/m1");
  auto claw = ReadJSONObject(Home(".openclaw/openclaw.json"));
  EXPECT_FALSE(claw->at("agents").at("defaults").as_object().contains("model"));
  EXPECT_EQ(ReadYAMLMap(Home(".omp/agent/models.yml"))->at("modelRoles").at("main"), "other/x");
  EXPECT_EQ(ReadJSONObject(Home(".pi/agent/settings.json"))->at("defaultProvider"), "keep");
  EXPECT_NE(testutil::ContentOrError(Home(".gemini/.env")).find("GEMINI_MODEL='gemini-old'\n"),
            std::string::npos);
  auto hermes = ReadYAMLMap(Home(".hermes/config.yaml"));
  EXPECT_FALSE(hermes->at("model").as_object().contains("default"));
}

TEST_F(WritersTest, UnreadableFileStopsTheWriterAndStaysAsItWas) {
  const std::string path = Home(".config/opencode/opencode.json");
  ASSERT_TRUE(base::MkdirAll(Home(".config/opencode")));
  ASSERT_TRUE(base::WriteFile(path, "{\"provider\": [unclosed"));
  auto st = ApplyOpenCodeAPIProvider(Env(), Acme());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("parse " + path + ": ")) << st.error().Message();
  EXPECT_EQ(testutil::ContentOrError(path), "{\"provider\": [unclosed");
  const std::string yml = Home(".omp/agent/models.yml");
  ASSERT_TRUE(base::MkdirAll(Home(".omp/agent")));
  ASSERT_TRUE(base::WriteFile(yml, "- a list\n"));
  EXPECT_FALSE(ApplyOMPAPIProvider(Env(), Acme()).has_value());
  EXPECT_EQ(testutil::ContentOrError(yml), "- a list\n");
}

// The value at a JSON pointer of what the file's own kind of parser reads; "!" and the parser's
// complaint when it does not read it.
std::string ParsedAt(const std::string& path, std::string_view pointer) {
  const std::string text = testing::ParsedAsJSON(path);
  auto v = base::json::Parse(text);
  if (!v) return "!" + text;
  boost::system::error_code ec;
  const json::value* at = v->find_pointer(pointer, ec);
  return at == nullptr ? "!missing " + std::string(pointer) : base::json::Write(*at);
}

// The anthropic-compatible branch of every writer that has one: each file gets its program's
// Anthropic form of the base URL and its Anthropic API style, as its parser reads them.
TEST_F(WritersTest, AnthropicProviderGetsEachWritersAnthropicForm) {
  Provider p = Acme();
  p.active_protocol = "anthropic-compatible";
  ASSERT_TRUE(base::WriteFile(state_ + "/agents.json",
                              R"({"agents": [{"name": "copilot", "command": "copilot"}]})"));
  struct Case {
    const char* agent;
    const char* file;
    const char* pointer;
    const char* want;
  } cases[] = {
      {"qwen", ".qwen/settings.json", "/env/ANTHROPIC_API_KEY", R"("sk-\"q\"\\x")"},
      {"qwen", ".qwen/settings.json", "/modelProviders/anthropic/protocol", R"("anthropic")"},
      {"qwen", ".qwen/settings.json", "/modelProviders/anthropic/models/0",
       R"({"baseUrl":"https://api.acme.example","envKey":"ANTHROPIC_API_KEY","id":"m-small","name":"m-small"})"},
      {"kimi", ".kimi/config.toml", "/providers/Acme Proxy",
       R"({"api_key":"sk-\"q\"\\x","base_url":"https://api.acme.example","type":"anthropic"})"},
      {"opencode", ".config/opencode/opencode.json", "/provider/Acme Proxy/npm",
       R"("@ai-sdk/anthropic")"},
      {"opencode", ".config/opencode/opencode.json", "/provider/Acme Proxy/options/baseURL",
       R"("https://api.acme.example")"},
      {"openclaw", ".openclaw/openclaw.json", "/models/providers/Acme Proxy/api",
       R"("anthropic-messages")"},
      {"openclaw", ".openclaw/openclaw.json", "/models/providers/Acme Proxy/baseUrl",
       R"("https://api.acme.example")"},
      {"omp", ".omp/agent/models.yml", "/providers/Acme Proxy/api", R"("anthropic-messages")"},
      {"omp", ".omp/agent/models.yml", "/providers/Acme Proxy/authHeader", "false"},
      {"omp", ".omp/agent/models.yml", "/providers/Acme Proxy/baseUrl",
       R"("https://api.acme.example")"},
      {"pi", ".pi/agent/models.json", "/providers/Acme Proxy/api", R"("anthropic-messages")"},
      {"pi", ".pi/agent/models.json", "/providers/Acme Proxy/baseUrl",
       R"("https://api.acme.example")"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ApplyAgentAPIProvider(Env(), c.agent, nullptr, p)) << c.agent;
    EXPECT_EQ(ParsedAt(Home(c.file), c.pointer), c.want) << c.agent << " " << c.pointer;
  }
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "copilot", nullptr, p));
  auto cfg = LoadConfig(Env(), "");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->GetAgent("copilot")->env.at("COPILOT_PROVIDER_TYPE"), "anthropic");
}

// A file that receives the key loses the group's and others' bits (the owner's stay); a file
// that only holds settings keeps its mode; a linked file stays a link.
TEST_F(WritersTest, FilesThatHoldTheKeyAreTheOwnersAlone) {
  for (const auto& [agent, files] : WriterFiles()) {
    for (const std::string& rel : files) {
      ASSERT_TRUE(base::MkdirAll(stdfs::path(Home(rel)).parent_path().string()));
      ASSERT_TRUE(base::WriteFile(Home(rel), rel.ends_with(".env") ? "A=1\n" : ""));
      ASSERT_TRUE(base::Chmod(Home(rel), 0754));
    }
  }
  ASSERT_TRUE(base::Chmod(Home(".qwen/settings.json"), 0644));
  const std::string real = dir_->path() + "/dotfiles-models.yml";
  ASSERT_TRUE(base::WriteFile(real, "keep: 1\n"));
  ASSERT_TRUE(base::Chmod(real, 0664));
  ASSERT_TRUE(base::RemoveFile(Home(".omp/agent/models.yml")));
  ASSERT_EQ(::symlink(real.c_str(), Home(".omp/agent/models.yml").c_str()), 0);
  for (const auto& [agent, files] : WriterFiles()) {
    ASSERT_TRUE(ApplyAgentAPIProvider(Env(), agent, nullptr, Acme())) << agent;
  }
  for (const auto& [agent, files] : WriterFiles()) {
    for (const std::string& rel : files) {
      const bool settings = rel == ".gemini/settings.json" || rel == ".pi/agent/settings.json";
      const unsigned want = settings ? 0754u : rel == ".qwen/settings.json" ? 0600u : 0700u;
      if (rel == ".omp/agent/models.yml") continue;
      EXPECT_EQ(testutil::PermissionBits(Home(rel)), want) << rel;
    }
  }
  EXPECT_TRUE(base::Lstat(Home(".omp/agent/models.yml"))->is_symlink);
  EXPECT_EQ(testutil::PermissionBits(real), 0600u);
  EXPECT_EQ(ParsedAt(real, "/keep"), "1");
}

// Other providers' definitions in config.toml, inline or dotted, at the top level or in a
// [model_providers] table, stay as Codex read them; the provider's own old definitions go in
// every form TOML has for them (so the file always reads), and so do only the top-level keys
// that are the writer's (not ones that merely begin alike).
TEST_F(WritersTest, CodexKeepsOtherProvidersInEveryForm) {
  const std::string other = R"({"base_url":"http://o","name":"o"})";
  const std::string ours =
      R"({"base_url":"https://api.acme.example/v1","experimental_bearer_token":"sk-\"q\"\\x","name":"Acme Proxy","wire_api":"responses"})";
  const std::string inputs[] = {
      "model_providers = { other = { name = \"o\", base_url = \"http://o\" }, \"Acme Proxy\" = "
      "{ name = \"stale\" } } # inline\nmodel_provider_note = \"x\"\nbase_url_extra = 1\n"
      "[tui]\nx = 1\n",
      "model_providers.other.name = \"o\"\nmodel_providers.other.base_url = \"http://o\"\n"
      "model_providers.\"Acme Proxy\".name = \"stale\"\nmodel_provider_note = \"x\"\n"
      "base_url_extra = 1\n",
      "model_provider_note = \"x\"\nbase_url_extra = 1\n[model_providers]\n"
      "other = { name = \"o\", base_url = \"http://o\" }\n\"Acme Proxy\" = { name = \"stale\" }\n"
      "\"Acme Proxy\".wire_api = \"chat\"\n",
      // The provider's own key as a two-part dotted key with an inline table.
      "model_providers.\"Acme Proxy\" = { name = \"stale\" }\nmodel_provider_note = \"x\"\n"
      "model_providers.other = { name = \"o\", base_url = \"http://o\" }\nbase_url_extra = 1\n",
      // ... and in quoted spellings, the table part quoted too.
      "\"model_providers\" . 'Acme Proxy' = { name = \"stale\" }\nmodel_provider_note = \"x\"\n"
      "base_url_extra = 1\n[model_providers.other]\nname = \"o\"\nbase_url = \"http://o\"\n",
      // Its table under headers spelt with quotes and spaces, and an array of tables of it.
      "model_provider_note = \"x\"\nbase_url_extra = 1\n[ \"model_providers\" . \"Acme Proxy\" ]\n"
      "name = \"stale\"\n['model_providers'.other]\nname = \"o\"\nbase_url = \"http://o\"\n",
      "model_provider_note = \"x\"\nbase_url_extra = 1\n[[model_providers.\"Acme Proxy\"]]\n"
      "name = \"stale\"\n[model_providers.other]\nname = \"o\"\nbase_url = \"http://o\"\n",
      // An inline member of a dotted key, and a [model_providers] table spelt with spaces.
      "model_providers = { other = { name = \"o\", base_url = \"http://o\" }, \"Acme Proxy\".name "
      "= \"stale\" }\nmodel_provider_note = \"x\"\nbase_url_extra = 1\n",
      "model_provider_note = \"x\"\nbase_url_extra = 1\n[ \"model_providers\" ]\n"
      "other = { name = \"o\", base_url = \"http://o\" }\n'Acme Proxy'.name = \"stale\"\n",
  };
  const std::string path = Home(".codex/config.toml");
  for (const std::string& in : inputs) {
    const std::string text = ApplyCodexTo(in);
    if (text.empty()) continue;
    EXPECT_EQ(ParsedAt(path, "/model_providers/other"), other) << text;
    EXPECT_EQ(ParsedAt(path, "/model_providers/Acme Proxy"), ours) << text;
    EXPECT_EQ(ParsedAt(path, "/model_provider"), "\"Acme Proxy\"") << text;
    EXPECT_EQ(ParsedAt(path, "/model_provider_note"), "\"x\"") << text;
    EXPECT_EQ(ParsedAt(path, "/base_url_extra"), "1") << text;
  }
  EXPECT_EQ(TomlDottedKey(" a . \"b.c\" .'d' "), (std::vector<std::string>{"a", "b.c", "d"}));
  EXPECT_TRUE(TomlDottedKey("a b").empty());
}

// The user's sub-tables of the provider's own key stay, whether under headers of their own or
// in dotted keys (at the top, in [model_providers], in the provider's table; values over several
// lines too); a dotted one goes into the provider's new table, with which it would clash where
// it stood.
TEST_F(WritersTest, CodexKeepsTheProvidersSubTablesInEveryForm) {
  const std::string ours =
      R"({"base_url":"https://api.acme.example/v1","experimental_bearer_token":"sk-\"q\"\\x",)"
      R"("headers":{"X-Team":"t"},"name":"Acme Proxy","sub":{"n":[1,2]},"wire_api":"responses"})";
  const std::string inputs[] = {
      "[model_providers.\"Acme Proxy\".headers]\nX-Team = \"t\"\n"
      "[model_providers.\"Acme Proxy\".sub]\nn = [\n  1,\n  2,\n]\n",
      "model_providers.\"Acme Proxy\".headers.X-Team = \"t\"\n"
      "model_providers.'Acme Proxy'.sub.n = [\n  1,\n  2,\n]\n[tui]\nx = 1\n",
      "[model_providers]\n\"Acme Proxy\".headers.X-Team = \"t\"\n"
      "\"Acme Proxy\" . sub.n = [\n  1,\n  2,\n]\n",
      "[model_providers.\"Acme Proxy\"]\nname = \"stale\"\nheaders.X-Team = \"t\" # team\n"
      "sub . n = [\n  1,\n  2,\n]\nenv_key = \"GONE\"\n",
      // Both forms in one file; the writer's own keys as sub-tables are not the user's.
      "model_providers.\"Acme Proxy\".headers.X-Team = \"t\"\n"
      "model_providers.\"Acme Proxy\".name.x = 1\n"
      "[model_providers.\"Acme Proxy\".sub]\nn = [1, 2]\n",
  };
  const std::string path = Home(".codex/config.toml");
  for (const std::string& in : inputs) {
    const std::string text = ApplyCodexTo(in);
    if (text.empty()) continue;
    EXPECT_EQ(ParsedAt(path, "/model_providers/Acme Proxy"), ours) << in << "\n->\n" << text;
    EXPECT_EQ(ParsedAt(path, "/model_provider"), "\"Acme Proxy\"") << text;
  }
}

// The Codex program reads CODEX_HOME when it is set: the writer writes there, not ~/.codex.
TEST_F(WritersTest, CodexWriterHonoursCodexHome) {
  const std::string codex_home = dir_->path() + "/codex-home";
  ASSERT_TRUE(ApplyAgentAPIProvider(Env({{"CODEX_HOME", " " + codex_home + " "}}), "Codex", nullptr,
                                    Acme()));
  EXPECT_EQ(CodexModelProviderFromConfig(testutil::ContentOrError(codex_home + "/config.toml")),
            "Acme Proxy");
  EXPECT_FALSE(*base::Exists(Home(".codex/config.toml")));
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "codex", nullptr, Acme()));
  EXPECT_TRUE(*base::Exists(Home(".codex/config.toml")));
}

// The start-up's sweep of temporaries goes by this list: every file a writer writes is on it, in
// the home and in CODEX_HOME alike.
TEST_F(WritersTest, ProviderConfigFilesNameEveryFileTheWritersWrite) {
  const std::string codex_home = dir_->path() + "/codex-home";
  for (const config::Environment& env : {Env(), Env({{"CODEX_HOME", codex_home}})}) {
    ASSERT_TRUE(base::RemoveAll(home_));
    ASSERT_TRUE(base::RemoveAll(codex_home));
    ASSERT_TRUE(base::MkdirAll(home_));
    for (const auto& [agent, files] : WriterFiles()) {
      ASSERT_TRUE(ApplyAgentAPIProvider(env, agent, nullptr, Acme())) << agent;
    }
    std::set<std::string> written;
    for (const std::string& top : {home_, codex_home}) {
      if (!stdfs::exists(top)) continue;
      for (const auto& e : stdfs::recursive_directory_iterator(top)) {
        if (e.is_regular_file()) written.insert(e.path().string());
      }
    }
    const std::vector<std::string> listed = ProviderConfigFiles(env);
    EXPECT_EQ(written, std::set<std::string>(listed.begin(), listed.end()));
  }
}

TEST(CodexMergeTest, EditsOnlyTheProviderEntryAndTopLevelKeys) {
  Provider p = Acme();
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "",
       "model_provider = \"Acme Proxy\"\n\n[model_providers.\"Acme Proxy\"]\nname = \"Acme "
       "Proxy\"\nbase_url = \"https://api.acme.example/v1\"\nwire_api = "
       "\"responses\"\nexperimental_bearer_token = \"sk-\\\"q\\\"\\\\x\"\n"},
      {"model without spaces, offered", "model=\"m-large\"\n",
       "model = \"m-large\"\nmodel_provider = \"Acme Proxy\"\n\n[model_providers.\"Acme Proxy\"]\n"
       "name = \"Acme Proxy\"\nbase_url = \"https://api.acme.example/v1\"\nwire_api = "
       "\"responses\"\nexperimental_bearer_token = \"sk-\\\"q\\\"\\\\x\"\n"},
      {"model not offered", "model = \"gpt-5\"\nx = 1\n",
       "x = 1\nmodel_provider = \"Acme Proxy\"\n\n[model_providers.\"Acme Proxy\"]\nname = \"Acme "
       "Proxy\"\nbase_url = \"https://api.acme.example/v1\"\nwire_api = "
       "\"responses\"\nexperimental_bearer_token = \"sk-\\\"q\\\"\\\\x\"\n"},
      {"key in force, literal header",
       "model_provider = 'corp'\n\n['model_providers'.'corp']\nname = "
       "\"c\"\n[model_providers.'corp']\nold = 1\n\n[other]\nbase_url = \"keep\"\n",
       "name = \"c\""},
  };
  for (const auto& c : cases) {
    const std::string got = MergeCodexAPIProviderConfig(c.in, p);
    if (std::string_view(c.name) == "key in force, literal header") {
      // Both headers name the provider's table, its first part quoted or not, and both go;
      // [other] keeps its base_url.
      EXPECT_EQ(got.find(c.want), std::string::npos) << got;
      EXPECT_EQ(got.find("['model_providers'.'corp']"), std::string::npos) << got;
      EXPECT_EQ(got.find("old = 1"), std::string::npos) << got;
      EXPECT_NE(got.find("[other]\nbase_url = \"keep\""), std::string::npos) << got;
      EXPECT_TRUE(
          got.ends_with("[model_providers.corp]\nname = \"Acme Proxy\"\nbase_url = "
                        "\"https://api.acme.example/v1\"\nwire_api = \"responses\"\n"
                        "experimental_bearer_token = \"sk-\\\"q\\\"\\\\x\"\n"))
          << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Line functions.
  EXPECT_EQ(TomlLineWithoutComment("a = \"x # y\" # c"), "a = \"x # y\" ");
  EXPECT_EQ(TomlLineWithoutComment("a = 'x \\' # c"), "a = 'x \\' ");
  EXPECT_EQ(TomlStringValue(" \"https://h/v1#frag\" # c"), "https://h/v1#frag");
  EXPECT_EQ(TomlStringValue("'lit'"), "lit");
  EXPECT_EQ(TomlStringValue("bare"), "bare");
  EXPECT_EQ(CodexModelProviderTableKey("[model_providers.\"a b\"] # x"), "a b");
  EXPECT_EQ(CodexModelProviderTableKey("[model_providers.a.sub]"), std::nullopt);
  EXPECT_EQ(CodexModelProviderTableKey("[[model_providers.a]]"), std::nullopt);
  EXPECT_EQ(CodexModelProviderTableKey("[ model_providers . a ]"), "a");
  EXPECT_EQ(CodexModelProviderTableKey("[\"model_providers\".'a.b']"), "a.b");
}

// A provider table whose name or key holds characters TOML basic strings must escape is
// still read back whole by a TOML parser.
TEST_F(WritersTest, CodexFileWithAwkwardTextsStaysValidToml) {
  Provider p{.name = "a\"b\\c\x07\x0b\x7f d", .base_url = "http://127.0.0.1:1", .api_key = "k\x01"};
  ASSERT_TRUE(ApplyCodexAPIProvider(Env(), p));
  const std::string path = Home(".codex/config.toml");
  ASSERT_EQ(testing::TomlProblem(path), "") << testutil::ContentOrError(path);
  EXPECT_EQ(CodexModelProviderFromConfig(testutil::ContentOrError(path)), base::Trimmed(p.name));
  // A second provider files under the same key and replaces the table.
  Provider q = Acme();
  ASSERT_TRUE(ApplyCodexAPIProvider(Env(), q));
  ASSERT_EQ(testing::TomlProblem(path), "") << testutil::ContentOrError(path);
  EXPECT_EQ(
      testing::TomlAsJSON(path),
      "{\"model_provider\":\"a\\\"b\\\\c\\u0007\\u000b\\u007f d\",\"model_providers\":{"
      "\"a\\\"b\\\\c\\u0007\\u000b\\u007f d\":{\"base_url\":\"https://api.acme.example/v1\","
      "\"experimental_bearer_token\":\"sk-\\\"q\\\"\\\\x\",\"name\":\"Acme Proxy\",\"wire_api\":"
      "\"responses\"}}}\n");
}

// Kimi reads default_model at the top level: the block stands where its keys belong, and the
// file never holds a key or table twice, with or without an earlier block.
TEST_F(WritersTest, KimiBlockKeepsTheFileValidAndItsKeysWhereKimiReadsThem) {
  const std::string path = Home(".kimi/config.toml");
  ASSERT_TRUE(base::MkdirAll(Home(".kimi")));
  const std::string want_block =
      "\"default_model\":\"Acme Proxy\",\"models\":{\"Acme Proxy\":{\"model\":\"m-small\","
      "\"provider\":\"Acme Proxy\"}},\"providers\":{\"Acme "
      "Proxy\":{\"api_key\":\"sk-\\\"q\\\"\\\\x\","
      "\"base_url\":\"https://api.acme.example/v1\",\"type\":\"openai_legacy\"}}";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // tomllib's reading, as JSON
  } cases[] = {
      {"top-level default_model only", "default_model = \"kimi-k2\"\r\n", "{" + want_block + "}\n"},
      {"table after the top level", "# mine\r\n[loop_control]\r\nmax_steps = 3\r\n",
       "{\"default_model\":\"Acme Proxy\",\"loop_control\":{\"max_steps\":3}," +
           want_block.substr(want_block.find("\"models\"")) + "}\n"},
      {"block in the middle, own table outside",
       "a = 1\n# BEGIN VELNOR API PROVIDER\ndefault_model = \"old\"\n# END VELNOR API PROVIDER\n"
       "[providers.\"Acme Proxy\"]\ntype = \"stale\"\n[z]\nk = 'v'\n",
       "{\"a\":1," + want_block + ",\"z\":{\"k\":\"v\"}}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.in));
    ASSERT_TRUE(ApplyKimiAPIProvider(Env(), Acme()));
    const std::string once = testutil::ContentOrError(path);
    EXPECT_EQ(testing::TomlAsJSON(path), c.want) << c.name << "\n" << once;
    ASSERT_TRUE(ApplyKimiAPIProvider(Env(), Acme()));
    EXPECT_EQ(testutil::ContentOrError(path), once) << c.name;
  }
}

class AgentEnvWriterTest : public WritersTest {
 protected:
  void WriteAgents(const std::string& doc) {
    ASSERT_TRUE(base::WriteFile(state_ + "/agents.json", doc));
  }
  EnvMap EnvOf(const std::string& name) {
    auto cfg = LoadConfig(Env(), "");
    EXPECT_TRUE(cfg.has_value());
    auto def = cfg->GetAgent(name);
    return def ? def->env : EnvMap{{"missing", "agent"}};
  }
};

TEST_F(AgentEnvWriterTest, EnvironmentPathsWriteTheAgentsFile) {
  WriteAgents(R"({"agents": [
    {"name": "claude", "command": "claude", "env": {"ANTHROPIC_API_KEY": "old", "KEEP": "1"},
     "configBackup": {"envKeys": ["ANTHROPIC_API_KEY"]}},
    {"name": "copilot", "command": "copilot", "env": {"COPILOT_MODEL": "stale"}},
    {"name": "Other", "command": "other"}]})");
  Pool pool(*LoadConfig(Env(), ""), Runtimes{});
  Targets targets{.pool = &pool};
  Provider p = Acme();
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "claude-code", &targets, p).has_value() == false);
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "claude", &targets, p));
  const EnvMap claude{
      {"ANTHROPIC_AUTH_TOKEN", p.api_key}, {"ANTHROPIC_BASE_URL", p.base_url}, {"KEEP", "1"}};
  EXPECT_EQ(EnvOf("claude"), claude);
  EXPECT_EQ(pool.Config().GetAgent("claude")->env, claude);

  p.models.reset();
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "copilot", &targets, p));
  EXPECT_EQ(EnvOf("copilot"), (EnvMap{{"COPILOT_PROVIDER_API_KEY", p.api_key},
                                      {"COPILOT_PROVIDER_BASE_URL", p.base_url},
                                      {"COPILOT_PROVIDER_TYPE", "openai"}}));

  // Any other agent: OpenAI variables, by its exact name.
  auto wrong_case = ApplyAgentAPIProvider(Env(), "other", &targets, p);
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().Message(), "agent not configured: other");
  ASSERT_TRUE(ApplyAgentAPIProvider(Env(), "Other", &targets, p));
  EXPECT_EQ(EnvOf("Other"),
            (EnvMap{{"OPENAI_API_KEY", p.api_key}, {"OPENAI_BASE_URL", p.base_url}}));
  EXPECT_EQ(testutil::PermissionBits(state_ + "/agents.json"), 0600u);
  EXPECT_EQ(testing::JSONProblem(state_ + "/agents.json"), "");
}

// Rewrites of agents.json from several requests at once keep every change: each one reads,
// changes and writes the file under the one lock of the configuration files.
TEST_F(AgentEnvWriterTest, ConcurrentEnvironmentWritesLoseNothing) {
  WriteAgents(R"({"agents": [{"name": "Other", "command": "other"}]})");
  constexpr int kThreads = 4, kWrites = 10;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(WriteAgentEnvConfig(Env(), "Other", {{key, "v"}}, false).has_value());
      }
    });
  }
  writers.clear();
  EXPECT_EQ(EnvOf("Other").size(), static_cast<size_t>(kThreads * kWrites));
}

}  // namespace
}  // namespace velnor::agent::agentconfig
