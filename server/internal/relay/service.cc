#include "server/internal/relay/service.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/executor.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/hostport.h"
#include "lib/net/query.h"
#include "lib/net/stream_http.h"
#include "lib/net/stream_serve.h"
#include "lib/net/websocket.h"
#include "lib/net/websocket_conn.h"
#include "lib/net/yamux.h"
#include "lib/platform/dirs.h"
#include "lib/platform/peer.h"
#include "server/internal/relay/backoff.h"
#include "server/internal/relay/wsconn.h"

namespace velnor::relay {
namespace {

namespace urls = boost::urls;
namespace json = boost::json;

constexpr auto kHealthTick = std::chrono::milliseconds(200);
constexpr size_t kErrorBodyBytes = 1024;
constexpr size_t kUserInfoBytes = 1 << 20;
constexpr uint64_t kWholeAnswerBytes = 1 << 20;
// Threads waiting for the tunnel's next stream at once, and threads kept idle for the streams.
constexpr size_t kAcceptingThreads = 4;
constexpr size_t kIdleStreamThreads = 16;

bool Success(int status) { return status >= 200 && status <= 299; }

std::string StatusLine(int status, std::string_view reason) {
  std::string out = std::to_string(status);
  std::string r(reason.empty() ? net::StatusText(status) : reason);
  if (!r.empty()) out += " " + r;
  return out;
}

std::string TrimmedPrefix(std::string_view body, size_t n) {
  return std::string(base::TrimSpace(body.substr(0, std::min(n, body.size()))));
}

base::Result<urls::url> ParseBase(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) {
    return base::Unexpected(
        base::Errorf("parse %q: %s", std::string(text), parsed.error().message()));
  }
  return urls::url(*parsed);
}

// The base's path without one trailing "/", then suffix; the base's query with the extra
// parameters; no fragment. sorted: the query in sorted key order (Go's url.Values encoding).
base::Result<std::string> BuildRelayURL(std::string_view base, std::string_view suffix,
                                        std::vector<std::pair<std::string, std::string>> extra,
                                        bool sorted) {
  VELNOR_ASSIGN_OR_RETURN(urls::url u, ParseBase(base));
  std::string path = TrimOneSlash(u.path());
  u.set_path(path + std::string(suffix));
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) params.emplace_back(p.key, p.value);
  for (auto& e : extra) params.push_back(std::move(e));
  if (sorted) {
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const std::string query = net::EncodeQuery(params);
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  u.remove_fragment();
  return std::string(u.buffer());
}

// A connection that first gives bytes already read past a request, then reads the stream under
// its own context (cancelled to end a bridge that is blocked reading).
class PrefixedConn final : public net::Conn {
 public:
  PrefixedConn(net::Conn& inner, std::string prefix, base::Context ctx)
      : inner_(inner), prefix_(std::move(prefix)), ctx_(std::move(ctx)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (offset_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - offset_);
      std::copy_n(prefix_.data() + offset_, k, buf);
      offset_ += k;
      return k;
    }
    return inner_.Read(ctx_, buf, n);
  }
  base::Status Write(std::string_view data) override { return inner_.Write(ctx_, data); }
  void Close() override { inner_.Close(); }

 private:
  net::Conn& inner_;
  std::string prefix_;
  size_t offset_ = 0;
  base::Context ctx_;
};

