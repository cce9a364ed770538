/*
 * Reads HTTP/1.1 requests from a Conn with a Beast parser and writes answers as framed text.
 * ReadStreamRequestHead parses up to the end of the head, then hands the parser and the bytes read
 * ahead to a StreamBody, which continues from there. ReadStreamRequest builds on it by collecting
 * the body under a size limit. Bytes move from the stream through State's tmp into buf, and the
 * parser takes them from the front, so what is left after the body belongs to whatever follows the
 * request.
 */
#include "lib/net/stream_http.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <chrono>

#include "lib/base/strings.h"

namespace velnor::net {
namespace {

namespace http = boost::beast::http;

base::Error ReadErr(std::string_view why) { return base::Errorf("read request: %s", why); }

// Builds the status line and headers. The caller's framing headers are dropped and framing is put
// in their place, if body_framing is set: a Content-Length of 99 with the two-byte body "no" goes
// out as Content-Length: 2.
std::string Head(int status, const Headers& headers, bool body_framing, std::string_view framing) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (body_framing) out += std::string(framing) + "\r\n";
  out += "\r\n";
  return out;
}

bool HasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

// Shared by the head and body stages, so that no byte read ahead is lost between them. The Conn is
// only referenced and must outlive the StreamBody.
struct StreamBody::State {
  explicit State(Conn& conn) : c(conn) {}
  Conn& c;
  http::request_parser<http::buffer_body> p;
  std::string buf;  // read from the stream, not yet parsed
  std::string tmp = std::string(64 << 10, '\0');
  bool given_up = false;  // a Discard stopped before the body's end

  // Appends what the stream gives next; EOF here is a request cut short.
  base::Status More(const base::Context& ctx) {
    auto n = c.Read(ctx, tmp.data(), tmp.size());
    if (!n) {
      if (base::Is(n.error(), kErrEOF)) return base::Unexpected(ReadErr("unexpected EOF"));
      return base::Unexpected(n.error());
    }
    buf.append(tmp.data(), *n);
    return {};
  }
};

// The one way to make a StreamBody, for the head reader.
struct StreamBodyAccess {
  static std::unique_ptr<StreamBody> Make(std::unique_ptr<StreamBody::State> s) {
    return std::unique_ptr<StreamBody>(new StreamBody(std::move(s)));
  }
};

StreamBody::StreamBody(std::unique_ptr<State> s) : s_(std::move(s)) {}
StreamBody::~StreamBody() = default;

bool StreamBody::done() const { return s_->p.is_done(); }

// A request with neither chunked coding nor a Content-Length has no body, hence 0 and not nullopt.
std::optional<uint64_t> StreamBody::length() const {
  if (s_->p.chunked()) return std::nullopt;
  auto n = s_->p.content_length();
  return n ? std::optional<uint64_t>(*n) : std::optional<uint64_t>(0);
}

// Before the body is done, buf may still hold part of it, and taking it then would break later
// reads.
std::string StreamBody::TakeRest() { return std::move(s_->buf); }

bool StreamBody::Discard(const base::Context& ctx, const UnreadBodyRule& rule) {
  if (done()) return true;
  // A body already given up on is not waited for again: a second drain would give a stalled
  // body a second grace before its stream is reset.
  if (s_->given_up) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  uint64_t dropped = 0;
  std::string sink(64 << 10, '\0');
  for (;;) {
    // The next piece is due within idle of the last one, and no later than the bytes dropped
    // so far allow at the least rate after the grace.
    Clock::time_point due = Clock::now() + rule.idle;
    if (rule.min_rate > 0) {
      // Milliseconds that the dropped bytes pay for. Whole and leftover seconds are worked out
      // apart so that dropped * 1000 cannot overflow: 2500 bytes at 1000 a second give 2000 + 500
      // ms. The cap keeps the sum with start within the clock's range.
      const uint64_t earned_ms = std::min<uint64_t>(
          dropped / rule.min_rate * 1000 + dropped % rule.min_rate * 1000 / rule.min_rate,
          uint64_t{1} << 40);
      due = std::min(due, start + rule.idle + std::chrono::milliseconds(earned_ms));
    }
    auto [piece_ctx, cancel] = base::WithDeadline(ctx, due);
    auto n = Read(piece_ctx, sink.data(), sink.size());
    if (!n || *n == 0) break;
    dropped += *n;
  }
  // A read error or an ended context also counts as giving up, so a later Discard returns false
  // without reading.
  s_->given_up = !done();
  return done();
}

base::Result<size_t> StreamBody::Read(const base::Context& ctx, char* out, size_t n) {
  State& st = *s_;
  // Returned before the parser is touched; for a nonzero n, 0 means the end of the body.
  if (n == 0) return size_t{0};
  for (;;) {
    if (st.p.is_done()) return size_t{0};
    if (!st.buf.empty()) {
      auto& body = st.p.get().body();
      body.data = out;
      body.size = n;
      boost::system::error_code ec;
      size_t used = st.p.put(boost::asio::buffer(st.buf), ec);
      st.buf.erase(0, used);
      // The parser lowers body.size by what it wrote to out. need_buffer only says that out is
      // full, and need_more that the framing is incomplete, so neither is a failure.
      const size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
        return base::Unexpected(ReadErr(ec.message()));
      }
      if (got > 0) return got;
      // A put may consume only framing, such as a chunk's size line. While it makes progress and
      // bytes remain, it is tried again before waiting on the stream.
      if (used > 0 && !st.buf.empty()) continue;
      if (st.p.is_done()) return size_t{0};
    }
    VELNOR_RETURN_IF_ERROR(st.More(ctx));
  }
}

