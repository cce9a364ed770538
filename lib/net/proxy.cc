/*
 * Decides whether a request URL goes through a proxy, and through which one. ProxyFor parses the
 * URL with ParseURL, picks a setting by scheme, then sends loopback hosts and NO_PROXY matches
 * direct. ParseIP brings IP addresses to one 16-byte form, so IPv4 and IPv6 share the same
 * equality and prefix tests. A URL that fails to parse gives the same empty answer as one that
 * needs no proxy. ProxyFromEnvironment reads the variables again on each call, so nothing is
 * cached between requests.
 */
#include "lib/net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lib/base/strings.h"

namespace velnor::net {
namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), for comparisons and CIDR masks.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// Whole bytes are compared first, then a partial one under a mask: with bits 12, byte 0 must be
// equal and byte 1 is compared under 0xf0. With bits 0 the loop body never runs and every address
// matches.
bool InPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// A variable set to an empty string counts as unset, so an empty upper-case name still falls
// through to the lower-case one.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Splits "host:port", "[v6]:port", "host" or "v6" (no port) into host and port.
void SplitEntry(std::string_view e, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) {
      host = std::string(e);
      return;
    }
    host = std::string(e.substr(1, close - 1));
    if (close + 1 < e.size() && e[close + 1] == ':') port = std::string(e.substr(close + 2));
    return;
  }
  size_t colon = e.rfind(':');
  // Only a lone colon separates a port: "example.com:8080" splits, while "fd00::1" has several
  // colons and stays whole.
  if (colon != std::string_view::npos && e.find(':') == colon) {
    host = std::string(e.substr(0, colon));
    port = std::string(e.substr(colon + 1));
    return;
  }
  host = std::string(e);  // a bare IPv6 address or a name without port
}

// True when NO_PROXY excludes host:port.
bool Excluded(std::string_view no_proxy, const std::string& host, const std::string& port) {
  std::optional<IP> host_ip = ParseIP(host);
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IP> net = ParseIP(entry.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (!net || end == entry.c_str() + slash + 1 || *end != '\0') continue;
      if (net->v4) bits += 96;
      if (host_ip && bits >= 0 && bits <= 128 && InPrefix(*host_ip, *net, static_cast<int>(bits)))
        return true;
      continue;
    }
    std::string ehost, eport;
    SplitEntry(entry, ehost, eport);
    if (!eport.empty() && eport != port) continue;
    if (std::optional<IP> eip = ParseIP(ehost)) {
      if (host_ip && host_ip->b == eip->b) return true;
      continue;
    }
    // Dropping the star turns "*.example.com" into ".example.com", which the next test handles as
    // subdomains only.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    std::string h = base::ToLowerASCII(host);
    if (ehost.starts_with(".")) {
      if (h.ends_with(ehost)) return true;  // subdomains only
      continue;
    }
    // The added dot makes the match stop at a label boundary: "api.example.com" ends with
    // ".example.com", "notexample.com" does not.
    if (h == ehost || h.ends_with("." + ehost)) return true;
  }
  return false;
}

}  // namespace

std::string URLParts::HostPort() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<URLParts> ParseURL(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return base::Unexpected(base::Errorf("parse %q: %s", url, r.error().message()));
  const boost::urls::url_view& u = *r;
  URLParts p;
  p.scheme = base::ToLowerASCII(u.scheme());
  if (!u.has_authority() || u.encoded_host_address().empty()) {
    return base::Unexpected(base::Errorf("parse %q: missing host", url));
  }
  p.host = std::string(u.encoded_host_address());
  if (u.has_userinfo()) p.userinfo = std::string(u.encoded_userinfo());
  p.port = std::string(u.port());
  // Schemes other than these four keep an empty port.
  if (p.port.empty()) {
    if (p.scheme == "https" || p.scheme == "wss") {
      p.port = "443";
    } else if (p.scheme == "http" || p.scheme == "ws") {
      p.port = "80";
    }
  }
  p.target = std::string(u.encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u.has_query()) {
    p.target += "?";
    p.target += std::string(u.encoded_query());
  }
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost." || h.ends_with(".localhost")) return true;
  std::optional<IP> ip = ParseIP(h);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  static const IP kV6Loopback = [] {
    IP l;
    l.b[15] = 1;
    return l;
  }();
  return ip->b == kV6Loopback.b;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  e.https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  e.no_proxy = Getenv2("NO_PROXY", "no_proxy");
  return e;
}

std::string ProxyEnv::ProxyFor(std::string_view url) const {
  auto parts = ParseURL(url);
  if (!parts) return {};
  // There is no fallback between the two settings: an https URL goes direct when only http_proxy
  // is set.
  const std::string& proxy = parts->secure() ? https_proxy : http_proxy;
  if (proxy.empty()) return {};
  if (IsLoopbackHost(parts->host)) return {};
  if (Excluded(no_proxy, parts->host, parts->port)) return {};
  // A proxy written without a scheme ("proxy:3128") is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

std::string ProxyFromEnvironment(std::string_view url) {
  return ProxyEnv::FromEnvironment().ProxyFor(url);
}

}  // namespace velnor::net
