// Saved prompts over a real prompts.json in a temporary state directory: the list's rules, the
// file's form, bad files, and saves racing through separate stores.
#include "server/internal/usecase/prompts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// Both bases sit on one object because Capability finds an optional capability by dynamic_cast
// from the Registry pointer, so the environment has to be offered by the same object that the
// Service is given.
class EnvRegistry : public testing::FakeRegistry, public EnvironmentSource {
 public:
  explicit EnvRegistry(config::Environment env)
      : FakeRegistry(fs::RootInfo{}, nullptr), env_(std::move(env)) {}
  const config::Environment& GetEnvironment() const override { return env_; }

 private:
  config::Environment env_;
};

class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-prompts-"));
    // Two levels below the temporary directory and not created here, so the first save has to make
    // the missing directories itself.
    state_ = paths::Join({tmp_->path(), "state", "nested"});
    registry_.emplace(config::Environment(state_, tmp_->path()));
  }
  std::string File() const { return paths::Join({state_, "prompts.json"}); }
  // A failed save is recorded without stopping the test and gives an empty list, so the caller's
  // comparison fails too.
  std::vector<std::string> Save(Service& svc, const std::string& text) {
    auto r = svc.SavePrompt(base::Background(), text);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->items : std::vector<std::string>{};
  }

  // Members are destroyed in reverse order, so the registry goes before the temporary directory
  // its environment points into.
  std::optional<base::TempDir> tmp_;
  std::string state_;
  std::optional<EnvRegistry> registry_;
};

TEST_F(PromptsTest, SaveTrimsMovesAndKeepsFifty) {
  Service svc(&*registry_);
  EXPECT_FALSE(*base::Exists(File()));
  EXPECT_EQ(Save(svc, "  first  "), std::vector<std::string>{"first"});
  EXPECT_EQ(Save(svc, "second"), (std::vector<std::string>{"first", "second"}));
  // Saving an equal text again moves it to the newest end, so the list stays at two.
  EXPECT_EQ(Save(svc, "first"), (std::vector<std::string>{"second", "first"}));
  // Written indented, without a final newline, readable by others.
  EXPECT_EQ(*base::ReadFile(File()), "[\n  \"second\",\n  \"first\"\n]");
  EXPECT_EQ(testutil::PermissionBits(File()), 0644u);

  for (int i = 0; i < 60; ++i) Save(svc, "p" + std::to_string(i));
  auto items = Save(svc, "last");
  ASSERT_EQ(items.size(), kMaxSavedPrompts);
  // 63 texts went in: second, first, p0 to p59 and last. Keeping the newest 50 drops the oldest
  // 13, which are second, first and p0 to p10.
  EXPECT_EQ(items.front(), "p11");
  EXPECT_EQ(items.back(), "last");

  for (const char* blank : {"", "  \n"}) {
    auto r = svc.SavePrompt(base::Background(), blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "prompt text required");
    auto d = svc.DeletePrompt(base::Background(), blank);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "prompt text required");
  }
}

TEST_F(PromptsTest, DeleteIsExactAndEmptiesToNull) {
  Service svc(&*registry_);
  Save(svc, "Keep Me");
  // No match is a success that returns the unchanged list, not an error.
  auto same = svc.DeletePrompt(base::Background(), "keep me");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->items, std::vector<std::string>{"Keep Me"});
  auto gone = svc.DeletePrompt(base::Background(), " Keep Me ");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->items.empty());
  EXPECT_EQ(base::json::Write(ToJson(*gone)), R"({"items":null})");
  EXPECT_EQ(*base::ReadFile(File()), "[]");
  EXPECT_EQ(base::json::Write(ToJson(SavePromptOutput{{"a"}})), R"({"items":["a"]})");
}

TEST_F(PromptsTest, HandWrittenFilesAndBadOnes) {
  ASSERT_TRUE(base::MkdirAll(state_));
  Service svc(&*registry_);
  // Any layout, blanks and nulls dropped, more than fifty read as the newest fifty.
  std::string many = "[ \" a \", \"\", null";
  // n0 to n54 are the newest 55 texts, so fifty of them reach back to n5 (54 - 49) and the three
  // elements before n0 fall outside the cap.
  for (int i = 0; i < 55; ++i) many += ",\"n" + std::to_string(i) + "\"";
  many += "]";
  ASSERT_TRUE(base::WriteFile(File(), many));
  PromptStore store(File());
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), kMaxSavedPrompts);
  EXPECT_EQ(loaded->front(), "n5");
  auto found = store.Search(base::Background(), "N5", 3);
  ASSERT_TRUE(found);
  // Letter case is ignored: N5 matches n5 and n50 to n54, and the limit of 3 keeps the newest
  // three.
  EXPECT_EQ(*found, (std::vector<std::string>{"n54", "n53", "n52"}));
  auto ten = store.Search(base::Background(), "", 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(ten->front(), "n54");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(store.Search(ctx, "", 0));

  ASSERT_TRUE(base::WriteFile(File(), "null"));
  EXPECT_TRUE(store.Load()->empty());

  // A file that is not a list of texts fails every change and stays as it was.
  for (const char* bad : {"{\"items\":[]}", "[1]", "[\"a\""}) {
    // In turn: an object, an array holding a number, and an array cut off before its closing
    // bracket.
    ASSERT_TRUE(base::WriteFile(File(), bad));
    EXPECT_FALSE(svc.SavePrompt(base::Background(), "x")) << bad;
    EXPECT_FALSE(svc.DeletePrompt(base::Background(), "x")) << bad;
    EXPECT_EQ(*base::ReadFile(File()), bad);
  }
  ASSERT_TRUE(base::WriteFile(File(), "{}"));
  auto num = PromptStore(File()).Load();
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().Message(), "json: cannot unmarshal object into value of type []string");

  EXPECT_EQ(PromptStore("").Load().error().Message(), "prompt store not configured");
  // Without the service's surroundings there is no state directory to keep prompts in.
  Service bare(nullptr);
  // A null registry gives the prompt store's own error here, not the "services not configured" of
  // EnsureRegistry.
  auto r = bare.SavePrompt(base::Background(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "prompt store not configured");
}

// Saves through separate stores at once (each use case makes its own) lose nothing and never
// leave a torn file behind.
TEST_F(PromptsTest, ConcurrentSavesThroughSeparateStoresLoseNothing) {
  // 8 * 5 = 40 distinct texts stay below the cap of 50, so a smaller count can only mean a lost
  // save, not trimming.
  constexpr int kThreads = 8, kEach = 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value since the loop changes it while threads run; the other captures
      // outlive the threads, which are joined when the vector leaves its block.
      threads.emplace_back([&, t] {
        Service svc(&*registry_);
        for (int i = 0; i < kEach; ++i) {
          auto r = svc.SavePrompt(base::Background(), std::to_string(t) + "-" + std::to_string(i));
          EXPECT_TRUE(r) << r.error().Message();
        }
      });
    }
  }
  auto all = PromptStore(File()).Load();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  auto entries = base::ReadDir(state_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);  // no temporary sibling left
}

}  // namespace
}  // namespace velnor::usecase
