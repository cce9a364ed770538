#include "lib/claudeagent/settings.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
using base::json::PutIfNotEmpty;

bj::value ToJsonRec(const SettingsHookMatcher& m) {
  bj::object o;
  PutIfNotEmpty(o, "matcher", m.matcher);
  bj::array hooks;
  for (const auto& h : m.hooks) hooks.push_back(ToJson(h));
  o["hooks"] = std::move(hooks);
  return o;
}
bj::value ToJsonRec(const SettingsSandboxTLSTerminate& t) {
  bj::object o;
  PutIfNotEmpty(o, "caCertPath", t.ca_cert_path);
  PutIfNotEmpty(o, "caKeyPath", t.ca_key_path);
  return o;
}
bj::value ToJsonRec(const SettingsSandboxNetwork& n) {
  bj::object o;
  PutIfNotEmpty(o, "allowedDomains", n.allowed_domains);
  PutIfNotEmpty(o, "deniedDomains", n.denied_domains);
  internal::PutOpt(o, "allowManagedDomainsOnly", n.allow_managed_domains_only);
  PutIfNotEmpty(o, "allowUnixSockets", n.allow_unix_sockets);
  internal::PutOpt(o, "allowAllUnixSockets", n.allow_all_unix_sockets);
  internal::PutOpt(o, "allowLocalBinding", n.allow_local_binding);
  PutIfNotEmpty(o, "allowMachLookup", n.allow_mach_lookup);
  internal::PutOpt(o, "httpProxyPort", n.http_proxy_port);
  internal::PutOpt(o, "socksProxyPort", n.socks_proxy_port);
  if (n.tls_terminate) o["tlsTerminate"] = ToJsonRec(*n.tls_terminate);
  return o;
}
bj::value ToJsonRec(const SettingsSandboxFilesystem& f) {
  bj::object o;
  PutIfNotEmpty(o, "allowWrite", f.allow_write);
  PutIfNotEmpty(o, "denyWrite", f.deny_write);
  PutIfNotEmpty(o, "denyRead", f.deny_read);
  PutIfNotEmpty(o, "allowRead", f.allow_read);
  internal::PutOpt(o, "allowManagedReadPathsOnly", f.allow_managed_read_paths_only);
  return o;
}
bj::value ToJsonRec(const SettingsSandboxRipgrep& r) {
  bj::object o;
  o["command"] = r.command;
  PutIfNotEmpty(o, "args", r.args);
  return o;
}
bj::value ToJsonRec(const SettingsPermissions& p) { return ToJson(p); }
bj::value ToJsonRec(const SettingsSandbox& s) { return ToJson(s); }
bj::value ToJsonRec(const SettingsPolicyHelper& p) {
  bj::object o;
  PutIfNotEmpty(o, "path", p.path);
  internal::PutOpt(o, "timeoutMs", p.timeout_ms);
  internal::PutOpt(o, "refreshIntervalMs", p.refresh_interval_ms);
  return o;
}
bj::value ToJsonRec(const SettingsFileSuggestion& f) {
  bj::object o;
  PutIfNotEmpty(o, "type", f.type);
  PutIfNotEmpty(o, "command", f.command);
  return o;
}
bj::value ToJsonRec(const SettingsCommand& c) {
  bj::object o;
  PutIfNotEmpty(o, "type", c.type);
  PutIfNotEmpty(o, "command", c.command);
  internal::PutOpt(o, "padding", c.padding);
  internal::PutOpt(o, "refreshInterval", c.refresh_interval);
  internal::PutOpt(o, "hideVimModeIndicator", c.hide_vim_mode_indicator);
  return o;
}
bj::value ToJsonRec(const SettingsAttribution& a) {
  bj::object o;
  PutIfNotEmpty(o, "commit", a.commit);
  PutIfNotEmpty(o, "pr", a.pr);
  return o;
}
bj::value ToJsonRec(const SettingsMCPServerMatcher& m) {
  bj::object o;
  PutIfNotEmpty(o, "serverName", m.server_name);
  PutIfNotEmpty(o, "serverCommand", m.server_command);
  PutIfNotEmpty(o, "serverUrl", m.server_url);
  return o;
}
bj::value ToJsonRec(const SettingsWorktree& w) {
  bj::object o;
  PutIfNotEmpty(o, "symlinkDirectories", w.symlink_directories);
  PutIfNotEmpty(o, "sparsePaths", w.sparse_paths);
  PutIfNotEmpty(o, "baseRef", w.base_ref);
  PutIfNotEmpty(o, "bgIsolation", w.bg_isolation);
  return o;
}
bj::value ToJsonRec(const SettingsMarketplace& m) {
  bj::object o;
  internal::PutAny(o, "source", m.source);
  PutIfNotEmpty(o, "installLocation", m.install_location);
  internal::PutOpt(o, "autoUpdate", m.auto_update);
  return o;
}
bj::value ToJsonRec(const SettingsSpinnerVerbs& v) {
  bj::object o;
  PutIfNotEmpty(o, "mode", v.mode);
  PutIfNotEmpty(o, "verbs", v.verbs);
  return o;
}
bj::value ToJsonRec(const SettingsSpinnerTipsOverride& t) {
  bj::object o;
  internal::PutOpt(o, "excludeDefault", t.exclude_default);
  PutIfNotEmpty(o, "tips", t.tips);
  return o;
}
bj::value ToJsonRec(const SettingsPluginConfig& p) {
  bj::object o;
  internal::PutAny(o, "mcpServers", p.mcp_servers);
  internal::PutAny(o, "options", p.options);
  return o;
}
bj::value ToJsonRec(const SettingsRemote& r) {
  bj::object o;
  PutIfNotEmpty(o, "defaultEnvironmentId", r.default_environment_id);
  return o;
}
bj::value ToJsonRec(const SettingsVoice& v) {
  bj::object o;
  internal::PutOpt(o, "enabled", v.enabled);
  PutIfNotEmpty(o, "mode", v.mode);
  internal::PutOpt(o, "autoSubmit", v.auto_submit);
  return o;
}
bj::value ToJsonRec(const SettingsChannelPlugin& c) {
  bj::object o;
  PutIfNotEmpty(o, "marketplace", c.marketplace);
  PutIfNotEmpty(o, "plugin", c.plugin);
  return o;
}
bj::value ToJsonRec(const SettingsSSHConfig& c) {
  bj::object o;
  PutIfNotEmpty(o, "id", c.id);
  PutIfNotEmpty(o, "name", c.name);
  PutIfNotEmpty(o, "sshHost", c.ssh_host);
  internal::PutOpt(o, "sshPort", c.ssh_port);
  PutIfNotEmpty(o, "sshIdentityFile", c.ssh_identity_file);
  PutIfNotEmpty(o, "startDirectory", c.start_directory);
  return o;
}
bj::value ToJsonRec(const SettingsFooterLinkRegex& r) {
  bj::object o;
  PutIfNotEmpty(o, "type", r.type);
  PutIfNotEmpty(o, "pattern", r.pattern);
  PutIfNotEmpty(o, "url", r.url);
  PutIfNotEmpty(o, "label", r.label);
  return o;
}

