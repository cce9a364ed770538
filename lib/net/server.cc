#include "lib/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/base/buffer_pool.h"
#include "lib/base/log.h"
#include "lib/net/hostport.h"
#include "lib/net/internal/any_stream.h"
#include "lib/net/internal/beast.h"
#include "lib/net/internal/io_loop.h"
#include "lib/net/internal/memory_budget.h"
#include "lib/net/internal/request_source.h"
#include "lib/net/internal/response_head.h"
#include "lib/net/internal/server_bodies.h"
#include "lib/net/internal/worker_pool.h"

namespace velnor::net {

const base::Error kErrServerClosed = base::NewError("http: Server closed");

namespace internal {

std::string ErrorText(const error_code& ec) {
  std::string s = ec.message();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Error NetError(std::string_view op, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return base::Errorf("%s: %w", op, base::Errno(ec.value()));
  }
  return base::Errorf("%s: %s", op, ErrorText(ec));
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace internal

namespace {

using namespace internal;  // NOLINT: the Asio and Beast aliases

constexpr size_t kMinBodyGrowth = 4 << 10;
// How long a refused connection whose body was left unread stays half-open after the answer,
// so that the answer reaches the client before the close resets the connection.
constexpr auto kRefusalLinger = std::chrono::milliseconds(500);
// The least room of the read buffer beyond the header limit (and the least header room).
constexpr size_t kMinReadBuffer = 64 << 10;

std::string CannedResponse(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

base::Result<tcp::endpoint> ResolveListenAddr(std::string_view addr, asio::io_context& ioc) {
  VELNOR_ASSIGN_OR_RETURN(HostPort split, SplitListenAddr(addr));
  const std::string& host = split.host;
  const std::string& port = split.port;
  auto portnum = static_cast<unsigned short>(std::strtol(port.c_str(), nullptr, 10));
  if (host.empty()) return tcp::endpoint(tcp::v6(), portnum);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, portnum);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return base::Unexpected(base::Errorf("listen tcp %s: lookup %s: no such host", addr, host));
  }
  // Prefer IPv4, as a name like "localhost" is usually meant as 127.0.0.1.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return tcp::endpoint(r.endpoint().address(), portnum);
  }
  return tcp::endpoint(results.begin()->endpoint().address(), portnum);
}

// Beast keeps each header field's name and value in at most 65,533 bytes and throws
// std::length_error (out of the read handler) for a longer one, whatever the header limit is.
// Such a field is refused as too large a header instead.
class RequestParser final : public http::request_parser<http::buffer_body> {
  static constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    ec = {};
    get().insert(name, name_string, value);
  }
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void Abort() = 0;
  // Lets the request that waits at its gate go on (any thread; it only posts to the
  // connection's own).
  virtual void PassGate() = 0;
};

// A request waiting at its gate, shared by the gate's opener and the server: whichever comes
// first takes the connection, the opener to let it go on, Close to end it. The opener posts to
// the connection while it holds the lock, so that Close, which takes the lock too, returns only
// once nothing of the server is in use any more: an opener called after the server has gone
// finds nothing to do.
struct GateWaiter {
  std::mutex mu;
  std::shared_ptr<ConnBase> conn;  // null once taken

  void Open() {
    std::lock_guard lock(mu);
    if (auto c = std::exchange(conn, nullptr)) c->PassGate();
  }
  std::shared_ptr<ConnBase> Take() {
    std::lock_guard lock(mu);
    return std::exchange(conn, nullptr);
  }
};

// Once a second at most: a flood of refusals must not become a flood of log lines.
bool LogDue(std::atomic<std::chrono::steady_clock::rep>& last_logged) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_logged.load();
  if (now - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count()) {
    return false;
  }
  return last_logged.compare_exchange_strong(last, now);
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

int IoThreadCount(int asked) {
  if (asked > 0) return asked;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace

struct internal::ServerState : std::enable_shared_from_this<internal::ServerState> {
  ServerOptions opts;
  // One io_context per I/O thread, each serving the connections it was given: a connection's
  // work never crosses threads and the threads share no scheduler lock (one io_context run by
  // many threads spent most of its time handing the lock around). The first one also accepts.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  size_t next_ioc = 0;  // where the next connection goes (accepting thread)
  std::unique_ptr<asio::ssl::context> ssl;
  Handler handler;
  RequestTest never_blocks;
  AdmissionTest admit;
  std::shared_ptr<MemoryBudget> budget;
  WorkerPool pool;
  // Makes the parts of bodies made in parts as their sockets drain: short tasks, queued when
  // every thread is busy, so that they never take a handler thread from a request.
  WorkerPool parts_pool;
  // Runs the handlers of requests let through their gates (see Admission::wait): a few threads,
  // queued while every one is busy.
  WorkerPool gated_pool;
  std::vector<std::jthread> io_threads;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string addr;
  int port = 0;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool started = false;
  // Written under mu; read without it where a request only needs a recent answer.
  std::atomic<bool> shutting_down = false;  // no new requests; the listener is closed
  std::atomic<bool> closed = false;
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;
  std::unordered_map<uint64_t, std::weak_ptr<WsImpl>> websockets;
  // Requests waiting at their gates, by connection id.
  std::unordered_map<uint64_t, std::shared_ptr<GateWaiter>> gated;
  uint64_t next_id = 1;
  size_t active = 0;  // requests from header read to response written
  // When a refusal for want of a handler thread, and one of another user's peer, was last
  // logged (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> handlers_full_logged{0};
  std::atomic<std::chrono::steady_clock::rep> peer_refused_logged{0};
  std::atomic<std::chrono::steady_clock::rep> budget_full_logged{0};
  std::atomic<std::chrono::steady_clock::rep> slow_reader_logged{0};

  explicit ServerState(ServerOptions o)
      : opts(std::move(o)),
        budget(std::make_shared<MemoryBudget>(opts.max_buffered_bytes)),
        pool(opts.max_handler_threads, opts.idle_handler_threads),
        parts_pool(2 * static_cast<size_t>(IoThreadCount(opts.io_threads)), 1),
        gated_pool(2 * static_cast<size_t>(IoThreadCount(opts.io_threads)), 0) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    int n = IoThreadCount(opts.io_threads);
    for (int i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }
  ~ServerState() {
    // Pending operations hold connections, whose destructors use the maps above: destroy
    // them while every other member still lives.
    acceptor.reset();
    work.clear();
    iocs.clear();
  }

  asio::io_context& accept_ioc() { return *iocs.front(); }

  void Accept();
  void CloseListener();
  void StartConn(AnyStream&& stream);
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  void RequestDone() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }
};

namespace {

// The most of a file one connection sends before its thread's other connections get a turn.
constexpr uint64_t kFileBytesPerTurn = 4 << 20;

error_code BrokenPipe() { return asio::error::broken_pipe; }

// A body made in parts while it goes out; the connection's handler thread or its I/O thread has
// it, one at a time.
struct PartsBody {
  Response::BodyParts parts;
  uint64_t length = 0;
  bool keep_alive = false;
  uint64_t made = 0;  // bytes the parts gave
  bool done = false;  // the last part was made
  std::string out;    // what is to be sent next: the head, then each part in turn
  size_t out_sent = 0;
};

// One accepted connection: reads requests one after another, reads each one's body, runs it on a
// handler thread, writes its response, and keeps the connection while the client asks for
// keep-alive.
class HttpConn final : public ConnBase, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(internal::ServerState* server, uint64_t id, AnyStream&& stream, bool tls)
      : server_(server),
        id_(id),
        stream_(std::move(stream)),
        ex_(stream_.get_executor()),
        body_timer_(ex_),
        body_deadline_timer_(ex_),
        peer_timer_(ex_),
        tls_(tls),
        rate_timer_(ex_) {
    error_code ec;
    auto& sock = stream_.tcp().socket();
    auto remote = sock.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
    auto local = sock.local_endpoint(ec);
    if (!ec) local_ = EndpointText(local);
    loopback_ = !ec && IsLoopback(remote.address());
  }
  ~HttpConn() override { server_->Unregister(id_); }

