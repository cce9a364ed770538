// Member lists of the plain records, in the order of their JSON keys.
#include "lib/acp/json_mapping.h"
#include "lib/acp/schema.h"

namespace velnor::acp {

template <class V>
void Describe(V& v, Annotations& r) {
  v.Meta(r.meta);
  v.IfSet("audience", r.audience);
  v.Opt("lastModified", r.last_modified);
  v.Opt("priority", r.priority);
}
template <class V>
void Describe(V& v, Implementation& r) {
  v.Meta(r.meta);
  v.Req("name", r.name);
  v.Opt("title", r.title);
  v.Req("version", r.version);
}
template <class V>
void Describe(V& v, ModelInfo& r) {
  v.Meta(r.meta);
  v.Opt("description", r.description);
  v.Req("modelId", r.model_id);
  v.Req("name", r.name);
}
template <class V>
void Describe(V& v, SessionModelState& r) {
  v.Meta(r.meta);
  v.Req("availableModels", r.available_models);
  v.Req("currentModelId", r.current_model_id);
}
template <class V>
void Describe(V& v, SessionMode& r) {
  v.Meta(r.meta);
  v.Opt("description", r.description);
  v.Req("id", r.id);
  v.Req("name", r.name);
}
template <class V>
void Describe(V& v, SessionModeState& r) {
  v.Meta(r.meta);
  v.Req("availableModes", r.available_modes);
  v.Req("currentModeId", r.current_mode_id);
}
template <class V>
void Describe(V& v, UnstructuredCommandInput& r) {
  v.Meta(r.meta);
  v.Req("hint", r.hint);
}
template <class V>
void Describe(V& v, AvailableCommand& r) {
  v.Meta(r.meta);
  v.Req("description", r.description);
  v.Opt("input", r.input);
  v.Req("name", r.name);
}
template <class V>
void Describe(V& v, PlanEntry& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
  v.Req("priority", r.priority);
  v.Req("status", r.status);
}
template <class V>
void Describe(V& v, ToolCallLocation& r) {
  v.Meta(r.meta);
  v.Opt("line", r.line);
  v.Req("path", r.path);
}
template <class V>
void Describe(V& v, TextResourceContents& r) {
  v.Meta(r.meta);
  v.Opt("mimeType", r.mime_type);
  v.Req("text", r.text);
  v.Req("uri", r.uri);
}
template <class V>
void Describe(V& v, BlobResourceContents& r) {
  v.Meta(r.meta);
  v.Req("blob", r.blob);
  v.Opt("mimeType", r.mime_type);
  v.Req("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockText& r) {
  v.Meta(r.meta);
  v.Opt("annotations", r.annotations);
  v.Req("text", r.text);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ContentBlockImage& r) {
  v.Meta(r.meta);
  v.Opt("annotations", r.annotations);
  v.Req("data", r.data);
  v.Req("mimeType", r.mime_type);
  v.Req("type", r.type);
  v.Opt("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockAudio& r) {
  v.Meta(r.meta);
  v.Opt("annotations", r.annotations);
  v.Req("data", r.data);
  v.Req("mimeType", r.mime_type);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ContentBlockResourceLink& r) {
  v.Meta(r.meta);
  v.Opt("annotations", r.annotations);
  v.Opt("description", r.description);
  v.Opt("mimeType", r.mime_type);
  v.Req("name", r.name);
  v.Opt("size", r.size);
  v.Opt("title", r.title);
  v.Req("type", r.type);
  v.Req("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockResource& r) {
  v.Meta(r.meta);
  v.Opt("annotations", r.annotations);
  v.Req("resource", r.resource);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentContent& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentDiff& r) {
  v.Meta(r.meta);
  v.Req("newText", r.new_text);
  v.Opt("oldText", r.old_text);
  v.Req("path", r.path);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentTerminal& r) {
  v.Meta(r.meta);
  v.Req("terminalId", r.terminal_id);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallUpdate& r) {
  v.Meta(r.meta);
  v.IfSet("content", r.content);
  v.Opt("kind", r.kind);
  v.IfSet("locations", r.locations);
  v.Opt("rawInput", r.raw_input);
  v.Opt("rawOutput", r.raw_output);
  v.Opt("status", r.status);
  v.Opt("title", r.title);
  v.Req("toolCallId", r.tool_call_id);
}
template <class V>
void Describe(V& v, Usage& r) {
  v.Opt("cachedReadTokens", r.cached_read_tokens);
  v.Opt("cachedWriteTokens", r.cached_write_tokens);
  v.Req("inputTokens", r.input_tokens);
  v.Req("outputTokens", r.output_tokens);
  v.Opt("thoughtTokens", r.thought_tokens);
  v.Req("totalTokens", r.total_tokens);
}
template <class V>
void Describe(V& v, Cost& r) {
  v.Req("amount", r.amount);
  v.Req("currency", r.currency);
}
template <class V>
void Describe(V& v, EnvVariable& r) {
  v.Meta(r.meta);
  v.Req("name", r.name);
  v.Req("value", r.value);
}
template <class V>
void Describe(V& v, HttpHeader& r) {
  v.Meta(r.meta);
  v.Req("name", r.name);
  v.Req("value", r.value);
}
template <class V>
void Describe(V& v, SessionInfo& r) {
  v.Meta(r.meta);
  v.IfSet("additionalDirectories", r.additional_directories);
  v.Req("cwd", r.cwd);
  v.Req("sessionId", r.session_id);
  v.Opt("title", r.title);
  v.Opt("updatedAt", r.updated_at);
}

// ---- capabilities ----

template <class V>
void Describe(V& v, AuthCapabilities& r) {
  v.Meta(r.meta);
  v.IfSet("terminal", r.terminal);
}
template <class V>
void Describe(V& v, FileSystemCapabilities& r) {
  v.Meta(r.meta);
  v.IfSet("readTextFile", r.read_text_file);
  v.IfSet("writeTextFile", r.write_text_file);
}
// Records that hold nothing but "_meta".
#define VELNOR_ACP_META_ONLY(T) \
  template <class V>            \
  void Describe(V& v, T& r) {   \
    v.Meta(r.meta);             \
  }
VELNOR_ACP_META_ONLY(ElicitationFormCapabilities)
VELNOR_ACP_META_ONLY(ElicitationUrlCapabilities)
VELNOR_ACP_META_ONLY(PlanCapabilities)
VELNOR_ACP_META_ONLY(NesJumpCapabilities)
VELNOR_ACP_META_ONLY(NesRenameCapabilities)
VELNOR_ACP_META_ONLY(NesSearchAndReplaceCapabilities)
VELNOR_ACP_META_ONLY(LogoutCapabilities)
VELNOR_ACP_META_ONLY(ProvidersCapabilities)
VELNOR_ACP_META_ONLY(SessionAdditionalDirectoriesCapabilities)
VELNOR_ACP_META_ONLY(SessionCloseCapabilities)
VELNOR_ACP_META_ONLY(SessionDeleteCapabilities)
VELNOR_ACP_META_ONLY(SessionForkCapabilities)
VELNOR_ACP_META_ONLY(SessionListCapabilities)
VELNOR_ACP_META_ONLY(SessionResumeCapabilities)
VELNOR_ACP_META_ONLY(NesDiagnosticsCapabilities)
VELNOR_ACP_META_ONLY(NesOpenFilesCapabilities)
VELNOR_ACP_META_ONLY(NesRelatedSnippetsCapabilities)
VELNOR_ACP_META_ONLY(NesDocumentDidCloseCapabilities)
VELNOR_ACP_META_ONLY(NesDocumentDidFocusCapabilities)
VELNOR_ACP_META_ONLY(NesDocumentDidOpenCapabilities)
VELNOR_ACP_META_ONLY(NesDocumentDidSaveCapabilities)
VELNOR_ACP_META_ONLY(UnstableSetSessionModelResponse)
VELNOR_ACP_META_ONLY(SetSessionModeResponse)
VELNOR_ACP_META_ONLY(CloseSessionResponse)
VELNOR_ACP_META_ONLY(WriteTextFileResponse)
VELNOR_ACP_META_ONLY(ReleaseTerminalResponse)
VELNOR_ACP_META_ONLY(KillTerminalResponse)
VELNOR_ACP_META_ONLY(UnstableDisconnectMcpResponse)
#undef VELNOR_ACP_META_ONLY

template <class V>
void Describe(V& v, ElicitationCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("form", r.form);
  v.Opt("url", r.url);
}
template <class V>
void Describe(V& v, ClientNesCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("jump", r.jump);
  v.Opt("rename", r.rename);
  v.Opt("searchAndReplace", r.search_and_replace);
}
template <class V>
void Describe(V& v, ClientCapabilities& r) {
  v.Meta(r.meta);
  v.Req("auth", r.auth);
  v.Opt("elicitation", r.elicitation);
  v.Req("fs", r.fs);
  v.Opt("nes", r.nes);
  v.Opt("planCapabilities", r.plan_capabilities);
  v.IfSet("positionEncodings", r.position_encodings);
  v.IfSet("terminal", r.terminal);
}
template <class V>
void Describe(V& v, AgentAuthCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("logout", r.logout);
}
template <class V>
void Describe(V& v, McpCapabilities& r) {
  v.Meta(r.meta);
  v.IfSet("acp", r.acp);
  v.IfSet("http", r.http);
  v.IfSet("sse", r.sse);
}
template <class V>
void Describe(V& v, PromptCapabilities& r) {
  v.Meta(r.meta);
  v.IfSet("audio", r.audio);
  v.IfSet("embeddedContext", r.embedded_context);
  v.IfSet("image", r.image);
}
template <class V>
void Describe(V& v, SessionCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("additionalDirectories", r.additional_directories);
  v.Opt("close", r.close);
  v.Opt("delete", r.delete_);
  v.Opt("fork", r.fork);
  v.Opt("list", r.list);
  v.Opt("resume", r.resume);
}
template <class V>
void Describe(V& v, NesEditHistoryCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesRecentFilesCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesUserActionsCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesContextCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("diagnostics", r.diagnostics);
  v.Opt("editHistory", r.edit_history);
  v.Opt("openFiles", r.open_files);
  v.Opt("recentFiles", r.recent_files);
  v.Opt("relatedSnippets", r.related_snippets);
  v.Opt("userActions", r.user_actions);
}
template <class V>
void Describe(V& v, NesDocumentDidChangeCapabilities& r) {
  v.Meta(r.meta);
  v.Req("syncKind", r.sync_kind);
}
template <class V>
void Describe(V& v, NesDocumentEventCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("didChange", r.did_change);
  v.Opt("didClose", r.did_close);
  v.Opt("didFocus", r.did_focus);
  v.Opt("didOpen", r.did_open);
  v.Opt("didSave", r.did_save);
}
template <class V>
void Describe(V& v, NesEventCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("document", r.document);
}
template <class V>
void Describe(V& v, NesCapabilities& r) {
  v.Meta(r.meta);
  v.Opt("context", r.context);
  v.Opt("events", r.events);
}
template <class V>
void Describe(V& v, AgentCapabilities& r) {
  v.Meta(r.meta);
  v.Req("auth", r.auth);
  v.IfSet("loadSession", r.load_session);
  v.Req("mcpCapabilities", r.mcp_capabilities);
  v.Opt("nes", r.nes);
  v.Opt("positionEncoding", r.position_encoding);
  v.Req("promptCapabilities", r.prompt_capabilities);
  v.Opt("providers", r.providers);
  v.Req("sessionCapabilities", r.session_capabilities);
}

// ---- variants of unions ----

template <class V>
void Describe(V& v, AuthEnvVar& r) {
  v.Meta(r.meta);
  v.Opt("label", r.label);
  v.Req("name", r.name);
  v.IfSet("optional", r.optional);
  // Secret unless told otherwise: written only when false, missing reads as true.
  if constexpr (V::kWriting) {
    if (!r.secret) v.Req("secret", r.secret);
  } else {
    v.Req("secret", r.secret);
  }
}
template <class V>
void Describe(V& v, AuthMethodEnvVarInline& r) {
  v.Meta(r.meta);
  v.Opt("description", r.description);
  v.Req("id", r.id);
  v.Opt("link", r.link);
  v.Req("name", r.name);
  v.Req("type", r.type);
  v.Req("vars", r.vars);
}
template <class V>
void Describe(V& v, AuthMethodTerminalInline& r) {
  v.Meta(r.meta);
  v.IfSet("args", r.args);
  v.Opt("description", r.description);
  v.IfSet("env", r.env);
  v.Req("id", r.id);
  v.Req("name", r.name);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, AuthMethodAgent& r) {
  v.Meta(r.meta);
  v.Opt("description", r.description);
  v.Req("id", r.id);
  v.Req("name", r.name);
}
template <class V>
void Describe(V& v, McpServerHttpInline& r) {
  v.Meta(r.meta);
  v.Req("headers", r.headers);
  v.Req("name", r.name);
  v.Req("type", r.type);
  v.Req("url", r.url);
}
template <class V>
void Describe(V& v, McpServerSseInline& r) {
  v.Meta(r.meta);
  v.Req("headers", r.headers);
  v.Req("name", r.name);
  v.Req("type", r.type);
  v.Req("url", r.url);
}
template <class V>
void Describe(V& v, McpServerAcpInline& r) {
  v.Meta(r.meta);
  v.Req("id", r.id);
  v.Req("name", r.name);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, McpServerStdio& r) {
  v.Meta(r.meta);
  v.Req("args", r.args);
  v.Req("command", r.command);
  v.Req("env", r.env);
  v.Req("name", r.name);
}
template <class V>
void Describe(V& v, SessionConfigSelectOption& r) {
  v.Meta(r.meta);
  v.Opt("description", r.description);
  v.Req("name", r.name);
  v.Req("value", r.value);
}
template <class V>
void Describe(V& v, SessionConfigSelectGroup& r) {
  v.Meta(r.meta);
  v.Req("group", r.group);
  v.Req("name", r.name);
  v.Req("options", r.options);
}
template <class V>
void Describe(V& v, SessionConfigOptionSelect& r) {
  v.Meta(r.meta);
  v.Opt("category", r.category);
  v.Req("currentValue", r.current_value);
  v.Opt("description", r.description);
  v.Req("id", r.id);
  v.Req("name", r.name);
  v.Req("options", r.options);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, SessionConfigOptionBoolean& r) {
  v.Meta(r.meta);
  v.Opt("category", r.category);
  v.Req("currentValue", r.current_value);
  v.Opt("description", r.description);
  v.Req("id", r.id);
  v.Req("name", r.name);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, PlanUpdateContentItems& r) {
  v.Meta(r.meta);
  v.Req("entries", r.entries);
  v.Req("id", r.id);
  v.Req("type", r.type);
}
template <class V>
void Describe(V& v, PlanUpdateContentFile& r) {
  v.Meta(r.meta);
  v.Req("id", r.id);
  v.Req("type", r.type);
  v.Req("uri", r.uri);
}
template <class V>
void Describe(V& v, PlanUpdateContentMarkdown& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
  v.Req("id", r.id);
  v.Req("type", r.type);
}
template <class V, class Chunk>
void DescribeChunk(V& v, Chunk& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
  v.Opt("messageId", r.message_id);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionUpdateUserMessageChunk& r) {
  DescribeChunk(v, r);
}
template <class V>
void Describe(V& v, SessionUpdateAgentMessageChunk& r) {
  DescribeChunk(v, r);
}
template <class V>
void Describe(V& v, SessionUpdateAgentThoughtChunk& r) {
  DescribeChunk(v, r);
}
template <class V>
void Describe(V& v, SessionUpdateToolCall& r) {
  v.Meta(r.meta);
  v.IfSet("content", r.content);
  v.IfSet("kind", r.kind);
  v.IfSet("locations", r.locations);
  v.Opt("rawInput", r.raw_input);
  v.Opt("rawOutput", r.raw_output);
  v.Req("sessionUpdate", r.session_update);
  v.IfSet("status", r.status);
  v.Req("title", r.title);
  v.Req("toolCallId", r.tool_call_id);
}
template <class V>
void Describe(V& v, SessionToolCallUpdate& r) {
  v.Meta(r.meta);
  v.IfSet("content", r.content);
  v.Opt("kind", r.kind);
  v.IfSet("locations", r.locations);
  v.Opt("rawInput", r.raw_input);
  v.Opt("rawOutput", r.raw_output);
  v.Req("sessionUpdate", r.session_update);
  v.Opt("status", r.status);
  v.Opt("title", r.title);
  v.Req("toolCallId", r.tool_call_id);
}
template <class V>
void Describe(V& v, SessionUpdatePlan& r) {
  v.Meta(r.meta);
  v.Req("entries", r.entries);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionPlanUpdate& r) {
  v.Meta(r.meta);
  v.Req("plan", r.plan);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionUpdatePlanRemoved& r) {
  v.Meta(r.meta);
  v.Req("id", r.id);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionAvailableCommandsUpdate& r) {
  v.Meta(r.meta);
  v.Req("availableCommands", r.available_commands);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionCurrentModeUpdate& r) {
  v.Meta(r.meta);
  v.Req("currentModeId", r.current_mode_id);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionConfigOptionUpdate& r) {
  v.Meta(r.meta);
  v.Req("configOptions", r.config_options);
  v.Req("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionSessionInfoUpdate& r) {
  v.Meta(r.meta);
  v.Req("sessionUpdate", r.session_update);
  v.Opt("title", r.title);
  v.Opt("updatedAt", r.updated_at);
}
template <class V>
void Describe(V& v, SessionUsageUpdate& r) {
  v.Meta(r.meta);
  v.Opt("cost", r.cost);
  v.Req("sessionUpdate", r.session_update);
  v.Req("size", r.size);
  v.Req("used", r.used);
}
template <class V>
void Describe(V& v, PermissionOption& r) {
  v.Meta(r.meta);
  v.Req("kind", r.kind);
  v.Req("name", r.name);
  v.Req("optionId", r.option_id);
}
template <class V>
void Describe(V& v, RequestPermissionOutcomeCancelled& r) {
  v.Req("outcome", r.outcome);
}
template <class V>
void Describe(V& v, RequestPermissionOutcomeSelected& r) {
  v.Meta(r.meta);
  v.Req("optionId", r.option_id);
  v.Req("outcome", r.outcome);
}
template <class V>
void Describe(V& v, UnstableElicitationSchema& r) {
  v.Opt("description", r.description);
  v.Req("properties", r.properties);
  v.IfSet("required", r.required);
  v.Opt("title", r.title);
  v.IfSet("type", r.type);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationForm& r) {
  v.Meta(r.meta);
  v.Req("message", r.message);
  v.Req("mode", r.mode);
  v.Req("requestedSchema", r.requested_schema);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationUrl& r) {
  v.Meta(r.meta);
  v.Req("elicitationId", r.elicitation_id);
  v.Req("message", r.message);
  v.Req("mode", r.mode);
  v.Req("url", r.url);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationAccept& r) {
  v.Meta(r.meta);
  v.Req("action", r.action);
  v.IfSet("content", r.content);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationDecline& r) {
  v.Meta(r.meta);
  v.Req("action", r.action);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationCancel& r) {
  v.Meta(r.meta);
  v.Req("action", r.action);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionBoolean& r) {
  v.Meta(r.meta);
  v.Req("configId", r.config_id);
  v.Req("sessionId", r.session_id);
  v.Req("type", r.type);
  v.Req("value", r.value);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionValueId& r) {
  v.Meta(r.meta);
  v.Req("configId", r.config_id);
  v.Req("sessionId", r.session_id);
  v.Req("value", r.value);
}

// ---- method records ----

template <class V>
void Describe(V& v, InitializeRequest& r) {
  v.Meta(r.meta);
  v.Req("clientCapabilities", r.client_capabilities);
  v.Opt("clientInfo", r.client_info);
  v.Req("protocolVersion", r.protocol_version);
}
template <class V>
void Describe(V& v, InitializeResponse& r) {
  v.Meta(r.meta);
  v.Req("agentCapabilities", r.agent_capabilities);
  v.Opt("agentInfo", r.agent_info);
  v.Req("authMethods", r.auth_methods);
  v.Req("protocolVersion", r.protocol_version);
}
template <class V>
void Describe(V& v, NewSessionRequest& r) {
  v.Meta(r.meta);
  v.IfSet("additionalDirectories", r.additional_directories);
  v.Req("cwd", r.cwd);
  v.Req("mcpServers", r.mcp_servers);
}
template <class V, class Resp>
void DescribeSessionSetup(V& v, Resp& r) {
  v.IfSet("configOptions", r.config_options);
  v.Opt("models", r.models);
  v.Opt("modes", r.modes);
}
template <class V>
void Describe(V& v, NewSessionResponse& r) {
  v.Meta(r.meta);
  DescribeSessionSetup(v, r);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, LoadSessionRequest& r) {
  v.Meta(r.meta);
  v.IfSet("additionalDirectories", r.additional_directories);
  v.Req("cwd", r.cwd);
  v.Req("mcpServers", r.mcp_servers);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, LoadSessionResponse& r) {
  v.Meta(r.meta);
  DescribeSessionSetup(v, r);
}
template <class V>
void Describe(V& v, ResumeSessionRequest& r) {
  v.Meta(r.meta);
  v.IfSet("additionalDirectories", r.additional_directories);
  v.Req("cwd", r.cwd);
  v.IfSet("mcpServers", r.mcp_servers);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, ResumeSessionResponse& r) {
  v.Meta(r.meta);
  DescribeSessionSetup(v, r);
}
template <class V>
void Describe(V& v, ListSessionsRequest& r) {
  v.Meta(r.meta);
  v.Opt("cursor", r.cursor);
  v.Opt("cwd", r.cwd);
}
template <class V>
void Describe(V& v, ListSessionsResponse& r) {
  v.Meta(r.meta);
  v.Opt("nextCursor", r.next_cursor);
  v.Req("sessions", r.sessions);
}
template <class V>
void Describe(V& v, PromptRequest& r) {
  v.Meta(r.meta);
  v.Opt("messageId", r.message_id);
  v.Req("prompt", r.prompt);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, PromptResponse& r) {
  v.Meta(r.meta);
  v.Req("stopReason", r.stop_reason);
  v.Opt("usage", r.usage);
  v.Opt("userMessageId", r.user_message_id);
}
template <class V>
void Describe(V& v, CancelNotification& r) {
  v.Meta(r.meta);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionResponse& r) {
  v.Meta(r.meta);
  v.Req("configOptions", r.config_options);
}
template <class V>
void Describe(V& v, UnstableSetSessionModelRequest& r) {
  v.Meta(r.meta);
  v.Req("modelId", r.model_id);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SetSessionModeRequest& r) {
  v.Meta(r.meta);
  v.Req("modeId", r.mode_id);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CloseSessionRequest& r) {
  v.Meta(r.meta);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SessionNotification& r) {
  v.Meta(r.meta);
  v.Req("sessionId", r.session_id);
  v.Req("update", r.update);
}
template <class V>
void Describe(V& v, RequestPermissionRequest& r) {
  v.Meta(r.meta);
  v.Req("options", r.options);
  v.Req("sessionId", r.session_id);
  v.Req("toolCall", r.tool_call);
}
template <class V>
void Describe(V& v, RequestPermissionResponse& r) {
  v.Meta(r.meta);
  v.Req("outcome", r.outcome);
}
template <class V>
void Describe(V& v, ReadTextFileRequest& r) {
  v.Meta(r.meta);
  v.Opt("limit", r.limit);
  v.Opt("line", r.line);
  v.Req("path", r.path);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, ReadTextFileResponse& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
}
template <class V>
void Describe(V& v, WriteTextFileRequest& r) {
  v.Meta(r.meta);
  v.Req("content", r.content);
  v.Req("path", r.path);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CreateTerminalRequest& r) {
  v.Meta(r.meta);
  v.IfSet("args", r.args);
  v.Req("command", r.command);
  v.Opt("cwd", r.cwd);
  v.IfSet("env", r.env);
  v.Opt("outputByteLimit", r.output_byte_limit);
  v.Req("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CreateTerminalResponse& r) {
  v.Meta(r.meta);
  v.Req("terminalId", r.terminal_id);
}
template <class V, class Req>
void DescribeTerminalRef(V& v, Req& r) {
  v.Meta(r.meta);
  v.Req("sessionId", r.session_id);
  v.Req("terminalId", r.terminal_id);
}
template <class V>
void Describe(V& v, TerminalOutputRequest& r) {
  DescribeTerminalRef(v, r);
}
template <class V>
void Describe(V& v, ReleaseTerminalRequest& r) {
  DescribeTerminalRef(v, r);
}
template <class V>
void Describe(V& v, WaitForTerminalExitRequest& r) {
  DescribeTerminalRef(v, r);
}
template <class V>
void Describe(V& v, KillTerminalRequest& r) {
  DescribeTerminalRef(v, r);
}
template <class V>
void Describe(V& v, TerminalExitStatus& r) {
  v.Meta(r.meta);
  v.Opt("exitCode", r.exit_code);
  v.Opt("signal", r.signal);
}
template <class V>
void Describe(V& v, TerminalOutputResponse& r) {
  v.Meta(r.meta);
  v.Opt("exitStatus", r.exit_status);
  v.Req("output", r.output);
  v.Req("truncated", r.truncated);
}
template <class V>
void Describe(V& v, WaitForTerminalExitResponse& r) {
  v.Meta(r.meta);
  v.Opt("exitCode", r.exit_code);
  v.Opt("signal", r.signal);
}
template <class V>
void Describe(V& v, UnstableCompleteElicitationNotification& r) {
  v.Meta(r.meta);
  v.Req("elicitationId", r.elicitation_id);
}
template <class V>
void Describe(V& v, UnstableConnectMcpRequest& r) {
  v.Meta(r.meta);
  v.Req("acpId", r.acp_id);
}
template <class V>
void Describe(V& v, UnstableConnectMcpResponse& r) {
  v.Meta(r.meta);
  v.Req("connectionId", r.connection_id);
}
template <class V>
void Describe(V& v, UnstableDisconnectMcpRequest& r) {
  v.Meta(r.meta);
  v.Req("connectionId", r.connection_id);
}

VELNOR_ACP_ALL_RECORDS(VELNOR_ACP_DEFINE_RECORD)

// ---- checks of the agent's requests ----

base::Status WriteTextFileRequest::Validate() const {
  if (content.empty()) return base::Unexpected(base::NewError("content is required"));
  if (path.empty()) return base::Unexpected(base::NewError("path is required"));
  return {};
}
base::Status ReadTextFileRequest::Validate() const {
  if (path.empty()) return base::Unexpected(base::NewError("path is required"));
  return {};
}
base::Status CreateTerminalRequest::Validate() const {
  if (command.empty()) return base::Unexpected(base::NewError("command is required"));
  return {};
}
namespace {
base::Status RequireTerminalId(const std::string& id) {
  if (id.empty()) return base::Unexpected(base::NewError("terminalId is required"));
  return {};
}
}  // namespace
base::Status TerminalOutputRequest::Validate() const { return RequireTerminalId(terminal_id); }
base::Status ReleaseTerminalRequest::Validate() const { return RequireTerminalId(terminal_id); }
base::Status WaitForTerminalExitRequest::Validate() const { return RequireTerminalId(terminal_id); }
base::Status KillTerminalRequest::Validate() const { return RequireTerminalId(terminal_id); }
base::Status RequestPermissionRequest::Validate() const {
  if (!options) return base::Unexpected(base::NewError("options is required"));
  return {};
}

}  // namespace velnor::acp
