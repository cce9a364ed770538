/*
 * Turns the settings records into Boost.JSON objects, with one Describe template per record type.
 * ToJson hands a record to base::json::RecordValue, and the matching Describe pairs each key with
 * its member on a visitor; members that are records themselves have a Describe of their own, so
 * one call covers the whole tree. A Boost.JSON object keeps insertion order, so the order of calls
 * inside a Describe is the order of keys in the output. Two cases replace that order with sorted
 * keys, non-empty extra keys and a hook with args, and both run after the record's own keys are in
 * place.
 */
#include "lib/claudeagent/settings.h"

#include <boost/json.hpp>

#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;

namespace {

// The document as a map: every object's keys ascending.
void SortAll(bj::object& o) {
  // SortKeysDeep works on a bj::value, so the object is moved into one and moved back afterwards.
  // The value takes over the object's memory resource, which lets the move back hand over the
  // storage instead of copying the elements.
  bj::value v(std::move(o));
  json::SortKeysDeep(v);
  // get_object does not check the kind, so this relies on v still holding an object after the
  // sort. Until this assignment o is only a moved-from object and must not be read.
  o = std::move(v.get_object());
}

// The record's own keys, then the extra keys over them; the merged object is written as a
// map, with its keys ascending.
template <class V>
void MergeExtra(V& v, const json::Value& extra) {
  // The branch is discarded at compile time for a visitor that does not write, so such a visitor
  // needs no object() member. It also means that extra is left untouched in that case: unknown
  // keys are not collected into it here.
  if constexpr (V::kWriting) {
    const bj::object* e = extra.object();
    // Without extra keys the function returns before the sort, so the record keeps the key order
    // of its Describe. An extra that holds no object counts as having no keys.
    if (e == nullptr || e->empty()) return;
    // Assigning by key replaces the whole value and does not merge nested objects. With allow
    // holding "Read" and an extra of {"allow": ["Bash"], "zeta": 1}, the result is {"allow":
    // ["Bash"], "zeta": 1}, and "Read" is gone.
    for (const auto& kv : *e) v.object()[kv.key()] = kv.value();
    // Replaced keys keep their old position and new ones land at the end, so the sort has to
    // follow the loop to give one order for both. It reaches nested objects too, not just the
    // merged level.
    SortAll(v.object());
  }
}

}  // namespace

// Describe takes the record by non-const reference and leaves the direction to the visitor, so the
// key list is stated once. Code that applies to output alone has to sit behind V::kWriting.
template <class V>
void Describe(V& v, SettingsPermissions& r) {
  v.OmitEmpty("allow", r.allow);
  v.OmitEmpty("deny", r.deny);
  v.OmitEmpty("ask", r.ask);
  v.OmitEmpty("defaultMode", r.default_mode);
  v.OmitEmpty("disableBypassPermissionsMode", r.disable_bypass_permissions_mode);
  v.OmitEmpty("additionalDirectories", r.additional_directories);
  // This has to stay the last call. A key added after it would land behind the sorted ones and
  // could overwrite an extra key that is meant to win.
  MergeExtra(v, r.extra);
}

