// URL parts and the standard proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY in either
// letter case), shared by the HTTP client and the WebSocket client.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::net {

// The parts of an absolute URL that a client needs.
struct URLParts {
  std::string scheme;    // lower case: "http", "https", "ws", "wss"
  std::string userinfo;  // "user:pass" (still escaped), "" when none
  std::string host;      // without brackets: "::1", "example.com"
  std::string port;      // explicit or the scheme's default ("80", "443")
  std::string target;    // escaped path and query, "/" when the path is empty
  // "host:port" with brackets around IPv6 hosts, as a Host header or CONNECT target.
  std::string HostPort() const;
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute URL; fails on a missing scheme or host ("parse %q: ...").
base::Result<URLParts> ParseURL(std::string_view url);

// "localhost" and the loopback addresses (127.0.0.0/8, ::1) are never proxied.
bool IsLoopbackHost(std::string_view host);

// The proxy settings of one environment.
struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  static ProxyEnv FromEnvironment();

  // The proxy URL for a request to url ("http://proxy:3128"), or "" to go direct. http and ws
  // use http_proxy, https and wss https_proxy. NO_PROXY holds comma-separated entries: "*"
  // (everything), a host name matching itself and its subdomains (".example.com" only the
  // subdomains), an IP address, a CIDR range, each optionally with ":port".
  std::string ProxyFor(std::string_view url) const;
};

// The proxy for url from the current environment; "" to go direct.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace velnor::net
