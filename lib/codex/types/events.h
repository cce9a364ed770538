// The records in which a Codex thread reports what happens in it: thread events (one per event
// line of a turn) and the thread items they carry, with their JSON decoding, including the
// alternative member spellings that the two transports produce.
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

namespace velnor::codex::types {

// A JSON value kept as its compact text; empty when absent (or null).
using RawJson = std::string;

// ---- records inside events ----

struct Usage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t output_tokens = 0;
};

struct ThreadError {
  std::string message;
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

// One thing a turn produces. GetType gives the item's own "type" exactly as received.
class ThreadItem {
 public:
  virtual ~ThreadItem() = default;
  virtual std::string GetType() const = 0;
  // The item as JSON (omit-empty rules of each record applied).
  virtual boost::json::value ToJson() const = 0;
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
  RawJson content;
  RawJson structured_content;
};

struct McpToolCallError {
  std::string message;
};

struct CollabAgentState {
  std::string status;
  std::optional<std::string> message;
};

struct AgentMessageItem final : ThreadItem {
  std::string id, type, text;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct ReasoningItem final : ThreadItem {
  std::string id, type;
  std::vector<std::string> summary;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct CommandExecutionItem final : ThreadItem {
  std::string id, type, command;
  std::vector<CommandAction> command_actions;
  std::optional<std::string> aggregated_output;
  std::optional<int64_t> exit_code;
  std::string source;
  std::string status;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct FileChangeItem final : ThreadItem {
  std::string id, type;
  std::vector<FileUpdateChange> changes;
  std::string status;
  std::string output;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct McpToolCallItem final : ThreadItem {
  std::string id, type, server, tool;
  RawJson arguments;
  std::optional<McpToolCallResult> result;
  std::optional<McpToolCallError> error;
  std::string status;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct WebSearchItem final : ThreadItem {
  std::string id, type, query;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct TodoListItem final : ThreadItem {
  std::string id, type;
  std::vector<TodoItem> items;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct ErrorItem final : ThreadItem {
  std::string id, type, message;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct UserMessageItem final : ThreadItem {
  std::string id, type, text;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct ImageViewItem final : ThreadItem {
  std::string id, type, url, path;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct EnteredReviewModeItem final : ThreadItem {
  std::string id, type;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct ExitedReviewModeItem final : ThreadItem {
  std::string id, type;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct CompactedItem final : ThreadItem {
  std::string id, type, summary, status;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

struct CollabToolCallItem final : ThreadItem {
  std::string id, type, tool, status, sender_thread_id;
  std::vector<std::string> receiver_thread_ids;
  std::optional<std::string> prompt, model, reasoning_effort;
  std::map<std::string, CollabAgentState> agents_states;
  RawJson arguments, result;
  std::optional<McpToolCallError> error;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

// An item of a type this library does not know; Raw keeps the whole item and is never written.
struct UnknownItem final : ThreadItem {
  std::string type;
  RawJson raw;
  std::string GetType() const override { return type; }
  boost::json::value ToJson() const override;
};

// Decodes one item object; "missing item data" for empty text, "missing item type" when the
// type is absent, null or empty; an unknown type gives an UnknownItem keeping the raw text.
base::Result<ThreadItemPtr> UnmarshalThreadItem(std::string_view raw);
base::Result<ThreadItemPtr> DecodeThreadItem(const boost::json::value& v);

// ---- events ----

class ThreadEvent {
 public:
  virtual ~ThreadEvent() = default;
  // The event's own "type" as decoded.
  virtual std::string GetType() const = 0;
};
using ThreadEventPtr = std::shared_ptr<ThreadEvent>;

struct ThreadStartedEvent final : ThreadEvent {
  std::string type, thread_id;
  std::string GetType() const override { return type; }
};

struct TurnStartedEvent final : ThreadEvent {
  std::string type;
  std::string GetType() const override { return type; }
};

struct TurnCompletedEvent final : ThreadEvent {
  std::string type;
  Usage usage;
  std::string GetType() const override { return type; }
};

struct TurnFailedEvent final : ThreadEvent {
  std::string type;
  ThreadError error;
  std::string GetType() const override { return type; }
};

struct TurnDiffUpdatedEvent final : ThreadEvent {
  std::string type, thread_id, turn_id, diff;
  std::string GetType() const override { return type; }
};

struct ThreadGoalUpdatedEvent final : ThreadEvent {
  std::string type, thread_id;
  std::optional<std::string> turn_id;
  ThreadGoal goal;
  std::string GetType() const override { return type; }
};

struct ThreadGoalClearedEvent final : ThreadEvent {
  std::string type, thread_id;
  std::optional<std::string> turn_id;
  std::string GetType() const override { return type; }
};

struct ItemStartedEvent final : ThreadEvent {
  std::string type;
  ThreadItemPtr item;
  std::string GetType() const override { return type; }
};

struct ItemUpdatedEvent final : ThreadEvent {
  std::string type;
  ThreadItemPtr item;
  std::string GetType() const override { return type; }
};

struct ItemCompletedEvent final : ThreadEvent {
  std::string type;
  ThreadItemPtr item;
  std::string GetType() const override { return type; }
};

struct ThreadErrorEvent final : ThreadEvent {
  std::string type, message;
  std::optional<ThreadError> error;
  bool will_retry = false;
  std::string GetType() const override { return type; }
};

// Any other line: its type as written and the whole line.
struct RawEvent final : ThreadEvent {
  std::string type;
  RawJson raw;
  std::string GetType() const override { return type; }
};

// Decodes a line object into the event kind that the normalised type names (one of the
// eleven typed kinds); nullptr when the type is none of them.
base::Result<ThreadEventPtr> DecodeTypedEvent(std::string_view normalized_type,
                                              const boost::json::object& line);

// Decoders of the records above, exposed for the library's own readers.
base::Status FromJson(const boost::json::value& v, Usage* out);
base::Status FromJson(const boost::json::value& v, ThreadGoal* out);
base::Status FromJson(const boost::json::value& v, PatchChangeKind* out);
boost::json::value ToJson(const ThreadGoal& g);
boost::json::value ToJson(const Usage& u);

}  // namespace velnor::codex::types
