// The head of an answer as this process writes it, the same on a socket and on a stream of the
// relay tunnel: the status line, the handler's headers without the framing ones, a Date and the
// length of the body.
#pragma once

#include <cstdint>
#include <string>

#include "lib/net/headers.h"

namespace velnor::net::internal {

// A 1xx, 204 or 304 answer carries no body.
bool BodyAllowed(int status);

// Appends "HTTP/1.1 <status> <text>", the headers (invalid names and Content-Length,
// Transfer-Encoding and Connection left out, line breaks in values sent as blanks), a Date unless
// the headers have one, and "Content-Length: <length>" when the status allows a body. The
// Connection header and the blank line that ends the head are the caller's.
void AppendResponseHead(std::string& out, int status, const Headers& headers, uint64_t length);

}  // namespace velnor::net::internal