template <class T>
bj::value ToJsonRec(const std::vector<T>& list) {
  bj::array a;
  for (const auto& r : list) a.push_back(ToJsonRec(r));
  return a;
}

template <class T>
void PutRecord(bj::object& o, std::string_view key, const std::optional<T>& r) {
  if (r) o[key] = ToJsonRec(*r);
}
template <class T>
void PutRecordList(bj::object& o, std::string_view key, const std::vector<T>& list) {
  if (list.empty()) return;
  bj::array a;
  for (const auto& r : list) a.push_back(ToJsonRec(r));
  o[key] = std::move(a);
}
template <class T>
void PutRecordMap(bj::object& o, std::string_view key, const std::map<std::string, T>& m) {
  if (m.empty()) return;
  bj::object out;
  for (const auto& [k, r] : m) out[k] = ToJsonRec(r);
  o[key] = std::move(out);
}

// The record's own keys, then the extra keys over them; the merged object is written as a
// map, with its keys ascending.
bj::value MergeExtra(bj::object o, const JsonValue& extra) {
  const bj::object* e = extra.object();
  if (e == nullptr || e->empty()) return o;
  for (const auto& kv : *e) o[kv.key()] = kv.value();
  bj::value v(std::move(o));
  base::json::SortKeysDeep(v);
  return v;
}

}  // namespace

