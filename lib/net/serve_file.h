// Serving one file of the disk as an HTTP answer, for static files: its content type, the
// Last-Modified header with conditional requests (304), single byte ranges (206, 416), and the
// refusal of request paths that climb out of the served directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/net/http.h"

namespace velnor::net {

struct ServeFileOptions {
  // The Content-Type; empty: told from the first 512 bytes (HTML, a few binary signatures,
  // plain UTF-8 text, else application/octet-stream). A Content-Type already set is kept.
  std::string content_type;
};

// Answers req with the file at path, as a browser expects of a static file server:
// - 400 "invalid URL path" (plain text) when the request's path holds a ".." segment, segments
//   split at "/" or "\";
// - 404 "404 page not found" for a missing file or a directory, 403 "403 Forbidden" for one that
//   cannot be read, 500 for any other failure to open it;
// - "Last-Modified" (the modification time in seconds) and "Accept-Ranges: bytes"; a GET or HEAD
//   whose If-Modified-Since is not before that time is answered 304 without a body;
// - "Range: bytes=a-b", "bytes=a-" or "bytes=-n" (one range; the If-Range date must match the
//   modification time) is answered 206 with Content-Range; a range outside the file or a
//   malformed header is 416 with "Content-Range: bytes */<size>"; several ranges get the whole
//   file (200), as a server may;
// - If-Unmodified-Since before the modification time is 412.
// The body is streamed from the disk by the server.
void ServeFile(const Request& req, Response& resp, const std::string& path,
               const ServeFileOptions& opts = {});

// True when the path has a ".." segment (split at "/" or "\").
bool ContainsDotDot(std::string_view path);

// The media type told from the first bytes of a content ("text/html; charset=utf-8",
// "text/plain; charset=utf-8", "image/png", ..., "application/octet-stream").
std::string DetectContentType(std::string_view head);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT") from and to Unix seconds; nullopt for text that
// is none of the three forms that HTTP allows.
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace velnor::net
