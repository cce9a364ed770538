// The WebSocket stream type shared by the connection code and the client dialler, and the I/O
// thread that a client connection owns. Internal to the Beast translation units.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lib/net/internal/any_stream.h"
#include "lib/net/internal/beast.h"
#include "lib/net/internal/io_loop.h"

namespace velnor::net::internal {

using WsStream = boost::beast::websocket::stream<AnyStream>;

// Wraps a connection whose handshake is done.
std::shared_ptr<WsImpl> WrapWebSocket(WsStream&& ws, std::string remote, std::string local,
                                      std::string subprotocol);

// The I/O thread of one client connection, with the TLS settings its stream refers to.
class WsRuntime {
 public:
  WsRuntime()
      : work_(ioc_.get_executor()),
        thread_([this] { RunIoLoop("websocket", [this] { ioc_.run(); }); }) {}
  ~WsRuntime() { Stop(); }
  // Lets the thread end once the connection's operations have finished, and joins it.
  void Stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }
  std::unique_ptr<asio::ssl::context> ssl;

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread thread_;
};

}  // namespace velnor::net::internal
