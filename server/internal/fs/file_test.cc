/*
 * Checks File on real descriptors in a temporary directory: whole and positioned reads, writing,
 * closing, moving and error texts. Each descriptor comes from ::open and is handed over with its
 * path, which the error messages then name.
 */
#include "server/internal/fs/file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::fs {
namespace {

TEST(FileTest, WritesReadsAndClosesOnce) {
  auto tmp = base::TempDir::Create("velnor-file-");
  ASSERT_TRUE(tmp);
  std::string path = base::paths::Join({tmp->path(), "f"});
  {
    File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), path);
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.Write(std::string(200000, 'x')));
    ASSERT_TRUE(f.Close());
    EXPECT_FALSE(f.is_open());
    // A second close is an error, not a silent success.
    auto again = f.Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "close " + path + ": file already closed");
    EXPECT_FALSE(f.Write("y"));
  }
  File r(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  File moved = std::move(r);
  // The source gives up the descriptor, so it has a single holder after the move.
  EXPECT_FALSE(r.is_open());
  auto all = moved.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200000u);
  // The first ReadAll left the position at the end, where reading succeeds with nothing.
  auto at_end = moved.ReadAll();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, "");
}

// Texts kept where they lie in a shared log are read at their offsets from several holders.
TEST(FileTest, ReadAtLeavesThePositionAlone) {
  auto tmp = base::TempDir::Create("velnor-file-");
  ASSERT_TRUE(tmp);
  const std::string path = base::paths::Join({tmp->path(), "f"});
  ASSERT_TRUE(base::WriteFile(path, "0123456789"));
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  char buf[8];
  // Four bytes from offset 3.
  auto mid = f.ReadAt(buf, 4, 3);
  ASSERT_TRUE(mid);
  EXPECT_EQ(std::string_view(buf, *mid), "3456");
  // Eight bytes are asked for but two remain after offset 8: a short count is a success.
  auto tail = f.ReadAt(buf, sizeof buf, 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string_view(buf, *tail), "89");
  // Offset 10 is the file's size, so this is end of file, not an error.
  auto past = f.ReadAt(buf, sizeof buf, 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  // Still the first bytes: none of the three positioned reads moved the position.
  auto from_start = f.Read(buf, 2);
  ASSERT_TRUE(from_start);
  EXPECT_EQ(std::string_view(buf, *from_start), "01");

  File d(::open(tmp->path().c_str(), O_RDONLY | O_CLOEXEC), tmp->path());
  auto dir = d.ReadAt(buf, 1, 0);
  ASSERT_FALSE(dir);
  // A positioned read words its failure just as a plain one does.
  EXPECT_EQ(dir.error().Message(), "read " + tmp->path() + ": is a directory");
}

TEST(FileTest, ReadErrorsNameThePath) {
  auto tmp = base::TempDir::Create("velnor-file-");
  ASSERT_TRUE(tmp);
  // A directory opens for reading but cannot be read.
  File d(::open(tmp->path().c_str(), O_RDONLY | O_CLOEXEC), tmp->path());
  ASSERT_TRUE(d.is_open());
  auto r = d.ReadAll();
  // The failure must not pass for an end of file, which ReadAll gives as an empty string.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + tmp->path() + ": is a directory");
}

}  // namespace
}  // namespace velnor::fs
