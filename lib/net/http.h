// The handler-facing HTTP types: a request (method, path, query, headers, body, peer) and a
// response (status, headers, a body from memory or a file), handlers and middleware.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/headers.h"

namespace velnor::net {

namespace internal {
class RequestSource;
}

// "http: request body too large": the body passed the limit set for its route.
extern const base::Error kErrBodyTooLarge;
// "i/o timeout": a read waited longer than its deadline (a request body, a WebSocket message).
extern const base::Error kErrTimeout;

// The least average rate, in bytes a second, at which a body must keep moving once its grace has
// passed: the server's answers going out (ServerOptions::min_write_rate) and a body arriving
// whose answer has already been given (UnreadBodyRule).
inline constexpr uint64_t kMinTransferRate = 16 << 10;

// One HTTP request as a handler sees it. Not thread-safe; it belongs to the handler's thread.
class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  // A request made in code (tests, relayed requests): target is origin form "/p?q" or an
  // absolute URL. Fails on a malformed escape in the path.
  static base::Result<Request> Make(std::string_view method, std::string_view target,
                                    Headers headers = {}, std::string body = {});

  const std::string& method() const { return method_; }
  // The request target as received ("/api/x%20y?a=1").
  const std::string& target() const { return target_; }
  // The decoded path ("/api/x y") and the path as the client escaped it ("/api/x%20y").
  const std::string& path() const { return path_; }
  const std::string& raw_path() const { return raw_path_; }
  // The query string without "?" (undecoded); "" when none.
  const std::string& raw_query() const { return raw_query_; }
  // The escaped path, then "?" and the raw query when there is one; "/" for an empty path.
  std::string RequestURI() const;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto() const;
  int version() const { return version_; }  // 11 or 10

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // The Host header (or the authority of an absolute target).
  const std::string& host() const { return host_; }

  // Query parameters decoded ("+" is a blank); the first value, or "" when absent.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const { return query_; }

  // Path parameters that the router matched ("{id}"); "" when absent.
  std::string PathParam(std::string_view name) const;
  void SetPathParam(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& PathParams() const { return params_; }

  // The peer as "host:port" ("127.0.0.1:51234", "[::1]:51234").
  const std::string& remote_addr() const { return remote_addr_; }
  bool tls() const { return tls_; }

  // Ends when the server closes, or when the handler's connection has failed.
  const base::Context& ctx() const { return ctx_; }

  // The body's declared length, when the client sent Content-Length.
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Limit for the body; a read past it fails with kErrBodyTooLarge (answer 413). The router
  // sets the route's limit; a handler may lower or raise it before reading.
  void SetMaxBodyBytes(uint64_t n) { max_body_bytes_ = n; }
  uint64_t max_body_bytes() const { return max_body_bytes_; }
  // Reads up to n bytes of the body; 0 at its end. A served request's body has been read by
  // the server before the handler runs (see Admission), so this never waits on the network.
  base::Result<size_t> ReadBody(const base::Context& ctx, char* buf, size_t n);
  // Reads the rest of the body into memory.
  base::Result<std::string> ReadAll(const base::Context& ctx);
  base::Result<std::string> ReadAll() { return ReadAll(ctx_); }
  // Replaces the body with text (a body decoded by a layer in front of the handler): later reads
  // give the text from its start and content_length() becomes its size. The body limit stays.
  void ReplaceBody(std::string body);

  // For the server and tests.
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  void set_tls(bool t) { tls_ = t; }
  void set_ctx(base::Context c) { ctx_ = std::move(c); }
  void set_version(int v) { version_ = v; }
  void set_content_length(std::optional<uint64_t> n) { content_length_ = n; }
  base::Status SetTarget(std::string_view method, std::string_view target);
  void set_source(std::shared_ptr<internal::RequestSource> s);
  internal::RequestSource* source() const { return source_.get(); }

 private:
  std::string method_, target_, path_, raw_path_, raw_query_, host_;
  int version_ = 11;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string remote_addr_;
  bool tls_ = false;
  base::Context ctx_;
  std::optional<uint64_t> content_length_;
  uint64_t max_body_bytes_ = 32ull << 20;
  uint64_t body_read_ = 0;
  std::string memory_body_;
  size_t memory_pos_ = 0;
  bool body_replaced_ = false;
  std::shared_ptr<internal::RequestSource> source_;
};

// The answer a handler builds. The server sends it once the handler returns: status line,
// headers (Content-Length is set by the server) and the body.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { headers_.Add(name, value); }

  // Appends to the body in memory.
  void Write(std::string_view data) { body_.append(data); }
  void SetBody(std::string body) { body_ = std::move(body); }
  const std::string& body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  // Status, "Content-Type: text/plain; charset=utf-8" and the text.
  void Text(int status, std::string_view text);

  // Sends the file as the body, streamed from disk (a large download is never held in
  // memory). The file is opened now, so a missing one is reported here; the body in memory
  // is dropped.
  base::Status SendFile(const std::string& path);
  // Sends size bytes of an open file from its start as the body, taking ownership of fd (closed
  // with the response); the body in memory is dropped.
  void SendFileDescriptor(int fd, uint64_t size);
  bool has_file() const { return file_fd_ >= 0; }
  int file_fd() const { return file_fd_; }
  // The part of the file sent: from file_offset(), file_size() bytes.
  uint64_t file_size() const { return file_size_; }
  uint64_t file_offset() const { return file_offset_; }
  // Sends only length bytes from offset of the file given to SendFile (a byte range); both must
  // lie within the file.
  void SetFileRange(uint64_t offset, uint64_t length);
  // Hands the open file over (the server's use); -1 when none.
  int ReleaseFile();

