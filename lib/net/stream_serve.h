// Serving a request read from a byte stream (a stream of the relay tunnel) through this
// process's own handlers, as the HTTP server serves one read from a socket: the admission test
// first, then the handler on the caller's thread, then its answer written back onto the stream.
// Bodies pass through in pieces both ways, so neither an upload nor a download is held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/base/errors.h"
#include "lib/net/conn.h"
#include "lib/net/http.h"
#include "lib/net/stream_http.h"

namespace velnor::net {

struct StreamServeOptions {
  // The body limit of a request whose admission sets none (as ServerOptions::max_body_bytes).
  uint64_t max_body_bytes = 32ull << 20;
  // Time one read of the body may wait for its next bytes; then the handler's read fails with
  // kErrTimeout ("read body: i/o timeout"). Zero: no limit.
  std::chrono::milliseconds body_idle_timeout{30000};
  // How the rest of a body that the handler left unread is read on after the answer.
  UnreadBodyRule unread_body;
  // Sees the answer just before its head goes out (it may change the headers).
  std::function<void(const Request&, Response&)> before_answer;
};

// Serves req, whose body the handler reads from body as it arrives. admit, when given, sees
// the head first: its refusal is the answer, the body never read; otherwise its body limit and
// time apply to the handler's reads. A handler that throws is answered 500. The answer goes out
// with its Content-Length and "Connection: close": from memory in one write, a file or a
// streamed body piece by piece; the rest of a body the handler left unread is then read and
// dropped while it keeps coming as opts.unread_body says (so that a peer that sends its whole
// request before it reads the answer sees it) and no longer. A WebSocket upgrade cannot be taken
// over here (the handler's accept fails). The request's remote address, TLS flag and context are
// the caller's to set. Fails with the stream's write error, or when a file or a producer gave fewer
// or more bytes than the head declared (the stream must then be closed, not ended in order).
base::Status ServeStreamRequest(Request& req, StreamBody& body, Conn& stream,
                                const Handler& handler, const AdmissionTest& admit,
                                const StreamServeOptions& opts = {});

}  // namespace velnor::net
