/*
 * Shows that a 0444 file refuses writing inside a ScopedFilePermissions scope, whoever runs the
 * test, and that the end of the scope brings back the earlier outcome.
 */
#include "testing/testutil/file_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::testutil {
namespace {

int OpenForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // The errno is taken before close, which could overwrite it; 0 stands for a successful open.
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  return err;
}

TEST(ScopedFilePermissions, ReadOnlyFilesBindInsideTheScopeOnly) {
  auto dir = base::TempDir::Create("velnor-perm-");
  ASSERT_TRUE(dir.has_value());
  const std::string file = base::paths::Join({dir->path(), "ro.txt"});
  ASSERT_TRUE(base::WriteFile(file, "x").has_value());
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // Depends on the user: 0 for root with its overrides, EACCES for an ordinary one. The last check
  // therefore compares with this and not with a fixed value.
  const int outside = OpenForWriting(file);
  {
    ScopedFilePermissions perms;
    ASSERT_TRUE(perms.ok());
    EXPECT_EQ(OpenForWriting(file), EACCES);
  }
  // As before the scope: root writes again, anyone else still may not.
  EXPECT_EQ(OpenForWriting(file), outside);
}

}  // namespace
}  // namespace velnor::testutil
