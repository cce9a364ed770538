#include "server/internal/agent/types/catalog.h"

#include "server/internal/agent/types/json_fields.h"

namespace velnor::agent::types {

namespace json = boost::json;
using base::json::Get;
using namespace jsonf;

json::value ToJson(const ContextWindow& v) {
  json::object o;
  o["totalTokens"] = v.total_tokens;
  o["modelContextWindow"] = v.model_context_window;
  return o;
}

json::value ToJson(const ModelInfo& v) {
  json::object o;
  Str(o, "id", v.id);
  Str(o, "name", v.name);
  PutStr(o, "description", v.description);
  PutBool(o, "hidden", v.hidden);
  PutBool(o, "supportEffort", v.support_effort);
  if (!v.efforts.empty()) {
    json::array a;
    for (const auto& e : v.efforts) a.emplace_back(e);
    o["efforts"] = std::move(a);
  }
  return o;
}

json::value ToJson(const ModelList& v) {
  json::object o;
  PutStr(o, "current_model_id", v.current_model_id);
  if (!v.models.empty()) o["models"] = ListJson(v.models);
  return o;
}

json::value ToJson(const ModeInfo& v) {
  json::object o;
  Str(o, "id", v.id);
  Str(o, "name", v.name);
  PutStr(o, "description", v.description);
  return o;
}

json::value ToJson(const ModeList& v) {
  json::object o;
  PutStr(o, "current_mode_id", v.current_mode_id);
  if (!v.modes.empty()) o["modes"] = ListJson(v.modes);
  return o;
}

json::value ToJson(const CommandInfo& v) {
  json::object o;
  Str(o, "name", v.name);
  PutStr(o, "description", v.description);
  PutStr(o, "argument_hint", v.argument_hint);
  return o;
}

json::value ToJson(const CommandList& v) {
  json::object o;
  if (!v.commands.empty()) o["commands"] = ListJson(v.commands);
  return o;
}

json::value ToJson(const RuntimeDefaults& v) {
  json::object o;
  PutStr(o, "model", v.model);
  PutStr(o, "effort", v.effort);
  PutStr(o, "fast_service", v.fast_service);
  return o;
}

json::value ToJson(const AskUserAnswer& v) {
  json::object o;
  Str(o, "toolUseId", v.tool_use_id);
  o["answers"] = StringMapJson(v.answers);
  return o;
}

json::value ToJson(const AskUserQuestionOption& v) {
  json::object o;
  Str(o, "label", v.label);
  PutStr(o, "description", v.description);
  return o;
}

json::value ToJson(const AskUserQuestionItem& v) {
  json::object o;
  Str(o, "question", v.question);
  PutStr(o, "header", v.header);
  if (!v.options.empty()) o["options"] = ListJson(v.options);
  PutBool(o, "multiSelect", v.multi_select);
  return o;
}

namespace {
template <class T>
base::Status Decode(const json::value& j, T* out) {
  return FromJson(j, out);
}
}  // namespace

base::Status FromJson(const json::value& j, ContextWindow* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ContextWindow"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "totalTokens", &out->total_tokens));
  VELNOR_RETURN_IF_ERROR(Get(*o, "modelContextWindow", &out->model_context_window));
  return {};
}

base::Status FromJson(const json::value& j, ModelInfo* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ModelInfo"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "name", &out->name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "description", &out->description));
  VELNOR_RETURN_IF_ERROR(Get(*o, "hidden", &out->hidden));
  VELNOR_RETURN_IF_ERROR(Get(*o, "supportEffort", &out->support_effort));
  VELNOR_RETURN_IF_ERROR(Get(*o, "efforts", &out->efforts));
  return {};
}

base::Status FromJson(const json::value& j, ModelList* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ModelList"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "current_model_id", &out->current_model_id));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "models", &out->models, Decode<ModelInfo>));
  return {};
}

base::Status FromJson(const json::value& j, ModeInfo* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ModeInfo"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "id", &out->id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "name", &out->name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "description", &out->description));
  return {};
}

base::Status FromJson(const json::value& j, ModeList* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ModeList"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "current_mode_id", &out->current_mode_id));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "modes", &out->modes, Decode<ModeInfo>));
  return {};
}

base::Status FromJson(const json::value& j, CommandInfo* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "CommandInfo"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "name", &out->name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "description", &out->description));
  VELNOR_RETURN_IF_ERROR(Get(*o, "argument_hint", &out->argument_hint));
  return {};
}

base::Status FromJson(const json::value& j, CommandList* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "CommandList"));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "commands", &out->commands, Decode<CommandInfo>));
  return {};
}

base::Status FromJson(const json::value& j, RuntimeDefaults* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "RuntimeDefaults"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "model", &out->model));
  VELNOR_RETURN_IF_ERROR(Get(*o, "effort", &out->effort));
  VELNOR_RETURN_IF_ERROR(Get(*o, "fast_service", &out->fast_service));
  return {};
}

base::Status FromJson(const json::value& j, AskUserAnswer* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "AskUserAnswer"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "toolUseId", &out->tool_use_id));
  VELNOR_RETURN_IF_ERROR(GetStringMap(*o, "answers", &out->answers));
  return {};
}

base::Status FromJson(const json::value& j, AskUserQuestionOption* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "AskUserQuestionOption"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "label", &out->label));
  VELNOR_RETURN_IF_ERROR(Get(*o, "description", &out->description));
  return {};
}

base::Status FromJson(const json::value& j, AskUserQuestionItem* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "AskUserQuestionItem"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "question", &out->question));
  VELNOR_RETURN_IF_ERROR(Get(*o, "header", &out->header));
  VELNOR_RETURN_IF_ERROR(GetList(*o, "options", &out->options, Decode<AskUserQuestionOption>));
  VELNOR_RETURN_IF_ERROR(Get(*o, "multiSelect", &out->multi_select));
  return {};
}

}  // namespace velnor::agent::types
