/*
 * Splits a multipart body into parts as its bytes arrive, and builds a form whose file contents
 * lie in memory or in temporary files. ReadMultipartForm pulls chunks from a source and gives them
 * to MultipartParser::Write, which appends them to one buffer and steps through preamble, headers
 * and body until the close delimiter. The steps report through callbacks that FormBuilder
 * supplies, and the builder sorts the parts into text values, files and skipped ones. A failure
 * unwinds through destructors: the builder drops the part in progress, and the form removes the
 * temporary files of finished parts.
 */
#include "lib/net/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/files.h"
#include "lib/base/mediatype.h"
#include "lib/base/strings.h"
#include "lib/net/http.h"

namespace velnor::net {
namespace {

base::Error Fail(std::string_view text) { return base::NewError(std::string(text)); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// How a delimiter found in the buffer goes on.
enum class After { kNeedMore, kClose, kNextPart, kData };

// Blanks allowed between a delimiter and its line end (transport padding).
constexpr size_t kMaxPadding = 256;

}  // namespace

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = base::ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") {
    // A header that fails to parse gets the same answer as one of another type.
    return base::Unexpected(Fail("request Content-Type isn't multipart/form-data"));
  }
  auto it = mt->params.find("boundary");
  if (it == mt->params.end()) {
    return base::Unexpected(Fail("no multipart boundary param in Content-Type"));
  }
  if (it->second.empty() || it->second.size() > 70) {
    return base::Unexpected(Fail("multipart: invalid boundary"));
  }
  return it->second;
}

// ---- the parser ----

struct MultipartParser::State {
  // The preamble is read once; after it kHeaders and kBody take turns, one pair for each part,
  // until a close delimiter leads to kDone. A close delimiter straight after the preamble is
  // accepted too and gives a form without parts.
  enum class Phase { kPreamble, kHeaders, kBody, kDone };
  std::string delim;  // "\r\n--" + boundary
  Callbacks cb;
  Phase phase = Phase::kPreamble;
  // Input not yet dealt with. The current phase goes on at its front, so a step erases what it has
  // consumed.
  std::string buf;
  // How much of buf a header block's search has already looked through: a block that arrives
  // a byte at a time is searched once, not once per byte.
  size_t headers_searched = 0;
  base::Error failed;

  // Classifies what follows a delimiter that ends at q.
  After Classify(size_t q, size_t* next) const {
    // Running out of bytes is not yet a verdict: the next byte may still make this a delimiter or
    // plain content. next is set for kNextPart alone.
    if (q >= buf.size()) return After::kNeedMore;
    // Two hyphens close the body, while one followed by something else is content: with boundary
    // xYz, a line starting --xYz-a belongs to the part.
    if (buf[q] == '-') {
      if (q + 1 >= buf.size()) return After::kNeedMore;
      return buf[q + 1] == '-' ? After::kClose : After::kData;
    }
    size_t i = q;
    while (i < buf.size() && IsBlank(buf[i]) && i - q <= kMaxPadding) ++i;
    // The loop stops at 257 blanks at the latest, so a long run of blanks is judged content and
    // cannot keep asking for more input.
    if (i - q > kMaxPadding) return After::kData;
    if (i >= buf.size()) return After::kNeedMore;
    // A bare LF may end the delimiter line, although the delimiter itself must be preceded by CR
    // LF.
    if (buf[i] == '\n') {
      *next = i + 1;
      return After::kNextPart;
    }
    if (buf[i] != '\r') return After::kData;
    if (i + 1 >= buf.size()) return After::kNeedMore;
    if (buf[i + 1] != '\n') return After::kData;
    *next = i + 2;
    return After::kNextPart;
  }

  // Hands the first n bytes of buf to the callback, then drops them. The view points into buf, so
  // a callback must copy what it wants to keep. Preamble bytes are dropped without a call, and an
  // empty piece is not reported.
  base::Status Emit(size_t n) {
    if (n == 0) return {};
    if (phase == Phase::kBody && cb.on_part_data) {
      VELNOR_RETURN_IF_ERROR(cb.on_part_data(std::string_view(buf.data(), n)));
    }
    buf.erase(0, n);
    return {};
  }

