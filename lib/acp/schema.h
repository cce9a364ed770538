// The records of the Agent Client Protocol that this program sends or accepts, with their
// JSON forms. Records are written with their members in ascending byte order of their keys;
// unknown members are ignored on reading and missing ones read as empty (or the protocol's
// default). Unions hold one optional slot per variant, in declared order; a well-formed union
// has exactly one slot set, and the writer takes the first set slot.
//
// Field names are the JSON keys in snake_case; `meta` is the free "_meta" object. Free-form
// members are base::json::Value: `meta` and the members marked "an object" must be objects and
// read {} as absent; `raw_input`, `raw_output` hold any value.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::acp {

// Identifiers and enumerations are plain texts; enumerations are neither checked nor
// restricted.
using SessionId = std::string;
using ModelId = std::string;
using SessionModeId = std::string;
using ToolCallId = std::string;
using PermissionOptionId = std::string;
using PlanId = std::string;
using SessionConfigId = std::string;
using SessionConfigValueId = std::string;
using SessionConfigGroupId = std::string;
using McpServerAcpId = std::string;
using UnstableElicitationId = std::string;
using UnstableModelId = std::string;
using UnstableMcpServerAcpId = std::string;
using UnstableMcpConnectionId = std::string;
using ProtocolVersion = int64_t;
using StopReason = std::string;
using ToolKind = std::string;
using ToolCallStatus = std::string;
using PermissionOptionKind = std::string;
using PlanEntryStatus = std::string;
using PlanEntryPriority = std::string;
using SessionConfigOptionCategory = std::string;
using Role = std::string;
using PositionEncodingKind = std::string;
using TextDocumentSyncKind = std::string;
using UnstableElicitationSchemaType = std::string;

// ---- shared records ----

struct Annotations {
  // A _meta that is neither an object nor null fails the whole record.
  base::json::Value meta;
  // An empty list is left out when written, so the other side cannot tell it from an audience that
  // was not given.
  std::vector<Role> audience;                // if set
  std::optional<std::string> last_modified;  // "lastModified"
  // Optional so that a priority of 0 stays distinct from none. Whole numbers are accepted as well:
  // 1 reads as 1.0.
  std::optional<double> priority;
};

// Serves both sides of initialize, as client_info in the request and agent_info in the response. A
// missing name or version reads as empty text and does not fail the read.
struct Implementation {
  base::json::Value meta;
  std::string name;
  std::optional<std::string> title;
  std::string version;
};

struct ModelInfo {
  base::json::Value meta;
  std::optional<std::string> description;
  ModelId model_id;
  std::string name;
};

// Reading does not compare current_model_id with the list, so a lookup in available_models must
// allow for no match.
struct SessionModelState {
  base::json::Value meta;
  std::vector<ModelInfo> available_models;
  ModelId current_model_id;
};

struct SessionMode {
  base::json::Value meta;
  std::optional<std::string> description;
  SessionModeId id;
  std::string name;
};

// The counterpart of SessionModelState for modes, with the same rule: the current id may match no
// listed mode.
struct SessionModeState {
  base::json::Value meta;
  std::vector<SessionMode> available_modes;
  SessionModeId current_mode_id;
};

struct UnstructuredCommandInput {
  base::json::Value meta;
  std::string hint;
};

// No discriminator.
struct AvailableCommandInput {
  // With this slot empty the union cannot be written. A command that takes no input must leave
  // AvailableCommand::input itself unset instead of setting it to an empty union.
  std::optional<UnstructuredCommandInput> unstructured;
};

struct AvailableCommand {
  base::json::Value meta;
  std::string description;
  std::optional<AvailableCommandInput> input;
  std::string name;
};

// Priority and status are kept as received, even when unknown, so code that branches on them needs
// a default case.
struct PlanEntry {
  base::json::Value meta;
  std::string content;
  PlanEntryPriority priority;
  PlanEntryStatus status;
};

struct ToolCallLocation {
  base::json::Value meta;
  // Unset and 0 are distinct: a location with just a path leaves this empty, while a line of 0 is
  // kept and written as 0.
  std::optional<int64_t> line;
  std::string path;
};

struct TextResourceContents {
  base::json::Value meta;
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
};

// Shares uri and the MIME type with TextResourceContents and differs in carrying blob in place of
// text. The blob stays as the JSON string gave it; decoding is left to the user of the record.
struct BlobResourceContents {
  base::json::Value meta;
  std::string blob;
  std::optional<std::string> mime_type;
  std::string uri;
};

// No discriminator; the resource inside a ContentBlockResource.
struct EmbeddedResourceResource {
  // If both slots were set, this one would be written and the blob left out.
  std::optional<TextResourceContents> text_resource_contents;
  std::optional<BlobResourceContents> blob_resource_contents;
};

struct ContentBlockText {
  base::json::Value meta;
  // Kept when read, but dropped with meta when the block is written through ContentBlock. A block
  // that is received and sent on therefore loses both; the same goes for the other block kinds.
  std::optional<Annotations> annotations;
  std::string text;
  std::string type;
};

// A missing data or mime_type reads as empty text, while uri can tell missing from empty.
struct ContentBlockImage {
  base::json::Value meta;
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::string type;
  std::optional<std::string> uri;
};

// Its members are those of ContentBlockImage without the uri, so an audio block would also fit the
// image record; the type text is what separates them.
struct ContentBlockAudio {
  base::json::Value meta;
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::string type;
};

// Refers to a resource by uri, where ContentBlockResource carries the contents. The size must be
// an integer: 10.5 fails the read.
struct ContentBlockResourceLink {
  base::json::Value meta;
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> title;
  std::string type;
  std::string uri;
};

struct ContentBlockResource {
  base::json::Value meta;
  std::optional<Annotations> annotations;
  // A union held by value, so the block can be written only when one of the resource's slots is
  // set.
  EmbeddedResourceResource resource;
  std::string type;
};