  void Start() {
    CheckPeer();
    if (stream_.tls()) {
      stream_.tcp().expires_after(HandshakeTimeout());
      stream_.impl().AsyncServerHandshake([self = this->shared_from_this()](error_code ec) {
        if (ec) return self->CloseNow();
        self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

  void CloseIfIdle() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->idle_) self->CloseNow();
    });
  }
  void Abort() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void PassGate() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->RunPastGate(); });
  }
  const asio::any_io_executor& executor() const { return ex_; }

  // ---- for the request's source (handler thread) ----
  base::Result<WebSocket> Upgrade(const base::Context& ctx, const Headers& extra,
                                  const std::string& subprotocol);

 private:
  std::chrono::milliseconds HandshakeTimeout() const {
    auto t = server_->opts.read_header_timeout;
    return t.count() > 0 ? t : std::chrono::milliseconds(30000);
  }

  void CloseNow() {
    if (hijacked_) return;
    std::lock_guard lock(socket_mu_);
    error_code ec;
    stream_.tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.tcp().close();
  }

  void ReadHeader() {
    if (server_->shutting_down) return CloseNow();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(
        server_->opts.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);
    // The read buffer holds a header, then what a body's framing has not yet given up (chunk
    // sizes, extensions, trailers, which the parser lets run on): bounded, so that a peer
    // cannot grow it without end.
    buffer_.max_size(std::max<size_t>(server_->opts.max_header_bytes, kMinReadBuffer) +
                     kMinReadBuffer);
    if (server_->opts.read_header_timeout.count() > 0) {
      stream_.tcp().expires_after(server_->opts.read_header_timeout);
    } else {
      stream_.tcp().expires_never();
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void WriteCannedAndClose(int status) {
    auto text = std::make_shared<std::string>(CannedResponse(status));
    stream_.tcp().expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*text),
                      [self = this->shared_from_this(), text](const error_code& ec, size_t) {
                        if (ec) return self->CloseNow();
                        self->LingerClose();
                      });
  }

  void OnHeader(const error_code& ec);
  // Looks up the owner of a loopback peer (I/O thread, once per connection).
  void CheckPeer();
  // Reads the request's body ahead of its handler (I/O thread), then dispatches it.
  void StartBody(const Admission& admission);
  void ReadBodyPiece();
  void OnBodyPiece(error_code ec, size_t room);
  void Dispatch();
  // Leaves the request at its gate, holding no thread, until the gate is opened (I/O thread).
  void WaitAtGate(Gate gate);
  // Hands the request let through its gate to the gated requests' threads (I/O thread).
  void RunPastGate();
  // While a handler runs: ends the request's context when the client closes its end of the
  // connection (I/O thread). gen names the request; StopWatching ends the watch.
  void WatchPeer(uint64_t gen);
  void PeerReadable(uint64_t gen);
  void StopWatching();
  // Ends a request whose body is being read: the answer (or none) and the close.
  void FailBody(int status);
  // Sends the refusal and closes the connection, its body unread.
  void Refuse(Request& req, Response& resp);
  void LogHandlersFull() const;
  void LogBudgetFull() const;
  bool PrepareRequest(Request& req);
  size_t HostFieldCount() const {
    auto range = parser_->get().equal_range(http::field::host);
    return static_cast<size_t>(std::distance(range.first, range.second));
  }
  bool RunsInline(const Request& req) const;
  void Invoke(Request& req, Response& resp, bool& keep_alive);
  void RunHandler();
  void Respond(const Request& req, Response& resp, bool keep_alive, bool on_io_thread);
  void SendFileBody(int fd, uint64_t offset, uint64_t length, bool keep_alive);
  // A streamed body, made by its producer on this handler thread while it is written.
  void SendStreamBody(const Response::BodyProducer& producer, uint64_t length, bool keep_alive);
  // A body made in parts: each part made and sent on a handler thread while the socket takes
  // it at once, the rest of a part written from the I/O thread, which asks for the next part
  // once it is out. No handler thread waits for the peer.
  void SendBodyParts(const std::shared_ptr<PartsBody>& body);
  void WriteBodyPart(std::shared_ptr<PartsBody> body);
  void NextBodyPart(std::shared_ptr<PartsBody> body);
  // False when the server is closing.
  bool QueueBodyPart(const std::shared_ptr<PartsBody>& body);
  // Closes the connection when a file or streamed body of length bytes is still going out after
  // the grace and its length at the least rate (I/O thread); FinishResponse ends the watch.
  void WatchBodyRate(uint64_t length);
  // Runs a body's work on a handler thread. When none takes it the answer ends here, before
  // anything of it was written, and false is returned.
  bool SubmitBodyWork(std::function<void()> work);
  // The file part of a response on a plain socket, sent by the kernel (sendfile) from the I/O
  // thread: the head, then the file as fast as the socket takes it.
  void StartFileBody(std::shared_ptr<FileBody> file, bool keep_alive);
  void SendFilePieces(const std::shared_ptr<FileBody>& file, bool keep_alive);
  // Bounds the next write by the write timeout; the completion takes the bound off again.
  void ArmWriteTimeout() {
    if (auto t = server_->opts.write_timeout; t.count() > 0) {
      stream_.tcp().expires_after(t);
    } else {
      stream_.tcp().expires_never();
    }
  }
  // Writes the response from its byte sent on (what SendWhatFits sent before).
  void WriteResponse(bool keep_alive, size_t sent = 0) {
    const size_t head = head_out_.size();
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head_out_) + std::min(sent, head),
        asio::buffer(body_out_) + (sent > head ? sent - head : 0)};
    if (bufs[0].size() + bufs[1].size() == 0) return FinishResponse({}, keep_alive);
    ArmWriteTimeout();
    // All that is left at each turn: the default condition hands the socket 64 KiB a turn,
    // which made a reply of a megabyte sixteen rounds through the I/O loop.
    const size_t left = bufs[0].size() + bufs[1].size();
    asio::async_write(
        stream_, bufs,
        [left](const error_code& ec, size_t n) -> size_t { return ec ? 0 : left - n; },
        [self = this->shared_from_this(), keep_alive](const error_code& ec, size_t) {
          self->FinishResponse(ec, keep_alive);
        });
  }
  // On a plain socket, the handler thread sends what the socket takes at once of first and
  // then second (for a reply of a megabyte, often all of it): the client reads while the I/O
  // thread wakes up for the rest, instead of after. Only a non-blocking sendmsg on the
  // descriptor, which no I/O thread operation uses meanwhile (the connection waits for this
  // response), under the lock that CloseNow closes it with. Returns the bytes sent.
  size_t SendWhatFits(std::string_view first, std::string_view second = {}) {
    if (stream_.tls()) return 0;
    std::lock_guard lock(socket_mu_);
    auto& sock = stream_.tcp().socket();
    if (!sock.is_open()) return 0;
    std::array<iovec, 2> iov{{{const_cast<char*>(first.data()), first.size()},
                              {const_cast<char*>(second.data()), second.size()}}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = second.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A failure is left to the write that follows, which meets it again and ends the response.
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void FinishResponse(const error_code& ec, bool keep_alive) {
    ++response_gen_;
    rate_timer_.cancel();
    // The head's buffer is kept for the next response; a body may be large, so it goes to the
    // kept buffers (which keep only a few of the sizes that are worth it).
    base::GiveBackBuffer(std::exchange(body_out_, std::string()));
    server_->RequestDone();
    if (!ec && body_unread_) return LingerClose();
    if (ec || !keep_alive) return CloseNow();
    ReadHeader();
  }
  // Closing with unread bytes pending resets the connection, which may destroy the answer on
  // its way: stop sending first, and close a little later.
  void LingerClose() {
    error_code ignored;
    stream_.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    body_timer_.expires_after(kRefusalLinger);
    body_timer_.async_wait(
        [self = this->shared_from_this()](const error_code&) { self->CloseNow(); });
  }
  error_code WriteSync(const base::Context& ctx, std::vector<asio::const_buffer> bufs) {
    auto waiter = SyncWaiter::Make();
    asio::post(ex_, [self = this->shared_from_this(), waiter, bufs] {
      self->ArmWriteTimeout();
      asio::async_write(self->stream_, bufs, [self, waiter](const error_code& ec, size_t n) {
        self->stream_.tcp().expires_never();
        waiter->Complete(ec, n);
      });
    });
    if (waiter->Wait(ctx, [self = this->shared_from_this()] { self->Abort(); })) {
      return asio::error::operation_aborted;
    }
    return waiter->ec();
  }

  internal::ServerState* server_;
  const uint64_t id_;
  AnyStream stream_;
  // The connection's I/O thread (its io_context runs on that one thread only); the stream
  // may be moved away.
  const asio::any_io_executor ex_;
  // Ends a body read that waits too long for its next byte, and the time allowed for a whole
  // body (I/O thread).
  asio::steady_timer body_timer_;
  asio::steady_timer body_deadline_timer_;
  // Looks at the socket again while bytes that arrived keep it readable (I/O thread).
  asio::steady_timer peer_timer_;
  // The context of the request whose handler runs, ended when its client goes away; and the
  // watch's generation, which StopWatching moves on (I/O thread).
  base::CancelFunc request_cancel_;
  uint64_t watch_gen_ = 0;
  bool watching_ = false;
  const bool tls_;
  std::string remote_, local_;
  bool loopback_ = false;      // the peer is on a loopback address
  bool peer_refused_ = false;  // ... of another user: every request gets 403
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool idle_ = false;                   // waiting for a request (I/O thread)
  std::atomic<bool> hijacked_ = false;  // the stream was handed to a WebSocket
  // The body being read ahead (I/O thread), then the handler's through the request's source.
  std::shared_ptr<BufferedBody> body_;
  uint64_t body_limit_ = 0;
  uint64_t body_gen_ = 0;           // counts the bodies read on this connection
  bool body_timed_out_ = false;     // a pause passed body_idle_timeout: 408
  bool body_deadline_hit_ = false;  // the time for the whole body passed: the handler answers
  // The body was not read to its end (cut short or refused): the connection closes after.
  bool body_unread_ = false;
  // The request whose body is being read, then waiting for a handler thread.
  std::optional<Request> pending_;
  // The gate the request waits at once its body is read (see Admission::wait).
  Gate gate_;
  // Counts the waits of a file body for room in the socket (I/O thread).
  uint64_t file_wait_gen_ = 0;
  // The end of the time a body may take to go out at the least rate, and the response it is
  // for, which FinishResponse moves on (I/O thread).
  asio::steady_timer rate_timer_;
  uint64_t response_gen_ = 0;
  // The response being written (one at a time per connection).
  std::string head_out_;
  std::string body_out_;
  // Held by CloseNow and by the handler thread's SendWhatFits: the descriptor is not closed
  // (and reused) under a send.
  std::mutex socket_mu_;
};

class Source final : public RequestSource {
 public:
  Source(std::shared_ptr<HttpConn> conn, std::shared_ptr<BufferedBody> body)
      : conn_(std::move(conn)), body_(std::move(body)) {}
  base::Result<size_t> ReadBody(const base::Context&, char* buf, size_t n) override {
    if (!body_) return size_t{0};
    return body_->Read(buf, n);
  }
  base::Result<WebSocket> Upgrade(const base::Context& ctx, const Request&, const Headers& extra,
                                  const std::string& subprotocol) override {
    auto conn = conn_.lock();
    if (!conn) return base::Unexpected(base::NewError("http: connection closed"));
    return conn->Upgrade(ctx, extra, subprotocol);
  }

 private:
  // Weak: the connection holds the request that holds this (a request waiting at its gate would
  // otherwise keep its connection for good once Close has ended the wait).
  std::weak_ptr<HttpConn> conn_;
  std::shared_ptr<BufferedBody> body_;  // null without a body
};

void HttpConn::LogHandlersFull() const {
  if (!LogDue(server_->handlers_full_logged)) return;
  base::Logf("[http] handlers.full max=%d remote=%s", server_->opts.max_handler_threads, remote_);
}

void HttpConn::LogBudgetFull() const {
  if (!LogDue(server_->budget_full_logged)) return;
  base::Logf("[http] memory.full max=%d remote=%s", server_->opts.max_buffered_bytes, remote_);
}

void HttpConn::CheckPeer() {
  if (!loopback_ || !server_->opts.loopback_peer_uid) return;
  auto uid = server_->opts.loopback_peer_uid(local_, remote_);
  peer_refused_ = !uid || (*uid != 0 && *uid != ::geteuid());
  if (!peer_refused_ || !LogDue(server_->peer_refused_logged)) return;
  if (uid) {
    base::Logf("[http] peer.refused remote=%s uid=%d", remote_, *uid);
  } else {
    base::Logf("[http] peer.refused remote=%s err=%v", remote_, uid.error());
  }
}

void HttpConn::StartBody(const Admission& admission) {
  body_limit_ = admission.max_body_bytes.value_or(server_->opts.max_body_bytes);
  body_ = std::make_shared<BufferedBody>(server_->budget);
  if (auto len = parser_->content_length(); len && *len > body_limit_) {
    // Too long as declared: none of it is read, the handler's reads tell it so.
    body_->set_end(kErrBodyTooLarge);
    body_unread_ = true;
    return Dispatch();
  }
  if (admission.body_timeout) {
    body_deadline_timer_.expires_after(*admission.body_timeout);
    body_deadline_timer_.async_wait(
        [self = this->shared_from_this(), gen = ++body_gen_](const error_code& ec) {
          // A wait that fired as its body was handed over may run during the next request's.
          if (ec || !self->body_ || gen != self->body_gen_) return;
          self->body_deadline_hit_ = true;
          error_code ignored;
          self->stream_.tcp().socket().cancel(ignored);
        });
  }
  if (!pending_->headers().HasToken("Expect", "100-continue")) return ReadBodyPiece();
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ArmWriteTimeout();
  asio::async_write(stream_, asio::buffer(kContinue),
                    [self = this->shared_from_this()](const error_code& ec, size_t) {
                      self->stream_.tcp().expires_never();
                      if (ec) return self->FailBody(0);
                      self->ReadBodyPiece();
                    });
}

void HttpConn::ReadBodyPiece() {
  if (body_deadline_hit_) {
    body_->set_end(base::Errorf("read body: %w", kErrTimeout));
    body_unread_ = true;
    return Dispatch();
  }
  // Up to one byte past the limit, which tells a body that ends at the limit from a longer one.
  // A route without a limit (the largest value) must not wrap round to no room at all.
  uint64_t left = body_limit_ - std::min(body_limit_, body_->size());
  if (left != std::numeric_limits<uint64_t>::max()) ++left;
  // Past the memory size the rest goes to the spool, whatever the limit (a sum with the room
  // left of a route without a limit would wrap round and keep the body in memory).
  if (!body_->spooled() && body_->size() >= server_->opts.body_memory_bytes) {
    if (auto st = body_->Spool(server_->opts.spool_dir); !st) {
      base::Logf("[http] body.spool.error remote=%s err=%v", remote_, st.error());
      return FailBody(503);
    }
  }
  size_t room = body_->spooled()
                    ? kSpoolChunk
                    : std::max<size_t>(kMinBodyGrowth, static_cast<size_t>(body_->size()));
  room = static_cast<size_t>(std::min<uint64_t>(room, left));
  char* dst = body_->Room(room);
  if (dst == nullptr) {
    LogBudgetFull();
    return FailBody(503);
  }
  auto& b = parser_->get().body();
  b.data = dst;
  b.size = room;
  b.more = true;
  if (auto idle = server_->opts.body_idle_timeout; idle.count() > 0) {
    body_timer_.expires_after(idle);
    body_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return;
      // Cancelled rather than closed, so that the answer can still be written.
      self->body_timed_out_ = true;
      error_code ignored;
      self->stream_.tcp().socket().cancel(ignored);
    });
  }
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = this->shared_from_this(), room](error_code ec, size_t) {
                          self->OnBodyPiece(ec, room);
                        });
}

