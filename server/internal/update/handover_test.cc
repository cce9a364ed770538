// The replacement process's work: it installs only once the old service has gone, reports a
// failed installation and restarts the old binary then; the plan it reads; the Windows script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/platform/process.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

using ::testing::HasSubstr;

// Builds a small installation under "prefix" and, beside it, an unpacked package. The package lies
// inside the cleanup directory, so the tests also notice a cleanup that comes too early.
class UpdateHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-handover-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    const std::string tmp = dir_->path() + "/velnor-update-1";
    ASSERT_TRUE(base::MkdirAll(tmp + "/extract/velnor_v2"));
    ASSERT_TRUE(base::WriteFile(tmp + "/extract/velnor_v2/velnor", "new binary"));
    ASSERT_TRUE(base::MkdirAll(dir_->path() + "/prefix/bin"));
    plan_.executable = dir_->path() + "/prefix/bin/velnor";
    ASSERT_TRUE(base::WriteFile(plan_.executable, "old binary", 0755));
    // The backslashes and the quote in the last argument would show any escaping that is not
    // undone on the way through the plan.
    plan_.args = {"-foreground", "-addr", "127.0.0.1:1", "C:\\work\\today's"};
    plan_.package_dir = tmp + "/extract/velnor_v2";
    plan_.cleanup_dir = tmp;
    // The executable lies in "bin", so the other destinations come out under prefix/share/velnor.
    plan_.dest = DestinationPaths(*InstallLayoutFor(plan_.executable), "velnor");
  }
  // A long sleep stands in for the old service and outlasts the short waits below. It is a child
  // of the test, so once ended it remains a zombie until the test collects it.
  std::unique_ptr<platform::Process> StartOld() {
    auto p = platform::Process::Start({.argv = {"sleep", "600"}});
    EXPECT_TRUE(p);
    plan_.pid = p ? (*p)->Pid() : 0;
    return p ? std::move(*p) : nullptr;
  }
  std::optional<base::TempDir> dir_;
  HandoverPlan plan_;
};

TEST_F(UpdateHandover, InstallsOnlyAfterTheOldProcessHasGone) {
  auto old = StartOld();
  ASSERT_TRUE(old);
  HandoverOutcome out;
  // With five minutes of grace, no kill can come from PerformHandover during the test. The thread
  // writes out, which is read only after the join.
  std::thread t([&] { out = PerformHandover(plan_, std::chrono::minutes(5)); });
  // However long the old service takes, its files stay as they are while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(*base::ReadFile(plan_.executable), "old binary");
  // Ended but not yet collected by its parent (this test): gone all the same.
  ASSERT_TRUE(old->Signal(SIGTERM));
  t.join();
  EXPECT_EQ(out.result, "installed");
  EXPECT_EQ(*base::ReadFile(plan_.executable), "new binary");
  EXPECT_FALSE(*base::Exists(plan_.cleanup_dir));
  std::vector<std::string> want = {plan_.executable};
  want.insert(want.end(), plan_.args.begin(), plan_.args.end());
  EXPECT_EQ(out.argv, want);
}

// The fixture's process is never asked to stop, so the 200 ms of grace run out and the kill is
// needed.
TEST_F(UpdateHandover, AnOldProcessThatOutstaysItsGraceIsKilledFirst) {
  auto old = StartOld();
  ASSERT_TRUE(old);
  HandoverOutcome out = PerformHandover(plan_, std::chrono::milliseconds(200));
  // Collects the status without waiting: it must already be there when PerformHandover returns.
  // SIGKILL as the cause shows that the process did not end by itself.
  auto st = old->TryWait();
  ASSERT_TRUE(st);  // it had ended before anything was installed
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(out.result, "installed");
}

TEST_F(UpdateHandover, AFailedInstallationRestartsTheOldBinaryAndSaysWhy) {
  // Without its binary the package is refused by InstallPackage's first check, before anything is
  // staged.
  ASSERT_TRUE(base::RemoveFile(plan_.package_dir + "/velnor"));
  auto old = StartOld();
  ASSERT_TRUE(old);
  // Ended beforehand, so that the handover need not use up its long grace.
  ASSERT_TRUE(old->Signal(SIGKILL));
  HandoverOutcome out = PerformHandover(plan_, std::chrono::minutes(5));
  EXPECT_THAT(out.result, HasSubstr("failed: updated binary missing: "));
  // The restart still names the executable at its old path, which holds the old binary.
  EXPECT_EQ(out.argv.front(), plan_.executable);
  EXPECT_EQ(*base::ReadFile(plan_.executable), "old binary");
  // The unpacked files are removed after a failure as well.
  EXPECT_FALSE(*base::Exists(plan_.cleanup_dir));
}

// Goes through the JSON text and back, as the plan does between the two processes.
TEST_F(UpdateHandover, ThePlanKeepsEveryArgumentAsItIs) {
  plan_.pid = 4242;
  auto back = PlanFromJSON(PlanToJSON(plan_));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->args, plan_.args);
  EXPECT_EQ(back->dest.web, plan_.dest.web);
  EXPECT_EQ(back->cleanup_dir, plan_.cleanup_dir);
  // Zero is no valid pid, and the required paths are missing too.
  EXPECT_FALSE(PlanFromJSON(R"({"pid":0})"));
}

TEST(UpdateWindowsReplacement, QuotesEveryPathAndArgumentForPowerShell) {
  HandoverPlan plan{
      .executable = R"(C:\Tools\velnor\bin\velnor.exe)",
      .args = {"-addr", "127.0.0.1:7331", R"(C:\work\today's)"},
      .package_dir = R"(C:\T\velnor-update-1\extract\velnor_v2)",
      .cleanup_dir = R"(C:\T\velnor-update-1)",
      .dest = {R"(C:\Tools\velnor\bin\velnor.exe)", R"(C:\Tools\velnor\share\velnor\agents.json)",
               R"(C:\Tools\velnor\share\velnor\task_template.json)",
               R"(C:\Tools\velnor\share\velnor\web)"}};
  // The plan leaves its own pid unset; the 812 in the script can come just from the argument.
  const std::string script = WindowsReplacementScript(812, plan);
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Stop'; $pidToWait = 812; "));
  EXPECT_THAT(script, HasSubstr(R"($exe = 'C:\Tools\velnor\bin\velnor.exe'; )"));
  // The quote in the path is doubled, while the backslashes stay single, since they mean nothing
  // special to PowerShell.
  EXPECT_THAT(script,
              HasSubstr(R"($argsList = @('-addr', '127.0.0.1:7331', 'C:\work\today''s'); )"));
  EXPECT_THAT(script, HasSubstr("for ($i = 0; $i -lt 100; $i++)"));
  EXPECT_THAT(script, HasSubstr("$env:VELNOR_INTERNAL_RESTART = '1'; "));
  // Cleaning up has to be the last statement, after the files were copied from there and the
  // service was started.
  EXPECT_TRUE(script.ends_with(
      "if (Test-Path -LiteralPath $cleanup) { Remove-Item -LiteralPath $cleanup -Recurse -Force "
      "-ErrorAction SilentlyContinue }"));
  // No arguments must still give an array, or the Count test in the script would lose its meaning.
  plan.args.clear();
  EXPECT_THAT(WindowsReplacementScript(1, plan), HasSubstr("$argsList = @(); "));
  EXPECT_EQ(WindowsReplacementArgs("S"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command", "S"}));
  EXPECT_EQ(PowerShellQuote("it's"), "'it''s'");
}

}  // namespace
}  // namespace velnor::update::internal
