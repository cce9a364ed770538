// The route table of the HTTP API as data, so that tests can build the router with handlers of
// their own and check the table itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "lib/net/http.h"
#include "lib/net/router.h"
#include "server/internal/api/http/http_handler.h"

namespace velnor::api {

using HandlerMethod = void (HTTPHandler::*)(net::Request&, net::Response&);

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  std::string_view name;  // the handler's name
  bool open;              // not wrapped by the protection
  // nullptr: the handler is not built yet; the route answers 501 {"error": "not implemented"}.
  HandlerMethod handler;
  // The handler answers from memory at once (see net::RouteOptions::never_blocks).
  bool never_blocks = false;
  // How the server reads the route's body before the handler runs (net::RouteOptions).
  std::optional<uint64_t> max_body_bytes;
  std::optional<std::chrono::milliseconds> body_timeout;
};

// Every route of the API, grouped by family.
std::span<const RouteEntry> RouteTable();

// Registers every route of the table on the router with the handler that make gives for it.
void RegisterRoutes(net::Router& router,
                    const std::function<net::Handler(const RouteEntry&)>& make);

}  // namespace velnor::api
