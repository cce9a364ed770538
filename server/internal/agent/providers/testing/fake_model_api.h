// For tests of the provider package and its callers: the scripted model API
// (testing/fakes/model_api_fake.py) on a loopback address, scripted and read back over its
// control routes.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/net/http_client.h"
#include "lib/platform/process.h"
#include "testing/testutil/child.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::providers::testing {

class FakeModelAPI {
 public:
  explicit FakeModelAPI(std::string host = "127.0.0.1") : host_(std::move(host)) {
    platform::ProcessOptions opts;
    opts.argv = {"python3", testutil::SourceDir() + "/testing/fakes/model_api_fake.py", "--host",
                 host_};
    opts.stdout_io = platform::Stdio::Pipe();
    opts.stderr_io = platform::Stdio::Inherit();
    auto started = platform::Process::Start(std::move(opts));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    proc_ = std::move(*started);
    guard_ = std::make_unique<testutil::ChildGuard>(proc_.get());
    port_ = testutil::FirstLine(proc_->Stdout());
    EXPECT_FALSE(port_.empty());
  }

  // "http://<host>:<port>" followed by path.
  std::string URL(std::string_view path = "") const {
    return "http://" + host_ + ":" + port_ + std::string(path);
  }
  // Replaces the answering rules (a JSON array of rules) and clears the log.
  void Script(std::string_view rules) {
    Control("PUT", "/__script", "{\"rules\": " + std::string(rules) + "}");
    Control("POST", "/__reset", "");
  }
  // The requests received since the last Script, in arrival order.
  boost::json::array Log() {
    auto v = base::json::Parse(Control("GET", "/__log", ""));
    EXPECT_TRUE(v && v->is_array());
    return v && v->is_array() ? v->as_array() : boost::json::array{};
  }

 private:
  std::string Control(std::string method, std::string_view path, std::string body) {
    net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
    auto r = client.Do(base::Background(),
                       {.method = std::move(method), .url = URL(path), .body = std::move(body)});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    return r ? r->body : "";
  }

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<testutil::ChildGuard> guard_;
  std::string host_;
  std::string port_;
};

}  // namespace velnor::agent::providers::testing
