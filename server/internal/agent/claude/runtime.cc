/*
 * Opens Claude sessions. PlanOpen turns the open input into client options, and OpenSession uses
 * them to create the client and its stream, sets model and permission mode, and hands everything
 * to the Session. The Session is created before the client because the permission callback needs
 * its address, but it takes over client and stream only in Attach, just before Start. Until then,
 * a failure after the client exists closes it here.
 */
#include "server/internal/agent/claude/runtime.h"

#include <utility>

#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "lib/claudeagent/options.h"
#include "server/internal/agent/claude/internal/runtime.h"
#include "server/internal/agent/claude/internal/session.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

// Takes the options by value and gives them back, so the caller must use the returned list. Blank
// instructions add nothing.
std::vector<claudelib::Option> AppendClaudeDeveloperInstructions(
    std::vector<claudelib::Option> options, std::string_view instructions) {
  std::string_view text = base::TrimSpace(instructions);
  if (text.empty()) return options;
  options.push_back(claudelib::WithExtraArgs({{"append-system-prompt", std::string(text)}}));
  return options;
}

// Gives the first model the client lists that is neither blank nor "default" in any letter case,
// trimmed. The values "Default" and " m1 " give {"m1", true}; the flag is false if there is no
// such model.
std::pair<std::string, bool> ClaudeFirstAvailableModel(const claudelib::Client* client) {
  if (client == nullptr) return {"", false};
  for (const claudelib::ModelInfo& m : client->SupportedModelsFromInit()) {
    std::string_view v = base::TrimSpace(m.value);
    if (!v.empty() && !base::EqualFold(v, "default")) return {std::string(v), true};
  }
  return {"", false};
}

// Does more than collect options: with a fork source and a message id it makes the forked copy
// right here, before a client exists, and can fail doing so.
base::Result<OpenPlan> PlanOpen(const agent::ClaudeRuntimeOpenInput& in,
                                const claudelib::CanUseToolFunc& can_use_tool) {
  OpenPlan plan;
  std::vector<claudelib::Option>& o = plan.options;
  o.push_back(claudelib::WithCwd(in.root_path));
  o.push_back(claudelib::WithEnv(in.env));
  o.push_back(claudelib::WithVerbose(true));
  o.push_back(claudelib::WithIncludePartialMessages(true));
  o.push_back(claudelib::WithAgentProgressSummaries(true));
  o.push_back(claudelib::WithForwardSubagentText(true));
  o.push_back(claudelib::WithCanUseTool(can_use_tool));
  // The list is moved into the call and assigned back to the same variable, so the options added
  // above are kept.
  o = AppendClaudeDeveloperInstructions(std::move(o), in.developer_instructions);
  if (!base::TrimSpace(in.command).empty()) o.push_back(claudelib::WithCLIPath(in.command));

  const std::string fork_source = base::Trimmed(in.fork_agent_session_id);
  const std::string at_message = base::Trimmed(in.fork_claude_message_uuid);
  // The two trimmed ids choose the way in. With both, the session is copied up to the message and
  // the copy is resumed; with only a source, forking is left to the client option. With no source,
  // agent_session_id is resumed if given, and a message id alone sets where to resume. A fork
  // source thus makes agent_session_id irrelevant here.
  if (!fork_source.empty() && !at_message.empty()) {
    claudelib::ForkSessionOptions fork{.up_to_message_id = at_message};
    // The copy must land where the program will look for it.
    if (auto it = in.env.find("CLAUDE_CONFIG_DIR"); it != in.env.end()) {
      fork.config_dir = it->second;
    }
    auto forked = claudelib::ForkSession(fork_source, fork);
    if (!forked) {
      return base::Unexpected(base::Errorf("fork claude session at message: %w", forked.error()));
    }
    const std::string id = base::Trimmed(forked->session_id);
    if (id.empty()) {
      return base::Unexpected(base::NewError("fork claude session did not return session id"));
    }
    o.push_back(claudelib::WithResume(id));
    // Kept because OpenSession falls back to it if the stream reports a blank session id. The
    // other branches leave it empty.
    plan.known_session_id = id;
  } else if (!fork_source.empty()) {
    o.push_back(claudelib::WithForkSession(fork_source));
  } else {
    if (const std::string resume = base::Trimmed(in.agent_session_id); !resume.empty()) {
      o.push_back(claudelib::WithResume(resume));
    }
    if (!at_message.empty()) o.push_back(claudelib::WithResumeSessionAt(at_message));
  }

  if (const std::string model = base::Trimmed(in.model); !model.empty()) {
    o.push_back(claudelib::WithModel(model));
  }
  if (const std::string effort = base::Trimmed(in.effort); !effort.empty()) {
    o.push_back(claudelib::WithEffort(effort));
  }
  if (in.plan_mode) o.push_back(claudelib::WithPermissionMode("plan"));
  return plan;
}

