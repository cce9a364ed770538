// The inputs of the Claude Code tools that an application reads: the questions of
// AskUserQuestion (and the answers given to them), a shell command, a todo list, a subagent
// task and a web search. A tool use carries its input as raw JSON text (ContentBlock::input,
// ToolPermissionRequest::arguments); DecodeToolInput reads it into one of these records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

struct QuestionOption {
  std::string label;
  std::string description;
};

struct QuestionItem {
  std::string question;
  std::string header;                   // omitted when empty
  std::vector<QuestionOption> options;  // omitted when empty
  bool multi_select = false;            // "multiSelect", omitted when false
};

// The input of "AskUserQuestion".
struct AskUserQuestionInput {
  std::vector<QuestionItem> questions;
};

// The answers to a question list: question key (or text) to answer text.
using Answers = std::map<std::string, std::string>;

// The input of "Bash".
struct BashInput {
  std::string command;
  std::string description;         // omitted when empty
  int64_t timeout = 0;             // omitted when 0
  bool run_in_background = false;  // omitted when false
};

struct TodoWriteItem {
  std::string content;
  std::string status;
  std::string active_form;  // "activeForm"
};

// The input of "TodoWrite".
struct TodoWriteInput {
  std::vector<TodoWriteItem> todos;
};

// The input of "Task" (a subagent run); every member omitted when empty.
struct TaskInput {
  std::string description;
  std::string prompt;
  std::string subagent_type;
};

// The input of "WebSearch"; the lists omitted when empty.
struct WebSearchInput {
  std::string query;
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
};

// Decodes a tool input's JSON text into one of the records above (or Answers). Unknown keys
// are ignored and a missing or null key leaves the field empty; a key whose value is of
// another kind fails ("json: cannot unmarshal number into field command of type string"), as
// does text that is not one JSON object.
template <class T>
base::Status DecodeToolInput(std::string_view json, T* out);
// The record's compact JSON form, keys in field order and empty members left out as marked.
template <class T>
base::Result<std::string> EncodeToolInput(const T& in);

}  // namespace velnor::claudeagent
