/*
 * Exercises the provider registry against real files in a temporary directory of each test's own,
 * with a scripted fake model API answering the probes that creation makes. Tests seed the file
 * either as raw text or through the writer, then compare its exact text or the list read back.
 * SetUp only works out the paths: the state directory appears when a test or the registry first
 * writes to it. The last test runs several writers at once to show that their changes are
 * serialised.
 */
#include "server/internal/agent/providers/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/providers/probe.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"

namespace velnor::agent::providers {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeModelAPI;

class ProviderRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-providers-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    state_ = base::paths::Join({tmp_->path(), "state"});
    env_.emplace(state_, base::paths::Join({tmp_->path(), "home"}));
    path_ = base::paths::Join({state_, "api-providers.json"});
  }
  // Puts raw text in the file's place without going through the encoder, so that tests can feed
  // forms the writer does not produce. A failed assertion in here ends only this helper; the
  // calling test goes on.
  void File(std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(state_));
    ASSERT_TRUE(base::WriteFile(path_, text));
  }
  std::string Text() { return base::ReadFile(path_).value_or("<none>"); }
  // The fake answering the OpenAI style with these ids.
  void OpenAIOnly(FakeModelAPI& api, const Strings& ids) {
    // Builds the reply body, for example {"data":[{"id":"gpt-4o"}]}, and splices it into the
    // script as the answer to GET /v1/models.
    boost::json::array data;
    for (const auto& id : ids) data.push_back(boost::json::object{{"id", id}});
    api.Script(R"([{"method": "GET", "path": "/v1/models", "style": "openai", "json": )" +
               base::json::Write(boost::json::object{{"data", data}}) + "}]");
  }

  std::optional<base::TempDir> tmp_;
  std::string state_, path_;
  std::optional<config::Environment> env_;
};

TEST_F(ProviderRegistryTest, FileFormat) {
  auto none = ReadAgentAPIProviders(*env_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The first record fills every field; the second leaves most unset, with models engaged but
  // empty and model_families absent. That pair shows the difference between [] and null in the
  // text below.
  const std::vector<APIProvider> list = {
      APIProvider{.id = "api-a",
                  .name = "A <&>",
                  .base_url = "https://a/v1",
                  .api_key = "k",
                  .protocols = {"openai-compatible"},
                  .model_families = Strings{"openai"},
                  .models = Strings{"m"},
                  .created_at = "2026-12-14T20:15:03+01:00",
                  .updated_at = "2026-12-14T20:15:04+01:00",
                  .active_protocol = "never-stored"},
      APIProvider{.id = "api-b", .name = "B", .models = Strings{}},
  };
  ASSERT_TRUE(WriteAgentAPIProviders(*env_, list));
  // The whole text is pinned: key order, escapes and final newline. The second record has no
  // "apiKey" or "protocols" because those are dropped when empty, while an empty baseUrl and empty
  // timestamps stay as "".
  EXPECT_EQ(Text(), R"([
  {
    "id": "api-a",
    "name": "A \u003c\u0026\u003e",
    "baseUrl": "https://a/v1",
    "apiKey": "k",
    "protocols": [
      "openai-compatible"
    ],
    "modelFamilies": [
      "openai"
    ],
    "models": [
      "m"
    ],
    "createdAt": "2026-12-14T20:15:03+01:00",
    "updatedAt": "2026-12-14T20:15:04+01:00"
  },
  {
    "id": "api-b",
    "name": "B",
    "baseUrl": "",
    "modelFamilies": null,
    "models": [],
    "createdAt": "",
    "updatedAt": ""
  }
]
)");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file holds keys in plain text, so only its owner may have access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadAgentAPIProviders(*env_);
  ASSERT_TRUE(back) << back.error().Message();
  std::vector<APIProvider> want = list;
  // The one field lost in the round trip. Comparing the rest with == also proves that an absent
  // list and an empty one come back distinct.
  want[0].active_protocol.clear();
  EXPECT_EQ(*back, want);
  // No temporary file is left beside it.
  auto entries = base::ReadDir(state_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(ProviderRegistryTest, ReadingEdgeCases) {
  for (std::string_view empty : {"", "  \n", "null"}) {
    File(empty);
    auto got = ReadAgentAPIProviders(*env_);
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty()) << empty;
  }
  // Of the three protocols one is left: the first is trimmed, the blank one dropped, and the third
  // is then a duplicate. The unknown key is tolerated on reading but does not survive a rewrite.
  File(R"([{"id": "x", "protocols": [" openai-compatible ", "", "openai-compatible"],
            "unknown": 1}])");
  auto got = ReadAgentAPIProviders(*env_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].protocols, Strings{"openai-compatible"});
  EXPECT_FALSE(EncodeAgentAPIProviders(*got).contains("unknown"));

  // An object instead of an array, and broken JSON, must be errors and not an empty list: an
  // update would otherwise replace the whole file with its own few records.
  File(R"({"id": "x"})");
  EXPECT_FALSE(ReadAgentAPIProviders(*env_));
  File("[oops");
  EXPECT_FALSE(ReadAgentAPIProviders(*env_));
  // A directory in the file's place: a classified read error.
  ASSERT_TRUE(base::RemoveFile(path_));
  ASSERT_TRUE(base::MkdirAll(path_));
  auto dir = ReadAgentAPIProviders(*env_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Message().contains("api-providers.json")) << dir.error().Message();
}

