/*
 * Converts MCP server configurations and subagent definitions between structs and JSON. The
 * Describe templates name the keys of a record once, for a visitor that either writes or reads,
 * and the record overloads of ToJson and FromJson run on them. AgentEffort and AgentMCPServerSpec
 * can each take more than one JSON shape, so their conversions are written by hand and pick the
 * member by the kind of value. The Parse functions turn text into a JSON value and pass it to the
 * same FromJson.
 */
#include "lib/claudeagent/agents.h"

#include <boost/json.hpp>

#include "lib/claudeagent/internal/mapping.h"

namespace velnor::claudeagent {

namespace bj = boost::json;
using base::json::RecordValue;

template <class V>
void Describe(V& v, MCPServerToolPolicy& r) {
  v.Field("name", r.name);
  v.Field("permission_policy", r.permission_policy);
  v.OmitEmpty("org_max_permission", r.org_max_permission);
}

// The last two fields are optionals, so a timeout of 0 or an alwaysLoad of false stays distinct
// from one that was not set.
template <class V>
void Describe(V& v, MCPServerConfig& r) {
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("command", r.command);
  v.OmitEmpty("args", r.args);
  v.OmitEmpty("env", r.env);
  v.OmitEmpty("url", r.url);
  v.OmitEmpty("headers", r.headers);
  v.OmitEmpty("tools", r.tools);
  v.OmitEmpty("address", r.address);
  v.IfPresent("timeout", r.timeout);
  v.IfPresent("alwaysLoad", r.always_load);
}

// The name has no key here, so a caller must carry it separately. Effort is visited on every read,
// because the record being filled may still hold an empty effort and the IsZero test alone would
// then skip the key.
template <class V>
void Describe(V& v, AgentDefinition& r) {
  v.Field("description", r.description);
  v.Field("prompt", r.prompt);
  v.OmitEmpty("tools", r.tools);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("disallowedTools", r.disallowed_tools);
  v.OmitEmpty("mcpServers", r.mcp_servers);
  v.OmitEmpty("criticalSystemReminder_EXPERIMENTAL", r.critical_system_reminder_experimental);
  v.OmitEmpty("skills", r.skills);
  v.OmitEmpty("initialPrompt", r.initial_prompt);
  v.OmitEmpty("maxTurns", r.max_turns);
  v.IfPresent("background", r.background);
  v.OmitEmpty("memory", r.memory);
  // The effort is a level or a number, left out when it is neither.
  if (!V::kWriting || !r.effort.IsZero()) v.Field("effort", r.effort);
  v.OmitEmpty("permissionMode", r.permission_mode);
}

bj::value ToJson(const MCPServerToolPolicy& p) { return base::json::RecordValue(p); }

bj::value ToJson(const MCPServerConfig& c) { return base::json::RecordValue(c); }

base::Status FromJson(const bj::value& v, MCPServerConfig* out) {
  return json::ReadRecord(v, out, "MCPServerConfig");
}

bj::value ToJson(const AgentEffort& e) {
  // A number wins over a level when both are set, and 0 counts as a number since the optional is
  // tested, not its value.
  if (e.numeric) return *e.numeric;
  if (!e.level.empty()) return bj::string(e.level);
  return nullptr;
}

// The kind of value decides: the text "3" becomes a level, the number 3 the numeric member.
// Filling a fresh value first means that null clears whatever out held, while an error leaves it
// alone.
base::Status FromJson(const bj::value& v, AgentEffort* out) {
  AgentEffort e;
  if (v.is_string()) {
    e.level = v.get_string();
  } else if (!v.is_null()) {
    VELNOR_RETURN_IF_ERROR(json::ReadValue(v, "effort", &e.numeric, {}));
  }
  *out = std::move(e);
  return {};
}

bj::value ToJson(const AgentMCPServerSpec& s) {
  // A name hides any inline servers set beside it.
  if (!s.name.empty()) return bj::string(s.name);
  bj::value v = nullptr;
  if (s.inline_servers) (void)json::Encode(*s.inline_servers, &v);
  return v;
}

// Null is accepted too and gives an empty spec. An empty text gives the same, so it is written
// back as null.
base::Status FromJson(const bj::value& v, AgentMCPServerSpec* out) {
  AgentMCPServerSpec spec;
  if (v.is_string()) {
    spec.name = v.get_string();
  } else if (v.is_object()) {
    VELNOR_RETURN_IF_ERROR(json::Decode(v, &spec.inline_servers));
  } else if (!v.is_null()) {
    return base::Unexpected(base::NewError("agent MCP server spec must be string or object"));
  }
  *out = std::move(spec);
  return {};
}

bj::value ToJson(const AgentDefinition& d) { return base::json::RecordValue(d); }

base::Status FromJson(const bj::value& v, AgentDefinition* out) {
  return json::ReadRecord(v, out, "AgentDefinition");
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
  // Blank text means an empty spec and never reaches the parser.
  if (rest.empty()) return AgentMCPServerSpec{};
  // Looks only at the start, so that input such as 12 or [1] gets the message about the expected
  // kinds before any parsing. Text that merely begins like null passes here and is left to the
  // parser.
  if (rest.front() != '"' && rest.front() != '{' && rest.substr(0, 4) != "null") {
    return base::Unexpected(base::NewError("agent MCP server spec must be string or object"));
  }
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(rest));
  AgentMCPServerSpec s;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &s));
  return s;
}

}  // namespace velnor::claudeagent