// Discriminator "type": "text", "image", "audio", "resource_link", "resource". Written with
// only the members the protocol defines for each kind (no "_meta", no "annotations").
struct ContentBlock {
  // Setting a slot selects the variant. To change the kind of an existing block, assign a fresh
  // ContentBlock: a text slot left set would win over a newly set image slot, because the writer
  // takes the first.
  std::optional<ContentBlockText> text;
  std::optional<ContentBlockImage> image;
  std::optional<ContentBlockAudio> audio;
  std::optional<ContentBlockResourceLink> resource_link;
  std::optional<ContentBlockResource> resource;
};

// The content block of a plain text prompt.
ContentBlock TextBlock(std::string text);

struct ToolCallContentContent {
  base::json::Value meta;
  // The inner block has a type of its own beside the one below. A text result is
  // {"type":"content","content":{"type":"text","text":"hi"}}.
  ContentBlock content;
  std::string type;
};

struct ToolCallContentDiff {
  base::json::Value meta;
  std::string new_text;
  // Unset is left out of the JSON, while an empty old text is written as "", so the two cases stay
  // apart for the receiver.
  std::optional<std::string> old_text;
  std::string path;
  std::string type;
};

struct ToolCallContentTerminal {
  base::json::Value meta;
  // The same kind of id that CreateTerminalResponse returns; the record refers to the terminal and
  // holds none of its output.
  std::string terminal_id;
  std::string type;
};

// Discriminator "type": "content", "diff", "terminal".
struct ToolCallContent {
  std::optional<ToolCallContentContent> content;
  std::optional<ToolCallContentDiff> diff;
  std::optional<ToolCallContentTerminal> terminal;
};

// The tool call a permission request is about.
struct ToolCallUpdate {
  base::json::Value meta;
  // An empty list is omitted, so this record cannot say that the content became empty; the
  // receiver sees the same JSON as when no content was given.
  std::vector<ToolCallContent> content;  // if set
  std::optional<ToolKind> kind;
  std::vector<ToolCallLocation> locations;  // if set
  // Takes any JSON kind, for example 3 or [1,2]. A null counts as not given.
  base::json::Value raw_input;              // optional
  base::json::Value raw_output;             // optional
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  ToolCallId tool_call_id;
};

// Token counts of one prompt turn (no "_meta").
struct Usage {
  // Unset means the count was not reported; a reported 0 is set and is written.
  std::optional<int64_t> cached_read_tokens;
  std::optional<int64_t> cached_write_tokens;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<int64_t> thought_tokens;
  // A count of its own, not derived from the others here, so whoever fills the record must supply
  // it. A missing total reads as 0, whatever the other counts are.
  int64_t total_tokens = 0;
};

// No "_meta".
struct Cost {
  // An integer is accepted too: an amount of 2 reads as 2.0.
  double amount = 0;
  std::string currency;
};

// Used for stdio MCP servers and for new terminals. The lists that hold it keep their order and
// any repeated names; nothing is merged on reading.
struct EnvVariable {
  base::json::Value meta;
  std::string name;
  std::string value;
};

// Has the members of EnvVariable but is a separate type, so a header list cannot be passed where
// an environment is expected.
struct HttpHeader {
  base::json::Value meta;
  std::string name;
  std::string value;
};

struct SessionInfo {
  base::json::Value meta;
  std::vector<std::string> additional_directories;  // if set
  std::string cwd;
  SessionId session_id;
  std::optional<std::string> title;
  // Kept as text and not parsed, so a malformed time passes the read and shows up where it is
  // interpreted.
  std::optional<std::string> updated_at;
};

// ---- capabilities: an empty record is offered when present, not offered when absent ----

struct AuthCapabilities {
  base::json::Value meta;
  bool terminal = false;
};

struct FileSystemCapabilities {
  base::json::Value meta;
  // Missing reads as false, so a client that sends no fs record offers neither reading nor
  // writing.
  bool read_text_file = false;
  bool write_text_file = false;
};

struct ElicitationFormCapabilities {
  base::json::Value meta;
};
struct ElicitationUrlCapabilities {
  base::json::Value meta;
};
struct ElicitationCapabilities {
  base::json::Value meta;
  // To offer forms, set this to an empty record, which is written as "form":{}. On reading, {}
  // counts as offered, while null or a missing member does not.
  std::optional<ElicitationFormCapabilities> form;
  std::optional<ElicitationUrlCapabilities> url;
};

struct PlanCapabilities {
  base::json::Value meta;
};

struct NesJumpCapabilities {
  base::json::Value meta;
};
struct NesRenameCapabilities {
  base::json::Value meta;
};
struct NesSearchAndReplaceCapabilities {
  base::json::Value meta;
};
// Offers nest: a set record with its three parts unset is written as {} and offers the group
// without naming a part.
struct ClientNesCapabilities {
  base::json::Value meta;
  std::optional<NesJumpCapabilities> jump;
  std::optional<NesRenameCapabilities> rename;
  std::optional<NesSearchAndReplaceCapabilities> search_and_replace;
};

struct ClientCapabilities {
  base::json::Value meta;
  // Held by value, so after reading, a client that sent no auth record looks the same as one that
  // sent terminal as false.
  AuthCapabilities auth;  // always written
  std::optional<ElicitationCapabilities> elicitation;
  FileSystemCapabilities fs;  // always written
  std::optional<ClientNesCapabilities> nes;
  std::optional<PlanCapabilities> plan_capabilities;
  // The client gives a list, and its order is kept; the agent answers with a single value in
  // AgentCapabilities::position_encoding.
  std::vector<PositionEncodingKind> position_encodings;  // if set
  // Dropped when false, unlike the auth and fs records, which appear even when their flags are
  // false.
  bool terminal = false;                                 // if set
};

struct LogoutCapabilities {
  base::json::Value meta;
};
struct AgentAuthCapabilities {
  base::json::Value meta;
  std::optional<LogoutCapabilities> logout;
};

// The three flags share their names with McpServer variants. The stdio variant has no flag here.
struct McpCapabilities {
  base::json::Value meta;
  bool acp = false;
  bool http = false;
  bool sse = false;
};

