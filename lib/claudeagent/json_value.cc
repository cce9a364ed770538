#include "lib/claudeagent/json_value.h"

#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::claudeagent {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const boost::json::value& v) : v_(std::make_unique<boost::json::value>(v)) {}
JsonValue::JsonValue(boost::json::value&& v)
    : v_(std::make_unique<boost::json::value>(std::move(v))) {}
JsonValue::JsonValue(const boost::json::object& o) : v_(std::make_unique<boost::json::value>(o)) {}
JsonValue::JsonValue(boost::json::object&& o)
    : v_(std::make_unique<boost::json::value>(std::move(o))) {}
JsonValue::JsonValue(const JsonValue& o)
    : v_(o.v_ ? std::make_unique<boost::json::value>(*o.v_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& o) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this != &o) v_ = o.v_ ? std::make_unique<boost::json::value>(*o.v_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& o) noexcept = default;
JsonValue::~JsonValue() = default;
void JsonValue::reset() { v_.reset(); }

base::Result<JsonValue> JsonValue::Parse(std::string_view text) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v,
                          base::json::Parse(text, {.allow_invalid_utf8 = true}));
  return JsonValue(std::move(v));
}

const boost::json::object* JsonValue::object() const { return v_ ? v_->if_object() : nullptr; }

bool JsonValue::NonEmptyObject() const {
  const boost::json::object* o = object();
  return o != nullptr && !o->empty();
}

std::string JsonValue::Text() const { return v_ ? base::json::Write(*v_) : std::string(); }

}  // namespace velnor::claudeagent
