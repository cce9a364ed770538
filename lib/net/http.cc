/*
 * Decodes and encodes URL text, and holds the request a handler reads and the answer it builds. A
 * request's target is split at '?' first and decoded afterwards, into a path and query pairs; its
 * body comes from a source or from memory, and both count against one byte limit. A response can
 * take its body from text, an open file, a producer or a maker of parts. Choosing a file or a
 * stream drops the other kinds, and the response closes its descriptor unless that is handed over.
 */
#include "lib/net/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/base/strings.h"
#include "lib/net/internal/request_source.h"

namespace velnor::net {

const base::Error kErrBodyTooLarge = base::NewError("http: request body too large");
const base::Error kErrTimeout = base::NewError("i/o timeout");

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes an unsigned char so that a byte above 127 indexes the table correctly: 0xE9 gives 14 and
// 9, so "%E9". A signed value could give a negative index.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A cut-off escape such as "%4" at the end of the text gets -1 for the missing digit and is
      // refused like a wrong one.
      int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Unexpected(base::Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips both digits, so decoded output is not decoded again: "%2541" gives "%41", and "%2B"
      // gives a '+' that does not turn into a blank.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // These stay as they are in a path, while '?', '#' and '%' are escaped: "/a b?" becomes
    // "/a%20b%3F".
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A real '+' is not in the unreserved set and becomes "%2B", which keeps it apart from the '+'
    // that stands for a blank.
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Splitting comes before decoding, so an escaped "%26" or "%3B" in a value neither ends the
    // pair nor drops it.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first '=' divides the pair: "a=b=c" gives "a" and "b=c", and "a" alone gives an
    // empty value.
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- Request ----

Request::Request() = default;
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

base::Result<Request> Request::Make(std::string_view method, std::string_view target,
                                    Headers headers, std::string body) {
  Request r;
  // The headers must be in place before SetTarget, which reads Host from them.
  r.headers_ = std::move(headers);
  VELNOR_RETURN_IF_ERROR(r.SetTarget(method, target));
  r.content_length_ = body.size();
  r.memory_body_ = std::move(body);
  return r;
}

// Fields are set as parsing goes on, so a failed call leaves the request partly changed.
base::Status Request::SetTarget(std::string_view method, std::string_view target) {
  method_ = std::string(method);
  target_ = std::string(target);
  host_ = headers_.Get("Host");
  std::string_view rest = target;
  if (rest == "*") {
    path_ = raw_path_ = "*";
    raw_query_.clear();
    query_.clear();
    return {};
  }
  if (size_t scheme_end = rest.find("://");
      scheme_end != std::string_view::npos && !rest.starts_with("/")) {
    // Absolute form: the authority stands for the Host header.
    std::string_view after = rest.substr(scheme_end + 3);
    size_t slash = after.find_first_of("/?");
    host_ = std::string(after.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
    if (rest.starts_with("?")) {
      target_ = "/" + std::string(rest);
      rest = target_;
    }
  }
  if (!rest.starts_with("/")) {
    return base::Unexpected(base::Errorf("invalid request target %q", target));
  }
  size_t q = rest.find('?');
  raw_path_ = std::string(rest.substr(0, q));
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (size_t hash = raw_query_.find('#'); hash != std::string::npos) raw_query_.resize(hash);
  // A '+' in the path stays a plus. A malformed escape here fails the whole target, whereas
  // ParseQuery just skips the pair.
  VELNOR_ASSIGN_OR_RETURN(path_, Unescape(raw_path_, false));
  query_ = ParseQuery(raw_query_);
  return {};
}

std::string Request::RequestURI() const {
  std::string out = raw_path_.empty() ? "/" : raw_path_;
  if (!raw_query_.empty()) {
    out += "?";
    out += raw_query_;
  }
  return out;
}

std::string Request::Proto() const { return version_ == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// An absent parameter and an empty one both give ""; HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : query_) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string Request::PathParam(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Replaces an existing value in place, so each name occurs once and PathParam's first match is the
// only one.
void Request::SetPathParam(std::string name, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

void Request::set_source(std::shared_ptr<internal::RequestSource> s) { source_ = std::move(s); }

void Request::ReplaceBody(std::string body) {
  content_length_ = body.size();
  memory_body_ = std::move(body);
  memory_pos_ = 0;
  body_read_ = 0;
  // From here on reads use the memory body even if a source is set, and the limit counts from zero
  // again.
  body_replaced_ = true;
}

base::Result<size_t> Request::ReadBody(const base::Context& ctx, char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // The test is >= because the limit may be lowered after part of the body was read. With a limit
  // of 10, a body of 10 bytes then ends normally, while one of 11 yields 10 bytes and fails on the
  // next read.
  if (body_read_ >= max_body_bytes_) {
    // One byte more tells a body that ends exactly at the limit from one that goes on.
    char probe;
    size_t got = 0;
    if (source_ && !body_replaced_) {
      VELNOR_ASSIGN_OR_RETURN(got, source_->ReadBody(ctx, &probe, 1));
    } else {
      got = memory_pos_ < memory_body_.size() ? 1 : 0;
    }
    if (got == 0) return size_t{0};
    return base::Unexpected(kErrBodyTooLarge);
  }
  // Cannot wrap, since body_read_ is below the limit here.
  n = static_cast<size_t>(std::min<uint64_t>(n, max_body_bytes_ - body_read_));
  size_t got = 0;
  if (source_ && !body_replaced_) {
    VELNOR_ASSIGN_OR_RETURN(got, source_->ReadBody(ctx, buf, n));
  } else {
    got = std::min(n, memory_body_.size() - memory_pos_);
    std::copy_n(memory_body_.data() + memory_pos_, got, buf);
    memory_pos_ += got;
  }
  body_read_ += got;
  return got;
}

base::Result<std::string> Request::ReadAll(const base::Context& ctx) {
  // Refuses a declared length over the limit before reading, which also bounds the reserve below.
  // Without a declared length, ReadBody enforces the limit on the way.
  if (content_length_ && *content_length_ > max_body_bytes_) {
    return base::Unexpected(kErrBodyTooLarge);
  }
  std::string out;
  if (content_length_) out.reserve(static_cast<size_t>(*content_length_));
  std::vector<char> buf(64 << 10);
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(size_t n, ReadBody(ctx, buf.data(), buf.size()));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// ---- Response ----

Response::Response() = default;
Response::~Response() {
  if (file_fd_ >= 0) ::close(file_fd_);
}
// The descriptor is swapped for -1 so that only one object closes it. The functions are swapped
// for null because a moved-from std::function may still hold something, which would leave
// has_stream() true.
Response::Response(Response&& o) noexcept
    : status_(o.status_),
      headers_(std::move(o.headers_)),
      body_(std::move(o.body_)),
      file_fd_(std::exchange(o.file_fd_, -1)),
      file_size_(o.file_size_),
      file_offset_(o.file_offset_),
      stream_(std::exchange(o.stream_, nullptr)),
      parts_(std::exchange(o.parts_, nullptr)),
      stream_length_(o.stream_length_),
      hijacked_(o.hijacked_) {}
Response& Response::operator=(Response&& o) noexcept {
  // Without this test, moving a response onto itself would close its own file.
  if (this != &o) {
    if (file_fd_ >= 0) ::close(file_fd_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    body_ = std::move(o.body_);
    file_fd_ = std::exchange(o.file_fd_, -1);
    file_size_ = o.file_size_;
    file_offset_ = o.file_offset_;
    stream_ = std::exchange(o.stream_, nullptr);
    parts_ = std::exchange(o.parts_, nullptr);
    stream_length_ = o.stream_length_;
    hijacked_ = o.hijacked_;
  }
  return *this;
}

void Response::Text(int status, std::string_view text) {
  status_ = status;
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  body_ = std::string(text);
}

// The response changes only after every check has passed, so a failure leaves its earlier body and
// file as they were.
base::Status Response::SendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathErr("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::PathErr("stat", path, e));
  }
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Unexpected(base::PathErr("read", path, EISDIR));
  }
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  file_size_ = static_cast<uint64_t>(st.st_size);
  file_offset_ = 0;
  body_.clear();
  stream_ = nullptr;
  parts_ = nullptr;
  return {};
}

// The file held before is closed first, so fd must not be that same descriptor.
void Response::SendFileDescriptor(int fd, uint64_t size) {
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  file_size_ = size;
  file_offset_ = 0;
  body_.clear();
  stream_ = nullptr;
  parts_ = nullptr;
}

void Response::StreamBody(uint64_t length, BodyProducer producer) {
  // Resetting to -1 makes has_file() false and keeps the destructor from closing the descriptor a
  // second time.
  if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
  file_size_ = 0;
  file_offset_ = 0;
  body_.clear();
  stream_ = std::move(producer);
  parts_ = nullptr;
  stream_length_ = length;
}

void Response::StreamBodyInParts(uint64_t length, BodyParts parts) {
  // Must come before parts_ is set, since StreamBody clears it.
  StreamBody(length, nullptr);
  parts_ = std::move(parts);
}

Response::BodyProducer Response::ReleaseStream() {
  if (!parts_) return std::exchange(stream_, nullptr);
  // The parts move into the returned producer, which is good for one run because they must not be
  // asked again once complete.
  return [parts = std::exchange(parts_, nullptr)](const BodySink& sink) -> base::Status {
    std::string part;
    for (bool done = false; !done;) {
      part.clear();
      VELNOR_ASSIGN_OR_RETURN(done, parts(&part));
      // The last part can arrive together with done, so it is written before the loop ends. Parts
      // "ab", "" and "c" reach the sink as "ab" and "c".
      if (!part.empty()) VELNOR_RETURN_IF_ERROR(sink(part));
    }
    return {};
  };
}

// Call it after the file is set, since that resets the range to the whole file. For bytes 100 to
// 199, pass offset 100 and length 100.
void Response::SetFileRange(uint64_t offset, uint64_t length) {
  file_offset_ = offset;
  file_size_ = length;
}

void PlainError(Response& resp, std::string_view text, int status) {
  resp.SetStatus(status);
  resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared type rather than guess one from the text.
  resp.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  resp.SetBody(std::move(body));
}

void NotFound(Response& resp) { PlainError(resp, "404 page not found", 404); }

// The caller must close the descriptor from now on; file_size() and file_offset() keep their
// values.
int Response::ReleaseFile() { return std::exchange(file_fd_, -1); }

}  // namespace velnor::net
