/*
 * Runs git in scratch directories to check what RunGit returns when a run succeeds, when git
 * reports an error, when the context has already ended and when git can't be found. The last test
 * checks the message that FormatGitError builds from a cause and git's output.
 */
#include "server/internal/gitview/git.h"

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "server/internal/gitview/testing/testing.h"

namespace velnor::gitview {
namespace {

class RunGitTest : public testing::GitTest {};

TEST_F(RunGitTest, OutputOfASuccessfulRun) {
  std::string head = InitRepo(At("repo"));
  auto out = RunGit(base::Background(), At("repo"), {"rev-parse", "HEAD"});
  ASSERT_TRUE(out) << out.error().Message();
  // The output keeps git's final newline, which is why the callers that want one value trim it.
  EXPECT_EQ(*out, head + "\n");
}

TEST_F(RunGitTest, FailureCarriesGitsOutputAndIsLogged) {
  ASSERT_TRUE(base::MkdirAll(At("plain")));
  base::CaptureLogs(true);
  auto out = RunGit(base::Background(), At("plain"), {"rev-parse", "--show-toplevel"});
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsNotRepoError(out.error()));
  // Only the start is compared, because git goes on to mention the parent directories it searched.
  EXPECT_TRUE(out.error().Message().starts_with("exit status 128: fatal: not a git repository"))
      << out.error().Message();
  EXPECT_NE(
      logs.find("[git] command.error dir=\"" + At("plain") + "\" args=[\"-C\" \"" + At("plain") +
                "\" \"rev-parse\" \"--show-toplevel\"] err=exit status 128 "
                "output=\"fatal: not a git repository"),
      std::string::npos)
      << logs;
}

TEST_F(RunGitTest, EndedContextFailsTheRun) {
  InitRepo(At("repo"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto out = RunGit(ctx, At("repo"), {"status"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kCanceled)) << out.error().Message();
}

TEST_F(RunGitTest, GitMissingFromTheSearchPath) {
  // Declared outside the block so that the result outlives the changed PATH.
  base::Result<std::string> out;
  {
    testutil::ScopedEnv path("PATH", At("nothing-here"));
    out = RunGit(base::Background(), base_, {"status"});
  }
  ASSERT_FALSE(out);
  EXPECT_FALSE(IsNotRepoError(out.error()));
}

TEST(FormatGitError, WrapsTheFailure) {
  base::Error cause = base::NewError("exit status 1");
  // Output that is blank once trimmed adds nothing, not even a trailing ": ".
  EXPECT_EQ(FormatGitError(cause, "  \n"), cause);
  base::Error err = FormatGitError(cause, " fatal: x \n");
  EXPECT_EQ(err.Message(), "exit status 1: fatal: x");
  EXPECT_TRUE(base::Is(err, cause));
}

}  // namespace
}  // namespace velnor::gitview
