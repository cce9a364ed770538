#include "server/internal/api/http/reply_texts.h"

#include <boost/json.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_text.h"
#include "lib/base/log.h"
#include "server/internal/api/http/reply.h"

namespace velnor::api {
namespace {

// How much of a text is escaped at a time: its escaped form (at most six bytes a byte) is the
// one buffer a text costs.
constexpr size_t kEscapeStep = 64u << 10;

// Where a marked text goes in the written value: in place of its marker, between its quotes.
struct Splice {
  size_t at = 0;
  size_t marker_size = 0;
  const LogTextMarks::Marked* marked = nullptr;
};

// The places of the markers in json, in order; none when a marker is missing or stands more
// than once. A marker's id is hex digits, so the writer leaves it as it is, and a quote in the
// written text is never inside a string: the id between quotes is a whole string of the value.
std::optional<std::vector<Splice>> FindMarkers(std::string_view json, const LogTextMarks& marks) {
  const std::string& id = marks.id();
  std::vector<Splice> out;
  std::vector<bool> seen(marks.texts().size());
  for (size_t at = json.find(id); at != std::string_view::npos; at = json.find(id, at + 1)) {
    if (at == 0 || json[at - 1] != '"') return std::nullopt;
    const char* digits = json.data() + at + id.size();
    const char* end = json.data() + json.size();
    if (digits == end || *digits != '-') return std::nullopt;
    size_t index = 0;
    auto [past, ec] = std::from_chars(digits + 1, end, index);
    if (ec != std::errc() || past == end || *past != '"' || index >= seen.size() || seen[index]) {
      return std::nullopt;
    }
    seen[index] = true;
    out.push_back({.at = at,
                   .marker_size = static_cast<size_t>(past - (json.data() + at)),
                   .marked = &marks.texts()[index]});
  }
  if (out.size() != seen.size()) return std::nullopt;
  return out;
}

// The written value with the marked texts to be escaped into it as it goes out.
struct TextBody {
  LogTextMarks marks;
  std::string json;  // with the reply's final newline
  std::vector<Splice> splices;

  uint64_t size() const {
    uint64_t n = json.size();
    for (const Splice& s : splices) {
      n -= s.marker_size;
      n += s.marked->text->json_size();
    }
    return n;
  }
};

// One marked text being escaped from its log, a step at a time, exactly as base::json::Write
// escapes it, and exactly as long as the length declared for it, so that the body keeps the
// length its head declared.
class TextEscaper {
 public:
  explicit TextEscaper(const LogTextMarks::Marked& m)
      : m_(m), want_(m.text->json_size()), decoder_([this](std::string_view piece) {
          decoded_.append(piece);
          return base::Status();
        }) {}
  TextEscaper(const TextEscaper&) = delete;
  TextEscaper& operator=(const TextEscaper&) = delete;

  // Appends the text's next step to *out (about kEscapeStep read, at most six times that
  // written); true once the text is whole.
  base::Result<bool> Step(std::string* out) {
    base::Result<bool> done = StepOf(out);
    if (!done) {
      base::Logf("[http] reply.text.error session=%s seq=%d err=%v", m_.session_key, m_.seq,
                 done.error());
    }
    return done;
  }

 private:
  base::Result<bool> StepOf(std::string* out) {
    std::string escaped;
    const uint64_t size = m_.text->escaped_size();
    if (read_ < size) {
      VELNOR_RETURN_IF_ERROR(m_.text->ReadEscaped(read_, kEscapeStep, &piece_));
      read_ += piece_.size();
      VELNOR_RETURN_IF_ERROR(decoder_.Write(piece_));
    }
    if (read_ >= size) VELNOR_RETURN_IF_ERROR(decoder_.Finish());
    encoder_.Write(&escaped, decoded_);
    decoded_.clear();
    if (read_ >= size) encoder_.Finish(&escaped);
    written_ += escaped.size();
    if (written_ > want_) {
      return base::Unexpected(
          base::Errorf("text escaped longer than its declared %d bytes", want_));
    }
    out->append(escaped);
    if (read_ < size) return false;
    if (written_ != want_) {
      return base::Unexpected(
          base::Errorf("text escaped to %d bytes, not its declared %d", written_, want_));
    }
    return true;
  }