// Headers a forwarded request never carries over: the client sets its own framing and Host.
bool HopHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                             "Keep-Alive", "Proxy-Connection", "Upgrade", "Expect"}) {
    if (net::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

bool WebSocketHandshakeHeader(std::string_view name) {
  for (std::string_view h :
       {"Host", "Connection", "Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
        "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "Origin", "Content-Length"}) {
    if (net::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

bool KnownMode(std::string_view m) { return m == "auto" || m == "direct" || m == "system"; }

// The certificate the local server must present when it speaks TLS: its own, never any other.
std::string PinnedCert(const ServiceOptions& o) {
  if (!o.tls) return "";
  return o.cert_file.empty() ? base::paths::Join({o.state_dir, "cert.pem"}) : o.cert_file;
}

}  // namespace

// ---- errors ----

std::string RelayDialError::Text() const {
  std::string out = "relay websocket dial failed";
  std::string status(base::TrimSpace(status_));
  if (!status.empty()) {
    out += ": " + status;
  } else if (status_code_ > 0) {
    out += base::Sprintf(": HTTP %d", status_code_);
  }
  if (!error_code_.empty()) out += ": " + error_code_;
  if (cause_) out += ": " + cause_.Message();
  return out;
}

std::vector<base::Error> RelayDialError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

bool IsPermanentRelayError(const base::Error& err) {
  if (!err) return false;
  const RelayDialError* d = base::As<RelayDialError>(err);
  return d != nullptr && d->status_code() == 401 && d->error_code() == "device_token_invalid";
}

std::string ReadRelayErrorCode(std::string_view body) {
  auto obj = base::json::ParseObject(body.substr(0, std::min(kErrorBodyBytes, body.size())));
  if (!obj) return "";
  const json::value* e = obj->if_contains("error");
  if (e == nullptr || !e->is_string()) return "";
  return std::string(base::TrimSpace(std::string_view(e->as_string())));
}

// ---- URL helpers ----

std::string TrimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string AddrToURL(std::string_view addr, std::string_view suffix, bool tls) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) {
    return TrimOneSlash(addr) + std::string(suffix);
  }
  std::string host, port;
  if (auto hp = net::SplitHostPort(addr); hp) {
    host = hp->host;
    port = hp->port;
  } else {
    host = "localhost";
    port = std::string(addr.starts_with(':') ? addr.substr(1) : addr);
  }
  if (host.empty()) host = "localhost";
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (port.empty()) port = "7331";
  return std::string(tls ? "https" : "http") + "://" + net::JoinHostPort(host, port) +
         std::string(suffix);
}

base::Result<std::string> BuildBindPollURL(std::string_view base, std::string_view code,
                                           std::string_view purpose) {
  std::string b = TrimOneSlash(base::TrimSpace(base));
  if (b.empty()) return base::Unexpected(base::NewError("relay base URL required"));
  std::string c(base::TrimSpace(code));
  if (c.empty()) return base::Unexpected(base::NewError("pending code required"));
  VELNOR_ASSIGN_OR_RETURN(urls::url u, ParseBase(b));
  std::string scheme(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::Errorf("unsupported relay base URL scheme: %s", scheme));
  }
  std::vector<std::pair<std::string, std::string>> extra{{"code", c}};
  std::string p(base::TrimSpace(purpose));
  if (!p.empty()) extra.emplace_back("purpose", p);
  return BuildRelayURL(b, "/api/bind/poll", std::move(extra), true);
}

base::Result<std::string> BuildTipsURL(std::string_view base, std::string_view node_id) {
  std::string b = TrimOneSlash(base::TrimSpace(base));
  if (b.empty()) return base::Unexpected(base::NewError("relay base URL required"));
  std::vector<std::pair<std::string, std::string>> extra;
  std::string id(base::TrimSpace(node_id));
  if (!id.empty()) extra.emplace_back("node_id", id);
  return BuildRelayURL(b, "/api/tips", std::move(extra), true);
}

std::string EndpointBaseURL(std::string_view endpoint) {
  auto parsed = urls::parse_uri(base::TrimSpace(endpoint));
  if (!parsed) return "";
  urls::url u(*parsed);
  if (u.scheme() == "ws") {
    u.set_scheme("http");
  } else if (u.scheme() == "wss") {
    u.set_scheme("https");
  } else {
    return "";
  }
  u.set_encoded_path("");
  u.remove_query();
  u.remove_fragment();
  return TrimOneSlash(u.buffer());
}

// ---- forwarding helpers ----

base::Result<std::string> LocalTargetURL(std::string_view base, const net::Request& req) {
  std::string text = TrimOneSlash(base) + req.RequestURI();
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return base::Unexpected(base::Errorf("parse %q: %s", text, parsed.error().message()));
  }
  urls::url u(*parsed);
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Result<std::string> WebsocketTargetURL(std::string_view base, const net::Request& req) {
  VELNOR_ASSIGN_OR_RETURN(std::string target, LocalTargetURL(base, req));
  urls::url u(*urls::parse_uri(target));
  std::string scheme(u.scheme());
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else {
    return base::Unexpected(base::Errorf("unsupported websocket target scheme: %s", scheme));
  }
  return std::string(u.buffer());
}

std::string PublicBaseFromRequest(const net::Request& req) {
  const std::string host = req.Header("Host").empty() ? req.host() : req.Header("Host");
  if (host.empty()) return "";
  std::string scheme = req.tls() ? "https" : "http";
  if (auto proto = req.headers().Find("X-Forwarded-Proto")) {
    std::string_view p = base::TrimSpace(*proto);
    scheme = std::string(base::TrimSpace(p.substr(0, p.find(','))));
  }
  return scheme + "://" + host;
}

std::string OriginFromBaseURL(std::string_view base) {
  auto parsed = urls::parse_uri(base::TrimSpace(base));
  if (!parsed) return "";
  if (parsed->scheme().empty() || parsed->encoded_host_and_port().empty()) return "";
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

std::vector<std::string> SplitHeaderValues(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view v = base::TrimSpace(part);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

void PrepareLocalProxyHeaders(net::Headers& out, const net::Request& relayed,
                              std::string_view target_url, bool service) {
  (void)service;
  out.Del(kHeaderServiceSlug);
  // The marker is the tunnel's own: whatever the request carried, everything that came through
  // it is relayed, also on its way through a local service (a development server that passes
  // its requests on to this one must not make them local).
  out.Set(kHeaderRelayed, "1");
  const std::string host = relayed.Header("Host");
  if (!host.empty()) out.Set("X-Forwarded-Host", host);
  if (auto parsed = urls::parse_uri(relayed.target()); parsed && !parsed->scheme().empty()) {
    out.Set("X-Forwarded-Proto", parsed->scheme());
  }
  // The forwarded origin is the browser's, never one the relay put there itself.
  out.Del(kHeaderForwardedOrigin);
  const std::string origin(base::TrimSpace(relayed.Header("Origin")));
  if (!origin.empty()) {
    out.Set(kHeaderForwardedOrigin, origin);
    const std::string own = OriginFromBaseURL(target_url);
    if (!own.empty()) out.Set("Origin", own);
  }
}

void RewriteLocalProxyResponse(net::Headers& answer, const net::Request& relayed,
                               std::string_view target_url) {
  const std::string public_base = PublicBaseFromRequest(relayed);
  const std::string local_origin = OriginFromBaseURL(target_url);
  if (!public_base.empty() && !local_origin.empty()) {
    const std::string location(base::TrimSpace(answer.Get("Location")));
    std::string_view loc = location;
    if (!loc.empty() && loc.starts_with(local_origin)) {
      answer.Set("Location", public_base + std::string(loc.substr(local_origin.size())));
    }
  }
  std::vector<std::string> cookies = answer.Values("Set-Cookie");
  if (cookies.empty()) return;
  answer.Del("Set-Cookie");
  for (const std::string& c : cookies) {
    std::string kept;
    bool first = true;
    for (const std::string& seg : base::Split(c, ";")) {
      if (base::ToLowerASCII(base::TrimSpace(seg)).starts_with("domain=")) continue;
      if (!first) kept += ";";
      kept += seg;
      first = false;
    }
    answer.Add("Set-Cookie", kept);
  }
}

namespace {

// A complete JSON answer without a length, marked "Connection: close": it ends with the stream.
base::Status WriteJSONAnswer(net::Conn& stream, int status, std::string_view json_body) {
  std::string out = "HTTP/1.1 " + StatusLine(status, "") +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: "
                    "close\r\n\r\n" +
                    std::string(json_body);
  return stream.Write(out);
}

// A local service's port held by a process of another user than this one's (root's excepted),
// or by one whose owner cannot be learnt. What the browser sends a local service (its cookies,
// its Authorization) is for the owner's own program alone.
class ForeignListenerError final : public base::ErrorValue {
 public:
  ForeignListenerError(std::string remote, std::optional<uid_t> owner, base::Error cause)
      : remote_(std::move(remote)), owner_(owner), cause_(std::move(cause)) {}
  const std::optional<uid_t>& owner() const { return owner_; }
  std::string Text() const override {
    if (!owner_) {
      return base::Sprintf("local service at %s: cannot tell whose process listens there: %v",
                           remote_, cause_);
    }
    return base::Sprintf("local service at %s: a process of user %s listens there, not one of %s",
                         remote_, platform::UserText(*owner_), platform::UserText(::geteuid()));
  }
  std::vector<base::Error> Causes() const override {
    return cause_ ? std::vector<base::Error>{cause_} : std::vector<base::Error>{};
  }

 private:
  std::string remote_;
  std::optional<uid_t> owner_;
  base::Error cause_;
};

// Every connection to a local service, before anything goes out on it.
base::Status CheckServiceListener(std::string_view local, std::string_view remote) {
  auto uid = platform::LoopbackListenerUid(local, remote);
  if (uid && (*uid == ::geteuid() || *uid == 0)) return {};
  return base::Unexpected(base::Error(std::make_shared<ForeignListenerError>(
      std::string(remote), uid ? std::optional<uid_t>(*uid) : std::nullopt,
      uid ? base::Error() : uid.error())));
}

// The relay's answer when a local service's listener is not the owner's: 502 naming the user
// whose process holds the port, as {"error":"local_service_foreign_listener","owner":"nobody
// (uid 65534)"}; {"error":"local_service_owner_unknown"} when the owner cannot be learnt.
// Nothing else is written: the refusal is the only answer.
bool WriteForeignListenerError(net::Conn& stream, const base::Error& err) {
  const auto* foreign = base::As<ForeignListenerError>(err);
  if (foreign == nullptr) return false;
  json::object body;
  if (foreign->owner()) {
    body["error"] = "local_service_foreign_listener";
    body["owner"] = platform::UserText(*foreign->owner());
  } else {
    body["error"] = "local_service_owner_unknown";
  }
  (void)WriteJSONAnswer(stream, 502, base::json::Write(body));
  return true;
}

}  // namespace

base::Status WriteSimpleHTTPError(net::Conn& stream, int status, std::string_view code) {
  return WriteJSONAnswer(stream, status, "{\"error\":\"" + std::string(code) + "\"}");
}

// ---- the service ----

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)),
      local_url_(AddrToURL(opts_.listen_addr, "", opts_.tls)),
      // Redirects of the local server go back to the browser (with their cookies and method),
      // the Location moved to the public address; they are never followed here.
      local_client_(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect,
                                       .follow_redirects = false,
                                       .pinned_cert_file = PinnedCert(opts_)}),
      // Local services are other programs with certificates of their own: with TLS on, any is
      // accepted from them (the pin is the local server's alone).
      service_client_(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect,
                                         .follow_redirects = false,
                                         .insecure_skip_verify = opts_.tls,
                                         .check_connection = CheckServiceListener}),
      stream_log_(std::make_unique<base::LogLimiter>("[relay]")) {}

