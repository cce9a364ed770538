// What tells a benchmark's WebSocket client that a chat turn failed: a turn whose agent did not
// start or broke off still ends with "session.done", so a benchmark that waits for it alone
// would give the figures of failed turns.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::bench {

// The frame's text when it tells of a failure (an answer with an "error", as "session.error",
// or an "error" event of the session's stream); "" for any other frame.
inline std::string FailureOf(const boost::json::value& frame) {
  if (!frame.is_object()) return "";
  const boost::json::object& o = frame.get_object();
  bool failed = o.contains("error");
  if (const auto* payload = o.if_contains("payload"); payload != nullptr && payload->is_object()) {
    if (const auto* event = payload->get_object().if_contains("event");
        event != nullptr && event->is_object()) {
      const auto* type = event->get_object().if_contains("type");
      failed = failed || (type != nullptr && *type == "error");
    }
  }
  return failed ? base::json::Write(frame) : "";
}

// The first failure among the frames; "" when none tells of one.
inline std::string FirstFailure(const std::vector<boost::json::value>& frames) {
  for (const auto& f : frames) {
    if (std::string text = FailureOf(f); !text.empty()) return text.substr(0, 500);
  }
  return "";
}

}  // namespace velnor::bench
