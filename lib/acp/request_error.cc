/*
 * Builds JSON-RPC error values and maps ordinary failures into them. The constructors fix a code
 * and a message, turn their data into JSON text and pass through MakeRequestError, which puts the
 * record in a base::Error. ToReqErr uses the same constructors for errors that are not yet
 * records, and Detail reads back the text that DetailObject stored.
 */
#include "lib/acp/request_error.h"

#include <boost/json.hpp>

#include "lib/base/context.h"
#include "lib/base/json.h"

namespace velnor::acp {
namespace {

namespace bj = boost::json;

// Data are written in the form a JSON writer gives a decoded value: compact, object keys in
// ascending order, so that one error always has one text.
std::string DataText(const bj::value& data) {
  // Null becomes the text null, not empty text, so Text() still writes a data member for it.
  if (data.is_null()) return "null";
  return base::json::Write(data, {.sort_keys = true});
}

bj::value DetailObject(std::string_view detail) {
  bj::object o;
  o["error"] = bj::string(detail);
  return o;
}

}  // namespace

std::string RequestError::Detail() const {
  if (data_.empty()) return "";
  auto v = base::json::Parse(data_, {.allow_invalid_utf8 = true});
  // Data that do not parse, or parse to something like [1], give no detail rather than an error.
  if (!v || !v->is_object()) return "";
  const bj::value* e = v->as_object().if_contains("error");
  if (e == nullptr || !e->is_string()) return "";
  return std::string(e->as_string());
}

std::string RequestError::Text() const {
  std::string out =
      "{\"code\":" + std::to_string(code_) + ",\"message\":" + base::json::QuoteString(message_);
  // Spliced in without quoting or checking, so data_ must already be valid JSON for the result to
  // be valid.
  if (!data_.empty()) out += ",\"data\":" + data_;
  out += "}";
  return out;
}

base::Error MakeRequestError(int64_t code, std::string message, std::string data) {
  return base::Error(std::make_shared<RequestError>(code, std::move(message), std::move(data)));
}

base::Error NewMethodNotFound(std::string_view method) {
  bj::object o;
  o["method"] = bj::string(method);
  return MakeRequestError(kMethodNotFound, "Method not found", DataText(o));
}
base::Error NewInvalidParams(const bj::value& data) {
  return MakeRequestError(kInvalidParams, "Invalid params", DataText(data));
}
base::Error NewInternalError(const bj::value& data) {
  return MakeRequestError(kInternalError, "Internal error", DataText(data));
}
base::Error NewRequestCancelled(const bj::value& data) {
  return MakeRequestError(kRequestCancelled, "Request cancelled", DataText(data));
}
base::Error NewInvalidParamsDetail(std::string_view detail) {
  return NewInvalidParams(DetailObject(detail));
}
base::Error NewInternalErrorDetail(std::string_view detail) {
  return NewInternalError(DetailObject(detail));
}
base::Error NewRequestCancelledDetail(std::string_view detail) {
  return NewRequestCancelled(DetailObject(detail));
}

const RequestError* AsRequestError(const base::Error& err) {
  return dynamic_cast<const RequestError*>(err.value());
}

base::Error ToReqErr(const base::Error& err) {
  if (!err) return err;
  // Tested before cancellation so that an existing record keeps its own code and data instead of
  // being wrapped in a second one.
  if (AsRequestError(err) != nullptr) return err;
  if (base::Is(err, base::kCanceled)) return NewRequestCancelledDetail(err.Message());
  return NewInternalErrorDetail(err.Message());
}

}  // namespace velnor::acp
