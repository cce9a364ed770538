// A configuration import cut by kill -9 at random moments, with the real velnor executable: every
// restart finds the files of the import all as they were before it or all as the archive has
// them, never a mix, and no staging files left behind. Either outcome passes, so the check does
// not depend on when the kill landed.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/platform/process.h"
#include "server/app/internal/service_test_support.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::app {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// The categories whose files the import replaces, the preferences merge included.
const std::vector<std::string> kCategories = {"prompts",       "providers",     "api_keys",
                                              "custom_agents", "agent_backups", "behavior"};
// The files those categories write, relative to the state directory.
const std::vector<std::string> kFiles = {
    "prompts.json",     "api-providers.json",          "agents.json",
    "preferences.json", "agents-config/manifest.json", "agents-config/tool-w/001-s.json",
    "agents-env.json"};

class ConfigImportKill : public testing::ServiceProcessTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceProcessTest::SetUp());
    ASSERT_TRUE(base::MkdirAll(home_ + "/.tool"));
    ASSERT_TRUE(base::MkdirAll(state_ + "/agents-config/tool-w"));
  }

  // One configuration, told apart by its tag in every file.
  void WriteConfiguration(const std::string& tag, int hours) {
    auto put = [&](const std::string& rel, const std::string& text) {
      ASSERT_TRUE(base::WriteFile(paths::Join({state_, rel}), text));
    };
    put("prompts.json", "[\"prompt " + tag + "\"]");
    put("api-providers.json",
        R"([{"id": "api-)" + tag + R"(", "name": ")" + tag + R"(", "baseUrl": "https://)" + tag +
            R"(.example", "apiKey": "sk-)" + tag +
            R"(", "protocols": ["openai-compatible"], "modelFamilies": null, "models": null,
            "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}])");
    put("agents.json", R"({"agents": [{"name": "tool", "command": "tool-)" + tag + R"("}]})");
    put("preferences.json",
        R"({"idle_session_resource_release_hours": )" + std::to_string(hours) + "}");
    put("agents-config/manifest.json",
        R"([{"id": "tool-w", "agent": "tool", "name": "w", "createdAt": "2026-01-01T00:00:00Z",
            "updatedAt": "2026-01-0)" +
            std::to_string(hours) + R"(T00:00:00Z", "sources": [{"sourcePath": "~/.tool/s.json",
            "backupPath": "tool-w/001-s.json"}], "envKeys": ["MODE"]}])");
    put("agents-config/tool-w/001-s.json", "{\"copy\": \"" + tag + "\"}");
    put("agents-env.json", R"({"tool-w": ["MODE=)" + tag + R"("]})");
  }

  base::Result<net::ClientResponse> Post(const std::string& path, const std::string& body,
                                         const std::string& method = "POST") {
    return Do(method, path, body);
  }
  std::string ImportBody(const json::value& archive) {
    return base::json::Write(
        json::object{{"archive", archive}, {"categories", base::json::StringArray(kCategories)}});
  }
  json::value Export() {
    auto r =
        Post("/api/config/export",
             base::json::Write(json::object{{"categories", base::json::StringArray(kCategories)}}));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    return r ? base::json::Parse(r->body).value_or(json::value()) : json::value();
  }

  // Two archives, exported by the service from two configurations; the service left running
  // with the second.
  void ExportTwoArchives(json::value* a, json::value* b) {
    WriteConfiguration("a", 3);
    Start();
    *a = Export();
    Kill();
    WriteConfiguration("b", 5);
    Start();
    *b = Export();
    ASSERT_TRUE(a->is_object() && b->is_object());
  }

  using Files = std::map<std::string, std::string>;
  static std::string Describe(const Files& files) {
    std::string out;
    for (const auto& [rel, text] : files) out += rel + ": " + text + "\n";
    return out;
  }
  Files Snapshot() {
    Files out;
    for (const std::string& rel : kFiles) {
      out[rel] = base::ReadFile(paths::Join({state_, rel})).value_or("<missing>");
    }
    return out;
  }
  // Names the import's writer leaves only while an import runs (the temporary siblings of
  // atomic writes are the file library's to clear).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const std::string& dir :
         {state_, state_ + "/agents-config", state_ + "/agents-config/tool-w"}) {
      auto entries = base::ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (e.name.starts_with(".velnor-import-")) {
          out.push_back(dir + "/" + e.name);
        }
      }
    }
    return out;
  }
};