// The order below holds for a hook without args. The type key uses Field and is written even when
// the string is empty, so a default hook still yields an object with that one key.
template <class V>
void Describe(V& v, SettingsHook& r) {
  v.Field("type", r.type);
  v.OmitEmpty("command", r.command);
  // IfPresent tests whether the optional is set, not whether the list has elements, so an empty
  // list and no list give different documents.
  v.IfPresent("args", r.args);
  v.OmitEmpty("prompt", r.prompt);
  v.OmitEmpty("url", r.url);
  v.OmitEmpty("server", r.server);
  v.OmitEmpty("tool", r.tool);
  // This is the one free-form value passed to OmitEmpty; the others in these records go through
  // IfPresent or MergeExtra.
  v.OmitEmpty("input", r.input);
  v.OmitEmpty("if", r.if_condition);
  v.OmitEmpty("shell", r.shell);
  v.IfPresent("timeout", r.timeout);
  v.OmitEmpty("model", r.model);
  v.IfPresent("continueOnBlock", r.continue_on_block);
  v.OmitEmpty("statusMessage", r.status_message);
  v.IfPresent("once", r.once);
  v.IfPresent("async", r.async);
  v.IfPresent("asyncRewake", r.async_rewake);
  v.OmitEmpty("headers", r.headers);
  v.OmitEmpty("allowedEnvVars", r.allowed_env_vars);
  // A present list is written even when empty, and the document then reads as a map.
  if constexpr (V::kWriting) {
    // The sort depends on args being set, not on its length, and must follow the last key. A hook
    // with type, command and an empty args comes out as args, command, type; the same hook without
    // args comes out as type, command. Objects inside input are sorted along with it.
    if (r.args) SortAll(v.object());
  }
}

template <class V>
void Describe(V& v, SettingsHookMatcher& r) {
  v.OmitEmpty("matcher", r.matcher);
  // Field keeps this key in the output even for a matcher without hooks, while an empty matcher
  // string drops its key.
  v.Field("hooks", r.hooks);
}

template <class V>
void Describe(V& v, SettingsSandboxTLSTerminate& r) {
  v.OmitEmpty("caCertPath", r.ca_cert_path);
  v.OmitEmpty("caKeyPath", r.ca_key_path);
}

template <class V>
void Describe(V& v, SettingsSandboxNetwork& r) {
  v.OmitEmpty("allowedDomains", r.allowed_domains);
  v.OmitEmpty("deniedDomains", r.denied_domains);
  v.IfPresent("allowManagedDomainsOnly", r.allow_managed_domains_only);
  v.OmitEmpty("allowUnixSockets", r.allow_unix_sockets);
  v.IfPresent("allowAllUnixSockets", r.allow_all_unix_sockets);
  v.IfPresent("allowLocalBinding", r.allow_local_binding);
  v.OmitEmpty("allowMachLookup", r.allow_mach_lookup);
  // The ports are optional integers, so a port of 0 that was set explicitly remains distinct from
  // one that was never set.
  v.IfPresent("httpProxyPort", r.http_proxy_port);
  v.IfPresent("socksProxyPort", r.socks_proxy_port);
  // The third level of nesting, reached as sandbox, network, tlsTerminate. It appears only if each
  // of the enclosing optionals is set as well.
  v.IfPresent("tlsTerminate", r.tls_terminate);
}

template <class V>
void Describe(V& v, SettingsSandboxFilesystem& r) {
  v.OmitEmpty("allowWrite", r.allow_write);
  v.OmitEmpty("denyWrite", r.deny_write);
  v.OmitEmpty("denyRead", r.deny_read);
  v.OmitEmpty("allowRead", r.allow_read);
  v.IfPresent("allowManagedReadPathsOnly", r.allow_managed_read_paths_only);
}

template <class V>
void Describe(V& v, SettingsSandboxRipgrep& r) {
  // The command is written even when empty, so a ripgrep record that is present always carries
  // this key; args disappears when it has no elements.
  v.Field("command", r.command);
  v.OmitEmpty("args", r.args);
}