Service::~Service() = default;

base::Result<std::unique_ptr<Service>> Service::New(ServiceOptions opts) {
  std::unique_ptr<Service> s(new Service(std::move(opts)));
  VELNOR_ASSIGN_OR_RETURN(s->store_, CredentialsStore::New(s->opts_.state_dir));
  VELNOR_RETURN_IF_ERROR(GetOrCreateDeviceID(s->opts_.state_dir));
  VELNOR_ASSIGN_OR_RETURN(s->services_, ServiceStore::New(s->opts_.state_dir));
  return s;
}

base::Status Service::Run(const base::Context& ctx) {
  VELNOR_ASSIGN_OR_RETURN(Credentials creds, store_->Load());
  if (!creds.Bound()) return {};
  VELNOR_RETURN_IF_ERROR(WaitForLocalServer(ctx));
  ReconnectPause pauses(opts_.initial_backoff, opts_.max_backoff, opts_.stable_after);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    base::Status st = RunSession(ctx, creds);
    if (ctx.Done()) return {};
    base::Error err = st ? base::Error() : st.error();
    if (IsPermanentRelayError(err)) return base::Unexpected(err);
    const auto pause = pauses.Next(std::chrono::steady_clock::now() - started);
    base::Logf("[relay] reconnecting after error in %s: %v", pause, err);
    if (!base::SleepFor(ctx, pause)) return {};
  }
}