bj::value ToJson(const SettingsPermissions& p) {
  bj::object o;
  PutIfNotEmpty(o, "allow", p.allow);
  PutIfNotEmpty(o, "deny", p.deny);
  PutIfNotEmpty(o, "ask", p.ask);
  PutIfNotEmpty(o, "defaultMode", p.default_mode);
  PutIfNotEmpty(o, "disableBypassPermissionsMode", p.disable_bypass_permissions_mode);
  PutIfNotEmpty(o, "additionalDirectories", p.additional_directories);
  return MergeExtra(std::move(o), p.extra);
}

bj::value ToJson(const SettingsHook& h) {
  bj::object o;
  o["type"] = h.type;
  PutIfNotEmpty(o, "command", h.command);
  if (h.args && !h.args->empty()) o["args"] = base::json::StringArray(*h.args);
  PutIfNotEmpty(o, "prompt", h.prompt);
  PutIfNotEmpty(o, "url", h.url);
  PutIfNotEmpty(o, "server", h.server);
  PutIfNotEmpty(o, "tool", h.tool);
  if (h.input.NonEmptyObject()) o["input"] = h.input.get();
  PutIfNotEmpty(o, "if", h.if_condition);
  PutIfNotEmpty(o, "shell", h.shell);
  internal::PutOpt(o, "timeout", h.timeout);
  PutIfNotEmpty(o, "model", h.model);
  internal::PutOpt(o, "continueOnBlock", h.continue_on_block);
  PutIfNotEmpty(o, "statusMessage", h.status_message);
  internal::PutOpt(o, "once", h.once);
  internal::PutOpt(o, "async", h.async);
  internal::PutOpt(o, "asyncRewake", h.async_rewake);
  internal::PutMapIfNotEmpty(o, "headers", h.headers);
  PutIfNotEmpty(o, "allowedEnvVars", h.allowed_env_vars);
  if (!h.args) return o;
  // A present list is written even when empty, and the document then reads as a map.
  o["args"] = base::json::StringArray(*h.args);
  bj::value v(std::move(o));
  base::json::SortKeysDeep(v);
  return v;
}

bj::value ToJson(const SettingsSandbox& s) {
  bj::object o;
  internal::PutOpt(o, "enabled", s.enabled);
  internal::PutOpt(o, "failIfUnavailable", s.fail_if_unavailable);
  internal::PutOpt(o, "autoAllowBashIfSandboxed", s.auto_allow_bash_if_sandboxed);
  internal::PutOpt(o, "allowUnsandboxedCommands", s.allow_unsandboxed_commands);
  PutRecord(o, "network", s.network);
  PutRecord(o, "filesystem", s.filesystem);
  if (!s.ignore_violations.empty()) {
    bj::object iv;
    for (const auto& [k, list] : s.ignore_violations) iv[k] = base::json::StringArray(list);
    o["ignoreViolations"] = std::move(iv);
  }
  internal::PutOpt(o, "enableWeakerNestedSandbox", s.enable_weaker_nested_sandbox);
  internal::PutOpt(o, "enableWeakerNetworkIsolation", s.enable_weaker_network_isolation);
  PutIfNotEmpty(o, "excludedCommands", s.excluded_commands);
  PutRecord(o, "ripgrep", s.ripgrep);
  PutIfNotEmpty(o, "bwrapPath", s.bwrap_path);
  PutIfNotEmpty(o, "socatPath", s.socat_path);
  return MergeExtra(std::move(o), s.extra);
}

