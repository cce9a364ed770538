// Client side of WebSocket connections: name lookup, TCP connect, an optional HTTP proxy
// tunnel (CONNECT), TLS with host name verification, then the upgrade handshake.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/net/http_client.h"  // kErrNetwork
#include "lib/net/internal/any_stream.h"
#include "lib/net/internal/beast.h"
#include "lib/net/internal/ws_stream.h"
#include "lib/net/proxy.h"
#include "lib/net/websocket.h"

namespace velnor::net {
namespace internal {
namespace {

namespace websocket = boost::beast::websocket;

using asio::awaitable;

// A failure to reach the server or to carry the handshake (lookup, connect, proxy tunnel, TLS,
// time-out): it matches kErrNetwork, so callers can tell it from a refusal.
class DialNetworkError final : public base::ErrorValue {
 public:
  explicit DialNetworkError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Message(); }
  // The wrapped cause stays reachable, so a time-out still leads to kErrTimeout and a refused
  // connect to its errno, while Matches adds kErrNetwork on top.
  std::vector<base::Error> Causes() const override { return {cause_}; }
  bool Matches(const base::Error& target) const override { return target == kErrNetwork; }

 private:
  base::Error cause_;
};
// Makes each co_await hand back its error code as a value instead of throwing, so every stage can
// name itself in the error it records.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the calling thread and the dial's coroutine: DialWebSocket fills the inputs before it
// posts the dial, and the coroutine leaves either conn or err behind, or neither when it returns
// at a stopped check.
struct DialState {
  URLParts url;
  std::string proxy;  // "" for a direct connection
  URLParts proxy_url;
  DialOptions opts;
  // Borrowed from the WsRuntime, and set only for a secure URL, the one case in which DialCo
  // dereferences it.
  asio::ssl::context* ssl = nullptr;
  // I/O thread only:
  tcp::resolver* resolver = nullptr;
  // The TCP layer of whichever stream owns the socket at the moment. Wrapping moves the stream
  // (plain, inside TLS, inside WebSocket), so this must be pointed at the new place after each
  // move.
  beast::tcp_stream* lowest = nullptr;
  // Stop can only cancel what the two pointers above show it. The coroutine therefore tests this
  // flag right after setting a pointer, to catch a Stop that came earlier.
  bool stopped = false;
  bool timed_out = false;
  // Results:
  std::shared_ptr<WsImpl> conn;
  HandshakeResponse response;
  base::Error err;

