/*
 * Maps the catalogue and answer records to and from JSON. Each Describe template names a record's
 * keys once, and the VELNOR_JSON_RECORD lines at the end tie those descriptions to the conversions
 * the header declares. The order of calls inside a Describe is the key order of the output. Key
 * spelling is mixed, camelCase in some records and snake_case in others, so a key cannot be
 * derived from its member name.
 */
#include "server/internal/agent/types/catalog.h"

#include "lib/base/json_mapping.h"

namespace velnor::agent::types {

template <class V>
void Describe(V& v, ContextWindow& r) {
  v.Field("totalTokens", r.total_tokens);
  // Written even when 0, so an unknown window still appears as a key.
  v.Field("modelContextWindow", r.model_context_window);
}

template <class V>
void Describe(V& v, ModelInfo& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("description", r.description);
  // False is left out, and a missing key decodes to the member's default, also false.
  v.OmitEmpty("hidden", r.hidden);
  v.OmitEmpty("supportEffort", r.support_effort);
  v.OmitEmpty("efforts", r.efforts);
}

template <class V>
void Describe(V& v, ModelList& r) {
  v.OmitEmpty("current_model_id", r.current_model_id);
  v.OmitEmpty("models", r.models);
}

template <class V>
void Describe(V& v, ModeInfo& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("description", r.description);
}

template <class V>
void Describe(V& v, ModeList& r) {
  v.OmitEmpty("current_mode_id", r.current_mode_id);
  v.OmitEmpty("modes", r.modes);
}

template <class V>
void Describe(V& v, CommandInfo& r) {
  v.Field("name", r.name);
  v.OmitEmpty("description", r.description);
  v.OmitEmpty("argument_hint", r.argument_hint);
}

template <class V>
void Describe(V& v, CommandList& r) {
  v.OmitEmpty("commands", r.commands);
}

template <class V>
void Describe(V& v, RuntimeDefaults& r) {
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("effort", r.effort);
  // "off" is not empty and so is written; only "", where the agent says nothing, drops the key.
  v.OmitEmpty("fast_service", r.fast_service);
}

template <class V>
void Describe(V& v, AskUserAnswer& r) {
  v.Field("toolUseId", r.tool_use_id);
  // Written even when the map is empty.
  v.Field("answers", r.answers);
}

template <class V>
void Describe(V& v, AskUserQuestionOption& r) {
  v.Field("label", r.label);
  v.OmitEmpty("description", r.description);
}

template <class V>
void Describe(V& v, AskUserQuestionItem& r) {
  v.Field("question", r.question);
  v.OmitEmpty("header", r.header);
  v.OmitEmpty("options", r.options);
  v.OmitEmpty("multiSelect", r.multi_select);
}

VELNOR_JSON_RECORD(ContextWindow);
VELNOR_JSON_RECORD(ModelInfo);
VELNOR_JSON_RECORD(ModelList);
VELNOR_JSON_RECORD(ModeInfo);
VELNOR_JSON_RECORD(ModeList);
VELNOR_JSON_RECORD(CommandInfo);
VELNOR_JSON_RECORD(CommandList);
VELNOR_JSON_RECORD(RuntimeDefaults);
VELNOR_JSON_RECORD(AskUserAnswer);
VELNOR_JSON_RECORD(AskUserQuestionOption);
VELNOR_JSON_RECORD(AskUserQuestionItem);

}  // namespace velnor::agent::types