base::Status Service::RunSession(const base::Context& ctx, const Credentials& creds) {
  net::DialOptions dial;
  dial.headers.Set("Authorization", "Bearer " + creds.relay.device_token);
  auto dialed = network_.DialWebSocket(ctx, creds.relay.endpoint, dial);
  if (!dialed) {
    if (const auto* refused = base::As<net::HandshakeError>(dialed.error())) {
      const net::HandshakeResponse& r = refused->response();
      return base::Unexpected(base::Error(std::make_shared<RelayDialError>(
          r.status, StatusLine(r.status, r.reason), ReadRelayErrorCode(r.body), dialed.error())));
    }
    return base::Unexpected(dialed.error());
  }
  StoreRelayNodeName(creds, dialed->response.headers);
  auto mux = net::MuxSession::Client(
      std::make_unique<net::WebSocketNetConn>(std::move(dialed->conn)), net::MuxConfig{});
  if (!mux) return base::Unexpected(mux.error());
  // Everything of this connection ends with it: the requests being forwarded, then the streams.
  auto [session_ctx, end_session] = base::WithCancel(ctx);
  base::Chan<base::Error> ended(1);
  // The pool's threads take the streams themselves, several waiting at once, and each goes back
  // to waiting once it has served its stream while fewer than kAcceptingThreads wait: a stream
  // then waits for one thread to wake rather than for an accept loop and then a worker (with a
  // thread per stream started anew, the clone and the unmapping of a stack when it ended, on the
  // accept loop, streams had queued at the tunnel for milliseconds), and a stream that finds
  // threads waiting costs no hand-over to another one. The thread that takes the last waiting
  // place starts another, so that streams at once are served side by side. Streams served at
  // once are bounded (a relay can open them faster than they end): one beyond the bound is reset
  // at once.
  const size_t max_streams = std::max<size_t>(1, opts_.max_streams);
  std::optional<base::ThreadPool> streams;
  streams.emplace(max_streams + kAcceptingThreads, kIdleStreamThreads);
  std::atomic<size_t> serving{0};
  std::atomic<size_t> waiting{0};  // threads in Accept, or just out of it
  std::mutex accepting_mu;  // guards accepting, so that nothing is submitted to a closing pool
  bool accepting = true;
  std::function<void()> accept_one;
  auto accept_more = [&] {
    std::lock_guard lock(accepting_mu);
    if (!accepting) return;
    if (auto st = streams->Submit(accept_one); !st) {
      stream_log_->Logf("[relay] stream accept deferred: %v", st.error());
    }
  };
  accept_one = [&, sctx = session_ctx] {
    for (;;) {
      waiting.fetch_add(1);
      auto stream = (*mux)->Accept(sctx);
      const size_t others_waiting = waiting.fetch_sub(1) - 1;
      if (!stream) {
        (void)ended.TrySend(stream.error());
        return;
      }
      if (serving.fetch_add(1) >= max_streams) {
        serving.fetch_sub(1);
        (*stream)->Reset();
        stream_log_->Logf("[relay] stream refused: %d streams at once", max_streams);
        continue;
      }
      if (others_waiting == 0) accept_more();
      if (auto st = HandleStream(sctx, **stream); !st) {
        stream_log_->Logf("[relay] stream failed: %v", st.error());
      }
      stream->reset();
      serving.fetch_sub(1);
      if (waiting.load() >= kAcceptingThreads) return;
    }
  };
  for (size_t i = 0; i < kAcceptingThreads; ++i) accept_more();
  auto got = ended.Recv(ctx);
  end_session();
  (*mux)->Close();
  {
    std::lock_guard lock(accepting_mu);
    accepting = false;
  }
  streams.reset();  // waits for the streams' tasks, which end with the session
  if (got && *got) return base::Unexpected(**got);
  return {};
}