template <class V>
void Describe(V& v, SettingsSandbox& r) {
  v.IfPresent("enabled", r.enabled);
  v.IfPresent("failIfUnavailable", r.fail_if_unavailable);
  v.IfPresent("autoAllowBashIfSandboxed", r.auto_allow_bash_if_sandboxed);
  v.IfPresent("allowUnsandboxedCommands", r.allow_unsandboxed_commands);
  v.IfPresent("network", r.network);
  v.IfPresent("filesystem", r.filesystem);
  v.OmitEmpty("ignoreViolations", r.ignore_violations);
  v.IfPresent("enableWeakerNestedSandbox", r.enable_weaker_nested_sandbox);
  v.IfPresent("enableWeakerNetworkIsolation", r.enable_weaker_network_isolation);
  v.OmitEmpty("excludedCommands", r.excluded_commands);
  v.IfPresent("ripgrep", r.ripgrep);
  v.OmitEmpty("bwrapPath", r.bwrap_path);
  v.OmitEmpty("socatPath", r.socat_path);
  // Extra keys replace whole entries here as well: an extra "network" object displaces everything
  // written from r.network, rather than adding to it. Any non-empty extra also sorts the keys
  // inside network, filesystem and the other nested objects.
  MergeExtra(v, r.extra);
}

template <class V>
void Describe(V& v, SettingsPolicyHelper& r) {
  v.OmitEmpty("path", r.path);
  v.IfPresent("timeoutMs", r.timeout_ms);
  v.IfPresent("refreshIntervalMs", r.refresh_interval_ms);
}

template <class V>
void Describe(V& v, SettingsFileSuggestion& r) {
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("command", r.command);
}

template <class V>
void Describe(V& v, SettingsCommand& r) {
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("command", r.command);
  v.IfPresent("padding", r.padding);
  v.IfPresent("refreshInterval", r.refresh_interval);
  v.IfPresent("hideVimModeIndicator", r.hide_vim_mode_indicator);
}

template <class V>
void Describe(V& v, SettingsAttribution& r) {
  v.OmitEmpty("commit", r.commit);
  v.OmitEmpty("pr", r.pr);
}

// The three keys are independent, and any subset can be written. A matcher with only server_name
// "git" becomes {"serverName": "git"}, and one with nothing set contributes no keys.
template <class V>
void Describe(V& v, SettingsMCPServerMatcher& r) {
  v.OmitEmpty("serverName", r.server_name);
  v.OmitEmpty("serverCommand", r.server_command);
  v.OmitEmpty("serverUrl", r.server_url);
}

template <class V>
void Describe(V& v, SettingsWorktree& r) {
  v.OmitEmpty("symlinkDirectories", r.symlink_directories);
  v.OmitEmpty("sparsePaths", r.sparse_paths);
  v.OmitEmpty("baseRef", r.base_ref);
  v.OmitEmpty("bgIsolation", r.bg_isolation);
}

template <class V>
void Describe(V& v, SettingsMarketplace& r) {
  // The source is passed through as supplied, without a record type to check its shape.
  v.IfPresent("source", r.source);
  v.OmitEmpty("installLocation", r.install_location);
  v.IfPresent("autoUpdate", r.auto_update);
}

template <class V>
void Describe(V& v, SettingsSpinnerVerbs& r) {
  v.OmitEmpty("mode", r.mode);
  v.OmitEmpty("verbs", r.verbs);
}

template <class V>
void Describe(V& v, SettingsSpinnerTipsOverride& r) {
  v.IfPresent("excludeDefault", r.exclude_default);
  v.OmitEmpty("tips", r.tips);
}

template <class V>
void Describe(V& v, SettingsPluginConfig& r) {
  v.IfPresent("mcpServers", r.mcp_servers);
  v.IfPresent("options", r.options);
}

template <class V>
void Describe(V& v, SettingsRemote& r) {
  v.OmitEmpty("defaultEnvironmentId", r.default_environment_id);
}

template <class V>
void Describe(V& v, SettingsVoice& r) {
  v.IfPresent("enabled", r.enabled);
  v.OmitEmpty("mode", r.mode);
  v.IfPresent("autoSubmit", r.auto_submit);
}

template <class V>
void Describe(V& v, SettingsChannelPlugin& r) {
  v.OmitEmpty("marketplace", r.marketplace);
  v.OmitEmpty("plugin", r.plugin);
}