bj::value ToJson(const Settings& s) {
  bj::object o;
  PutIfNotEmpty(o, "$schema", s.schema);
  PutIfNotEmpty(o, "apiKeyHelper", s.api_key_helper);
  PutIfNotEmpty(o, "proxyAuthHelper", s.proxy_auth_helper);
  PutIfNotEmpty(o, "awsCredentialExport", s.aws_credential_export);
  PutIfNotEmpty(o, "awsAuthRefresh", s.aws_auth_refresh);
  PutIfNotEmpty(o, "gcpAuthRefresh", s.gcp_auth_refresh);
  PutRecord(o, "policyHelper", s.policy_helper);
  PutRecord(o, "fileSuggestion", s.file_suggestion);
  internal::PutOpt(o, "respectGitignore", s.respect_gitignore);
  internal::PutOpt(o, "cleanupPeriodDays", s.cleanup_period_days);
  internal::PutOpt(o, "skillListingMaxDescChars", s.skill_listing_max_desc_chars);
  internal::PutOpt(o, "skillListingBudgetFraction", s.skill_listing_budget_fraction);
  internal::PutOpt(o, "wslInheritsWindowsSettings", s.wsl_inherits_windows_settings);
  internal::PutMapIfNotEmpty(o, "env", s.env);
  PutRecord(o, "attribution", s.attribution);
  internal::PutOpt(o, "includeCoAuthoredBy", s.include_co_authored_by);
  internal::PutOpt(o, "includeGitInstructions", s.include_git_instructions);
  PutRecord(o, "permissions", s.permissions);
  PutIfNotEmpty(o, "model", s.model);
  PutIfNotEmpty(o, "fallbackModel", s.fallback_model);
  PutIfNotEmpty(o, "availableModels", s.available_models);
  internal::PutMapIfNotEmpty(o, "modelOverrides", s.model_overrides);
  internal::PutOpt(o, "enableAllProjectMcpServers", s.enable_all_project_mcp_servers);
  PutIfNotEmpty(o, "enabledMcpjsonServers", s.enabled_mcpjson_servers);
  PutIfNotEmpty(o, "disabledMcpjsonServers", s.disabled_mcpjson_servers);
  internal::PutAny(o, "skillOverrides", s.skill_overrides);
  PutRecordList(o, "allowedMcpServers", s.allowed_mcp_servers);
  PutRecordList(o, "deniedMcpServers", s.denied_mcp_servers);
  PutRecordMap(o, "hooks", s.hooks);
  PutRecord(o, "worktree", s.worktree);
  internal::PutOpt(o, "disableAllHooks", s.disable_all_hooks);
  internal::PutOpt(o, "disableSkillShellExecution", s.disable_skill_shell_execution);
  PutIfNotEmpty(o, "defaultShell", s.default_shell);
  internal::PutOpt(o, "allowManagedHooksOnly", s.allow_managed_hooks_only);
  PutIfNotEmpty(o, "allowedHttpHookUrls", s.allowed_http_hook_urls);
  PutIfNotEmpty(o, "httpHookAllowedEnvVars", s.http_hook_allowed_env_vars);
  internal::PutOpt(o, "allowManagedPermissionRulesOnly", s.allow_managed_permission_rules_only);
  internal::PutOpt(o, "allowManagedMcpServersOnly", s.allow_managed_mcp_servers_only);
  internal::PutOpt(o, "strictPluginOnlyCustomization", s.strict_plugin_only_customization);
  PutRecord(o, "statusLine", s.status_line);
  PutIfNotEmpty(o, "prUrlTemplate", s.pr_url_template);
  PutRecord(o, "subagentStatusLine", s.subagent_status_line);
  internal::PutAny(o, "enabledPlugins", s.enabled_plugins);
  PutRecordMap(o, "extraKnownMarketplaces", s.extra_known_marketplaces);
  internal::PutAny(o, "strictKnownMarketplaces", s.strict_known_marketplaces);
  internal::PutAny(o, "blockedMarketplaces", s.blocked_marketplaces);
  PutIfNotEmpty(o, "pluginSuggestionMarketplaces", s.plugin_suggestion_marketplaces);
  PutIfNotEmpty(o, "forceLoginMethod", s.force_login_method);
  PutIfNotEmpty(o, "forceLoginOrgUUID", s.force_login_org_uuid);
  internal::PutOpt(o, "forceRemoteSettingsRefresh", s.force_remote_settings_refresh);
  PutIfNotEmpty(o, "otelHeadersHelper", s.otel_headers_helper);
  PutIfNotEmpty(o, "outputStyle", s.output_style);
  PutIfNotEmpty(o, "viewMode", s.view_mode);
  PutIfNotEmpty(o, "language", s.language);
  internal::PutOpt(o, "skipWebFetchPreflight", s.skip_web_fetch_preflight);
  PutRecord(o, "sandbox", s.sandbox);
  internal::PutOpt(o, "feedbackSurveyRate", s.feedback_survey_rate);
  internal::PutOpt(o, "spinnerTipsEnabled", s.spinner_tips_enabled);
  PutRecord(o, "spinnerVerbs", s.spinner_verbs);
  PutRecord(o, "spinnerTipsOverride", s.spinner_tips_override);
  internal::PutOpt(o, "syntaxHighlightingDisabled", s.syntax_highlighting_disabled);
  internal::PutOpt(o, "terminalTitleFromRename", s.terminal_title_from_rename);
  internal::PutOpt(o, "alwaysThinkingEnabled", s.always_thinking_enabled);
  PutIfNotEmpty(o, "effortLevel", s.effort_level);
  internal::PutOpt(o, "ultracode", s.ultracode);
  internal::PutOpt(o, "autoCompactWindow", s.auto_compact_window);
  PutIfNotEmpty(o, "advisorModel", s.advisor_model);
  internal::PutOpt(o, "fastMode", s.fast_mode);
  internal::PutOpt(o, "fastModePerSessionOptIn", s.fast_mode_per_session_opt_in);
  internal::PutOpt(o, "promptSuggestionEnabled", s.prompt_suggestion_enabled);
  internal::PutOpt(o, "showClearContextOnPlanAccept", s.show_clear_context_on_plan_accept);
  PutIfNotEmpty(o, "agent", s.agent);
  PutIfNotEmpty(o, "companyAnnouncements", s.company_announcements);
  PutRecordMap(o, "pluginConfigs", s.plugin_configs);
  PutRecord(o, "remote", s.remote);
  PutIfNotEmpty(o, "autoUpdatesChannel", s.auto_updates_channel);
  PutIfNotEmpty(o, "minimumVersion", s.minimum_version);
  PutIfNotEmpty(o, "requiredMinimumVersion", s.required_minimum_version);
  PutIfNotEmpty(o, "requiredMaximumVersion", s.required_maximum_version);
  PutIfNotEmpty(o, "plansDirectory", s.plans_directory);
  internal::PutAny(o, "tui", s.tui);
  PutRecord(o, "voice", s.voice);
  internal::PutOpt(o, "channelsEnabled", s.channels_enabled);
  PutRecordList(o, "allowedChannelPlugins", s.allowed_channel_plugins);
  internal::PutOpt(o, "prefersReducedMotion", s.prefers_reduced_motion);
  internal::PutOpt(o, "autoMemoryEnabled", s.auto_memory_enabled);
  PutIfNotEmpty(o, "autoMemoryDirectory", s.auto_memory_directory);
  internal::PutOpt(o, "autoDreamEnabled", s.auto_dream_enabled);
  internal::PutOpt(o, "showThinkingSummaries", s.show_thinking_summaries);
  internal::PutOpt(o, "skipDangerousModePermissionPrompt", s.skip_dangerous_mode_permission_prompt);
  internal::PutAny(o, "disableAutoMode", s.disable_auto_mode);
  PutRecordList(o, "sshConfigs", s.ssh_configs);
  internal::PutAny(o, "claudeMd", s.claude_md);
  PutIfNotEmpty(o, "claudeMdExcludes", s.claude_md_excludes);
  PutIfNotEmpty(o, "pluginTrustMessage", s.plugin_trust_message);
  PutIfNotEmpty(o, "theme", s.theme);
  PutIfNotEmpty(o, "editorMode", s.editor_mode);
  internal::PutOpt(o, "verbose", s.verbose);
  PutIfNotEmpty(o, "preferredNotifChannel", s.preferred_notif_channel);
  internal::PutOpt(o, "autoCompactEnabled", s.auto_compact_enabled);
  internal::PutOpt(o, "switchModelsOnFlag", s.switch_models_on_flag);
  internal::PutOpt(o, "autoScrollEnabled", s.auto_scroll_enabled);
  internal::PutOpt(o, "fileCheckpointingEnabled", s.file_checkpointing_enabled);
  internal::PutOpt(o, "showTurnDuration", s.show_turn_duration);
  internal::PutOpt(o, "showMessageTimestamps", s.show_message_timestamps);
  internal::PutOpt(o, "terminalProgressBarEnabled", s.terminal_progress_bar_enabled);
  internal::PutOpt(o, "todoFeatureEnabled", s.todo_feature_enabled);
  PutIfNotEmpty(o, "teammateMode", s.teammate_mode);
  internal::PutOpt(o, "remoteControlAtStartup", s.remote_control_at_startup);
  internal::PutOpt(o, "autoUploadSessions", s.auto_upload_sessions);
  internal::PutOpt(o, "inputNeededNotifEnabled", s.input_needed_notif_enabled);
  internal::PutOpt(o, "agentPushNotifEnabled", s.agent_push_notif_enabled);
  internal::PutOpt(o, "disableAgentView", s.disable_agent_view);
  internal::PutOpt(o, "disableRemoteControl", s.disable_remote_control);
  internal::PutOpt(o, "disableWorkflows", s.disable_workflows);
  internal::PutOpt(o, "enableWorkflows", s.enable_workflows);
  internal::PutOpt(o, "workflowKeywordTriggerEnabled", s.workflow_keyword_trigger_enabled);
  internal::PutOpt(o, "allowAllClaudeAiMcps", s.allow_all_claude_ai_mcps);
  PutIfNotEmpty(o, "parentSettingsBehavior", s.parent_settings_behavior);
  internal::PutOpt(o, "isolatePeerMachines", s.isolate_peer_machines);
  internal::PutAny(o, "daemonColdStart", s.daemon_cold_start);
  internal::PutAny(o, "disableDeepLinkRegistration", s.disable_deep_link_registration);
  PutIfNotEmpty(o, "defaultView", s.default_view);
  internal::PutOpt(o, "enforceAvailableModels", s.enforce_available_models);
  internal::PutOpt(o, "disableBundledSkills", s.disable_bundled_skills);
  internal::PutOpt(o, "disableArtifact", s.disable_artifact);
  PutRecordList(o, "footerLinksRegexes", s.footer_links_regexes);
  internal::PutOpt(o, "wheelScrollAccelerationEnabled", s.wheel_scroll_acceleration_enabled);
  return o;
}

}  // namespace velnor::claudeagent