base::Status Service::CheckLocalServiceTarget(std::string_view local_url) const {
  const int port = LocalServicePort(local_url);
  const int bound = opts_.bound_port ? opts_.bound_port() : 0;
  // A target whose port cannot be read may be any port, the listener's own among them.
  if (port == 0 || port == URLPort(local_url_) || port == bound) {
    return base::Unexpected(base::NewError("local_service_host_not_allowed"));
  }
  return {};
}

base::Status Service::WaitForLocalServer(const base::Context& ctx) {
  const std::string url = TrimOneSlash(local_url_) + "/health";
  for (;;) {
    auto resp = local_client_.Get(ctx, url);
    if (resp && resp->status == 200) return {};
    if (!base::SleepFor(ctx, kHealthTick)) return base::Unexpected(ctx.Err());
  }
}

void Service::StoreRelayNodeName(const Credentials& creds, const net::Headers& answer) {
  std::string name(base::TrimSpace(answer.Get(kHeaderNodeName)));
  if (name.empty() || name == base::TrimSpace(creds.relay.node_name)) return;
  // Only the relay part changes: a Quillet token stored beside it stays.
  Credentials next;
  if (auto current = store_->Load(); current) next.quillet = current->quillet;
  next.relay = creds.relay;
  next.relay.node_name = name;
  if (auto st = store_->Save(next); !st) {
    base::Logf("[relay] save relay node name failed: %v", st.error());
  }
}

base::Status Service::HandleStream(const base::Context& ctx, net::Conn& stream) {
  auto read = net::ReadStreamRequestHead(ctx, stream,
                                         net::StreamRequestOptions{
                                             .header_timeout = opts_.stream_head_timeout,
                                         });
  if (!read) {
    stream.Close();
    return base::Unexpected(read.error());
  }
  net::Request& req = read->request;
  req.set_ctx(ctx);
  const std::string slug = base::ToLowerASCII(base::TrimSpace(req.Header(kHeaderServiceSlug)));
  req.headers().Del(kHeaderServiceSlug);
  base::Status result;
  if (!slug.empty()) {
    result = HandleServiceStream(ctx, req, *read->body, stream, slug);
  } else if (net::IsWebSocketUpgrade(req)) {
    result = ProxyWebSocketToBase(ctx, req, stream, read->body->TakeRest(), local_url_, false);
  } else if (opts_.local_handler) {
    result = ServeLocally(ctx, req, *read->body, stream);
  } else {
    result = ProxyHTTPToBase(ctx, req, *read->body, stream, local_url_, false);
  }
  // A relay may send the whole request before it reads the answer: the rest of a body that the
  // answer left unread is read and dropped for as long as it keeps coming, as the in-process
  // path does. A body that stops or trickles resets the stream, so that the relay's writes fail
  // rather than wait for a reader that is gone.
  if (!read->body->Discard(ctx, opts_.unread_body)) {
    stream.Reset();
    return result;
  }
  stream.Close();
  return result;
}

base::Status Service::HandleServiceStream(const base::Context& ctx, net::Request& req,
                                          net::StreamBody& body, net::Conn& stream,
                                          const std::string& slug) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<LocalService> svc, services_->Get(slug));
  if (!svc) return WriteSimpleHTTPError(stream, 404, "service_not_found");
  if (!svc->enabled) return WriteSimpleHTTPError(stream, 403, "service_disabled");
  // Checked again here: the file may have been written by hand or by an import, and the
  // listener may have moved since the service was saved.
  if (auto own = CheckLocalServiceTarget(svc->local_url); !own) {
    return WriteSimpleHTTPError(stream, 403, own.error().Message());
  }
  if (net::IsWebSocketUpgrade(req)) {
    return ProxyWebSocketToBase(ctx, req, stream, body.TakeRest(), svc->local_url, true);
  }
  return ProxyHTTPToBase(ctx, req, body, stream, svc->local_url, true);
}

