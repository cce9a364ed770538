/*
 * Splits address text into host and port and joins the two again. The general split takes text
 * without brackets after the last ':' as the port, while the listen split also requires a number
 * there. Both hand back the host without its brackets, and the join restores them by looking for a
 * ':' in the host.
 */
#include "lib/net/hostport.h"

#include <cstdlib>

namespace velnor::net {
namespace {

base::Error AddrError(std::string_view addr, std::string_view why) {
  return base::Errorf("address %s: %s", addr, why);
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Unexpected(AddrError(addr, kMissingPort));
  HostPort out;
  size_t host_end;  // where the brackets' checks start looking
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return base::Unexpected(AddrError(addr, "missing ']' in address"));
    }
    // In "[::1]" the last ':' lies inside the brackets, so the first check for a missing port lets
    // it through.
    if (close + 1 == addr.size()) return base::Unexpected(AddrError(addr, kMissingPort));
    // The last ':' must directly follow ']'. In "[a]:1:2" a ':' follows but is not the last, so
    // there are too many; in "[::1]x:80" none follows, so the port is missing.
    if (close + 1 != colon) {
      return base::Unexpected(
          AddrError(addr, addr[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    out.host = addr.substr(1, close - 1);
    host_end = close + 1;
    if (addr.substr(1, close - 1).find('[') != std::string_view::npos) {
      return base::Unexpected(AddrError(addr, "unexpected '[' in address"));
    }
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string::npos) {
      return base::Unexpected(AddrError(addr, kTooManyColons));
    }
    if (out.host.find('[') != std::string::npos) {
      return base::Unexpected(AddrError(addr, "unexpected '[' in address"));
    }
    if (out.host.find(']') != std::string::npos) {
      return base::Unexpected(AddrError(addr, "unexpected ']' in address"));
    }
    host_end = colon;
  }
  out.port = addr.substr(colon + 1);
  // The host has been checked by now, so this finds brackets in the port.
  if (addr.substr(host_end).find_first_of("[]") != std::string_view::npos) {
    return base::Unexpected(AddrError(addr, "unexpected bracket in address"));
  }
  return out;
}

base::Result<HostPort> SplitListenAddr(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("listen tcp %s: %s", addr, why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out{.host = std::string(addr.substr(0, colon)),
               .port = std::string(addr.substr(colon + 1))};
  // The size test keeps a lone "[" from counting as a pair, where size() - 2 would wrap round.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  char* end = nullptr;
  long p = std::strtol(out.port.c_str(), &end, 10);
  // An empty port also leaves *end at the terminator, with p at 0, so it needs its own test. A
  // number too large for long comes back as LONG_MAX and fails the range test.
  if (out.port.empty() || *end != '\0' || p < 0 || p > 65535) return fail("invalid port");
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace velnor::net
