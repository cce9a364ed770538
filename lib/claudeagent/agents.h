// Records that travel to the program inside the initialize request and on the command line:
// MCP server configurations and subagent definitions, with their JSON forms.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

using PermissionMode = std::string;
using EffortLevel = std::string;

struct MCPServerToolPolicy {
  std::string name;                // "name"
  std::string permission_policy;   // "permission_policy"
  std::string org_max_permission;  // "org_max_permission", omitted when empty
};

// An MCP server the program starts or connects to itself. Every key is omitted when empty.
struct MCPServerConfig {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<MCPServerToolPolicy> tools;
  std::string address;
  std::optional<int64_t> timeout;
  std::optional<bool> always_load;  // "alwaysLoad"
};

// The effort of a subagent: a level name or a number.
struct AgentEffort {
  EffortLevel level;
  std::optional<int64_t> numeric;
  bool IsZero() const { return level.empty() && !numeric; }
};

// An MCP server of a subagent: the name of a configured server, or inline configurations.
struct AgentMCPServerSpec {
  std::string name;
  std::optional<std::map<std::string, MCPServerConfig>> inline_servers;
};

// A subagent handed to the program at initialize; the name is the map key, never written.
struct AgentDefinition {
  std::string name;
  std::string description;
  std::string prompt;
  std::vector<std::string> tools;
  std::string model;
  std::vector<std::string> disallowed_tools;
  std::vector<AgentMCPServerSpec> mcp_servers;
  std::string critical_system_reminder_experimental;
  std::vector<std::string> skills;
  std::string initial_prompt;
  int64_t max_turns = 0;
  std::optional<bool> background;
  std::string memory;
  AgentEffort effort;
  PermissionMode permission_mode;
};

boost::json::value ToJson(const MCPServerToolPolicy& p);
boost::json::value ToJson(const MCPServerConfig& c);
base::Status FromJson(const boost::json::value& v, MCPServerConfig* out);
// The number, else the level text, else null.
boost::json::value ToJson(const AgentEffort& e);
// null gives an empty effort, a text the level, otherwise an integer.
base::Status FromJson(const boost::json::value& v, AgentEffort* out);
// The name text, else the inline object, else null.
boost::json::value ToJson(const AgentMCPServerSpec& s);
// A text or an object; "agent MCP server spec must be string or object" otherwise.
base::Status FromJson(const boost::json::value& v, AgentMCPServerSpec* out);
boost::json::value ToJson(const AgentDefinition& d);
// The name is not read (it is the key of the map that holds the definition).
base::Status FromJson(const boost::json::value& v, AgentDefinition* out);

// Text forms, for callers that hold JSON text.
base::Result<AgentEffort> ParseAgentEffort(std::string_view json);
base::Result<AgentMCPServerSpec> ParseAgentMCPServerSpec(std::string_view json);

}  // namespace velnor::claudeagent
