// Events that an agent session reports while a turn runs, and their payload records. The payload
// records are also a stored format (the session store's auxiliary log, imported histories), so
// their JSON keys, key order and omitted empties are fixed.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "server/internal/agent/types/catalog.h"

namespace velnor::agent::types {

using EventType = std::string;
inline constexpr std::string_view kEventMessageChunk = "message_chunk";
inline constexpr std::string_view kEventThoughtChunk = "thought_chunk";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolUpdate = "tool_update";
inline constexpr std::string_view kEventPlanUpdate = "plan_update";
inline constexpr std::string_view kEventTodoUpdate = "todo_update";
inline constexpr std::string_view kEventMessageDone = "message_done";
inline constexpr std::string_view kEventCompactNotice = "compact_notice";
inline constexpr std::string_view kEventLoginNotice = "login_notice";
inline constexpr std::string_view kEventRecovery = "recovery";

using ToolKind = std::string;
inline constexpr std::string_view kToolKindRead = "read";
inline constexpr std::string_view kToolKindEdit = "edit";
inline constexpr std::string_view kToolKindDelete = "delete";
inline constexpr std::string_view kToolKindMove = "move";
inline constexpr std::string_view kToolKindSearch = "search";
inline constexpr std::string_view kToolKindExecute = "execute";
inline constexpr std::string_view kToolKindThink = "think";
inline constexpr std::string_view kToolKindFetch = "fetch";
inline constexpr std::string_view kToolKindSwitchMode = "switch_mode";
inline constexpr std::string_view kToolKindOther = "other";
inline constexpr std::string_view kToolKindWebSearch = "web_search";
inline constexpr std::string_view kToolKindAskUser = "ask_user";
inline constexpr std::string_view kToolKindTask = "task";
inline constexpr std::string_view kToolKindTodo = "todo";

// A fragment of the agent's reply text; the subagent fields are set for a subagent's reply.
struct MessageChunk {
  std::string content;
  std::string parent_tool_use_id;
  std::string task_id;
  std::string subagent_type;
  std::string task_description;
  friend bool operator==(const MessageChunk&, const MessageChunk&) = default;
};

// A fragment of reasoning text; id groups the fragments of one reasoning item.
struct ThoughtChunk {
  std::string id;
  std::string content;
  std::string parent_tool_use_id;
  std::string task_id;
  std::string subagent_type;
  std::string task_description;
  friend bool operator==(const ThoughtChunk&, const ThoughtChunk&) = default;
};

struct ToolCallContentItem {
  std::string type;  // "text" or "diff"
  std::string text;
  std::string path;
  std::string change_kind;
  std::optional<std::string> old_text;  // absent: the file had no previous content
  std::string new_text;
  friend bool operator==(const ToolCallContentItem&, const ToolCallContentItem&) = default;
};

struct ToolCallLocation {
  std::string path;
  std::optional<int64_t> line;  // a present 0 is written
  friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};

struct ToolCall {
  std::string call_id;
  std::string title;
  std::string status;  // "running", "complete", "failed", or the agent's own lower-case status
  ToolKind kind;
  std::vector<ToolCallContentItem> content;
  std::vector<ToolCallLocation> locations;
  std::string raw_type;
  base::json::Value meta;  // an object, written with its keys in ascending order; absent when empty

  // True exactly when kind is "edit", "delete" or "move".
  bool IsWriteOperation() const;
  // The non-empty location paths in order, neither trimmed nor de-duplicated.
  std::vector<std::string> GetAffectedPaths() const;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct PlanUpdate {
  std::string id;
  std::string content;
  bool delta = false;  // content is a fragment to append
  friend bool operator==(const PlanUpdate&, const PlanUpdate&) = default;
};

struct TodoItem {
  std::string content;
  std::string active_form;
  std::string status;  // "pending", "in_progress" or "completed"
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// The whole todo list. An absent list is written as null, an empty one as [].
struct TodoUpdate {
  std::optional<std::vector<TodoItem>> items;
  friend bool operator==(const TodoUpdate&, const TodoUpdate&) = default;
};

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_tokens;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct MessageDone {
  types::ContextWindow context_window;
  std::optional<TokenUsage> token_usage;
  std::string parent_tool_use_id;
  std::string task_id;
  std::string subagent_type;
  std::string task_description;
  friend bool operator==(const MessageDone&, const MessageDone&) = default;
};

struct CompactNotice {
  std::string id;
  std::string status;
  std::string summary;
  friend bool operator==(const CompactNotice&, const CompactNotice&) = default;
};

struct LoginNotice {
  std::string status;  // always written
  std::string login_id;
  std::string verification_url;
  std::string user_code;
  std::string error;
  std::string auth_mode;
  std::string plan_type;
  friend bool operator==(const LoginNotice&, const LoginNotice&) = default;
};

struct RecoveryStatus {
  std::string message;
  friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
};

// One payload held by value; monostate stands for an event delivered without one.
using EventData = std::variant<std::monostate, MessageChunk, ThoughtChunk, ToolCall, PlanUpdate,
                               TodoUpdate, MessageDone, CompactNotice, LoginNotice, RecoveryStatus>;

struct Event {
  EventType type;
  std::string session_id;  // the agent's conversation id when emitted; may be ""
  EventData data;
};

// The handler a session delivers its events to: (event type, agent session id, payload).
using UpdateHandler = std::function<void(const EventType& type, const std::string& session_id,
                                         const EventData& data)>;

// JSON forms, keys in declared order, empty optional keys left out.
boost::json::value ToJson(const MessageChunk& v);
boost::json::value ToJson(const ThoughtChunk& v);
boost::json::value ToJson(const ToolCallContentItem& v);
boost::json::value ToJson(const ToolCallLocation& v);
boost::json::value ToJson(const ToolCall& v);
boost::json::value ToJson(const PlanUpdate& v);
boost::json::value ToJson(const TodoItem& v);
boost::json::value ToJson(const TodoUpdate& v);
boost::json::value ToJson(const TokenUsage& v);
boost::json::value ToJson(const MessageDone& v);
boost::json::value ToJson(const CompactNotice& v);
boost::json::value ToJson(const LoginNotice& v);
boost::json::value ToJson(const RecoveryStatus& v);
// The payload's JSON form; null for an event without payload.
boost::json::value PayloadToJson(const EventData& data);

base::Status FromJson(const boost::json::value& j, MessageChunk* out);
base::Status FromJson(const boost::json::value& j, ThoughtChunk* out);
base::Status FromJson(const boost::json::value& j, ToolCallContentItem* out);
base::Status FromJson(const boost::json::value& j, ToolCallLocation* out);
base::Status FromJson(const boost::json::value& j, ToolCall* out);
base::Status FromJson(const boost::json::value& j, PlanUpdate* out);
base::Status FromJson(const boost::json::value& j, TodoItem* out);
base::Status FromJson(const boost::json::value& j, TodoUpdate* out);
base::Status FromJson(const boost::json::value& j, TokenUsage* out);
base::Status FromJson(const boost::json::value& j, MessageDone* out);
base::Status FromJson(const boost::json::value& j, CompactNotice* out);
base::Status FromJson(const boost::json::value& j, LoginNotice* out);
base::Status FromJson(const boost::json::value& j, RecoveryStatus* out);

}  // namespace velnor::agent::types
