// JSON reading and writing: any text that reads writes back as valid JSON that reads as the
// same value, whatever its nesting or numbers; quoted strings and numbers read back as written.
#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::fuzz {

namespace {

namespace bj = boost::json;
namespace json = base::json;

bool SameNumber(const bj::value& a, const bj::value& b) {
  if (a.kind() == b.kind()) return a == b;
  if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
  const bj::value& i = a.is_int64() ? a : b;
  const bj::value& u = a.is_int64() ? b : a;
  return i.get_int64() >= 0 && static_cast<uint64_t>(i.get_int64()) == u.get_uint64();
}

// Whether b holds the value of a: numbers of any kind compare by value, members in order.
// Iterative, as values nest thousands of levels deep.
bool SameValue(const bj::value& a, const bj::value& b) {
  std::vector<std::pair<const bj::value*, const bj::value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number() && y->is_number()) {
      if (!SameNumber(*x, *y)) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    if (const bj::object* ox = x->if_object()) {
      const bj::object& oy = y->get_object();
      if (ox->size() != oy.size()) return false;
      for (auto ix = ox->begin(), iy = oy.begin(); ix != ox->end(); ++ix, ++iy) {
        if (ix->key() != iy->key()) return false;
        todo.emplace_back(&ix->value(), &iy->value());
      }
    } else if (const bj::array* ax = x->if_array()) {
      const bj::array& ay = y->get_array();
      if (ax->size() != ay.size()) return false;
      for (size_t i = 0; i < ax->size(); ++i) todo.emplace_back(&(*ax)[i], &ay[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// Strict text that reads writes back as text that reads as the same value, in every style.
void CheckRoundTrip(std::string_view text) {
  base::Result<bj::value> v = json::Parse(text);
  if (!v) return;
  const std::string compact = json::Write(*v);
  base::Result<bj::value> again = json::Parse(compact);
  Require(again.has_value(), "written JSON reads back");
  Require(SameValue(*v, *again), "a value read and written is the same");
  // Indented output grows with the square of the depth; small values are enough to try it.
  if (compact.size() > 4096) return;
  const std::string styled =
      json::Write(*v, {.indent = "  ", .escape_html = true, .sort_keys = true});
  Require(json::Parse(styled).has_value(), "indented, escaped, sorted JSON reads back");
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  CheckRoundTrip(text);
  // Invalid UTF-8 is replaced on output: what is written must then read as strict JSON.
  if (base::Result<bj::value> lenient = json::Parse(text, {.allow_invalid_utf8 = true})) {
    const std::string once = json::Write(*lenient);
    Require(json::Parse(once).has_value(), "JSON written from invalid UTF-8 reads back");
    CheckRoundTrip(once);
  }
  (void)json::ParseObject(text);

  base::Result<bj::value> quoted = json::Parse(json::QuoteString(text, size % 2 == 1));
  Require(quoted.has_value() && quoted->is_string(), "a quoted string reads as a string");
  if (base::ValidUTF8(text)) {
    Require(std::string_view(quoted->get_string()) == text, "a quoted string reads back whole");
  }

  // The input's bytes as doubles: each must be written so that it reads back exactly.
  for (size_t at = 0; at + sizeof(double) <= size && at < 16 * sizeof(double);
       at += sizeof(double)) {
    double d;
    std::memcpy(&d, data + at, sizeof d);
    const std::string number = json::FormatNumber(d);
    if (!std::isfinite(d)) {
      Require(number == "null", "a number JSON cannot hold is written as null");
      continue;
    }
    base::Result<bj::value> back = json::Parse(number);
    Require(back.has_value() && back->is_number() && back->to_number<double>() == d,
            "a double written reads back as the same double");
  }
  return 0;
}

}  // namespace velnor::fuzz