base::Result<StreamRequestHead> ReadStreamRequestHead(const base::Context& ctx, Conn& c,
                                                      const StreamRequestOptions& opts) {
  auto st = std::make_unique<StreamBody::State>(c);
  http::request_parser<http::buffer_body>& p = st->p;
  p.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
  p.body_limit(boost::none);  // the body is passed on, never held
  auto [head_ctx, done] = opts.header_timeout.count() > 0
                              ? base::WithTimeout(ctx, opts.header_timeout)
                              : base::WithCancel(ctx);
  bool started = false;
  while (!p.is_header_done()) {
    if (!st->buf.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(st->buf), ec);
      // Bytes of an incomplete head that the parser did not take stay in buf and are offered again
      // with the next read.
      st->buf.erase(0, used);
      if (ec && ec != http::error::need_more) return base::Unexpected(ReadErr(ec.message()));
      if (p.is_header_done()) break;
      if (used > 0 && !st->buf.empty()) continue;
    }
    auto n = c.Read(head_ctx, st->tmp.data(), st->tmp.size());
    if (!n) {
      if (base::Is(n.error(), kErrEOF)) {
        // Ending before any byte is a plain end of stream, which callers can tell from a request
        // cut short.
        if (!started) return base::Unexpected(kErrEOF);
        return base::Unexpected(ReadErr("unexpected EOF"));
      }
      // Only the head's own time limit has run out here; when the caller's context has ended, the
      // stream's error is passed on as it is.
      if (head_ctx.Done() && !ctx.Done()) {
        return base::Unexpected(base::Errorf("read request: %w", head_ctx.Err()));
      }
      return base::Unexpected(n.error());
    }
    started = true;
    st->buf.append(st->tmp.data(), *n);
  }
  // Releases the head's context, whose time limit does not apply to the body.
  done();
  const auto& msg = p.get();
  Headers headers;
  for (const auto& f : msg) {
    headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  auto req = Request::Make(std::string(msg.method_string()), std::string(msg.target()),
                           std::move(headers), "");
  if (!req) return base::Unexpected(ReadErr(req.error().Message()));
  req->set_version(static_cast<int>(msg.version()));
  StreamRequestHead out{std::move(*req), StreamBodyAccess::Make(std::move(st))};
  out.request.set_content_length(out.body->length());
  return out;
}

base::Result<StreamRequest> ReadStreamRequest(Conn& c, const StreamRequestOptions& opts) {
  VELNOR_ASSIGN_OR_RETURN(StreamRequestHead head,
                          ReadStreamRequestHead(base::Background(), c, opts));
  const base::Error too_big = ReadErr(http::make_error_code(http::error::body_limit).message());
  // Refuses a declared length over the limit before reading the body. A chunked body counts as 0
  // here and is caught by the running total below.
  if (head.body->length().value_or(0) > opts.max_body_bytes) return base::Unexpected(too_big);
  std::string body;
  char piece[16 << 10];
  for (;;) {
    VELNOR_ASSIGN_OR_RETURN(size_t n, head.body->Read(base::Background(), piece, sizeof piece));
    if (n == 0) break;
    if (body.size() + n > opts.max_body_bytes) return base::Unexpected(too_big);
    body.append(piece, n);
  }
  const size_t body_size = body.size();
  Request& req = head.request;
  auto whole = Request::Make(req.method(), req.target(), req.headers(), std::move(body));
  if (!whole) return base::Unexpected(ReadErr(whole.error().Message()));
  whole->set_version(req.version());
  // A chunked body gets its real size here, such as 5 for chunks of 3 and 2 bytes.
  whole->set_content_length(body_size);
  StreamRequest out{std::move(*whole), head.body->TakeRest()};
  return out;
}

base::Status WriteStreamResponse(Conn& c, int status, const Headers& headers,
                                 std::string_view body) {
  bool has_body = HasBody(status);
  std::string out =
      Head(status, headers, has_body, "Content-Length: " + std::to_string(body.size()));
  if (has_body) out.append(body);
  return c.Write(out);
}

// For a status without a body no chunked header is written, so no chunks may follow.
base::Status WriteStreamResponseHead(Conn& c, int status, const Headers& headers) {
  return c.Write(Head(status, headers, HasBody(status), "Transfer-Encoding: chunked"));
}

base::Status WriteStreamResponseHeadAsIs(Conn& c, int status, std::string_view reason,
                                         const Headers& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason.empty() ? StatusText(status) : reason);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body);
  return c.Write(out);
}

base::Status WriteChunk(Conn& c, std::string_view piece) {
  if (piece.empty()) return {};  // an empty chunk would end the body
  // The size is in hexadecimal and counts only the piece: 16 bytes go out under "10".
  return c.Write(base::Sprintf("%x\r\n", piece.size()) + std::string(piece) + "\r\n");
}

// The zero-size chunk ends the body and the empty line ends the trailers; without them the peer
// keeps waiting.
base::Status FinishChunks(Conn& c) { return c.Write("0\r\n\r\n"); }

}  // namespace velnor::net
