// The records in which a Codex thread reports what happens in it: thread events (one per event
// line of a turn) and the thread items they carry, with their JSON reading (including the
// alternative member spellings that the two transports produce) and writing.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::codex::types {

// ---- records inside events ----

struct Usage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t output_tokens = 0;
};

struct ThreadError {
  std::string message;
  // What the app server adds about the cause ("Connection failed: ..."); omitted when empty.
  std::string additional_details;
};

using ThreadGoalStatus = std::string;

struct ThreadGoal {
  std::string thread_id;
  std::string objective;
  ThreadGoalStatus status;
  std::optional<int64_t> token_budget;
  int64_t tokens_used = 0;
  int64_t time_used_seconds = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// ---- items ----

// One thing a turn produces.
struct ThreadItem {
  virtual ~ThreadItem() = default;
  // The item's own "type" exactly as received (an "agent_message" stays so).
  std::string GetType() const { return type; }
  // The item as JSON, members in its record's order with the record's omit-empty rules.
  boost::json::value ToJson() const;

  std::string type;
};
using ThreadItemPtr = std::shared_ptr<ThreadItem>;

struct CommandAction {
  std::string type;
  std::string command;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> query;
};

struct PatchChangeKind {
  std::string type;
  std::optional<std::string> move_path;
};

struct FileUpdateChange {
  std::string path;
  PatchChangeKind kind;
  std::string diff;
};

struct TodoItem {
  std::string text;
  bool completed = false;
};

struct McpToolCallResult {
  base::json::Value content;
  base::json::Value structured_content;
};

struct McpToolCallError {
  std::string message;
};

struct CollabAgentState {
  std::string status;
  std::optional<std::string> message;
};

struct AgentMessageItem final : ThreadItem {
  std::string id, text;
};

struct ReasoningItem final : ThreadItem {
  std::string id;
  std::vector<std::string> summary;
};

struct CommandExecutionItem final : ThreadItem {
  std::string id, command;
  std::vector<CommandAction> command_actions;
  std::optional<std::string> aggregated_output;
  std::optional<int64_t> exit_code;
  std::string source;
  std::string status;
};

struct FileChangeItem final : ThreadItem {
  std::string id;
  std::vector<FileUpdateChange> changes;
  std::string status;
  std::string output;
};

struct McpToolCallItem final : ThreadItem {
  std::string id, server, tool;
  base::json::Value arguments;
  std::optional<McpToolCallResult> result;
  std::optional<McpToolCallError> error;
  std::string status;
};

struct WebSearchItem final : ThreadItem {
  std::string id, query;
};

struct TodoListItem final : ThreadItem {
  std::string id;
  std::vector<TodoItem> items;
};

struct ErrorItem final : ThreadItem {
  std::string id, message;
};

struct UserMessageItem final : ThreadItem {
  std::string id, text;
};

struct ImageViewItem final : ThreadItem {
  std::string id, url, path;
};

struct EnteredReviewModeItem final : ThreadItem {
  std::string id;
};

struct ExitedReviewModeItem final : ThreadItem {
  std::string id;
};

struct CompactedItem final : ThreadItem {
  std::string id, summary, status;
};

struct CollabToolCallItem final : ThreadItem {
  std::string id, tool, status, sender_thread_id;
  std::vector<std::string> receiver_thread_ids;
  std::optional<std::string> prompt, model, reasoning_effort;
  std::map<std::string, CollabAgentState> agents_states;
  base::json::Value arguments, result;
  std::optional<McpToolCallError> error;
};

// An item of a type this library does not know; raw keeps the whole item and is never written
// (the item is written as its type alone).
struct UnknownItem final : ThreadItem {
  base::json::Value raw;
};

// Decodes one item object; "missing item data" for empty text, "missing item type" when the
// type is absent, null or empty; an unknown type gives an UnknownItem keeping the raw item.
base::Result<ThreadItemPtr> UnmarshalThreadItem(std::string_view raw);
base::Result<ThreadItemPtr> DecodeThreadItem(const boost::json::value& v);

// ---- events ----

struct ThreadEvent {
  virtual ~ThreadEvent() = default;
  // The event's own "type" as decoded.
  std::string GetType() const { return type; }
  // The event as JSON, members in its record's order with the record's omit-empty rules; an
  // item event holds its item's JSON, a RawEvent its type and the whole line under "raw".
  boost::json::value ToJson() const;

  std::string type;
};
using ThreadEventPtr = std::shared_ptr<ThreadEvent>;

struct ThreadStartedEvent final : ThreadEvent {
  std::string thread_id;
};

struct TurnStartedEvent final : ThreadEvent {};

struct TurnCompletedEvent final : ThreadEvent {
  Usage usage;
};

struct TurnFailedEvent final : ThreadEvent {
  ThreadError error;
};

struct TurnDiffUpdatedEvent final : ThreadEvent {
  std::string thread_id, turn_id, diff;
};

struct ThreadGoalUpdatedEvent final : ThreadEvent {
  std::string thread_id;
  std::optional<std::string> turn_id;
  ThreadGoal goal;
};

struct ThreadGoalClearedEvent final : ThreadEvent {
  std::string thread_id;
  std::optional<std::string> turn_id;
};

// The three item events share their members: the type and the item.
struct ItemEvent : ThreadEvent {
  ThreadItemPtr item;
};
struct ItemStartedEvent final : ItemEvent {};
struct ItemUpdatedEvent final : ItemEvent {};
struct ItemCompletedEvent final : ItemEvent {};

struct ThreadErrorEvent final : ThreadEvent {
  std::string message;
  std::optional<ThreadError> error;
  bool will_retry = false;
};

// Any other line: its type as written and the whole line.
struct RawEvent final : ThreadEvent {
  base::json::Value raw;
};

// Decodes a line object into the event kind that the normalised type names (one of the
// eleven typed kinds); nullptr when the type is none of them.
base::Result<ThreadEventPtr> DecodeTypedEvent(std::string_view normalized_type,
                                              const boost::json::object& line);
// The event's JSON (ThreadEvent::ToJson) as compact text.
std::string EncodeThreadEvent(const ThreadEvent& event);

// Mappings of the records above, exposed for the library's own readers and writers.
base::Status FromJson(const boost::json::value& v, Usage* out);
base::Status FromJson(const boost::json::value& v, ThreadGoal* out);
// A kind is an object or a bare text naming the change type.
base::Status FromJson(const boost::json::value& v, PatchChangeKind* out);
boost::json::value ToJson(const ThreadGoal& g);
boost::json::value ToJson(const Usage& u);

}  // namespace velnor::codex::types
