// The one way this package talks to model API endpoints: a libcurl client that follows
// redirects only within the same host, on any port or scheme (the key headers must never reach
// another host), and reads bodies through caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/http_client.h"

namespace velnor::agent::providers::internal {

inline constexpr int kMaxRedirects = 10;

struct ProviderResponse {
  int status = 0;
  std::string body;  // at most the cap of its status class
};

// Sends req with an overall time-out; reads at most ok_cap bytes of a 2xx body and err_cap of
// any other (the rest is not read). A redirect to another host is refused with
// `<Method> "<url>": redirect to another host refused: <host>`; 301, 302 and 303 continue as GET
// without a body, 307 and 308 repeat the request. Transport failures read as the HTTP client's.
base::Result<ProviderResponse> SendProviderRequest(const base::Context& ctx, net::ClientRequest req,
                                                   std::chrono::milliseconds timeout, size_t ok_cap,
                                                   size_t err_cap);

// Go's url.QueryEscape (space as "+") and url.PathEscape (space as "%20", "/" escaped).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace velnor::agent::providers::internal
