// A WebSocket seen as a byte stream, for a multiplexer to run over: each write is one binary
// message; reads give the payloads of the binary messages received, joined in order (message
// borders carry no meaning, and messages of other types are skipped).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/net/conn.h"
#include "lib/net/websocket.h"

namespace velnor::net {

class WebSocketNetConn final : public Conn {
 public:
  explicit WebSocketNetConn(WebSocket ws);
  ~WebSocketNetConn() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  base::Status Write(const base::Context& ctx, std::string_view data) override;
  // One binary message, queued behind the writes before it (see WebSocket::WriteMessagesAsync).
  bool CanWriteAsync() const override { return true; }
  void WriteAsync(std::string data, std::function<void(base::Status)> done) override;
  // Drops the connection without a close message; blocked reads and writes end.
  void Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

 private:
  WebSocket ws_;
  std::mutex read_mu_;   // one reader at a time; guards the message being consumed
  std::mutex write_mu_;  // one message at a time
  std::string message_;
  size_t offset_ = 0;
  bool have_message_ = false;
};

}  // namespace velnor::net
