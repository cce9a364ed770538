// Reading and writing of the union types: the variant is chosen by the discriminator member,
// else by the members present, else by the first variant that reads at all.
#include <functional>

#include "lib/acp/json_mapping.h"
#include "lib/acp/schema.h"

namespace velnor::acp {
namespace {

namespace bj = boost::json;
using base::Status;
using base::Unexpected;

base::Error InvalidVariantPayload() { return base::NewError("invalid variant payload"); }
base::Error NoMatchingVariant() { return base::NewError("no matching variant for union"); }

template <class U>
struct VariantSpec {
  std::string_view value;                            // discriminator value; empty for none
  std::vector<std::string_view> identity;            // members that identify the variant
  std::function<Status(const bj::value&, U*)> read;  // into the slot
  std::function<bool(const U&)> is_set;
  std::function<Status(const U&, bj::value*)> write;
};

template <class U, class V>
VariantSpec<U> Variant(std::optional<V> U::*slot, std::string_view value,
                       std::vector<std::string_view> identity) {
  return VariantSpec<U>{
      value,
      std::move(identity),
      [slot](const bj::value& v, U* out) -> Status {
        V rec{};
        VELNOR_RETURN_IF_ERROR(FromJson(v, &rec));
        out->*slot = std::move(rec);
        return {};
      },
      [slot](const U& u) { return (u.*slot).has_value(); },
      [slot](const U& u, bj::value* out) { return ToJson(*(u.*slot), out); },
  };
}

template <class U>
Status ReadUnion(const bj::value& v, U* out, std::string_view discriminator,
                 const std::vector<VariantSpec<U>>& variants) {
  *out = U{};
  static const bj::object kEmpty;
  const bj::object* obj = v.is_null() ? &kEmpty : v.if_object();
  if (obj != nullptr) {
    if (!discriminator.empty()) {
      const bj::value* d = obj->if_contains(discriminator);
      if (d != nullptr && d->is_string()) {
        std::string_view name = d->as_string();
        for (const VariantSpec<U>& spec : variants) {
          if (spec.value.empty() || spec.value != name) continue;
          if (!spec.read(v, out)) {
            *out = U{};
            return Unexpected(InvalidVariantPayload());
          }
          return {};
        }
      }
    }
    for (const VariantSpec<U>& spec : variants) {
      bool all = true;
      for (std::string_view key : spec.identity) {
        if (!obj->contains(key)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      if (!spec.read(v, out)) {
        *out = U{};
        return Unexpected(InvalidVariantPayload());
      }
      return {};
    }
  }
  for (const VariantSpec<U>& spec : variants) {
    U tmp{};
    if (spec.read(v, &tmp)) {
      *out = std::move(tmp);
      return {};
    }
  }
  return Unexpected(NoMatchingVariant());
}

base::Error NoVariantSet(std::string_view type) {
  return base::Errorf("json: %s has no variant set", type);
}

template <class U>
Status WriteUnion(const U& in, bj::value* out, std::string_view discriminator,
                  const std::vector<VariantSpec<U>>& variants, std::string_view type,
                  std::initializer_list<std::string_view> drop = {}) {
  for (const VariantSpec<U>& spec : variants) {
    if (!spec.is_set(in)) continue;
    bj::value written;
    VELNOR_RETURN_IF_ERROR(spec.write(in, &written));
    if (!written.is_object()) return Unexpected(InvalidVariantPayload());
    bj::object& obj = written.as_object();
    if (!spec.value.empty()) obj[discriminator] = bj::string(spec.value);
    for (std::string_view key : drop) obj.erase(key);
    *out = base::json::SortedKeys(obj);
    return {};
  }
  return Unexpected(NoVariantSet(type));
}

const std::vector<VariantSpec<AvailableCommandInput>>& AvailableCommandInputVariants() {
  static const auto* v = new std::vector<VariantSpec<AvailableCommandInput>>{
      Variant(&AvailableCommandInput::unstructured, "", {"hint"}),
  };
  return *v;
}

const std::vector<VariantSpec<EmbeddedResourceResource>>& EmbeddedResourceVariants() {
  static const auto* v = new std::vector<VariantSpec<EmbeddedResourceResource>>{
      Variant(&EmbeddedResourceResource::text_resource_contents, "", {"text", "uri"}),
      Variant(&EmbeddedResourceResource::blob_resource_contents, "", {"blob", "uri"}),
  };
  return *v;
}

const std::vector<VariantSpec<ContentBlock>>& ContentBlockVariants() {
  static const auto* v = new std::vector<VariantSpec<ContentBlock>>{
      Variant(&ContentBlock::text, "text", {"type", "text"}),
      Variant(&ContentBlock::image, "image", {"type", "data", "mimeType"}),
      Variant(&ContentBlock::audio, "audio", {"type", "data", "mimeType"}),
      Variant(&ContentBlock::resource_link, "resource_link", {"type", "name", "uri"}),
      Variant(&ContentBlock::resource, "resource", {"type", "resource"}),
  };
  return *v;
}

const std::vector<VariantSpec<ToolCallContent>>& ToolCallContentVariants() {
  static const auto* v = new std::vector<VariantSpec<ToolCallContent>>{
      Variant(&ToolCallContent::content, "content", {"type", "content"}),
      Variant(&ToolCallContent::diff, "diff", {"type", "path", "newText"}),
      Variant(&ToolCallContent::terminal, "terminal", {"type", "terminalId"}),
  };
  return *v;
}

const std::vector<VariantSpec<AuthMethod>>& AuthMethodVariants() {
  static const auto* v = new std::vector<VariantSpec<AuthMethod>>{
      Variant(&AuthMethod::env_var, "env_var", {"type", "id", "name", "vars"}),
      Variant(&AuthMethod::terminal, "terminal", {"type", "id", "name"}),
      Variant(&AuthMethod::agent, "", {"id", "name"}),
  };
  return *v;
}

const std::vector<VariantSpec<McpServer>>& McpServerVariants() {
  static const auto* v = new std::vector<VariantSpec<McpServer>>{
      Variant(&McpServer::http, "http", {"type", "name", "url", "headers"}),
      Variant(&McpServer::sse, "sse", {"type", "name", "url", "headers"}),
      Variant(&McpServer::acp, "acp", {"type", "name", "id"}),
      Variant(&McpServer::stdio, "", {"name", "command", "args", "env"}),
  };
  return *v;
}

const std::vector<VariantSpec<SessionConfigOption>>& SessionConfigOptionVariants() {
  static const auto* v = new std::vector<VariantSpec<SessionConfigOption>>{
      Variant(&SessionConfigOption::select, "select", {"type", "currentValue", "options"}),
      Variant(&SessionConfigOption::boolean, "boolean", {"type", "currentValue"}),
  };
  return *v;
}

const std::vector<VariantSpec<PlanUpdateContent>>& PlanUpdateContentVariants() {
  static const auto* v = new std::vector<VariantSpec<PlanUpdateContent>>{
      Variant(&PlanUpdateContent::items, "items", {"type", "id", "entries"}),
      Variant(&PlanUpdateContent::file, "file", {"type", "id", "uri"}),
      Variant(&PlanUpdateContent::markdown, "markdown", {"type", "id", "content"}),
  };
  return *v;
}

const std::vector<VariantSpec<SessionUpdate>>& SessionUpdateVariants() {
  using U = SessionUpdate;
  static const auto* v = new std::vector<VariantSpec<U>>{
      Variant(&U::user_message_chunk, "user_message_chunk", {"sessionUpdate", "content"}),
      Variant(&U::agent_message_chunk, "agent_message_chunk", {"sessionUpdate", "content"}),
      Variant(&U::agent_thought_chunk, "agent_thought_chunk", {"sessionUpdate", "content"}),
      Variant(&U::tool_call, "tool_call", {"sessionUpdate", "toolCallId", "title"}),
      Variant(&U::tool_call_update, "tool_call_update", {"sessionUpdate", "toolCallId"}),
      Variant(&U::plan, "plan", {"sessionUpdate", "entries"}),
      Variant(&U::plan_update, "plan_update", {"sessionUpdate", "plan"}),
      Variant(&U::plan_removed, "plan_removed", {"sessionUpdate", "id"}),
      Variant(&U::available_commands_update, "available_commands_update",
              {"sessionUpdate", "availableCommands"}),
      Variant(&U::current_mode_update, "current_mode_update", {"sessionUpdate", "currentModeId"}),
      Variant(&U::config_option_update, "config_option_update", {"sessionUpdate", "configOptions"}),
      Variant(&U::session_info_update, "session_info_update", {"sessionUpdate"}),
      Variant(&U::usage_update, "usage_update", {"sessionUpdate", "used", "size"}),
  };
  return *v;
}

const std::vector<VariantSpec<RequestPermissionOutcome>>& RequestPermissionOutcomeVariants() {
  static const auto* v = new std::vector<VariantSpec<RequestPermissionOutcome>>{
      Variant(&RequestPermissionOutcome::cancelled, "cancelled", {"outcome"}),
      Variant(&RequestPermissionOutcome::selected, "selected", {"outcome", "optionId"}),
  };
  return *v;
}

const std::vector<VariantSpec<UnstableCreateElicitationRequest>>& ElicitationRequestVariants() {
  static const auto* v = new std::vector<VariantSpec<UnstableCreateElicitationRequest>>{
      Variant(&UnstableCreateElicitationRequest::form, "form", {"mode", "requestedSchema"}),
      Variant(&UnstableCreateElicitationRequest::url, "url", {"mode", "elicitationId", "url"}),
  };
  return *v;
}

const std::vector<VariantSpec<UnstableCreateElicitationResponse>>& ElicitationResponseVariants() {
  static const auto* v = new std::vector<VariantSpec<UnstableCreateElicitationResponse>>{
      Variant(&UnstableCreateElicitationResponse::accept, "accept", {"action"}),
      Variant(&UnstableCreateElicitationResponse::decline, "decline", {"action"}),
      Variant(&UnstableCreateElicitationResponse::cancel, "cancel", {"action"}),
  };
  return *v;
}

const std::vector<VariantSpec<SetSessionConfigOptionRequest>>& SetConfigOptionVariants() {
  static const auto* v = new std::vector<VariantSpec<SetSessionConfigOptionRequest>>{
      Variant(&SetSessionConfigOptionRequest::boolean, "boolean", {"type", "value"}),
      Variant(&SetSessionConfigOptionRequest::value_id, "", {"value"}),
  };
  return *v;
}

// True when v is a JSON list of objects (or null); fills the element pointers.
bool AsListOfObjects(const bj::value& v, std::vector<const bj::object*>* out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const bj::value& e : v.as_array()) {
    if (e.is_null()) {
      out->push_back(nullptr);
    } else if (e.is_object()) {
      out->push_back(&e.as_object());
    } else {
      return false;
    }
  }
  return true;
}

bool HasAll(const bj::object* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr) return false;
  for (std::string_view k : keys) {
    if (!o->contains(k)) return false;
  }
  return true;
}

}  // namespace

#define VELNOR_ACP_DEFINE_TEXT_FUNCS(T)                   \
  base::Status Unmarshal(std::string_view text, T* out) { \
    return internal::UnmarshalText(text, out);            \
  }                                                       \
  base::Result<std::string> Marshal(const T& in) { return internal::MarshalText(in); }

#define VELNOR_ACP_DEFINE_UNION(T, DISCRIMINATOR, VARIANTS, ...)                          \
  base::Status FromJson(const boost::json::value& v, T* out) {                            \
    return ReadUnion(v, out, DISCRIMINATOR, VARIANTS());                                  \
  }                                                                                       \
  base::Status ToJson(const T& in, boost::json::value* out) {                             \
    return WriteUnion(in, out, DISCRIMINATOR, VARIANTS(), #T __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                       \
  VELNOR_ACP_DEFINE_TEXT_FUNCS(T)

VELNOR_ACP_DEFINE_UNION(AvailableCommandInput, "", AvailableCommandInputVariants)
VELNOR_ACP_DEFINE_UNION(EmbeddedResourceResource, "", EmbeddedResourceVariants)
// A content block carries only the members the protocol defines for its kind.
VELNOR_ACP_DEFINE_UNION(ContentBlock, "type", ContentBlockVariants, {"_meta", "annotations"})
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
  std::vector<const bj::object*> elements;
  if (AsListOfObjects(v, &elements)) {
    bool ungrouped = true;
    bool grouped = true;
    for (const bj::object* e : elements) {
      ungrouped = ungrouped && HasAll(e, {"name", "value"});
      grouped = grouped && HasAll(e, {"group", "name", "options"});
    }
    if (ungrouped) {
      std::vector<SessionConfigSelectOption> list;
      if (!internal::ReadInto(v, "options", &list)) return Unexpected(InvalidVariantPayload());
      out->ungrouped = std::move(list);
      return {};
    }
    if (grouped) {
      std::vector<SessionConfigSelectGroup> list;
      if (!internal::ReadInto(v, "options", &list)) return Unexpected(InvalidVariantPayload());
      out->grouped = std::move(list);
      return {};
    }
  }
  if (std::vector<SessionConfigSelectOption> list; internal::ReadInto(v, "options", &list)) {
    out->ungrouped = std::move(list);
    return {};
  }
  if (std::vector<SessionConfigSelectGroup> list; internal::ReadInto(v, "options", &list)) {
    out->grouped = std::move(list);
    return {};
  }
  return Unexpected(NoMatchingVariant());
}

base::Status ToJson(const SessionConfigSelectOptions& in, boost::json::value* out) {
  base::Result<bj::value> v =
      in.ungrouped ? internal::WriteValue(*in.ungrouped)
      : in.grouped
          ? internal::WriteValue(*in.grouped)
          : base::Result<bj::value>(Unexpected(NoVariantSet("SessionConfigSelectOptions")));
  if (!v) return Unexpected(v.error());
  *out = std::move(*v);
  return {};
}

VELNOR_ACP_DEFINE_TEXT_FUNCS(SessionConfigSelectOptions)

base::Status UnstableCreateElicitationRequest::Validate() const {
  if (form.has_value() == url.has_value()) {
    return Unexpected(
        base::NewError("UnstableCreateElicitationRequest must have exactly one variant set"));
  }
  return {};
}

ContentBlock TextBlock(std::string text) {
  ContentBlock block;
  block.text = ContentBlockText{.text = std::move(text), .type = "text"};
  return block;
}

}  // namespace velnor::acp
