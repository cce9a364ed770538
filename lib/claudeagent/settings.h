// The settings document handed to the program with "--settings" or "--managed-settings":
// plain records with explicit JSON forms. Every key is left out when empty or absent.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/json.h"

namespace velnor::claudeagent {

// The lists are written as given: a rule placed in both allow and deny appears under both keys,
// since nothing compares them.
struct SettingsPermissions {
  std::vector<std::string> allow, deny, ask;
  std::string default_mode;                         // "defaultMode"
  std::string disable_bypass_permissions_mode;      // "disableBypassPermissionsMode"
  std::vector<std::string> additional_directories;  // "additionalDirectories"
  // Left unset or empty, it has no effect on the output. With at least one key it also changes the
  // order, since the merged object is then written with sorted keys.
  base::json::Value extra;  // further keys, merged in (and winning) when written
};

// One record serves for every hook type. No member is checked against type, so whatever the caller
// fills in is written, and members that do not apply should be left at their defaults.
struct SettingsHook {
  std::string type;  // always written
  std::string command;
  // Three states matter: unset writes no key, set but empty writes the key, and set with elements
  // writes the list. Setting it in either form also makes the hook's keys come out sorted.
  std::optional<std::vector<std::string>> args;  // present (even empty) is written
  std::string prompt, url, server, tool;
  base::json::Value input;   // an object
  // Named differently from its key because "if" is a reserved word in C++.
  std::string if_condition;  // "if"
  std::string shell;
  // Optional rather than a plain integer, so that 0 can be told apart from no timeout given.
  std::optional<int64_t> timeout;
  std::string model;
  // Flags in these records have three states. An explicit false is a value of its own, while an
  // unset flag leaves the key out and the choice to the reader of the document.
  std::optional<bool> continue_on_block;          // "continueOnBlock"
  std::string status_message;                     // "statusMessage"
  std::optional<bool> once, async, async_rewake;  // "asyncRewake"
  std::map<std::string, std::string> headers;
  std::vector<std::string> allowed_env_vars;  // "allowedEnvVars"
};

struct SettingsHookMatcher {
  std::string matcher;
  // The order of the hooks is kept, and the key is written even when the list is empty.
  std::vector<SettingsHook> hooks;
};

struct SettingsSandboxTLSTerminate {
  std::string ca_cert_path, ca_key_path;
};

// The domain, socket and lookup lists disappear when empty, so an empty list cannot be used to
// state "none"; the output is the same as for a list never filled.
struct SettingsSandboxNetwork {
  std::vector<std::string> allowed_domains, denied_domains;
  std::optional<bool> allow_managed_domains_only;
  std::vector<std::string> allow_unix_sockets;
  std::optional<bool> allow_all_unix_sockets, allow_local_binding;
  std::vector<std::string> allow_mach_lookup;
  std::optional<int64_t> http_proxy_port, socks_proxy_port;
  // Set the optional only when the key is wanted. Its presence is what is tested, not whether the
  // paths inside are filled.
  std::optional<SettingsSandboxTLSTerminate> tls_terminate;
};

struct SettingsSandboxFilesystem {
  std::vector<std::string> allow_write, deny_write, deny_read, allow_read;
  std::optional<bool> allow_managed_read_paths_only;
};

struct SettingsSandboxRipgrep {
  std::string command;  // always written
  std::vector<std::string> args;
};

// Nested records are held by value, so a copy of the sandbox is a full, independent copy of its
// network, filesystem and ripgrep parts.
struct SettingsSandbox {
  std::optional<bool> enabled, fail_if_unavailable, auto_allow_bash_if_sandboxed,
      allow_unsandboxed_commands;
  std::optional<SettingsSandboxNetwork> network;
  std::optional<SettingsSandboxFilesystem> filesystem;
  // Each key maps to a list of strings; the whole key is dropped when the map has no entries.
  std::map<std::string, std::vector<std::string>> ignore_violations;
  std::optional<bool> enable_weaker_nested_sandbox, enable_weaker_network_isolation;
  std::vector<std::string> excluded_commands;
  std::optional<SettingsSandboxRipgrep> ripgrep;
  std::string bwrap_path, socat_path;
  // Wins over the typed members above at the top level only. To add one key inside "network" this
  // way, the extra object has to repeat the rest of network too, because the entry is replaced as
  // a whole.
  base::json::Value extra;  // further keys, merged in (and winning) when written
};

struct SettingsPolicyHelper {
  std::string path;
  std::optional<int64_t> timeout_ms, refresh_interval_ms;
};
struct SettingsFileSuggestion {
  std::string type, command;
};
// Shared by status_line and subagent_status_line in Settings, so a member added here becomes
// available under both keys.
struct SettingsCommand {
  std::string type, command;
  std::optional<int64_t> padding, refresh_interval;
  std::optional<bool> hide_vim_mode_indicator;
};
struct SettingsAttribution {
  std::string commit, pr;
};
struct SettingsMCPServerMatcher {
  std::string server_name;
  // A list of strings, not one command line, so arguments stay separate and need no quoting.
  std::vector<std::string> server_command;
  std::string server_url;
};
struct SettingsWorktree {
  std::vector<std::string> symlink_directories, sparse_paths;
  std::string base_ref, bg_isolation;
};
struct SettingsMarketplace {
  base::json::Value source;  // whatever object the caller supplies
  std::string install_location;
  std::optional<bool> auto_update;
};
struct SettingsSpinnerVerbs {
  std::string mode;
  std::vector<std::string> verbs;
};
struct SettingsSpinnerTipsOverride {
  std::optional<bool> exclude_default;
  std::vector<std::string> tips;
};
struct SettingsPluginConfig {
  // Two independent free-form values, each written only when present.
  base::json::Value mcp_servers, options;
};
struct SettingsRemote {
  std::string default_environment_id;
};
struct SettingsVoice {
  std::optional<bool> enabled;
  std::string mode;
  std::optional<bool> auto_submit;
};
struct SettingsChannelPlugin {
  std::string marketplace, plugin;
};
struct SettingsSSHConfig {
  std::string id, name, ssh_host;
  std::optional<int64_t> ssh_port;
  std::string ssh_identity_file, start_directory;
};
struct SettingsFooterLinkRegex {
  std::string type, pattern, url, label;
};

// The settings document, keys in the program's order.
struct Settings {
  // The names of the keys differ from the members; this one is written as "$schema". The key order
  // comes from the Describe function for Settings, so moving a member here does not move its key.
  std::string schema;
  std::string api_key_helper;
  std::string proxy_auth_helper;
  std::string aws_credential_export;
  std::string aws_auth_refresh;
  std::string gcp_auth_refresh;
  std::optional<SettingsPolicyHelper> policy_helper;
  std::optional<SettingsFileSuggestion> file_suggestion;
  std::optional<bool> respect_gitignore;
  std::optional<int64_t> cleanup_period_days;
  std::optional<int64_t> skill_listing_max_desc_chars;
  // Optional, so an explicit 0.0 is not confused with a fraction that was never set.
  std::optional<double> skill_listing_budget_fraction;
  std::optional<bool> wsl_inherits_windows_settings;
  // The map keeps its names in ascending order and holds each name once, so the order in which
  // variables are added does not matter.
  std::map<std::string, std::string> env;
  std::optional<SettingsAttribution> attribution;
  std::optional<bool> include_co_authored_by;
  std::optional<bool> include_git_instructions;
  std::optional<SettingsPermissions> permissions;
  std::string model;
  std::string fallback_model;
  std::vector<std::string> available_models;
  std::map<std::string, std::string> model_overrides;
  std::optional<bool> enable_all_project_mcp_servers;
  std::vector<std::string> enabled_mcpjson_servers;
  std::vector<std::string> disabled_mcpjson_servers;
  // The free-form members carry JSON as the caller built it. Their shape is not checked by these
  // records, so a wrong kind of value is not caught at compile time.
  base::json::Value skill_overrides;  // free-form
  std::vector<SettingsMCPServerMatcher> allowed_mcp_servers;
  std::vector<SettingsMCPServerMatcher> denied_mcp_servers;
  // From a name to its matchers, each with its own list of hooks. The names are kept sorted by the
  // map, while matchers and hooks keep the order in which they were added.
  std::map<std::string, std::vector<SettingsHookMatcher>> hooks;
  std::optional<SettingsWorktree> worktree;
  std::optional<bool> disable_all_hooks;
  std::optional<bool> disable_skill_shell_execution;
  std::string default_shell;
  std::optional<bool> allow_managed_hooks_only;
  std::vector<std::string> allowed_http_hook_urls;
  std::vector<std::string> http_hook_allowed_env_vars;
  std::optional<bool> allow_managed_permission_rules_only;
  std::optional<bool> allow_managed_mcp_servers_only;
  std::optional<bool> strict_plugin_only_customization;
  std::optional<SettingsCommand> status_line;
  std::string pr_url_template;
  std::optional<SettingsCommand> subagent_status_line;
  base::json::Value enabled_plugins;  // free-form
  // Keyed by a string that becomes the JSON key; the SettingsMarketplace record does not hold that
  // name itself.
  std::map<std::string, SettingsMarketplace> extra_known_marketplaces;
  base::json::Value strict_known_marketplaces;  // free-form
  base::json::Value blocked_marketplaces;       // free-form
  std::vector<std::string> plugin_suggestion_marketplaces;
  std::string force_login_method;
  std::string force_login_org_uuid;
  std::optional<bool> force_remote_settings_refresh;
  std::string otel_headers_helper;
  std::string output_style;
  std::string view_mode;
  std::string language;
  std::optional<bool> skip_web_fetch_preflight;
  std::optional<SettingsSandbox> sandbox;
  std::optional<double> feedback_survey_rate;
  std::optional<bool> spinner_tips_enabled;
  std::optional<SettingsSpinnerVerbs> spinner_verbs;
  std::optional<SettingsSpinnerTipsOverride> spinner_tips_override;
  std::optional<bool> syntax_highlighting_disabled;
  std::optional<bool> terminal_title_from_rename;
  std::optional<bool> always_thinking_enabled;
  std::string effort_level;
  std::optional<bool> ultracode;
  std::optional<int64_t> auto_compact_window;
  std::string advisor_model;
  std::optional<bool> fast_mode;
  std::optional<bool> fast_mode_per_session_opt_in;
  std::optional<bool> prompt_suggestion_enabled;
  std::optional<bool> show_clear_context_on_plan_accept;
  std::string agent;
  std::vector<std::string> company_announcements;
  std::map<std::string, SettingsPluginConfig> plugin_configs;
  std::optional<SettingsRemote> remote;
  std::string auto_updates_channel;
  std::string minimum_version;
  // Versions are plain strings here. They are neither parsed nor compared, so a minimum above the
  // maximum is written as it stands.
  std::string required_minimum_version;
  std::string required_maximum_version;
  std::string plans_directory;
  base::json::Value tui;  // free-form
  std::optional<SettingsVoice> voice;
  std::optional<bool> channels_enabled;
  std::vector<SettingsChannelPlugin> allowed_channel_plugins;
  std::optional<bool> prefers_reduced_motion;
  std::optional<bool> auto_memory_enabled;
  std::string auto_memory_directory;
  std::optional<bool> auto_dream_enabled;
  std::optional<bool> show_thinking_summaries;
  std::optional<bool> skip_dangerous_mode_permission_prompt;
  base::json::Value disable_auto_mode;  // free-form
  std::vector<SettingsSSHConfig> ssh_configs;
  base::json::Value claude_md;  // free-form
  std::vector<std::string> claude_md_excludes;
  std::string plugin_trust_message;
  std::string theme;
  std::string editor_mode;
  std::optional<bool> verbose;
  std::string preferred_notif_channel;
  std::optional<bool> auto_compact_enabled;
  std::optional<bool> switch_models_on_flag;
  std::optional<bool> auto_scroll_enabled;
  std::optional<bool> file_checkpointing_enabled;
  std::optional<bool> show_turn_duration;
  std::optional<bool> show_message_timestamps;
  std::optional<bool> terminal_progress_bar_enabled;
  std::optional<bool> todo_feature_enabled;
  std::string teammate_mode;
  std::optional<bool> remote_control_at_startup;
  std::optional<bool> auto_upload_sessions;
  std::optional<bool> input_needed_notif_enabled;
  std::optional<bool> agent_push_notif_enabled;
  std::optional<bool> disable_agent_view;
  std::optional<bool> disable_remote_control;
  // Independent of enable_workflows; setting one does not change or clear the other.
  std::optional<bool> disable_workflows;
  std::optional<bool> enable_workflows;
  std::optional<bool> workflow_keyword_trigger_enabled;
  std::optional<bool> allow_all_claude_ai_mcps;
  std::string parent_settings_behavior;
  std::optional<bool> isolate_peer_machines;
  base::json::Value daemon_cold_start;               // free-form
  base::json::Value disable_deep_link_registration;  // free-form
  std::string default_view;
  std::optional<bool> enforce_available_models;
  std::optional<bool> disable_bundled_skills;
  std::optional<bool> disable_artifact;
  std::vector<SettingsFooterLinkRegex> footer_links_regexes;
  std::optional<bool> wheel_scroll_acceleration_enabled;
};

// This header asks Boost.JSON only for forward declarations, which are enough to declare these
// functions. Code that calls them needs the full definition of boost::json::value.
boost::json::value ToJson(const SettingsPermissions& p);
boost::json::value ToJson(const SettingsHook& h);
boost::json::value ToJson(const SettingsSandbox& s);
// The record is only read, and the result is a separate value, so later changes to the settings do
// not show in it and need another call.
boost::json::value ToJson(const Settings& s);

}  // namespace velnor::claudeagent
