#include "server/internal/agent/claude/internal/questions.h"

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "server/internal/agent/claude/internal/tools.h"
#include "server/internal/agent/types/catalog.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

types::ToolCall NewRunningToolCall(std::string_view call_id, std::string_view tool_name,
                                   std::string_view raw_type, std::string_view input) {
  ToolCallSummary s = SummarizeToolCall(tool_name, input);
  return types::ToolCall{
      .call_id = std::string(call_id),
      .title = std::move(s.title),
      .status = "running",
      .kind = MapToolKind(tool_name),
      .content = std::move(s.content),
      .locations = std::move(s.locations),
      .raw_type = std::string(raw_type),
      .meta = std::move(s.meta),
  };
}

types::ToolCall AskUserQuestionToolCall(std::string_view tool_use_id,
                                        const std::vector<claudelib::QuestionItem>& questions) {
  boost::json::array items;
  for (const auto& q : questions) {
    types::AskUserQuestionItem item{
        .question = q.question, .header = q.header, .multi_select = q.multi_select};
    for (const auto& o : q.options) {
      item.options.push_back({.label = o.label, .description = o.description});
    }
    items.push_back(types::ToJson(item));
  }
  // Encoding plain texts and flags cannot fail; were it to, the call shows without summary.
  std::string input =
      claudelib::EncodeToolInput(claudelib::AskUserQuestionInput{.questions = questions})
          .value_or("");
  types::ToolCall call = NewRunningToolCall(tool_use_id, "AskUserQuestion", "tool_use", input);
  call.meta.SetString("toolUseId", tool_use_id);
  call.meta.Set("questions", std::move(items));
  return call;
}

std::string AskUserQuestionTextForKey(std::string_view key,
                                      const std::vector<claudelib::QuestionItem>& questions) {
  for (size_t i = 0; i < questions.size(); ++i) {
    if (key != "q_" + std::to_string(i)) continue;
    std::string_view text = base::TrimSpace(questions[i].question);
    return std::string(text.empty() ? key : text);
  }
  return std::string(key);
}

std::map<std::string, std::string> NormalizeAskUserAnswers(
    const std::vector<claudelib::QuestionItem>& questions, const claudelib::Answers& answers) {
  std::vector<std::pair<std::string, std::string>> usable;
  for (const auto& [k, v] : answers) {
    std::string_view key = base::TrimSpace(k);
    std::string_view value = base::TrimSpace(v);
    if (!key.empty() && !value.empty()) usable.emplace_back(key, value);
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : usable) {
    if (AskUserQuestionTextForKey(key, questions) == key) out[key] = value;
  }
  for (const auto& [key, value] : usable) {
    out.try_emplace(AskUserQuestionTextForKey(key, questions), value);
  }
  return out;
}

base::json::Value AskUserQuestionAnsweredInput(
    std::string_view input, const std::vector<claudelib::QuestionItem>& questions,
    const claudelib::Answers& answers) {
  boost::json::object out;
  if (auto parsed = base::json::ParseObject(input, {.allow_invalid_utf8 = true})) {
    out = *std::move(parsed);
  } else {
    std::string text =
        claudelib::EncodeToolInput(claudelib::AskUserQuestionInput{.questions = questions})
            .value_or("{}");
    if (auto encoded = base::json::ParseObject(text)) out = *std::move(encoded);
  }
  boost::json::object normalized;
  for (const auto& [k, v] : NormalizeAskUserAnswers(questions, answers)) normalized[k] = v;
  out["answers"] = std::move(normalized);
  return base::json::Value(std::move(out));
}

}  // namespace velnor::agent::claude
