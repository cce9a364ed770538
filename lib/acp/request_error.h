// The JSON-RPC error record that a failed ACP request yields, its constructors and the
// mapping of ordinary failures into it.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::acp {

inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kRequestCancelled = -32800;

// {"code", "message", "data"}; an error value of its own (reach it with base::As<RequestError>).
class RequestError final : public base::ErrorValue {
 public:
  // data is compact JSON text; empty when the error has no data.
  RequestError(int64_t code, std::string message, std::string data = {})
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}

  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& data() const { return data_; }
  // The "error" member of data when data is an object holding a string there; else "".
  std::string Detail() const;

  // The record as JSON: {"code":-32601,"message":"Method not found","data":{"method":"x"}}.
  std::string Text() const override;

 private:
  int64_t code_;
  std::string message_;
  std::string data_;
};

// A base::Error holding the record; data is JSON text ("" for none).
base::Error MakeRequestError(int64_t code, std::string message, std::string data = {});

// The four errors this program produces. Data are JSON values; the *Detail forms take the
// detail text and make the data {"error": detail}.
base::Error NewMethodNotFound(std::string_view method);
base::Error NewInvalidParams(const boost::json::value& data);
base::Error NewInternalError(const boost::json::value& data);
base::Error NewRequestCancelled(const boost::json::value& data);
base::Error NewInvalidParamsDetail(std::string_view detail);
base::Error NewInternalErrorDetail(std::string_view detail);
base::Error NewRequestCancelledDetail(std::string_view detail);

// No error gives no error; a RequestError itself passes unchanged; an error that is or wraps
// "context canceled" gives -32800 with its text as detail; anything else (a deadline included)
// gives -32603 with its text as detail. The result always holds a RequestError when present.
base::Error ToReqErr(const base::Error& err);

// The RequestError at the top of err (not one wrapped inside another error), or null.
const RequestError* AsRequestError(const base::Error& err);

}  // namespace velnor::acp
