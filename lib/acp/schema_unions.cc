// Reading and writing of the union types: the variant is chosen by the discriminator member,
// else by the members present, else by the first variant that reads at all.
#include "lib/acp/internal/mapping.h"
#include "lib/acp/schema.h"

namespace velnor::acp {
namespace {

namespace bj = boost::json;
namespace json = base::json;
using base::Status;
using base::Unexpected;
using json::Slot;

// In this table and those below, a slot names the member to fill, the discriminator value that
// selects it, and the keys that identify it when no value matches. List order matters: among
// variants whose keys are all present, the earlier one wins.
std::vector<json::Variant<AvailableCommandInput>> AvailableCommandInputVariants() {
  return {
      Slot(&AvailableCommandInput::unstructured, "", {"hint"}),
  };
}

// Both kinds carry uri, so text or blob makes the difference. An object with both counts as text
// resource contents.
std::vector<json::Variant<EmbeddedResourceResource>> EmbeddedResourceVariants() {
  return {
      Slot(&EmbeddedResourceResource::text_resource_contents, "", {"text", "uri"}),
      Slot(&EmbeddedResourceResource::blob_resource_contents, "", {"blob", "uri"}),
  };
}

// Image and audio have the same keys, so only the type value can tell them apart, and an unknown
// type with these members reads as image. Since each list includes type, an object without it is
// not identified by its members.
std::vector<json::Variant<ContentBlock>> ContentBlockVariants() {
  return {
      Slot(&ContentBlock::text, "text", {"type", "text"}),
      Slot(&ContentBlock::image, "image", {"type", "data", "mimeType"}),
      Slot(&ContentBlock::audio, "audio", {"type", "data", "mimeType"}),
      Slot(&ContentBlock::resource_link, "resource_link", {"type", "name", "uri"}),
      Slot(&ContentBlock::resource, "resource", {"type", "resource"}),
  };
}

// Apart from type, the lists share no key, so order only matters for an object that mixes them:
// one with content and terminalId reads as content.
std::vector<json::Variant<ToolCallContent>> ToolCallContentVariants() {
  return {
      Slot(&ToolCallContent::content, "content", {"type", "content"}),
      Slot(&ToolCallContent::diff, "diff", {"type", "path", "newText"}),
      Slot(&ToolCallContent::terminal, "terminal", {"type", "terminalId"}),
  };
}

// Goes from the longest key list to the shortest, as each list contains the next. With type "x",
// id, name and vars, the env_var variant matches; if terminal came first, it would take that
// object, since it needs only the first three.
std::vector<json::Variant<AuthMethod>> AuthMethodVariants() {
  return {
      Slot(&AuthMethod::env_var, "env_var", {"type", "id", "name", "vars"}),
      Slot(&AuthMethod::terminal, "terminal", {"type", "id", "name"}),
      Slot(&AuthMethod::agent, "", {"id", "name"}),
  };
}

// Http and sse differ only by their type value. The stdio entry has no such value and is
// recognised by its command, args and env.
std::vector<json::Variant<McpServer>> McpServerVariants() {
  return {
      Slot(&McpServer::http, "http", {"type", "name", "url", "headers"}),
      Slot(&McpServer::sse, "sse", {"type", "name", "url", "headers"}),
      Slot(&McpServer::acp, "acp", {"type", "name", "id"}),
      Slot(&McpServer::stdio, "", {"name", "command", "args", "env"}),
  };
}

// The keys of boolean are a subset of those of select, so select has to come first, or an option
// with an unknown type and a list of options would read as boolean.
std::vector<json::Variant<SessionConfigOption>> SessionConfigOptionVariants() {
  return {
      Slot(&SessionConfigOption::select, "select", {"type", "currentValue", "options"}),
      Slot(&SessionConfigOption::boolean, "boolean", {"type", "currentValue"}),
  };
}

// All three share type and id; entries, uri or content decides when the type value is unknown.
std::vector<json::Variant<PlanUpdateContent>> PlanUpdateContentVariants() {
  return {
      Slot(&PlanUpdateContent::items, "items", {"type", "id", "entries"}),
      Slot(&PlanUpdateContent::file, "file", {"type", "id", "uri"}),
      Slot(&PlanUpdateContent::markdown, "markdown", {"type", "id", "content"}),
  };
}

// Two positions matter. The tool_call entry precedes tool_call_update, whose keys it contains, so
// an unknown kind with a title reads as a tool call. The session_info_update entry needs only the
// discriminator, so it matches whatever got past the entries above; usage_update behind it can be
// selected by name but not by its members. A new variant that should be found by its members
// belongs above session_info_update.
std::vector<json::Variant<SessionUpdate>> SessionUpdateVariants() {
  using U = SessionUpdate;
  return {
      Slot(&U::user_message_chunk, "user_message_chunk", {"sessionUpdate", "content"}),
      Slot(&U::agent_message_chunk, "agent_message_chunk", {"sessionUpdate", "content"}),
      Slot(&U::agent_thought_chunk, "agent_thought_chunk", {"sessionUpdate", "content"}),
      Slot(&U::tool_call, "tool_call", {"sessionUpdate", "toolCallId", "title"}),
      Slot(&U::tool_call_update, "tool_call_update", {"sessionUpdate", "toolCallId"}),
      Slot(&U::plan, "plan", {"sessionUpdate", "entries"}),
      Slot(&U::plan_update, "plan_update", {"sessionUpdate", "plan"}),
      Slot(&U::plan_removed, "plan_removed", {"sessionUpdate", "id"}),
      Slot(&U::available_commands_update, "available_commands_update",
           {"sessionUpdate", "availableCommands"}),
      Slot(&U::current_mode_update, "current_mode_update", {"sessionUpdate", "currentModeId"}),
      Slot(&U::config_option_update, "config_option_update", {"sessionUpdate", "configOptions"}),
      Slot(&U::session_info_update, "session_info_update", {"sessionUpdate"}),
      Slot(&U::usage_update, "usage_update", {"sessionUpdate", "used", "size"}),
  };
}

// The keys of cancelled are part of those of selected, so with this order the selected variant is
// reached by its name and not by its members.
std::vector<json::Variant<RequestPermissionOutcome>> RequestPermissionOutcomeVariants() {
  return {
      Slot(&RequestPermissionOutcome::cancelled, "cancelled", {"outcome"}),
      Slot(&RequestPermissionOutcome::selected, "selected", {"outcome", "optionId"}),
  };
}

std::vector<json::Variant<UnstableCreateElicitationRequest>> ElicitationRequestVariants() {
  return {
      Slot(&UnstableCreateElicitationRequest::form, "form", {"mode", "requestedSchema"}),
      Slot(&UnstableCreateElicitationRequest::url, "url", {"mode", "elicitationId", "url"}),
  };
}

// The key lists are identical, so the action value alone separates the variants.
std::vector<json::Variant<UnstableCreateElicitationResponse>> ElicitationResponseVariants() {
  return {
      Slot(&UnstableCreateElicitationResponse::accept, "accept", {"action"}),
      Slot(&UnstableCreateElicitationResponse::decline, "decline", {"action"}),
      Slot(&UnstableCreateElicitationResponse::cancel, "cancel", {"action"}),
  };
}

// A request without a type can only be identified as value_id. One that has an unknown type and a
// value goes to boolean, which is checked first.
std::vector<json::Variant<SetSessionConfigOptionRequest>> SetConfigOptionVariants() {
  return {
      Slot(&SetSessionConfigOptionRequest::boolean, "boolean", {"type", "value"}),
      Slot(&SetSessionConfigOptionRequest::value_id, "", {"value"}),
  };
}

// True when v is a JSON list of objects (or null); fills the element pointers.
bool AsListOfObjects(const bj::value& v, std::vector<const bj::object*>* out) {
  // Null succeeds with no elements, so the caller handles it like an empty list.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const bj::value& e : v.as_array()) {
    if (e.is_null()) {
      // A null element is kept as a null pointer and not skipped, so that it counts as an element
      // without any keys in HasAll.
      out->push_back(nullptr);
    } else if (e.is_object()) {
      // The pointers refer into v and are valid only as long as v lives and is not changed.
      out->push_back(&e.as_object());
    } else {
      // Elements collected before the mismatch stay in out, so its content means nothing when the
      // result is false.
      return false;
    }
  }
  return true;
}

// Tests only whether the keys are present: {"name":null,"value":null} has both name and value.
// Whether the values fit is found out when the list is read.
bool HasAll(const bj::object* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr) return false;
  for (std::string_view k : keys) {
    if (!o->contains(k)) return false;
  }
  return true;
}

}  // namespace