template <class V>
void Describe(V& v, SettingsSSHConfig& r) {
  v.OmitEmpty("id", r.id);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("sshHost", r.ssh_host);
  v.IfPresent("sshPort", r.ssh_port);
  v.OmitEmpty("sshIdentityFile", r.ssh_identity_file);
  v.OmitEmpty("startDirectory", r.start_directory);
}

template <class V>
void Describe(V& v, SettingsFooterLinkRegex& r) {
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("pattern", r.pattern);
  v.OmitEmpty("url", r.url);
  v.OmitEmpty("label", r.label);
}

// A new setting needs both a member in the struct and a line here; a member without a line
// compiles but never reaches the output. The place of the line fixes the place of the key. There
// is no MergeExtra at this level, so further keys can be added only inside permissions and
// sandbox.
template <class V>
void Describe(V& v, Settings& r) {
  v.OmitEmpty("$schema", r.schema);
  v.OmitEmpty("apiKeyHelper", r.api_key_helper);
  v.OmitEmpty("proxyAuthHelper", r.proxy_auth_helper);
  v.OmitEmpty("awsCredentialExport", r.aws_credential_export);
  v.OmitEmpty("awsAuthRefresh", r.aws_auth_refresh);
  v.OmitEmpty("gcpAuthRefresh", r.gcp_auth_refresh);
  v.IfPresent("policyHelper", r.policy_helper);
  v.IfPresent("fileSuggestion", r.file_suggestion);
  v.IfPresent("respectGitignore", r.respect_gitignore);
  v.IfPresent("cleanupPeriodDays", r.cleanup_period_days);
  v.IfPresent("skillListingMaxDescChars", r.skill_listing_max_desc_chars);
  v.IfPresent("skillListingBudgetFraction", r.skill_listing_budget_fraction);
  v.IfPresent("wslInheritsWindowsSettings", r.wsl_inherits_windows_settings);
  v.OmitEmpty("env", r.env);
  v.IfPresent("attribution", r.attribution);
  v.IfPresent("includeCoAuthoredBy", r.include_co_authored_by);
  v.IfPresent("includeGitInstructions", r.include_git_instructions);
  // If the permissions carry extra keys, only that nested object is sorted; the keys around it
  // keep the order of this list.
  v.IfPresent("permissions", r.permissions);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("fallbackModel", r.fallback_model);
  v.OmitEmpty("availableModels", r.available_models);
  v.OmitEmpty("modelOverrides", r.model_overrides);
  v.IfPresent("enableAllProjectMcpServers", r.enable_all_project_mcp_servers);
  v.OmitEmpty("enabledMcpjsonServers", r.enabled_mcpjson_servers);
  v.OmitEmpty("disabledMcpjsonServers", r.disabled_mcpjson_servers);
  v.IfPresent("skillOverrides", r.skill_overrides);
  v.OmitEmpty("allowedMcpServers", r.allowed_mcp_servers);
  v.OmitEmpty("deniedMcpServers", r.denied_mcp_servers);
  // Three levels come out of this one line: name, list of matchers, list of hooks. One entry might
  // read {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "x"}]}]}.
  v.OmitEmpty("hooks", r.hooks);
  v.IfPresent("worktree", r.worktree);
  v.IfPresent("disableAllHooks", r.disable_all_hooks);
  v.IfPresent("disableSkillShellExecution", r.disable_skill_shell_execution);
  v.OmitEmpty("defaultShell", r.default_shell);
  v.IfPresent("allowManagedHooksOnly", r.allow_managed_hooks_only);
  v.OmitEmpty("allowedHttpHookUrls", r.allowed_http_hook_urls);
  v.OmitEmpty("httpHookAllowedEnvVars", r.http_hook_allowed_env_vars);
  v.IfPresent("allowManagedPermissionRulesOnly", r.allow_managed_permission_rules_only);
  v.IfPresent("allowManagedMcpServersOnly", r.allow_managed_mcp_servers_only);
  v.IfPresent("strictPluginOnlyCustomization", r.strict_plugin_only_customization);
  v.IfPresent("statusLine", r.status_line);
  v.OmitEmpty("prUrlTemplate", r.pr_url_template);
  v.IfPresent("subagentStatusLine", r.subagent_status_line);
  v.IfPresent("enabledPlugins", r.enabled_plugins);
  v.OmitEmpty("extraKnownMarketplaces", r.extra_known_marketplaces);
  v.IfPresent("strictKnownMarketplaces", r.strict_known_marketplaces);
  v.IfPresent("blockedMarketplaces", r.blocked_marketplaces);
  v.OmitEmpty("pluginSuggestionMarketplaces", r.plugin_suggestion_marketplaces);
  v.OmitEmpty("forceLoginMethod", r.force_login_method);
  // Keys are literals and cannot be derived from member names by one rule: this one ends in
  // "UUID", while server_url maps to "serverUrl".
  v.OmitEmpty("forceLoginOrgUUID", r.force_login_org_uuid);
  v.IfPresent("forceRemoteSettingsRefresh", r.force_remote_settings_refresh);
  v.OmitEmpty("otelHeadersHelper", r.otel_headers_helper);
  v.OmitEmpty("outputStyle", r.output_style);
  v.OmitEmpty("viewMode", r.view_mode);
  v.OmitEmpty("language", r.language);
  v.IfPresent("skipWebFetchPreflight", r.skip_web_fetch_preflight);
  v.IfPresent("sandbox", r.sandbox);
  v.IfPresent("feedbackSurveyRate", r.feedback_survey_rate);
  v.IfPresent("spinnerTipsEnabled", r.spinner_tips_enabled);
  v.IfPresent("spinnerVerbs", r.spinner_verbs);
  v.IfPresent("spinnerTipsOverride", r.spinner_tips_override);
  v.IfPresent("syntaxHighlightingDisabled", r.syntax_highlighting_disabled);
  v.IfPresent("terminalTitleFromRename", r.terminal_title_from_rename);
  v.IfPresent("alwaysThinkingEnabled", r.always_thinking_enabled);
  v.OmitEmpty("effortLevel", r.effort_level);
  v.IfPresent("ultracode", r.ultracode);
  v.IfPresent("autoCompactWindow", r.auto_compact_window);
  v.OmitEmpty("advisorModel", r.advisor_model);
  v.IfPresent("fastMode", r.fast_mode);
  v.IfPresent("fastModePerSessionOptIn", r.fast_mode_per_session_opt_in);
  v.IfPresent("promptSuggestionEnabled", r.prompt_suggestion_enabled);
  v.IfPresent("showClearContextOnPlanAccept", r.show_clear_context_on_plan_accept);
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("companyAnnouncements", r.company_announcements);
  v.OmitEmpty("pluginConfigs", r.plugin_configs);
  v.IfPresent("remote", r.remote);
  v.OmitEmpty("autoUpdatesChannel", r.auto_updates_channel);
  v.OmitEmpty("minimumVersion", r.minimum_version);
  v.OmitEmpty("requiredMinimumVersion", r.required_minimum_version);
  v.OmitEmpty("requiredMaximumVersion", r.required_maximum_version);
  v.OmitEmpty("plansDirectory", r.plans_directory);
  v.IfPresent("tui", r.tui);
  v.IfPresent("voice", r.voice);
  v.IfPresent("channelsEnabled", r.channels_enabled);
  v.OmitEmpty("allowedChannelPlugins", r.allowed_channel_plugins);
  v.IfPresent("prefersReducedMotion", r.prefers_reduced_motion);
  v.IfPresent("autoMemoryEnabled", r.auto_memory_enabled);
  v.OmitEmpty("autoMemoryDirectory", r.auto_memory_directory);
  v.IfPresent("autoDreamEnabled", r.auto_dream_enabled);
  v.IfPresent("showThinkingSummaries", r.show_thinking_summaries);
  v.IfPresent("skipDangerousModePermissionPrompt", r.skip_dangerous_mode_permission_prompt);
  v.IfPresent("disableAutoMode", r.disable_auto_mode);
  v.OmitEmpty("sshConfigs", r.ssh_configs);
  v.IfPresent("claudeMd", r.claude_md);
  v.OmitEmpty("claudeMdExcludes", r.claude_md_excludes);
  v.OmitEmpty("pluginTrustMessage", r.plugin_trust_message);
  v.OmitEmpty("theme", r.theme);
  v.OmitEmpty("editorMode", r.editor_mode);
  v.IfPresent("verbose", r.verbose);
  v.OmitEmpty("preferredNotifChannel", r.preferred_notif_channel);
  v.IfPresent("autoCompactEnabled", r.auto_compact_enabled);
  v.IfPresent("switchModelsOnFlag", r.switch_models_on_flag);
  v.IfPresent("autoScrollEnabled", r.auto_scroll_enabled);
  v.IfPresent("fileCheckpointingEnabled", r.file_checkpointing_enabled);
  v.IfPresent("showTurnDuration", r.show_turn_duration);
  v.IfPresent("showMessageTimestamps", r.show_message_timestamps);
  v.IfPresent("terminalProgressBarEnabled", r.terminal_progress_bar_enabled);
  v.IfPresent("todoFeatureEnabled", r.todo_feature_enabled);
  v.OmitEmpty("teammateMode", r.teammate_mode);
  v.IfPresent("remoteControlAtStartup", r.remote_control_at_startup);
  v.IfPresent("autoUploadSessions", r.auto_upload_sessions);
  v.IfPresent("inputNeededNotifEnabled", r.input_needed_notif_enabled);
  v.IfPresent("agentPushNotifEnabled", r.agent_push_notif_enabled);
  v.IfPresent("disableAgentView", r.disable_agent_view);
  v.IfPresent("disableRemoteControl", r.disable_remote_control);
  v.IfPresent("disableWorkflows", r.disable_workflows);
  // Separate from disableWorkflows above: both flags are written as set, and nothing here
  // reconciles them.
  v.IfPresent("enableWorkflows", r.enable_workflows);
  v.IfPresent("workflowKeywordTriggerEnabled", r.workflow_keyword_trigger_enabled);
  v.IfPresent("allowAllClaudeAiMcps", r.allow_all_claude_ai_mcps);
  v.OmitEmpty("parentSettingsBehavior", r.parent_settings_behavior);
  v.IfPresent("isolatePeerMachines", r.isolate_peer_machines);
  v.IfPresent("daemonColdStart", r.daemon_cold_start);
  v.IfPresent("disableDeepLinkRegistration", r.disable_deep_link_registration);
  v.OmitEmpty("defaultView", r.default_view);
  v.IfPresent("enforceAvailableModels", r.enforce_available_models);
  v.IfPresent("disableBundledSkills", r.disable_bundled_skills);
  v.IfPresent("disableArtifact", r.disable_artifact);
  v.OmitEmpty("footerLinksRegexes", r.footer_links_regexes);
  v.IfPresent("wheelScrollAccelerationEnabled", r.wheel_scroll_acceleration_enabled);
}

using base::json::RecordValue;

// Permissions, hooks and sandboxes can be converted alone as well as inside Settings. Both routes
// run the same Describe, so key names, omissions and sorting agree.
bj::value ToJson(const SettingsPermissions& p) { return base::json::RecordValue(p); }
bj::value ToJson(const SettingsHook& h) { return base::json::RecordValue(h); }
bj::value ToJson(const SettingsSandbox& s) { return base::json::RecordValue(s); }
// Starts at the top record and reaches the nested ones through their own Describe overloads.
bj::value ToJson(const Settings& s) { return base::json::RecordValue(s); }

}  // namespace velnor::claudeagent