// Audio, image and embedded resources have flags. Plain text and resource links have none, so this
// record says nothing about them.
struct PromptCapabilities {
  base::json::Value meta;
  bool audio = false;
  bool embedded_context = false;
  bool image = false;
};

struct ProvidersCapabilities {
  base::json::Value meta;
};

struct SessionAdditionalDirectoriesCapabilities {
  base::json::Value meta;
};
struct SessionCloseCapabilities {
  base::json::Value meta;
};
struct SessionDeleteCapabilities {
  base::json::Value meta;
};
struct SessionForkCapabilities {
  base::json::Value meta;
};
struct SessionListCapabilities {
  base::json::Value meta;
};
struct SessionResumeCapabilities {
  base::json::Value meta;
};
// The parts are optional records rather than flags, so a part can carry its own _meta when it is
// offered.
struct SessionCapabilities {
  base::json::Value meta;
  std::optional<SessionAdditionalDirectoriesCapabilities> additional_directories;
  std::optional<SessionCloseCapabilities> close;
  // The underscore avoids the C++ keyword; the JSON key has none.
  std::optional<SessionDeleteCapabilities> delete_;  // "delete"
  std::optional<SessionForkCapabilities> fork;
  std::optional<SessionListCapabilities> list;
  std::optional<SessionResumeCapabilities> resume;
};

struct NesDiagnosticsCapabilities {
  base::json::Value meta;
};
struct NesEditHistoryCapabilities {
  base::json::Value meta;
  // There are two levels of absence: an unset record means not offered, while a set record without
  // a count offers the feature without naming a maximum. A count of 0 is a third case and is
  // written.
  std::optional<int64_t> max_count;
};
struct NesOpenFilesCapabilities {
  base::json::Value meta;
};
struct NesRecentFilesCapabilities {
  base::json::Value meta;
  std::optional<int64_t> max_count;
};
struct NesRelatedSnippetsCapabilities {
  base::json::Value meta;
};
struct NesUserActionsCapabilities {
  base::json::Value meta;
  std::optional<int64_t> max_count;
};
// Edit history, recent files and user actions may also name a maximum; the other three parts are
// offered by presence alone.
struct NesContextCapabilities {
  base::json::Value meta;
  std::optional<NesDiagnosticsCapabilities> diagnostics;
  std::optional<NesEditHistoryCapabilities> edit_history;
  std::optional<NesOpenFilesCapabilities> open_files;
  std::optional<NesRecentFilesCapabilities> recent_files;
  std::optional<NesRelatedSnippetsCapabilities> related_snippets;
  std::optional<NesUserActionsCapabilities> user_actions;
};

struct NesDocumentDidChangeCapabilities {
  base::json::Value meta;
  // No default is filled in: empty text after reading means that the member was missing, null or
  // empty.
  TextDocumentSyncKind sync_kind;
};
struct NesDocumentDidCloseCapabilities {
  base::json::Value meta;
};
struct NesDocumentDidFocusCapabilities {
  base::json::Value meta;
};
struct NesDocumentDidOpenCapabilities {
  base::json::Value meta;
};
struct NesDocumentDidSaveCapabilities {
  base::json::Value meta;
};
struct NesDocumentEventCapabilities {
  base::json::Value meta;
  std::optional<NesDocumentDidChangeCapabilities> did_change;
  std::optional<NesDocumentDidCloseCapabilities> did_close;
  std::optional<NesDocumentDidFocusCapabilities> did_focus;
  std::optional<NesDocumentDidOpenCapabilities> did_open;
  std::optional<NesDocumentDidSaveCapabilities> did_save;
};
// An offer such as did_open lies three optionals below NesCapabilities: events, then document,
// then did_open. Code must test each level before it looks at the next.
struct NesEventCapabilities {
  base::json::Value meta;
  std::optional<NesDocumentEventCapabilities> document;
};
struct NesCapabilities {
  base::json::Value meta;
  std::optional<NesContextCapabilities> context;
  std::optional<NesEventCapabilities> events;
};

// The auth, MCP, prompt and session parts are plain values, so a reader can use them without a
// presence test; an agent that sent none yields false flags and unset parts. The optional parts do
// need that test.
struct AgentCapabilities {
  base::json::Value meta;
  AgentAuthCapabilities auth;        // always written
  bool load_session = false;         // if set
  McpCapabilities mcp_capabilities;  // always written
  std::optional<NesCapabilities> nes;
  std::optional<PositionEncodingKind> position_encoding;
  PromptCapabilities prompt_capabilities;  // always written
  std::optional<ProvidersCapabilities> providers;
  SessionCapabilities session_capabilities;  // always written
};

// ---- authentication methods ----

struct AuthEnvVar {
  base::json::Value meta;
  std::optional<std::string> label;
  std::string name;
  bool optional = false;  // if set
  // The default is true, and the reader leaves a missing member at its default. So false must be
  // written: dropping it, as is done for ordinary flags, would turn it into true at the other end.
  bool secret = true;     // written only when false
};

struct AuthMethodEnvVarInline {
  base::json::Value meta;
  std::optional<std::string> description;
  std::string id;
  std::optional<std::string> link;
  std::string name;
  std::string type;
  // One method can ask for several variables, each with its own label and its own optional and
  // secret flags.
  std::vector<AuthEnvVar> vars;
};

struct AuthMethodTerminalInline {
  base::json::Value meta;
  std::vector<std::string> args;  // if set
  std::optional<std::string> description;
  // A JSON object, not a list of EnvVariable as in McpServerStdio, so the two cannot be copied
  // into each other directly.
  base::json::Value env;  // an object; if set
  std::string id;
  std::string name;
  std::string type;
};

// Has no type member, unlike the other two variants, so code that needs to know the kind must look
// at which AuthMethod slot is set.
struct AuthMethodAgent {
  base::json::Value meta;
  std::optional<std::string> description;
  std::string id;
  std::string name;
};