void HttpConn::OnBodyPiece(error_code ec, size_t room) {
  body_timer_.cancel();
  size_t got = room - parser_->get().body().size;
  if (ec == http::error::need_buffer) ec = {};
  if (auto st = body_->Commit(got); !st) {
    base::Logf("[http] body.spool.error remote=%s err=%v", remote_, st.error());
    return FailBody(503);
  }
  if (body_timed_out_) return FailBody(408);
  if (body_deadline_hit_) return ReadBodyPiece();  // which hands over what arrived
  if (ec) {
    // Broken framing gets an answer; a peer that went away does not.
    bool framing = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
    return FailBody(framing ? 400 : 0);
  }
  if (body_->size() > body_limit_) {
    body_->set_end(kErrBodyTooLarge);
    body_unread_ = !parser_->is_done();
    return Dispatch();
  }
  if (parser_->is_done()) return Dispatch();
  ReadBodyPiece();
}

void HttpConn::FailBody(int status) {
  body_deadline_timer_.cancel();
  body_.reset();
  pending_.reset();
  gate_ = nullptr;
  server_->RequestDone();
  if (status == 0) return CloseNow();
  WriteCannedAndClose(status);
}

void HttpConn::Dispatch() {
  body_deadline_timer_.cancel();
  if (body_) body_->Trim();
  auto self = this->shared_from_this();
  pending_->set_source(std::make_shared<Source>(self, std::exchange(body_, nullptr)));
  // The request's context ends when its client goes away, so that work done for it (a turn run
  // at once, a long read) stops with it. A connection that may be taken over (an upgrade) is
  // left to whoever takes it.
  const bool watch =
      !pending_->headers().Has("Upgrade") && !pending_->headers().HasToken("Connection", "upgrade");
  if (watch) {
    auto [ctx, cancel] = base::WithCancel(server_->ctx);
    pending_->set_ctx(std::move(ctx));
    request_cancel_ = cancel;
  }
  const uint64_t gen = ++watch_gen_;
  watching_ = watch;
  if (Gate gate = std::exchange(gate_, nullptr)) {
    // A client that goes away while its request waits ends the request's context as well.
    if (watch) WatchPeer(gen);
    return WaitAtGate(std::move(gate));
  }
  auto submitted = server_->pool.Submit([self] { self->RunHandler(); });
  if (submitted == WorkerPool::Submitted::kRunning) {
    // The handler's answer is posted to this thread, so the watch starts before it ends.
    if (watch) WatchPeer(gen);
    return;
  }
  watching_ = false;
  pending_.reset();
  server_->RequestDone();
  if (submitted == WorkerPool::Submitted::kClosed) return CloseNow();
  LogHandlersFull();
  WriteCannedAndClose(503);
}

