// Automatic start with the real executable under a temporary home and configuration directory:
// -autostart registers (snapshot and XDG entry) and serves, a login start runs from the entry's
// arguments with the snapshot restored, and -autostart=false removes both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/platform/process.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AutoStartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    tmp_.emplace(*base::TempDir::Create("velnor-autostart-e2e-"));
    home_ = tmp_->path() + "/home";
    xdg_ = tmp_->path() + "/config";
    ASSERT_TRUE(base::MkdirAll(home_));
    addr_ = "127.0.0.1:" + std::to_string(testutil::FreePort());
  }
  void TearDown() override {
    Stop();
    if (sweeper_) sweeper_->Sweep();
  }

  // Runs velnor with args until /health answers.
  void Serve(std::vector<std::string> args, std::vector<std::string> env = {}) {
    platform::ProcessOptions opts;
    opts.argv = {testutil::VelnorBinary()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::vector<std::string>{"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_,
                                        "PATH=/usr/bin:/bin", "SHELL=/bin/sh", sweeper_->Mark()};
    opts.env->insert(opts.env->end(), env.begin(), env.end());
    opts.stdout_io = platform::Stdio::File(tmp_->path() + "/out.log", true);
    opts.stderr_io = platform::Stdio::File(tmp_->path() + "/err.log", true);
    auto p = platform::Process::Start(std::move(opts));
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    ASSERT_TRUE(testutil::Eventually([&] {
      net::ClientRequest req{.url = "http://" + addr_ + "/health"};
      req.timeout = std::chrono::milliseconds(5000);
      auto r = client_.Do(base::Background(), req);
      return r && r->status == 200;
    })) << Err();
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    if (!proc_->Wait(ctx)) (void)proc_->KillTree();
    (void)proc_->Wait(base::Background());
    proc_.reset();
  }
  std::string Err() { return base::ReadFile(tmp_->path() + "/err.log").value_or(""); }
  std::string Out() { return base::ReadFile(tmp_->path() + "/out.log").value_or(""); }
  std::string Entry() { return xdg_ + "/autostart/velnor.desktop"; }
  std::string Snapshot() { return xdg_ + "/velnor/autostart-environment.json"; }

  std::optional<base::TempDir> tmp_;
  std::string home_, xdg_, addr_;
  net::HttpClient client_;
  std::unique_ptr<platform::Process> proc_;
  // Ends whatever the test started, also when the test process dies first.
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

TEST_F(AutoStartE2E, RegisterStartAtLoginAndRemove) {
  // The user's shell: a stand-in that records the environment it was started with.
  const std::string shell = tmp_->path() + "/bash";
  ASSERT_TRUE(base::WriteFile(shell,
                              "#!/bin/sh\nenv > \"$HOME/seen-env\"\n"
                              "printf '__VELNOR_ENV_START__\\0FROM_SHELL=1\\0'\n",
                              0755));
  ASSERT_NO_FATAL_FAILURE(Serve({"-autostart", "-foreground", "-no-relayer", "-addr", addr_},
                                {"FROM_REGISTRATION=yes", "VELNOR_SHELL=" + shell}));
  Stop();
  auto entry = base::ReadFile(Entry());
  ASSERT_TRUE(entry) << Err();
  EXPECT_THAT(*entry, HasSubstr(" --internal-autostart --addr " + addr_ + " --no-relayer\n"));
  // The command says what it wrote and what the login runs.
  EXPECT_THAT(Out(), HasSubstr("automatic start at login written: " + Entry() +
                               "\n  runs: velnor --internal-autostart --addr " + addr_ +
                               " --no-relayer\n"));
  auto snap = base::ReadFile(Snapshot());
  ASSERT_TRUE(snap);
  EXPECT_THAT(*snap, HasSubstr("\"FROM_REGISTRATION\": \"yes\""));
  EXPECT_EQ(base::Stat(Snapshot())->mode & 0777, 0600u);

  // The login start: the entry's arguments and a thin environment; the snapshot is back before
  // the login shell runs (which sees it), and the entry is left as it was.
  ASSERT_NO_FATAL_FAILURE(Serve({"--internal-autostart", "--addr", addr_, "--no-relayer"}));
  Stop();
  auto seen = base::ReadFile(home_ + "/seen-env");
  ASSERT_TRUE(seen) << Err();
  EXPECT_THAT(*seen, HasSubstr("FROM_REGISTRATION=yes\n"));
  EXPECT_THAT(*seen, Not(HasSubstr("VELNOR_SHELL=")));  // never restored
  EXPECT_EQ(Err().find("environment restore warning"), std::string::npos) << Err();
  EXPECT_EQ(*base::ReadFile(Entry()), *entry);

  ASSERT_NO_FATAL_FAILURE(
      Serve({"-autostart=false", "-foreground", "-no-relayer", "-addr", addr_}));
  Stop();
  EXPECT_FALSE(*base::Exists(Entry()));
  EXPECT_FALSE(*base::Exists(Snapshot()));
  EXPECT_EQ(Err().find("autostart disable warning"), std::string::npos) << Err();
  EXPECT_THAT(Out(), HasSubstr("automatic start at login removed: " + Entry() + "\n"));
  // Once more: nothing is left to remove, and the command says so.
  ASSERT_NO_FATAL_FAILURE(
      Serve({"-autostart=false", "-foreground", "-no-relayer", "-addr", addr_}));
  Stop();
  EXPECT_THAT(Out(), HasSubstr("automatic start at login was not set up; nothing to remove\n"));
}

}  // namespace
}  // namespace velnor::app
