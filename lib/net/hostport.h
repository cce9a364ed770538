// "host:port" texts of network addresses, with IPv6 hosts in square brackets.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("host:")
};

// Splits at the last ':' ("[::1]:80" -> "::1", "80"). Fails, naming the address, on a missing
// port ("address x: missing port in address"), a host with a ':' outside brackets ("too many
// colons in address") and misplaced brackets.
base::Result<HostPort> SplitHostPort(std::string_view addr);

// An address as the server listens on it: host ":" port, the host blank (every address), in
// brackets or without a ':', the port a decimal number from 0 to 65535. Fails with "listen tcp
// <addr>: " and what is wrong, without looking the host up.
base::Result<HostPort> SplitListenAddr(std::string_view addr);

// host ":" port, the host in brackets when it holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace velnor::net
