// Self-update end to end: the real velnor executable, installed in a temporary prefix as
// version v1.0.0, finds v9.9.9 on a release host on 127.0.0.1, downloads and verifies it, shuts
// down in order, and comes back as the new binary (a copy of the test binary whose version
// slot says v9.9.9), which answers /health and reports "installed".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cli/internal/service_control.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/websocket.h"
#include "lib/platform/process.h"
#include "server/internal/update/testing/release_server.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::cli {
namespace {

using std::chrono::seconds;

// A copy of the test binary whose version slot holds version.
base::Status CopyWithVersion(const std::string& to, const std::string& version) {
  VELNOR_ASSIGN_OR_RETURN(std::string bin, base::ReadFile(testutil::VelnorBinary()));
  const std::string marker = "velnor-version-slot:";
  const size_t at = bin.find(marker);
  if (at == std::string::npos || bin.find(marker, at + 1) != std::string::npos) {
    return base::Unexpected(base::NewError("no single version slot in the binary"));
  }
  const size_t slot = 96 - marker.size();
  std::string text = version;
  text.resize(slot, '\0');
  bin.replace(at + marker.size(), slot, text);
  return base::WriteFile(to, bin, 0755);
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    tmp_.emplace(*base::TempDir::Create("velnor-update-e2e-"));
    home_ = tmp_->path() + "/home";
    xdg_ = tmp_->path() + "/config";
    prefix_ = tmp_->path() + "/install";
    for (const auto& d : {home_, xdg_ + "/velnor", prefix_ + "/bin", prefix_ + "/share/velnor"}) {
      ASSERT_TRUE(base::MkdirAll(d));
    }
    port_ = testutil::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Background());
    }
    // The service the hand-over started is no child of this test: found by its pid file.
    auto pid = base::ReadFile(xdg_ + "/velnor/velnor-" + SanitizeAddrForFile(addr_) + ".pid");
    if (pid && !pid->empty()) {
      const pid_t p = std::stoi(*pid);
      if (p > 1 && p != proc_pid_) ::kill(p, SIGKILL);
    }
    if (sweeper_) sweeper_->Sweep();
  }

  base::Result<net::ClientResponse> Do(const std::string& method, const std::string& path) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + path;
    req.timeout = std::chrono::milliseconds(30000);
    return client_.Do(base::Background(), req);
  }

  std::string UpdateField(const std::string& key) {
    auto r = Do("GET", "/api/app/update");
    if (!r || r->status != 200) return "";
    auto v = base::json::Parse(r->body);
    if (!v || !v->is_object()) return "";
    const boost::json::value* f = v->as_object().if_contains(key);
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
  }

  void InstallAndPublish();
  // Starts the installed v1.0.0, waits for it to see v9.9.9, asks for the update and waits for
  // the old process to end.
  void StartAndTrigger();
  // Starts the installed executable as a foreground service with the test's environment.
  void StartService(const std::vector<std::string>& extra_env = {});
  std::vector<std::string> Env();
  // Runs the installed executable with args to its end; its standard output and status.
  std::pair<int, std::string> RunCommand(const std::vector<std::string>& args,
                                         const std::vector<std::string>& extra_env = {}) {
    platform::ProcessOptions opts;
    opts.argv = {prefix_ + "/bin/velnor"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env_overrides = Env();
    opts.env_overrides.insert(opts.env_overrides.end(), extra_env.begin(), extra_env.end());
    const std::string out = tmp_->path() + "/command.out";
    opts.stdout_io = platform::Stdio::File(out);
    opts.stderr_io = platform::Stdio::File(tmp_->path() + "/command.err");
    auto p = platform::Process::Start(std::move(opts));
    if (!p) return {-1, p.error().Message()};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(120));
    auto st = (*p)->Wait(ctx);
    return {st ? st->code : -1, base::ReadFile(out).value_or("") +
                                    base::ReadFile(tmp_->path() + "/command.err").value_or("")};
  }

  std::string Log() { return base::ReadFile(tmp_->path() + "/velnor.log").value_or(""); }

  update::testing::ReleaseServer server_;
  update::testing::SigningKey key_;
  net::HttpClient client_;
  std::optional<base::TempDir> tmp_;
  std::string home_, xdg_, prefix_, addr_;
  int port_ = 0;
  std::unique_ptr<platform::Process> proc_;
  pid_t proc_pid_ = 0;
  // Ends whatever the test started, also when the test process dies first.
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

