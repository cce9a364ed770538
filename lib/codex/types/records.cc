/*
 * Maps the library's request, response and notification records to and from JSON. Each record has
 * a Describe template that names its members to a visitor, and nested records are handled through
 * their own Describe or mapping. The ToJson and FromJson functions at the end run those templates
 * through RecordValue and ReadRecord, so one description serves both directions. A changed member
 * name or rule therefore affects reading and writing alike.
 */
#include "lib/codex/types/records.h"

#include <boost/json/value.hpp>

#include "lib/base/json_mapping.h"

namespace velnor::codex::types {

namespace bj = boost::json;
namespace json = base::json;

// V decides what happens to a member, and the record is taken by non-const reference so that the
// same template can also fill it. The quoted names are the JSON spelling and must match the other
// side exactly. Describe has to stay in the namespace of its record, where argument-dependent
// lookup finds it.
template <class V>
void Describe(V& v, ClientInfo& c) {
  v.Field("name", c.name);
  v.Field("version", c.version);
}

// One record serves several kinds of input, told apart by type. Only type is unconditional; an
// input with just type and text filled in is written with those two members.
template <class V>
void Describe(V& v, UserInput& u) {
  v.Field("type", u.type);
  v.OmitEmpty("text", u.text);
  v.OmitEmpty("path", u.path);
  v.OmitEmpty("url", u.url);
  v.OmitEmpty("name", u.name);
}

// These settings use snake_case names, unlike most records here, so a member cannot simply be
// renamed to camelCase for consistency.
template <class V>
void Describe(V& v, CollaborationModeSettings& s) {
  v.Field("model", s.model);
  v.IfPresent("reasoning_effort", s.reasoning_effort);
  v.IfPresent("developer_instructions", s.developer_instructions);
}

template <class V>
void Describe(V& v, CollaborationMode& m) {
  v.Field("mode", m.mode);
  // The settings are a plain Field, so the nested object is written even when nothing in it was
  // filled in.
  v.Field("settings", m.settings);
}

// ---- approvals and questions ----

template <class V>
void Describe(V& v, AskUserQuestionOption& o) {
  v.Field("label", o.label);
  v.Field("description", o.description);
}

template <class V>
void Describe(V& v, AskUserQuestion& q) {
  v.Field("id", q.id);
  v.Field("header", q.header);
  v.Field("question", q.question);
  // The flags and the options are left out when empty, so for a reader their absence means the
  // same as false or no options.
  v.OmitEmpty("isOther", q.is_other);
  v.OmitEmpty("isSecret", q.is_secret);
  v.OmitEmpty("options", q.options);
}

template <class V>
void Describe(V& v, AskUserRequest& r) {
  v.Field("threadId", r.thread_id);
  v.Field("turnId", r.turn_id);
  v.Field("itemId", r.item_id);
  v.Field("questions", r.questions);
}

// The name "answers" appears at two levels: the response maps question ids to these records, and
// each holds its own "answers", as in {"answers":{"q1":{"answers":...}}}.
template <class V>
void Describe(V& v, AskUserAnswer& a) {
  v.Field("answers", a.answers);
}

// The answers are written in ascending order of question id.
template <class V>
void Describe(V& v, AskUserResponse& r) {
  v.Field("answers", r.answers);
}

template <class V>
void Describe(V& v, ThreadUnsubscribeResponse& r) {
  v.Field("status", r.status);
}

// ---- models and configuration ----

template <class V>
void Describe(V& v, ModelListParams& p) {
  // Nothing here is required, so parameters with no member set are written as an empty object.
  v.IfPresent("cursor", p.cursor);
  v.IfPresent("limit", p.limit);
  v.IfPresent("includeHidden", p.include_hidden);
}

template <class V>
void Describe(V& v, ModelUpgradeInfo& u) {
  v.Field("model", u.model);
  v.IfPresent("upgradeCopy", u.upgrade_copy);
  v.IfPresent("modelLink", u.model_link);
  v.IfPresent("migrationMarkdown", u.migration_markdown);
}

template <class V>
void Describe(V& v, ModelAvailabilityNux& n) {
  v.Field("message", n.message);
}

template <class V>
void Describe(V& v, ReasoningEffortOption& r) {
  v.Field("reasoningEffort", r.reasoning_effort);
  v.Field("description", r.description);
}

// Mixes all three rules: optional details appear only when set, the two lists only when not empty,
// and the flags unconditionally, so a false "hidden" or "isDefault" is stated explicitly.
template <class V>
void Describe(V& v, Model& m) {
  v.Field("id", m.id);
  v.Field("model", m.model);
  v.IfPresent("upgrade", m.upgrade);
  v.IfPresent("upgradeInfo", m.upgrade_info);
  v.IfPresent("availabilityNux", m.availability_nux);
  v.Field("displayName", m.display_name);
  v.Field("description", m.description);
  v.Field("hidden", m.hidden);
  v.OmitEmpty("supportedReasoningEfforts", m.supported_reasoning_efforts);
  v.Field("defaultReasoningEffort", m.default_reasoning_effort);
  v.OmitEmpty("inputModalities", m.input_modalities);
  v.Field("supportsPersonality", m.supports_personality);
  v.Field("isDefault", m.is_default);
}

template <class V>
void Describe(V& v, ModelListResponse& r) {
  v.Field("data", r.data);
  // Unlike the request's cursor, this is a plain Field and is not dropped for lack of a value.
  v.Field("nextCursor", r.next_cursor);
}

template <class V>
void Describe(V& v, ConfigReadParams& p) {
  v.Field("includeLayers", p.include_layers);
  v.OmitEmpty("cwd", p.cwd);
}

// The keys are snake_case although the surrounding messages use camelCase. Each is optional, which
// keeps a setting that is absent apart from one that is an empty text.
template <class V>
void Describe(V& v, EffectiveConfig& c) {
  v.IfPresent("model", c.model);
  v.IfPresent("model_provider", c.model_provider);
  v.IfPresent("profile", c.profile);
  v.IfPresent("model_reasoning_effort", c.model_reasoning_effort);
  v.IfPresent("service_tier", c.service_tier);
}

template <class V>
void Describe(V& v, ConfigReadResponse& r) {
  v.Field("config", r.config);
}

// ---- goals ----

template <class V>
void Describe(V& v, ThreadGoalSetParams& p) {
  // Only the thread is unconditional, so a caller can send just what it wants to set: a budget of
  // 100 alone gives {"threadId":"t","tokenBudget":100}.
  v.Field("threadId", p.thread_id);
  v.IfPresent("objective", p.objective);
  v.IfPresent("status", p.status);
  v.IfPresent("tokenBudget", p.token_budget);
}

template <class V>
void Describe(V& v, ThreadGoalSetResponse& r) {
  v.Field("goal", r.goal);
}

template <class V>
void Describe(V& v, ThreadGoalGetResponse& r) {
  v.Field("goal", r.goal);
}

template <class V>
void Describe(V& v, ThreadGoalClearResponse& r) {
  v.Field("cleared", r.cleared);
}

// ---- review, shell commands, login ----

template <class V>
void Describe(V& v, ReviewTarget& t) {
  // The type says which of the other members matter. An empty branch, sha or instructions is
  // dropped, while the title depends on being set, so a title set to an empty text is still
  // written.
  v.Field("type", t.type);
  v.OmitEmpty("branch", t.branch);
  v.OmitEmpty("sha", t.sha);
  v.IfPresent("title", t.title);
  v.OmitEmpty("instructions", t.instructions);
}

template <class V>
void Describe(V& v, ReviewStartParams& p) {
  v.Field("threadId", p.thread_id);
  v.Field("target", p.target);
  v.IfPresent("delivery", p.delivery);
}

template <class V>
void Describe(V& v, ThreadShellCommandParams& p) {
  v.Field("threadId", p.thread_id);
  v.Field("command", p.command);
}

template <class V>
void Describe(V& v, LoginAccountDeviceCodeResponse& r) {
  v.Field("type", r.type);
  v.Field("loginId", r.login_id);
  v.Field("verificationUrl", r.verification_url);
  v.Field("userCode", r.user_code);
}

template <class V>
void Describe(V& v, AccountUpdatedNotification& n) {
  v.IfPresent("authMode", n.auth_mode);
  v.IfPresent("planType", n.plan_type);
}

// The outcome is unconditional; the login id and the error text may each be missing, so readers
// should decide by success and not by whether an error is there.
template <class V>
void Describe(V& v, AccountLoginCompletedNotification& n) {
  v.IfPresent("loginId", n.login_id);
  v.Field("success", n.success);
  v.IfPresent("error", n.error);
}

// One flat record covers the stages of a login, with status as the only unconditional member. An
// event that carries just a status and an error is written with those two alone.
template <class V>
void Describe(V& v, LoginEvent& e) {
  v.Field("status", e.status);
  v.OmitEmpty("loginId", e.login_id);
  v.OmitEmpty("verificationUrl", e.verification_url);
  v.OmitEmpty("userCode", e.user_code);
  v.OmitEmpty("error", e.error);
  v.IfPresent("accountUpdated", e.account_updated);
}

// ---- account and rate limits ----

template <class V>
void Describe(V& v, Account& a) {
  v.Field("type", a.type);
  v.Field("email", a.email);
  v.Field("planType", a.plan_type);
}

template <class V>
void Describe(V& v, GetAccountResponse& r) {
  // The account may be missing while requiresOpenaiAuth is still given, so the two have to be
  // looked at separately.
  v.IfPresent("account", r.account);
  v.Field("requiresOpenaiAuth", r.requires_openai_auth);
}

template <class V>
void Describe(V& v, RateLimitWindow& w) {
  v.Field("usedPercent", w.used_percent);
  v.IfPresent("windowDurationMins", w.window_duration_mins);
  v.IfPresent("resetsAt", w.resets_at);
}

template <class V>
void Describe(V& v, CreditsSnapshot& c) {
  v.Field("hasCredits", c.has_credits);
  v.Field("unlimited", c.unlimited);
  v.IfPresent("balance", c.balance);
}

// Every member is optional, so an empty object is a valid snapshot and callers must check each
// part before using it.
template <class V>
void Describe(V& v, RateLimitSnapshot& s) {
  v.IfPresent("limitId", s.limit_id);
  v.IfPresent("limitName", s.limit_name);
  v.IfPresent("primary", s.primary);
  v.IfPresent("secondary", s.secondary);
  v.IfPresent("credits", s.credits);
  v.IfPresent("planType", s.plan_type);
}

template <class V>
void Describe(V& v, GetAccountRateLimitsResponse& r) {
  v.Field("rateLimits", r.rate_limits);
  // The limits keyed by id come in addition to the single snapshot above and are left out when
  // there are none.
  v.OmitEmpty("rateLimitsByLimitId", r.rate_limits_by_limit_id);
}

// ---- slash commands ----

template <class V>
void Describe(V& v, SlashCommandInfo& c) {
  v.Field("name", c.name);
  v.OmitEmpty("description", c.description);
  v.OmitEmpty("argument_hint", c.argument_hint);
}

// ---- the mappings this library's header offers ----

namespace {

// Deduces the record from out, so that each FromJson below is a single call, and hands the status
// of ReadRecord back unchanged.
template <class T>
base::Status Read(const bj::value& v, T* out) {
  return json::ReadRecord(v, out, "object");
}

}  // namespace

// Sets the mode and leaves the settings at their defaults for the caller to fill in.
CollaborationMode NewCollaborationMode(CollaborationModeKind mode) {
  return CollaborationMode{.mode = std::move(mode), .settings = {}};
}

// These wrappers instantiate the Describe templates here, so callers need only the declarations. A
// record without a wrapper can still be written as a nested member of another one, but not on its
// own.
bj::value ToJson(const ClientInfo& c) { return base::json::RecordValue(c); }
bj::value ToJson(const UserInput& u) { return base::json::RecordValue(u); }
bj::value ToJson(const CollaborationMode& m) { return base::json::RecordValue(m); }
bj::value ToJson(const AskUserRequest& r) { return base::json::RecordValue(r); }
bj::value ToJson(const AskUserResponse& r) { return base::json::RecordValue(r); }
bj::value ToJson(const ModelListParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const Model& m) { return base::json::RecordValue(m); }
bj::value ToJson(const ConfigReadParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const ThreadGoalSetParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const ReviewStartParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const ThreadShellCommandParams& p) { return base::json::RecordValue(p); }
bj::value ToJson(const LoginEvent& e) { return base::json::RecordValue(e); }
bj::value ToJson(const SlashCommandInfo& c) { return base::json::RecordValue(c); }

// Reading is offered mainly for what arrives, responses and notifications, while parameters have
// only ToJson. CollaborationMode and AskUserRequest have both directions, so a change to their
// Describe must suit both.
base::Status FromJson(const bj::value& v, CollaborationMode* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, AskUserRequest* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ThreadUnsubscribeResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ModelListResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ConfigReadResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ThreadGoalSetResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ThreadGoalGetResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, ThreadGoalClearResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, LoginAccountDeviceCodeResponse* out) {
  return Read(v, out);
}
base::Status FromJson(const bj::value& v, AccountUpdatedNotification* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, AccountLoginCompletedNotification* out) {
  return Read(v, out);
}
base::Status FromJson(const bj::value& v, GetAccountResponse* out) { return Read(v, out); }
base::Status FromJson(const bj::value& v, GetAccountRateLimitsResponse* out) {
  return Read(v, out);
}

}  // namespace velnor::codex::types