// Discriminator "type": "env_var", "terminal"; the agent variant has none.
struct AuthMethod {
  std::optional<AuthMethodEnvVarInline> env_var;
  std::optional<AuthMethodTerminalInline> terminal;
  std::optional<AuthMethodAgent> agent;
};

// ---- MCP servers ----

struct McpServerHttpInline {
  base::json::Value meta;
  std::vector<HttpHeader> headers;
  std::string name;
  std::string type;
  std::string url;
};

// The members equal those of McpServerHttpInline, so the type text alone tells an SSE server from
// an HTTP one.
struct McpServerSseInline {
  base::json::Value meta;
  std::vector<HttpHeader> headers;
  std::string name;
  std::string type;
  std::string url;
};

// Gives an id where the other variants give a url or a command. UnstableConnectMcpRequest::acp_id
// carries an id of the matching text type.
struct McpServerAcpInline {
  base::json::Value meta;
  McpServerAcpId id;
  std::string name;
  std::string type;
};

struct McpServerStdio {
  base::json::Value meta;
  // Separate from command, so an argument that contains spaces stays one element.
  std::vector<std::string> args;
  std::string command;
  std::vector<EnvVariable> env;
  std::string name;
};

// Discriminator "type": "http", "sse", "acp"; the stdio variant has none.
struct McpServer {
  std::optional<McpServerHttpInline> http;
  std::optional<McpServerSseInline> sse;
  std::optional<McpServerAcpInline> acp;
  std::optional<McpServerStdio> stdio;
};

// ---- session configuration options ----

struct SessionConfigSelectOption {
  base::json::Value meta;
  std::optional<std::string> description;
  std::string name;
  SessionConfigValueId value;
};

struct SessionConfigSelectGroup {
  base::json::Value meta;
  // The id types here are aliases of std::string, so the compiler accepts a group id where an
  // option value belongs. SessionConfigOptionSelect::current_value takes the value of an option,
  // not a group.
  SessionConfigGroupId group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
};

// A plain list of options or of groups, told apart by the members of its elements.
struct SessionConfigSelectOptions {
  // The optional around the list keeps an empty list apart from an unset slot: a set slot with no
  // options can be written, whereas a union with neither slot set makes ToJson fail.
  std::optional<std::vector<SessionConfigSelectOption>> ungrouped;
  std::optional<std::vector<SessionConfigSelectGroup>> grouped;
};

struct SessionConfigOptionSelect {
  base::json::Value meta;
  std::optional<SessionConfigOptionCategory> category;
  // Not checked against the options on reading. A lookup has to search the flat list or the
  // groups, whichever slot is set, and allow for no match.
  SessionConfigValueId current_value;
  std::optional<std::string> description;
  SessionConfigId id;
  std::string name;
  SessionConfigSelectOptions options;
  std::string type;
};

struct SessionConfigOptionBoolean {
  base::json::Value meta;
  std::optional<SessionConfigOptionCategory> category;
  // A real JSON bool, where the select variant has text; the text "true" fails the read. Check
  // which SessionConfigOption slot is set before using the value.
  bool current_value = false;
  std::optional<std::string> description;
  SessionConfigId id;
  std::string name;
  std::string type;
};

// Discriminator "type": "select", "boolean".
struct SessionConfigOption {
  std::optional<SessionConfigOptionSelect> select;
  std::optional<SessionConfigOptionBoolean> boolean;
};

// ---- plans ----

struct PlanUpdateContentItems {
  base::json::Value meta;
  std::vector<PlanEntry> entries;
  PlanId id;
  std::string type;
};

struct PlanUpdateContentFile {
  base::json::Value meta;
  PlanId id;
  std::string type;
  std::string uri;
};

// Carries the plan as one text, where the items form has separate entries and the file form a uri.
struct PlanUpdateContentMarkdown {
  base::json::Value meta;
  std::string content;
  PlanId id;
  std::string type;
};

// Discriminator "type": "items", "file", "markdown".
struct PlanUpdateContent {
  std::optional<PlanUpdateContentItems> items;
  std::optional<PlanUpdateContentFile> file;
  std::optional<PlanUpdateContentMarkdown> markdown;
};

// ---- session updates ----

struct SessionUpdateUserMessageChunk {
  base::json::Value meta;
  ContentBlock content;
  // Chunks without an id offer nothing here to group them by except their order of arrival.
  std::optional<std::string> message_id;
  std::string session_update;
};
struct SessionUpdateAgentMessageChunk {
  base::json::Value meta;
  ContentBlock content;
  std::optional<std::string> message_id;
  std::string session_update;
};
struct SessionUpdateAgentThoughtChunk {
  base::json::Value meta;
  ContentBlock content;
  std::optional<std::string> message_id;
  std::string session_update;
};

struct SessionUpdateToolCall {
  base::json::Value meta;
  std::vector<ToolCallContent> content;     // if set
  // Plain text that is dropped when empty, as is status below. SessionToolCallUpdate uses
  // optionals for both, so there a set empty text would still be written.
  ToolKind kind;                            // if set
  std::vector<ToolCallLocation> locations;  // if set
  base::json::Value raw_input;              // optional
  base::json::Value raw_output;             // optional
  std::string session_update;
  ToolCallStatus status;  // if set
  std::string title;
  ToolCallId tool_call_id;
};

// Has the members of ToolCallUpdate plus the discriminator. Unset optionals and empty lists are
// left out, so the JSON holds just what the sender gave, and tool_call_id links it to the earlier
// call.
struct SessionToolCallUpdate {
  base::json::Value meta;
  std::vector<ToolCallContent> content;  // if set
  std::optional<ToolKind> kind;
  std::vector<ToolCallLocation> locations;  // if set
  base::json::Value raw_input;              // optional
  base::json::Value raw_output;             // optional
  std::string session_update;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  ToolCallId tool_call_id;
};

// Has no plan id, unlike the forms in PlanUpdateContent.
struct SessionUpdatePlan {
  base::json::Value meta;
  std::vector<PlanEntry> entries;
  std::string session_update;
};

