/*
 * Checks the settings file through real files in a temporary directory, and the base62 encoder on
 * its own. The file tests call EnsureConfigAtPath several times on one path, as successive starts
 * would, and compare the returned configuration, the written flag, the exact file text and the
 * permission bits. A later call works on what the earlier one left on disk, so the order of calls
 * within a test matters.
 */
#include "server/internal/e2ee/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/e2ee/internal/config.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::e2ee {
namespace {

// Gives each test its own directory and a path two levels below it that does not exist yet, so the
// first call also has to create the parents.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-e2ee-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    path_ = base::paths::Join({dir_->path(), "state", "velnor", "e2ee.json"});
  }
  std::string Content() const { return testutil::ContentOrError(path_); }
  mode_t Mode(const std::string& p) const { return testutil::PermissionBits(p); }
  // Optional because the directory is only made in SetUp, where a failure can be asserted.
  std::optional<base::TempDir> dir_;
  std::string path_;
};

// Spells out the expected file byte for byte, with member order, indent and final newline. Values
// are inserted without escaping, so it suits only texts that JSON leaves unchanged.
std::string FileText(const Config& c) {
  return "{\n  \"enabled\": " + std::string(c.enabled ? "true" : "false") + ",\n  \"node_id\": \"" +
         c.node_id + "\",\n  \"pairing_secret\": \"" + c.pairing_secret + "\"\n}\n";
}

TEST_F(ConfigFile, FirstStartOnMakesEverythingAndASecondStartWritesNothing) {
  auto first = EnsureConfigAtPath(path_, true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->written);
  EXPECT_TRUE(first->config.enabled);
  EXPECT_GE(first->config.node_id.size(), 20u);
  // 62^22 is above 2^128, so 16 bytes never need more than 22 digits; a smaller number takes
  // fewer.
  EXPECT_LE(first->config.node_id.size(), 22u);
  EXPECT_GE(first->config.pairing_secret.size(), 20u);
  EXPECT_NE(first->config.node_id, first->config.pairing_secret);
  EXPECT_EQ(first->config.node_id.find_first_not_of(internal::kBase62Alphabet), std::string::npos);
  EXPECT_EQ(Content(), FileText(first->config));
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(base::paths::Dir(path_)), 0755u);

  auto second = EnsureConfigAtPath(path_, true);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->written);
  EXPECT_EQ(second->config, first->config);
}

TEST_F(ConfigFile, SwitchingOffKeepsTheSecretAndSwitchingOnAgainReusesIt) {
  auto off_first = EnsureConfigAtPath(path_, false);
  ASSERT_TRUE(off_first);
  EXPECT_TRUE(off_first->written);
  EXPECT_FALSE(off_first->config.enabled);
  EXPECT_FALSE(off_first->config.node_id.empty());
  // Starting switched off makes the node id but no secret.
  EXPECT_EQ(off_first->config.pairing_secret, "");
  EXPECT_EQ(Content(), FileText(off_first->config));

  auto on = EnsureConfigAtPath(path_, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->written);
  EXPECT_EQ(on->config.node_id, off_first->config.node_id);
  EXPECT_FALSE(on->config.pairing_secret.empty());

  auto off = EnsureConfigAtPath(path_, false);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->written);
  EXPECT_FALSE(off->config.enabled);
  // The secret is still returned (and kept) while encryption is off.
  EXPECT_EQ(off->config.pairing_secret, on->config.pairing_secret);
  EXPECT_EQ(Content(), FileText(off->config));

  auto on_again = EnsureConfigAtPath(path_, true);
  ASSERT_TRUE(on_again);
  EXPECT_EQ(on_again->config.pairing_secret, on->config.pairing_secret);
  EXPECT_EQ(on_again->config.node_id, on->config.node_id);
}

