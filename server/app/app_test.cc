/*
 * Runs the command line's entry point inside the test process: once as a foreground service on a
 * free port, polled over HTTP until healthy and stopped by SIGTERM, and once with an unknown flag,
 * which must return 2.
 */
#include "server/app/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/net/http_client.h"
#include "testing/testutil/free_port.h"

namespace velnor::app {
namespace {

TEST(Foreground, ServesHealthAndStopsOnTermination) {
  std::string addr = "127.0.0.1:" + std::to_string(testutil::FreePort());
  std::promise<int> rc;
  std::thread service([&] {
    std::string a0 = "velnor", a1 = "-foreground", a2 = "-addr", a3 = addr;
    // Main takes writable char pointers, so the arguments live in local strings that outlast the
    // call; the closing null is not counted in the 4.
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    rc.set_value(Main(4, argv));
  });
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  bool up = false;
  // 600 tries 100 ms apart allow about a minute.
  for (int i = 0; i < 600 && !up; ++i) {
    auto r = client.Get(base::Background(), "http://" + addr + "/health");
    if (r && r->status == 200) {
      EXPECT_EQ(r->body, "ok");
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(up);
  // The service thread waits for the signal (blocked there, so it cannot end the test).
  pthread_kill(service.native_handle(), SIGTERM);
  EXPECT_EQ(rc.get_future().get(), 0);
  service.join();
  EXPECT_FALSE(client.Get(base::Background(), "http://" + addr + "/health").has_value());
}

TEST(Foreground, UnknownFlagIsAUsageError) {
  std::string a0 = "velnor", a1 = "-no-such-flag";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  EXPECT_EQ(Main(2, argv), 2);
}

}  // namespace
}  // namespace velnor::app
