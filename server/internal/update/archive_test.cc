// Unpacking release archives, hostile ones included: nothing lands outside the destination and
// no link is ever made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/files.h"
#include "server/internal/update/internal/update_internal.h"
#include "server/internal/update/testing/release_server.h"

namespace velnor::update::internal {
namespace {

using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// The destination is a subdirectory of the temporary directory, so an entry that climbs one level
// up lands where the test can look for it.
class UpdateArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-archive-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    dest_ = dir_->path() + "/extract";
    ASSERT_TRUE(base::MkdirAll(dest_));
  }
  // Turns the outcome into one string, empty for success and the error text otherwise, so a test
  // compares a single value. The archive file is written anew for each call.
  std::string Extract(const std::vector<ArchiveEntry>& entries, bool zip,
                      uint64_t max_bytes = kMaxExtractedBytes) {
    // ExtractArchive chooses the format by this ending, so it has to agree with the zip flag given
    // to WriteArchive.
    const std::string archive = dir_->path() + (zip ? "/a.zip" : "/a.tar.gz");
    EXPECT_TRUE(testing::WriteArchive(archive, entries, zip));
    base::Status st = ExtractArchive(archive, dest_, max_bytes);
    return st ? "" : st.error().Message();
  }
  std::optional<base::TempDir> dir_;
  std::string dest_;
};

TEST_F(UpdateArchive, UnpacksFilesAndDirectoriesWithTheirModes) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    // Without a fresh destination, files left by the tar.gz round could satisfy the checks of the
    // zip round.
    ASSERT_TRUE(base::RemoveAll(dest_));
    ASSERT_TRUE(base::MkdirAll(dest_));
    // There is no entry for "web" or "web/deep", so the last file arrives only if its parent
    // directories are made on the way.
    EXPECT_EQ(Extract({{"velnor_v1/", "", Kind::kDir, 0755},
                       {"velnor_v1/velnor", "#!bin", Kind::kFile, 0755},
                       {"velnor_v1/web/deep/index.html", "<p>", Kind::kFile, 0644}},
                      zip),
              "");
    EXPECT_EQ(*base::ReadFile(dest_ + "/velnor_v1/web/deep/index.html"), "<p>");
    auto st = base::Stat(dest_ + "/velnor_v1/velnor");
    ASSERT_TRUE(st);
    // The executable bit must survive, or the unpacked binary could not be started. The file is
    // created under the process's umask; the common 022 takes nothing from 0755.
    EXPECT_EQ(st->mode & 0777, 0755u);
    auto pkg = FindPackageDir(dest_);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(*pkg, dest_ + "/velnor_v1");
  }
}

// A few kilobytes of compressed zeros may unpack to gigabytes: the content of all entries
// together is bounded, and the entry that passes the bound stops the unpacking.
TEST_F(UpdateArchive, StopsAtTheTotalSizeLimit) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    ASSERT_TRUE(base::RemoveAll(dest_));
    ASSERT_TRUE(base::MkdirAll(dest_));
    // 600 << 10 is 614400 bytes. The first file fits into 1048576 and leaves 434176, so the second
    // one crosses the limit. Both together are 1228800, well within the 2097152 of the second run.
    const std::vector<ArchiveEntry> entries = {{"velnor_v1/a", std::string(600 << 10, '\0')},
                                               {"velnor_v1/b", std::string(600 << 10, '\0')},
                                               {"velnor_v1/c", "never reached"}};
    EXPECT_EQ(Extract(entries, zip, 1 << 20), "archive exceeds size limit: 1048576 bytes");
    // The third entry is tiny and would have fitted by itself; its absence shows that unpacking
    // ended and did not just skip the large file.
    EXPECT_FALSE(*base::Exists(dest_ + "/velnor_v1/c"));
    // Runs over the remains of the refused attempt, so files already present must be overwritten,
    // and the allowance must start afresh with each call.
    EXPECT_EQ(Extract(entries, zip, 2 << 20), "");
    EXPECT_EQ(*base::ReadFile(dest_ + "/velnor_v1/c"), "never reached");
  }
}

