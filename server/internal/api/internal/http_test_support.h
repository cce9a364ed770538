// A router served on 127.0.0.1 for one test, and the client calls the handler tests make to it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "lib/base/json.h"
#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"

namespace velnor::api::testing {

struct HTTPReply {
  int status = 0;
  boost::json::value body;  // the decoded body, or the body as a JSON string when it is not JSON
  net::Headers headers;
  std::string raw;  // the body as it came
};

class LocalHTTPServer {
 public:
  ~LocalHTTPServer() { Close(); }
  // Serves router (which must outlive the server) until Close; a failure fails the test.
  void Start(net::Router& router, int io_threads = 1) {
    Close();
    auto s = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = io_threads});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start(router.AsHandler(), router.NeverBlocksTest()));
  }
  void Close() {
    if (server_) server_->Close();
    server_.reset();
  }
  std::string Addr() const { return server_->Addr(); }

  HTTPReply Call(std::string method, const std::string& path, std::string body = {},
                 net::Headers headers = {}) {
    net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
    auto r = client.Do(base::Background(), {.method = std::move(method),
                                            .url = "http://" + server_->Addr() + path,
                                            .headers = std::move(headers),
                                            .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    auto v = base::json::Parse(r->body);
    return {r->status, v ? *v : boost::json::value(r->body), std::move(r->headers),
            std::move(r->body)};
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
};

// The "error" text of an error reply; the whole value as JSON otherwise.
inline std::string ErrorText(const boost::json::value& v) {
  const boost::json::value* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->as_string()) : base::json::Write(v);
}

}  // namespace velnor::api::testing