void HttpConn::WaitAtGate(Gate gate) {
  auto waiter = std::make_shared<GateWaiter>();
  waiter->conn = this->shared_from_this();
  bool waiting = false;
  {
    std::lock_guard lock(server_->mu);
    if (!server_->closed) server_->gated[id_] = waiter;
    waiting = !server_->closed;
  }
  if (!waiting) {
    // Close has ended the waits already: this one is never begun.
    waiter->Take();
    StopWatching();
    pending_.reset();
    server_->RequestDone();
    return CloseNow();
  }
  try {
    gate([waiter] { waiter->Open(); });
  } catch (const std::exception& e) {
    // A gate that fails lets its request go on rather than keep it waiting for good.
    base::Logf("[http] gate.panic remote=%s err=%s", remote_, e.what());
    waiter->Open();
  }
}

void HttpConn::RunPastGate() {
  {
    std::lock_guard lock(server_->mu);
    server_->gated.erase(id_);
  }
  auto submitted =
      server_->gated_pool.Queue([self = this->shared_from_this()] { self->RunHandler(); });
  if (submitted == WorkerPool::Submitted::kRunning) return;
  StopWatching();
  pending_.reset();
  server_->RequestDone();
  CloseNow();
}

void HttpConn::Refuse(Request& req, Response& resp) {
  body_unread_ = !parser_->is_done();
  Respond(req, resp, /*keep_alive=*/false, /*on_io_thread=*/true);
}

