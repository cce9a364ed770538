// The decisions that only the embedding application can make for the program: tool
// permissions, MCP elicitations, user dialogs and host auth tokens. Callbacks of these types
// sit in the client options and are called on the client's reading thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::claudeagent {

struct PermissionContext {
  std::string session_id;  // always empty: the program does not send it
  std::string tool_use_id;
  std::string agent_id;
  base::json::Value metadata;  // always absent
};

struct ToolPermissionRequest {
  std::string tool_name;
  std::string arguments;  // the tool input as JSON text; "null" when there was none
  PermissionContext context;
};

using PermissionDecisionClassification = std::string;

// The answer of a permission callback.
class PermissionResult {
 public:
  virtual ~PermissionResult() = default;
  virtual bool IsAllow() const = 0;
};

class PermissionAllow final : public PermissionResult {
 public:
  PermissionAllow() = default;
  explicit PermissionAllow(base::json::Value updated_input, PermissionDecisionClassification c = "")
      : classification(std::move(c)), updated_input(std::move(updated_input)) {}
  bool IsAllow() const override { return true; }
  PermissionDecisionClassification classification;
  // Absent: the tool runs with the input it asked for.
  base::json::Value updated_input;
};

class PermissionDeny final : public PermissionResult {
 public:
  PermissionDeny() = default;
  explicit PermissionDeny(std::string reason, PermissionDecisionClassification c = "")
      : reason(std::move(reason)), classification(std::move(c)) {}
  bool IsAllow() const override { return false; }
  std::string reason;
  PermissionDecisionClassification classification;
};

// A null result is answered as a refusal.
using CanUseToolFunc = std::function<std::shared_ptr<const PermissionResult>(
    const base::Context& ctx, const ToolPermissionRequest& request)>;

struct ElicitationRequest {
  std::string server_name;  // "serverName"
  std::string message;
  std::string mode;
  std::string url;
  std::string elicitation_id;          // "elicitationId"
  base::json::Value requested_schema;  // "requestedSchema", an object
  std::string title;
  std::string display_name;  // "displayName"
  std::string description;
};

struct ElicitationResult {
  std::string action;
  base::json::Value content;  // an object
};

using OnElicitationFunc = std::function<base::Result<ElicitationResult>(
    const base::Context& ctx, const ElicitationRequest& request)>;

struct UserDialogRequest {
  std::string dialog_kind;    // "dialogKind"
  base::json::Value payload;  // an object
  std::string tool_use_id;    // "toolUseID"
};

struct UserDialogResult {
  std::string behavior;
  base::json::Value result;  // any value; absent is sent as null
};

using OnUserDialogFunc = std::function<base::Result<UserDialogResult>(
    const base::Context& ctx, const UserDialogRequest& request)>;

using GetHostAuthTokenFunc = std::function<base::Result<std::string>(const base::Context& ctx)>;

}  // namespace velnor::claudeagent
