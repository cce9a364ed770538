#include "server/internal/agent/runtime.h"

#include <boost/json.hpp>

namespace velnor::agent {

namespace json = boost::json;

json::value ToJson(const CodexRateLimitWindow& v) {
  json::object o;
  o["used_percent"] = v.used_percent;
  if (v.window_duration_mins) o["window_duration_mins"] = *v.window_duration_mins;
  if (v.resets_at) o["resets_at"] = *v.resets_at;
  return o;
}

json::value ToJson(const CodexRateLimitResetCredit& v) {
  json::object o;
  o["id"] = v.id;
  if (!v.reset_type.empty()) o["reset_type"] = v.reset_type;
  if (!v.status.empty()) o["status"] = v.status;
  if (v.granted_at != 0) o["granted_at"] = v.granted_at;
  if (v.expires_at) o["expires_at"] = *v.expires_at;
  if (!v.title.empty()) o["title"] = v.title;
  if (!v.description.empty()) o["description"] = v.description;
  return o;
}

json::value ToJson(const CodexRateLimitResetCredits& v) {
  json::object o;
  o["available_count"] = v.available_count;
  if (!v.credits.empty()) {
    json::array a;
    for (const auto& c : v.credits) a.push_back(ToJson(c));
    o["credits"] = std::move(a);
  }
  return o;
}

json::value ToJson(const CodexRateLimitStatus& v) {
  json::object o;
  o["uses_chatgpt_plan"] = v.uses_chatgpt_plan;
  if (v.weekly) o["weekly"] = ToJson(*v.weekly);
  if (v.reset_credits) o["reset_credits"] = ToJson(*v.reset_credits);
  return o;
}

json::value ToJson(const CodexConsumeRateLimitResetResult& v) {
  json::object o;
  o["outcome"] = v.outcome;
  o["status"] = ToJson(v.status);
  return o;
}

}  // namespace velnor::agent