// A union's reading and writing; the members in the list after the variants are not written.
#define VELNOR_ACP_DEFINE_UNION(T, DISCRIMINATOR, VARIANTS, ...)              \
  const json::Union<T>& T##Union() {                                          \
    static const auto* u = new json::Union<T>{.type = #T,                     \
                                              .discriminator = DISCRIMINATOR, \
                                              .variants = VARIANTS(),         \
                                              .drop = {__VA_ARGS__},          \
                                              .sort_keys = true};             \
    return *u;                                                                \
  }                                                                           \
  base::Status FromJson(const boost::json::value& v, T* out) {                \
    return json::ReadUnion(v, out, T##Union());                               \
  }                                                                           \
  base::Status ToJson(const T& in, boost::json::value* out) {                 \
    return json::WriteUnion(in, out, T##Union());                             \
  }                                                                           \
  VELNOR_ACP_DEFINE_TEXT_FUNCS(T)

// Each use builds its variant table once, on the first call, and shares it between reading and
// writing. The table is never deleted, so it can still be used while other static objects are
// being destroyed.
VELNOR_ACP_DEFINE_UNION(AvailableCommandInput, "", AvailableCommandInputVariants)
VELNOR_ACP_DEFINE_UNION(EmbeddedResourceResource, "", EmbeddedResourceVariants)
// A content block carries only the members the protocol defines for its kind.
VELNOR_ACP_DEFINE_UNION(ContentBlock, "type", ContentBlockVariants, "_meta", "annotations")
VELNOR_ACP_DEFINE_UNION(ToolCallContent, "type", ToolCallContentVariants)
VELNOR_ACP_DEFINE_UNION(AuthMethod, "type", AuthMethodVariants)
VELNOR_ACP_DEFINE_UNION(McpServer, "type", McpServerVariants)
VELNOR_ACP_DEFINE_UNION(SessionConfigOption, "type", SessionConfigOptionVariants)
VELNOR_ACP_DEFINE_UNION(PlanUpdateContent, "type", PlanUpdateContentVariants)
VELNOR_ACP_DEFINE_UNION(SessionUpdate, "sessionUpdate", SessionUpdateVariants)
VELNOR_ACP_DEFINE_UNION(RequestPermissionOutcome, "outcome", RequestPermissionOutcomeVariants)
VELNOR_ACP_DEFINE_UNION(UnstableCreateElicitationRequest, "mode", ElicitationRequestVariants)
VELNOR_ACP_DEFINE_UNION(UnstableCreateElicitationResponse, "action", ElicitationResponseVariants)
VELNOR_ACP_DEFINE_UNION(SetSessionConfigOptionRequest, "type", SetConfigOptionVariants)

// A list of options or of groups: the shape of the elements decides, and without a clear shape
// the first list type that reads wins.
base::Status FromJson(const boost::json::value& v, SessionConfigSelectOptions* out) {
  *out = SessionConfigSelectOptions{};
  // Works in two stages: the keys of the elements pick a list type if they can, and otherwise both
  // types are tried in turn.
  std::vector<const bj::object*> elements;
  if (AsListOfObjects(v, &elements)) {
    // Both flags start as true and are cleared by the first element that does not fit. An empty
    // list leaves both set, and then the order of the checks below decides for ungrouped.
    bool ungrouped = true;
    bool grouped = true;
    for (const bj::object* e : elements) {
      // For [{"name":"A","value":"a"},{"group":"g","name":"G","options":[]}] the second element
      // clears ungrouped and the first clears grouped, so neither branch is taken and the trial
      // reads at the end decide.
      ungrouped = ungrouped && HasAll(e, {"name", "value"});
      grouped = grouped && HasAll(e, {"group", "name", "options"});
    }
    if (ungrouped) {
      std::vector<SessionConfigSelectOption> list;
      // Once the shape is clear, a failed read is final: [{"name":"A","value":5}] has the keys of
      // an option, so it is an error and is not tried as groups. The local list is moved only
      // after success, so out keeps no half-read list.
      if (!json::ReadValue(v, "options", &list, {}))
        return Unexpected(json::InvalidVariantPayload());
      out->ungrouped = std::move(list);
      return {};
    }
    if (grouped) {
      std::vector<SessionConfigSelectGroup> list;
      if (!json::ReadValue(v, "options", &list, {}))
        return Unexpected(json::InvalidVariantPayload());
      out->grouped = std::move(list);
      return {};
    }
  }
  // Reached when the shape is unclear or v is not a list of objects. A failure here is dropped, as
  // the group list may still read; if both fail, the caller gets the general no-match error.
  if (std::vector<SessionConfigSelectOption> list; json::ReadValue(v, "options", &list, {})) {
    out->ungrouped = std::move(list);
    return {};
  }
  if (std::vector<SessionConfigSelectGroup> list; json::ReadValue(v, "options", &list, {})) {
    out->grouped = std::move(list);
    return {};
  }
  return Unexpected(json::NoMatchingVariant());
}

// With both lists set, only the ungrouped one is written. Reading fills at most one.
base::Status ToJson(const SessionConfigSelectOptions& in, boost::json::value* out) {
  if (in.ungrouped) return json::Encode(*in.ungrouped, out);
  if (in.grouped) return json::Encode(*in.grouped, out);
  return Unexpected(json::NoVariantSet("SessionConfigSelectOptions"));
}

// This union is a bare list with no discriminator or keys of its own, so its two functions are
// written by hand and only the text functions come from the macro.
VELNOR_ACP_DEFINE_TEXT_FUNCS(SessionConfigSelectOptions)

base::Status UnstableCreateElicitationRequest::Validate() const {
  // Equal flags mean either no variant (false and false) or both (true and true), so one
  // comparison covers the two invalid cases.
  if (form.has_value() == url.has_value()) {
    return Unexpected(
        base::NewError("UnstableCreateElicitationRequest must have exactly one variant set"));
  }
  return {};
}

// Sets type along with the text, so code that inspects the block before it is written sees a
// complete one.
ContentBlock TextBlock(std::string text) {
  ContentBlock block;
  block.text = ContentBlockText{.text = std::move(text), .type = "text"};
  return block;
}

}  // namespace velnor::acp