  // Body or preamble: hands on content up to the next delimiter. True when more input is needed.
  base::Result<bool> StepBody() {
    size_t from = 0;
    while (true) {
      size_t p = buf.find(delim, from);
      if (p == std::string::npos) {
        // The last bytes may be the start of a delimiter whose rest has not arrived. For boundary
        // xYz the delimiter has 7 bytes, so a buffer of 100 lets 94 go and holds back 6; a whole
        // delimiter would have been found by the search.
        size_t keep = std::min(buf.size(), delim.size() - 1);
        VELNOR_RETURN_IF_ERROR(Emit(buf.size() - keep));
        return true;
      }
      size_t next = 0;
      switch (Classify(p + delim.size(), &next)) {
        case After::kData:
          // A look-alike stays in buf as content and the search resumes one byte further on; its
          // bytes leave with a later Emit.
          from = p + 1;
          continue;
        case After::kNeedMore:
          // The content before p is settled, but the delimiter stays at the front of buf to be
          // classified again once more bytes are there.
          VELNOR_RETURN_IF_ERROR(Emit(p));
          return true;
        case After::kClose:
          VELNOR_RETURN_IF_ERROR(Emit(p));
          // A delimiter ends the preamble too, but no part was open then, so nothing is reported
          // as ended.
          if (phase == Phase::kBody && cb.on_part_end) VELNOR_RETURN_IF_ERROR(cb.on_part_end());
          phase = Phase::kDone;
          buf.clear();
          return false;
        case After::kNextPart:
          VELNOR_RETURN_IF_ERROR(Emit(p));
          if (phase == Phase::kBody && cb.on_part_end) VELNOR_RETURN_IF_ERROR(cb.on_part_end());
          // next was measured before Emit removed p bytes. With p at 5, a delimiter of 7 bytes and
          // CR LF, next is 14 and 9 bytes go.
          buf.erase(0, next - p);
          phase = Phase::kHeaders;
          return false;
      }
    }
  }

  // The header block of a part. True when more input is needed.
  base::Result<bool> StepHeaders() {
    size_t end = 0, body = 0;
    constexpr std::string_view kBlockEnd = "\r\n\r\n";
    // A part without header lines: its blank line comes at once, and the search for a double CR LF
    // would miss it or stop at a later one inside the content.
    if (buf.starts_with("\r\n")) {
      body = 2;
    } else if (size_t p = buf.find(kBlockEnd, headers_searched); p != std::string::npos) {
      end = p;
      body = p + 4;
    } else {
      // Tests all that is buffered, so a block whose end does not come is refused instead of
      // growing with the body.
      if (buf.size() > kMaxHeaderBytes)
        return base::Unexpected(Fail("multipart: header too large"));
      // The end may straddle what comes next: its first three bytes are looked at again.
      headers_searched = buf.size() - std::min(buf.size(), kBlockEnd.size() - 1);
      return true;
    }
    // The next part's block starts at the front of buf again; an offset kept from this one could
    // skip past its end.
    headers_searched = 0;
    // A block that arrives complete in one large piece does not go through the check above, so its
    // length is tested here as well.
    if (end > kMaxHeaderBytes) return base::Unexpected(Fail("multipart: header too large"));
    Headers headers;
    std::string_view block(buf.data(), end);
    std::string name, value;
    // A field is added one line late, because the line after it may continue it. The lines "A: b"
    // and "  c" give the value "b c".
    auto flush = [&] {
      if (!name.empty()) headers.Add(name, base::TrimSpace(value));
      name.clear();
      value.clear();
    };
    while (!block.empty()) {
      size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      // The last line has no CR LF, since the block was cut before its end mark; the rest is then
      // empty and the loop ends.
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
      if (!line.empty() && IsBlank(line.front()) && !name.empty()) {  // a folded line
        value += ' ';
        value += base::TrimSpace(line);
        continue;
      }
      flush();
      size_t colon = line.find(':');
      std::string_view key = colon == std::string_view::npos ? "" : line.substr(0, colon);
      // Refuses a line without a colon or name, and names with blanks, control or non-ASCII bytes.
      // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
      // it is unsigned, the second catches them. An indented first line ends here as well, having
      // no field to continue.
      if (key.empty() ||
          std::any_of(key.begin(), key.end(), [](char c) { return c <= ' ' || c >= 0x7f; })) {
        return base::Unexpected(Fail("multipart: malformed MIME header line"));
      }
      name = std::string(key);
      value = std::string(line.substr(colon + 1));
    }
    flush();
    // block is a view into buf, so the erase has to wait until the lines are parsed.
    buf.erase(0, body);
    phase = Phase::kBody;
    if (cb.on_part_begin) VELNOR_RETURN_IF_ERROR(cb.on_part_begin(headers));
    return false;
  }

