// Reading the app server's rate-limit answers into the records the HTTP API returns.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>

#include "lib/base/errors.h"
#include "server/internal/agent/runtime.h"

namespace velnor::agent::codex {

struct RawRateLimitSnapshot {
  std::optional<std::string> limit_id;
  std::optional<CodexRateLimitWindow> primary, secondary;
};

struct RawRateLimitResponse {
  RawRateLimitSnapshot rate_limits;
  std::map<std::string, RawRateLimitSnapshot> by_limit_id;
  std::optional<CodexRateLimitResetCredits> reset_credits;
};

// A wrong type anywhere (a fractional "usedPercent") fails with the decoding error.
base::Status DecodeRateLimitResponse(const boost::json::value& v, RawRateLimitResponse* out);
// The week-long window (10080 minutes, give or take 3) of primary then secondary; else the
// secondary window; else none.
std::optional<CodexRateLimitWindow> SelectWeeklyWindow(const RawRateLimitSnapshot& s);
// The status of a ChatGPT-plan account: the "codex" limit when listed, else the top-level one.
CodexRateLimitStatus NormalizeRateLimitStatus(const RawRateLimitResponse& raw);
bool UsesChatGPTPlan(const std::optional<std::string>& account_type, bool requires_openai_auth);

}  // namespace velnor::agent::codex
