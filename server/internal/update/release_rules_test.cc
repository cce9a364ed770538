// Version rules, release notes headings and asset names.
#include <gtest/gtest.h>

#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

// A version that does not parse means different things on each side. As the running version ("dev"
// or empty) it loses to a real release, and as the latest one ("beta") it is not newer.
TEST(UpdateVersions, NewerComparesPartsFromTheLeftAndIgnoresSuffixes) {
  struct Case {
    const char* latest;
    const char* running;
    bool newer;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.9, and missing parts count as zero, so 1.4 and
  // 1.4.0 tie in both directions. The long row of nines does not fit an int64_t and is not taken
  // as newer.
  const Case cases[] = {
      {"1.0.0", "dev", true},         {"1.0.0", "", true},     {"1.0.0-beta", "v0.9.9", true},
      {"1.0.0-beta", "1.0.0", false}, {"1.4", "1.4.0", false}, {"1.4.0", "1.4", false},
      {"1.10.0", "1.9.9", true},      {"v2", "1.99.99", true}, {"beta", "1.0.0", false},
      {"1.0.0+7", "v1.0.0", false},   {".1.2.", "1.1", true},  {"99999999999999999999", "1", false},
      {"V1.0.0", "0.1", false},  // an upper-case V is not dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.latest, c.running), c.newer) << c.latest << " vs " << c.running;
  }
  EXPECT_EQ(NormalizeTag(" 1.2.3 "), "v1.2.3");
  EXPECT_EQ(NormalizeTag("v1.2.3"), "v1.2.3");
  // An empty tag stays empty instead of becoming a lone "v".
  EXPECT_EQ(NormalizeTag(""), "");
  EXPECT_EQ(*ParseVersionParts("1.4.0-rc1"), (std::vector<int64_t>{1, 4, 0}));
  // An empty part in the middle fails the parse, although the outer dots of ".1.2." above are
  // tolerated.
  EXPECT_FALSE(ParseVersionParts("1..2"));
}

TEST(UpdateReleaseNotes, FirstLineNamesTheVersionAndTheNextVersionHeadingEndsTheBody) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  // The heading has to be the first line, with a single # and the exact capital V. Spaces around
  // it are accepted, and the version keeps its own "v" if it has one.
  const Case cases[] = {
      {"# Velnor 1.4.0\nbody", "1.4.0"},  {"# Velnor v1.4.0 (notes)\r\nbody", "v1.4.0"},
      {"  # Velnor 2  \n", "2"},          {"\n# Velnor 1.0.0\n", std::nullopt},
      {"# velnor 1.0.0\n", std::nullopt}, {"# Velnor beta\n", std::nullopt},
      {"## Velnor 1.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseReleaseNotesVersion(c.text), c.version) << c.text;

  // "# Velnor notes" carries no version, so it stays in the body. The 1.1.0 heading ends the body,
  // and the newline before it is dropped.
  EXPECT_EQ(LatestReleaseNotesBody("# Velnor 1.2.0\nsome text\n# Velnor notes\nmore text\n"
                                   "# Velnor 1.1.0\nolder text\n"),
            "# Velnor 1.2.0\nsome text\n# Velnor notes\nmore text");
  // A heading on the second line ends an (empty) body at once.
  EXPECT_EQ(LatestReleaseNotesBody("\n# Velnor 1.2.0\nonly\n\n"), "");
}

TEST(UpdateAssets, NamesFollowTheTagAndEitherCandidateIsPicked) {
  const std::string arch(AssetArch());
  ReleaseAsset a = ReleaseAssetForVersion("http://h/web", "o/r", "1.4.0");
  EXPECT_EQ(a.name, "velnor_v1.4.0_linux_" + arch + ".tar.gz");
  EXPECT_EQ(a.browser_download_url, "http://h/web/o/r/releases/download/v1.4.0/" + a.name);

  ReleaseInfo r{.assets = {{"other.tar.gz", "u0"}, {" " + a.name + " ", "u1"}}};
  auto picked = PickAsset("1.4.0", r);
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->browser_download_url, "u1");
  EXPECT_EQ(picked->name, " " + a.name + " ");  // as the record has it

  // For this version both candidate names come out the same, so the message lists one name twice.
  auto missing = PickAsset("v1.5.0", r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "release asset not found for linux/" + arch +
                                           " (candidates: velnor_v1.5.0_linux_" + arch +
                                           ".tar.gz, velnor_v1.5.0_linux_" + arch + ".tar.gz)");

  EXPECT_EQ(RelayAssetURL("https://dl.example/velnor-downloads//", " a.tar.gz "),
            "https://dl.example/velnor-downloads/a.tar.gz");
  // A name with either kind of slash gives an empty URL, which DownloadReleaseAsset reads as "no
  // fallback".
  EXPECT_EQ(RelayAssetURL("https://dl.example", "x/a.tar.gz"), "");
  EXPECT_EQ(RelayAssetURL("https://dl.example", "x\\a.tar.gz"), "");
  EXPECT_EQ(RelayAssetURL("https://dl.example", "  "), "");
  EXPECT_EQ(RelayAssetURL("", "a.tar.gz"), "");
}

}  // namespace
}  // namespace velnor::update::internal