// The last node list each write acknowledged, and the service's list after each restart.
int NodeMark(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return -1;
  const auto* nodes = v->as_object().if_contains("nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->as_array().empty()) return -1;
  const auto& url = nodes->as_array()[0].as_object().at("url").as_string();
  return std::atoi(std::string(url).substr(std::string("https://node").size()).c_str());
}

// Preference writes beside the imports, each acknowledged before the next: a kill that lands
// while an import runs leaves every acknowledged write in place after the restart (the import's
// journal puts back the old preferences only with what the writes made of them).
TEST_F(ConfigImportKill, PreferenceWritesBesideTheImportsSurviveEveryKill) {
  json::value archive_a, archive_b;
  ASSERT_NO_FATAL_FAILURE(ExportTwoArchives(&archive_a, &archive_b));
  const std::string bodies[] = {ImportBody(archive_a), ImportBody(archive_b)};

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(20, 200);
  constexpr int kKills = 16;
  int mark = 0, writes = 0, imports_in_all = 0;
  for (int i = 0; i < kKills; ++i) {
    std::atomic<bool> stop{false};
    std::atomic<int> imports{0}, acked{mark};
    std::jthread importer([&] {
      for (int n = 0; !stop; ++n) {
        auto r = Post("/api/config/import", bodies[n % 2]);
        if (!r) break;
        ++imports;
      }
    });
    std::jthread writer([&, base = mark] {
      for (int next = base + 1; !stop; ++next) {
        auto r = Post(
            "/api/nodes",
            base::json::Write(json::object{
                {"nodes", json::array{json::object{{"id", "n"},
                                                   {"name", "node"},
                                                   {"url", "https://node" + std::to_string(next)},
                                                   {"createdAt", "2026-01-01T00:00:00Z"}}}}}),
            "PUT");
        if (!r) break;
        EXPECT_EQ(r->status, 200) << r->body;
        if (r->status != 200) break;
        acked = next;
      }
    });
    // Imports and writes under way, then the kill at a moment of chance.
    ASSERT_TRUE(testutil::Eventually([&] { return imports >= 1 && acked > mark; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    Kill();
    stop = true;
    importer.join();
    writer.join();
    imports_in_all += imports;
    writes += acked - mark;
    Start();
    auto r = Post("/api/nodes", "", "GET");
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_GE(NodeMark(r->body), acked.load())
        << "kill " << i << " (seed " << seed << ") lost acknowledged preference writes:\n"
        << r->body << "\nlog:\n"
        << Log();
    mark = std::max(mark, NodeMark(r->body));
  }
  std::printf("kill -9 beside imports and preference writes: %d kills, %d imports, %d writes\n",
              kKills, imports_in_all, writes);
}

TEST_F(ConfigImportKill, EveryRestartFindsTheOldOrTheNewConfigurationWhole) {
  json::value archive_a, archive_b;
  ASSERT_NO_FATAL_FAILURE(ExportTwoArchives(&archive_a, &archive_b));

  // Each archive imported whole gives its files; the time of one import sets the kill window.
  auto timed_import = [&](const json::value& archive) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Post("/api/config/import", ImportBody(archive));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    return std::chrono::steady_clock::now() - t0;
  };
  auto window = timed_import(archive_a);
  const Files files_a = Snapshot();
  window = std::max(window, timed_import(archive_b));
  const Files files_b = Snapshot();
  ASSERT_NE(files_a, files_b);
  for (const auto& [rel, text] : files_a) ASSERT_NE(text, "<missing>") << rel;

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  const int64_t window_us = std::max<int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(window).count());
  std::uniform_int_distribution<int64_t> delay_us(0, 2 * window_us);
  constexpr int kKills = 40;
  Files before = files_b;
  int olds = 0, news = 0;
  for (int i = 0; i < kKills; ++i) {
    const bool to_a = i % 2 == 0;
    const std::string body = ImportBody(to_a ? archive_a : archive_b);
    std::jthread client([&] { (void)Post("/api/config/import", body); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    Kill();
    client.join();
    Start();
    const Files after = Snapshot();
    const Files& wanted = to_a ? files_a : files_b;
    ASSERT_TRUE(after == before || after == wanted)
        << "kill " << i << " (seed " << seed << ") left a mix:\n"
        << Describe(after) << "\nlog:\n"
        << Log();
    EXPECT_TRUE(Leftovers().empty()) << "kill " << i << ": " << Leftovers().front();
    (after == wanted && after != before ? news : olds) += 1;
    before = after;
  }
  const std::string log = Log();
  size_t recovered = 0;
  for (size_t at = log.find("import.recover state=applying"); at != std::string::npos;
       at = log.find("import.recover state=applying", at + 1)) {
    ++recovered;
  }
  std::printf(
      "kill -9 during imports: %d restarts found the new files, %d the old, %zu put back "
      "an import cut in the middle (seed %u, window %lld us)\n",
      news, olds, recovered, seed, static_cast<long long>(window_us));
}

}  // namespace
}  // namespace velnor::app
