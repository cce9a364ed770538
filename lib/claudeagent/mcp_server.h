// In-process MCP servers: tools that run inside the application and that the program reaches
// through "mcp_message" control requests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::claudeagent {

struct ToolContent {
  std::string type;
  std::string text;      // omitted when empty
  std::string resource;  // omitted when empty
};

struct ToolResult {
  std::vector<ToolContent> content;  // empty is sent as null
  bool is_error = false;
};

struct ToolDef {
  std::string name;
  std::string description;
  base::json::Value input_schema;  // absent: not listed
};

// Receives the arguments as JSON text ("null" when the call had none).
using ToolHandler =
    std::function<base::Result<ToolResult>(const base::Context& ctx, std::string_view arguments)>;

class McpServer {
 public:
  McpServer(std::string name, std::string version, std::string instructions = "");
  void AddTool(ToolDef def, ToolHandler handler);

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const std::string& Instructions() const { return instructions_; }
  // The tools in name order.
  std::vector<ToolDef> Tools() const;
  // Runs the named tool's handler; "tool not found: %s" for a tool that is not registered.
  base::Result<ToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                    std::string_view arguments) const;

 private:
  struct Entry {
    ToolDef def;
    ToolHandler handler;
  };
  std::string name_, version_, instructions_;
  std::map<std::string, Entry, std::less<>> tools_;
};

}  // namespace velnor::claudeagent
