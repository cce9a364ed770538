/*
 * Builds JSON answers and error bodies. Errors become an object, values become HTML-safe text, and
 * both end in RespondJSONText, the one place that sets the type, status and final newline.
 */
#include "server/internal/api/http/reply.h"

#include <boost/json.hpp>

#include <string>

#include "lib/base/json.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::api {

void RespondJSON(net::Response& resp, int status, const boost::json::value& value) {
  RespondJSONText(resp, status, base::json::Write(value, {.escape_html = true}));
}

void RespondJSONText(net::Response& resp, int status, std::string body) {
  resp.SetHeader("Content-Type", "application/json");
  resp.SetStatus(status);
  body.push_back('\n');
  resp.SetBody(std::move(body));
}

boost::json::object ErrorBody(const base::Error& err) {
  boost::json::object body;
  std::shared_ptr<const apperr::Error> classified = apperr::Classify(err);
  if (classified) {
    body["code"] = classified->code;
    base::json::PutIfNotEmpty(body, "detail", classified->detail);
  }
  body["error"] = err.Message();
  // Tested a second time so that "error" lands between "detail" and "message": the object keeps
  // insertion order, and this sequence makes the members come out alphabetically.
  if (classified) {
    body["message"] = classified->message;
    base::json::PutIfNotEmpty(body, "operation", classified->op);
    base::json::PutIfNotEmpty(body, "path", classified->path);
  }
  return body;
}

void RespondError(net::Response& resp, int status, const base::Error& err) {
  RespondJSON(resp, status, ErrorBody(err));
}

base::Error ErrInvalidRequest(std::string_view message) {
  return base::NewError(std::string(message));
}

}  // namespace velnor::api