TEST_F(ProviderRegistryTest, NamesAndBaseURLs) {
  // In "a . b" the three separators form one run and give one "-"; in "a.!b" the "!" is simply
  // dropped. Greek and Chinese letters leave nothing, so callers need another source for the id.
  struct Slug {
    std::string name, want;
  } slugs[] = {{"My Provider", "my-provider"},
               {"OpenAI (EU)", "openai-eu"},
               {"a . b", "a-b"},
               {"a.!b", "a-b"},
               {"--x__y--", "x-y"},
               {"\xce\xb1\xce\xb2", ""},
               {"\xe4\xb8\xad\xe6\x96\x87", ""}};
  for (const auto& s : slugs) EXPECT_EQ(SlugifyAPIProviderName(s.name), s.want) << s.name;

  // Only the end of the URL is changed: the upper-case scheme stays as typed. "///" is nothing but
  // trailing slashes, so it counts as missing, and "localhost:8080" is refused as not absolute
  // rather than for its scheme.
  struct URL {
    std::string in, want;  // want: the URL, or the error
    bool ok;
  } urls[] = {
      {"  https://h.example/v1///  ", "https://h.example/v1", true},
      {"HTTP://h:8080", "HTTP://h:8080", true},
      {"ftp://h/x", "baseUrl scheme must be http or https", false},
      {"host/path", "baseUrl must be an absolute URL", false},
      {"localhost:8080", "baseUrl must be an absolute URL", false},
      {"http://", "baseUrl must be an absolute URL", false},
      {"   ", "baseUrl required", false},
      {"///", "baseUrl required", false},
  };
  for (const auto& u : urls) {
    auto got = NormalizeAPIProviderBaseURL(u.in);
    ASSERT_EQ(got.has_value(), u.ok) << u.in;
    EXPECT_EQ(got ? *got : got.error().Message(), u.want) << u.in;
  }
  // Whole seconds in local time with its offset: the same instant to the second.
  const std::string local = FormatLocalRFC3339(base::Time::FromUnix(1'800'000'000, 999'999'999));
  auto parsed = base::ParseTime(local);
  ASSERT_TRUE(parsed) << local;
  EXPECT_EQ(*parsed, base::Time::FromUnix(1'800'000'000)) << local;
}

TEST_F(ProviderRegistryTest, CreateAndDelete) {
  FakeModelAPI api;
  OpenAIOnly(api, {"gpt-4o", "deepseek-v3"});
  const auto create = [&](std::string_view name, std::string_view url, std::string_view key) {
    return CreateAgentAPIProvider(base::Background(), *env_, name, url, key, ProbeOptions{});
  };
  // Every argument is padded to show the trimming. The fake lists gpt-4o first, yet the models are
  // expected sorted, and each family follows from a model id: deepseek-v3 gives deepseek, gpt-4o
  // gives openai.
  auto first = create("  My Provider  ", "  " + api.URL("/v1///") + " ", " sk-1 ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->id, "api-my-provider");
  EXPECT_EQ(first->name, "My Provider");
  EXPECT_EQ(first->base_url, api.URL("/v1"));
  EXPECT_EQ(first->api_key, "sk-1");
  EXPECT_EQ(first->protocols, Strings{"openai-compatible"});
  EXPECT_EQ(first->models, (Strings{"deepseek-v3", "gpt-4o"}));
  EXPECT_EQ(first->model_families, (Strings{"deepseek", "openai"}));
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_TRUE(base::ParseTime(first->created_at)) << first->created_at;

  // The names differ, but "my.provider" and "My Provider" share the slug my-provider; the conflict
  // is over the id.
  auto dup = create("my.provider", api.URL(), "k");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), kErrProviderExists));
  EXPECT_EQ(dup.error().Message(), "provider already exists: api-my-provider");

  auto chinese = create("\xe4\xb8\xad\xe6\x96\x87", api.URL(), "k");
  ASSERT_TRUE(chinese) << chinese.error().Message();
  // A name without a slug gets digits after the four characters of "api-". The size check is
  // needed because a bare "api-" would also pass the digit search.
  ASSERT_GT(chinese->id.size(), 4u);
  EXPECT_EQ(chinese->id.find_first_not_of("0123456789", 4), std::string::npos) << chinese->id;

  // Validation comes in order and writes nothing; names with separators are refused before
  // the base URL is looked at.
  const std::string before = Text();
  // Later arguments are bad as well in several rows, so the expected message shows which check
  // comes first: name, then base URL, then key.
  struct Bad {
    std::string name, url, key, want;
  } bad[] = {
      {" ", "x", "k", "provider name required"},
      {"a/b", "", "", "provider name must not contain path separators"},
      {"a\\b", "", "", "provider name must not contain path separators"},
      {"a..b", "", "", "provider name must not contain path separators"},
      {"ok", "ftp://h", "", "baseUrl scheme must be http or https"},
      {"ok", api.URL(), "  ", "api key required"},
  };
  for (const auto& b : bad) {
    auto got = create(b.name, b.url, b.key);
    ASSERT_FALSE(got) << b.name;
    EXPECT_EQ(got.error().Message(), b.want);
  }
  // With nothing scripted, valid arguments get as far as the probe and fail there. The text
  // comparison that follows covers this failure and all the rows above.
  api.Script("[]");
  auto unprobed = create("ok", api.URL(), "k");
  ASSERT_FALSE(unprobed);
  EXPECT_TRUE(unprobed.error().Message().starts_with("unable to identify API protocol: "));
  EXPECT_EQ(Text(), before);

  // Delete drops every record of the id (a hand-edited file may repeat one).
  auto list = ReadAgentAPIProviders(*env_);
  ASSERT_TRUE(list);
  // The list now holds the first provider twice and the Chinese one once, so deleting the first id
  // must leave exactly one record.
  list->push_back((*list)[0]);
  ASSERT_TRUE(WriteAgentAPIProviders(*env_, *list));
  auto left = DeleteAgentAPIProvider(*env_, "api-my-provider");
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, chinese->id);
  auto missing = DeleteAgentAPIProvider(*env_, "api-my-provider");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "provider not found");
  ASSERT_TRUE(DeleteAgentAPIProvider(*env_, chinese->id));
  // Removing the last provider leaves an empty array in the file, neither null nor a missing file.
  EXPECT_EQ(Text(), "[]\n");
}

