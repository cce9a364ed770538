#include "server/internal/agent/providers/internal/http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace velnor::agent::providers::internal {
namespace {

// Stops reading a body at its cap; what was read by then is the body.
const base::Error kErrBodyCapped = base::NewError("body cap reached");

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string OpName(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The lower-cased host: the key goes to no other host.
std::string Host(const boost::urls::url_view& u) {
  return base::ToLowerASCII(u.encoded_host().decode());
}

std::string Scheme(const boost::urls::url_view& u) { return base::ToLowerASCII(u.scheme()); }

// The port a URL reaches, its scheme's default when it names none.
std::string Port(const boost::urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return Scheme(u) == "https" ? "443" : "80";
}

// "https://host:443": where a request goes, as a redirect's refusal names it.
std::string Origin(const boost::urls::url_view& u) {
  return Scheme(u) + "://" + base::ToLowerASCII(u.encoded_host()) + ":" + Port(u);
}

// Why a redirect from `from` to `next` may not carry the request's key, or "" when it may: the
// key goes only to the scheme, host and port it was given for (no plain-text hop after https,
// no other service on the same host).
std::string RedirectRefusal(const boost::urls::url_view& from, const boost::urls::url_view& next) {
  if (Host(from) != Host(next)) return "another host";
  if (Scheme(from) != Scheme(next)) return "another scheme";
  if (Port(from) != Port(next)) return "another port";
  return "";
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    if (!query && !keep) {
      // A path segment keeps these sub-delimiters as they are.
      keep = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    }
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

base::Result<ProviderResponse> SendProviderRequest(const base::Context& ctx, net::ClientRequest req,
                                                   std::chrono::milliseconds timeout, size_t ok_cap,
                                                   size_t err_cap) {
  net::HttpClient client(net::ClientOptions{.follow_redirects = false, .timeout = timeout});
  for (int hop = 0;; ++hop) {
    ProviderResponse out;
    req.follow_redirects = false;
    req.on_response = [&out](const net::ClientResponse& r) -> base::Status {
      out.status = r.status;
      return {};
    };
    req.on_body = [&out, ok_cap, err_cap](std::string_view piece) -> base::Status {
      const size_t cap = out.status >= 200 && out.status <= 299 ? ok_cap : err_cap;
      const size_t room = cap - std::min(cap, out.body.size());
      out.body.append(piece.substr(0, room));
      if (piece.size() >= room && out.body.size() >= cap) return base::Unexpected(kErrBodyCapped);
      return {};
    };
    std::optional<std::string> location;
    auto resp = client.Do(ctx, req);
    if (!resp && !base::Is(resp.error(), kErrBodyCapped)) return base::Unexpected(resp.error());
    if (resp) location = resp->headers.Find("Location");
    if (!IsRedirect(out.status) || !location || location->empty()) return out;

    if (hop + 1 > kMaxRedirects) {
      return base::Unexpected(base::Errorf("%s %q: stopped after %d redirects", OpName(req.method),
                                           req.url, kMaxRedirects));
    }
    auto from = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!from || !ref) {
      return base::Unexpected(
          base::Errorf("%s %q: invalid redirect location", OpName(req.method), req.url));
    }
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*from, *ref, next); !r) {
      return base::Unexpected(
          base::Errorf("%s %q: invalid redirect location", OpName(req.method), req.url));
    }
    if (const std::string refusal = RedirectRefusal(*from, next); !refusal.empty()) {
      return base::Unexpected(
          base::Errorf("%s %q: redirect to %s refused: %s (the key goes only "
                       "to %s)",
                       OpName(req.method), req.url, refusal, Origin(next), Origin(*from)));
    }
    req.url = std::string(next.buffer());
    if (out.status == 303 || ((out.status == 301 || out.status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
    }
  }
}

}  // namespace velnor::agent::providers::internal