base::Status Service::ProxyHTTPToBase(const base::Context& ctx, net::Request& req,
                                      net::StreamBody& body, net::Conn& stream,
                                      std::string_view base, bool service) {
  VELNOR_ASSIGN_OR_RETURN(std::string target, LocalTargetURL(base, req));
  net::ClientRequest out;
  out.method = req.method();
  out.url = target;
  for (const auto& [k, v] : req.headers()) {
    if (!HopHeader(k)) out.headers.Add(k, v);
  }
  PrepareLocalProxyHeaders(out.headers, req, target, service);
  // The body goes on as it arrives, with the length the relay gave it (or chunked).
  bool body_failed = false;
  if (!body.done()) {
    out.body_reader = [&](char* buf, size_t n) {
      auto got = body.Read(ctx, buf, n);
      if (!got) body_failed = true;
      return got;
    };
    out.body_length = body.length();
  }
  std::string mode;
  int status = 0;
  net::Headers headers;
  // The answer goes on as the target framed it. One of a known, modest length goes out whole
  // in one write (one frame on the tunnel); a longer one piece by piece with its length; one
  // without a length in chunks.
  enum class Framing { kNone, kWhole, kLength, kChunked } framing = Framing::kNone;
  uint64_t length = 0;  // the declared length of a kWhole or kLength body
  uint64_t passed = 0;  // of a kLength body, the bytes written on
  std::string reason;
  bool wrote_head = false;
  std::string held;
  base::Error write_err;
  auto fail = [&](base::Status st) {
    if (!st) write_err = st.error();
    return st;
  };
  out.on_response = [&](const net::ClientResponse& resp) -> base::Status {
    headers = resp.headers;
    RewriteLocalProxyResponse(headers, req, target);
    mode = headers.Get(kHeaderConnectionMode);
    headers.Del(kHeaderConnectionMode);
    status = resp.status;
    reason = resp.reason;
    wrote_head = true;
    const bool has_body =
        !(status < 200 || status == 204 || status == 304) && req.method() != "HEAD";
    const bool chunked = headers.Has("Transfer-Encoding");
    const std::string declared = headers.Get("Content-Length");
    const auto parsed = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    const bool known = !chunked && !declared.empty() && parsed.ec == std::errc() &&
                       parsed.ptr == declared.data() + declared.size();
    if (!has_body) return {};
    if (known && length <= kWholeAnswerBytes) {
      framing = Framing::kWhole;
      return {};
    }
    if (known) {
      framing = Framing::kLength;
    } else {
      framing = Framing::kChunked;
      headers.Del("Content-Length");
      if (!chunked) headers.Set("Transfer-Encoding", "chunked");
    }
    return fail(net::WriteStreamResponseHeadAsIs(stream, status, reason, headers));
  };
  out.on_body = [&](std::string_view piece) -> base::Status {
    switch (framing) {
      case Framing::kNone:
        return {};
      case Framing::kWhole:
        held.append(piece);
        return {};
      case Framing::kLength:
        passed += piece.size();
        return fail(stream.Write(piece));
      case Framing::kChunked:
        return fail(net::WriteChunk(stream, piece));
    }
    return {};
  };
  auto resp = (service ? service_client_ : local_client_).Do(ctx, out);
  if (write_err) return base::Unexpected(write_err);
  if (!resp) {
    // The target's answer goes back whatever became of the body sent to it (a target may answer
    // 413 and close before it has read the body), once all of it has arrived.
    const bool whole_answer =
        wrote_head &&
        (framing == Framing::kNone || (framing == Framing::kWhole && held.size() == length) ||
         (framing == Framing::kLength && passed == length));
    if (!whole_answer) {
      if (!wrote_head && WriteForeignListenerError(stream, resp.error())) {
        return base::Unexpected(resp.error());
      }
      // A target that cannot be reached gets the relay an answer at once, not a closed stream.
      if (!wrote_head && !body_failed && !ctx.Done() && base::Is(resp.error(), net::kErrNetwork)) {
        (void)WriteSimpleHTTPError(
            stream, 502, service ? "local_service_unreachable" : "local_server_unreachable");
      }
      return base::Unexpected(resp.error());
    }
  }
  if (!wrote_head) return base::Unexpected(base::NewError("local server sent no answer"));
  if (framing == Framing::kNone || framing == Framing::kWhole) {
    VELNOR_RETURN_IF_ERROR(net::WriteStreamResponseHeadAsIs(stream, status, reason, headers, held));
  }
  if (framing == Framing::kChunked) VELNOR_RETURN_IF_ERROR(net::FinishChunks(stream));
  if (!service) AfterLocalAnswer(req, stream, status, mode);
  return {};
}

void Service::AfterLocalAnswer(const net::Request& req, net::Conn& stream, int status,
                               const std::string& mode) {
  if (req.method() == "PUT" && req.path() == "/api/preferences/relay-connection" && status == 200 &&
      on_connection_mode_saved_ && KnownMode(mode)) {
    // The browser has the whole answer before the connection it came through is cut.
    stream.Close();
    on_connection_mode_saved_(mode);
  }
}