// Installs the test binary as v1.0.0 in the prefix and publishes v9.9.9 on the release host.
void UpdateE2E::InstallAndPublish() {
  const std::string exe = prefix_ + "/bin/velnor";
  ASSERT_TRUE(CopyWithVersion(exe, "v1.0.0"));
  ASSERT_TRUE(
      base::WriteFile(prefix_ + "/share/velnor/task_template.json",
                      *base::ReadFile(testutil::BinaryDir() + "/cli/cmd/task_template.json")));
  // The release: the new binary, a browser application and templates.
  const std::string staging = tmp_->path() + "/release";
  ASSERT_TRUE(base::MkdirAll(staging));
  ASSERT_TRUE(CopyWithVersion(staging + "/velnor", "v9.9.9"));
  using update::testing::ArchiveEntry;
  const std::string archive = tmp_->path() + "/release.tar.gz";
  ASSERT_TRUE(update::testing::WriteArchive(
      archive, {{"velnor_v9.9.9/", "", ArchiveEntry::Kind::kDir, 0755},
                {"velnor_v9.9.9/velnor", *base::ReadFile(staging + "/velnor"),
                 ArchiveEntry::Kind::kFile, 0755},
                {"velnor_v9.9.9/task_template.json",
                 *base::ReadFile(prefix_ + "/share/velnor/task_template.json")},
                {"velnor_v9.9.9/web/index.html", "<title>v9.9.9</title>"}}));
  ASSERT_TRUE(update::testing::Publish(server_, key_, "tobrik/velnor", "9.9.9", archive));
}

std::vector<std::string> UpdateE2E::Env() {
  const update::Settings s = update::testing::SettingsFor(server_, key_);
  return {"HOME=" + home_,
          "XDG_CONFIG_HOME=" + xdg_,
          "VELNOR_TEST_UPDATE_WEB_BASE=" + s.web_base,
          "VELNOR_TEST_UPDATE_RAW_BASE=" + s.raw_base,
          "VELNOR_TEST_UPDATE_DOWNLOAD_BASE=" + s.download_base,
          "VELNOR_TEST_UPDATE_PUBLIC_KEY=" + s.public_key,
          sweeper_->Mark()};
}

void UpdateE2E::StartService(const std::vector<std::string>& extra_env) {
  platform::ProcessOptions opts;
  opts.argv = {prefix_ + "/bin/velnor", "-foreground", "-no-relayer", "-addr", addr_};
  opts.env_overrides = Env();
  opts.env_overrides.insert(opts.env_overrides.end(), extra_env.begin(), extra_env.end());
  opts.stdout_io = platform::Stdio::File(tmp_->path() + "/velnor.log", true);
  opts.stderr_io = platform::Stdio::SameAsStdout();
  auto p = platform::Process::Start(std::move(opts));
  ASSERT_TRUE(p) << p.error().Message();
  proc_ = std::move(*p);
  proc_pid_ = proc_->Pid();
}

void UpdateE2E::StartAndTrigger() {
  ASSERT_NO_FATAL_FAILURE(StartService());

  // The check at start-up finds the release.
  ASSERT_TRUE(testutil::Eventually([&] { return UpdateField("status") == "available"; }))
      << "status " << UpdateField("status") << "; log:\n"
      << Log();
  EXPECT_EQ(UpdateField("current_version"), "v1.0.0");
  EXPECT_EQ(UpdateField("latest_version"), "9.9.9");

  // A connected browser hears every state of the run.
  auto [ws_ctx, ws_cancel] = base::WithTimeout(base::Background(), seconds(120));
  auto dialed = net::DialWebSocket(ws_ctx, "ws://" + addr_ + "/ws?client_id=update-e2e");
  ASSERT_TRUE(dialed) << dialed.error().Message();

  // The run starts once the browser has its first state: its registration with the hub goes on
  // after the handshake, and a run started before it would begin in "downloading".
  std::vector<std::string> states;
  bool started = false;
  while (states.empty() || states.back() != "restarting") {
    if (!started && !states.empty()) {
      auto r = Do("POST", "/api/app/update");
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->status, 200) << r->body;
      started = true;
    }
    auto msg = dialed->conn.Read(ws_ctx);
    ASSERT_TRUE(msg) << "states so far: " << states.size() << "; log:\n" << Log();
    auto v = base::json::Parse(msg->data);
    if (!v || !v->is_object() || v->as_object().if_contains("type") == nullptr ||
        v->as_object().at("type") != "app.update") {
      continue;
    }
    const auto& state = v->as_object().at("payload").as_object().at("state").as_object();
    const std::string status(state.at("status").as_string());
    if (states.empty() || states.back() != status) states.push_back(status);
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"available", "downloading", "installing", "restarting"}));

  // The old service shuts down in order and exits 0; the replacement waited for it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(120));
  auto st = proc_->Wait(ctx);
  ASSERT_TRUE(st) << "the old service did not end; log:\n" << Log();
  EXPECT_TRUE(st->Success()) << st->String() << "; log:\n" << Log();
  proc_.reset();
}

