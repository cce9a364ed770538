// The two layers around the whole server: the request log (outermost), and the CORS layer
// that also refuses requests whose Host or Origin a browser page on another site could
// forge (cross-site requests and DNS rebinding), for every path including "/ws".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/http.h"

namespace velnor::api {

struct CORSOptions {
  // Browser origins other than the server's own that may call it: "https://app.example:8443".
  // Compared after lower-casing and dropping a default port (":80" for http, ":443" for https).
  std::vector<std::string> allowed_origins;
  // Host names accepted besides IP literals, "localhost" and names ending in ".localhost".
  std::vector<std::string> allowed_hosts;
};

// Adds the access-control headers to every response, answers OPTIONS with 204 itself, and
// answers 403 {"error": "host not allowed"} or {"error": "origin not allowed"} before any
// handler runs when the Host or a present Origin is not accepted. Requests without Origin
// (command-line clients) are judged by their Host alone. A relayed request (the tunnel's
// "X-Velnor-Relayed: 1") carries the browser's Origin in "X-Forwarded-Origin": a relayed
// WebSocket upgrade or state-changing request whose forwarded origin is neither the node's
// public one ("X-Forwarded-Host") nor an allowed origin is refused as "origin not allowed".
net::Middleware CORSMiddleware(CORSOptions opts = {});
// The same refusal from the request's head alone, with the access-control headers; nullopt
// when the Host and Origin are accepted. The server asks it before reading any body.
std::optional<net::Response> CORSRefusal(const net::Request& req, const CORSOptions& opts);

// Logs "[http] <method> <uri> status=<n> duration=<d> remote=<addr>" after the next handler
// returned; the values of e2ee_proof and token parameters in the URI are written "REDACTED".
net::Middleware LoggingMiddleware();

// The raw query with the values of secret parameters replaced by "REDACTED"; the other pairs
// stay as received.
std::string RedactQuery(std::string_view raw_query);

// Whether a Host header value names this machine: an IP literal, "localhost", a name ending
// in ".localhost", or one of extra (any letter case, port ignored). An empty value passes.
bool HostAllowed(std::string_view host, const std::vector<std::string>& extra);

// "scheme://host[:port]" lower-cased with a default port dropped; "" when not an origin.
std::string NormalizeOrigin(std::string_view origin);

}  // namespace velnor::api
