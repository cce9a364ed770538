// A JSON value held by value behind a pointer, so that the library's public records can carry
// free-form JSON (tool inputs, payloads, schemas) without their headers including Boost.JSON.
#pragma once

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

// Absent, or one JSON value (null included). Copies are deep.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const boost::json::value& v);   // NOLINT: implicit on purpose, like a value
  JsonValue(boost::json::value&& v);        // NOLINT
  JsonValue(const boost::json::object& o);  // NOLINT
  JsonValue(boost::json::object&& o);       // NOLINT
  JsonValue(const JsonValue& o);
  JsonValue(JsonValue&& o) noexcept;
  JsonValue& operator=(const JsonValue& o);
  JsonValue& operator=(JsonValue&& o) noexcept;
  ~JsonValue();

  // Parses one JSON text (invalid UTF-8 accepted, as program output may hold it).
  static base::Result<JsonValue> Parse(std::string_view text);

  bool present() const { return v_ != nullptr; }
  explicit operator bool() const { return present(); }
  // The value; must be present.
  const boost::json::value& get() const { return *v_; }
  boost::json::value& get() { return *v_; }
  // The object when the value is present and an object, else null.
  const boost::json::object* object() const;
  // True when present and an object with at least one member.
  bool NonEmptyObject() const;
  // Compact JSON text; "" when absent.
  std::string Text() const;
  void reset();

 private:
  std::unique_ptr<boost::json::value> v_;
};

}  // namespace velnor::claudeagent