  const LogTextMarks::Marked& m_;
  const uint64_t want_;
  session::TextDecoder decoder_;
  base::json::StringEncoder encoder_{/*escape_html=*/true};
  std::string piece_, decoded_;
  uint64_t read_ = 0;  // of the escaped form in the log
  uint64_t written_ = 0;
};

// The body's parts in order: the value's text up to a marker, then the marked text a step at a
// time, and so on to the value's end.
class TextBodyParts {
 public:
  explicit TextBodyParts(std::shared_ptr<const TextBody> body) : body_(std::move(body)) {}
  const std::shared_ptr<const TextBody>& body() const { return body_; }

  base::Result<bool> Next(std::string* out) {
    const std::string_view json = body_->json;
    if (text_) {
      VELNOR_ASSIGN_OR_RETURN(bool whole, text_->Step(out));
      if (!whole) return false;
      text_.reset();
      from_ = body_->splices[splice_].at + body_->splices[splice_].marker_size;
      ++splice_;
      return false;
    }
    if (splice_ == body_->splices.size()) {
      out->append(json.substr(from_));
      return true;
    }
    const Splice& s = body_->splices[splice_];
    out->append(json.substr(from_, s.at - from_));
    text_.emplace(*s.marked);
    return false;
  }

 private:
  std::shared_ptr<const TextBody> body_;
  size_t splice_ = 0;  // the next marker
  size_t from_ = 0;    // where the value's text not yet sent begins
  std::optional<TextEscaper> text_;
};

// The parts of a reply with log texts; named, so that the protection can find the texts of a
// reply it seals (SortedLogTextsBody).
struct TextBodyPartsFn {
  std::shared_ptr<TextBodyParts> parts;
  base::Result<bool> operator()(std::string* out) const { return parts->Next(out); }
};

}  // namespace

std::string LogTextMarks::Mark(std::shared_ptr<const session::LogText> text,
                               std::string_view session_key, int64_t seq) {
  if (id_.empty()) id_ = base::RandomHex(16);
  std::string marker = id_ + "-" + std::to_string(texts_.size());
  texts_.push_back({.text = std::move(text), .session_key = std::string(session_key), .seq = seq});
  return marker;
}

void RespondJSONWithLogTexts(net::Response& resp, int status, const ValueWithLogTexts& make) {
  auto body = std::make_shared<TextBody>();
  boost::json::value value = make(&body->marks);
  if (body->marks.empty()) return RespondJSON(resp, status, value);
  body->json = base::json::Write(value, {.escape_html = true});
  value = nullptr;
  std::optional<std::vector<Splice>> splices = FindMarkers(body->json, body->marks);
  // Another of the reply's strings held a marker's text (a chance of one in 2^128).
  if (!splices) return RespondJSON(resp, status, make(nullptr));
  body->splices = std::move(*splices);
  body->json.push_back('\n');
  resp.SetHeader("Content-Type", "application/json");
  resp.SetStatus(status);
  const uint64_t length = body->size();
  resp.StreamBodyInParts(length, TextBodyPartsFn{std::make_shared<TextBodyParts>(std::move(body))});
}

std::optional<SortedBody> SortedLogTextsBody(const net::Response::BodyParts& parts) {
  const auto* made = parts.target<TextBodyPartsFn>();
  if (made == nullptr) return std::nullopt;
  const TextBody& plain = *made->parts->body();
  std::string_view json = plain.json;
  if (json.ends_with('\n')) json.remove_suffix(1);
  // The value around the texts, read back and written again as the protection writes a value
  // it seals; each marker, a string of hex digits and a number, comes out as it went in.
  auto value = base::json::Parse(json);
  if (!value) return std::nullopt;
  base::json::SortKeysDeep(*value);
  auto sorted = std::make_shared<TextBody>();
  sorted->marks = plain.marks;
  sorted->json = base::json::Write(*value, {.escape_html = true});
  *value = nullptr;
  std::optional<std::vector<Splice>> splices = FindMarkers(sorted->json, sorted->marks);
  if (!splices) return std::nullopt;
  sorted->splices = std::move(*splices);
  const uint64_t length = sorted->size();
  return SortedBody{.length = length,
                    .parts = TextBodyPartsFn{std::make_shared<TextBodyParts>(std::move(sorted))}};
}

}  // namespace velnor::api
