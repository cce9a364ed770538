// The connection mode shared by every connection to the relay: "direct" never uses a proxy,
// "system" uses the proxy the standard variables name for the address, and "auto" goes direct
// with short time-outs and falls back to that proxy when the direct attempt fails at the network
// level; once a fallback has worked, "auto" stays on the proxy until another mode is chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/http_client.h"
#include "lib/net/websocket.h"

namespace velnor::relay {

enum class NetworkState : uint32_t {
  kAuto = 0,         // direct with short time-outs, falling back to the proxy
  kDirect = 1,       //
  kSystem = 2,       //
  kAutoProxied = 3,  // "auto" after a fallback through the proxy worked: as "system"
};

// True when err is present, ctx has not ended, and err is a failure to reach the other side or
// to carry the exchange (kErrNetwork, an end of input).
bool NetworkFailure(const base::Context& ctx, const base::Error& err);

class RelayNetwork {
 public:
  RelayNetwork();
  RelayNetwork(const RelayNetwork&) = delete;
  RelayNetwork& operator=(const RelayNetwork&) = delete;

  NetworkState state() const { return static_cast<NetworkState>(state_.load()); }
  // "direct", "system", or "auto" for anything else. "auto" leaves a switched "auto" as it is.
  void SetMode(std::string_view mode);

  // Sends one request to the relay by the current mode. In "auto", a GET, PUT, HEAD, DELETE or
  // OPTIONS that fails at the network level is sent once more through the environment's proxy
  // for its URL (when there is one); an answer below 500 then switches "auto" to the proxy.
  base::Result<net::ClientResponse> RoundTrip(const base::Context& ctx,
                                              const net::ClientRequest& req);
  void CloseIdleConnections();

  // Dials the relay's WebSocket by the current mode; in "auto" a direct dial has 5 s for its
  // handshake and one that fails at the network level without an HTTP answer is tried through
  // the proxy (a success switches "auto" to the proxy).
  base::Result<net::DialResult> DialWebSocket(const base::Context& ctx, std::string_view url,
                                              const net::DialOptions& opts);

 private:
  void SwitchToProxy();
  std::atomic<uint32_t> state_{0};
  net::HttpClient direct_;
  net::HttpClient auto_direct_;
  net::HttpClient system_;
};

}  // namespace velnor::relay
