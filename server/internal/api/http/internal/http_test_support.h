// A router served on 127.0.0.1 for one test, the client calls the handler tests make to it, and
// long texts for the replies that carry them.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/registry.h"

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

// The handler tests' stack: a temporary directory with "home" and "state" in it, a root
// registry in the state directory, an application context over it, and the API's routes served
// on 127.0.0.1.
class HandlerStack : public ::testing::Test {
 protected:
  // The temporary directory (its name starting with prefix), home, state, the directories
  // given (relative to the temporary one) and the registry; roots can be added before Serve.
  void MakeDirs(std::string_view prefix, std::initializer_list<std::string_view> dirs) {
    auto tmp = base::TempDir::Create(prefix);
    ASSERT_TRUE(tmp) << tmp.error().Message();
    tmp_.emplace(std::move(*tmp));
    home_ = At("home");
    state_ = At("state");
    for (const std::string& d : {home_, state_}) ASSERT_TRUE(base::MkdirAll(d));
    for (std::string_view d : dirs) ASSERT_TRUE(base::MkdirAll(At(d)));
    dirs_ = std::make_unique<fs::Registry>(base::paths::Join({state_, "registry.json"}), home_);
  }
  // The application context with opts and services (the registry is the stack's), and the
  // routes served.
  void Serve(AppContextOptions opts = {}, AppServices services = {}) {
    services.dirs = dirs_.get();
    app_ =
        std::make_unique<AppContext>(config::Environment(state_, home_), services, std::move(opts));
    options_.app = app_.get();
    Reroute();
  }
  // The routes built anew from options_ and served (on a new port).
  void Reroute() {
    http_.Close();
    auto routes = std::make_unique<APIRoutes>(options_);
    router_ = routes->Router();
    routes_ = std::move(routes);
    http_.Start(*router_);
  }
  std::string At(std::string_view rel) const { return base::paths::Join({tmp_->path(), rel}); }

  std::optional<base::TempDir> tmp_;
  std::string home_, state_;
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> app_;
  // What the routes get besides the application context; set before Serve.
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  LocalHTTPServer http_;
};

// A text of at least n bytes (past the size a session's store keeps in memory, for an n above a
// megabyte) beginning with tag, with every kind of character the writer escapes or must keep
// whole: quotes, backslashes, <, > and &, control characters, two-, three- and four-byte
// characters and U+2028. The pattern's odd length puts its characters across every boundary at
// which the text is read and escaped in pieces.
inline std::string LongText(size_t n, std::string_view tag) {
  std::string text(tag);
  constexpr std::string_view kPattern =
      "\"q\" \\b <a href=x>&amp; \x01\x1f\t\n\r \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 "
      "\xe2\x80\xa8 \xe2\x80\xa9 end.";
  while (text.size() < n) text.append(kPattern);
  return text;
}

// The "error" text of an error reply; the whole value as JSON otherwise.
inline std::string ErrorText(const boost::json::value& v) {
  const boost::json::value* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->as_string()) : base::json::Write(v);
}

}  // namespace velnor::api::testing