base::Result<WebSocket> HttpConn::Upgrade(const base::Context& ctx, const Headers& extra,
                                          const std::string& subprotocol) {
  if (hijacked_) return base::Unexpected(base::NewError("http: connection has been hijacked"));
  hijacked_ = true;
  // A connection taken over is no request in progress: Shutdown does not wait for it.
  server_->RequestDone();
  UpgradeRequest req(parser_->get().base());
  Adoption adoption;
  adoption.remote_addr = remote_;
  adoption.local_addr = local_;
  adoption.budget = server_->budget;
  internal::ServerState* server = server_;
  auto id = std::make_shared<uint64_t>(0);
  adoption.on_open = [server, id](std::shared_ptr<WsImpl> ws) {
    std::lock_guard lock(server->mu);
    *id = server->next_id++;
    server->websockets[*id] = ws;
  };
  adoption.on_destroy = [server, id] {
    std::lock_guard lock(server->mu);
    server->websockets.erase(*id);
    server->cv.notify_all();
  };
  return AdoptServerWebSocket(ctx, std::move(stream_), std::move(req), extra, subprotocol,
                              std::move(adoption));
}

void HttpConn::OnHeader(const error_code& ec) {
  idle_ = false;
  if (ec) {
    if (ec == http::error::header_limit) return WriteCannedAndClose(431);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteCannedAndClose(400);
    }
    return CloseNow();
  }
  stream_.tcp().expires_never();
  {
    std::lock_guard lock(server_->mu);
    if (server_->closed) return CloseNow();
    ++server_->active;
  }
  if (peer_refused_) {
    server_->RequestDone();
    return WriteCannedAndClose(403);
  }
  if (HostFieldCount() > 1) {
    // Which of two Host headers names the target is anybody's guess (HTTP/1.1 demands 400).
    server_->RequestDone();
    return WriteCannedAndClose(400);
  }
  Request req;
  if (!PrepareRequest(req)) {
    server_->RequestDone();
    return WriteCannedAndClose(400);
  }
  Admission admission;
  if (server_->admit) {
    try {
      admission = server_->admit(req);
    } catch (const std::exception& e) {
      base::Logf("[http] admit.panic method=%s path=%s err=%s", req.method(), req.path(), e.what());
      admission = Admission{};
      admission.refusal.emplace();
      admission.refusal->Text(500, "500 Internal Server Error");
    }
  }
  if (admission.refusal) return Refuse(req, *admission.refusal);
  gate_ = std::move(admission.wait);
  if (!gate_ && parser_->is_done() && !parser_->upgrade() && RunsInline(req)) {
    // No body to wait for and a handler that does not wait: answer from this thread.
    Response resp;
    bool keep_alive = parser_->keep_alive();
    Invoke(req, resp, keep_alive);
    if (resp.hijacked()) return server_->RequestDone();
    return Respond(req, resp, keep_alive, /*on_io_thread=*/true);
  }
  pending_.emplace(std::move(req));
  // The body is read here, on the I/O thread; the handler gets the request once it is whole.
  if (!parser_->is_done()) return StartBody(admission);
  Dispatch();
}

bool HttpConn::PrepareRequest(Request& req) {
  auto& msg = parser_->get();
  for (const auto& f : msg) {
    req.headers().Add(Str(f.name_string()), Str(f.value()));
  }
  req.set_version(msg.version() == 10 ? 10 : 11);
  req.set_remote_addr(remote_);
  req.set_tls(tls_);
  req.set_ctx(server_->ctx);
  req.SetMaxBodyBytes(server_->opts.max_body_bytes);
  if (auto len = parser_->content_length()) req.set_content_length(*len);
  body_timed_out_ = false;
  body_deadline_hit_ = false;
  body_unread_ = false;
  return req.SetTarget(Str(msg.method_string()), Str(msg.target())).has_value();
}

bool HttpConn::RunsInline(const Request& req) const {
  if (!server_->never_blocks) return false;
  try {
    return server_->never_blocks(req);
  } catch (...) {
    return false;  // a test that fails leaves the request to a handler thread
  }
}

void HttpConn::Invoke(Request& req, Response& resp, bool& keep_alive) {
  try {
    server_->handler(req, resp);
  } catch (const std::exception& e) {
    base::Logf("[http] handler.panic method=%s path=%s err=%s", req.method(), req.path(), e.what());
    resp = Response();
    resp.Text(500, "500 Internal Server Error");
    keep_alive = false;
  } catch (...) {
    base::Logf("[http] handler.panic method=%s path=%s err=unknown", req.method(), req.path());
    resp = Response();
    resp.Text(500, "500 Internal Server Error");
    keep_alive = false;
  }
}

void HttpConn::WatchPeer(uint64_t gen) {
  stream_.tcp().socket().async_wait(tcp::socket::wait_read,
                                    [self = this->shared_from_this(), gen](const error_code& ec) {
                                      if (ec || gen != self->watch_gen_) return;
                                      self->PeerReadable(gen);
                                    });
}

