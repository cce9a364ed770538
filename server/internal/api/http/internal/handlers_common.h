// What the route handlers of several families share: body readers, the broadcast to every
// client, the configured shells and the fixed-text error reply.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/net/http.h"
#include "server/internal/agent/config.h"

namespace velnor::kanban {
class Service;
}  // namespace velnor::kanban

namespace velnor::api {

class AppContext;

// The first JSON value of the body, read up to limit bytes (a longer body is cut there, and the
// cut document then fails); what follows the value is ignored. It must be an object or null
// (null reads as {}); a failure is the JSON reader's text.
base::Result<boost::json::object> ReadFirstBodyObject(net::Request& req, uint64_t limit);
// ReadFirstBodyObject with every failure "invalid json body".
base::Result<boost::json::object> ReadBodyObject(net::Request& req, uint64_t limit);
// ReadBodyObject, except that a body of nothing but white space reads as {}.
base::Result<boost::json::object> ReadOptionalBodyObject(net::Request& req, uint64_t limit);

// "json: unknown field \"x\"" for the first key of o that keys does not name.
base::Status OnlyKnownKeys(const boost::json::object& o,
                           std::initializer_list<std::string_view> keys);

// The body as exactly one JSON object holding only the named keys, read through a reader that
// fails beyond limit bytes. The JSON reader's own texts for bad JSON, a body over the limit
// ("http: request body too large") and a key not named ("json: unknown field \"x\""); "one JSON
// object required" when anything but white space follows the object.
base::Result<boost::json::object> ReadStrictBodyObject(
    net::Request& req, uint64_t limit, std::initializer_list<std::string_view> keys);

// The query's before_time and after_time: each RFC 3339 or absent (the zero time), not both.
struct TimeWindow {
  base::Time before, after;
};
base::Result<TimeWindow> ParseTimeWindowQuery(const net::Request& req);

// Sends {type, payload} to every connected client; nothing without an application context.
void BroadcastToAll(AppContext* ctx, std::string type, boost::json::object payload);

// Sends "root.changed" {"action", "root_id", then the keys of each extra in order} to every
// client; nothing without an application context.
void BroadcastRootChanged(AppContext* ctx, std::string_view action, std::string_view root_id,
                          std::initializer_list<boost::json::object> extras = {});

// The shells of the current agents configuration; none without a context or pool.
std::vector<agent::Shell> ConfiguredShells(AppContext* ctx);

// The task board of the application context, or null with the 503 answered: "app context
// unavailable" without a context, else the context's own error.
kanban::Service* KanbanServiceOrRespond(AppContext* ctx, net::Response& resp);

// Answers status with {"error": text}.
void RespondErrorText(net::Response& resp, int status, std::string_view text);

}  // namespace velnor::api
