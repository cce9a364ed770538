// HTTP/1.1 over any byte stream (a multiplexed stream of the relay tunnel): reading one request
// and writing its answer back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/conn.h"
#include "lib/net/headers.h"
#include "lib/net/http.h"

namespace velnor::net {

struct StreamRequestOptions {
  uint64_t max_header_bytes = 1 << 20;
  uint64_t max_body_bytes = 32ull << 20;  // for ReadStreamRequest, which holds the body whole
  // The whole head must have arrived within this time; zero: no limit.
  std::chrono::milliseconds header_timeout{0};
};

struct StreamRequest {
  Request request;   // method, target, headers, the whole body (Content-Length or chunked)
  std::string rest;  // bytes read past the request (what follows an upgrade)
};

// Reads one request. kErrEOF when the stream ends before its first byte; a malformed or
// oversized request, or one cut short, fails with "read request: <reason>".
base::Result<StreamRequest> ReadStreamRequest(Conn& c, const StreamRequestOptions& opts = {});

// How long the rest of a body that the answer left unread is read on and dropped.
inline constexpr std::chrono::milliseconds kUnreadBodyLinger{2000};

// How the rest of a body that its answer left unread is read on: for as long as it keeps coming,
// each piece within `idle` of the one before, and, past a grace of `idle`, at `min_rate` bytes a
// second on average at least (the rule of the server's own answers). A body that stops, or that
// trickles in below the rate, is given up: a peer cannot hold its reader by sending slowly.
// An idle of zero gives up at once on what has not arrived yet; a min_rate of zero sets no rate.
struct UnreadBodyRule {
  std::chrono::milliseconds idle = kUnreadBodyLinger;
  uint64_t min_rate = kMinTransferRate;
};

// A request's body as it arrives on the stream (by its Content-Length, or chunked), read in
// pieces so that no more than a piece is held whatever its size.
class StreamBody {
 public:
  ~StreamBody();
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;
  // Between 1 and n bytes of the body; 0 once all of it has been read; "read request: <reason>"
  // when the framing is bad or the stream ends early, the stream's error when it fails.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  // The declared Content-Length; nullopt for a chunked body.
  std::optional<uint64_t> length() const;
  bool done() const;
  // Bytes read past the request once its body has been read (what follows an upgrade).
  std::string TakeRest();
  // Reads the rest of the body and drops it while it keeps coming as the rule says and ctx
  // lasts, so that a peer that sends its whole request before it reads the answer sees the
  // answer. True when the whole body has been read; once one has stopped short, false at once.
  bool Discard(const base::Context& ctx, const UnreadBodyRule& rule);

  struct State;  // the parser and the bytes read ahead, defined in the .cc file

 private:
  friend struct StreamBodyAccess;
  explicit StreamBody(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct StreamRequestHead {
  Request request;  // method, target, headers; the body is in `body`
  std::unique_ptr<StreamBody> body;
};

// Reads one request's head, under ctx and opts.header_timeout (a head that does not arrive in
// time fails with "read request: context deadline exceeded"); errors as ReadStreamRequest's.
base::Result<StreamRequestHead> ReadStreamRequestHead(const base::Context& ctx, Conn& c,
                                                      const StreamRequestOptions& opts = {});

// Writes "HTTP/1.1 <status> <text>", the headers and the body with its Content-Length (headers
// that frame the body, Content-Length and Transfer-Encoding, are replaced). A 1xx, 204 or 304
// answer carries no body and no length.
base::Status WriteStreamResponse(Conn& c, int status, const Headers& headers,
                                 std::string_view body);

// An answer whose body follows in pieces: the head with "Transfer-Encoding: chunked", then
// WriteChunk for each piece and FinishChunks at the end.
base::Status WriteStreamResponseHead(Conn& c, int status, const Headers& headers);

// The head of an answer as its sender framed it, in one write with `body` behind it: the status
// line with the given reason (the standard text when empty) and the headers as they are,
// Content-Length and Transfer-Encoding included; the rest of the body, if any, follows as that
// framing says.
base::Status WriteStreamResponseHeadAsIs(Conn& c, int status, std::string_view reason,
                                         const Headers& headers, std::string_view body = {});
base::Status WriteChunk(Conn& c, std::string_view piece);
base::Status FinishChunks(Conn& c);

}  // namespace velnor::net