void HttpConn::PeerReadable(uint64_t gen) {
  pollfd p{.fd = stream_.tcp().socket().native_handle(), .events = POLLIN | POLLRDHUP};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    // The client closed its end: nobody waits for this answer any more.
    request_cancel_();
    return;
  }
  // Bytes that arrived (a pipelined request, a TLS record) keep the socket readable without
  // telling whether the client is still there: look again a little later.
  peer_timer_.expires_after(std::chrono::milliseconds(250));
  peer_timer_.async_wait([self = this->shared_from_this(), gen](const error_code& ec) {
    if (ec || gen != self->watch_gen_) return;
    self->PeerReadable(gen);
  });
}

void HttpConn::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  ++watch_gen_;
  peer_timer_.cancel();
  // Only the watch waits on the socket while a handler runs.
  error_code ignored;
  stream_.tcp().socket().cancel(ignored);
}

void HttpConn::RunHandler() {
  Request req = std::move(*pending_);
  pending_.reset();
  Response resp;
  bool keep_alive = parser_->keep_alive();
  Invoke(req, resp, keep_alive);
  // Before anything of the answer: the I/O thread runs what is posted in order.
  asio::post(ex_, [self = this->shared_from_this()] { self->StopWatching(); });
  if (hijacked_) return;
  if (resp.hijacked()) {
    server_->RequestDone();
    return;
  }
  Respond(req, resp, keep_alive, /*on_io_thread=*/false);
}

