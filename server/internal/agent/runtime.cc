/*
 * Defines the JSON form of the Codex rate-limit records. Each Describe names a record's keys once
 * for whatever visitor V is passed in, and nested records are reached through their own Describe.
 */
#include "server/internal/agent/runtime.h"

#include "lib/base/json_mapping.h"

namespace velnor::agent {

template <class V>
void Describe(V& v, CodexRateLimitWindow& r) {
  v.Field("used_percent", r.used_percent);
  v.IfPresent("window_duration_mins", r.window_duration_mins);
  v.IfPresent("resets_at", r.resets_at);
}

// expires_at is optional, so an absent time stays distinct from 0; granted_at has no such state.
template <class V>
void Describe(V& v, CodexRateLimitResetCredit& r) {
  v.Field("id", r.id);
  v.OmitEmpty("reset_type", r.reset_type);
  v.OmitEmpty("status", r.status);
  v.OmitEmpty("granted_at", r.granted_at);
  v.IfPresent("expires_at", r.expires_at);
  v.OmitEmpty("title", r.title);
  v.OmitEmpty("description", r.description);
}

template <class V>
void Describe(V& v, CodexRateLimitResetCredits& r) {
  v.Field("available_count", r.available_count);
  v.OmitEmpty("credits", r.credits);
}

// The plan flag is a plain Field, so an account without a plan still sends it as false, with both
// optional parts left out.
template <class V>
void Describe(V& v, CodexRateLimitStatus& r) {
  v.Field("uses_chatgpt_plan", r.uses_chatgpt_plan);
  v.IfPresent("weekly", r.weekly);
  v.IfPresent("reset_credits", r.reset_credits);
}

template <class V>
void Describe(V& v, CodexConsumeRateLimitResetResult& r) {
  v.Field("outcome", r.outcome);
  v.Field("status", r.status);
}

VELNOR_JSON_WRITER(CodexRateLimitWindow);
VELNOR_JSON_WRITER(CodexRateLimitResetCredit);
VELNOR_JSON_WRITER(CodexRateLimitResetCredits);
VELNOR_JSON_WRITER(CodexRateLimitStatus);
VELNOR_JSON_WRITER(CodexConsumeRateLimitResetResult);

}  // namespace velnor::agent
