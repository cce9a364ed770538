// How an open request becomes the options of a Claude Code client: the command line, the
// resume or fork of an earlier conversation, and the model picked when none was asked for.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"
#include "lib/claudeagent/client.h"
#include "lib/claudeagent/options.h"
#include "server/internal/agent/runtime.h"

namespace velnor::agent::claude {

// options with one more option that passes the trimmed instructions as
// --append-system-prompt (replacing the extra arguments); unchanged for blank instructions.
std::vector<::velnor::claudeagent::Option> AppendClaudeDeveloperInstructions(
    std::vector<::velnor::claudeagent::Option> options, std::string_view instructions);

// The first model of the client's initialize answer that is neither blank nor "default",
// trimmed, and whether there was one.
std::pair<std::string, bool> ClaudeFirstAvailableModel(const ::velnor::claudeagent::Client* client);

struct OpenPlan {
  std::vector<::velnor::claudeagent::Option> options;
  // The id of a copy forked before the program starts; "" otherwise.
  std::string known_session_id;
};

// The client options of an open request, in the order they apply. Forking at a message copies
// the transcript here, so it is the only step that can fail.
base::Result<OpenPlan> PlanOpen(const agent::ClaudeRuntimeOpenInput& in,
                                const ::velnor::claudeagent::CanUseToolFunc& can_use_tool);

}  // namespace velnor::agent::claude
