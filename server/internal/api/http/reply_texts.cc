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

  base::Status WriteTo(const net::Response::BodySink& sink) const {
    size_t from = 0;
    for (const Splice& s : splices) {
      VELNOR_RETURN_IF_ERROR(sink(std::string_view(json).substr(from, s.at - from)));
      VELNOR_RETURN_IF_ERROR(WriteText(*s.marked, sink));
      from = s.at + s.marker_size;
    }
    return sink(std::string_view(json).substr(from));
  }

  // The text escaped as base::json::Write escapes it, exactly as long as the length declared for
  // it, so that the body keeps the length its head declared.
  static base::Status WriteText(const LogTextMarks::Marked& m,
                                const net::Response::BodySink& sink) {
    const uint64_t want = m.text->json_size();
    base::json::StringEncoder encoder(/*escape_html=*/true);
    std::string escaped;
    uint64_t written = 0;
    bool sink_failed = false;
    auto give = [&]() -> base::Status {
      written += escaped.size();
      if (written > want) {
        return base::Unexpected(
            base::Errorf("text escaped longer than its declared %d bytes", want));
      }
      base::Status st = escaped.empty() ? base::Status() : sink(escaped);
      escaped.clear();
      sink_failed = !st;
      return st;
    };
    base::Status st = m.text->ForEachPiece([&](std::string_view piece) -> base::Status {
      for (size_t i = 0; i < piece.size(); i += kEscapeStep) {
        encoder.Write(&escaped, piece.substr(i, kEscapeStep));
        VELNOR_RETURN_IF_ERROR(give());
      }
      return {};
    });
    if (st) {
      encoder.Finish(&escaped);
      st = give();
    }
    if (st && written != want) {
      st = base::Unexpected(
          base::Errorf("text escaped to %d bytes, not its declared %d", written, want));
    }
    // The sink fails when the peer goes: nothing to tell.
    if (!st && !sink_failed) {
      base::Logf("[http] reply.text.error session=%s seq=%d err=%v", m.session_key, m.seq,
                 st.error());
    }
    return st;
  }
};

// The producer of a reply with log texts; named, so that the protection can find the texts of a
// reply it seals (SortedLogTextsBody).
struct TextBodyProducer {
  std::shared_ptr<const TextBody> body;
  base::Status operator()(const net::Response::BodySink& sink) const { return body->WriteTo(sink); }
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
  resp.StreamBody(length, TextBodyProducer{std::move(body)});
}

std::optional<SortedBody> SortedLogTextsBody(const net::Response::BodyProducer& producer) {
  const auto* made = producer.target<TextBodyProducer>();
  if (made == nullptr) return std::nullopt;
  const TextBody& plain = *made->body;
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
  return SortedBody{.length = length, .producer = TextBodyProducer{std::move(sorted)}};
}

}  // namespace velnor::api
