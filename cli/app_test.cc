#include "cli/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/internal/service_control.h"
#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/net/http_client.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"

namespace velnor::cli {
namespace {

// The command line in this process, with a state directory and a home of the test's own: a
// run must never write into the developer's state directory or register their projects.
class Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-app-main-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    state_ = tmp_->path() + "/state";
    home_ = tmp_->path() + "/home";
    ASSERT_TRUE(base::MkdirAll(home_));
  }
  config::Environment Env() const {
    const char* path = std::getenv("PATH");
    return config::Environment(
        state_, home_, {{"HOME", home_}, {"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "velnor");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return Main(static_cast<int>(args.size()), argv.data(), Env());
  }

  std::optional<base::TempDir> tmp_;
  std::string state_, home_;
};

TEST_F(Foreground, ServesHealthKeepsItsFilesInItsStateDirectoryAndStopsOnTermination) {
  const std::string addr = "127.0.0.1:" + std::to_string(testutil::FreePort());
  const std::string pid_file = state_ + "/velnor-" + SanitizeAddrForFile(addr) + ".pid";
  std::promise<int> rc;
  std::thread service([&] { rc.set_value(Run({"-foreground", "-addr", addr})); });
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  bool up = testutil::Eventually([&] {
    auto r = client.Get(base::Background(), "http://" + addr + "/health");
    return r && r->status == 200 && r->body == "ok";
  });
  ASSERT_TRUE(up);
  // The pid file and the local token are the test's own.
  EXPECT_EQ(ReadPIDFile(pid_file).value_or(0), ::getpid());
  EXPECT_TRUE(base::Exists(state_ + "/local-cli-tokens.json").value_or(false));
  // The service thread waits for the signal (blocked there, so it cannot end the test).
  pthread_kill(service.native_handle(), SIGTERM);
  EXPECT_EQ(rc.get_future().get(), 0);
  service.join();
  EXPECT_FALSE(client.Get(base::Background(), "http://" + addr + "/health").has_value());
  EXPECT_FALSE(base::Exists(pid_file).value_or(true));
}

TEST_F(Foreground, UnknownFlagIsAUsageError) { EXPECT_EQ(Run({"-no-such-flag"}), 2); }

}  // namespace
}  // namespace velnor::cli