TEST_F(ProviderRegistryTest, PublicViewNeverCarriesTheKey) {
  // The protocols are left padded and repeated on purpose: the public form must normalise them
  // itself, as this record never passed through the reader.
  const APIProvider p{.id = "api-a",
                      .name = "A",
                      .base_url = "https://a",
                      .api_key = "sk-secret",
                      .protocols = {" openai-compatible", "openai-compatible"},
                      .created_at = "t1",
                      .updated_at = "t2"};
  EXPECT_EQ(base::json::Write(PublicAgentAPIProvider(p)),
            R"({"id":"api-a","name":"A","baseUrl":"https://a","protocols":["openai-compatible"],)"
            R"("modelFamilies":null,"createdAt":"t1","updatedAt":"t2"})");
  APIProvider full = p;
  full.model_families = Strings{"openai"};
  full.models = Strings{"m"};
  const std::string text = base::json::Write(PublicAgentAPIProviders({full}));
  EXPECT_TRUE(text.contains(R"("modelFamilies":["openai"],"models":["m"])")) << text;
  EXPECT_FALSE(text.contains("sk-secret"));
  EXPECT_FALSE(text.contains("apiKey"));
}

// Two changes at once must both land: each read-modify-write cycle runs alone.
TEST_F(ProviderRegistryTest, ConcurrentChangesDoNotLoseEachOther) {
  constexpr int kWriters = 4;
  std::vector<std::jthread> writers;
  // Each writer sleeps while inside the locked cycle, so the test takes at least 4 × 150 ms = 600
  // ms. Without the lock they could all start from the same list and the last write would drop the
  // others' records.
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto st = UpdateAgentAPIProviders(*env_, [&](std::vector<APIProvider>& list) -> base::Status {
        // Long enough for every other writer to read the file meanwhile, were it allowed to.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        list.push_back(APIProvider{.id = "api-" + std::to_string(i)});
        return {};
      });
      EXPECT_TRUE(st) << st.error().Message();
    });
  }
  // Destroying a jthread joins it, so every writer has finished before the file is read.
  writers.clear();
  auto got = ReadAgentAPIProviders(*env_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), static_cast<size_t>(kWriters)) << Text();
}

}  // namespace
}  // namespace velnor::agent::providers
