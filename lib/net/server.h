// The HTTP/1.1 server: plain or TLS, keep-alive, limits on header and body size and on the
// pauses of a body, graceful Shutdown and immediate Close. Sockets are served asynchronously on
// a few I/O threads, each with connections of its own, while handlers run on an elastic but
// bounded pool of handler threads, so a handler that blocks (SQLite, git, an agent call, a
// WebSocket loop) never stalls another connection. Handlers known never to block may run on the
// I/O thread itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/http.h"

namespace velnor::net {

namespace internal {
struct ServerState;
}

// "http: Server closed": what Serve and Wait return after Shutdown or Close.
extern const base::Error kErrServerClosed;

struct ServerOptions {
  // PEM certificate chain and private key; both set means TLS.
  std::string cert_file;
  std::string key_file;
  // Largest request line plus header block; larger requests get 431, as does a request with
  // one header name or value over 65,533 bytes (the most a field can hold).
  size_t max_header_bytes = 1 << 20;
  // Default body limit of every request (a route may change it, see RouteOptions).
  uint64_t max_body_bytes = 32ull << 20;
  // Time allowed to receive a request's header, counted from the connection's idle start;
  // zero for none. It also bounds how long an idle keep-alive connection is kept.
  std::chrono::milliseconds read_header_timeout{0};
  // Threads serving the sockets, each with its own share of the connections; handlers run on
  // a pool of their own. Zero: one per core, at most 8.
  int io_threads = 0;
  // Handler threads kept alive while idle.
  size_t idle_handler_threads = 4;
  // Time the reading of a body may wait for the next byte; then the request is answered 408
  // (its handler never runs) and its connection closed. Zero for none.
  std::chrono::milliseconds body_idle_timeout{30000};
  // Bodies are read on the I/O threads before their handler runs: in memory up to this size,
  // beyond it into an unnamed temporary file in spool_dir (so a large upload never sits in
  // memory). spool_dir "" is "/tmp".
  size_t body_memory_bytes = 1 << 20;
  std::string spool_dir;
  // What every body being read into memory may take together (WebSocket messages being read
  // count too); a request that would pass it is answered 503 and its connection closed.
  uint64_t max_buffered_bytes = 256ull << 20;
  // Time one write of a response may stall (a peer that stops reading): then the connection
  // is closed and the request ends, so that neither a handler thread nor a shutdown waits for
  // it for good. A file goes out in chunks, each with this limit. Zero for none.
  std::chrono::milliseconds write_timeout{120000};
  // A file or streamed body must go out at this average rate at least (bytes a second), after
  // a grace of write_grace: one still going out at write_grace plus its length at this rate (a
  // peer that takes a trickle at a time, each write well within write_timeout) has its
  // connection closed. Zero for none.
  uint64_t min_write_rate = kMinTransferRate;
  std::chrono::milliseconds write_grace{120000};
  // Most handler threads at once (at least 1). A request that finds every one busy is answered
  // 503 at once and its connection closed; requests that never block (see Start) are still
  // served on the I/O threads. A request takes a thread only once its body is complete. An
  // accepted WebSocket holds a handler thread while it is open.
  size_t max_handler_threads = 256;
  // Who owns the peer's socket of a connection over the loopback interface (this side's address
  // and the peer's, "127.0.0.1:7331"); platform::LoopbackPeerUid in the service. When set, it is
  // asked once for every connection from a loopback address, when the connection is accepted:
  // a peer of another user than this process's effective one (root excepted), or one whose
  // owner cannot be learnt, gets 403 to its first request, before any handler or upgrade runs,
  // and its connection is closed unread. Other local users could otherwise act as the owner.
  std::function<base::Result<uid_t>(std::string_view local, std::string_view remote)>
      loopback_peer_uid;
};

class HttpServer {
 public:
  // Opens the listener: "127.0.0.1:7331", ":9000" (every address), "[::1]:0" (port 0 picks a
  // free port). Fails as Go's net.Listen does: "listen tcp 127.0.0.1:7331: address already in
  // use". Nothing is served yet.
  static base::Result<std::unique_ptr<HttpServer>> Listen(std::string_view addr,
                                                          ServerOptions opts = {});
  ~HttpServer();  // Close()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, "127.0.0.1:54321" (with the chosen port when 0 was asked for).
  std::string Addr() const;
  int Port() const;
  bool tls() const;
  // Requests waiting at their gates now (see Admission::wait).
  size_t WaitingAtGates() const;

  // Starts serving with the handler and returns; fails when the TLS certificate or key cannot
  // be loaded, or when already started or closed. A request without a body for which
  // never_blocks answers true is served on the I/O thread that read it (the handler must not
  // wait: see RouteOptions::never_blocks; Router::NeverBlocksTest gives the router's answer);
  // every other request runs on a handler thread.
  // admit, when given, sees every request's head first (see Admission).
  base::Status Start(Handler handler, RequestTest never_blocks = nullptr,
                     AdmissionTest admit = nullptr);
  // Blocks until serving ends (the listener was closed by Shutdown or Close); kErrServerClosed.
  base::Status Wait();
  // Start, then Wait.
  base::Status Serve(Handler handler, RequestTest never_blocks = nullptr,
                     AdmissionTest admit = nullptr);

  // Graceful stop: closes the listener and idle connections, lets requests in progress finish
  // (their connections close afterwards), and waits for them until ctx ends (its error is
  // returned then). Connections taken over by a WebSocket are not waited for.
  base::Status Shutdown(const base::Context& ctx);
  // Immediate stop: closes the listener and every connection (WebSockets too), cancels the
  // requests' contexts, and waits until every handler has returned. Never call it from a
  // handler.
  void Close();

 private:
  explicit HttpServer(std::shared_ptr<internal::ServerState> impl);
  std::shared_ptr<internal::ServerState> impl_;
};

}  // namespace velnor::net
