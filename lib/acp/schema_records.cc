// Member lists of the plain records, in the order of their JSON keys.
#include "lib/acp/internal/mapping.h"
#include "lib/acp/schema.h"

namespace velnor::acp {

using internal::Meta;

// One Describe overload per record serves both reading and writing: the visitor v sets the
// direction, and the body hands it each JSON key together with the member that holds it. A reader
// has to store into the record, so r is a non-const reference, and a writer must be given a
// non-const record too. Renaming a key here renames it in both directions at once; a member
// without a line here takes no part in the mapping.
template <class V>
void Describe(V& v, Annotations& r) {
  // "_meta" comes first because '_' sorts before the lower-case letters in ASCII, and the keys
  // listed here begin with a lower-case letter. Putting Meta first therefore keeps the calls in
  // key order.
  Meta(v, r.meta);
  // The call chosen for a member settles when its key may be left out: Field sets no such
  // condition, IfPresent goes by whether the member is set, OmitEmpty by whether it is empty.
  // Swapping one for another changes the JSON the other side sees, even though the C++ member
  // stays the same.
  v.OmitEmpty("audience", r.audience);
  v.IfPresent("lastModified", r.last_modified);
  v.IfPresent("priority", r.priority);
}
template <class V>
void Describe(V& v, Implementation& r) {
  Meta(v, r.meta);
  v.Field("name", r.name);
  v.IfPresent("title", r.title);
  v.Field("version", r.version);
}
template <class V>
void Describe(V& v, ModelInfo& r) {
  Meta(v, r.meta);
  v.IfPresent("description", r.description);
  v.Field("modelId", r.model_id);
  v.Field("name", r.name);
}
template <class V>
void Describe(V& v, SessionModelState& r) {
  Meta(v, r.meta);
  v.Field("availableModels", r.available_models);
  // Nothing in this mapping checks that currentModelId matches a modelId in availableModels; both
  // pass through as they are. The same goes for currentModeId and availableModes in
  // SessionModeState.
  v.Field("currentModelId", r.current_model_id);
}
template <class V>
void Describe(V& v, SessionMode& r) {
  Meta(v, r.meta);
  v.IfPresent("description", r.description);
  v.Field("id", r.id);
  v.Field("name", r.name);
}
template <class V>
void Describe(V& v, SessionModeState& r) {
  Meta(v, r.meta);
  v.Field("availableModes", r.available_modes);
  v.Field("currentModeId", r.current_mode_id);
}
template <class V>
void Describe(V& v, UnstructuredCommandInput& r) {
  Meta(v, r.meta);
  v.Field("hint", r.hint);
}
template <class V>
void Describe(V& v, AvailableCommand& r) {
  Meta(v, r.meta);
  v.Field("description", r.description);
  v.IfPresent("input", r.input);
  v.Field("name", r.name);
}
template <class V>
void Describe(V& v, PlanEntry& r) {
  Meta(v, r.meta);
  v.Field("content", r.content);
  v.Field("priority", r.priority);
  v.Field("status", r.status);
}
template <class V>
void Describe(V& v, ToolCallLocation& r) {
  Meta(v, r.meta);
  v.IfPresent("line", r.line);
  v.Field("path", r.path);
}
template <class V>
void Describe(V& v, TextResourceContents& r) {
  Meta(v, r.meta);
  v.IfPresent("mimeType", r.mime_type);
  v.Field("text", r.text);
  v.Field("uri", r.uri);
}
template <class V>
void Describe(V& v, BlobResourceContents& r) {
  Meta(v, r.meta);
  // Neither this record nor TextResourceContents has a "type" member. What sets the two apart in
  // JSON is which required key is there, "blob" or "text", so neither key can become optional
  // without making the forms ambiguous.
  v.Field("blob", r.blob);
  v.IfPresent("mimeType", r.mime_type);
  v.Field("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockText& r) {
  Meta(v, r.meta);
  v.IfPresent("annotations", r.annotations);
  v.Field("text", r.text);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, ContentBlockImage& r) {
  Meta(v, r.meta);
  v.IfPresent("annotations", r.annotations);
  v.Field("data", r.data);
  v.Field("mimeType", r.mime_type);
  v.Field("type", r.type);
  v.IfPresent("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockAudio& r) {
  Meta(v, r.meta);
  v.IfPresent("annotations", r.annotations);
  v.Field("data", r.data);
  v.Field("mimeType", r.mime_type);
  // Audio and image blocks share the required keys data, mimeType and type, so the value of type
  // is what tells a reader which one it has. The extra "uri" of an image is optional and cannot
  // serve for that.
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, ContentBlockResourceLink& r) {
  Meta(v, r.meta);
  v.IfPresent("annotations", r.annotations);
  v.IfPresent("description", r.description);
  v.IfPresent("mimeType", r.mime_type);
  v.Field("name", r.name);
  v.IfPresent("size", r.size);
  v.IfPresent("title", r.title);
  v.Field("type", r.type);
  // A link describes its target at its own level (name, uri, optional size and mimeType) and has
  // no member for the contents. ContentBlockResource instead nests the resource under a key of its
  // own.
  v.Field("uri", r.uri);
}
template <class V>
void Describe(V& v, ContentBlockResource& r) {
  Meta(v, r.meta);
  v.IfPresent("annotations", r.annotations);
  v.Field("resource", r.resource);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentContent& r) {
  Meta(v, r.meta);
  v.Field("content", r.content);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentDiff& r) {
  Meta(v, r.meta);
  v.Field("newText", r.new_text);
  // IfPresent keeps "there is no old text" apart from "the old text is empty". A diff that creates
  // a file can leave the key out, while one that fills an existing empty file can send "oldText":
  // "".
  v.IfPresent("oldText", r.old_text);
  v.Field("path", r.path);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, ToolCallContentTerminal& r) {
  Meta(v, r.meta);
  v.Field("terminalId", r.terminal_id);
  v.Field("type", r.type);
}
// The members every form of a tool call shares (each form adds its own; records are written
// with their keys sorted).
template <class V, class Call>
void DescribeToolCallCommon(V& v, Call& r) {
  // Meta is called here on behalf of each form, so a caller that starts with this helper must not
  // call Meta again. The helper takes any type with members of these names; a form that lacks one
  // fails to compile when it is instantiated.
  Meta(v, r.meta);
  v.OmitEmpty("content", r.content);
  v.OmitEmpty("locations", r.locations);
  v.IfPresent("rawInput", r.raw_input);
  v.IfPresent("rawOutput", r.raw_output);
  v.Field("toolCallId", r.tool_call_id);
}
// An update names only what changed.
template <class V, class Update>
void DescribeToolCallUpdate(V& v, Update& r) {
  DescribeToolCallCommon(v, r);
  // The three members below are optional here, so a reader can tell "not mentioned" from a new
  // value. SessionUpdateToolCall, which describes a whole call, lists the same three differently:
  // title goes through Field, kind and status through OmitEmpty.
  v.IfPresent("kind", r.kind);
  v.IfPresent("status", r.status);
  v.IfPresent("title", r.title);
}
template <class V>
void Describe(V& v, ToolCallUpdate& r) {
  // The shared helper supplies the whole list. SessionToolCallUpdate uses it as well and adds its
  // "sessionUpdate" key, so a member added to the helper shows up in both records, and both types
  // need it.
  DescribeToolCallUpdate(v, r);
}
template <class V>
void Describe(V& v, Usage& r) {
  // There is no Meta call in this record or in Cost, so "_meta" is not among their mapped keys.
  v.IfPresent("cachedReadTokens", r.cached_read_tokens);
  v.IfPresent("cachedWriteTokens", r.cached_write_tokens);
  v.Field("inputTokens", r.input_tokens);
  v.Field("outputTokens", r.output_tokens);
  v.IfPresent("thoughtTokens", r.thought_tokens);
  // totalTokens is carried as given. Nothing here adds up the other counts or compares them with
  // it, so whoever fills the record has to keep the figures consistent.
  v.Field("totalTokens", r.total_tokens);
}
template <class V>
void Describe(V& v, Cost& r) {
  v.Field("amount", r.amount);
  v.Field("currency", r.currency);
}
template <class V>
void Describe(V& v, EnvVariable& r) {
  Meta(v, r.meta);
  v.Field("name", r.name);
  v.Field("value", r.value);
}
template <class V>
void Describe(V& v, HttpHeader& r) {
  Meta(v, r.meta);
  v.Field("name", r.name);
  v.Field("value", r.value);
}
template <class V>
void Describe(V& v, SessionInfo& r) {
  Meta(v, r.meta);
  v.OmitEmpty("additionalDirectories", r.additional_directories);
  v.Field("cwd", r.cwd);
  v.Field("sessionId", r.session_id);
  v.IfPresent("title", r.title);
  v.IfPresent("updatedAt", r.updated_at);
}

// ---- capabilities ----

template <class V>
void Describe(V& v, AuthCapabilities& r) {
  Meta(v, r.meta);
  v.OmitEmpty("terminal", r.terminal);
}
template <class V>
void Describe(V& v, FileSystemCapabilities& r) {
  Meta(v, r.meta);
  v.OmitEmpty("readTextFile", r.read_text_file);
  v.OmitEmpty("writeTextFile", r.write_text_file);
}
// Records that hold nothing but "_meta".
#define VELNOR_ACP_META_ONLY(T) \
  template <class V>            \
  void Describe(V& v, T& r) {   \
    Meta(v, r.meta);            \
  }
// Each use expands to a complete function template, which is why no semicolon follows. The list
// also holds several method responses that carry no data of their own. A record that gains a real
// member must leave this list and get its own Describe: left here, the new member would not be
// mapped, and having both would define the same template twice.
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
  Meta(v, r.meta);
  // For the meta-only records, presence is itself the signal, since they have no flag inside. For
  // example "form": {} announces the capability, while a missing "form" key does not. Code that
  // fills these members must therefore set them only when the capability is really offered.
  v.IfPresent("form", r.form);
  v.IfPresent("url", r.url);
}
template <class V>
void Describe(V& v, ClientNesCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("jump", r.jump);
  v.IfPresent("rename", r.rename);
  v.IfPresent("searchAndReplace", r.search_and_replace);
}
template <class V>
void Describe(V& v, ClientCapabilities& r) {
  Meta(v, r.meta);
  // auth and fs go through Field and so are a fixed part of the object, while elicitation, nes and
  // planCapabilities may be unset. The flags inside auth and fs are themselves subject to
  // OmitEmpty, so a nested object may hold few keys or none.
  v.Field("auth", r.auth);
  v.IfPresent("elicitation", r.elicitation);
  v.Field("fs", r.fs);
  v.IfPresent("nes", r.nes);
  v.IfPresent("planCapabilities", r.plan_capabilities);
  // The client side has a list under the plural key "positionEncodings"; AgentCapabilities has a
  // single optional value under "positionEncoding". The two keys differ by one letter and are not
  // interchangeable.
  v.OmitEmpty("positionEncodings", r.position_encodings);
  v.OmitEmpty("terminal", r.terminal);
}
template <class V>
void Describe(V& v, AgentAuthCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("logout", r.logout);
}
template <class V>
void Describe(V& v, McpCapabilities& r) {
  Meta(v, r.meta);
  // These are plain flags, unlike the nested capability objects of SessionCapabilities. OmitEmpty
  // suits them because a missing flag and a false one mean the same thing here: not offered.
  v.OmitEmpty("acp", r.acp);
  v.OmitEmpty("http", r.http);
  v.OmitEmpty("sse", r.sse);
}
template <class V>
void Describe(V& v, PromptCapabilities& r) {
  Meta(v, r.meta);
  v.OmitEmpty("audio", r.audio);
  v.OmitEmpty("embeddedContext", r.embedded_context);
  v.OmitEmpty("image", r.image);
}
template <class V>
void Describe(V& v, SessionCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("additionalDirectories", r.additional_directories);
  v.IfPresent("close", r.close);
  // The C++ member has a trailing underscore because delete is a keyword; the JSON key stays the
  // plain word.
  v.IfPresent("delete", r.delete_);
  v.IfPresent("fork", r.fork);
  v.IfPresent("list", r.list);
  v.IfPresent("resume", r.resume);
}
template <class V>
void Describe(V& v, NesEditHistoryCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesRecentFilesCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesUserActionsCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("maxCount", r.max_count);
}
template <class V>
void Describe(V& v, NesContextCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("diagnostics", r.diagnostics);
  v.IfPresent("editHistory", r.edit_history);
  v.IfPresent("openFiles", r.open_files);
  v.IfPresent("recentFiles", r.recent_files);
  v.IfPresent("relatedSnippets", r.related_snippets);
  v.IfPresent("userActions", r.user_actions);
}
template <class V>
void Describe(V& v, NesDocumentDidChangeCapabilities& r) {
  Meta(v, r.meta);
  v.Field("syncKind", r.sync_kind);
}
template <class V>
void Describe(V& v, NesDocumentEventCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("didChange", r.did_change);
  v.IfPresent("didClose", r.did_close);
  v.IfPresent("didFocus", r.did_focus);
  v.IfPresent("didOpen", r.did_open);
  v.IfPresent("didSave", r.did_save);
}
template <class V>
void Describe(V& v, NesEventCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("document", r.document);
}
template <class V>
void Describe(V& v, NesCapabilities& r) {
  Meta(v, r.meta);
  v.IfPresent("context", r.context);
  v.IfPresent("events", r.events);
}
template <class V>
void Describe(V& v, AgentCapabilities& r) {
  Meta(v, r.meta);
  v.Field("auth", r.auth);
  v.OmitEmpty("loadSession", r.load_session);
  v.Field("mcpCapabilities", r.mcp_capabilities);
  v.IfPresent("nes", r.nes);
  v.IfPresent("positionEncoding", r.position_encoding);
  v.Field("promptCapabilities", r.prompt_capabilities);
  v.IfPresent("providers", r.providers);
  v.Field("sessionCapabilities", r.session_capabilities);
}

// ---- variants of unions ----

template <class V>
void Describe(V& v, AuthEnvVar& r) {
  Meta(v, r.meta);
  v.IfPresent("label", r.label);
  v.Field("name", r.name);
  v.OmitEmpty("optional", r.optional);
  // Secret unless told otherwise: written only when false, missing reads as true.
  if constexpr (V::kWriting) {
    // The default is the reverse of an ordinary flag, so the value worth sending is false. A
    // record with secret == true writes no key at all, and one with secret == false writes
    // "secret": false. Dropping false instead would make the other side read the variable back as
    // secret.
    if (!r.secret) v.Field("secret", r.secret);
  } else {
    // The reader takes the key unconditionally, so an explicit true is accepted even though the
    // writer does not produce it. The choice of branch is made at compile time from V::kWriting,
    // so each visitor type gets just one of the two.
    v.Field("secret", r.secret);
  }
}
template <class V>
void Describe(V& v, AuthMethodEnvVarInline& r) {
  Meta(v, r.meta);
  v.IfPresent("description", r.description);
  v.Field("id", r.id);
  v.IfPresent("link", r.link);
  v.Field("name", r.name);
  v.Field("type", r.type);
  v.Field("vars", r.vars);
}
template <class V>
void Describe(V& v, AuthMethodTerminalInline& r) {
  Meta(v, r.meta);
  v.OmitEmpty("args", r.args);
  v.IfPresent("description", r.description);
  // env is passed with the object option here and in CreateTerminalRequest, whereas McpServerStdio
  // passes its env through a plain Field. Do not copy the line from one record to another without
  // checking which form that record uses.
  v.OmitEmpty("env", r.env, {.object = true});
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, AuthMethodAgent& r) {
  Meta(v, r.meta);
  v.IfPresent("description", r.description);
  v.Field("id", r.id);
  // This form has no "type" key, unlike the env-var and terminal forms above. A reader that picks
  // the form by type has to treat a missing type as a case of its own.
  v.Field("name", r.name);
}
template <class V>
void Describe(V& v, McpServerHttpInline& r) {
  Meta(v, r.meta);
  v.Field("headers", r.headers);
  v.Field("name", r.name);
  v.Field("type", r.type);
  v.Field("url", r.url);
}
template <class V>
void Describe(V& v, McpServerSseInline& r) {
  Meta(v, r.meta);
  v.Field("headers", r.headers);
  v.Field("name", r.name);
  v.Field("type", r.type);
  // The HTTP and SSE forms list exactly the same members, so the value of type is the sole
  // difference between them in JSON. A wrong value there would turn one into the other without any
  // key being missing.
  v.Field("url", r.url);
}
template <class V>
void Describe(V& v, McpServerAcpInline& r) {
  Meta(v, r.meta);
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, McpServerStdio& r) {
  Meta(v, r.meta);
  // The stdio form has no "type" key, while the HTTP, SSE and ACP forms do. What marks it is the
  // absence of type along with the presence of command.
  v.Field("args", r.args);
  v.Field("command", r.command);
  v.Field("env", r.env);
  v.Field("name", r.name);
}
template <class V>
void Describe(V& v, SessionConfigSelectOption& r) {
  Meta(v, r.meta);
  v.IfPresent("description", r.description);
  v.Field("name", r.name);
  v.Field("value", r.value);
}
template <class V>
void Describe(V& v, SessionConfigSelectGroup& r) {
  Meta(v, r.meta);
  v.Field("group", r.group);
  v.Field("name", r.name);
  v.Field("options", r.options);
}
template <class V>
void Describe(V& v, SessionConfigOptionSelect& r) {
  Meta(v, r.meta);
  v.IfPresent("category", r.category);
  v.Field("currentValue", r.current_value);
  v.IfPresent("description", r.description);
  v.Field("id", r.id);
  v.Field("name", r.name);
  // options is the one key that SessionConfigOptionBoolean lacks; the remaining keys are the same
  // in both, though current_value may be of a different C++ type in each. A key meant for both
  // kinds of option has to be added in both places.
  v.Field("options", r.options);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, SessionConfigOptionBoolean& r) {
  Meta(v, r.meta);
  v.IfPresent("category", r.category);
  v.Field("currentValue", r.current_value);
  v.IfPresent("description", r.description);
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, PlanUpdateContentItems& r) {
  Meta(v, r.meta);
  v.Field("entries", r.entries);
  // The items, file and markdown forms each carry id and type, and differ in the payload key:
  // entries, uri or content. SessionUpdatePlanRemoved has an id but no payload.
  v.Field("id", r.id);
  v.Field("type", r.type);
}
template <class V>
void Describe(V& v, PlanUpdateContentFile& r) {
  Meta(v, r.meta);
  v.Field("id", r.id);
  v.Field("type", r.type);
  v.Field("uri", r.uri);
}
template <class V>
void Describe(V& v, PlanUpdateContentMarkdown& r) {
  Meta(v, r.meta);
  v.Field("content", r.content);
  v.Field("id", r.id);
  v.Field("type", r.type);
}
template <class V, class Chunk>
void DescribeChunk(V& v, Chunk& r) {
  // The three message chunk records have the same members, so their lists live here, Meta
  // included. In JSON they are told apart by the value of "sessionUpdate", which lies beside the
  // content and not around it.
  Meta(v, r.meta);
  v.Field("content", r.content);
  v.IfPresent("messageId", r.message_id);
  v.Field("sessionUpdate", r.session_update);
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
  // These calls are not in key order: the helper ends with toolCallId and kind follows, although
  // "kind" belongs between "content" and "locations". That is harmless only as long as keys are
  // sorted on writing, so nothing may rely on the order of the calls here.
  DescribeToolCallCommon(v, r);
  v.OmitEmpty("kind", r.kind);
  v.Field("sessionUpdate", r.session_update);
  v.OmitEmpty("status", r.status);
  v.Field("title", r.title);
}
template <class V>
void Describe(V& v, SessionToolCallUpdate& r) {
  DescribeToolCallUpdate(v, r);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionUpdatePlan& r) {
  Meta(v, r.meta);
  v.Field("entries", r.entries);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionPlanUpdate& r) {
  Meta(v, r.meta);
  // The plan is nested under its own key here, while SessionUpdatePlan puts its entries directly
  // beside "sessionUpdate". The two updates are separate shapes and cannot be read by the same
  // list.
  v.Field("plan", r.plan);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionUpdatePlanRemoved& r) {
  Meta(v, r.meta);
  v.Field("id", r.id);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionAvailableCommandsUpdate& r) {
  Meta(v, r.meta);
  v.Field("availableCommands", r.available_commands);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionCurrentModeUpdate& r) {
  Meta(v, r.meta);
  v.Field("currentModeId", r.current_mode_id);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionConfigOptionUpdate& r) {
  Meta(v, r.meta);
  v.Field("configOptions", r.config_options);
  v.Field("sessionUpdate", r.session_update);
}
template <class V>
void Describe(V& v, SessionSessionInfoUpdate& r) {
  Meta(v, r.meta);
  v.Field("sessionUpdate", r.session_update);
  v.IfPresent("title", r.title);
  v.IfPresent("updatedAt", r.updated_at);
}
template <class V>
void Describe(V& v, SessionUsageUpdate& r) {
  Meta(v, r.meta);
  v.IfPresent("cost", r.cost);
  v.Field("sessionUpdate", r.session_update);
  v.Field("size", r.size);
  v.Field("used", r.used);
}
template <class V>
void Describe(V& v, PermissionOption& r) {
  Meta(v, r.meta);
  v.Field("kind", r.kind);
  v.Field("name", r.name);
  v.Field("optionId", r.option_id);
}
template <class V>
void Describe(V& v, RequestPermissionOutcomeCancelled& r) {
  // A cancelled outcome has neither a Meta call nor an optionId, because nothing was picked. Code
  // that handles an outcome must look at "outcome" first, and expect an option id only in the
  // selected form.
  v.Field("outcome", r.outcome);
}
template <class V>
void Describe(V& v, RequestPermissionOutcomeSelected& r) {
  Meta(v, r.meta);
  v.Field("optionId", r.option_id);
  v.Field("outcome", r.outcome);
}
template <class V>
void Describe(V& v, UnstableElicitationSchema& r) {
  v.IfPresent("description", r.description);
  // properties goes through Field, so it belongs to the schema even when there is nothing in it,
  // whereas required and type may be left out. The object option is also used for the content of
  // an accepted elicitation, the values that answer such a schema.
  v.Field("properties", r.properties, {.object = true});
  v.OmitEmpty("required", r.required);
  v.IfPresent("title", r.title);
  v.OmitEmpty("type", r.type);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationForm& r) {
  Meta(v, r.meta);
  v.Field("message", r.message);
  v.Field("mode", r.mode);
  v.Field("requestedSchema", r.requested_schema);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationUrl& r) {
  Meta(v, r.meta);
  v.Field("elicitationId", r.elicitation_id);
  v.Field("message", r.message);
  v.Field("mode", r.mode);
  v.Field("url", r.url);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationAccept& r) {
  Meta(v, r.meta);
  v.Field("action", r.action);
  // Accept is the one answer with a content member; decline and cancel carry just action besides
  // "_meta". Because content may be omitted, its absence does not mean the request was refused:
  // the value of action decides that.
  v.OmitEmpty("content", r.content, {.object = true});
}
template <class V>
void Describe(V& v, UnstableCreateElicitationDecline& r) {
  Meta(v, r.meta);
  v.Field("action", r.action);
}
template <class V>
void Describe(V& v, UnstableCreateElicitationCancel& r) {
  Meta(v, r.meta);
  v.Field("action", r.action);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionBoolean& r) {
  Meta(v, r.meta);
  v.Field("configId", r.config_id);
  v.Field("sessionId", r.session_id);
  v.Field("type", r.type);
  v.Field("value", r.value);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionValueId& r) {
  Meta(v, r.meta);
  v.Field("configId", r.config_id);
  v.Field("sessionId", r.session_id);
  // Without a "type" key, this form is recognised by the lack of it; the boolean form above has
  // the same keys plus type. Adding a type here would blur that difference.
  v.Field("value", r.value);
}

// ---- method records ----

template <class V>
void Describe(V& v, InitializeRequest& r) {
  Meta(v, r.meta);
  // protocolVersion and the capabilities of the sender are unconditional in both the request and
  // the response, while clientInfo and agentInfo are optional. Neither side should depend on
  // knowing the name of its peer.
  v.Field("clientCapabilities", r.client_capabilities);
  v.IfPresent("clientInfo", r.client_info);
  v.Field("protocolVersion", r.protocol_version);
}
template <class V>
void Describe(V& v, InitializeResponse& r) {
  Meta(v, r.meta);
  v.Field("agentCapabilities", r.agent_capabilities);
  v.IfPresent("agentInfo", r.agent_info);
  v.Field("authMethods", r.auth_methods);
  v.Field("protocolVersion", r.protocol_version);
}
template <class V>
void Describe(V& v, NewSessionRequest& r) {
  Meta(v, r.meta);
  v.OmitEmpty("additionalDirectories", r.additional_directories);
  v.Field("cwd", r.cwd);
  v.Field("mcpServers", r.mcp_servers);
}
template <class V, class Resp>
void DescribeSessionSetup(V& v, Resp& r) {
  // Unlike the other shared helpers in this section and above, this one does not call Meta, so
  // each caller does so first. Forgetting it in a new response compiles without complaint and
  // leaves "_meta" unmapped.
  v.OmitEmpty("configOptions", r.config_options);
  v.IfPresent("models", r.models);
  v.IfPresent("modes", r.modes);
}
template <class V>
void Describe(V& v, NewSessionResponse& r) {
  Meta(v, r.meta);
  DescribeSessionSetup(v, r);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, LoadSessionRequest& r) {
  Meta(v, r.meta);
  v.OmitEmpty("additionalDirectories", r.additional_directories);
  v.Field("cwd", r.cwd);
  v.Field("mcpServers", r.mcp_servers);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, LoadSessionResponse& r) {
  Meta(v, r.meta);
  // The response to a load has no sessionId, nor has the one to a resume: the request already
  // named the session. NewSessionResponse adds the key because that is where the caller first
  // learns the id.
  DescribeSessionSetup(v, r);
}
template <class V>
void Describe(V& v, ResumeSessionRequest& r) {
  Meta(v, r.meta);
  v.OmitEmpty("additionalDirectories", r.additional_directories);
  v.Field("cwd", r.cwd);
  // mcpServers may be left out when resuming, but is a plain Field when creating or loading a
  // session. A peer that reads a resume request must accept a missing list.
  v.OmitEmpty("mcpServers", r.mcp_servers);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, ResumeSessionResponse& r) {
  Meta(v, r.meta);
  DescribeSessionSetup(v, r);
}
template <class V>
void Describe(V& v, ListSessionsRequest& r) {
  Meta(v, r.meta);
  v.IfPresent("cursor", r.cursor);
  v.IfPresent("cwd", r.cwd);
}
template <class V>
void Describe(V& v, ListSessionsResponse& r) {
  Meta(v, r.meta);
  // A nextCursor from this response goes into the cursor of the following ListSessionsRequest.
  // When it is unset, there is no further page to ask for.
  v.IfPresent("nextCursor", r.next_cursor);
  v.Field("sessions", r.sessions);
}
template <class V>
void Describe(V& v, PromptRequest& r) {
  Meta(v, r.meta);
  v.IfPresent("messageId", r.message_id);
  v.Field("prompt", r.prompt);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, PromptResponse& r) {
  Meta(v, r.meta);
  v.Field("stopReason", r.stop_reason);
  v.IfPresent("usage", r.usage);
  v.IfPresent("userMessageId", r.user_message_id);
}
template <class V>
void Describe(V& v, CancelNotification& r) {
  Meta(v, r.meta);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SetSessionConfigOptionResponse& r) {
  Meta(v, r.meta);
  v.Field("configOptions", r.config_options);
}
template <class V>
void Describe(V& v, UnstableSetSessionModelRequest& r) {
  Meta(v, r.meta);
  v.Field("modelId", r.model_id);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SetSessionModeRequest& r) {
  Meta(v, r.meta);
  v.Field("modeId", r.mode_id);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CloseSessionRequest& r) {
  Meta(v, r.meta);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, SessionNotification& r) {
  Meta(v, r.meta);
  v.Field("sessionId", r.session_id);
  v.Field("update", r.update);
}
template <class V>
void Describe(V& v, RequestPermissionRequest& r) {
  Meta(v, r.meta);
  v.Field("options", r.options);
  v.Field("sessionId", r.session_id);
  v.Field("toolCall", r.tool_call);
}
template <class V>
void Describe(V& v, RequestPermissionResponse& r) {
  Meta(v, r.meta);
  v.Field("outcome", r.outcome);
}
template <class V>
void Describe(V& v, ReadTextFileRequest& r) {
  Meta(v, r.meta);
  v.IfPresent("limit", r.limit);
  v.IfPresent("line", r.line);
  v.Field("path", r.path);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, ReadTextFileResponse& r) {
  Meta(v, r.meta);
  v.Field("content", r.content);
}
template <class V>
void Describe(V& v, WriteTextFileRequest& r) {
  Meta(v, r.meta);
  v.Field("content", r.content);
  v.Field("path", r.path);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CreateTerminalRequest& r) {
  Meta(v, r.meta);
  v.OmitEmpty("args", r.args);
  v.Field("command", r.command);
  v.IfPresent("cwd", r.cwd);
  v.OmitEmpty("env", r.env, {.object = true});
  v.IfPresent("outputByteLimit", r.output_byte_limit);
  v.Field("sessionId", r.session_id);
}
template <class V>
void Describe(V& v, CreateTerminalResponse& r) {
  Meta(v, r.meta);
  v.Field("terminalId", r.terminal_id);
}
template <class V, class Req>
void DescribeTerminalRef(V& v, Req& r) {
  // The four requests that act on an existing terminal share this list, including Meta, so their
  // Describe bodies consist of this one call. A request that needs a further key can add it after
  // the call, as SessionToolCallUpdate does with its own helper.
  Meta(v, r.meta);
  v.Field("sessionId", r.session_id);
  v.Field("terminalId", r.terminal_id);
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
  Meta(v, r.meta);
  // Both members are optional, so code that uses the record has to cope with either being unset,
  // for instance when a process was ended by a signal and has no exit code to give.
  v.IfPresent("exitCode", r.exit_code);
  v.IfPresent("signal", r.signal);
}
template <class V>
void Describe(V& v, TerminalOutputResponse& r) {
  Meta(v, r.meta);
  v.IfPresent("exitStatus", r.exit_status);
  v.Field("output", r.output);
  v.Field("truncated", r.truncated);
}
template <class V>
void Describe(V& v, WaitForTerminalExitResponse& r) {
  Meta(v, r.meta);
  // These are the same two keys as in TerminalExitStatus, but flat in the response.
  // TerminalOutputResponse holds its status one level down, under "exitStatus", and may leave it
  // out.
  v.IfPresent("exitCode", r.exit_code);
  v.IfPresent("signal", r.signal);
}
template <class V>
void Describe(V& v, UnstableCompleteElicitationNotification& r) {
  Meta(v, r.meta);
  v.Field("elicitationId", r.elicitation_id);
}
template <class V>
void Describe(V& v, UnstableConnectMcpRequest& r) {
  Meta(v, r.meta);
  v.Field("acpId", r.acp_id);
}
template <class V>
void Describe(V& v, UnstableConnectMcpResponse& r) {
  Meta(v, r.meta);
  v.Field("connectionId", r.connection_id);
}
template <class V>
void Describe(V& v, UnstableDisconnectMcpRequest& r) {
  Meta(v, r.meta);
  v.Field("connectionId", r.connection_id);
}

// The macro that defines one record is handed to the macro that lists them. The line stands below
// the Describe templates, whose bodies exist only in this source file, so whatever it expands to
// can instantiate them here; other sources cannot do so themselves.
VELNOR_ACP_ALL_RECORDS(VELNOR_ACP_DEFINE_RECORD)

// ---- checks of the agent's requests ----

base::Status WriteTextFileRequest::Validate() const {
  // The checks stop at the first failure: with content and path both empty, the error names
  // content and path is not looked at. A default-constructed status means success. The Describe
  // functions do not call Validate, so mapping a request does not by itself apply these rules.
  if (content.empty()) return base::Unexpected(base::NewError("content is required"));
  if (path.empty()) return base::Unexpected(base::NewError("path is required"));
  return {};
}
base::Status ReadTextFileRequest::Validate() const {
  // Only the path is checked. limit and line are optional and their values are not examined here,
  // and sessionId is not examined by any of the Validate functions below or above.
  if (path.empty()) return base::Unexpected(base::NewError("path is required"));
  return {};
}
base::Status CreateTerminalRequest::Validate() const {
  if (command.empty()) return base::Unexpected(base::NewError("command is required"));
  return {};
}
namespace {
// The four terminal requests share this check, so they reject an empty id with the same message.
// It sits in an unnamed namespace because nothing outside this source file needs it.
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
  // This tests whether options is set, not whether it has entries, so it differs from the empty()
  // checks above: a list that is set but empty passes. Code that offers the choices must handle
  // that case itself.
  if (!options) return base::Unexpected(base::NewError("options is required"));
  return {};
}

}  // namespace velnor::acp
