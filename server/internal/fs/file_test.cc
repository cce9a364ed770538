#include "server/internal/fs/file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <optional>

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
    auto again = f.Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "close " + path + ": file already closed");
    EXPECT_FALSE(f.Write("y"));
  }
  File r(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  File moved = std::move(r);
  EXPECT_FALSE(r.is_open());
  auto all = moved.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200000u);
  auto at_end = moved.ReadAll();
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, "");
}

TEST(FileTest, ReadErrorsNameThePath) {
  auto tmp = base::TempDir::Create("velnor-file-");
  ASSERT_TRUE(tmp);
  // A directory opens for reading but cannot be read.
  File d(::open(tmp->path().c_str(), O_RDONLY | O_CLOEXEC), tmp->path());
  ASSERT_TRUE(d.is_open());
  auto r = d.ReadAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + tmp->path() + ": is a directory");
}

}  // namespace
}  // namespace velnor::fs
