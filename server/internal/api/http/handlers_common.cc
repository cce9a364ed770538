/*
 * Helpers shared by the HTTP handlers: request bodies read as JSON objects, a time window taken
 * from the query, and access to services through the application context. The body readers share
 * one parser that stops after the first JSON value and differ in what they accept around it and in
 * how much of an error they pass on. Helpers that take a context pointer accept null.
 */
#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/agent/pool.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request.h"
#include "server/internal/api/stream/hub.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Parses the first value of text; *used is how much of text it took.
base::Result<json::value> parseFirstValue(std::string_view text, size_t* used) {
  json::parse_options opts;
  opts.max_depth = base::json::kMaxDepth;
  // The stream parser is used because write_some stops at the end of the first value instead of
  // failing on what follows it.
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  *used = p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 could still go on, so only finish completes it; for a cut text such
  // as {"a":1 it sets the error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) {
    return base::Unexpected(base::NewError(ec ? ec.message() : "unexpected end of JSON input"));
  }
  return p.release();
}

// At most limit bytes of the body.
base::Result<std::string> readBodyPrefix(net::Request& req, uint64_t limit) {
  std::string body;
  char buf[16 << 10];
  // A longer body is cut at the limit without an error here; the cut shows up later as a parse
  // error, unless the first value ended before it.
  while (body.size() < limit) {
    VELNOR_ASSIGN_OR_RETURN(
        size_t n,
        req.ReadBody(req.ctx(), buf, std::min<uint64_t>(sizeof buf, limit - body.size())));
    if (n == 0) break;
    body.append(buf, n);
  }
  return body;
}

base::Result<json::object> firstObject(std::string_view body) {
  size_t used = 0;
  VELNOR_ASSIGN_OR_RETURN(json::value v, parseFirstValue(body, &used));
  // A JSON null counts as an object without keys.
  if (v.is_null()) return json::object();
  if (!v.is_object()) return base::Unexpected(base::json::TypeError(v, "", "object"));
  return std::move(v.as_object());
}

const base::Error kErrInvalidJSONBody = base::NewError("invalid json body");

}  // namespace

// Passes on the parser's own message. Text after the first value is ignored: {"a":1} junk gives
// {"a":1}.
base::Result<json::object> ReadFirstBodyObject(net::Request& req, uint64_t limit) {
  VELNOR_ASSIGN_OR_RETURN(std::string body, readBodyPrefix(req, limit));
  return firstObject(body);
}

// Every failure, of reading as well as of parsing, becomes the same "invalid json body". An empty
// body is a failure here.
base::Result<json::object> ReadBodyObject(net::Request& req, uint64_t limit) {
  auto body = ReadFirstBodyObject(req, limit);
  if (!body) return base::Unexpected(kErrInvalidJSONBody);
  return body;
}

base::Result<json::object> ReadOptionalBodyObject(net::Request& req, uint64_t limit) {
  auto body = readBodyPrefix(req, limit);
  if (!body) return base::Unexpected(kErrInvalidJSONBody);
  // Only a blank body counts as left out; anything else has to parse.
  if (base::TrimSpace(*body).empty()) return json::object();
  auto obj = firstObject(*body);
  if (!obj) return base::Unexpected(kErrInvalidJSONBody);
  return obj;
}

// Compares names exactly, at the top level only, and reports the first unknown key.
base::Status OnlyKnownKeys(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (const auto& member : o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(member.key())) == keys.end()) {
      return base::Unexpected(
          base::NewError("json: unknown field " + base::json::QuoteString(member.key())));
    }
  }
  return {};
}

// Unlike the other readers it refuses null, unknown keys and text after the object, and it passes
// on the detailed error.
base::Result<json::object> ReadStrictBodyObject(net::Request& req, uint64_t limit,
                                                std::initializer_list<std::string_view> keys) {
  // Set before ReadAll, which takes no limit of its own.
  req.SetMaxBodyBytes(limit);
  VELNOR_ASSIGN_OR_RETURN(std::string body, req.ReadAll());
  size_t used = 0;
  VELNOR_ASSIGN_OR_RETURN(json::value v, parseFirstValue(body, &used));
  if (!v.is_object()) return base::Unexpected(base::json::TypeError(v, "", "object"));
  VELNOR_RETURN_IF_ERROR(OnlyKnownKeys(v.as_object(), keys));
  // Only white space may follow the value. Keys are checked first, so a body with both faults
  // reports the unknown field.
  if (!base::TrimSpace(std::string_view(body).substr(used)).empty()) {
    return base::Unexpected(base::NewError("one JSON object required"));
  }
  return std::move(v.as_object());
}

base::Result<TimeWindow> ParseTimeWindowQuery(const net::Request& req) {
  VELNOR_ASSIGN_OR_RETURN(base::Time before, ParseOptionalTimeQuery(req, "before_time"));
  VELNOR_ASSIGN_OR_RETURN(base::Time after, ParseOptionalTimeQuery(req, "after_time"));
  // A zero time stands for a parameter not given; with neither given, both fields of the window
  // are zero.
  if (!before.IsZero() && !after.IsZero()) {
    return base::Unexpected(ErrInvalidRequest("before_time and after_time are mutually exclusive"));
  }
  return TimeWindow{before, after};
}

void BroadcastToAll(AppContext* ctx, std::string type, json::object payload) {
  if (ctx == nullptr) return;
  ctx->GetSessionStreamHub()->BroadcastAll(
      WSResponse{.type = std::move(type), .payload = MakeJson(std::move(payload))});
}

std::vector<agent::Shell> ConfiguredShells(AppContext* ctx) {
  if (ctx == nullptr || ctx->GetAgentPool() == nullptr) return {};
  return ctx->GetAgentPool()->Config().shells;
}

// On nullptr the 503 is already written, so the caller must return without answering again.
kanban::Service* KanbanServiceOrRespond(AppContext* ctx, net::Response& resp) {
  if (ctx == nullptr) {
    RespondErrorText(resp, 503, "app context unavailable");
    return nullptr;
  }
  auto svc = ctx->GetKanbanService();
  if (!svc) {
    RespondError(resp, 503, svc.error());
    return nullptr;
  }
  return *svc;
}

void RespondErrorText(net::Response& resp, int status, std::string_view text) {
  RespondError(resp, status, ErrInvalidRequest(text));
}

}  // namespace velnor::api
