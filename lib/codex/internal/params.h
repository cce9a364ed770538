// The request parameters that the library builds for the app server: the thread context of
// thread/start, thread/resume and thread/fork, and the parameters of turn/start. Every member
// but the turn's thread id, input and stream flag is left out when empty.
#pragma once

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json.h"
#include "lib/codex/types/records.h"

namespace velnor::codex::internal {

// The service tier of a fast-service setting: "on" asks for "fast", "off" sends null (the
// server's default), anything else sends nothing.
base::json::Value ServiceTier(std::string_view fast_service);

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

}  // namespace velnor::codex::internal
