/*
 * Builds the starting configuration, turns single settings into functions that edit an Options in
 * place, and checks the combined result. A With function only stores its argument in the lambda it
 * returns, so nothing changes until that lambda is applied, and of two lambdas assigning the same
 * field the later one wins. Conflicts between fields show up only once the lambdas have run, which
 * is why ValidateOptions takes a whole Options.
 */
#include "lib/claudeagent/options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "lib/claudeagent/errors.h"

namespace velnor::claudeagent {

Options DefaultOptions() {
  Options o;
  o.model = kDefaultModel;
  o.permission_mode = "default";
  o.skills_config.enable_skills = true;
  o.skills_config.setting_sources = {"user", "project"};
  return o;
}

// Rules run in order and the first failure returns, so an empty model together with effort "ultra"
// reports only the model.
base::Status ValidateOptions(const Options& o) {
  static constexpr std::array<std::string_view, 6> kModes = {
      "default", "plan", "acceptEdits", "bypassPermissions", "auto", "dontAsk"};
  static constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh",
                                                               "max"};
  if (o.model.empty()) {
    return base::Unexpected(InvalidConfiguration("Model", "model must be specified"));
  }
  // Empty passes as not set. Other values must match exactly, case included: "plan" is accepted
  // and "Plan" refused.
  if (!o.permission_mode.empty() &&
      std::find(kModes.begin(), kModes.end(), o.permission_mode) == kModes.end()) {
    return base::Unexpected(
        InvalidConfiguration("PermissionMode", "invalid permission mode: " + o.permission_mode));
  }
  if (!o.effort.empty() &&
      std::find(kEfforts.begin(), kEfforts.end(), o.effort) == kEfforts.end()) {
    return base::Unexpected(InvalidConfiguration("Effort", "invalid effort: " + o.effort));
  }
  if (!o.session_options.resume.empty() && !o.session_options.fork_from.empty()) {
    return base::Unexpected(
        InvalidConfiguration("SessionOptions", "cannot specify both Resume and ForkFrom"));
  }
  return {};
}

Option WithModel(std::string model) {
  // The capture is const in a non-mutable lambda, so it is copied and the same Option can be
  // applied again.
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithEffort(EffortLevel effort) {
  return [effort = std::move(effort)](Options& o) { o.effort = effort; };
}
Option WithPermissionMode(PermissionMode mode) {
  return [mode = std::move(mode)](Options& o) { o.permission_mode = mode; };
}
Option WithCwd(std::string cwd) {
  return [cwd = std::move(cwd)](Options& o) { o.cwd = cwd; };
}
Option WithCLIPath(std::string path) {
  return [path = std::move(path)](Options& o) { o.cli_path = path; };
}
Option WithEnv(std::map<std::string, std::string> env) {
  return [env = std::move(env)](Options& o) {
    // A name already present takes the new value: {A=1, B=2} followed by {B=3, C=4} gives A=1,
    // B=3, C=4.
    for (const auto& [k, v] : env) o.env[k] = v;
  };
}
Option WithExtraArgs(std::map<std::string, std::optional<std::string>> args) {
  return [args = std::move(args)](Options& o) { o.extra_args = args; };
}
Option WithVerbose(bool verbose) {
  return [verbose](Options& o) { o.verbose = verbose; };
}
Option WithIncludePartialMessages(bool include) {
  return [include](Options& o) { o.include_partial_messages = include; };
}
Option WithAgentProgressSummaries(bool on) {
  // Storing false is not the same as leaving the optional empty.
  return [on](Options& o) { o.agent_progress_summaries = on; };
}
Option WithForwardSubagentText(bool on) {
  return [on](Options& o) { o.forward_subagent_text = on; };
}
Option WithCanUseTool(CanUseToolFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.can_use_tool = fn; };
}
Option WithResume(std::string session_id) {
  // An empty id cancels an earlier resume, because ValidateOptions reads an empty string as not
  // set.
  return [id = std::move(session_id)](Options& o) { o.session_options.resume = id; };
}
Option WithForkSession(std::string session_id) {
  return [id = std::move(session_id)](Options& o) { o.session_options.fork_from = id; };
}
Option WithResumeSessionAt(std::string message_uuid) {
  return [id = std::move(message_uuid)](Options& o) { o.session_options.resume_session_at = id; };
}

}  // namespace velnor::claudeagent
