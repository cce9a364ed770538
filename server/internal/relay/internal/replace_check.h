// Test check shared by the relay stores' tests: a write replaces the file whole (a new file
// renamed over the old one, at mode 0600) instead of rewriting it in place, so that a crash
// during the write can never leave a torn file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace velnor::relay {

// Runs write and checks that the descriptor opened on the file before it still reads the old
// bytes (a rewrite in place would change them under it) and that the new file is 0600.
inline void ExpectReplacedWhole(const std::string& path,
                                const std::function<base::Status()>& write) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char before[4096];
  ssize_t n_before = ::pread(fd, before, sizeof before, 0);
  auto st = write();
  char after[4096];
  ssize_t n_after = ::pread(fd, after, sizeof after, 0);
  ::close(fd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(std::string(before, static_cast<size_t>(n_before)),
            std::string(after, static_cast<size_t>(n_after)));
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

}  // namespace velnor::relay
