// WebSocket connections, accepted from an HTTP handler or dialled as a client ("ws://",
// "wss://", optionally through an HTTP proxy). A reader loop calls Read, or a served connection
// reads without a thread of its own through ReadAsync; any thread may call Write, Ping and
// Close; writes are queued and sent whole, in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/headers.h"
#include "lib/net/http.h"

namespace velnor::net {

namespace internal {
class WsImpl;
class WsRuntime;
}  // namespace internal

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTLSHandshake = 1015;

// The peer sent a close frame: Read returns this error with the frame's code and reason.
// Text: "websocket: close 1000 (normal): bye".
class CloseError final : public base::ErrorValue {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  std::string Text() const override;

 private:
  int code_;
  std::string reason_;
};

// "websocket: use of closed connection": an operation after Close, Abort or a failed read.
extern const base::Error kErrWebSocketClosed;

// One WebSocket connection. Thread-safe: one thread reads; any thread writes, pings, closes.
// A connection accepted by an HttpServer must not outlive that server.
class WebSocket {
 public:
  WebSocket();
  ~WebSocket();  // closes the connection without a close frame when still open
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  explicit operator bool() const { return impl_ != nullptr; }

  // Blocks for the next whole text or binary message. Pings are answered and pongs reported
  // meanwhile. Ends with CloseError when the peer closed, kErrTimeout after the read deadline,
  // ctx's error when it ended; any error leaves the connection closed for reading.
  base::Result<Message> Read(const base::Context& ctx);
  // Read without a thread: done is called once, on the connection's I/O thread and never inside
  // this call, with the next message or the error that ends reading (as Read gives them). Call
  // it again for the next message; messages not asked for wait in the connection (a few are
  // read ahead, then the peer waits). Not while a Read blocks.
  using ReadDone = std::function<void(base::Result<Message>)>;
  void ReadAsync(ReadDone done);

  // Queues one message and blocks until it was sent. Messages are sent in the order the calls
  // queued them; a message's frames are never mixed with another's. When ctx ends before the
  // message went out it is dropped; when it ends during the send the connection is closed.
  base::Status Write(const base::Context& ctx, MessageType type, std::string_view data);
  base::Status WriteText(const base::Context& ctx, std::string_view d) {
    return Write(ctx, MessageType::kText, d);
  }
  base::Status WriteBinary(const base::Context& ctx, std::string_view d) {
    return Write(ctx, MessageType::kBinary, d);
  }
  // Write for a run of messages of one type: they go out back to back in the given order, with
  // one hand-off to the connection's I/O thread for the whole run (a writer that drains a queue
  // pays the thread switches once per run instead of once per message). Blocks until all were
  // sent; the data must stay valid until then. When ctx ends before the run started it is
  // dropped whole; when it ends during the run the connection is closed.
  base::Status WriteMessages(const base::Context& ctx, MessageType type,
                             std::span<const std::string_view> data);
  // WriteMessages without blocking: the run is queued behind earlier writes, and done is called
  // on the connection's I/O thread once the run has gone out or failed. A run started from done
  // goes out without a hand-off between threads, so a writer that drains a queue from done costs
  // one hand-off per idle-to-busy change. The data must stay valid until done is called. A run
  // on the wire during which no bytes go out to the socket for timeout (a peer that stopped
  // reading; zero: no limit) closes the connection and completes with kErrTimeout; a peer that
  // reads slowly keeps its connection however long the run takes.
  using WriteDone = std::function<void(base::Status)>;
  void WriteMessagesAsync(MessageType type, std::span<const std::string_view> data,
                          std::chrono::milliseconds timeout, WriteDone done);

  // Sends a ping control frame, which may go out between two queued data messages.
  base::Status Ping(const base::Context& ctx, std::string_view payload = {});

  // Sends a close frame with the code and reason, waits until the peer answers it (or ctx
  // ends), then closes the connection. A Read blocked on another thread then ends.
  base::Status Close(const base::Context& ctx, int code, std::string_view reason = {});
  // Sends a close frame with the code and reason without waiting for the peer's answer, then
  // drops the connection; messages not yet on the wire are dropped. Gives up on the frame
  // (kErrTimeout) when it has not gone out within write_timeout, as against a peer that
  // stopped reading. A Read blocked on another thread then ends.
  base::Status CloseNow(const base::Context& ctx, int code, std::string_view reason = {},
                        std::chrono::milliseconds write_timeout = std::chrono::seconds(5));
  // Closes the connection at once, without a close frame. Harmless when already closed.
  void Abort();

  // Reads fail with kErrTimeout (http.h) once this time passes, and the connection is closed;
  // nullopt clears the deadline.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t);
  // Sends an empty ping every period from the connection's I/O thread (one timer, no thread);
  // a ping that has not gone out within timeout, and behind which no bytes went out for that
  // long either, closes the connection. Runs until it closes.
  void KeepAlive(std::chrono::milliseconds period, std::chrono::milliseconds timeout);
  // When bytes last went out to the socket, partial writes included (the epoch when none have);
  // from any thread. Tells a peer that reads slowly from one that stopped reading.
  std::chrono::steady_clock::time_point LastWritten() const;
  // Called on the connection's I/O thread for every pong received (payload given).
  void OnPong(std::function<void(std::string_view)> fn);

