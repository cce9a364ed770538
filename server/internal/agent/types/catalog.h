// Catalogue and answer records that agent sessions return and accept: context usage, models,
// modes, slash commands, runtime defaults and the answers to an agent's questions.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::agent::types {

// Context usage of a conversation after its latest turn.
struct ContextWindow {
  int64_t total_tokens = 0;
  int64_t model_context_window = 0;  // 0 when unknown
  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  bool hidden = false;
  bool support_effort = false;
  std::vector<std::string> efforts;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct ModelList {
  std::string current_model_id;
  std::vector<ModelInfo> models;
  friend bool operator==(const ModelList&, const ModelList&) = default;
};

struct ModeInfo {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const ModeInfo&, const ModeInfo&) = default;
};

struct ModeList {
  std::string current_mode_id;
  std::vector<ModeInfo> modes;
  friend bool operator==(const ModeList&, const ModeList&) = default;
};

struct CommandInfo {
  std::string name;  // without the leading "/"
  std::string description;
  std::string argument_hint;
  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

struct CommandList {
  std::vector<CommandInfo> commands;
  friend bool operator==(const CommandList&, const CommandList&) = default;
};

// What the agent itself would use for a turn when nothing is selected.
struct RuntimeDefaults {
  std::string model;
  std::string effort;
  std::string fast_service;  // "on", "off", or "" when the agent says nothing
  friend bool operator==(const RuntimeDefaults&, const RuntimeDefaults&) = default;
};

// The user's answers to a pending question, keyed by what each answer answers.
struct AskUserAnswer {
  std::string tool_use_id;
  std::map<std::string, std::string> answers;
  friend bool operator==(const AskUserAnswer&, const AskUserAnswer&) = default;
};

struct AskUserQuestionOption {
  std::string label;
  std::string description;
  friend bool operator==(const AskUserQuestionOption&, const AskUserQuestionOption&) = default;
};

struct AskUserQuestionItem {
  std::string question;
  std::string header;
  std::vector<AskUserQuestionOption> options;
  bool multi_select = false;
  friend bool operator==(const AskUserQuestionItem&, const AskUserQuestionItem&) = default;
};

// JSON forms, keys in declared order, empty optional keys left out.
boost::json::value ToJson(const ContextWindow& v);
boost::json::value ToJson(const ModelInfo& v);
boost::json::value ToJson(const ModelList& v);
boost::json::value ToJson(const ModeInfo& v);
boost::json::value ToJson(const ModeList& v);
boost::json::value ToJson(const CommandInfo& v);
boost::json::value ToJson(const CommandList& v);
boost::json::value ToJson(const RuntimeDefaults& v);
boost::json::value ToJson(const AskUserAnswer& v);
boost::json::value ToJson(const AskUserQuestionOption& v);
boost::json::value ToJson(const AskUserQuestionItem& v);

// Decoding: unknown keys ignored, null leaves the zero value, a wrong type is an error.
base::Status FromJson(const boost::json::value& j, ContextWindow* out);
base::Status FromJson(const boost::json::value& j, ModelInfo* out);
base::Status FromJson(const boost::json::value& j, ModelList* out);
base::Status FromJson(const boost::json::value& j, ModeInfo* out);
base::Status FromJson(const boost::json::value& j, ModeList* out);
base::Status FromJson(const boost::json::value& j, CommandInfo* out);
base::Status FromJson(const boost::json::value& j, CommandList* out);
base::Status FromJson(const boost::json::value& j, RuntimeDefaults* out);
base::Status FromJson(const boost::json::value& j, AskUserAnswer* out);
base::Status FromJson(const boost::json::value& j, AskUserQuestionOption* out);
base::Status FromJson(const boost::json::value& j, AskUserQuestionItem* out);

}  // namespace velnor::agent::types