base::Status Service::ServeLocally(const base::Context& ctx, net::Request& req,
                                   net::StreamBody& body, net::Conn& stream) {
  VELNOR_ASSIGN_OR_RETURN(std::string target, LocalTargetURL(local_url_, req));
  const urls::url_view local_url = *urls::parse_uri(target);  // LocalTargetURL parsed it
  // The handlers see what a loopback request from the tunnel showed them: the local server's
  // Host, the relayed marker and the forwarding headers, the body's framing as it arrives.
  net::Headers headers;
  for (const auto& [k, v] : req.headers()) {
    if (!HopHeader(k)) headers.Add(k, v);
  }
  if (const std::optional<uint64_t> length = body.length(); !length) {
    headers.Set("Transfer-Encoding", "chunked");
  } else if (*length > 0 || req.headers().Has("Content-Length")) {
    headers.Set("Content-Length", std::to_string(*length));
  }
  headers.Set("Host", std::string(local_url.encoded_host_and_port()));
  PrepareLocalProxyHeaders(headers, req, target, false);
  VELNOR_ASSIGN_OR_RETURN(net::Request local,
                          net::Request::Make(req.method(), std::string(local_url.encoded_target()),
                                             std::move(headers)));
  local.set_content_length(body.length());
  // The tunnel's peer (the relay) as the request's; the marker makes the request remote
  // whatever that address is.
  const std::string peer = stream.RemoteAddr();
  local.set_remote_addr(peer.empty() ? "relay" : peer);
  local.set_tls(opts_.tls);
  local.set_ctx(ctx);
  int status = 0;
  std::string mode;
  net::StreamServeOptions serve;
  serve.unread_body = opts_.unread_body;
  serve.before_answer = [&](const net::Request&, net::Response& resp) {
    RewriteLocalProxyResponse(resp.headers(), req, target);
    mode = resp.headers().Get(kHeaderConnectionMode);
    resp.headers().Del(kHeaderConnectionMode);
    status = resp.status();
  };
  VELNOR_RETURN_IF_ERROR(
      net::ServeStreamRequest(local, body, stream, opts_.local_handler, opts_.local_admit, serve));
  AfterLocalAnswer(req, stream, status, mode);
  return {};
}

base::Status Service::ProxyWebSocketToBase(const base::Context& ctx, net::Request& req,
                                           net::Conn& stream, std::string_view rest,
                                           std::string_view base, bool service) {
  VELNOR_ASSIGN_OR_RETURN(std::string target, WebsocketTargetURL(base, req));
  net::DialOptions dial;
  for (const auto& [k, v] : req.headers()) {
    if (!WebSocketHandshakeHeader(k)) dial.headers.Add(k, v);
  }
  (void)service;
  dial.headers.Del(kHeaderServiceSlug);
  dial.headers.Set(kHeaderRelayed, "1");
  // The local side sees a same-origin handshake; the browser's Origin goes on beside it, so
  // that the server still refuses an upgrade from a foreign page (judged against the public
  // host the page should have come from).
  dial.headers.Del(kHeaderForwardedOrigin);
  if (std::string browser(base::TrimSpace(req.Header("Origin"))); !browser.empty()) {
    dial.headers.Set(kHeaderForwardedOrigin, browser);
  }
  if (const std::string host = req.Header("Host"); !host.empty()) {
    dial.headers.Set("X-Forwarded-Host", host);
  }
  if (std::string origin = OriginFromBaseURL(base); !origin.empty()) {
    dial.headers.Set("Origin", origin);
  }
  // The pin is the local server's; a local service's certificate is its own (any is accepted
  // with TLS on, as for its plain requests).
  if (service) {
    dial.insecure_skip_verify = opts_.tls;
    dial.check_connection = CheckServiceListener;
  } else {
    dial.pinned_cert_file = PinnedCert(opts_);
  }
  if (std::string p(base::TrimSpace(req.Header("Sec-WebSocket-Protocol"))); !p.empty()) {
    dial.subprotocols = SplitHeaderValues(p);
  }
  auto dialed = net::DialWebSocket(ctx, target, dial);
  if (!dialed) {
    if (WriteForeignListenerError(stream, dialed.error())) return base::Unexpected(dialed.error());
    if (const auto* refused = base::As<net::HandshakeError>(dialed.error())) {
      const net::HandshakeResponse& r = refused->response();
      (void)net::WriteStreamResponse(stream, r.status, r.headers, r.body);
    }
    return base::Unexpected(dialed.error());
  }
  net::WebSocket local = std::move(dialed->conn);
  if (auto st = net::WriteStreamResponse(stream, 101, dialed->response.headers, ""); !st) {
    local.Abort();
    return st;
  }
  auto [bridge_ctx, end_bridge] = base::WithCancel(ctx);
  PrefixedConn in(stream, std::string(rest), bridge_ctx);
  FrameWriter out(stream);
  base::Chan<base::Error> reports(2);
  std::jthread to_local([&] { (void)reports.TrySend(BridgeStreamToWebSocket(in, local)); });
  std::jthread to_stream([&] { (void)reports.TrySend(BridgeWebSocketToStream(local, out)); });
  auto first = reports.Recv(base::Background());
  // The last frame: the other bridge, still ending, writes no close of its own after it.
  (void)out.WriteFinalClose(net::kCloseNormal, "connector_closed");
  local.Abort();
  end_bridge();
  to_local.join();
  to_stream.join();
  if (first && *first && **first) return base::Unexpected(**first);
  return {};
}

