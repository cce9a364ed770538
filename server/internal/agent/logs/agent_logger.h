// The agent debug log: the raw tool-call records of one agent session, appended as JSON lines to
// sessions/<session key>.debug.jsonl in the root's .velnor directory, when the root's debug.json
// switches logging on for the agent. Nothing here fails towards the caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/internal/fs/root.h"

namespace velnor::agent::logs {

class AgentLogger {
 public:
  // Enabled only when debug.json of the root enables the agent and the trimmed session key is
  // not empty; decided once, here.
  AgentLogger(std::string_view root_path, std::string_view session_key,
              std::string_view agent_name);
  AgentLogger(const AgentLogger&) = delete;
  AgentLogger& operator=(const AgentLogger&) = delete;

  bool enabled() const { return enabled_; }
  // Appends the record, trimmed, as one line in one write; blank records are dropped. Failures
  // are logged and the record is lost.
  void AppendRaw(std::string_view line);

 private:
  bool enabled_ = false;
  // The root from its path alone: its metadata directory is always .velnor inside the root,
  // whatever location the registry records.
  fs::RootInfo root_;
  std::string session_key_;
  std::mutex mu_;  // serialises this logger's appends
};

// NewAgentLogger: a logger for an agent session; never fails.
std::unique_ptr<AgentLogger> NewAgentLogger(std::string_view root_path,
                                            std::string_view session_key,
                                            std::string_view agent_name);
// AppendRaw on a logger that may be absent.
void AppendRaw(AgentLogger* logger, std::string_view line);

// Whether debug.json in the root's .velnor directory maps the agent's lower-cased name to true.
// A missing file says no silently; one that is not an object of booleans says no and is logged.
bool LoadEnabled(std::string_view root_path, std::string_view agent_name);

}  // namespace velnor::agent::logs