// Two discriminators are at work: sessionUpdate on this record and type inside plan. The plan must
// have a slot set, or the whole update cannot be written.
struct SessionPlanUpdate {
  base::json::Value meta;
  PlanUpdateContent plan;
  std::string session_update;
};

struct SessionUpdatePlanRemoved {
  base::json::Value meta;
  PlanId id;
  std::string session_update;
};

// A single command whose input is a union with no slot set makes ToJson fail for the whole list.
struct SessionAvailableCommandsUpdate {
  base::json::Value meta;
  std::vector<AvailableCommand> available_commands;
  std::string session_update;
};

// Carries the id alone; the matching name and description are found in
// SessionModeState::available_modes.
struct SessionCurrentModeUpdate {
  base::json::Value meta;
  SessionModeId current_mode_id;
  std::string session_update;
};

struct SessionConfigOptionUpdate {
  base::json::Value meta;
  std::vector<SessionConfigOption> config_options;
  std::string session_update;
};

struct SessionSessionInfoUpdate {
  base::json::Value meta;
  std::string session_update;
  // A null title reads the same as a missing one, so a handler cannot see a null as a wish to
  // clear the title. An empty text does stay visible, as a set optional.
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
};

struct SessionUsageUpdate {
  base::json::Value meta;
  std::optional<Cost> cost;
  std::string session_update;
  // Missing reads as 0, so code that computes used / size must guard against dividing by zero.
  int64_t size = 0;
  int64_t used = 0;
};

// Discriminator "sessionUpdate".
struct SessionUpdate {
  // A handler finds the kind by testing which slot is set. Text in sessionUpdate that fits no
  // variant fails the read instead of giving an empty union, so a new kind of update needs a slot
  // here before it can be received.
  std::optional<SessionUpdateUserMessageChunk> user_message_chunk;
  std::optional<SessionUpdateAgentMessageChunk> agent_message_chunk;
  std::optional<SessionUpdateAgentThoughtChunk> agent_thought_chunk;
  std::optional<SessionUpdateToolCall> tool_call;
  std::optional<SessionToolCallUpdate> tool_call_update;
  std::optional<SessionUpdatePlan> plan;
  std::optional<SessionPlanUpdate> plan_update;
  std::optional<SessionUpdatePlanRemoved> plan_removed;
  std::optional<SessionAvailableCommandsUpdate> available_commands_update;
  std::optional<SessionCurrentModeUpdate> current_mode_update;
  std::optional<SessionConfigOptionUpdate> config_option_update;
  std::optional<SessionSessionInfoUpdate> session_info_update;
  std::optional<SessionUsageUpdate> usage_update;
};

// ---- permission requests ----

struct PermissionOption {
  base::json::Value meta;
  PermissionOptionKind kind;
  std::string name;
  PermissionOptionId option_id;
};

// No "_meta".
struct RequestPermissionOutcomeCancelled {
  // The discriminator is the whole content of this variant.
  std::string outcome;
};

struct RequestPermissionOutcomeSelected {
  base::json::Value meta;
  // Reading does not compare this with the options that were offered, so the side that asked must
  // allow for an unknown id.
  PermissionOptionId option_id;
  std::string outcome;
};

// Discriminator "outcome": "cancelled", "selected".
struct RequestPermissionOutcome {
  std::optional<RequestPermissionOutcomeCancelled> cancelled;
  std::optional<RequestPermissionOutcomeSelected> selected;
};

// ---- elicitation ----

// No "_meta".
struct UnstableElicitationSchema {
  std::optional<std::string> description;
  base::json::Value properties;       // an object; required, written as {} when empty
  // Not compared with properties on reading, so a name listed here may have no entry there.
  std::vector<std::string> required;  // if set
  std::optional<std::string> title;
  // A missing type keeps this default. Setting it to empty text drops the member on writing, and a
  // reader using this record then falls back to "object" again.
  UnstableElicitationSchemaType type = "object";  // if set
};

struct UnstableCreateElicitationForm {
  base::json::Value meta;
  std::string message;
  std::string mode;
  // Held by value, so a form is sent with a schema even when no property was added.
  UnstableElicitationSchema requested_schema;
};

struct UnstableCreateElicitationUrl {
  base::json::Value meta;
  // Appears again in UnstableCompleteElicitationNotification. The form variant has no such id.
  UnstableElicitationId elicitation_id;
  std::string message;
  std::string mode;
  std::string url;
};

// Discriminator "mode": "form", "url".
struct UnstableCreateElicitationRequest {
  // Validate covers the case that writing does not report: with both slots set, the writer would
  // send the form and leave the url out.
  std::optional<UnstableCreateElicitationForm> form;
  std::optional<UnstableCreateElicitationUrl> url;
  // Exactly one variant must be set.
  base::Status Validate() const;
};

struct UnstableCreateElicitationAccept {
  base::json::Value meta;
  std::string action;
  // Empty content is left out, so accepting with {} and accepting with no content look the same to
  // the receiver.
  base::json::Value content;  // an object; if set
};
// Decline and cancel have the same members, so the action text alone tells them apart.
struct UnstableCreateElicitationDecline {
  base::json::Value meta;
  std::string action;
};
struct UnstableCreateElicitationCancel {
  base::json::Value meta;
  std::string action;
};

// Discriminator "action": "accept", "decline", "cancel".
struct UnstableCreateElicitationResponse {
  std::optional<UnstableCreateElicitationAccept> accept;
  std::optional<UnstableCreateElicitationDecline> decline;
  std::optional<UnstableCreateElicitationCancel> cancel;
};

// ---- the client's calls ----

struct InitializeRequest {
  base::json::Value meta;
  ClientCapabilities client_capabilities;  // always written
  std::optional<Implementation> client_info;
  // A missing version reads as 0 and cannot be told from a 0 that was sent. The member must be an
  // integer; the text "1" fails the read.
  ProtocolVersion protocol_version = 0;
};

struct InitializeResponse {
  base::json::Value meta;
  AgentCapabilities agent_capabilities;  // always written
  std::optional<Implementation> agent_info;
  std::vector<AuthMethod> auth_methods;  // written as [] when empty
  ProtocolVersion protocol_version = 0;
};