  // Ends the dial indirectly: the pending lookup or socket operation fails, and the coroutine
  // leaves through its ordinary error path. The first call wins, so a cancellation after a
  // time-out does not change the reported cause.
  void Stop(bool timeout) {
    if (stopped) return;
    stopped = true;
    timed_out = timeout;
    if (resolver) resolver->cancel();
    if (lowest) lowest->close();
  }
  base::Error Fail(std::string_view what, const error_code& ec) const {
    base::Error e;
    // Tested first because a time-out closes the socket, and ec then tells only of the aborted
    // operation, not of the reason.
    if (timed_out) {
      e = base::Errorf("%s: %w", what, kErrTimeout);
    } else if (ec.category() == boost::system::system_category()) {
      e = base::Errorf("%s: %w", what, base::Errno(ec.value()));
    } else {
      // Codes of other categories (TLS, HTTP, WebSocket) are not errno values, so only their text
      // is kept.
      e = base::Errorf("%s: %s", what, ErrorText(ec));
    }
    return base::Error(std::make_shared<DialNetworkError>(std::move(e)));
  }
};

std::string Base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Seven bytes give 4 * 3 + 1 = 13; the call returns 12, and the resize
  // below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

awaitable<void> WsHandshake(std::shared_ptr<DialState> st, AnyStream s) {
  WsStream ws(std::move(s));
  st->lowest = &ws.next_layer().tcp();
  if (st->stopped) co_return;
  // Turns off the TCP stream's own expiry: the dial's timer bounds the handshake, and a leftover
  // deadline must not cut the connection afterwards.
  st->lowest->expires_never();
  // The decorator stays with the stream, and so with the connection that st holds: it keeps
  // copies of what it writes, never st itself, or the two would hold each other for good.
  std::string protocols;
  // "a" and "b" become "a, b"; an empty list leaves the string empty, and then the decorator does
  // not set the header.
  for (const auto& p : st->opts.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  ws.set_option(websocket::stream_base::decorator(
      [headers = st->opts.headers, protocols](websocket::request_type& req) {
        // Set before the caller's headers, since set replaces an earlier field of the same name: a
        // User-Agent in opts wins over this one, and the subprotocol list below wins over opts.
        req.set(http::field::user_agent, "velnor");
        for (const auto& [k, v] : headers) req.set(k, v);
        if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      }));
  websocket::response_type res;
  std::string host = st->url.HostPort();
  // The default port is left out of the Host header: wss on 443 sends "h", on 8443 "h:8443".
  // Without the port an IPv6 address needs its brackets put back, so "::1" becomes "[::1]".
  if ((st->url.secure() && st->url.port == "443") || (!st->url.secure() && st->url.port == "80")) {
    host = st->url.host.find(':') != std::string::npos ? "[" + st->url.host + "]" : st->url.host;
  }
  auto [ec] = co_await ws.async_handshake(res, host, st->url.target, kTuple);
  // Only a success or a refusal means the server answered.
  if (!ec || ec == websocket::error::upgrade_declined) {
    st->response.status = static_cast<int>(res.result_int());
    st->response.reason = Str(res.reason());
    for (const auto& f : res) st->response.headers.Add(Str(f.name_string()), Str(f.value()));
    st->response.body = res.body().substr(0, 64 << 10);
  }
  if (ec) {
    // A refusal that arrives once the time-out has struck is still reported as a time-out.
    if (ec == websocket::error::upgrade_declined && !st->timed_out) {
      st->err = base::Error(std::make_shared<HandshakeError>(st->response));
    } else {
      st->err = st->Fail("websocket: handshake", ec);
    }
    co_return;
  }
  // The addresses are read before ws is moved away below; the error_code overloads keep a peer
  // that has already gone from raising an exception here.
  error_code ignored;
  auto& sock = ws.next_layer().tcp().socket();
  std::string remote = EndpointText(sock.remote_endpoint(ignored));
  std::string local = EndpointText(sock.local_endpoint(ignored));
  // The stream is about to move into the connection, so a late Stop must no longer reach it
  // through this pointer.
  st->lowest = nullptr;
  st->conn = WrapWebSocket(std::move(ws), remote, local,
                           st->response.headers.Get("Sec-WebSocket-Protocol"));
}

// Runs the stages in order on the strand. A stage that fails records st->err and returns; the
// resolver and streams live in this coroutine's frame, with st holding only pointers to them.
awaitable<void> DialCo(std::shared_ptr<DialState> st, asio::any_io_executor ex) {
  // With a proxy, lookup and connect concern the proxy alone; the server's name is not resolved
  // here but passed on in the CONNECT request.
  const URLParts& target = st->proxy.empty() ? st->url : st->proxy_url;
  std::string dial_what = "dial tcp " + target.HostPort();
  tcp::resolver resolver(ex);
  st->resolver = &resolver;
  if (st->stopped) co_return;
  auto [rec, eps] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  st->resolver = nullptr;
  if (rec) {
    st->err = st->Fail(dial_what + ": lookup " + target.host, rec);
    co_return;
  }
  beast::tcp_stream tcp(ex);
  st->lowest = &tcp;
  if (st->stopped) co_return;
  auto [cec, ep] = co_await tcp.async_connect(eps, kTuple);
  if (cec) {
    st->err = st->Fail(dial_what, cec);
    co_return;
  }
  error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);
  // Runs before any byte is sent. Behind a proxy the remote address it sees is the proxy's, and
  // its error is passed on as it is, without Fail's wrapping.
  if (st->opts.check_connection) {
    if (auto checked =
            st->opts.check_connection(EndpointText(tcp.socket().local_endpoint(ignored)),
                                      EndpointText(tcp.socket().remote_endpoint(ignored)));
        !checked) {
      st->lowest = nullptr;
      st->err = checked.error();
      co_return;
    }
  }
  if (!st->proxy.empty()) {
    std::string hp = st->url.HostPort();
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    if (!st->proxy_url.userinfo.empty()) {
      // Credentials that Unescape rejects are sent as written in the URL.
      auto plain = Unescape(st->proxy_url.userinfo, false);
      req +=
          "Proxy-Authorization: Basic " + Base64(plain ? *plain : st->proxy_url.userinfo) + "\r\n";
    }
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(tcp, asio::buffer(req), kTuple);
    if (wec) {
      st->err = st->Fail("proxy connect " + hp, wec);
      co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body to wait for
    auto [pec, pn] = co_await http::async_read_header(tcp, buf, parser, kTuple);
    if (pec) {
      st->err = st->Fail("proxy connect " + hp, pec);
      co_return;
    }
    int status = static_cast<int>(parser.get().result_int());
    if (status != 200) {
      st->err = base::Errorf("proxy connect %s: %d %s", hp, status, Str(parser.get().reason()));
      co_return;
    }
  }
  if (st->url.secure()) {
    TlsStream tls(std::move(tcp), *st->ssl);
    st->lowest = &beast::get_lowest_layer(tls);
    if (st->stopped) co_return;
    // Server name indication carries host names only, so it is sent just when the host does not
    // parse as an IP address.
    error_code not_ip;
    asio::ip::make_address(st->url.host, not_ip);
    if (not_ip) SSL_set_tlsext_host_name(tls.native_handle(), st->url.host.c_str());
    if (!st->opts.pinned_cert_file.empty()) {
      // The pinned certificate is the only anchor: the chain ends in it or fails.
      tls.set_verify_mode(asio::ssl::verify_peer);
    } else if (st->opts.insecure_skip_verify) {
      tls.set_verify_mode(asio::ssl::verify_none);
    } else {
      // verify_peer checks the certificate chain; the callback adds that the certificate belongs
      // to this host.
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(st->url.host));
    }
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tec) {
      st->err = st->Fail("tls handshake " + st->url.HostPort(), tec);
      co_return;
    }
    co_await WsHandshake(st, MakeAnyStream(std::move(tls)));
  } else {
    co_await WsHandshake(st, MakeAnyStream(std::move(tcp)));
  }
}

}  // namespace

}  // namespace internal

