// Real git repositories in temporary directories for the tests of the gitview package.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/files.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::gitview::testing {

// A scratch directory whose git ignores the user's and the system's configuration.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The path rel inside the scratch directory (links resolved, as git reports paths).
  std::string At(std::string_view rel) const;
  // Runs git with arguments; its trimmed output, or a test failure.
  std::string Git(std::vector<std::string> args);
  // A repository with one commit; returns the commit.
  std::string InitRepo(const std::string& dir);
  // Writes a file (parents made) at the path rel inside the scratch directory.
  void Write(std::string_view rel, std::string_view content);
  // Commits everything in the repository at dir with the message; returns the commit.
  std::string CommitAll(const std::string& dir, const std::string& message);

  // The git processes inherit the process's environment: these keep them off the machine's
  // configuration.
  ::velnor::testutil::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  ::velnor::testutil::ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  // Commits made by the code under test need an identity.
  ::velnor::testutil::ScopedEnv author_name_{"GIT_AUTHOR_NAME", "t"};
  ::velnor::testutil::ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", "t@example.com"};
  ::velnor::testutil::ScopedEnv committer_name_{"GIT_COMMITTER_NAME", "t"};
  ::velnor::testutil::ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", "t@example.com"};
  std::optional<base::TempDir> tmp_;
  std::string base_;
};

}  // namespace velnor::gitview::testing