struct NewSessionRequest {
  base::json::Value meta;
  std::vector<std::string> additional_directories;  // if set
  // This record has no Validate, so a missing directory arrives as empty text and has to be
  // checked by the code that uses it.
  std::string cwd;
  std::vector<McpServer> mcp_servers;  // written as [] when empty
};

struct NewSessionResponse {
  base::json::Value meta;
  std::vector<SessionConfigOption> config_options;  // if set
  std::optional<SessionModelState> models;
  std::optional<SessionModeState> modes;
  SessionId session_id;
};

// NewSessionRequest with the id of an existing session added.
struct LoadSessionRequest {
  base::json::Value meta;
  std::vector<std::string> additional_directories;  // if set
  std::string cwd;
  std::vector<McpServer> mcp_servers;  // written as [] when empty
  SessionId session_id;
};

// Unlike NewSessionResponse it returns no session id; the caller keeps the one it put in the
// request.
struct LoadSessionResponse {
  base::json::Value meta;
  std::vector<SessionConfigOption> config_options;  // if set
  std::optional<SessionModelState> models;
  std::optional<SessionModeState> modes;
};

struct ResumeSessionRequest {
  base::json::Value meta;
  std::vector<std::string> additional_directories;  // if set
  std::string cwd;
  // An empty list is left out here, whereas the new and load requests write [].
  std::vector<McpServer> mcp_servers;  // if set
  SessionId session_id;
};

struct ResumeSessionResponse {
  base::json::Value meta;
  std::vector<SessionConfigOption> config_options;  // if set
  std::optional<SessionModelState> models;
  std::optional<SessionModeState> modes;
};

struct ListSessionsRequest {
  base::json::Value meta;
  std::optional<std::string> cursor;
  std::optional<std::string> cwd;
};

struct ListSessionsResponse {
  base::json::Value meta;
  // Pass this back as ListSessionsRequest::cursor to ask for the next part. Test whether it is
  // set, not whether it is empty, since an empty text that was sent is still a set value.
  std::optional<std::string> next_cursor;
  std::vector<SessionInfo> sessions;
};

struct PromptRequest {
  base::json::Value meta;
  std::optional<std::string> message_id;
  // Blocks keep their order. One block with no slot set makes the whole request fail to write.
  std::vector<ContentBlock> prompt;
  SessionId session_id;
};

struct PromptResponse {
  base::json::Value meta;
  StopReason stop_reason;
  // Unset when the agent reported no usage; a set record with zero counts is a different
  // statement.
  std::optional<Usage> usage;
  std::optional<std::string> user_message_id;
};

// A notification in JSON-RPC terms, so there is no matching response record.
struct CancelNotification {
  base::json::Value meta;
  SessionId session_id;
};

struct SetSessionConfigOptionBoolean {
  base::json::Value meta;
  SessionConfigId config_id;
  SessionId session_id;
  std::string type;
  // False is a setting in its own right, not a sign of absence; after reading, however, a missing
  // value is also false.
  bool value = false;
};

// Has no type member, and its value is text, as in SessionConfigSelectOption::value, where the
// boolean variant carries a bool.
struct SetSessionConfigOptionValueId {
  base::json::Value meta;
  SessionConfigId config_id;
  SessionId session_id;
  SessionConfigValueId value;
};

// Discriminator "type": "boolean"; the value-id variant has none.
struct SetSessionConfigOptionRequest {
  std::optional<SetSessionConfigOptionBoolean> boolean;
  std::optional<SetSessionConfigOptionValueId> value_id;
};

struct SetSessionConfigOptionResponse {
  base::json::Value meta;
  // The same element type as NewSessionResponse::config_options, so code that handles the options
  // of a new session can take this list too.
  std::vector<SessionConfigOption> config_options;
};

struct UnstableSetSessionModelRequest {
  base::json::Value meta;
  // Both model id types are plain text, so an id taken from SessionModelState can be assigned
  // without conversion.
  UnstableModelId model_id;
  SessionId session_id;
};

// With no _meta this is written as {}, and a null result reads as the same empty record. The other
// responses that hold just _meta behave alike.
struct UnstableSetSessionModelResponse {
  base::json::Value meta;
};

struct SetSessionModeRequest {
  base::json::Value meta;
  // Takes the id of a SessionMode, not its name; both are plain text, so a mix-up compiles.
  SessionModeId mode_id;
  SessionId session_id;
};

struct SetSessionModeResponse {
  base::json::Value meta;
};

struct CloseSessionRequest {
  base::json::Value meta;
  SessionId session_id;
};

struct CloseSessionResponse {
  base::json::Value meta;
};

// ---- the agent's calls ----

struct SessionNotification {
  base::json::Value meta;
  SessionId session_id;
  // Held by value, so a notification whose update has no slot set cannot be written.
  SessionUpdate update;
};

struct RequestPermissionRequest {
  base::json::Value meta;
  // Required; absent (or null) fails the check, an empty list passes.
  std::optional<std::vector<PermissionOption>> options;
  SessionId session_id;
  ToolCallUpdate tool_call;
  // ReadRecord does not run this: it accepts a request without options, and the check is a
  // separate call after reading.
  base::Status Validate() const;
};

struct RequestPermissionResponse {
  base::json::Value meta;
  // A default-built response has no outcome slot set and cannot be written; set cancelled or
  // selected first.
  RequestPermissionOutcome outcome;
};

struct ReadTextFileRequest {
  base::json::Value meta;
  // Unset and 0 are distinct for limit and line alike; a 0 is written and reaches the other side.
  std::optional<int64_t> limit;
  std::optional<int64_t> line;
  std::string path;
  SessionId session_id;
  base::Status Validate() const;
};

struct ReadTextFileResponse {
  base::json::Value meta;
  std::string content;
};

