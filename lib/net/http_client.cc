#include "lib/net/http_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/net/internal/curl_api.h"
#include "lib/net/proxy.h"

namespace velnor::net {

const base::Error kErrNetwork = base::NewError("network failure");

namespace {

// A failed exchange: `Get "http://x/": <cause>`.
class RequestError final : public base::ErrorValue {
 public:
  RequestError(std::string op, std::string url, base::Error cause, bool network)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)), network_(network) {}
  std::string Text() const override {
    return op_ + " " + base::Quote(url_) + ": " + cause_.Message();
  }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  bool Matches(const base::Error& target) const override {
    return network_ && target == kErrNetwork;
  }

 private:
  std::string op_, url_;
  base::Error cause_;
  bool network_;
};

// Go writes the method in its error texts as "Get", "Post".
std::string OpName(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

using internal::CurlApi;

constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
// Connections a client keeps, idle or in use, across its requests (its requests at once
// beyond this each close the oldest idle connection when they end).
constexpr long kPooledConnections = 128;

struct Exchange {
  const ClientRequest* req = nullptr;
  const ClientOptions* opts = nullptr;
  ClientResponse resp;
  bool reported = false;
  base::Error callback_err;
  FILE* file = nullptr;

  base::Status Report() {
    if (reported) return {};
    reported = true;
    if (req->on_response) return req->on_response(resp);
    return {};
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): only the last one counts.
    ex->resp.headers = Headers();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    ex->resp.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    ex->resp.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->resp.headers.Add(std::string(line.substr(0, colon)),
                         std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnUpload(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  auto got = ex->req->body_reader(data, size * n);
  if (!got) {
    ex->callback_err = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (auto st = ex->Report(); !st) {
    ex->callback_err = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  std::string_view piece(data, len);
  if (ex->req->on_body) {
    if (auto st = ex->req->on_body(piece); !st) {
      ex->callback_err = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (ex->file) {
    if (std::fwrite(data, 1, len, ex->file) != len) {
      ex->callback_err = base::PathErr("write", ex->req->body_file, errno);
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    ex->resp.body.append(piece);
  }
  return len;
}

std::string EndpointText(const char* ip, int port) {
  const std::string host = ip != nullptr ? ip : "";
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// libcurl's call once a connection is ready and before the request goes out on it.
int OnConnected(void* p, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* ex = static_cast<Exchange*>(p);
  auto st = ex->opts->check_connection(EndpointText(local_ip, local_port),
                                       EndpointText(primary_ip, primary_port));
  if (st) return CURL_PREREQFUNC_OK;
  ex->callback_err = st.error();
  return CURL_PREREQFUNC_ABORT;
}

bool NetworkCode(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Connections, DNS answers and TLS sessions shared by the requests of one client.
class Share {
 public:
  explicit Share(const CurlApi& api) : api_(api), share_(api.share_init()) {
    api_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    api_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    api_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() { api_.share_cleanup(share_); }
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->locks_[data].unlock();
  }
  const CurlApi& api_;
  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct HttpClient::Impl {
  ClientOptions opts;
  std::mutex mu;                 // guards share
  std::shared_ptr<Share> share;  // made by the first request, when libcurl is loaded

  std::shared_ptr<Share> CurrentShare(const CurlApi& api) {
    std::lock_guard lock(mu);
    if (!share) share = std::make_shared<Share>(api);
    return share;
  }
};

HttpClient::HttpClient(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->opts; }

void HttpClient::CloseIdleConnections() {
  // The next request starts a new share with an empty pool; the old one goes when its last
  // request ends.
  std::lock_guard lock(impl_->mu);
  impl_->share.reset();
}

base::Result<ClientResponse> HttpClient::Get(const base::Context& ctx, std::string_view url) {
  ClientRequest req;
  req.url = std::string(url);
  return Do(ctx, req);
}

base::Result<ClientResponse> HttpClient::Do(const base::Context& ctx, const ClientRequest& req) {
  const ClientOptions& o = impl_->opts;
  std::string op = OpName(req.method);
  auto fail = [&](base::Error cause, bool network) {
    return base::Unexpected(
        base::Error(std::make_shared<RequestError>(op, req.url, std::move(cause), network)));
  };
  if (auto err = ctx.Err()) return fail(err, false);
  auto parts = ParseURL(req.url);
  if (!parts) return fail(parts.error(), false);
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(base::Errorf("unsupported protocol scheme %q", parts->scheme), false);
  }

  auto loaded = internal::LoadCurl();
  if (!loaded) return fail(loaded.error(), false);
  const CurlApi& api = **loaded;
  // Declared before the handle: the share must outlive it.
  std::shared_ptr<Share> share = impl_->CurrentShare(api);
  std::unique_ptr<CURL, void (*)(CURL*)> easy(api.easy_init(), api.easy_cleanup);
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(api.multi_init(), api.multi_cleanup);
  if (!easy || !multi) return fail(base::NewError("curl init failed"), false);
  // The pool is shared, but its bound is the multi handle's, which holds this one request: by
  // default four connections, so that with more requests at once nearly every request closed
  // an idle connection as it ended and the next one dialled anew.
  api.multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPooledConnections);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.req = &req;
  ex.opts = &o;

  api.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(e, CURLOPT_SHARE, share->get());
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  bool follow = req.follow_redirects.value_or(o.follow_redirects);
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  // The limit of the whole exchange is a deadline on the service's clock rather than libcurl's
  // own time-out: libcurl reads another clock and rounds to milliseconds, so that its time-out
  // of 1500 ms could end an exchange after 1499 ms as the caller measures it.
  const auto timeout = req.timeout.count() > 0 ? req.timeout : o.timeout;
  base::Context run = ctx;
  base::CancelFunc end_run;
  if (timeout.count() > 0) std::tie(run, end_run) = base::WithTimeout(ctx, timeout);
  struct EndRun {
    const base::CancelFunc& fn;
    ~EndRun() { fn(); }
  } end_run_on_return{end_run};
  if (o.connect_timeout.count() > 0) {
    api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.insecure_skip_verify) {
    api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!o.pinned_cert_file.empty()) {
    api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    api.easy_setopt(e, CURLOPT_CAINFO, o.pinned_cert_file.c_str());
    api.easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (!o.ca_file.empty()) {
    api.easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    api.easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }

  // The proxy is chosen here, not by libcurl: it ignores HTTP_PROXY in upper case. The
  // no-proxy list still goes to libcurl so that a redirect to another host is judged again.
  std::string proxy, no_proxy = kLoopbackNoProxy;
  if (o.proxy_mode == ProxyMode::kEnvironment) {
    ProxyEnv env = ProxyEnv::FromEnvironment();
    proxy = env.ProxyFor(req.url);
    if (!env.no_proxy.empty()) no_proxy = env.no_proxy + "," + kLoopbackNoProxy;
  } else if (o.proxy_mode == ProxyMode::kExplicit && !IsLoopbackHost(parts->host)) {
    proxy = o.proxy_url;
  }
  api.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" turns every proxy off
  api.easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

  const bool streamed = req.body_reader && req.body_length.value_or(1) > 0 && req.method != "HEAD";
  if (req.method == "HEAD") {
    api.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // Plain POST, so that 301/302/303 redirects continue as GET as browsers do.
    api.easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET" || !req.body.empty() || streamed) {
    // A GET with a body stays a GET: the body alone would make it a POST.
    api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool chunked_upload = false;
  if (streamed) {
    const curl_off_t length =
        req.body_length ? static_cast<curl_off_t>(*req.body_length) : curl_off_t{-1};
    api.easy_setopt(e, CURLOPT_READFUNCTION, &OnUpload);
    api.easy_setopt(e, CURLOPT_READDATA, &ex);
    if (req.method == "POST") {
      api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
      chunked_upload = length < 0;  // a POST of unknown size needs the header to go chunked
    } else {
      // An upload of any other method (CUSTOMREQUEST above names it); unknown sizes go chunked.
      api.easy_setopt(e, CURLOPT_UPLOAD, 1L);
      api.easy_setopt(e, CURLOPT_INFILESIZE_LARGE, length);
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    api.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* headers = nullptr;
  bool has_expect = false, has_ua = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = api.slist_append(headers, line.c_str());
    has_expect |= EqualFoldASCII(k, "Expect");
    has_ua |= EqualFoldASCII(k, "User-Agent");
  }
  if (!has_expect) headers = api.slist_append(headers, "Expect:");
  if (chunked_upload) headers = api.slist_append(headers, "Transfer-Encoding: chunked");
  if (!has_ua && !o.user_agent.empty()) api.easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, api.slist_free_all);
  api.easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  if (o.check_connection) {
    api.easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected);
    api.easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  }

  if (!req.body_file.empty()) {
    ex.file = std::fopen(req.body_file.c_str(), "wb");
    if (!ex.file) return fail(base::PathErr("open", req.body_file, errno), false);
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> file_guard(ex.file, &std::fclose);
  if (!ex.file) file_guard.release();

  // The transfer runs here; a cancelled context wakes the wait at once.
  CURLM* m = multi.get();
  api.multi_add_handle(m, e);
  auto reg = run.OnDone([wake = api.multi_wakeup, m] { wake(m); });
  int running = 1;
  bool cancelled = false;
  bool header_timed_out = false;
  const auto header_deadline = std::chrono::steady_clock::now() + o.response_header_timeout;
  while (running) {
    if (api.multi_perform(m, &running) != CURLM_OK) break;
    if (!running) break;
    if (run.Done()) {
      cancelled = true;
      break;
    }
    int wait_ms = 1000;
    if (o.response_header_timeout.count() > 0 && ex.resp.status == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          header_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        header_timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
    }
    api.multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  reg.Stop();
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = api.multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  api.multi_remove_handle(m, e);
  if (ex.file) {
    file_guard.release();
    bool write_failed = std::fclose(ex.file) != 0;
    ex.file = nullptr;
    if (write_failed && !ex.callback_err && code == CURLE_OK) {
      ex.callback_err = base::PathErr("close", req.body_file, errno);
    }
  }
  if (cancelled || (code != CURLE_OK && run.Done())) {
    if (ctx.Done()) return fail(ctx.Err(), false);
    return fail(base::Errorf("%w (Client.Timeout exceeded)", base::kDeadlineExceeded), true);
  }
  if (header_timed_out) return fail(base::NewError("timeout awaiting response headers"), true);
  if (ex.callback_err) return fail(ex.callback_err, false);
  if (code != CURLE_OK) {
    base::Error cause;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      cause = base::Errorf("%w (Client.Timeout exceeded)", base::kDeadlineExceeded);
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      cause = base::Errorf("stopped after %d redirects", o.max_redirects);
    } else {
      cause = base::NewError(errbuf[0] ? std::string(errbuf) : api.easy_strerror(code));
    }
    return fail(cause, NetworkCode(code));
  }
  if (auto st = ex.Report(); !st) return fail(st.error(), false);
  char* final_url = nullptr;
  api.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
  ex.resp.url = final_url ? final_url : req.url;
  return std::move(ex.resp);
}

}  // namespace velnor::net