  const std::string& remote_addr() const;
  const std::string& local_addr() const;
  // The subprotocol agreed in the handshake ("" when none).
  const std::string& subprotocol() const;

  // For the implementation.
  WebSocket(std::shared_ptr<internal::WsImpl> impl, std::unique_ptr<internal::WsRuntime> rt,
            std::function<void()> on_destroy);

 private:
  std::shared_ptr<internal::WsImpl> impl_;
  std::unique_ptr<internal::WsRuntime> runtime_;
  std::function<void()> on_destroy_;
};

// While one lives on a thread, the hand-offs that WriteMessagesAsync calls made on that thread
// owe to connections' I/O threads are gathered and made when it ends, once per I/O thread: a
// broadcast to many connections then wakes each I/O thread once rather than once per connection.
// Runs queued inside the batch start only at its end, so nothing inside it may wait for one
// (a blocking Write to one of those connections among them). Batches on one thread do not nest:
// an inner one gathers nothing of its own.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

 private:
  bool owner_ = false;
};

// ---- server side ----

struct AcceptOptions {
  // Decides whether a browser's cross-origin handshake is allowed. Unset: allowed when the
  // request has no Origin or the Origin's host equals the Host header (ASCII case-insensitive).
  std::function<bool(const Request&)> check_origin;
  // Subprotocols the server speaks, in preference order; the first one the client offers wins.
  std::vector<std::string> subprotocols;
  // Extra headers of the 101 answer.
  Headers response_headers;
  // Called once the handshake was found valid, just before the 101 answer is written: what a
  // client that has read the answer may count on is put in place here.
  std::function<void()> before_answer;
};

// True when the request asks for a WebSocket upgrade ("Connection: upgrade" and
// "Upgrade: websocket", any case).
bool IsWebSocketUpgrade(const Request& req);

// Answers the upgrade and takes the connection over; resp is then marked hijacked and the
// handler keeps the connection for as long as it runs. A request that is no valid handshake
// is answered in HTTP (400, 405 or 403 with a plain-text reason) and the error returned.
base::Result<WebSocket> AcceptWebSocket(Request& req, Response& resp,
                                        const AcceptOptions& opts = {});

// ---- client side ----

// How a client connection finds its proxy.
enum class ProxyMode {
  kEnvironment,  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY, either case; loopback never proxied
  kDirect,       // never a proxy
  kExplicit,     // the proxy_url given (still never for loopback)
};

struct DialOptions {
  Headers headers;  // extra handshake headers, such as "Authorization: Bearer ..."
  std::vector<std::string> subprotocols;
  std::chrono::milliseconds handshake_timeout{45000};  // TCP, proxy, TLS and upgrade together
  ProxyMode proxy_mode = ProxyMode::kEnvironment;
  std::string proxy_url;              // "http://host:port" for kExplicit
  bool insecure_skip_verify = false;  // accept any server certificate (only where asked)
  std::string ca_file;                // extra PEM trust anchors (tests, private relays)
  // A PEM certificate that alone is trusted, whatever name it was issued for (the service's
  // own self-signed one); the system's anchors and ca_file do not apply.
  std::string pinned_cert_file;
  // Called once the TCP connection is made and before anything goes out on it, with this
  // side's address and the other end's ("127.0.0.1:5000", "[::1]:7331"; the proxy's when one
  // is used); an error ends the dial with that error.
  std::function<base::Status(std::string_view local, std::string_view remote)> check_connection;
};

// The server's answer to the handshake: 101 on success, the refusal otherwise.
struct HandshakeResponse {
  int status = 0;
  std::string reason;  // "Unauthorized"
  Headers headers;
  std::string body;  // of a refusal; at most 64 KiB kept
};

// A refused upgrade (the server answered, but not with 101). Text: "websocket: bad handshake".
class HandshakeError final : public base::ErrorValue {
 public:
  explicit HandshakeError(HandshakeResponse r) : response_(std::move(r)) {}
  const HandshakeResponse& response() const { return response_; }
  std::string Text() const override { return "websocket: bad handshake"; }

 private:
  HandshakeResponse response_;
};

struct DialResult {
  WebSocket conn;
  HandshakeResponse response;
};

// Dials "ws://host[:port]/path?query" or "wss://...". Each client connection runs its own
// I/O thread, owned and joined by the WebSocket.
// A failure to reach the server or to carry the handshake (lookup, connect, proxy
// tunnel, TLS, time-out) matches kErrNetwork of http_client.h; a refusal is a HandshakeError.
base::Result<DialResult> DialWebSocket(const base::Context& ctx, std::string_view url,
                                       const DialOptions& opts = {});

}  // namespace velnor::net
