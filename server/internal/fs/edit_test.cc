/*
 * Exercises ReadEditableFile and WriteEditableFile against real files in a scratch directory. Most
 * cases follow one cycle: put a file in place, read it for its revision, save with that revision,
 * then look at the bytes on disk through the fixture's helpers. Refusals are checked by their
 * error value, and several inputs are chosen so that just one check can be the one that refuses.
 * The cases for links, permissions and leftover temporary files set up the file system with direct
 * system calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

using namespace std::string_literals;

class EditTest : public testutil::ScratchTest {
 protected:
  // An unreadable file gives "<missing>", which none of the expected contents equals, so a
  // comparison fails visibly.
  std::string Content(std::string_view rel) const {
    auto data = base::ReadFile(At(rel));
    return data ? *data : "<missing>";
  }
  bool LeftoverTemp(std::string_view dir = ".") const {
    auto entries = base::ReadDir(At(dir));
    // A directory that cannot be listed counts as having leftovers, so the EXPECT_FALSE checks
    // fail rather than pass unseen.
    if (!entries) return true;
    for (const auto& e : *entries) {
      if (e.name.starts_with(".velnor-edit-")) return true;
    }
    return false;
  }
  mode_t Mode(std::string_view rel) const {
    // Zeroed first, so a failed stat yields mode 0 instead of stray bits.
    struct stat st {};
    ::stat(At(rel).c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(EditTest, SaveAgainstTheRevisionReadThenConflictWithTheOldOne) {
  Put("src/a.md", "hello\n");
  // Set explicitly so that the check after the save shows the old file's mode being carried to its
  // replacement.
  ASSERT_EQ(::chmod(At("src/a.md").c_str(), 0640), 0);
  RootInfo root = Project();
  auto read = root.ReadEditableFile("src/a.md");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->revision, base::SHA256Hex("hello\n"));
  EXPECT_EQ(read->content, "hello\n");
  EXPECT_EQ(read->root, "app");
  EXPECT_EQ(read->path, "src/a.md");
  EXPECT_EQ(read->name, "a.md");
  EXPECT_EQ(read->ext, ".md");
  EXPECT_EQ(read->mime, "text/markdown; charset=utf-8");
  EXPECT_EQ(read->encoding, "utf-8");
  EXPECT_EQ(read->size, 6);
  EXPECT_EQ(read->next_cursor, 6);

  // Holds the four control characters the editor allows: carriage return, line feed, tab and form
  // feed. The size is 3 + 2 + 1 + 1 + 1 = 8 bytes.
  auto saved = root.WriteEditableFile("src/a.md", "bye\r\n\tx\f", read->revision);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->revision, base::SHA256Hex("bye\r\n\tx\f"));
  EXPECT_EQ(saved->size, 8);
  EXPECT_EQ(Content("src/a.md"), "bye\r\n\tx\f");
  EXPECT_EQ(Mode("src/a.md"), 0640u);
  EXPECT_FALSE(LeftoverTemp("src"));

  // The first save changed the bytes, so the revision from the original read no longer matches;
  // the file must keep the first save's content.
  auto stale = root.WriteEditableFile("src/a.md", "again", read->revision);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), kErrFileEditConflict));
  EXPECT_EQ(stale.error().Message(), "file_edit_conflict");
  EXPECT_EQ(Content("src/a.md"), "bye\r\n\tx\f");
  // A digest in capitals is another text.
  std::string upper = saved->revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(
      base::Is(root.WriteEditableFile("src/a.md", "x", upper).error(), kErrFileEditConflict));
}

TEST_F(EditTest, SizeLimitIsOneMebibyteInclusive) {
  RootInfo root = Project();
  // Exactly at the limit, both reading and saving must work; one byte more, in over.txt, must
  // fail.
  std::string exact(kMaxEditableBytes, 'a');
  Put("exact.txt", exact);
  auto read = root.ReadEditableFile("exact.txt");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(root.WriteEditableFile("exact.txt", exact, read->revision));
  Put("over.txt", exact + "a");
  EXPECT_TRUE(base::Is(root.ReadEditableFile("over.txt").error(), kErrFileEditTooLarge));
  // "rev" matches no digest, yet the error is about size, because the present file is read and
  // measured before revisions are compared.
  EXPECT_TRUE(
      base::Is(root.WriteEditableFile("over.txt", "x", "rev").error(), kErrFileEditTooLarge));
  // Too large new content fails before the file is looked at.
  EXPECT_TRUE(base::Is(root.WriteEditableFile("missing.txt", exact + "a", "rev").error(),
                       kErrFileEditTooLarge));
}

TEST_F(EditTest, OnlyEditableTextIsAccepted) {
  RootInfo root = Project();
  Put("t.txt", "ok");
  std::string rev = base::SHA256Hex("ok");
  // The s suffix keeps the NUL: "a\0b"s has three bytes, while a plain literal would end after
  // "a". The four inputs are a NUL, a vertical tab, an escape byte and a byte that cannot occur in
  // UTF-8.
  for (std::string bad : {"a\0b"s, "a\x0B"s, "a\x1B[0m"s, "\xFF"s}) {
    EXPECT_TRUE(base::Is(root.WriteEditableFile("t.txt", bad, rev).error(), kErrFileNotEditable))
        << ::testing::PrintToString(bad);
  }
  // The refused saves left the file alone, so rev still holds. DEL (0x7F) lies outside the refused
  // control range and is accepted.
  EXPECT_TRUE(root.WriteEditableFile("t.txt", "tab\tdel\x7F", rev));
  // Not UTF-8: 0xD6 opens a two-byte sequence, but 0xD0 is no continuation byte.
  Put("gb.txt", "\xD6\xD0\xCE\xC4");
  EXPECT_TRUE(base::Is(root.ReadEditableFile("gb.txt").error(), kErrFileNotEditable));
  ASSERT_TRUE(base::MkdirAll(At("dir")));
  EXPECT_TRUE(base::Is(root.ReadEditableFile("dir").error(), kErrFileNotEditable));
}

TEST_F(EditTest, LinksAreConfinedToTheRealRoot) {
  RootInfo root = Project();
  std::string outside = base::paths::Join({tmp_->path(), "outside.txt"});
  ASSERT_TRUE(base::WriteFile(outside, "secret"));
  ASSERT_EQ(::symlink(outside.c_str(), At("out.txt").c_str()), 0);
  EXPECT_TRUE(base::Is(root.ReadEditableFile("out.txt").error(), kErrFileNotEditable));
  // The revision given is the correct digest of the outside file, so the refusal comes from the
  // path and not from a conflict.
  EXPECT_TRUE(base::Is(root.WriteEditableFile("out.txt", "x", base::SHA256Hex("secret")).error(),
                       kErrFileNotEditable));

  Put("real.txt", "inside");
  ASSERT_EQ(::symlink("real.txt", At("link.txt").c_str()), 0);
  auto read = root.ReadEditableFile("link.txt");
  ASSERT_TRUE(read) << read.error().Message();
  // The result names the path as asked for, though the bytes come from real.txt.
  EXPECT_EQ(read->path, "link.txt");
  ASSERT_TRUE(root.WriteEditableFile("link.txt", "changed", read->revision));
  EXPECT_EQ(Content("real.txt"), "changed");
  auto link = base::Lstat(At("link.txt"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);  // the rename replaced the target, not the link
}

TEST_F(EditTest, FileWithoutWritePermissionIsRefused) {
  RootInfo root = Project();
  Put("ro.txt", "keep");
  // Without any write bit the mode check refuses the save, so the test holds even when run as
  // root.
  ASSERT_EQ(::chmod(At("ro.txt").c_str(), 0444), 0);
  auto st = root.WriteEditableFile("ro.txt", "new", base::SHA256Hex("keep"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsPermission(st.error())) << st.error().Message();
  auto classified = apperr::Classify(st.error());
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->code, "file_permission_denied");
  EXPECT_EQ(Content("ro.txt"), "keep");
  // The refusal comes before the temporary file is created.
  EXPECT_FALSE(LeftoverTemp());
}

TEST_F(EditTest, RequiredRevisionAndMissingFiles) {
  RootInfo root = Project();
  // The empty revision is reported although the file does not exist either, because it is checked
  // before the path is resolved.
  EXPECT_EQ(root.WriteEditableFile("nope.txt", "x", "").error().Message(),
            "base_revision required");
  auto missing = root.WriteEditableFile("nope.txt", "x", "abc");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_FALSE(*base::Exists(At("nope.txt")));
}

TEST_F(EditTest, HomeMetadataPathsAreNotEditable) {
  RootInfo home = Home();
  ASSERT_TRUE(home.EnsureMetaDir());
  // The file exists and holds valid text, so the refusal below is due to where it lies, not to its
  // absence or content.
  ASSERT_TRUE(home.WriteMetaFile("notes.txt", "x"));
  EXPECT_TRUE(base::Is(home.ReadEditableFile(".velnor/notes.txt").error(), kErrFileNotEditable));
}

TEST_F(EditTest, AnEditKilledBeforeItsRenameLeavesNothingForLong) {
  Put("a.md", "one");
  Put(".velnor-edit-0011223344556677", "torn edit");
  Put(".velnor-edit-8899aabbccddeeff", "an edit at work");
  // Dates the first temporary file to one second after the epoch, while the second keeps its fresh
  // time. Only age tells them apart: the save must clear the old one and spare the one another
  // edit may still be writing.
  struct timespec old_times[2] = {{.tv_sec = 1, .tv_nsec = 0}, {.tv_sec = 1, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At(".velnor-edit-0011223344556677").c_str(), old_times, 0), 0);
  RootInfo root = Project();
  auto read = root.ReadEditableFile("a.md");
  ASSERT_TRUE(read);
  ASSERT_TRUE(root.WriteEditableFile("a.md", "two", read->revision));
  EXPECT_EQ(Content("a.md"), "two");
  EXPECT_FALSE(*base::Exists(At(".velnor-edit-0011223344556677")));
  EXPECT_TRUE(*base::Exists(At(".velnor-edit-8899aabbccddeeff")));
}

}  // namespace
}  // namespace velnor::fs
