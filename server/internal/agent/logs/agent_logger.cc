/*
 * Decides once per logger whether an agent's records are kept, then appends them to the session's
 * file. The constructor gets the answer from LoadEnabled and stores it, so with logging off
 * AppendRaw costs one flag test. Each record that passes opens, writes and closes the file under
 * the mutex, and no handle outlives the call. Failures go to the server log, and callers get no
 * status back.
 */
#include "server/internal/agent/logs/agent_logger.h"

#include <map>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace velnor::agent::logs {

namespace {

constexpr std::string_view kConfigFile = "debug.json";

// debug.json: agent name to whether its raw records are logged.
base::Result<bool> DecodeEnabled(std::string_view data, const std::string& agent) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(data));
  std::map<std::string, bool> enabled;
  // The map decodes as a whole, so one value of the wrong type, as in {"claude": true, "x":
  // "yes"}, turns logging off for claude too.
  VELNOR_RETURN_IF_ERROR(base::json::Decode(v, &enabled));
  auto it = enabled.find(agent);
  return it != enabled.end() && it->second;
}

}  // namespace

bool LoadEnabled(std::string_view root_path, std::string_view agent_name) {
  const std::string root(base::TrimSpace(root_path));
  const std::string agent = base::ToLower(base::TrimSpace(agent_name));
  if (root.empty() || agent.empty()) return false;
  const fs::RootInfo info = fs::NewRootInfo("", "", root);
  auto data = info.ReadMetaFile(kConfigFile);
  // Any read failure ends here unlogged, since having no config is the normal state.
  if (!data) return false;
  auto enabled = DecodeEnabled(*data, agent);
  if (!enabled) {
    base::Logf("[agent/debuglog] config.parse.error agent=%s err=%v", agent, enabled.error());
    return false;
  }
  return *enabled;
}

AgentLogger::AgentLogger(std::string_view root_path, std::string_view session_key,
                         std::string_view agent_name)
    : root_(fs::NewRootInfo("", "", root_path)), session_key_(base::TrimSpace(session_key)) {
  // Set in the body because enabled_ is declared before session_key_, which it needs. A blank key
  // skips reading the config.
  enabled_ = !session_key_.empty() && LoadEnabled(root_path, agent_name);
}

void AgentLogger::AppendRaw(std::string_view line) {
  if (!enabled_) return;
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return;
  std::string record(trimmed);
  record.push_back('\n');
  std::lock_guard lock(mu_);
  // Opening anew for each record recreates a file deleted mid-session.
  auto file = root_.OpenMetaFileAppend("sessions/" + session_key_ + ".debug.jsonl");
  if (!file) {
    base::Logf("[agent/debuglog] toolcall.open.error session=%s err=%v", session_key_,
               file.error());
    return;
  }
  if (auto st = file->Write(record); !st) {
    base::Logf("[agent/debuglog] toolcall.write.error session=%s err=%v", session_key_, st.error());
  }
  (void)file->Close();
}

std::unique_ptr<AgentLogger> NewAgentLogger(std::string_view root_path,
                                            std::string_view session_key,
                                            std::string_view agent_name) {
  return std::make_unique<AgentLogger>(root_path, session_key, agent_name);
}

void AppendRaw(AgentLogger* logger, std::string_view line) {
  if (logger != nullptr) logger->AppendRaw(line);
}

}  // namespace velnor::agent::logs
