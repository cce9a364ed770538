#include "server/internal/api/http/middleware.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/net/websocket.h"
#include "server/internal/api/http/remote_access.h"
#include "server/internal/api/http/reply.h"

namespace velnor::api {
namespace {

constexpr std::string_view kRedacted = "REDACTED";

bool SecretParam(std::string_view raw_name) {
  auto decoded = net::Unescape(raw_name, true);
  std::string name = base::ToLowerASCII(decoded ? *decoded : std::string(raw_name));
  return name == "e2ee_proof" || name.find("token") != std::string::npos;
}

// The host part of a Host header value: "[::1]:7331" -> "::1", "a.localhost:80" ->
// "a.localhost"; lower-cased, a final dot dropped.
std::string HostName(std::string_view host) {
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && h.find(':') == colon) h.resize(colon);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool IsIPLiteral(std::string_view h) {
  return boost::urls::grammar::parse(h, boost::urls::ipv4_address_rule).has_value() ||
         boost::urls::grammar::parse(h, boost::urls::ipv6_address_rule).has_value();
}

// norm: a normalized origin.
bool ListedOrigin(std::string_view norm, const CORSOptions& opts) {
  return std::any_of(opts.allowed_origins.begin(), opts.allowed_origins.end(),
                     [&](const std::string& o) { return NormalizeOrigin(o) == norm; });
}

bool OriginAllowed(const net::Request& req, std::string_view origin, const CORSOptions& opts) {
  std::string norm = NormalizeOrigin(origin);
  if (norm.empty()) return false;
  std::string own = NormalizeOrigin(std::string(req.tls() ? "https://" : "http://") + req.host());
  if (!own.empty() && norm == own) return true;
  return ListedOrigin(norm, opts);
}

// The browser origin behind a relayed request, as the tunnel forwards it in place of the
// Origin it replaced; empty for a request not relayed or without an Origin.
std::string ForwardedOrigin(const net::Request& req) {
  if (!IsRelayedRequest(req)) return "";
  return std::string(base::TrimSpace(req.Header("X-Forwarded-Origin")));
}

// Whether a relayed upgrade or state-changing request comes from a page of the node's own
// public address at the relay (or an origin allowed anyway). Reads through the relay are left
// to the ordinary rules: their answers carry no access for another origin.
bool ForwardedOriginAllowed(const net::Request& req, const CORSOptions& opts) {
  const std::string forwarded = ForwardedOrigin(req);
  if (forwarded.empty()) return true;
  const std::string& m = req.method();
  if (!net::IsWebSocketUpgrade(req) && (m == "GET" || m == "HEAD" || m == "OPTIONS")) return true;
  std::string norm = NormalizeOrigin(forwarded);
  if (norm.empty()) return false;
  if (ListedOrigin(norm, opts)) return true;
  const std::string public_host(base::TrimSpace(req.Header("X-Forwarded-Host")));
  if (public_host.empty()) return false;
  return norm == NormalizeOrigin("https://" + public_host) ||
         norm == NormalizeOrigin("http://" + public_host);
}

}  // namespace

std::string NormalizeOrigin(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(base::TrimSpace(origin));
  if (!u || !u->has_authority() || u->host().empty()) return "";
  std::string scheme = base::ToLowerASCII(u->scheme());
  std::string out = scheme + "://" + base::ToLowerASCII(u->encoded_host_and_port());
  if ((scheme == "http" && out.ends_with(":80")) || (scheme == "https" && out.ends_with(":443"))) {
    out.resize(out.rfind(':'));
  }
  return out;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& extra) {
  if (base::TrimSpace(host).empty()) return true;
  std::string h = HostName(host);
  if (h.empty()) return false;
  if (IsIPLiteral(h) || h == "localhost" || h.ends_with(".localhost")) return true;
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& e) { return HostName(e) == h; });
}

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view pair = raw_query.substr(start, end - start);
    if (start > 0) out.push_back('&');
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SecretParam(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(pair);
    }
    start = end + 1;
  }
  return out;
}

namespace {

// The access-control headers, then the refusal of a Host or Origin not accepted: true when the
// request was refused.
bool ApplyCORS(const net::Request& req, net::Response& resp, const CORSOptions& o) {
  std::string origin = req.Header("Origin");
  bool origin_ok = origin.empty() || OriginAllowed(req, origin, o);
  if (origin.empty()) {
    resp.SetHeader("Access-Control-Allow-Origin", "*");
  } else if (origin_ok) {
    resp.SetHeader("Access-Control-Allow-Origin", origin);
  }
  resp.SetHeader("Access-Control-Allow-Credentials", "true");
  resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
  resp.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Requested-With");
  resp.SetHeader("Access-Control-Allow-Private-Network", "true");
  if (!HostAllowed(req.host(), o.allowed_hosts)) {
    RespondError(resp, 403, base::NewError("host not allowed"));
    return true;
  }
  if (!origin_ok || !ForwardedOriginAllowed(req, o)) {
    RespondError(resp, 403, base::NewError("origin not allowed"));
    return true;
  }
  return false;
}

}  // namespace

std::optional<net::Response> CORSRefusal(const net::Request& req, const CORSOptions& opts) {
  net::Response resp;
  if (!ApplyCORS(req, resp, opts)) return std::nullopt;
  return resp;
}

net::Middleware CORSMiddleware(CORSOptions opts) {
  auto shared = std::make_shared<const CORSOptions>(std::move(opts));
  return [shared](net::Handler next) -> net::Handler {
    return [shared, next = std::move(next)](net::Request& req, net::Response& resp) {
      if (ApplyCORS(req, resp, *shared)) return;
      if (req.method() == "OPTIONS") {
        resp.SetStatus(204);
        resp.SetBody("");
        return;
      }
      next(req, resp);
    };
  };
}

net::Middleware LoggingMiddleware() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req, net::Response& resp) {
      auto start = std::chrono::steady_clock::now();
      next(req, resp);
      auto elapsed = std::chrono::steady_clock::now() - start;
      auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
      std::string uri = req.raw_path().empty() ? "/" : req.raw_path();
      if (!req.raw_query().empty()) uri += "?" + RedactQuery(req.raw_query());
      // A taken-over connection (a WebSocket) has ended when the handler returns; its upgrade
      // answer went out past this layer.
      int status = resp.hijacked() ? 200 : resp.status();
      // A target may be as long as the head allows: the line shows its start and its length.
      base::LogfBuffered(
          "[http] %s %s status=%d duration=%s remote=%s", req.method(), base::LogValue(uri), status,
          base::DurationString(std::chrono::nanoseconds(rounded).count()), req.remote_addr());
    };
  };
}

}  // namespace velnor::api
