// JSON replies that carry texts kept in a session's log. Each such text holds its place in the
// reply's value by a marker and is written from the log in pieces while the body goes out, so
// that a reply carrying a text of 100 MB costs a buffer rather than the text twice (once in the
// value, once in the body).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/http.h"
#include "server/internal/session/log_text.h"

namespace velnor::api {

// The texts of one reply, and the markers that stand for them in its value.
class LogTextMarks {
 public:
  // The text that stands for text in the value until the body is written: a string that no
  // other of the reply's strings holds but by chance (its id is drawn at random for each reply,
  // and checked to stand alone when the value is written). session_key and seq name the text in
  // the log when it cannot be read.
  std::string Mark(std::shared_ptr<const session::LogText> text, std::string_view session_key,
                   int64_t seq);
  bool empty() const { return texts_.empty(); }

  // What the reply's writer reads: the id every marker begins with, and the texts in the order
  // of their markers' numbers.
  struct Marked {
    std::shared_ptr<const session::LogText> text;
    std::string session_key;
    int64_t seq = 0;
  };
  const std::string& id() const { return id_; }
  const std::vector<Marked>& texts() const { return texts_; }

 private:
  std::string id_;  // drawn at the first mark
  std::vector<Marked> texts_;
};

// Makes a reply's value: with marks, the texts kept in a log are marked in it and left out;
// without (nullptr), they are read whole into it.
using ValueWithLogTexts = std::function<boost::json::value(LogTextMarks* marks)>;

// Answers status with the value as RespondJSON writes it (the same bytes). A value that marks no
// text goes out as RespondJSON sends it; else the body is streamed, each text escaped from the
// log in its marker's place, and a text that cannot be read (logged) breaks the answer off. A
// value in which a marker does not stand alone is made again with the texts read whole.
void RespondJSONWithLogTexts(net::Response& resp, int status, const ValueWithLogTexts& make);

// A body of known length and the parts that make it.
struct SortedBody {
  uint64_t length = 0;
  net::Response::BodyParts parts;
};
// For the parts of a reply that RespondJSONWithLogTexts streamed: the same value written as the
// protection writes a value it seals (keys sorted at every level, compact, "<", ">" and "&"
// escaped, no final newline), its texts escaped into it from the log as it goes out. The bytes
// are those of the streamed body read back whole, sorted and written again. nullopt for any
// other parts.
std::optional<SortedBody> SortedLogTextsBody(const net::Response::BodyParts& parts);

}  // namespace velnor::api