TEST_F(UpdateE2E, ARunningServiceInstallsTheNewReleaseAndComesBackAsIt) {
  ASSERT_NO_FATAL_FAILURE(InstallAndPublish());
  const std::string exe = prefix_ + "/bin/velnor";
  const std::string staging = tmp_->path() + "/release";
  ASSERT_NO_FATAL_FAILURE(StartAndTrigger());

  ASSERT_TRUE(testutil::Eventually([&] { return UpdateField("status") == "installed"; }))
      << "status " << UpdateField("status") << "; log:\n"
      << Log();
  EXPECT_EQ(UpdateField("current_version"), "v9.9.9");
  auto health = Do("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(*base::ReadFile(exe), *base::ReadFile(staging + "/velnor"));
  EXPECT_EQ(*base::ReadFile(prefix_ + "/share/velnor/web/index.html"), "<title>v9.9.9</title>");
  const std::string log = Log();
  const size_t shutdown = log.find("[server] shutdown");
  const size_t installed = log.find("[update] handover.installed");
  EXPECT_NE(shutdown, std::string::npos) << log;
  EXPECT_NE(installed, std::string::npos) << log;
  EXPECT_LT(shutdown, installed) << log;
  // Nothing staged or left over beside the install.
  auto bin = base::ReadDir(prefix_ + "/bin");
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->size(), 1u);
}

TEST_F(UpdateE2E, AFailedInstallationBringsTheOldServiceBackAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(InstallAndPublish());
  const std::string exe = prefix_ + "/bin/velnor";
  const std::string old = *base::ReadFile(exe);
  // Nothing can be created where the browser application goes: the shared directory is a
  // link into /proc, where no one may make directories.
  ASSERT_TRUE(base::RemoveAll(prefix_ + "/share/velnor"));
  ASSERT_EQ(::symlink("/proc/self", (prefix_ + "/share/velnor").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(StartAndTrigger());
  // The old binary serves again; its first state is the failure (which a check that finds the
  // release again turns into "available", keeping the text).
  ASSERT_TRUE(testutil::Eventually([&] {
    const std::string status = UpdateField("status");
    return (status == "failed" || status == "available") &&
           UpdateField("message").starts_with("mkdir ");
  })) << UpdateField("status")
      << " " << UpdateField("message") << "; log:\n"
      << Log();
  EXPECT_EQ(UpdateField("current_version"), "v1.0.0");
  EXPECT_EQ(*base::ReadFile(exe), old);
  auto bin = base::ReadDir(prefix_ + "/bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->size(), 1u);
}

TEST_F(UpdateE2E, TheUpdateCommandInstallsInItsOwnProcessAndThenFindsNothingNewer) {
  ASSERT_NO_FATAL_FAILURE(InstallAndPublish());
  auto [code, out] = RunCommand({"-update", "-addr", addr_});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "Checking for updates...\nDownloading update...\nInstalling update...\nUpdate "
            "installed. Restart Velnor to use the new version.\ncurrent version: v1.0.0\nlatest "
            "version: 9.9.9\nRestart Velnor to use the new version:\n  velnor -restart\n");
  EXPECT_EQ(*base::ReadFile(prefix_ + "/bin/velnor"),
            *base::ReadFile(tmp_->path() + "/release/velnor"));

  std::tie(code, out) = RunCommand({"-update", "-addr", addr_});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "Checking for updates...\ncurrent version: v9.9.9\nlatest version: 9.9.9\nvelnor is "
            "already up to date\n");

  // A release host that fails: the error alone on standard error, status 1.
  server_.Set("/raw/tobrik/velnor/main/release-notes.md", "gone", 500);
  std::tie(code, out) = RunCommand({"-update", "-addr", addr_});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "Checking for updates...\ncurrent version: v9.9.9\nraw file fetch failed: 500 "
            "Internal Server Error\n");
}

// A build without the release key: the service asks the release host nothing, and both the
// command and the route say that auto update is unavailable.
TEST_F(UpdateE2E, WithoutTheReleaseKeyNothingIsCheckedAndBothWaysSayWhy) {
  ASSERT_NO_FATAL_FAILURE(InstallAndPublish());
  const std::string why =
      "Auto update is unavailable because the release verification public key is not "
      "configured.";
  auto [code, out] = RunCommand({"-update", "-addr", addr_}, {"VELNOR_TEST_UPDATE_PUBLIC_KEY="});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Checking for updates...\ncurrent version: v1.0.0\n" + why + "\n");

  ASSERT_NO_FATAL_FAILURE(StartService({"VELNOR_TEST_UPDATE_PUBLIC_KEY="}));
  ASSERT_TRUE(testutil::Eventually([&] { return UpdateField("status") == "idle"; })) << Log();
  EXPECT_EQ(UpdateField("message"), why);
  auto r = Do("POST", "/api/app/update");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, ::testing::HasSubstr(why));
  EXPECT_THAT(server_.Requests(), ::testing::IsEmpty());
  EXPECT_EQ(Log().find("[update] check"), std::string::npos) << Log();
}

}  // namespace
}  // namespace velnor::cli
