// An HTTP client on libcurl: any method, headers and body, per-request time-out and context
// cancellation, redirects on or off, TLS verification (off only when asked), the standard
// proxy variables or a "direct" mode, and the response body in memory, to a callback or a file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/headers.h"
#include "lib/net/websocket.h"  // ProxyMode

namespace velnor::net {

// Matched (with Is) by every failure to reach the server or to carry the exchange: DNS,
// connect, TLS, reset, time-out; not by an answer of any status, nor by a cancelled context.
extern const base::Error kErrNetwork;

struct ClientOptions {
  ProxyMode proxy_mode = ProxyMode::kEnvironment;
  std::string proxy_url;  // for ProxyMode::kExplicit ("http://host:port")
  bool follow_redirects = true;
  int max_redirects = 10;
  bool insecure_skip_verify = false;  // accept any server certificate (only where asked)
  std::string ca_file;                // PEM trust anchors added to the system's
  // A PEM certificate that alone is trusted, whatever name it was issued for (the service's
  // own self-signed one); the system's anchors and ca_file do not apply.
  std::string pinned_cert_file;
  // Limits for the whole exchange and for connecting; zero for none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // The most the answer's status line may take once connected and sent; then the exchange
  // fails as a network failure ("timeout awaiting response headers"). Zero for none.
  std::chrono::milliseconds response_header_timeout{0};
  std::string user_agent = "velnor";
  // Called for every connection a request is about to go out on (a new one, a reused one, the
  // one after a redirect), with this side's address and the server's ("127.0.0.1:5000",
  // "[::1]:7331"); an error ends the exchange with that error before anything is sent.
  std::function<base::Status(std::string_view local, std::string_view remote)> check_connection;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  Headers headers;
  std::string body;  // empty when the body went to a callback or a file
  std::string url;   // the final URL, after redirects
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The body read piece by piece from here instead of `body` (0 at its end, an error ends the
  // exchange with it), sent with body_length as its Content-Length, or chunked when that is
  // unknown. Not rewound: a redirect that would send it again fails.
  std::function<base::Result<size_t>(char* buf, size_t n)> body_reader;
  std::optional<uint64_t> body_length;
  std::chrono::milliseconds timeout{0};  // overrides the client's when non-zero
  std::optional<bool> follow_redirects;  // overrides the client's when set
  // Called once with the status and headers before any body arrives.
  std::function<base::Status(const ClientResponse&)> on_response;
  // Receives the body piece by piece instead of memory; an error ends the exchange with it.
  std::function<base::Status(std::string_view)> on_body;
  // Writes the body to this file (created or truncated) instead of memory.
  std::string body_file;
};

// Safe for concurrent use; connections are reused across requests.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is an answer, not an error. Errors read as Go's client writes them:
  // `Get "http://x/": <cause>`; a cancelled ctx gives its error as the cause.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req);
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url);

  const ClientOptions& options() const;
  // Drops the pooled connections.
  void CloseIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::net
