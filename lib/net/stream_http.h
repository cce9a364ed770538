// HTTP/1.1 over any byte stream (a multiplexed stream of the relay tunnel): reading one request
// and writing its answer back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/conn.h"
#include "lib/net/headers.h"
#include "lib/net/http.h"

namespace velnor::net {

struct StreamRequestOptions {
  uint64_t max_header_bytes = 1 << 20;
  uint64_t max_body_bytes = 32ull << 20;
};

struct StreamRequest {
  Request request;   // method, target, headers, the whole body (Content-Length or chunked)
  std::string rest;  // bytes read past the request (what follows an upgrade)
};

// Reads one request. kErrEOF when the stream ends before its first byte; a malformed or
// oversized request, or one cut short, fails with "read request: <reason>".
base::Result<StreamRequest> ReadStreamRequest(Conn& c, const StreamRequestOptions& opts = {});

// Writes "HTTP/1.1 <status> <text>", the headers and the body with its Content-Length (headers
// that frame the body, Content-Length and Transfer-Encoding, are replaced). A 1xx, 204 or 304
// answer carries no body and no length.
base::Status WriteStreamResponse(Conn& c, int status, const Headers& headers,
                                 std::string_view body);

// An answer whose body follows in pieces: the head with "Transfer-Encoding: chunked", then
// WriteChunk for each piece and FinishChunks at the end.
base::Status WriteStreamResponseHead(Conn& c, int status, const Headers& headers);
base::Status WriteChunk(Conn& c, std::string_view piece);
base::Status FinishChunks(Conn& c);

}  // namespace velnor::net
