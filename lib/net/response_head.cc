/*
 * Writes the status line and headers of an HTTP/1.1 response onto the end of a caller's string.
 * AppendResponseHead takes the handler's headers but keeps message framing to itself, deriving
 * Content-Length from the length argument. It does not write the blank line that ends the head,
 * nor a Connection header, so the caller can still add headers before closing it.
 */
#include "lib/net/internal/response_head.h"

#include <ctime>
#include <string_view>

#include "lib/net/headers.h"

namespace velnor::net::internal {
namespace {

// "Date: Tue, 15 Nov 1994 08:12:31 GMT", formatted once a second per thread.
const std::string& DateHeader() {
  // Being per thread, the cached text needs no lock. The returned reference shows the new text
  // once a later call on the same thread rebuilds it.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    text.assign(buf, n);
  }
  return text;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' ||
        c == '}' || c == '\\' || c == '<' || c == '>' || c == '@') {
      return false;
    }
  }
  return true;
}

void AppendHeaderValue(std::string& out, std::string_view v) {
  // A line break in a value would start a header of the caller's making: send blanks instead.
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void AppendResponseHead(std::string& out, int status, const Headers& headers, uint64_t length) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = StatusText(status);
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    // Names that fail the check are dropped silently. A handler's own Content-Length could
    // contradict the one written below.
    if (!ValidHeaderName(name) || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Connection")) {
      continue;
    }
    out += name;
    out += ": ";
    AppendHeaderValue(out, value);
    out += "\r\n";
  }
  if (!headers.Has("Date")) out += DateHeader();
  // A 204 gets no Content-Length at all, while a 200 with an empty body gets "Content-Length: 0".
  if (BodyAllowed(status)) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
}

}  // namespace velnor::net::internal