  // Steps until one asks for more input or the body is closed, so a single Write can deliver
  // several parts.
  base::Status Run() {
    while (true) {
      base::Result<bool> wait = false;
      switch (phase) {
        case Phase::kDone:
          buf.clear();  // the epilogue is ignored
          return {};
        case Phase::kHeaders:
          wait = StepHeaders();
          break;
        case Phase::kPreamble:
        case Phase::kBody:
          wait = StepBody();
          break;
      }
      // A Result tests true when it holds a value, so this catches a failed step; the bool inside,
      // the wish for more input, is looked at next.
      if (!wait) return base::Unexpected(wait.error());
      if (*wait) return {};
    }
  }
};

MultipartParser::MultipartParser(std::string_view boundary, Callbacks callbacks)
    : s_(std::make_unique<State>()) {
  // The CR LF before a boundary line belongs to the delimiter, so content "hello" is delivered
  // without a line end.
  s_->delim = "\r\n--" + std::string(boundary);
  s_->cb = std::move(callbacks);
  s_->buf = "\r\n";  // so that a body opening with its first delimiter is found like the others
}

MultipartParser::~MultipartParser() = default;

base::Status MultipartParser::Write(std::string_view data) {
  if (s_->failed) return base::Unexpected(s_->failed);
  if (s_->phase == State::Phase::kDone) return {};
  s_->buf.append(data);
  if (auto st = s_->Run(); !st) {
    // Kept so that later calls return it and do not resume on a half-processed buffer.
    s_->failed = st.error();
    return st;
  }
  return {};
}

base::Status MultipartParser::Finish() {
  if (s_->failed) return base::Unexpected(s_->failed);
  if (s_->phase != State::Phase::kDone) {
    // Stored as well as returned, so a Write after a premature Finish fails instead of carrying
    // on.
    s_->failed = Fail("multipart: unexpected end of body");
    return base::Unexpected(s_->failed);
  }
  return {};
}

bool MultipartParser::done() const { return s_->phase == State::Phase::kDone; }

// ---- files and forms ----

namespace {

// Shrinks its view from the front as it reads, so an exhausted one gives 0, the end mark. The
// bytes are not owned: the file's content must outlive the reader unchanged.
class MemoryReader final : public MultipartFile::Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return base::Unexpected(base::kErrClosed);
    n = std::min(n, data_.size());
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    return n;
  }
  base::Status Close() override {
    if (closed_) return base::Unexpected(base::kErrClosed);
    closed_ = true;
    return {};
  }

 private:
  std::string_view data_;
  bool closed_ = false;
};

