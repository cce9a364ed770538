// HTTP/1.1 requests read from a byte stream (the requests that come through the relay tunnel):
// the input, after its piece-size pattern, is what the peer sends. A request that is read must
// keep to the limits, and its answer must be writable; a refusal must say "read request".
#include <string>

#include "fuzz/driver.h"
#include "fuzz/input_conn.h"
#include "lib/net/stream_http.h"

namespace velnor::fuzz {

int FuzzOne(const uint8_t* data, size_t size) {
  const auto [pattern, stream] = SplitPattern(AsText(data, size));
  // Small limits, so that the inputs reach them.
  const net::StreamRequestOptions opts{.max_header_bytes = 4096, .max_body_bytes = 16384};
  InputConn conn(stream, pattern);
  base::Result<net::StreamRequest> got = net::ReadStreamRequest(conn, opts);
  if (!got) {
    const std::string text = got.error().Message();
    Require(base::Is(got.error(), net::kErrEOF) || text.starts_with("read request: "),
            "a refused request says \"read request: <reason>\"");
    return 0;
  }
  net::Request& req = got->request;
  Require(!req.method().empty(), "a request read has a method");
  base::Result<std::string> body = req.ReadAll();
  Require(body.has_value(), "the body of a request read is there whole");
  Require(body->size() <= opts.max_body_bytes, "the body keeps to the limit");
  Require(got->rest.size() <= stream.size(), "the bytes past the request came from the stream");
  net::Headers headers;
  headers.Set("Content-Type", "text/plain");
  Require(net::WriteStreamResponse(conn, 200, headers, *body).has_value(), "the answer is written");
  Require(net::WriteStreamResponseHead(conn, 200, headers).has_value() &&
              net::WriteChunk(conn, *body).has_value() && net::FinishChunks(conn).has_value(),
          "a chunked answer is written");
  return 0;
}

}  // namespace velnor::fuzz