using namespace internal;  // NOLINT

// Blocks the caller while DialCo runs on the I/O thread of a runtime made for this one connection.
// URL, proxy and certificate file errors return before anything is started.
base::Result<DialResult> DialWebSocket(const base::Context& ctx, std::string_view url,
                                       const DialOptions& opts) {
  auto st = std::make_shared<DialState>();
  VELNOR_ASSIGN_OR_RETURN(st->url, ParseURL(url));
  if (st->url.scheme != "ws" && st->url.scheme != "wss") {
    return base::Unexpected(base::Errorf("websocket: bad scheme %q", st->url.scheme));
  }
  st->opts = opts;
  // A loopback host is dialled directly in every proxy mode, an explicit proxy included.
  if (!IsLoopbackHost(st->url.host)) {
    if (opts.proxy_mode == ProxyMode::kEnvironment) {
      st->proxy = ProxyFromEnvironment(url);
    } else if (opts.proxy_mode == ProxyMode::kExplicit) {
      st->proxy = opts.proxy_url;
    }
  }
  if (!st->proxy.empty()) {
    std::string p = st->proxy.find("://") == std::string::npos ? "http://" + st->proxy : st->proxy;
    VELNOR_ASSIGN_OR_RETURN(st->proxy_url, ParseURL(p));
    if (st->proxy_url.scheme != "http") {
      return base::Unexpected(
          base::Errorf("websocket: proxy scheme %q not supported", st->proxy_url.scheme));
    }
  }
  auto rt = std::make_unique<WsRuntime>();
  if (st->url.secure()) {
    rt->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    if (!opts.pinned_cert_file.empty()) {
      rt->ssl->load_verify_file(opts.pinned_cert_file, ec);
      if (ec) {
        return base::Unexpected(base::Errorf("websocket: load pinned certificate %s: %s",
                                             opts.pinned_cert_file, ErrorText(ec)));
      }
    } else {
      rt->ssl->set_default_verify_paths(ec);
    }
    // The CA file adds to the system's roots; with a pinned certificate it is ignored, or it would
    // bring in further anchors.
    if (opts.pinned_cert_file.empty() && !opts.ca_file.empty()) {
      rt->ssl->load_verify_file(opts.ca_file, ec);
      if (ec) {
        return base::Unexpected(
            base::Errorf("websocket: load CA file %s: %s", opts.ca_file, ErrorText(ec)));
      }
    }
    st->ssl = rt->ssl.get();
  }
  // The strand runs the coroutine, the timer and Stop one at a time, which is why DialState's I/O
  // fields need no lock.
  asio::any_io_executor ex = asio::make_strand(rt->ioc());
  auto waiter = SyncWaiter::Make();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  asio::post(ex, [st, ex, waiter, timer] {
    // One deadline covers all stages together, from the lookup to the upgrade.
    timer->expires_after(st->opts.handshake_timeout);
    timer->async_wait([st](const error_code& ec) {
      if (!ec) st->Stop(true);
    });
    asio::co_spawn(ex, DialCo(st, ex), [st, waiter, timer](std::exception_ptr e) {
      timer->cancel();
      // An exception becomes an error here, but never replaces one a stage has already recorded.
      if (e && !st->err) st->err = base::NewError("websocket: dial failed");
      waiter->Complete({});
    });
  });
  // The cancellation is posted rather than run in place, as Stop may touch the resolver and the
  // socket only on the strand.
  bool cancelled = waiter->Wait(ctx, [st, ex] { asio::post(ex, [st] { st->Stop(false); }); });
  if (cancelled || (ctx.Done() && !st->conn)) {
    // A handshake that completed as ctx ended leaves a connection nobody takes: it ends on its
    // I/O thread, which rt's end waits for.
    if (st->conn) std::exchange(st->conn, nullptr)->Abort();
    return base::Unexpected(ctx.Err());
  }
  if (!st->conn) {
    // err is empty when the coroutine returned at a stopped check, hence the general message.
    return base::Unexpected(st->err ? st->err : base::NewError("websocket: dial failed"));
  }
  DialResult out;
  out.response = std::move(st->response);
  // The connection takes the runtime along, since its I/O goes on running there after the dial.
  out.conn = WebSocket(std::move(st->conn), std::move(rt), nullptr);
  return out;
}

}  // namespace velnor::net