// Owns its descriptor; fd_ below 0 means closed, which Read and Close answer with kErrClosed.
class FileReader final : public MultipartFile::Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Unexpected(base::kErrClosed);
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Unexpected(base::PathErr("read", path_, errno));
    }
  }
  base::Status Close() override {
    if (fd_ < 0) return base::Unexpected(base::kErrClosed);
    // fd_ is cleared before the result is known, so a failed close is not repeated on a number the
    // system may have given to another file.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return base::Unexpected(base::PathErr("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// write may take fewer bytes than offered, so the view advances by what was written and the loop
// continues with the rest.
base::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Collects the parts of a form as the parser finds them.
class FormBuilder {
 public:
  // opts is held by reference and must outlive the builder. A negative max_memory counts as 0,
  // which sends any file part with content to disk.
  explicit FormBuilder(const MultipartOptions& opts)
      : opts_(opts), memory_left_(std::max<int64_t>(opts.max_memory, 0)) {}
  ~FormBuilder() { DropCurrent(); }

  // The callbacks capture this, so the builder must stay in place while the parser may call them.
  MultipartParser::Callbacks Callbacks() {
    return {.on_part_begin = [this](const Headers& h) { return Begin(h); },
            .on_part_data = [this](std::string_view d) { return Data(d); },
            .on_part_end = [this] { return End(); }};
  }
  MultipartForm Take() { return std::move(form_); }

 private:
  enum class Kind { kSkip, kValue, kFile };

  // Decides what becomes of a part. One that is not form-data or has no name is skipped without an
  // error, yet counts towards max_parts. An empty filename makes the part a text value, not a
  // file.
  base::Status Begin(const Headers& h) {
    if (++parts_ > opts_.max_parts) return base::Unexpected(Fail("multipart: too many parts"));
    kind_ = Kind::kSkip;
    file_ = MultipartFile();
    value_.clear();
    auto disp = base::ParseMediaType(h.Get("Content-Disposition"));
    if (!disp || disp->type != "form-data") return {};
    auto name = disp->params.find("name");
    if (name == disp->params.end() || name->second.empty()) return {};
    auto filename = disp->params.find("filename");
    if (filename == disp->params.end() || filename->second.empty()) {
      kind_ = Kind::kValue;
      field_ = name->second;
      return {};
    }
    kind_ = Kind::kFile;
    file_.field = name->second;
    file_.filename = filename->second;
    file_.headers = h;
    return {};
  }

  base::Status Data(std::string_view d) {
    switch (kind_) {
      case Kind::kSkip:
        return {};
      case Kind::kValue:
        // Counts over all text fields together, before the piece is stored.
        value_bytes_ += static_cast<int64_t>(d.size());
        if (value_bytes_ > opts_.max_value_bytes) {
          return base::Unexpected(Fail("multipart: message too large"));
        }
        value_.append(d);
        return {};
      case Kind::kFile:
        break;
    }
    file_.size += static_cast<int64_t>(d.size());
    // size already includes the new piece. With 12 bytes left, pieces of 8 and 5 make 13: the
    // temporary file is created, takes the 8 held bytes here and the 5 below.
    if (fd_ < 0 && file_.size > memory_left_) {
      VELNOR_ASSIGN_OR_RETURN(base::TempFile tmp,
                              base::CreateTempFile(opts_.temp_dir, "velnor-multipart-"));
      fd_ = tmp.fd;
      // Recorded before the first write, so that DropCurrent can remove the file if that write
      // fails.
      file_.temp_path = tmp.path;
      VELNOR_RETURN_IF_ERROR(WriteAll(fd_, file_.temp_path, file_.content));
      file_.content.clear();
      file_.content.shrink_to_fit();
    }
    if (fd_ >= 0) return WriteAll(fd_, file_.temp_path, d);
    file_.content.append(d);
    return {};
  }

  base::Status End() {
    switch (kind_) {
      case Kind::kSkip:
        return {};
      case Kind::kValue:
        form_.values.emplace_back(std::move(field_), std::move(value_));
        return {};
      case Kind::kFile:
        break;
    }
    // From here DropCurrent leaves the file alone: a failed close is cleaned up below, and a
    // finished file passes to form_.
    kind_ = Kind::kSkip;
    if (fd_ >= 0) {
      int rc = ::close(std::exchange(fd_, -1));
      if (rc != 0) {
        // Built before the removal, which could overwrite errno.
        base::Error err = base::PathErr("close", file_.temp_path, errno);
        (void)base::RemoveFile(file_.temp_path);
        return base::Unexpected(err);
      }
    } else {
      // A spilled file leaves the budget untouched, so small files after it can still stay in
      // memory.
      memory_left_ -= file_.size;
    }
    form_.files.push_back(std::move(file_));
    file_ = MultipartFile();
    return {};
  }

  // A part cut off by a failure: its temporary file goes.
  void DropCurrent() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (kind_ == Kind::kFile && !file_.temp_path.empty()) (void)base::RemoveFile(file_.temp_path);
  }

  const MultipartOptions& opts_;
  MultipartForm form_;
  int64_t memory_left_;
  int64_t value_bytes_ = 0;
  size_t parts_ = 0;
  Kind kind_ = Kind::kSkip;
  std::string field_, value_;
  MultipartFile file_;
  int fd_ = -1;
};

}  // namespace

