// Who a request comes from: a peer on this machine, or one beyond it (off loopback, or relayed
// through the tunnel), which is refused while encryption is off.
#pragma once

#include <string_view>

#include "lib/net/http.h"

namespace velnor::api {

// Set on requests that arrive through the relay tunnel.
inline constexpr std::string_view kHeaderRelayed = "X-Velnor-Relayed";

// The refusal of a protected route to a remote peer while encryption is off.
inline constexpr std::string_view kRemoteNeedsEncryption =
    "end-to-end encryption required for remote access";

// The peer address ("127.0.0.1:5000", "[::1]:5000", a bare host) is a loopback IP address.
bool IsLoopbackAddr(std::string_view remote_addr);
// The request came through the relay tunnel ("X-Velnor-Relayed: 1").
bool IsRelayedRequest(const net::Request& req);
// The request comes from beyond this machine: a peer off loopback, or relayed from afar. Such a
// request is refused while encryption is off.
bool IsRemoteRequest(const net::Request& req);

}  // namespace velnor::api