struct WriteTextFileRequest {
  base::json::Value meta;
  // Missing and empty content both read as empty text, so the value alone does not show whether
  // the member was sent.
  std::string content;
  std::string path;
  SessionId session_id;
  base::Status Validate() const;
};

struct WriteTextFileResponse {
  base::json::Value meta;
};

struct CreateTerminalRequest {
  base::json::Value meta;
  std::vector<std::string> args;  // if set
  std::string command;
  std::optional<std::string> cwd;
  std::vector<EnvVariable> env;  // if set
  // Leave this unset to send no limit. A 0 is written and arrives as a limit of 0.
  std::optional<int64_t> output_byte_limit;
  SessionId session_id;
  base::Status Validate() const;
};

struct CreateTerminalResponse {
  base::json::Value meta;
  // The output, wait, kill and release requests carry this id along with the session id, so the
  // caller has to keep both.
  std::string terminal_id;
};

struct TerminalOutputRequest {
  base::json::Value meta;
  SessionId session_id;
  std::string terminal_id;
  base::Status Validate() const;
};

// Both members are optional, and reading does not require one of them, so code must allow for
// neither a code nor a signal.
struct TerminalExitStatus {
  base::json::Value meta;
  std::optional<int64_t> exit_code;
  std::optional<std::string> signal;
};

struct TerminalOutputResponse {
  base::json::Value meta;
  // Test whether this is set, not the code inside it: an exit code of 0 is a real result, and a
  // set record may hold neither code nor signal.
  std::optional<TerminalExitStatus> exit_status;
  std::string output;
  bool truncated = false;
};

struct ReleaseTerminalRequest {
  base::json::Value meta;
  SessionId session_id;
  std::string terminal_id;
  base::Status Validate() const;
};

struct ReleaseTerminalResponse {
  base::json::Value meta;
};

struct WaitForTerminalExitRequest {
  base::json::Value meta;
  SessionId session_id;
  std::string terminal_id;
  base::Status Validate() const;
};

struct WaitForTerminalExitResponse {
  base::json::Value meta;
  // The code and the signal stand directly in this response, where TerminalOutputResponse nests
  // them in a TerminalExitStatus.
  std::optional<int64_t> exit_code;
  std::optional<std::string> signal;
};

// Has the same members as the output, wait and release requests. The separate types keep the calls
// apart, since the JSON itself does not show which one is meant.
struct KillTerminalRequest {
  base::json::Value meta;
  SessionId session_id;
  std::string terminal_id;
  base::Status Validate() const;
};

struct KillTerminalResponse {
  base::json::Value meta;
};

struct UnstableCompleteElicitationNotification {
  base::json::Value meta;
  UnstableElicitationId elicitation_id;
};

struct UnstableConnectMcpRequest {
  base::json::Value meta;
  UnstableMcpServerAcpId acp_id;
};

struct UnstableConnectMcpResponse {
  base::json::Value meta;
  // UnstableDisconnectMcpRequest names the connection by this id, not by the server id used to
  // connect.
  UnstableMcpConnectionId connection_id;
};

struct UnstableDisconnectMcpRequest {
  base::json::Value meta;
  UnstableMcpConnectionId connection_id;
};

struct UnstableDisconnectMcpResponse {
  base::json::Value meta;
};

// ---- JSON ----
// For every record and union T:
//   FromJson: reads a fresh T from a JSON value (a wrong member type is an error; a union
//     that fits no variant is "no matching variant for union" or "invalid variant payload").
//   ToJson: writes T; fails only for a union (at any depth) with no variant set.
//   Unmarshal / Marshal: the same from and to compact JSON text.
#define VELNOR_ACP_JSON_FUNCS(T)                              \
  base::Status FromJson(const boost::json::value& v, T* out); \
  base::Status ToJson(const T& in, boost::json::value* out);  \
  base::Status Unmarshal(std::string_view text, T* out);      \
  base::Result<std::string> Marshal(const T& in)