void HttpConn::Respond(const Request& req, Response& resp, bool keep_alive, bool on_io_thread) {
  // A body left partly unread cannot be told from the next request: the connection ends.
  if (body_unread_) keep_alive = false;
  if (resp.headers().HasToken("Connection", "close")) keep_alive = false;
  if (server_->shutting_down) keep_alive = false;

  int status = resp.status();
  if (status < 100 || status > 999) status = 500;
  bool head = req.method() == "HEAD";
  bool has_file = resp.has_file();
  bool has_stream = resp.has_stream();
  uint64_t length = has_file     ? resp.file_size()
                    : has_stream ? resp.stream_length()
                                 : resp.body().size();
  uint64_t offset = has_file ? resp.file_offset() : 0;
  std::string& out = head_out_;
  out.clear();
  AppendResponseHead(out, status, resp.headers(), length);
  if (!BodyAllowed(status)) {
    length = 0;
    has_file = false;
    has_stream = false;
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (req.version() == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if ((has_file || has_stream) && !head && length > 0) {
    if (on_io_thread) {
      WatchBodyRate(length);
    } else {
      asio::post(ex_, [self = this->shared_from_this(), length] { self->WatchBodyRate(length); });
    }
  }
  if (has_file && !head) {
    int fd = resp.ReleaseFile();
    if (!stream_.tls()) {
      // A plain socket: the kernel copies the file to the socket, on the I/O thread.
      auto file = std::make_shared<FileBody>(fd, offset, length);
      if (on_io_thread) return StartFileBody(std::move(file), keep_alive);
      asio::post(ex_, [self = this->shared_from_this(), file = std::move(file), keep_alive] {
        self->StartFileBody(file, keep_alive);
      });
      return;
    }
    if (!on_io_thread) return SendFileBody(fd, offset, length, keep_alive);
    // Reading the file may wait on the disk: that is a handler thread's work.
    if (!SubmitBodyWork([self = this->shared_from_this(), fd, offset, length, keep_alive] {
          self->SendFileBody(fd, offset, length, keep_alive);
        })) {
      ::close(fd);
    }
    return;
  }
  if (has_stream && !head) {
    if (Response::BodyParts parts = resp.ReleaseStreamParts()) {
      auto body = std::make_shared<PartsBody>(
          PartsBody{.parts = std::move(parts), .length = length, .keep_alive = keep_alive});
      body->out = head_out_;
      // The handler's thread goes back to the pool at once: the parts are made on threads
      // of their own, and from the I/O thread the head goes out first.
      if (on_io_thread) return WriteBodyPart(std::move(body));
      if (!QueueBodyPart(body)) {
        asio::post(ex_, [self = this->shared_from_this(), keep_alive] {
          self->FinishResponse(asio::error::operation_aborted, keep_alive);
        });
      }
      return;
    }
    auto producer = std::make_shared<Response::BodyProducer>(resp.ReleaseStream());
    if (!on_io_thread) return SendStreamBody(*producer, length, keep_alive);
    (void)SubmitBodyWork([self = this->shared_from_this(), producer, length, keep_alive] {
      self->SendStreamBody(*producer, length, keep_alive);
    });
    return;
  }
  body_out_ = head || length == 0 ? std::string() : resp.TakeBody();
  if (on_io_thread) return WriteResponse(keep_alive);
  const size_t sent = SendWhatFits(head_out_, body_out_);
  asio::post(ex_, [self = this->shared_from_this(), keep_alive, sent] {
    self->WriteResponse(keep_alive, sent);
  });
}

bool HttpConn::SubmitBodyWork(std::function<void()> work) {
  auto submitted = server_->pool.Submit(std::move(work));
  if (submitted == WorkerPool::Submitted::kRunning) return true;
  if (submitted == WorkerPool::Submitted::kClosed) {
    FinishResponse(asio::error::operation_aborted, false);
    return false;
  }
  // Nothing is written yet: the client learns that the server is busy.
  ++response_gen_;
  rate_timer_.cancel();
  server_->RequestDone();
  LogHandlersFull();
  WriteCannedAndClose(503);
  return false;
}

void HttpConn::SendStreamBody(const Response::BodyProducer& producer, uint64_t length,
                              bool keep_alive) {
  // The bytes go straight to the socket while it takes them (a round through the I/O thread
  // for every piece cost a large body half its speed); the rest of a piece goes through the
  // I/O thread, which waits for room and keeps the write timeout.
  auto write = [&](std::string_view bytes) -> error_code {
    const size_t now = SendWhatFits(bytes);
    if (now == bytes.size()) return {};
    return WriteSync(server_->ctx, {asio::buffer(bytes.data() + now, bytes.size() - now)});
  };
  error_code ec = write(head_out_);
  uint64_t sent = 0;
  if (!ec) {
    base::Status made = producer([&](std::string_view piece) -> base::Status {
      if (piece.size() > length - sent) {
        ec = asio::error::broken_pipe;
        return base::Unexpected(base::NewError("body longer than its declared length"));
      }
      if (piece.empty()) return {};
      ec = write(piece);
      if (ec) return base::Unexpected(NetError("write", ec));
      sent += piece.size();
      return {};
    });
    // A body cut short cannot keep the length the head declared: the connection ends.
    if (!ec && (!made || sent != length)) ec = asio::error::broken_pipe;
  }
  asio::post(ex_, [self = this->shared_from_this(), ec, keep_alive] {
    self->FinishResponse(ec, keep_alive);
  });
}

void HttpConn::SendBodyParts(const std::shared_ptr<PartsBody>& body) {
  auto finish = [&](error_code ec) {
    asio::post(ex_, [self = this->shared_from_this(), ec, keep_alive = body->keep_alive] {
      self->FinishResponse(ec, keep_alive);
    });
  };
  for (uint64_t this_turn = 0;;) {
    if (body->out_sent == body->out.size()) {
      if (this_turn >= kFileBytesPerTurn) {
        // Other bodies waiting for a thread get their turn.
        if (!QueueBodyPart(body)) finish(asio::error::operation_aborted);
        return;
      }
      this_turn += body->out.size();
      body->out.clear();
      body->out_sent = 0;
      // A body cut short cannot keep the length the head declared: the connection ends.
      if (body->done) return finish(body->made == body->length ? error_code() : BrokenPipe());
      base::Result<bool> done = body->parts(&body->out);
      if (!done || body->out.size() > body->length - body->made) return finish(BrokenPipe());
      body->made += body->out.size();
      body->done = *done;
      continue;
    }
    body->out_sent += SendWhatFits(std::string_view(body->out).substr(body->out_sent));
    if (body->out_sent == body->out.size()) continue;
    // The socket is full: the I/O thread sends the rest as the peer takes it.
    asio::post(ex_, [self = this->shared_from_this(), body] { self->WriteBodyPart(body); });
    return;
  }
}

void HttpConn::WriteBodyPart(std::shared_ptr<PartsBody> body) {
  ArmWriteTimeout();
  asio::async_write(stream_, asio::buffer(body->out) + body->out_sent,
                    [self = this->shared_from_this(), body](const error_code& ec, size_t) {
                      self->stream_.tcp().expires_never();
                      if (ec) return self->FinishResponse(ec, body->keep_alive);
                      body->out_sent = body->out.size();
                      self->NextBodyPart(body);
                    });
}

void HttpConn::NextBodyPart(std::shared_ptr<PartsBody> body) {
  if (body->done) {
    return FinishResponse(body->made == body->length ? error_code() : BrokenPipe(),
                          body->keep_alive);
  }
  if (!QueueBodyPart(body)) FinishResponse(asio::error::operation_aborted, body->keep_alive);
}

bool HttpConn::QueueBodyPart(const std::shared_ptr<PartsBody>& body) {
  return server_->parts_pool.Queue([self = this->shared_from_this(), body] {
    self->SendBodyParts(body);
  }) == WorkerPool::Submitted::kRunning;
}

void HttpConn::WatchBodyRate(uint64_t length) {
  const uint64_t rate = server_->opts.min_write_rate;
  if (rate == 0) return;
  const auto allowed = server_->opts.write_grace +
                       std::chrono::milliseconds(std::min<uint64_t>(
                           length / rate * 1000 + length % rate * 1000 / rate, uint64_t{1} << 40));
  rate_timer_.expires_after(allowed);
  rate_timer_.async_wait(
      [self = this->shared_from_this(), gen = response_gen_, length](const error_code& ec) {
        if (ec || gen != self->response_gen_) return;
        if (LogDue(self->server_->slow_reader_logged)) {
          base::Logf("[http] write.too_slow remote=%s length=%d", self->remote_, length);
        }
        self->CloseNow();
      });
}

void HttpConn::StartFileBody(std::shared_ptr<FileBody> file, bool keep_alive) {
  ArmWriteTimeout();
  asio::async_write(stream_, asio::buffer(head_out_),
                    [self = this->shared_from_this(), file = std::move(file), keep_alive](
                        const error_code& ec, size_t) {
                      self->stream_.tcp().expires_never();
                      if (ec) return self->FinishResponse(ec, keep_alive);
                      self->SendFilePieces(file, keep_alive);
                    });
}

void HttpConn::SendFilePieces(const std::shared_ptr<FileBody>& file, bool keep_alive) {
  auto& sock = stream_.tcp().socket();
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  uint64_t this_turn = 0;
  while (!ec && file->sent < file->length) {
    if (this_turn >= kFileBytesPerTurn) {
      // Let the thread's other connections have their turn.
      asio::post(ex_, [self = this->shared_from_this(), file, keep_alive] {
        self->SendFilePieces(file, keep_alive);
      });
      return;
    }
    auto at = static_cast<off_t>(file->offset + file->sent);
    size_t want = static_cast<size_t>(std::min(file->length - file->sent, kFileBytesPerTurn));
    ssize_t n = ::sendfile(sock.native_handle(), file->fd, &at, want);
    if (n > 0) {
      file->sent += static_cast<uint64_t>(n);
      this_turn += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      ec = asio::error::broken_pipe;  // the file shrank: the length sent cannot be kept
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      break;
    }
    // The socket is full: wait until it takes more, for at most the write timeout.
    if (auto t = server_->opts.write_timeout; t.count() > 0) {
      body_timer_.expires_after(t);
      body_timer_.async_wait(
          [self = this->shared_from_this(), gen = ++file_wait_gen_](const error_code& timer_ec) {
            // A timer that fired as its wait ended must not cancel what the socket does next.
            if (timer_ec || gen != self->file_wait_gen_) return;
            error_code ignored;
            self->stream_.tcp().socket().cancel(ignored);
          });
    }
    sock.async_wait(tcp::socket::wait_write,
                    [self = this->shared_from_this(), file, keep_alive](const error_code& wait_ec) {
                      ++self->file_wait_gen_;
                      self->body_timer_.cancel();
                      if (wait_ec) return self->FinishResponse(wait_ec, keep_alive);
                      self->SendFilePieces(file, keep_alive);
                    });
    return;
  }
  FinishResponse(ec, keep_alive);
}

void HttpConn::SendFileBody(int fd, uint64_t offset, uint64_t length, bool keep_alive) {
  // Over TLS the file goes out in pieces from this handler thread, so a large download never
  // sits in memory.
  error_code ec = WriteSync(server_->ctx, {asio::buffer(head_out_)});
  std::vector<char> chunk(64 << 10);
  uint64_t sent = 0;
  while (!ec && sent < length) {
    ssize_t n = ::pread(fd, chunk.data(), std::min<uint64_t>(chunk.size(), length - sent),
                        static_cast<off_t>(offset + sent));
    if (n <= 0) {
      ec = asio::error::broken_pipe;  // the file shrank: the length sent cannot be kept
      break;
    }
    ec = WriteSync(server_->ctx, {asio::buffer(chunk.data(), static_cast<size_t>(n))});
    sent += static_cast<uint64_t>(n);
  }
  ::close(fd);
  asio::post(ex_, [self = this->shared_from_this(), ec, keep_alive] {
    self->FinishResponse(ec, keep_alive);
  });
}

}  // namespace

void internal::ServerState::StartConn(AnyStream&& stream) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
  }
  bool tls = stream.tls();
  auto conn = std::make_shared<HttpConn>(this, id, std::move(stream), tls);
  {
    std::lock_guard lock(mu);
    conns[id] = conn;
  }
  // The connection's own thread starts it; from then on only that thread touches its socket.
  asio::post(conn->executor(), [conn] { conn->Start(); });
}

