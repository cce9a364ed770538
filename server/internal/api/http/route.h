// One route of the HTTP API as its family gives it to the route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/net/http.h"
#include "lib/net/router.h"

namespace velnor::api {

class AppContext;

// What a family of routes needs when it needs only the application context (borrowed, may be
// null: the routes that need it answer 503).
struct AppDeps {
  AppContext* app = nullptr;
};

struct Route {
  std::string_view method;
  std::string_view path;
  net::Handler handler;
  // Not wrapped by the protection.
  bool open = false;
  // The handler answers from memory at once (see net::RouteOptions::never_blocks).
  bool never_blocks = false;
  // How the server reads the route's body before the handler runs (net::RouteOptions).
  std::optional<uint64_t> max_body_bytes;
  std::optional<std::chrono::milliseconds> body_timeout;
  // The gate the route's requests wait at before the handler runs (net::RouteOptions::gate).
  std::function<net::Gate(const net::Request&, const net::RouteParams&)> gate;
};

// The member function fn of self as a handler; self must outlive it.
template <class Routes>
net::Handler Bind(Routes* self, void (Routes::*fn)(net::Request&, net::Response&)) {
  return [self, fn](net::Request& req, net::Response& resp) { (self->*fn)(req, resp); };
}

}  // namespace velnor::api
