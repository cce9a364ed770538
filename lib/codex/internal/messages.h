// The app server's messages as this library reads and writes them: the line envelope, the
// handshake, the request parameters it builds (thread context, turn start, sandbox policy,
// approvals) and the parts of notifications, answers and event lines that it reads. Their
// mappings are in messages.cc, the one file of the library that instantiates the JSON mapping.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/codex/types/records.h"

namespace velnor::codex::internal {

// ---- the line envelope and the handshake ----

// A line's members besides its params and result, which the reader moves out of the parsed line
// rather than copies (a line may be megabytes long).
struct RpcError {
  int64_t code = 0;
  std::string message;
};
struct RpcEnvelope {
  std::optional<int64_t> id;
  std::string method;
  std::optional<RpcError> error;
};
base::Status FromJson(const boost::json::value& v, RpcEnvelope* out);

struct InitializeCapabilities {
  bool experimental_api = true;
};
struct InitializeParams {
  InitializeCapabilities capabilities;
  types::ClientInfo client_info;
};
boost::json::value ToJson(const InitializeParams& p);

// ---- thread and turn parameters (every member but the turn's thread id, input and stream
// flag left out when empty) ----

// The service tier of a fast-service setting: "on" asks for "fast", "off" sends null (the
// server's default), anything else sends nothing.
base::json::Value ServiceTier(std::string_view fast_service);

// The thread context of thread/start, thread/resume and thread/fork.
struct ThreadParams {
  std::optional<std::string> thread_id;  // resume and fork
  std::string last_turn_id;              // fork
  std::string model, model_provider;
  base::json::Value service_tier;
  std::string cwd, developer_instructions, approval_policy, sandbox;
  std::optional<types::CollaborationMode> collaboration_mode;
  std::map<std::string, std::string> config;  // fork: settings of the copy
};
// Written in the order of the members above.
boost::json::object ToJson(const ThreadParams& p);
// The context of a thread that the client starts or forks from its options: the texts trimmed
// but the approval policy and sandbox, which go as given.
ThreadParams ThreadOptionsContext(const types::ThreadOptions& o);

struct SandboxPolicy {
  std::string type;
  bool network_access = false;  // always sent: the program wants a boolean
  std::optional<std::vector<std::string>> writable_roots;
};
boost::json::object ToJson(const SandboxPolicy& p);

struct TurnStartParams {
  std::string thread_id;
  std::vector<types::UserInput> input;
  bool stream = true;
  std::string model;
  base::json::Value service_tier;
  std::string effort, cwd;
  std::optional<SandboxPolicy> sandbox_policy;
  std::string approval_policy;
  std::optional<types::CollaborationMode> collaboration_mode;
  base::json::Value output_schema;
};
boost::json::object ToJson(const TurnStartParams& p);

// ---- approvals ----

// An approval request: its item named by id, or by the item it carries.
struct ApprovalItem {
  std::string id, type;
};
struct ApprovalRequestParams {
  std::string thread_id, item_id;
  std::optional<ApprovalItem> item;
};
base::Status FromJson(const boost::json::value& v, ApprovalRequestParams* out);

// The decision sent back for an approval that was only announced.
struct ApprovalSubmitParams {
  std::string decision, item_id, thread_id;
};
boost::json::value ToJson(const ApprovalSubmitParams& p);

// ---- what the library reads of notifications, answers and lines ----

// The thread and turn a message names; any of them of another kind fails the reading.
struct TurnRef {
  std::string id;
};
struct MessageRef {
  std::optional<std::string> thread_id, turn_id;
  std::optional<TurnRef> turn;
};
base::Status FromJson(const boost::json::value& v, MessageRef* out);

// A piece of an item's text.
struct TextDelta {
  std::string item_id, delta;
};
base::Status FromJson(const boost::json::value& v, TextDelta* out);

// The type of an event line.
struct EventHead {
  std::string type;
};
base::Status FromJson(const boost::json::value& v, EventHead* out);

// The collaboration mode that a thread-settings line confirms.
struct ThreadSettings {
  std::optional<types::CollaborationMode> collaboration_mode;
};
struct ThreadSettingsLine {
  std::string thread_id;
  std::optional<ThreadSettings> thread_settings;
};
base::Status FromJson(const boost::json::value& v, ThreadSettingsLine* out);

// The type and role of an item, the two members that tell a user message.
struct ItemRole {
  std::string type, role;
};
base::Status FromJson(const boost::json::value& v, ItemRole* out);

// The thread of a thread/read or thread/fork answer (which must be an object): its id and its
// turns, each turn's items as raw texts. Turn entries that are not objects are passed over.
struct ForkTurn {
  std::string id;
  std::vector<std::string> items;
};
struct ForkThread {
  std::string id;
  std::vector<ForkTurn> turns;
};
base::Status FromJson(const boost::json::value& v, ForkThread* out);

}  // namespace velnor::codex::internal