void internal::ServerState::Accept() {
  asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
  // The pending accept lives in an io_context that this state owns: a strong reference in it
  // would keep the state alive for ever when Close stops the loops before the cancelled
  // accept has run. HttpServer owns the state and joins the loops before letting it go.
  acceptor->async_accept(target, [weak = weak_from_this()](const error_code& ec, tcp::socket sock) {
    auto self = weak.lock();
    if (!self) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      base::Logf("[http] accept.error err=%s", ErrorText(ec));
      // Out of descriptors and the like: try again after a pause rather than spinning.
      auto timer =
          std::make_shared<asio::steady_timer>(self->accept_ioc(), std::chrono::milliseconds(100));
      timer->async_wait([weak, timer](const error_code&) {
        auto self = weak.lock();
        if (self && self->acceptor->is_open()) self->Accept();
      });
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (self->ssl) {
      self->StartConn(MakeAnyStream(TlsStream(PlainStream(std::move(sock)), *self->ssl)));
    } else {
      self->StartConn(MakeAnyStream(PlainStream(std::move(sock))));
    }
    self->Accept();
  });
}

void internal::ServerState::CloseListener() {
  auto waiter = SyncWaiter::Make();
  asio::post(accept_ioc(), [this, waiter] {
    error_code ec;
    acceptor->close(ec);
    waiter->Complete(ec);
  });
  if (io_threads.empty()) {
    // Not serving: run the posted close here.
    accept_ioc().restart();
    accept_ioc().poll();
  }
  waiter->Wait(base::Background(), [] {});
}

// ---- HttpServer ----

HttpServer::HttpServer(std::shared_ptr<internal::ServerState> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view addr,
                                                             ServerOptions opts) {
  auto impl = std::make_shared<internal::ServerState>(std::move(opts));
  VELNOR_ASSIGN_OR_RETURN(tcp::endpoint ep, ResolveListenAddr(addr, impl->accept_ioc()));
  impl->acceptor = std::make_unique<tcp::acceptor>(impl->accept_ioc());
  auto fail = [&](std::string_view op, const error_code& ec) {
    return base::Unexpected(base::Errorf("listen tcp %s: %w", addr, NetError(op, ec)));
  };
  error_code ec;
  impl->acceptor->open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this machine: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    impl->acceptor->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    impl->acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor->bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint bound = impl->acceptor->local_endpoint(ec);
  impl->port = bound.port();
  if (ep.address().is_unspecified()) {
    impl->addr = (ep.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(bound.port());
  } else {
    impl->addr = EndpointText(bound);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Addr() const { return impl_->addr; }
int HttpServer::Port() const { return impl_->port; }
bool HttpServer::tls() const { return !impl_->opts.cert_file.empty(); }

size_t HttpServer::WaitingAtGates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gated.size();
}

base::Status HttpServer::Start(Handler handler, RequestTest never_blocks, AdmissionTest admit) {
  internal::ServerState& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.shutting_down) return base::Unexpected(kErrServerClosed);
    if (s.started) return base::Unexpected(base::NewError("http: server already started"));
  }
  if (!s.opts.cert_file.empty() || !s.opts.key_file.empty()) {
    auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    error_code ec;
    ssl->use_certificate_chain_file(s.opts.cert_file, ec);
    if (ec) {
      return base::Unexpected(
          base::Errorf("tls: load certificate %s: %s", s.opts.cert_file, ErrorText(ec)));
    }
    ssl->use_private_key_file(s.opts.key_file, asio::ssl::context::pem, ec);
    if (ec) {
      return base::Unexpected(
          base::Errorf("tls: load private key %s: %s", s.opts.key_file, ErrorText(ec)));
    }
    s.ssl = std::move(ssl);
  }
  {
    std::lock_guard lock(s.mu);
    s.started = true;
    s.handler = std::move(handler);
    s.never_blocks = std::move(never_blocks);
    s.admit = std::move(admit);
  }
  for (auto& ioc : s.iocs) s.work.emplace_back(ioc->get_executor());
  asio::post(s.accept_ioc(), [weak = std::weak_ptr(impl_)] {
    if (auto self = weak.lock()) self->Accept();
  });
  for (auto& ioc : s.iocs) {
    s.io_threads.emplace_back([ioc = ioc.get()] { RunIoLoop("http", [ioc] { ioc->run(); }); });
  }
  return {};
}

base::Status HttpServer::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down || impl_->closed; });
  return base::Unexpected(kErrServerClosed);
}

base::Status HttpServer::Serve(Handler handler, RequestTest never_blocks, AdmissionTest admit) {
  VELNOR_RETURN_IF_ERROR(Start(std::move(handler), std::move(never_blocks), std::move(admit)));
  return Wait();
}

base::Status HttpServer::Shutdown(const base::Context& ctx) {
  internal::ServerState& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return {};
    bool first = !s.shutting_down;
    s.shutting_down = true;
    s.cv.notify_all();
    if (first) {
      for (auto& [id, weak] : s.conns) {
        if (auto c = weak.lock()) conns.push_back(std::move(c));
      }
    }
  }
  s.CloseListener();
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();
  auto reg = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.active == 0 || ctx.Done(); });
  if (s.active != 0) return base::Unexpected(ctx.Err());
  return {};
}

void HttpServer::Close() {
  if (!impl_) return;
  internal::ServerState& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> conns;
  std::vector<std::shared_ptr<WsImpl>> websockets;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.shutting_down = true;
    s.cv.notify_all();
  }
  s.CloseListener();
  s.cancel();
  std::unordered_map<uint64_t, std::shared_ptr<GateWaiter>> gated;
  {
    std::lock_guard lock(s.mu);
    gated.swap(s.gated);
    for (auto& [id, weak] : s.conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    for (auto& [id, weak] : s.websockets) {
      if (auto w = weak.lock()) websockets.push_back(std::move(w));
    }
  }
  for (auto& c : conns) c->Abort();
  for (auto& w : websockets) w->Abort();
  // Requests waiting at their gates end here; an opener that comes later finds none.
  for (auto& [id, waiter] : gated) {
    if (auto c = waiter->Take()) c->Abort();
  }
  gated.clear();
  conns.clear();
  websockets.clear();
  // Handlers see their connections fail and return; WebSockets they held go with them.
  s.pool.Close();
  s.gated_pool.Close();
  s.parts_pool.Close();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.websockets.empty(); });
  }
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
}

}  // namespace velnor::net
