// Seams between the handler-facing types and the server's connections; no Asio or Beast here.
#pragma once

#include <chrono>
#include <cstddef>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/websocket.h"

namespace velnor::net::internal {

// What a served request reads its body from and hands its connection over to.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Reads the next bytes of the body that the server read ahead; 0 at its end.
  virtual base::Result<size_t> ReadBody(const base::Context& ctx, char* buf, size_t n) = 0;
  // Takes the connection over, answers the upgrade with 101 and the given headers.
  virtual base::Result<WebSocket> Upgrade(const base::Context& ctx, const Request& req,
                                          const Headers& response_headers,
                                          const std::string& subprotocol) = 0;
};

}  // namespace velnor::net::internal
