/*
 * Turns message-based WebSocket reads into stream reads by keeping a partly consumed message
 * between calls. The overloads without a context forward to the others with a background one.
 * Blocking reads and writes hold separate mutexes, so a waiting read does not hold up a write.
 * Close takes neither mutex, which lets it cut in on both.
 */
#include "lib/net/websocket_conn.h"

#include <algorithm>
#include <cstring>

namespace velnor::net {

WebSocketNetConn::WebSocketNetConn(WebSocket ws) : ws_(std::move(ws)) {}

WebSocketNetConn::~WebSocketNetConn() { ws_.Abort(); }

base::Result<size_t> WebSocketNetConn::Read(char* buf, size_t n) {
  return Read(base::Background(), buf, n);
}

base::Result<size_t> WebSocketNetConn::Read(const base::Context& ctx, char* buf, size_t n) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    // Leftover bytes are served before the socket is touched, so ctx matters only when a new
    // message is needed.
    if (!have_message_) {
      auto m = ws_.Read(ctx);
      if (!m) return base::Unexpected(m.error());
      if (m->type != MessageType::kBinary) continue;
      message_ = std::move(m->data);
      offset_ = 0;
      have_message_ = true;
    }
    // A message longer than the buffer is spread over several calls: 10 bytes with n = 4 give 4, 4
    // and 2. One call never joins two messages, so short counts are normal.
    size_t take = std::min(n, message_.size() - offset_);
    std::memcpy(buf, message_.data() + offset_, take);
    offset_ += take;
    if (offset_ == message_.size()) {
      have_message_ = false;
      message_.clear();
    }
    // An empty message gives nothing: the next one is taken instead.
    if (take > 0 || n == 0) return take;
  }
}

base::Status WebSocketNetConn::Write(std::string_view data) {
  return Write(base::Background(), data);
}

base::Status WebSocketNetConn::Write(const base::Context& ctx, std::string_view data) {
  std::lock_guard lock(write_mu_);
  return ws_.Write(ctx, MessageType::kBinary, data);
}

void WebSocketNetConn::WriteAsync(std::string data, std::function<void(base::Status)> done) {
  // The bytes stay alive until the message has gone out; writes go out in the order queued.
  auto held = std::make_shared<std::string>(std::move(data));
  const std::string_view view = *held;
  ws_.WriteMessagesAsync(MessageType::kBinary, std::span<const std::string_view>(&view, 1),
                         std::chrono::milliseconds(0),
                         [held, done = std::move(done)](base::Status st) { done(std::move(st)); });
}

void WebSocketNetConn::Close() { ws_.Abort(); }

std::string WebSocketNetConn::LocalAddr() const { return ws_.local_addr(); }
std::string WebSocketNetConn::RemoteAddr() const { return ws_.remote_addr(); }

}  // namespace velnor::net