TEST_F(ConfigFile, StoredValuesAreTrimmedAndAnExposedFileIsMadeOwnerOnly) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path_)));
  // Whitespace around both values, an unknown member and mode 0644 in one file; the rewrite below
  // normalises all three, and the unknown member is gone from the text.
  ASSERT_TRUE(base::WriteFile(
      path_,
      R"({"enabled": true, "node_id": "  nodeA \n", "pairing_secret": "\tsecretB ", "x": 1})",
      0644));
  auto r = EnsureConfigAtPath("  " + path_ + "  ", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->config, (Config{true, "nodeA", "secretB"}));
  // Nothing changed, but the pairing secret must not stay readable by others.
  EXPECT_TRUE(r->written);
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Content(), FileText(r->config));
  // The mode is now 0600 and the switch is unchanged, so there is no reason left to write.
  auto again = EnsureConfigAtPath(path_, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
}

TEST_F(ConfigFile, FailuresAreReturnedAndWriteNothing) {
  auto empty = EnsureConfigAtPath(" \t", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "e2ee config path required");

  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path_)));
  // In turn: broken syntax, a wrong top-level type, a wrong member type and an empty file, which
  // unlike a missing one is an error.
  const std::vector<std::string> bad = {"{not json", "[1]", R"({"enabled": "yes"})", ""};
  for (const auto& text : bad) {
    ASSERT_TRUE(base::WriteFile(path_, text, 0600));
    auto r = EnsureConfigAtPath(path_, true);
    EXPECT_FALSE(r) << text;
    // The text on disk must survive, or a damaged file would cost the node its id and secret.
    EXPECT_EQ(Content(), text);
  }
  ASSERT_TRUE(base::WriteFile(path_, "[1]", 0600));
  auto typed = EnsureConfigAtPath(path_, true);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(), "json: cannot unmarshal array into e2ee.Config");

  // JSON null is an empty configuration, as a missing file is.
  ASSERT_TRUE(base::WriteFile(path_, "null", 0600));
  auto null = EnsureConfigAtPath(path_, false);
  ASSERT_TRUE(null);
  // Written although the switch stays off, because a node id had to be made.
  EXPECT_TRUE(null->written);

  // A directory where the file should be: its read error, unchanged.
  const std::string as_dir = base::paths::Join({dir_->path(), "dir"});
  ASSERT_TRUE(base::MkdirAll(base::paths::Join({as_dir, "e2ee.json"})));
  auto dir = EnsureConfigAtPath(base::paths::Join({as_dir, "e2ee.json"}), true);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Message().find("is a directory"), std::string::npos)
      << dir.error().Message();
}

TEST_F(ConfigFile, DefaultPathIsInTheStateDirectory) {
  const std::string state = base::paths::Join({dir_->path(), "state"});
  config::Environment env(state, dir_->path());
  auto p = DefaultConfigPath(env);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, state + "/e2ee.json");
  auto r = EnsureConfig(env, true);
  ASSERT_TRUE(r) << r.error().Message();
  auto loaded = internal::LoadConfig(*p);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, r->config);
}

TEST(Base62, EncodesTheBytesAsOneBigEndianNumber) {
  struct Case {
    std::string bytes, want;
  };
  // 0xff is 255 = 4*62 + 7, hence "47"; 61, 10 and 36 show that the digits run 0-9, A-Z, a-z.
  // Strings with a zero byte carry an explicit length, since a plain literal would end there.
  const std::vector<Case> cases = {
      {"", "0"},
      {std::string(1, '\0'), "0"},
      {std::string("\x00\x3e", 2), "10"},
      {"\xff", "47"},
      {"\x3d", "z"},
      {"\x0a", "A"},
      {"\x24", "a"},
      {std::string("\x00\x00\x01", 3), "1"},  // leading zero bytes leave no trace
      {std::string("\x01\x00", 2), "48"},     // 256 = 4*62 + 8
      {std::string(16, '\xff'), "7n42DGM5Tflk9n8mt7Fhc7"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::EncodeBase62(c.bytes), c.want) << c.want;

  for (int n : {0, -1}) {
    auto r = internal::RandomBase62(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "positive byte length required");
  }
  auto a = internal::RandomBase62(16);
  auto b = internal::RandomBase62(16);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_LE(a->size(), 22u);
}

}  // namespace
}  // namespace velnor::e2ee