// Order matters: the stream must exist before model and mode can be set on it, and Attach must
// come before Start.
base::Result<agent::SessionPtr> Runtime::OpenSession(const base::Context& ctx,
                                                     const agent::ClaudeRuntimeOpenInput& in) {
  if (in.session_key.empty()) return base::Unexpected(base::NewError("session key required"));
  auto session = std::make_shared<Session>(SessionConfig{
      .agent_name = base::Trimmed(in.agent_name),
      .session_key = in.session_key,
      .model = base::Trimmed(in.model),
      .plan_mode = in.plan_mode,
      .root_path = in.root_path,
      .state_dir = opts_.state_dir,
      .interrupt_wait = opts_.interrupt_wait,
  });
  // The session owns the client, so the callback never outlives the session it calls.
  Session* raw = session.get();
  VELNOR_ASSIGN_OR_RETURN(
      OpenPlan plan,
      PlanOpen(in, [raw](const base::Context& c, const claudelib::ToolPermissionRequest& r) {
        return raw->HandleCanUseTool(c, r);
      }));
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<claudelib::Client> client,
                          claudelib::NewClient(std::move(plan.options)));
  auto stream = client->Stream(ctx);
  if (!stream) {
    (void)client->Close();
    return base::Unexpected(stream.error());
  }
  std::string model = base::Trimmed(in.model);
  // A default model is picked only if no agent_session_id is given. Otherwise an empty model stays
  // empty and SetModel is not called.
  if (model.empty() && in.agent_session_id.empty()) {
    model = ClaudeFirstAvailableModel(client.get()).first;
  }
  // For failures once the stream is open: the stream is released before the client it came from is
  // closed.
  auto fail = [&](base::Error err) -> base::Result<agent::SessionPtr> {
    stream->reset();
    (void)client->Close();
    return base::Unexpected(std::move(err));
  };
  if (!model.empty()) {
    if (base::Status st = (*stream)->SetModel(ctx, model); !st) return fail(st.error());
  }
  if (in.plan_mode) {
    if (base::Status st = (*stream)->SetPermissionMode(ctx, "plan"); !st) return fail(st.error());
  }
  std::string session_id = (*stream)->SessionID();
  if (base::TrimSpace(session_id).empty()) session_id = plan.known_session_id;
  // Ownership of client and stream passes to the session here, so fail must not be used after this
  // line.
  session->Attach(std::move(client), std::move(*stream), std::move(session_id), std::move(model));
  session->Start();
  return agent::SessionPtr(std::move(session));
}

std::shared_ptr<Runtime> NewRuntime(RuntimeOptions opts) {
  return std::make_shared<Runtime>(std::move(opts));
}

// Without a state directory in the environment, the runtime is still registered, with an empty
// path.
void RegisterRuntime(agent::Runtimes* runtimes, const config::Environment& env) {
  runtimes->claude = NewRuntime(RuntimeOptions{.state_dir = env.StateDir().value_or("")});
}

}  // namespace velnor::agent::claude
