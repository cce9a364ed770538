// Real git repositories in temporary directories for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::gitview::testutil {

using ::velnor::testutil::ScopedEnv;

// A scratch directory whose git ignores the user's and the system's configuration.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-git-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    // Links resolved, as git reports paths.
    auto real = base::paths::EvalSymlinks(tmp_->path());
    ASSERT_TRUE(real);
    base_ = *real;
  }

  std::string At(std::string_view rel) const { return base::paths::Join({base_, rel}); }

  // Runs git with arguments; its trimmed output, or a test failure.
  std::string Git(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.argv = {"git",         "-c", "user.email=t@example.com", "-c",
              "user.name=t", "-c", "init.defaultBranch=main"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdout_io = platform::Stdio::Pipe();
    o.stderr_io = platform::Stdio::SameAsStdout();
    auto p = platform::Process::Start(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return "";
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto out = (*p)->Stdout().ReadAll(ctx);
    auto st = (*p)->Wait(ctx);
    std::string text = out ? *out : "";
    EXPECT_TRUE(st && st->Success()) << base::JoinStrings(args, " ") << ": " << text;
    return std::string(base::TrimSpace(text));
  }
  // A repository with one commit; returns the commit.
  std::string InitRepo(const std::string& dir) {
    EXPECT_TRUE(base::MkdirAll(dir));
    Git({"init", "-q", dir});
    EXPECT_TRUE(base::WriteFile(base::paths::Join({dir, "README"}), "x\n"));
    Git({"-C", dir, "add", "README"});
    Git({"-C", dir, "commit", "-q", "-m", "first"});
    return Git({"-C", dir, "rev-parse", "HEAD"});
  }

  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  std::optional<base::TempDir> tmp_;
  std::string base_;
};

}  // namespace velnor::gitview::testutil