// Applies X to each record. A record left out gets no JSON functions, so it does not satisfy
// Mapped, and another record cannot read or write it as a member. The last entry has no semicolon
// because the line that uses the list supplies it; a new entry before it needs its own semicolon
// and backslash.
#define VELNOR_ACP_ALL_RECORDS(X)              \
  X(Annotations);                              \
  X(Implementation);                           \
  X(ModelInfo);                                \
  X(SessionModelState);                        \
  X(SessionMode);                              \
  X(SessionModeState);                         \
  X(UnstructuredCommandInput);                 \
  X(AvailableCommand);                         \
  X(PlanEntry);                                \
  X(ToolCallLocation);                         \
  X(TextResourceContents);                     \
  X(BlobResourceContents);                     \
  X(ContentBlockText);                         \
  X(ContentBlockImage);                        \
  X(ContentBlockAudio);                        \
  X(ContentBlockResourceLink);                 \
  X(ContentBlockResource);                     \
  X(ToolCallContentContent);                   \
  X(ToolCallContentDiff);                      \
  X(ToolCallContentTerminal);                  \
  X(ToolCallUpdate);                           \
  X(Usage);                                    \
  X(Cost);                                     \
  X(EnvVariable);                              \
  X(HttpHeader);                               \
  X(SessionInfo);                              \
  X(AuthCapabilities);                         \
  X(FileSystemCapabilities);                   \
  X(ElicitationFormCapabilities);              \
  X(ElicitationUrlCapabilities);               \
  X(ElicitationCapabilities);                  \
  X(PlanCapabilities);                         \
  X(NesJumpCapabilities);                      \
  X(NesRenameCapabilities);                    \
  X(NesSearchAndReplaceCapabilities);          \
  X(ClientNesCapabilities);                    \
  X(ClientCapabilities);                       \
  X(LogoutCapabilities);                       \
  X(AgentAuthCapabilities);                    \
  X(McpCapabilities);                          \
  X(PromptCapabilities);                       \
  X(ProvidersCapabilities);                    \
  X(SessionAdditionalDirectoriesCapabilities); \
  X(SessionCloseCapabilities);                 \
  X(SessionDeleteCapabilities);                \
  X(SessionForkCapabilities);                  \
  X(SessionListCapabilities);                  \
  X(SessionResumeCapabilities);                \
  X(SessionCapabilities);                      \
  X(NesDiagnosticsCapabilities);               \
  X(NesEditHistoryCapabilities);               \
  X(NesOpenFilesCapabilities);                 \
  X(NesRecentFilesCapabilities);               \
  X(NesRelatedSnippetsCapabilities);           \
  X(NesUserActionsCapabilities);               \
  X(NesContextCapabilities);                   \
  X(NesDocumentDidChangeCapabilities);         \
  X(NesDocumentDidCloseCapabilities);          \
  X(NesDocumentDidFocusCapabilities);          \
  X(NesDocumentDidOpenCapabilities);           \
  X(NesDocumentDidSaveCapabilities);           \
  X(NesDocumentEventCapabilities);             \
  X(NesEventCapabilities);                     \
  X(NesCapabilities);                          \
  X(AgentCapabilities);                        \
  X(AuthEnvVar);                               \
  X(AuthMethodEnvVarInline);                   \
  X(AuthMethodTerminalInline);                 \
  X(AuthMethodAgent);                          \
  X(McpServerHttpInline);                      \
  X(McpServerSseInline);                       \
  X(McpServerAcpInline);                       \
  X(McpServerStdio);                           \
  X(SessionConfigSelectOption);                \
  X(SessionConfigSelectGroup);                 \
  X(SessionConfigOptionSelect);                \
  X(SessionConfigOptionBoolean);               \
  X(PlanUpdateContentItems);                   \
  X(PlanUpdateContentFile);                    \
  X(PlanUpdateContentMarkdown);                \
  X(SessionUpdateUserMessageChunk);            \
  X(SessionUpdateAgentMessageChunk);           \
  X(SessionUpdateAgentThoughtChunk);           \
  X(SessionUpdateToolCall);                    \
  X(SessionToolCallUpdate);                    \
  X(SessionUpdatePlan);                        \
  X(SessionPlanUpdate);                        \
  X(SessionUpdatePlanRemoved);                 \
  X(SessionAvailableCommandsUpdate);           \
  X(SessionCurrentModeUpdate);                 \
  X(SessionConfigOptionUpdate);                \
  X(SessionSessionInfoUpdate);                 \
  X(SessionUsageUpdate);                       \
  X(PermissionOption);                         \
  X(RequestPermissionOutcomeCancelled);        \
  X(RequestPermissionOutcomeSelected);         \
  X(UnstableElicitationSchema);                \
  X(UnstableCreateElicitationForm);            \
  X(UnstableCreateElicitationUrl);             \
  X(UnstableCreateElicitationAccept);          \
  X(UnstableCreateElicitationDecline);         \
  X(UnstableCreateElicitationCancel);          \
  X(InitializeRequest);                        \
  X(InitializeResponse);                       \
  X(NewSessionRequest);                        \
  X(NewSessionResponse);                       \
  X(LoadSessionRequest);                       \
  X(LoadSessionResponse);                      \
  X(ResumeSessionRequest);                     \
  X(ResumeSessionResponse);                    \
  X(ListSessionsRequest);                      \
  X(ListSessionsResponse);                     \
  X(PromptRequest);                            \
  X(PromptResponse);                           \
  X(CancelNotification);                       \
  X(SetSessionConfigOptionBoolean);            \
  X(SetSessionConfigOptionValueId);            \
  X(SetSessionConfigOptionResponse);           \
  X(UnstableSetSessionModelRequest);           \
  X(UnstableSetSessionModelResponse);          \
  X(SetSessionModeRequest);                    \
  X(SetSessionModeResponse);                   \
  X(CloseSessionRequest);                      \
  X(CloseSessionResponse);                     \
  X(SessionNotification);                      \
  X(RequestPermissionRequest);                 \
  X(RequestPermissionResponse);                \
  X(ReadTextFileRequest);                      \
  X(ReadTextFileResponse);                     \
  X(WriteTextFileRequest);                     \
  X(WriteTextFileResponse);                    \
  X(CreateTerminalRequest);                    \
  X(CreateTerminalResponse);                   \
  X(TerminalOutputRequest);                    \
  X(TerminalExitStatus);                       \
  X(TerminalOutputResponse);                   \
  X(ReleaseTerminalRequest);                   \
  X(ReleaseTerminalResponse);                  \
  X(WaitForTerminalExitRequest);               \
  X(WaitForTerminalExitResponse);              \
  X(KillTerminalRequest);                      \
  X(KillTerminalResponse);                     \
  X(UnstableCompleteElicitationNotification);  \
  X(UnstableConnectMcpRequest);                \
  X(UnstableConnectMcpResponse);               \
  X(UnstableDisconnectMcpRequest);             \
  X(UnstableDisconnectMcpResponse)

// Kept apart from the records so that either group can be expanded alone, for example with a macro
// that suits records but not unions.
#define VELNOR_ACP_ALL_UNIONS(X)        \
  X(AvailableCommandInput);             \
  X(EmbeddedResourceResource);          \
  X(ContentBlock);                      \
  X(ToolCallContent);                   \
  X(AuthMethod);                        \
  X(McpServer);                         \
  X(SessionConfigSelectOptions);        \
  X(SessionConfigOption);               \
  X(PlanUpdateContent);                 \
  X(SessionUpdate);                     \
  X(RequestPermissionOutcome);          \
  X(UnstableCreateElicitationRequest);  \
  X(UnstableCreateElicitationResponse); \
  X(SetSessionConfigOptionRequest)

// Stands after the structs because the declarations name them as parameter types. As the functions
// are overloads in the records' own namespace, internal code can call FromJson and ToJson
// unqualified.
VELNOR_ACP_ALL_RECORDS(VELNOR_ACP_JSON_FUNCS);
// Gives the unions the same four functions, so a union can be a member or a list element like a
// record.
VELNOR_ACP_ALL_UNIONS(VELNOR_ACP_JSON_FUNCS);

}  // namespace velnor::acp
