// The account's weekly rate limit and its reset credits, read and spent on the agent's
// app-server client.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/codex.h"
#include "server/internal/agent/codex/internal/rate_limits.h"
#include "server/internal/agent/codex/runtime.h"

namespace velnor::agent::codex {

namespace codexlib = ::velnor::codex;

namespace {

namespace bj = boost::json;
using base::json::Get;

// The app server may take long to reach the account service, but not forever.
constexpr auto kRequestTimeout = std::chrono::seconds(60);

// A JSON null is no error and leaves out as it was. The window is built in a local and stored at
// the end, so a failed field never leaves a half-filled window behind.
base::Status DecodeWindow(const bj::value& v, std::optional<CodexRateLimitWindow>* out) {
  if (v.is_null()) return {};
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "rate limit window"));
  CodexRateLimitWindow w;
  int used = 0;
  VELNOR_RETURN_IF_ERROR(Get(*o, "usedPercent", &used));
  w.used_percent = used;
  VELNOR_RETURN_IF_ERROR(Get(*o, "windowDurationMins", &w.window_duration_mins));
  VELNOR_RETURN_IF_ERROR(Get(*o, "resetsAt", &w.resets_at));
  *out = w;
  return {};
}

// Unlike DecodeWindow, this writes straight into out, so after an error the snapshot may be partly
// filled and must not be used.
base::Status DecodeSnapshot(const bj::value& v, RawRateLimitSnapshot* out) {
  if (v.is_null()) return {};
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "rate limit snapshot"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "limitId", &out->limit_id));
  // A window that is absent or null stays unset, which SelectWeeklyWindow has to cope with.
  if (const bj::value* p = o->if_contains("primary")) {
    VELNOR_RETURN_IF_ERROR(DecodeWindow(*p, &out->primary));
  }
  if (const bj::value* s = o->if_contains("secondary")) {
    VELNOR_RETURN_IF_ERROR(DecodeWindow(*s, &out->secondary));
  }
  return {};
}

// Works like DecodeWindow: null leaves out alone, and the result is stored only when the count and
// every listed credit have decoded.
base::Status DecodeCredits(const bj::value& v, std::optional<CodexRateLimitResetCredits>* out) {
  if (v.is_null()) return {};
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "rate limit reset credits"));
  CodexRateLimitResetCredits c;
  VELNOR_RETURN_IF_ERROR(Get(*o, "availableCount", &c.available_count));
  // The list is optional and the count is read on its own, so the count need not equal the number
  // of credits listed. One malformed entry fails the whole decode.
  if (const bj::array* list = base::json::GetArray(*o, "credits")) {
    for (const bj::value& e : *list) {
      VELNOR_ASSIGN_OR_RETURN(const bj::object* co,
                              base::json::AsObject(e, "rate limit reset credit"));
      CodexRateLimitResetCredit credit;
      VELNOR_RETURN_IF_ERROR(Get(*co, "id", &credit.id));
      VELNOR_RETURN_IF_ERROR(Get(*co, "resetType", &credit.reset_type));
      VELNOR_RETURN_IF_ERROR(Get(*co, "status", &credit.status));
      VELNOR_RETURN_IF_ERROR(Get(*co, "grantedAt", &credit.granted_at));
      VELNOR_RETURN_IF_ERROR(Get(*co, "expiresAt", &credit.expires_at));
      VELNOR_RETURN_IF_ERROR(Get(*co, "title", &credit.title));
      VELNOR_RETURN_IF_ERROR(Get(*co, "description", &credit.description));
      c.credits.push_back(std::move(credit));
    }
  }
  *out = std::move(c);
  return {};
}

// A week has 7 * 24 * 60 = 10080 minutes. Up to three minutes either way are accepted, both ends
// included. A window without a duration does not count as a week.
bool InWeek(const std::optional<CodexRateLimitWindow>& w) {
  return w && w->window_duration_mins && *w->window_duration_mins >= 10077 &&
         *w->window_duration_mins <= 10083;
}

// Asks the app server for the account and hands the two facts that matter, its type and whether
// OpenAI authentication is required, to UsesChatGPTPlan.
base::Result<bool> ReadUsesChatGPTPlan(const base::Context& ctx, codexlib::Codex& client) {
  bj::value params = bj::object{{"refreshToken", false}};
  bool uses = false;
  VELNOR_RETURN_IF_ERROR(client.AppServerRPCTyped(
      ctx, "account/read", &params, [&](const bj::value& v) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "account response"));
        bool requires_auth = false;
        VELNOR_RETURN_IF_ERROR(Get(*o, "requiresOpenaiAuth", &requires_auth));
        // Stays unset when the account is absent or null, and UsesChatGPTPlan takes that as no
        // plan.
        std::optional<std::string> type;
        if (const bj::value* a = o->if_contains("account"); a && !a->is_null()) {
          VELNOR_ASSIGN_OR_RETURN(const bj::object* ao, base::json::AsObject(*a, "account"));
          std::string t;
          VELNOR_RETURN_IF_ERROR(Get(*ao, "type", &t));
          type = t;
        }
        uses = UsesChatGPTPlan(type, requires_auth);
        return {};
      }));
  return uses;
}

// Two calls in order: the account is checked first, and the limits are requested only for a
// ChatGPT plan.
base::Result<CodexRateLimitStatus> ReadLimits(const base::Context& ctx, codexlib::Codex* client) {
  if (client == nullptr) return base::Unexpected(base::NewError("codex client not initialized"));
  VELNOR_ASSIGN_OR_RETURN(bool uses, ReadUsesChatGPTPlan(ctx, *client));
  // Another kind of account is not an error: the caller gets a default status and no limits
  // request is sent.
  if (!uses) return CodexRateLimitStatus{};
  RawRateLimitResponse raw;
  VELNOR_RETURN_IF_ERROR(client->AppServerRPCTyped(
      ctx, "account/rateLimits/read", nullptr,
      [&](const bj::value& v) { return DecodeRateLimitResponse(v, &raw); }));
  return NormalizeRateLimitStatus(raw);
}

}  // namespace

