// Option, request and response records of the Codex client library: client and thread
// options, turn inputs and collaboration modes, approvals and questions, model and config
// catalogues, goals, review, shell commands, login, account and rate limits, slash commands,
// and the event queue of a streamed turn.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/errors.h"
#include "lib/codex/types/events.h"

namespace velnor::codex::types {

// Where diagnostic lines go: one call per line, without its line feed. Empty: standard error.
using TextSink = std::function<void(std::string_view line)>;

using TransportMode = std::string;
using SandboxMode = std::string;
using ApprovalMode = std::string;
using ModelReasoningEffort = std::string;
using ReasoningEffort = std::string;
using WebSearchMode = std::string;
using CollaborationModeKind = std::string;
using ThreadUnsubscribeStatus = std::string;
using ReviewDelivery = std::string;
using PlanType = std::string;

struct ClientInfo {
  std::string name;
  std::string version;
};
boost::json::value ToJson(const ClientInfo& c);

struct CodexOptions {
  TransportMode transport;  // "" or "app-server": the app server; anything else: exec mode
  std::string app_server_path_override;
  std::vector<std::string> app_server_args;
  ClientInfo client_info;
  std::string codex_path_override;
  std::string base_url;
  std::string api_key;
  // Replaces the service's environment for the child when present.
  std::optional<std::map<std::string, std::string>> env;
  bool verbose = false;
  TextSink verbose_writer;
};

// One input item of a turn: "text", "image", "localImage"/"local_image", "skill", "mention".
struct UserInput {
  std::string type, text, path, url, name;
};
boost::json::value ToJson(const UserInput& u);

struct CollaborationModeSettings {
  std::string model;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::string> developer_instructions;
};

struct CollaborationMode {
  CollaborationModeKind mode;  // "plan" or "default"
  CollaborationModeSettings settings;
};
// A mode of this kind with empty settings.
CollaborationMode NewCollaborationMode(CollaborationModeKind mode);
boost::json::value ToJson(const CollaborationMode& m);
base::Status FromJson(const boost::json::value& v, CollaborationMode* out);

// ---- approvals and questions ----

struct ApprovalRequest {
  std::string item_id;
  std::string item_type;  // "commandExecution", "fileChange" or what the server names
};
// "approved" and "rejected" are translated for the server; any other text goes as it is.
using ApprovalDecision = std::string;
using ApprovalHandler = std::function<base::Result<ApprovalDecision>(const ApprovalRequest&)>;

struct AskUserQuestionOption {
  std::string label, description;
};
struct AskUserQuestion {
  std::string id, header, question;
  bool is_other = false;
  bool is_secret = false;
  std::vector<AskUserQuestionOption> options;
};
struct AskUserRequest {
  std::string thread_id, turn_id, item_id;
  std::vector<AskUserQuestion> questions;
};
struct AskUserAnswer {
  std::vector<std::string> answers;
};
struct AskUserResponse {
  std::map<std::string, AskUserAnswer> answers;
};
using AskUserHandler = std::function<base::Result<AskUserResponse>(const AskUserRequest&)>;
base::Status FromJson(const boost::json::value& v, AskUserRequest* out);
boost::json::value ToJson(const AskUserRequest& r);
boost::json::value ToJson(const AskUserResponse& r);

// ---- threads ----

struct ThreadOptions {
  std::string model;
  std::string model_provider;
  SandboxMode sandbox_mode;
  std::string working_directory;
  std::string developer_instructions;
  bool skip_git_repo_check = false;
  bool disable_skills = false;
  std::string fast_service;  // "on", "off", anything else: unset
  ModelReasoningEffort model_reasoning_effort;
  bool network_access_enabled = false;
  WebSearchMode web_search_mode;
  std::optional<bool> web_search_enabled;
  ApprovalMode approval_policy;
  ApprovalHandler approval_handler;
  AskUserHandler ask_user_handler;
  std::vector<std::string> additional_directories;
  std::optional<CollaborationMode> collaboration_mode;
};

struct ThreadUnsubscribeResponse {
  ThreadUnsubscribeStatus status;
};
base::Status FromJson(const boost::json::value& v, ThreadUnsubscribeResponse* out);

// The events of one run, one at a time: the queue has no buffer and is closed when the run ends.
struct StreamedTurn {
  std::shared_ptr<base::Chan<ThreadEventPtr>> events;
};

// ---- models and configuration ----

struct ModelListParams {
  std::optional<std::string> cursor;
  std::optional<int64_t> limit;
  std::optional<bool> include_hidden;
};
boost::json::value ToJson(const ModelListParams& p);

struct ModelUpgradeInfo {
  std::string model;
  std::optional<std::string> upgrade_copy, model_link, migration_markdown;
};
struct ModelAvailabilityNux {
  std::string message;
};
struct ReasoningEffortOption {
  ReasoningEffort reasoning_effort;
  std::string description;
};
struct Model {
  std::string id, model;
  std::optional<std::string> upgrade;
  std::optional<ModelUpgradeInfo> upgrade_info;
  std::optional<ModelAvailabilityNux> availability_nux;
  std::string display_name, description;
  bool hidden = false;
  std::vector<ReasoningEffortOption> supported_reasoning_efforts;
  ReasoningEffort default_reasoning_effort;
  std::vector<std::string> input_modalities;
  bool supports_personality = false;
  bool is_default = false;
};
struct ModelListResponse {
  std::vector<Model> data;
  std::optional<std::string> next_cursor;
};
base::Status FromJson(const boost::json::value& v, ModelListResponse* out);
boost::json::value ToJson(const Model& m);

struct ConfigReadParams {
  bool include_layers = false;
  std::string cwd;
};
boost::json::value ToJson(const ConfigReadParams& p);
struct EffectiveConfig {
  std::optional<std::string> model, model_provider, profile, model_reasoning_effort, service_tier;
};
struct ConfigReadResponse {
  EffectiveConfig config;
};
base::Status FromJson(const boost::json::value& v, ConfigReadResponse* out);

// ---- goals ----

struct ThreadGoalSetParams {
  std::string thread_id;
  std::optional<std::string> objective;
  std::optional<ThreadGoalStatus> status;
  std::optional<int64_t> token_budget;
};
boost::json::value ToJson(const ThreadGoalSetParams& p);
struct ThreadGoalSetResponse {
  ThreadGoal goal;
};
base::Status FromJson(const boost::json::value& v, ThreadGoalSetResponse* out);
struct ThreadGoalGetResponse {
  std::optional<ThreadGoal> goal;
};
base::Status FromJson(const boost::json::value& v, ThreadGoalGetResponse* out);
struct ThreadGoalClearResponse {
  bool cleared = false;
};
base::Status FromJson(const boost::json::value& v, ThreadGoalClearResponse* out);

// ---- review, shell commands, login ----

struct ReviewTarget {
  std::string type;  // "uncommittedChanges", "baseBranch", "commit" or "custom"
  std::string branch, sha;
  std::optional<std::string> title;
  std::string instructions;
};
struct ReviewStartParams {
  std::string thread_id;
  ReviewTarget target;
  std::optional<ReviewDelivery> delivery;
};
boost::json::value ToJson(const ReviewStartParams& p);

struct ThreadShellCommandParams {
  std::string thread_id, command;
};
boost::json::value ToJson(const ThreadShellCommandParams& p);

struct LoginAccountDeviceCodeResponse {
  std::string type, login_id, verification_url, user_code;
};
base::Status FromJson(const boost::json::value& v, LoginAccountDeviceCodeResponse* out);
struct AccountUpdatedNotification {
  std::optional<std::string> auth_mode;
  std::optional<PlanType> plan_type;
};
base::Status FromJson(const boost::json::value& v, AccountUpdatedNotification* out);
struct AccountLoginCompletedNotification {
  std::optional<std::string> login_id;
  bool success = false;
  std::optional<std::string> error;
};
base::Status FromJson(const boost::json::value& v, AccountLoginCompletedNotification* out);
struct LoginEvent {
  std::string status;  // "pending", "account_updated", "success" or "error"
  std::string login_id, verification_url, user_code, error;
  std::optional<AccountUpdatedNotification> account_updated;
};
boost::json::value ToJson(const LoginEvent& e);

// ---- account and rate limits ----

struct Account {
  std::string type, email, plan_type;
};
struct GetAccountResponse {
  std::optional<Account> account;
  bool requires_openai_auth = false;
};
base::Status FromJson(const boost::json::value& v, GetAccountResponse* out);
struct RateLimitWindow {
  int32_t used_percent = 0;
  std::optional<int64_t> window_duration_mins;
  std::optional<int64_t> resets_at;
};
struct CreditsSnapshot {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;
};
struct RateLimitSnapshot {
  std::optional<std::string> limit_id, limit_name;
  std::optional<RateLimitWindow> primary, secondary;
  std::optional<CreditsSnapshot> credits;
  std::optional<std::string> plan_type;
};
struct GetAccountRateLimitsResponse {
  RateLimitSnapshot rate_limits;
  std::map<std::string, RateLimitSnapshot> rate_limits_by_limit_id;
};
base::Status FromJson(const boost::json::value& v, GetAccountRateLimitsResponse* out);

// ---- slash commands ----

struct SlashCommandInfo {
  std::string name, description, argument_hint;
};
boost::json::value ToJson(const SlashCommandInfo& c);

}  // namespace velnor::codex::types
