// The JSON and error answers that every HTTP handler sends, and the plain error of refused
// protected requests.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/http.h"

namespace velnor::api {

// Sets "Content-Type: application/json", the status, and the value as JSON (<, > and &
// escaped, members in the value's order) followed by one newline.
void RespondJSON(net::Response& resp, int status, const boost::json::value& value);
// The same for a body that the caller wrote as JSON text (HTML-safe, as RespondJSON writes it);
// the final newline is added here.
void RespondJSONText(net::Response& resp, int status, std::string body);

// The error body {"code", "detail", "error", "message", "operation", "path"}: "error" always,
// the others only for a classified file error (detail, operation and path when not empty).
boost::json::object ErrorBody(const base::Error& err);
// Writes ErrorBody with RespondJSON and the given status.
void RespondError(net::Response& resp, int status, const base::Error& err);

// A plain error whose text is the message ("invalid protected payload", "e2ee_proof_invalid").
base::Error ErrInvalidRequest(std::string_view message);

}  // namespace velnor::api
