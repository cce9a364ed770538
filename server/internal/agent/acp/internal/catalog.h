// What an ACP session advertises (configuration options, model and mode states, slash
// commands), translated into the agent catalogue records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acp/schema.h"
#include "server/internal/agent/types/catalog.h"

namespace velnor::agent::acp {

// The first select option whose category is exactly category; null when none. Boolean options
// are never found.
const ::velnor::acp::SessionConfigOptionSelect* FindSelectConfigOption(
    const std::vector<::velnor::acp::SessionConfigOption>& options, std::string_view category);
// The found option's current value, trimmed; "" when none is found.
std::string ConfigOptionCurrentValue(const std::vector<::velnor::acp::SessionConfigOption>& options,
                                     std::string_view category);

// Models and modes from the "model" and "mode" options; empty without such an option.
types::ModelList MapModelConfigOptions(
    const std::vector<::velnor::acp::SessionConfigOption>& options);
types::ModeList MapModeConfigOptions(
    const std::vector<::velnor::acp::SessionConfigOption>& options);
// Models and modes from the session's model and mode states.
types::ModelList MapModelState(const std::optional<::velnor::acp::SessionModelState>& state);
types::ModeList MapModeState(const std::optional<::velnor::acp::SessionModeState>& state);
types::CommandList MapCommandState(const std::vector<::velnor::acp::AvailableCommand>& commands);

}  // namespace velnor::agent::acp
