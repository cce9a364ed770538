// For the tests that run the velnor executable as a service: a temporary home and state
// directory, a port, starting it (waiting for its first answer of /health), kill -9, its log and
// requests to it; every process it starts is swept when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/platform/process.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::app::testing {

class ServiceProcessTest : public ::testing::Test {
 protected:
  // A fixture that overrides this must call it first, since the paths and the port are unset until
  // then. Files put below state_ before Start are there when the service comes up.
  void SetUp() override {
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    tmp_.emplace(*base::TempDir::Create("velnor-service-"));
    home_ = base::paths::Join({tmp_->path(), "home"});
    xdg_ = base::paths::Join({tmp_->path(), "config"});
    state_ = base::paths::Join({xdg_, "velnor"});
    // Making state_ makes xdg_ as well, its parent.
    for (const auto& d : {home_, state_}) ASSERT_TRUE(base::MkdirAll(d));
    port_ = testutil::FreePort();
  }
  // The sweeper is null when SetUp failed to start it.
  void TearDown() override {
    Kill();
    if (sweeper_) sweeper_->Sweep();
  }

  // Starts the service with the extra arguments.
  void Start(const std::vector<std::string>& extra = {}) {
    platform::ProcessOptions opts;
    opts.argv = {testutil::VelnorBinary(), "-foreground", "-addr",
                 "127.0.0.1:" + std::to_string(port_)};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    // Both directories lie in the temporary one, which keeps a run away from the real home; the
    // mark ties the process to this test's sweeper.
    opts.env_overrides = {"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_, sweeper_->Mark()};
    opts.stderr_io = platform::Stdio::File(base::paths::Join({tmp_->path(), "velnor.log"}), true);
    auto p = platform::Process::Start(std::move(opts));
    ASSERT_TRUE(p) << p.error().Message();
    // Stored before the wait, so that TearDown still ends a service that never answers.
    proc_ = std::move(*p);
    ASSERT_TRUE(testutil::Eventually([&] {
      // An error only means that the service is not listening yet, so it is polled again.
      auto r = Do("GET", "/health");
      return r && r->status == 200;
    })) << Log();
  }
  // Harmless without a process, so a test may kill the service itself before TearDown does. The
  // wait reaps the process, after which Start can run again with the same port and state.
  void Kill() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait(base::Background());
    proc_.reset();
  }
  std::string Log() {
    return base::ReadFile(base::paths::Join({tmp_->path(), "velnor.log"})).value_or("");
  }

  // A failed request comes back as an error, any answer with its status: callers check both, as
  // Start does.
  base::Result<net::ClientResponse> Do(const std::string& method, const std::string& path,
                                       const std::string& body = "") {
    net::HttpClient client;
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.timeout = std::chrono::milliseconds(60000);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    return client.Do(base::Background(), req);
  }

  // Declared first and so destroyed last, after the members for the processes that use the
  // directory.
  std::optional<base::TempDir> tmp_;
  std::string home_, xdg_, state_;
  int port_ = 0;
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

}  // namespace velnor::app::testing
