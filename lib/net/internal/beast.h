// Shared by the few Beast translation units of this package (server and WebSocket): stream
// types, the hand-over of an upgraded server connection, and waiting on a handler thread for
// an operation that runs asynchronously on a connection's strand. Never include it elsewhere:
// it pulls in Asio and Beast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/websocket.h"

namespace velnor::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UpgradeRequest = http::request<http::empty_body>;

// A Beast string view (header field, target, reason) as a string of its own.
template <class SV>
std::string Str(const SV& sv) {
  return std::string(sv.data(), sv.size());
}

// The system's text in lower case, as this codebase writes errors ("connection refused").
std::string ErrorText(const error_code& ec);
// "<op>: <text>", keeping the errno for classification when the error is a system one.
base::Error NetError(std::string_view op, const error_code& ec);
// "host:port", with brackets around IPv6 addresses.
std::string EndpointText(const tcp::endpoint& ep);

// A handler thread waiting for one asynchronous operation: the operation completes the waiter
// on its strand; the waiter wakes on completion. On ctx's end, cancel runs once (it must make
// the operation finish soon, for example by closing the socket) and the wait goes on until
// the operation has completed, so buffers on the waiting thread stay valid. Held by
// shared_ptr: a cancel callback may still be running on another thread after Wait returns.
class SyncWaiter : public std::enable_shared_from_this<SyncWaiter> {
 public:
  static std::shared_ptr<SyncWaiter> Make() { return std::make_shared<SyncWaiter>(); }

  void Complete(const error_code& ec, size_t n = 0) {
    std::lock_guard lock(mu_);
    ec_ = ec;
    n_ = n;
    done_ = true;
    cv_.notify_all();
  }
  // True when ctx ended before the operation completed.
  bool Wait(const base::Context& ctx, std::function<void()> cancel) {
    auto self = shared_from_this();
    base::Context::Registration reg = ctx.OnDone([self, cancel = std::move(cancel)] {
      {
        std::lock_guard lock(self->mu_);
        if (self->done_) return;
        self->cancelled_ = true;
      }
      cancel();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    bool cancelled = cancelled_;
    lock.unlock();
    reg.Stop();
    return cancelled;
  }
  const error_code& ec() const { return ec_; }
  size_t n() const { return n_; }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  error_code ec_;
  size_t n_ = 0;
};

// The implementation behind a WebSocket (see websocket.h for the contracts).
class WsImpl {
 public:
  virtual ~WsImpl() = default;
  virtual base::Result<Message> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, MessageType type,
                             std::span<const std::string_view> data) = 0;
  virtual void WriteAsync(MessageType type, std::span<const std::string_view> data,
                          std::chrono::milliseconds timeout,
                          std::function<void(base::Status)> done) = 0;
  virtual base::Status Ping(const base::Context& ctx, std::string_view payload) = 0;
  virtual base::Status Close(const base::Context& ctx, int code, std::string_view reason) = 0;
  virtual base::Status CloseNow(const base::Context& ctx, int code, std::string_view reason,
                                std::chrono::milliseconds write_timeout) = 0;
  virtual void Abort() = 0;
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  virtual void OnPong(std::function<void(std::string_view)> fn) = 0;
  virtual void ReadAsync(std::function<void(base::Result<Message>)> fn) = 0;
  virtual void KeepAlive(std::chrono::milliseconds period, std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::steady_clock::time_point LastWritten() = 0;
  std::string remote_addr, local_addr, subprotocol;
};

// What a server connection hands over with an upgraded stream.
class MemoryBudget;

struct Adoption {
  std::string remote_addr;
  std::string local_addr;
  // The server's bound on input being read; the messages a connection reads count against it.
  std::shared_ptr<MemoryBudget> budget;
  std::function<void(std::shared_ptr<WsImpl>)> on_open;  // the server tracks the connection
  std::function<void()> on_destroy;                      // ... until it is destroyed
};

class AnyStream;

// Completes the server side of a WebSocket handshake on an accepted stream whose upgrade
// request has been read, writing the 101 answer with the extra headers and subprotocol.
base::Result<WebSocket> AdoptServerWebSocket(const base::Context& ctx, AnyStream&& stream,
                                             UpgradeRequest&& req, const Headers& extra,
                                             const std::string& subprotocol, Adoption adoption);

}  // namespace velnor::net::internal