TEST_F(UpdateArchive, RefusesEntriesThatLeaveTheDestinationOrAreLinks) {
  // want is the exact error text, which also pins which of the checks refuses the entry.
  // never_written is null when the case has no such path to look for.
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    bool zip;
    std::string want;
    const char* never_written;  // relative to the temporary directory
  };
  // In the two cases with a file behind a link, the error must name the link, so unpacking ends
  // before the second entry is looked at. The zip link "../link" breaks two rules at once and
  // fixes their order: the link is reported, not the path.
  const Case cases[] = {
      {"dot-dot", {{"../escaped", "x"}}, false, "unsafe archive entry path: ../escaped", "escaped"},
      {"dot-dot inside",
       {{"velnor_v1/../../escaped", "x"}},
       true,
       "unsafe archive entry path: velnor_v1/../../escaped",
       "escaped"},
      {"absolute",
       {{"/tmp/velnor-absolute-entry", "x"}},
       false,
       "unsafe absolute archive entry: /tmp/velnor-absolute-entry",
       nullptr},
      {"dot", {{"./", "", Kind::kDir}}, false, "unsafe archive entry path: ./", nullptr},
      {"tar symlink then a file through it",
       {{"velnor_v1/link", "..", Kind::kSymlink}, {"velnor_v1/link/escaped", "x"}},
       false,
       "unsupported tar entry type for velnor_v1/link",
       "escaped"},
      {"zip symlink then a file through it",
       {{"velnor_v1/link", "..", Kind::kSymlink}, {"velnor_v1/link/escaped", "x"}},
       true,
       "unsupported zip symlink entry: velnor_v1/link",
       "escaped"},
      {"zip symlink with an unsafe name",
       {{"../link", "/", Kind::kSymlink}},
       true,
       "unsupported zip symlink entry: ../link",
       nullptr},
      {"tar hard link to a file outside",
       {{"velnor_v1/hard", "/etc/passwd", Kind::kHardlink}},
       false,
       "unsupported tar entry type for velnor_v1/hard",
       nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty destination, so what an earlier one unpacked cannot influence
    // it.
    ASSERT_TRUE(base::RemoveAll(dest_));
    ASSERT_TRUE(base::MkdirAll(dest_));
    EXPECT_EQ(Extract(c.entries, c.zip), c.want) << c.name;
    if (c.never_written != nullptr) {
      EXPECT_FALSE(*base::Exists(dir_->path() + "/" + c.never_written)) << c.name;
    }
    // This path lies outside the temporary directory, so it needs a check of its own; it must be
    // absent before the test starts.
    EXPECT_FALSE(*base::Exists("/tmp/velnor-absolute-entry")) << c.name;
  }
}

TEST_F(UpdateArchive, NamesTheFormatsItReadsAndThePackageDirectoryItNeeds) {
  // No such archive exists, yet the error is about the format: the name is judged before the file
  // is opened.
  EXPECT_EQ(ExtractArchive(dir_->path() + "/a.TAR.GZ", dest_).error().Message(),
            "unsupported archive format: a.TAR.GZ");
  // Each of these meets half of the condition: a directory without the prefix, and a file with it.
  // Neither may be taken for the package.
  ASSERT_TRUE(base::MkdirAll(dest_ + "/release_1"));
  ASSERT_TRUE(base::WriteFile(dest_ + "/velnor_file", "not a directory"));
  EXPECT_EQ(FindPackageDir(dest_).error().Message(), "unexpected archive structure");
  // "velnor_b" is made before "velnor_a", so the expected answer follows the order of names and
  // not that of creation.
  ASSERT_TRUE(base::MkdirAll(dest_ + "/velnor_b"));
  ASSERT_TRUE(base::MkdirAll(dest_ + "/velnor_a"));
  EXPECT_EQ(*FindPackageDir(dest_), dest_ + "/velnor_a");
}

// The destination "/d" need not exist, because the targets are worked out from the text alone.
TEST(UpdateSafeArchiveTarget, KeepsTargetsInsideTheDestination) {
  struct Case {
    const char* name;
    const char* want;  // the target, or the error text
  };
  // "a/.." cleans to ".", the destination itself, and is refused, while "..x/y" merely begins with
  // two dots and is an ordinary name. Blanks around a name are trimmed before anything else, so "
  // " counts as empty.
  const Case cases[] = {
      {" a/b ", "/d/a/b"},
      {"a/./b/../c", "/d/a/c"},
      {"", "empty archive entry name"},
      {"  ", "empty archive entry name"},
      {"/etc/x", "unsafe absolute archive entry: /etc/x"},
      {"..", "unsafe archive entry path: .."},
      {"a/../..", "unsafe archive entry path: a/../.."},
      {"a/..", "unsafe archive entry path: a/.."},
      {"..x/y", "/d/..x/y"},
  };
  for (const Case& c : cases) {
    auto t = SafeArchiveTarget("/d", c.name);
    // One column serves for both outcomes: a target starts with "/", an error text does not.
    EXPECT_EQ(t ? *t : t.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velnor::update::internal
