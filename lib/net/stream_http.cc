#include "lib/net/stream_http.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/base/strings.h"

namespace velnor::net {
namespace {

namespace http = boost::beast::http;

base::Error ReadErr(std::string_view why) { return base::Errorf("read request: %s", why); }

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

base::Result<StreamRequest> ReadStreamRequest(Conn& c, const StreamRequestOptions& opts) {
  http::request_parser<http::string_body> p;
  p.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
  p.body_limit(opts.max_body_bytes);
  p.eager(true);
  std::string buf;
  bool started = false;
  char tmp[64 << 10];
  while (!p.is_done()) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (ec && ec != http::error::need_more) return base::Unexpected(ReadErr(ec.message()));
      if (p.is_done()) break;
      if (used > 0 && !buf.empty()) continue;
    }
    auto n = c.Read(tmp, sizeof tmp);
    if (!n) {
      if (!base::Is(n.error(), kErrEOF)) return base::Unexpected(n.error());
      if (!started) return base::Unexpected(kErrEOF);
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec || !p.is_done()) return base::Unexpected(ReadErr("unexpected EOF"));
      break;
    }
    started = true;
    buf.append(tmp, *n);
  }
  auto msg = p.release();
  Headers headers;
  for (const auto& f : msg) {
    headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  std::string body = std::move(msg.body());
  size_t body_size = body.size();
  auto req = Request::Make(std::string(msg.method_string()), std::string(msg.target()),
                           std::move(headers), std::move(body));
  if (!req) return base::Unexpected(ReadErr(req.error().Message()));
  req->set_version(static_cast<int>(msg.version()));
  req->set_content_length(body_size);
  StreamRequest out{std::move(*req), std::move(buf)};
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

base::Status WriteStreamResponseHead(Conn& c, int status, const Headers& headers) {
  return c.Write(Head(status, headers, HasBody(status), "Transfer-Encoding: chunked"));
}

base::Status WriteChunk(Conn& c, std::string_view piece) {
  if (piece.empty()) return {};  // an empty chunk would end the body
  return c.Write(base::Sprintf("%x\r\n", piece.size()) + std::string(piece) + "\r\n");
}

base::Status FinishChunks(Conn& c) { return c.Write("0\r\n\r\n"); }

}  // namespace velnor::net
