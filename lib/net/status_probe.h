// A GET that reads only the answer's status code, over a plain socket (and OpenSSL for https,
// without certificate checks): for asking a service on this computer whether it runs, without
// loading the HTTP client's library into the process.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::net {

// The status code of GET url within timeout (name lookup, connect, TLS, request and status
// line together). kErrNetwork for every failure to get an answer; the context's error once it
// ends. The body is never read. Only for the caller's own service: the certificate is not
// checked and no proxy is used.
base::Result<int> ProbeStatus(const base::Context& ctx, std::string_view url,
                              std::chrono::milliseconds timeout);

}  // namespace velnor::net