  // Writes one piece of a streamed body; an error ends the answer.
  using BodySink = std::function<base::Status(std::string_view piece)>;
  // Writes a streamed body through the sink, piece by piece, in order.
  using BodyProducer = std::function<base::Status(const BodySink& sink)>;
  // Sends a body of exactly length bytes that producer makes while the answer goes out (on a
  // handler thread, held until the peer has taken the body), so a body computed on the fly is
  // never held whole. The head declares length; a producer that fails, or writes more or fewer
  // bytes, breaks the connection off after what was written. The body in memory and a file are
  // dropped.
  void StreamBody(uint64_t length, BodyProducer producer);
  // Makes the next part of a streamed body: appends it to *out (a bounded part, from some
  // kilobytes to a megabyte) and answers whether the body is complete with it. Never called
  // again after it answered true or failed; calls follow one another, on any thread.
  using BodyParts = std::function<base::Result<bool>(std::string* out)>;
  // StreamBody with a body made a part at a time as the socket takes it: each call runs on a
  // handler thread, which goes back to the pool while the part goes out, so a peer that reads
  // slowly holds no handler thread. The same length rules hold.
  void StreamBodyInParts(uint64_t length, BodyParts parts);
  bool has_stream() const { return static_cast<bool>(stream_) || static_cast<bool>(parts_); }
  uint64_t stream_length() const { return stream_length_; }
  // Hands the producer over (the server's use; a layer that rewrites the body); empty when
  // none. A body made in parts is handed over as a producer that asks for every part in turn.
  BodyProducer ReleaseStream();
  // Hands a body made in parts over (the server's use); empty when none, or when the body is
  // made by a producer (ReleaseStream gives that one).
  BodyParts ReleaseStreamParts() { return std::exchange(parts_, nullptr); }

  // True once the connection was taken over (a WebSocket upgrade); nothing is sent then.
  bool hijacked() const { return hijacked_; }
  void set_hijacked() { hijacked_ = true; }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  int file_fd_ = -1;
  uint64_t file_size_ = 0;
  uint64_t file_offset_ = 0;
  BodyProducer stream_;
  BodyParts parts_;
  uint64_t stream_length_ = 0;
  bool hijacked_ = false;
};

// The plain-text error answer: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the text followed by a newline.
void PlainError(Response& resp, std::string_view text, int status);
// PlainError with "404 page not found" and 404.
void NotFound(Response& resp);

using Handler = std::function<void(Request&, Response&)>;
// A question about a request from its head alone (method, target, headers); no body is read.
using RequestTest = std::function<bool(const Request&)>;

// Lets the request waiting at a gate go on (see Admission::wait): called once, from any thread,
// at once or later.
using GateOpener = std::function<void()>;
// A gate that a request waits at before its handler runs: called once with the opener, on the
// I/O thread that read the request (it must not wait). Null: no gate.
using Gate = std::function<void(GateOpener open)>;

// What the server learns of a request from its head, on the I/O thread that read it, before
// any of its body is read: a refusal, or how to read the body for the handler. The server
// reads a body whole on its I/O threads (a stalled client then holds no handler thread) and
// runs the handler once it is complete.
struct Admission {
  // Set: this answer is sent at once and the connection closed, its body never read (a request
  // refused for its peer, Host, Origin or missing credentials costs no body and no thread).
  std::optional<Response> refusal;
  // The most body bytes read for the handler; unset: the server's default. A longer body is
  // read no further: the handler's reads end with kErrBodyTooLarge, the connection then closes.
  std::optional<uint64_t> max_body_bytes;
  // Time allowed for the whole body; then the handler runs with what arrived and its reads end
  // with kErrTimeout ("read body: i/o timeout"), which it answers itself. Unset: only the
  // server's pause limit applies (a stall past it is answered 408 without the handler).
  std::optional<std::chrono::milliseconds> body_timeout;
  // Set: once its body is read, the request waits at this gate and its handler runs only once
  // the gate has been opened. Meanwhile it holds no handler thread, so that a crowd of requests
  // waiting on one slow event (the load of a record they all read) leaves the handler threads
  // to the rest; its context ends when its client goes away. Requests let through run on a few
  // threads of their own, queued while every one is busy, so that a crowd let through at once
  // neither takes the handler threads from the rest nor is refused: their handlers are meant to
  // be short.
  Gate wait;
};
// Runs on an I/O thread: it must never wait.
using AdmissionTest = std::function<Admission(const Request&)>;
// A layer around a handler (request log, CORS, protection).
using Middleware = std::function<Handler(Handler)>;

// Go's url escaping rules, for request targets and queries.
// Decodes %XX escapes; "+" becomes a blank when plus_is_space (query form). Fails with
// "invalid URL escape \"%zz\"" on a malformed escape.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space);
// Escapes a path ("/" kept), as a URL's path is written.
std::string EscapePath(std::string_view path);
// Escapes a query component (space as "+").
std::string QueryEscape(std::string_view s);
// Parses "a=1&b=2" (undecoded) into pairs; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace velnor::net
