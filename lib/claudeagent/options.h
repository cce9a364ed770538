// Every setting of a Claude Code client: what reaches the program's command line, what the
// initialize request carries, the callbacks that answer the program's control requests and
// the client's own plumbing. A client is configured by a list of Option functions applied in
// order over DefaultOptions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/claudeagent/agents.h"
#include "lib/claudeagent/hooks.h"
#include "lib/claudeagent/mcp_server.h"
#include "lib/claudeagent/permissions.h"
#include "lib/claudeagent/settings.h"

namespace velnor::claudeagent {

class Transport;

using SettingSource = std::string;
using ThinkingDisplay = std::string;

inline constexpr const char* kDefaultModel = "claude-sonnet-4-5-20250929";

struct SessionOptions {
  std::string session_id;
  std::string resume;
  std::string fork_from;
  bool fork_session = false;
  std::string resume_session_at;
};

struct SkillsConfig {
  bool enable_skills = false;
  std::string user_skills_dir;
  std::string project_skills_dir;
  std::vector<std::string> setting_sources;
};

struct ThinkingConfig {
  std::string type;  // "enabled", "adaptive" or "disabled"
  std::optional<int64_t> budget_tokens;
  ThinkingDisplay display;
};

struct TaskBudget {
  int64_t total = 0;
};

// Records carried for applications; nothing in the library reads them.
struct SystemPromptConfig {
  std::string type, preset, append;
};
struct ToolsConfig {
  std::string type, preset;
  std::vector<std::string> tools;
};
struct OutputFormat {
  std::string type;
  base::json::Value schema;
};
struct PluginConfig {
  std::string type, path;
  bool skip_mcp_discovery = false;
};
struct NetworkSandboxSettings {
  bool allow_local_binding = false;
  std::vector<std::string> allow_unix_sockets;
  bool allow_all_unix_sockets = false;
  std::optional<int64_t> http_proxy_port, socks_proxy_port;
};
struct SandboxIgnoreViolations {
  std::vector<std::string> file, network;
};
struct SandboxSettings {
  bool enabled = false;
  bool auto_allow_bash_if_sandboxed = false;
  std::vector<std::string> excluded_commands;
  bool allow_unsandboxed_commands = false;
  std::optional<NetworkSandboxSettings> network;
  std::optional<SandboxIgnoreViolations> ignore_violations;
  bool enable_weaker_nested_sandbox = false;
};
// Carried but never called.
using AskUserQuestionHandler =
    std::function<base::Result<base::json::Value>(const base::json::Value& input)>;
class TaskStore {
 public:
  virtual ~TaskStore() = default;
};

struct Options {
  std::string system_prompt;
  std::optional<SystemPromptConfig> system_prompt_preset;
  std::string model;
  std::string main_agent;
  std::string fallback_model;
  std::string cli_path;
  std::optional<std::map<std::string, std::optional<std::string>>> extra_args;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::map<std::string, std::string> env;
  PermissionMode permission_mode;
  bool allow_dangerously_skip_permissions = false;
  CanUseToolFunc can_use_tool;
  OnElicitationFunc on_elicitation;
  OnUserDialogFunc on_user_dialog;
  std::vector<std::string> supported_dialog_kinds;
  GetHostAuthTokenFunc get_host_auth_token;
  std::map<HookType, std::vector<HookConfig>> hooks;
  std::map<std::string, AgentDefinition> agents;
  std::string plan_mode_instructions;
  std::string title;
  std::vector<std::string> skills;
  std::optional<bool> prompt_suggestions;
  std::optional<bool> agent_progress_summaries;
  std::optional<bool> forward_subagent_text;
  std::map<std::string, std::string> tool_aliases;
  SessionOptions session_options;
  std::map<std::string, MCPServerConfig> mcp_servers;
  SkillsConfig skills_config;
  std::vector<SettingSource> setting_sources;
  std::string settings_path;
  std::optional<Settings> settings;
  std::optional<Settings> managed_settings;
  std::optional<SandboxSettings> sandbox;
  std::vector<std::string> betas;
  bool debug = false;
  std::string debug_file;
  bool exclude_dynamic_system_prompt_sections = false;
  std::vector<PluginConfig> plugins;
  std::optional<OutputFormat> output_format;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::optional<ToolsConfig> tools;
  std::optional<ThinkingConfig> thinking;
  EffortLevel effort;
  std::optional<double> max_budget_usd;
  std::optional<TaskBudget> task_budget;
  std::optional<int64_t> max_thinking_tokens;
  std::optional<int64_t> max_turns;
  bool enable_file_checkpointing = false;
  bool include_partial_messages = false;
  bool continue_conversation = false;  // "Continue"
  // Receives every line of the program's error output, with its line feed.
  std::function<void(std::string_view)> stderr_callback;
  // Replaces the built-in subprocess transport.
  std::shared_ptr<Transport> transport;
  bool verbose = false;
  bool no_session_persistence = false;
  std::string config_dir;
  bool strict_mcp_config = false;
  std::map<std::string, std::shared_ptr<McpServer>> sdk_mcp_servers;
  AskUserQuestionHandler ask_user_question_handler;
  std::shared_ptr<TaskStore> task_store;
  std::string task_list_id;
};

using Option = std::function<void(Options&)>;

// Model "claude-sonnet-4-5-20250929", permission mode "default", skills enabled with the
// setting sources "user" and "project"; everything else empty.
Options DefaultOptions();

// The first failing rule as an InvalidConfigurationError: an empty model, a permission mode
// or effort outside the accepted sets, Resume together with ForkFrom.
base::Status ValidateOptions(const Options& o);

Option WithModel(std::string model);
Option WithEffort(EffortLevel effort);
Option WithPermissionMode(PermissionMode mode);
Option WithCwd(std::string cwd);
Option WithCLIPath(std::string path);
// Adds the entries to Env; earlier entries of other names stay.
Option WithEnv(std::map<std::string, std::string> env);
// Replaces ExtraArgs.
Option WithExtraArgs(std::map<std::string, std::optional<std::string>> args);
Option WithVerbose(bool verbose);
Option WithIncludePartialMessages(bool include);
Option WithAgentProgressSummaries(bool on);
Option WithForwardSubagentText(bool on);
Option WithCanUseTool(CanUseToolFunc fn);
Option WithResume(std::string session_id);
// The session to fork from (the ForkSession flag stays as it is).
Option WithForkSession(std::string session_id);
Option WithResumeSessionAt(std::string message_uuid);

}  // namespace velnor::claudeagent
