/*
 * Answers a request from one file on disk, deciding step by step between the whole file, a part of
 * it, a bare status and an error text. ServeFile first refuses climbing paths, then attaches the
 * file to the response, and from there on changes that response: conditional headers may replace
 * it, then type and dates are set, and a range narrows it last. The order matters, since a later
 * step relies on the open file and the headers left by the earlier ones. The helpers for ranges,
 * dates and content types keep no state between calls.
 */
#include "lib/net/serve_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "lib/base/strings.h"

namespace velnor::net {
namespace {

// Bounds both the buffer read from the file and the part of the input that DetectContentType looks
// at.
constexpr size_t kSniffLen = 512;

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // The length test comes first, so a text shorter than the prefix is refused instead of being
  // compared in part.
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Digits only, no sign or blanks.
std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec and stops at the first character that is no digit.
  // Requiring end to reach the end of the text refuses "12x", which would otherwise be read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A start offset and a count of bytes, not a first and last position: "bytes=7-11" becomes start
// 7, length 5.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// kOne means that the output range was filled in; the two other results leave it untouched. kWhole
// tells the caller to ignore the header and send the full file.
enum class RangeResult { kWhole, kOne, kUnsatisfiable };

// One range of "bytes=..." against a file of size bytes.
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  std::string_view list = base::TrimSpace(header);
  if (!list.starts_with("bytes=")) return RangeResult::kUnsatisfiable;
  list.remove_prefix(6);
  std::vector<ByteRange> ranges;
  bool overlaps = false;
  // Items outside the file are skipped while malformed ones end the parse at once. For 12 bytes,
  // "bytes=50-60,0-4" thus yields the single range 0-4, but "bytes=0-4,x" is unsatisfiable.
  for (const std::string& item : base::Split(list, ",")) {
    std::string_view part = base::TrimSpace(item);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
    std::string_view first = base::TrimSpace(part.substr(0, dash));
    std::string_view last = base::TrimSpace(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-n": the last n bytes.
      auto n = ParseU64(last);
      if (!n || last.empty()) return RangeResult::kUnsatisfiable;
      if (*n == 0 || size == 0) continue;  // nothing to take: no overlap
      // A suffix longer than the file is cut to its size: "-20" of 12 bytes takes 12 from offset
      // 0. Without this the subtraction below would wrap around.
      uint64_t take = std::min<uint64_t>(*n, size);
      r = {size - take, take};
    } else {
      auto a = ParseU64(first);
      if (!a) return RangeResult::kUnsatisfiable;
      // Also keeps the next line valid for an empty file: with size 0 any start is skipped here,
      // so size - 1 cannot underflow.
      if (*a >= size) continue;  // no overlap with the file
      uint64_t end = size - 1;
      if (!last.empty()) {
        auto b = ParseU64(last);
        if (!b || *b < *a) return RangeResult::kUnsatisfiable;
        // The last position is inclusive and is cut to the file: "5-100" of 12 bytes ends at 11,
        // which gives a length of 7.
        end = std::min(*b, size - 1);
      }
      r = {*a, end - *a + 1};
    }
    overlaps = true;
    ranges.push_back(r);
  }
  // Past this check the list holds at least one range, which front() below needs.
  if (!overlaps) return RangeResult::kUnsatisfiable;
  if (ranges.size() > 1) return RangeResult::kWhole;
  *out = ranges.front();
  return RangeResult::kOne;
}

}  // namespace

bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  // The index runs one past the last character so that the end of the path closes a segment like a
  // separator does. In "/x/.." the last segment starts at 3 and is compared when i is 5.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::string DetectContentType(std::string_view head) {
  head = head.substr(0, kSniffLen);
  // Leading blanks are skipped for the markup checks alone. The binary signatures below are
  // compared with head, as they must stand at the very first byte.
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHTML) {
    if (!HasPrefixFold(text, tag)) continue;
    // A comment opener needs no blank or ">" after it, unlike the tags.
    if (tag == "<!--") return "text/html; charset=utf-8";
    // The tag must end there: "<Bold" is no "<B".
    if (text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // The explicit length is needed because the signature starts with a NUL, where a plain literal
  // would end at once.
  if (head.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  if (head.starts_with("wOFF")) return "font/woff";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and pass the
  // first test, turning UTF-8 text into binary. Tab, line feed, form feed, carriage return and
  // escape are let through, and an empty head ends as plain text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // Fills a local struct, so concurrent calls share no buffer as they would with gmtime.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string s(base::TrimSpace(text));
  // RFC 1123, RFC 850 and asctime forms, as HTTP/1.1 allows.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, since a failed attempt may have filled some fields already.
    struct tm tm = {};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

void ServeFile(const Request& req, Response& resp, const std::string& path,
               const ServeFileOptions& opts) {
  if (ContainsDotDot(req.path())) return PlainError(resp, "invalid URL path", 400);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return PlainError(resp, "403 Forbidden", 403);
    return NotFound(resp);
  }
  if (S_ISDIR(st.st_mode)) return NotFound(resp);
  // The file can vanish or change its rights after the stat above, so the errors are sorted again
  // here. An error without an errno becomes 0, matches no case and ends as 500.
  if (auto sent = resp.SendFile(path); !sent) {
    int code = base::ErrnoOf(sent.error()).value_or(0);
    if (code == ENOENT || code == EISDIR) return NotFound(resp);
    if (code == EACCES || code == EPERM) return PlainError(resp, "403 Forbidden", 403);
    return PlainError(resp, "500 Internal Server Error", 500);
  }
  const uint64_t size = resp.file_size();
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";

  // A missing or unreadable date gives nullopt and skips the check. If-Match, when present, takes
  // precedence over the date.
  if (auto ius = ParseHTTPDate(req.Header("If-Unmodified-Since"));
      ius && req.Header("If-Match").empty() && mtime > *ius) {
    // Assigning a new response drops the attached file, so no body follows.
    resp = Response();
    resp.SetStatus(412);
    return;
  }
  // The comparison includes equality, because clients send back the Last-Modified value they were
  // given. If-None-Match switches this check off.
  if (auto ims = ParseHTTPDate(req.Header("If-Modified-Since"));
      ims && get_or_head && req.Header("If-None-Match").empty() && mtime <= *ims) {
    // Headers set before this call are saved across the reset and put back, while the file is
    // dropped. Content-Type goes, as there is no body to describe.
    Headers kept = resp.headers();
    resp = Response();
    resp.headers() = std::move(kept);
    resp.headers().Del("Content-Type");
    resp.SetHeader("Last-Modified", FormatHTTPDate(mtime));
    resp.SetStatus(304);
    return;
  }

  resp.SetHeader("Last-Modified", FormatHTTPDate(mtime));
  resp.SetHeader("Accept-Ranges", "bytes");
  if (!resp.headers().Has("Content-Type")) {
    std::string type = opts.content_type;
    if (type.empty()) {
      char head[kSniffLen];
      // pread takes its own offset and leaves the descriptor's position alone, so sampling the
      // head does not use up the start of the body.
      ssize_t n = ::pread(resp.file_fd(), head, sizeof head, 0);
      type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    resp.SetHeader("Content-Type", type);
  }
  resp.SetStatus(200);

  std::string range = req.Header("Range");
  if (range.empty() || !get_or_head) return;
  if (std::string if_range = req.Header("If-Range"); !if_range.empty()) {
    // An entity tag does not parse as a date, so it too leads to the whole file.
    auto when = ParseHTTPDate(if_range);
    if (!when || *when != mtime) return;  // changed since: the whole file
  }
  ByteRange r;
  switch (ParseRange(range, size, &r)) {
    case RangeResult::kWhole:
      return;
    case RangeResult::kUnsatisfiable: {
      // The file and the headers set above belong to a 200 answer, so they are discarded before
      // the error text is written.
      resp = Response();
      PlainError(resp, "invalid range: failed to overlap", 416);
      resp.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    case RangeResult::kOne:
      resp.SetFileRange(r.start, r.length);
      resp.SetStatus(206);
      // Content-Range names the last byte inclusively, hence the - 1: start 7 and length 5 of 12
      // bytes give "bytes 7-11/12".
      resp.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                          std::to_string(r.start + r.length - 1) + "/" +
                                          std::to_string(size));
      return;
  }
}

}  // namespace velnor::net