// Both conditions must hold. The type is compared without regard to case or outer blanks, so "
// ChatGPT " matches, while an unset type never does.
bool UsesChatGPTPlan(const std::optional<std::string>& account_type, bool requires_openai_auth) {
  return requires_openai_auth && account_type &&
         base::EqualFold(base::TrimSpace(*account_type), "chatgpt");
}

// Each of the three parts may be absent, but one that is present with the wrong shape fails the
// whole response. Out may be partly filled by then, so callers must drop it on error.
base::Status DecodeRateLimitResponse(const bj::value& v, RawRateLimitResponse* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "rate limits response"));
  if (const bj::value* s = o->if_contains("rateLimits")) {
    VELNOR_RETURN_IF_ERROR(DecodeSnapshot(*s, &out->rate_limits));
  }
  if (const bj::value* m = o->if_contains("rateLimitsByLimitId"); m && !m->is_null()) {
    VELNOR_ASSIGN_OR_RETURN(const bj::object* mo, base::json::AsObject(*m, "rateLimitsByLimitId"));
    for (const auto& kv : *mo) {
      // A fresh snapshot for each entry keeps the windows of one limit from leaking into the next
      // when a member is absent.
      RawRateLimitSnapshot snap;
      VELNOR_RETURN_IF_ERROR(DecodeSnapshot(kv.value(), &snap));
      out->by_limit_id[std::string(kv.key())] = std::move(snap);
    }
  }
  if (const bj::value* c = o->if_contains("rateLimitResetCredits")) {
    VELNOR_RETURN_IF_ERROR(DecodeCredits(*c, &out->reset_credits));
  }
  return {};
}

std::optional<CodexRateLimitWindow> SelectWeeklyWindow(const RawRateLimitSnapshot& s) {
  if (InWeek(s.primary)) return s.primary;
  if (InWeek(s.secondary)) return s.secondary;
  // Neither window is about a week long, so the secondary one is used whatever its length, even
  // when unset. With 300 minutes in primary and 43200 in secondary, the latter is returned.
  return s.secondary;
}

CodexRateLimitStatus NormalizeRateLimitStatus(const RawRateLimitResponse& raw) {
  CodexRateLimitStatus out;
  // Set without a test, because ReadLimits gets here only after the plan check has passed.
  out.uses_chatgpt_plan = true;
  auto it = raw.by_limit_id.find("codex");
  // The entry for "codex" replaces the general snapshot completely. If that entry has no windows,
  // weekly stays unset and rate_limits is not consulted.
  out.weekly = SelectWeeklyWindow(it != raw.by_limit_id.end() ? it->second : raw.rate_limits);
  if (raw.reset_credits) {
    out.reset_credits = *raw.reset_credits;
    // A negative count is shown as none left, so -1 becomes 0.
    if (out.reset_credits->available_count < 0) out.reset_credits->available_count = 0;
  }
  return out;
}

base::Result<CodexRateLimitStatus> Runtime::ReadRateLimits(const base::Context& ctx,
                                                           const agent::CodexRuntimeOpenInput& in) {
  std::shared_ptr<codexlib::Codex> client = GetOrCreateClient(in);
  // The one deadline covers both the account check and the limits request, so together they get 60
  // seconds.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  return ReadLimits(req_ctx, client.get());
}

// The plan and the key are checked before anything is spent. Then the credit is consumed and the
// limits are read again for the result.
base::Result<CodexConsumeRateLimitResetResult> Runtime::ConsumeRateLimitReset(
    const base::Context& ctx, const std::string& idempotency_key, const std::string& credit_id,
    const agent::CodexRuntimeOpenInput& in) {
  std::shared_ptr<codexlib::Codex> client = GetOrCreateClient(in);
  // All requests below share this deadline, including the account check that ReadLimits repeats,
  // so a slow consume leaves less time for the final read.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  VELNOR_ASSIGN_OR_RETURN(bool uses, ReadUsesChatGPTPlan(req_ctx, *client));
  if (!uses) {
    return base::Unexpected(
        base::NewError("ChatGPT plan authentication required for rate limit reset"));
  }
  const std::string key(base::TrimSpace(idempotency_key));
  if (key.empty()) return base::Unexpected(base::NewError("idempotency key required"));
  bj::value params = bj::object{{"idempotencyKey", key}};
  // The member is sent only when the caller named a credit; a blank id is left out of the request
  // instead of being sent as "".
  if (const std::string id(base::TrimSpace(credit_id)); !id.empty()) {
    params.as_object()["creditId"] = id;
  }
  std::string outcome;
  VELNOR_RETURN_IF_ERROR(client->AppServerRPCTyped(
      req_ctx, "account/rateLimitResetCredit/consume", &params,
      [&](const bj::value& v) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "consume response"));
        return Get(*o, "outcome", &outcome);
      }));
  // Read after the consume call, so that the returned status is not the one from before the reset.
  auto status = ReadLimits(req_ctx, client.get());
  if (!status) {
    // The consume call has already been answered at this point, so the error carries its outcome.
    // A caller must not take this failure to mean that nothing was spent.
    return base::Unexpected(
        base::Errorf("refresh rate limits after %s: %w", outcome, status.error()));
  }
  return CodexConsumeRateLimitResetResult{.outcome = outcome, .status = std::move(*status)};
}

}  // namespace velnor::agent::codex
