// The steps of a command session's turn, for the use case and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/limiter.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/registry.h"

namespace velnor::usecase::internal {

// What a command turn keeps (and stores) and what one stream update can carry.
inline constexpr size_t kCommandTailBytes = 65536;
inline constexpr size_t kCommandStreamBytes = 16384;
// Stream updates while output arrives; the rest of a finished command's output.
inline constexpr auto kCommandFlushPeriod = std::chrono::milliseconds(128);
inline constexpr auto kCommandDrainLimit = std::chrono::milliseconds(250);
// The stop sequence: Interrupt, this pause, Terminate, the second pause, KillTree.
inline constexpr auto kCommandInterruptGrace = std::chrono::seconds(2);
inline constexpr auto kCommandTerminateGrace = std::chrono::seconds(3);

using UpdateFunc = std::function<void(const agent::types::Event&)>;

// The configured shells of the pool's agents configuration; none without registry or pool.
std::vector<commandexec::ShellSpec> ConfiguredShells(Registry* registry);
std::vector<commandexec::ShellSpec> PoolShells(const agent::Pool* pool);
// Sends one stream update when the limiter has new output or skipped bytes to report.
void FlushCommandOutput(const UpdateFunc& on_update, commandexec::OutputLimiter* limiter,
                        const agent::types::ToolCall& call);
// Reads what is left of a finished command's output for at most limit, into the limiter.
void DrainCommandOutput(commandexec::OutputChan& out, commandexec::OutputLimiter* limiter,
                        base::Duration limit);
// Interrupt, then Terminate and KillTree after the pauses, unless ctx ends first (the turn
// has its result then).
void StopCommandProcess(const base::Context& ctx, commandexec::Process* proc);
// Appends the user exchange, the empty agent exchange and the final tool call, which goes with
// the agent exchange under the seq the store gave it.
base::Status PersistCommandTurn(const base::Context& ctx, session::Manager* store,
                                const std::string& root_id, const session::Session& sess,
                                const std::string& content,
                                const agent::types::ToolCall& final_call, base::Time user_ts);

}  // namespace velnor::usecase::internal