// ---- relay calls of binding and Quillet ----

base::Result<BindPollResult> Service::PollBindPurpose(const base::Context& ctx,
                                                      std::string_view base, std::string_view code,
                                                      std::string_view purpose) {
  VELNOR_ASSIGN_OR_RETURN(std::string url, BuildBindPollURL(base, code, purpose));
  net::ClientRequest req{.method = "GET", .url = url};
  VELNOR_RETURN_IF_ERROR(AttachDeviceID(opts_.state_dir, req.headers));
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp, network_.RoundTrip(ctx, req));
  if (!Success(resp.status)) {
    return base::Unexpected(base::Errorf("relay bind poll failed: %s %s",
                                         StatusLine(resp.status, resp.reason),
                                         TrimmedPrefix(resp.body, kErrorBodyBytes)));
  }
  VELNOR_ASSIGN_OR_RETURN(json::object obj, base::json::ParseObject(resp.body));
  std::string status;
  int64_t wait_ms = 0;
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "status", &status));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "next_poll_after_ms", &wait_ms));
  BindPollResult out;
  out.status = std::string(base::TrimSpace(status));
  out.wait = std::chrono::milliseconds(wait_ms);
  if (out.status == "confirmed") {
    for (auto [key, field] :
         {std::pair{"device_token", &out.device_token}, std::pair{"node_id", &out.node_id},
          std::pair{"node_name", &out.node_name}, std::pair{"endpoint", &out.endpoint},
          std::pair{"quillet_token", &out.quillet_token}}) {
      std::string v;
      VELNOR_RETURN_IF_ERROR(base::json::Get(obj, key, &v));
      *field = std::string(base::TrimSpace(v));
    }
  }
  return out;
}

base::Result<json::object> Service::FetchQuilletUserInfo(const base::Context& ctx,
                                                         std::string_view base,
                                                         std::string_view purpose,
                                                         const Credentials& creds) {
  std::string b = TrimOneSlash(base::TrimSpace(base));
  if (b.empty()) return base::Unexpected(base::NewError("relay base URL required"));
  std::string token(base::TrimSpace(creds.relay.device_token));
  if (token.empty()) token = std::string(base::TrimSpace(creds.quillet.token));
  if (token.empty()) return base::Unexpected(base::NewError("quillet credentials unavailable"));
  std::vector<std::pair<std::string, std::string>> extra;
  if (std::string p(base::TrimSpace(purpose)); !p.empty()) extra.emplace_back("purpose", p);
  VELNOR_ASSIGN_OR_RETURN(std::string url,
                          BuildRelayURL(b, "/api/quillet/userinfo", std::move(extra), false));
  net::ClientRequest req{.method = "GET", .url = url};
  req.headers.Set("Authorization", "Bearer " + token);
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp, network_.RoundTrip(ctx, req));
  std::string_view body = resp.body;
  if (body.size() > kUserInfoBytes) body = body.substr(0, kUserInfoBytes);
  const std::string failed =
      base::Sprintf("quillet userinfo failed: %s", StatusLine(resp.status, resp.reason));
  std::optional<json::object> obj;
  const bool blank = base::TrimSpace(body).empty();
  bool is_null = false;
  if (!blank) {
    auto v = base::json::Parse(body);
    if (v && v->is_object()) {
      obj = std::move(v->as_object());
    } else if (v && v->is_null()) {
      is_null = true;
    } else {
      return base::Unexpected(Success(resp.status)
                                  ? base::NewError("quillet userinfo returned invalid payload")
                                  : base::NewError(failed));
    }
  }
  if (Success(resp.status)) {
    if (!obj || blank || is_null) {
      return base::Unexpected(base::NewError("quillet userinfo returned empty payload"));
    }
    return std::move(*obj);
  }
  if (obj) {
    for (const char* key : {"error", "message"}) {
      const json::value* v = obj->if_contains(key);
      if (v != nullptr && v->is_string() &&
          !base::TrimSpace(std::string_view(v->as_string())).empty()) {
        return base::Unexpected(base::NewError(std::string(v->as_string())));
      }
    }
  }
  return base::Unexpected(base::NewError(failed));
}

}  // namespace velnor::relay
