// One notification as Web Push and the notification script deliver it, and the builders of the
// notifications the service sends. Pure functions: every payload is a new value.
#pragma once

#include <boost/json/fwd.hpp>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace velnor::notify {

struct Payload {
  std::string type;
  std::string title;
  std::string body;  // the following are left out of the JSON when empty or false
  std::string tag;
  std::string url;
  std::string icon;
  std::string badge;
  bool renotify = false;
  bool require_interaction = false;
  std::map<std::string, std::string> data;
};

// The payload's JSON object: the fields in declaration order, data keys sorted.
boost::json::object ToJson(const Payload& p);
// Compact JSON text of ToJson, without a final newline.
std::string Encode(const Payload& p);

// A chat session's notification; kind "session.done" (also for a blank kind) or
// "session.ask_user". The event id names one occurrence; blank falls back to the kind's tag.
Payload BuildSessionPayload(std::string_view kind, std::string_view root_id,
                            std::string_view root_title, std::string_view session_key,
                            std::string_view session_title, std::string_view body,
                            std::string_view event_id);
// The outcome of a scheduled run: "scheduled.done" on success, else "scheduled.failed".
Payload BuildScheduledPayload(std::string_view root_id, std::string_view root_title,
                              std::string_view task_id, std::string_view task_name,
                              std::string_view session_key, std::string_view result,
                              std::string_view error_text, bool success, std::string_view event_id);
// The de-duplication key: the trimmed data "eventId" when not blank, else the trimmed tag.
std::string EventID(const Payload& p);

// The first text not blank after trimming, trimmed; "" when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
// The trimmed text when it has at most max code points; else "..." and its last max code points.
// Empty for an empty text or a max of 0 or less.
std::string TruncateRunes(std::string_view text, int max);
// "./?root=..&session=.." with the non-blank values query-escaped; "./" without either.
std::string SessionURL(std::string_view root_id, std::string_view session_key);

}  // namespace velnor::notify
