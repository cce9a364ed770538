/*
 * Keeps a server's tools in a map ordered by name, which Tools lists and CallTool searches.
 */
#include "lib/claudeagent/mcp_server.h"

namespace velnor::claudeagent {

McpServer::McpServer(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      instructions_(std::move(instructions)) {}

void McpServer::AddTool(ToolDef def, ToolHandler handler) {
  // The name is copied first because def is moved into the entry. Adding a second tool with the
  // same name replaces the first.
  std::string key = def.name;
  tools_[key] = Entry{std::move(def), std::move(handler)};
}

std::vector<ToolDef> McpServer::Tools() const {
  std::vector<ToolDef> out;
  out.reserve(tools_.size());
  for (const auto& [name, e] : tools_) out.push_back(e.def);
  return out;
}

base::Result<ToolResult> McpServer::CallTool(const base::Context& ctx, std::string_view name,
                                             std::string_view arguments) const {
  auto it = tools_.find(name);
  // A tool added with an empty handler is still listed by Tools but cannot be called.
  if (it == tools_.end() || !it->second.handler) {
    return base::Unexpected(base::Errorf("tool not found: %s", name));
  }
  return it->second.handler(ctx, arguments);
}

}  // namespace velnor::claudeagent
