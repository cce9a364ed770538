#include "lib/claudeagent/agents.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/claudeagent/internal/json.h"

namespace velnor::claudeagent {

namespace bj = boost::json;
using base::json::PutIfNotEmpty;

bj::value ToJson(const MCPServerToolPolicy& p) {
  bj::object o;
  o["name"] = p.name;
  o["permission_policy"] = p.permission_policy;
  PutIfNotEmpty(o, "org_max_permission", p.org_max_permission);
  return o;
}

bj::value ToJson(const MCPServerConfig& c) {
  bj::object o;
  PutIfNotEmpty(o, "type", c.type);
  PutIfNotEmpty(o, "command", c.command);
  PutIfNotEmpty(o, "args", c.args);
  internal::PutMapIfNotEmpty(o, "env", c.env);
  PutIfNotEmpty(o, "url", c.url);
  internal::PutMapIfNotEmpty(o, "headers", c.headers);
  if (!c.tools.empty()) {
    bj::array a;
    for (const auto& t : c.tools) a.push_back(ToJson(t));
    o["tools"] = std::move(a);
  }
  PutIfNotEmpty(o, "address", c.address);
  internal::PutOpt(o, "timeout", c.timeout);
  internal::PutOpt(o, "alwaysLoad", c.always_load);
  return o;
}

base::Status FromJson(const bj::value& v, MCPServerConfig* out) {
  if (v.is_null()) return {};
  VELNOR_ASSIGN_OR_RETURN(const bj::object* o, base::json::AsObject(v, "MCPServerConfig"));
  MCPServerConfig c;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "type", &c.type));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "command", &c.command));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "args", &c.args));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "env", &c.env));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "url", &c.url));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "headers", &c.headers));
  VELNOR_RETURN_IF_ERROR(internal::GetList(
      *o, "tools", &c.tools,
      [](const bj::object& t, MCPServerToolPolicy* p) -> base::Status {
        VELNOR_RETURN_IF_ERROR(base::json::Get(t, "name", &p->name));
        VELNOR_RETURN_IF_ERROR(base::json::Get(t, "permission_policy", &p->permission_policy));
        return base::json::Get(t, "org_max_permission", &p->org_max_permission);
      },
      "MCPServerToolPolicy"));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "address", &c.address));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "timeout", &c.timeout));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*o, "alwaysLoad", &c.always_load));
  *out = std::move(c);
  return {};
}

bj::value ToJson(const AgentEffort& e) {
  if (e.numeric) return *e.numeric;
  if (!e.level.empty()) return bj::string(e.level);
  return nullptr;
}

base::Status FromJson(const bj::value& v, AgentEffort* out) {
  if (v.is_null()) {
    *out = AgentEffort{};
    return {};
  }
  if (v.is_string()) {
    *out = AgentEffort{.level = std::string(v.get_string())};
    return {};
  }
  bj::object holder;
  holder["effort"] = v;
  int64_t n = 0;
  VELNOR_RETURN_IF_ERROR(base::json::Get(holder, "effort", &n));
  *out = AgentEffort{.numeric = n};
  return {};
}

bj::value ToJson(const AgentMCPServerSpec& s) {
  if (!s.name.empty()) return bj::string(s.name);
  if (s.inline_servers) {
    bj::object o;
    for (const auto& [k, c] : *s.inline_servers) o[k] = ToJson(c);
    return o;
  }
  return nullptr;
}

base::Status FromJson(const bj::value& v, AgentMCPServerSpec* out) {
  if (v.is_null()) {
    *out = AgentMCPServerSpec{};
    return {};
  }
  if (v.is_string()) {
    *out = AgentMCPServerSpec{.name = std::string(v.get_string())};
    return {};
  }
  if (v.is_object()) {
    std::map<std::string, MCPServerConfig> servers;
    for (const auto& kv : v.get_object()) {
      MCPServerConfig c;
      VELNOR_RETURN_IF_ERROR(FromJson(kv.value(), &c));
      servers[std::string(kv.key())] = std::move(c);
    }
    *out = AgentMCPServerSpec{.inline_servers = std::move(servers)};
    return {};
  }
  return base::Unexpected(base::NewError("agent MCP server spec must be string or object"));
}

bj::value ToJson(const AgentDefinition& d) {
  bj::object o;
  o["description"] = d.description;
  o["prompt"] = d.prompt;
  PutIfNotEmpty(o, "tools", d.tools);
  PutIfNotEmpty(o, "model", d.model);
  PutIfNotEmpty(o, "disallowedTools", d.disallowed_tools);
  if (!d.mcp_servers.empty()) {
    bj::array a;
    for (const auto& s : d.mcp_servers) a.push_back(ToJson(s));
    o["mcpServers"] = std::move(a);
  }
  PutIfNotEmpty(o, "criticalSystemReminder_EXPERIMENTAL", d.critical_system_reminder_experimental);
  PutIfNotEmpty(o, "skills", d.skills);
  PutIfNotEmpty(o, "initialPrompt", d.initial_prompt);
  base::json::PutIfNonZero(o, "maxTurns", d.max_turns);
  internal::PutOpt(o, "background", d.background);
  PutIfNotEmpty(o, "memory", d.memory);
  if (!d.effort.IsZero()) o["effort"] = ToJson(d.effort);
  PutIfNotEmpty(o, "permissionMode", d.permission_mode);
  return o;
}

base::Result<AgentEffort> ParseAgentEffort(std::string_view json) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(json));
  AgentEffort e;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &e));
  return e;
}

base::Result<AgentMCPServerSpec> ParseAgentMCPServerSpec(std::string_view json) {
  size_t i = 0;
  while (i < json.size() &&
         (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) {
    ++i;
  }
  std::string_view rest = json.substr(i);
  if (rest.empty()) return AgentMCPServerSpec{};
  if (rest.front() != '"' && rest.front() != '{' && rest.substr(0, 4) != "null") {
    return base::Unexpected(base::NewError("agent MCP server spec must be string or object"));
  }
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(rest));
  AgentMCPServerSpec s;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &s));
  return s;
}

}  // namespace velnor::claudeagent
