/*
 * Converts tool inputs between JSON text and typed records. One Describe overload per record names
 * its keys and serves both directions. DecodeToolInput parses the text, deals with null and
 * non-objects itself, and passes an object to a ReadInput overload: a hand-written one for
 * Answers, whose keys are not known beforehand, and the general mapping for the rest.
 * EncodeToolInput goes straight to the mapping.
 */
#include "lib/claudeagent/tool_inputs.h"

#include <boost/json.hpp>

#include "lib/base/json_mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;
namespace json = base::json;

// The order of the calls is the order of the written keys. Field writes a key even when its value
// is empty, while OmitEmpty leaves it out.
template <class V>
void Describe(V& v, QuestionOption& r) {
  v.Field("label", r.label);
  v.Field("description", r.description);
}

template <class V>
void Describe(V& v, QuestionItem& r) {
  v.Field("question", r.question);
  v.OmitEmpty("header", r.header);
  v.OmitEmpty("options", r.options);
  v.OmitEmpty("multiSelect", r.multi_select);
}

template <class V>
void Describe(V& v, AskUserQuestionInput& r) {
  v.Field("questions", r.questions);
}

template <class V>
void Describe(V& v, BashInput& r) {
  v.Field("command", r.command);
  v.OmitEmpty("description", r.description);
  v.OmitEmpty("timeout", r.timeout);
  v.OmitEmpty("run_in_background", r.run_in_background);
}

template <class V>
void Describe(V& v, TodoWriteItem& r) {
  v.Field("content", r.content);
  v.Field("status", r.status);
  v.Field("activeForm", r.active_form);
}

template <class V>
void Describe(V& v, TodoWriteInput& r) {
  v.Field("todos", r.todos);
}

template <class V>
void Describe(V& v, TaskInput& r) {
  v.OmitEmpty("description", r.description);
  v.OmitEmpty("prompt", r.prompt);
  v.OmitEmpty("subagent_type", r.subagent_type);
}

template <class V>
void Describe(V& v, WebSearchInput& r) {
  v.Field("query", r.query);
  v.OmitEmpty("allowed_domains", r.allowed_domains);
  v.OmitEmpty("blocked_domains", r.blocked_domains);
}

namespace {

// Answers name the question key in a type error, as a record names its field.
base::Status ReadInput(const bj::value& v, Answers* out) {
  // Filled aside and moved at the end, so a failing entry leaves the caller's map untouched.
  Answers answers;
  for (const bj::key_value_pair& kv : v.get_object()) {
    // Creates the entry before the null test, so {"q_9":null} gives "q_9" an empty answer instead
    // of dropping it.
    std::string& answer = answers[json::KeyText(kv.key())];
    if (!kv.value().is_null())
      VELNOR_RETURN_IF_ERROR(json::ReadValue(kv.value(), kv.key(), &answer, {}));
  }
  *out = std::move(answers);
  return {};
}

// Overload resolution prefers the non-template function above for Answers; other types come here.
template <class T>
base::Status ReadInput(const bj::value& v, T* out) {
  return json::Decode(v, out);
}

}  // namespace

template <class T>
base::Status DecodeToolInput(std::string_view text, T* out) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v, json::Parse(text, {.allow_invalid_utf8 = true}));
  // Null succeeds without touching *out, so a reused record keeps its earlier contents.
  if (v.is_null()) return {};
  // Must precede ReadInput, since the Answers overload calls get_object on the value.
  if (!v.is_object()) return base::Unexpected(json::NotAnObject(v, json::TypeName<T>()));
  return ReadInput(v, out);
}

template <class T>
base::Result<std::string> EncodeToolInput(const T& in) {
  return json::EncodeText(in);
}

// The templates are defined in this file and not in the header, so a new record type needs a line
// in the list below or its callers will not link.
#define VELNOR_TOOL_INPUT(T)                                      \
  template base::Status DecodeToolInput<T>(std::string_view, T*); \
  template base::Result<std::string> EncodeToolInput<T>(const T&)

VELNOR_TOOL_INPUT(QuestionOption);
VELNOR_TOOL_INPUT(QuestionItem);
VELNOR_TOOL_INPUT(AskUserQuestionInput);
VELNOR_TOOL_INPUT(Answers);
VELNOR_TOOL_INPUT(BashInput);
VELNOR_TOOL_INPUT(TodoWriteItem);
VELNOR_TOOL_INPUT(TodoWriteInput);
VELNOR_TOOL_INPUT(TaskInput);
VELNOR_TOOL_INPUT(WebSearchInput);

#undef VELNOR_TOOL_INPUT

}  // namespace velnor::claudeagent
