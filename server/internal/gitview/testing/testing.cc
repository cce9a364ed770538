/*
 * Builds git repositories for tests by running the git binary in a temporary directory made anew
 * for each test. SetUp fixes the resolved base path that At and Write build on, and the repository
 * helpers all go through Git, which returns trimmed output. A failed command is recorded as a test
 * failure but stops nothing, so a caller may still get an empty or wrong commit id.
 */
#include "server/internal/gitview/testing/testing.h"

#include "lib/base/context.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"

namespace velnor::gitview::testing {

void GitTest::SetUp() {
  auto dir = base::TempDir::Create("velnor-git-");
  ASSERT_TRUE(dir) << dir.error().Message();
  tmp_.emplace(std::move(*dir));
  // Links resolved, as git reports paths.
  auto real = base::paths::EvalSymlinks(tmp_->path());
  ASSERT_TRUE(real);
  base_ = *real;
}

std::string GitTest::At(std::string_view rel) const { return base::paths::Join({base_, rel}); }

std::string GitTest::Git(std::vector<std::string> args) {
  platform::ProcessOptions o;
  // The identity lets a commit run without any configuration, and the fixed branch name lets tests
  // expect "main".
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
  // Read to the end before waiting: a child that fills the pipe would block and never exit.
  auto out = (*p)->Stdout().ReadAll(ctx);
  auto st = (*p)->Wait(ctx);
  std::string text = out ? *out : "";
  // Stderr shares the pipe, so the text shown here includes git's own error.
  EXPECT_TRUE(st && st->Success()) << base::JoinStrings(args, " ") << ": " << text;
  return std::string(base::TrimSpace(text));
}

std::string GitTest::InitRepo(const std::string& dir) {
  EXPECT_TRUE(base::MkdirAll(dir));
  Git({"init", "-q", dir});
  EXPECT_TRUE(base::WriteFile(base::paths::Join({dir, "README"}), "x\n"));
  Git({"-C", dir, "add", "README"});
  Git({"-C", dir, "commit", "-q", "-m", "first"});
  return Git({"-C", dir, "rev-parse", "HEAD"});
}

void GitTest::Write(std::string_view rel, std::string_view content) {
  std::string path = At(rel);
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, content));
}

std::string GitTest::CommitAll(const std::string& dir, const std::string& message) {
  Git({"-C", dir, "add", "-A"});
  Git({"-C", dir, "commit", "-q", "-m", message});
  return Git({"-C", dir, "rev-parse", "HEAD"});
}

}  // namespace velnor::gitview::testing