// Each call gives a reader with its own position: a new view of content, or a new descriptor on
// the temporary file.
base::Result<std::unique_ptr<MultipartFile::Reader>> MultipartFile::Open() const {
  if (temp_path.empty()) return std::unique_ptr<Reader>(std::make_unique<MemoryReader>(content));
  int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathErr("open", temp_path, errno));
  return std::unique_ptr<Reader>(std::make_unique<FileReader>(fd, temp_path));
}

MultipartForm::~MultipartForm() { RemoveAll(); }

MultipartForm::MultipartForm(MultipartForm&& o) noexcept
    : values(std::move(o.values)), files(std::move(o.files)) {
  // The source must keep no paths, or its destructor would delete files that now belong to this
  // form.
  o.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& o) noexcept {
  if (this != &o) {
    // The files held so far go first, as their paths are lost once the vector is overwritten.
    RemoveAll();
    values = std::move(o.values);
    files = std::move(o.files);
    o.files.clear();
  }
  return *this;
}

// An absent field and one sent empty give the same result; values tells them apart.
std::string MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return "";
}

// The pointers lead into files, so adding or removing elements there invalidates them.
std::vector<const MultipartFile*> MultipartForm::Files(std::string_view field) const {
  std::vector<const MultipartFile*> out;
  for (const MultipartFile& f : files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

void MultipartForm::RemoveAll() {
  for (MultipartFile& f : files) {
    // The path is emptied as the file goes, so a second call or the destructor finds nothing to
    // do. A failed removal is ignored.
    if (!f.temp_path.empty()) (void)base::RemoveFile(std::exchange(f.temp_path, ""));
  }
}

base::Result<MultipartForm> ReadMultipartForm(
    const base::Context& ctx, std::string_view boundary,
    const std::function<base::Result<size_t>(char* buf, size_t n)>& read,
    const MultipartOptions& opts) {
  FormBuilder builder(opts);
  // Declared after the builder, so it is destroyed before the object its callbacks point to.
  MultipartParser parser(boundary, builder.Callbacks());
  std::string chunk(64 << 10, '\0');
  // Stops at the close delimiter without draining the source, so a long epilogue is not read to
  // its end.
  while (!parser.done()) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    VELNOR_ASSIGN_OR_RETURN(size_t n, read(chunk.data(), chunk.size()));
    // The source ended early or exactly at its end; Finish below turns a missing close delimiter
    // into an error.
    if (n == 0) break;
    VELNOR_RETURN_IF_ERROR(parser.Write(std::string_view(chunk.data(), n)));
  }
  VELNOR_RETURN_IF_ERROR(parser.Finish());
  return builder.Take();
}

base::Result<MultipartForm> ReadMultipartForm(Request& req, const MultipartOptions& opts) {
  VELNOR_ASSIGN_OR_RETURN(std::string boundary, MultipartBoundary(req.Header("Content-Type")));
  return ReadMultipartForm(
      req.ctx(), boundary, [&req](char* buf, size_t n) { return req.ReadBody(req.ctx(), buf, n); },
      opts);
}

}  // namespace velnor::net
