// The prompt a user message becomes: the message with its selection (or the plugin prompt), the
// reply tips and a context line on a session's first message, and in front a hint to read the
// history that a lagging agent has not seen.
#include <algorithm>
#include <string>

#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace internal {

// Ends without a newline: BuildPrompt adds its own blank line before the context line, and a
// trailing newline here would widen that gap.
const char kReplyTips[] =
    "[REPLY_TIPS]\n\n"
    "- Prefer GitHub-flavored Markdown. Fenced `mermaid` diagrams, mathematical formulas, and "
    "Markdown images are supported.\n"
    "- When a useful workspace image exists, embed it with `![alt](path)` and prefer a "
    "workspace-root-relative path.\n"
    "- Never invent file paths or URLs. Use images or diagrams only when they materially improve "
    "the reply.";

namespace {
// Serves twice: as the cap on the first read that the hint asks for, and as the batch size it
// suggests for reading further back.
constexpr int64_t kSwitchReadMaxLines = 20;

// Starts with a full stop because it is joined straight onto the session key or task id, closing
// that sentence: "... task_id=task_1. Use Velnor ...".
constexpr const char kOrchestrationHint[] =
    ". Use Velnor task orchestration only when the user explicitly requests it or clearly "
    "expresses intent to use it. General requests to plan, split, or execute work, task "
    "complexity, and the presence of this context do not imply that intent. Only when that intent "
    "is clear, read velnor -orchestration; create a task group with this parent session_key, then "
    "create ordinary template tasks in that group.\n";
}  // namespace

// Without a selection the result is just the trimmed message. A selection that is present but
// empty still adds the [USER_SELECTION] marker, with no lines under it.
std::string BuildUserPrompt(std::string_view content, const ClientContext& cc) {
  std::string prompt(base::TrimSpace(content));
  if (!cc.selection) return prompt;
  const Selection& sel = *cc.selection;
  std::vector<std::string> lines = {prompt, "[USER_SELECTION]"};
  if (!sel.file_path.empty()) lines.push_back("file: " + sel.file_path);
  // One positive bound is enough to print both, so a start of 5 with the end left at 0 gives "line
  // range: 5-0".
  if (sel.start_line > 0 || sel.end_line > 0) {
    lines.push_back(base::Sprintf("line range: %d-%d", sel.start_line, sel.end_line));
  }
  // Trimming only decides whether there is any text. The selection itself goes in untrimmed, which
  // keeps the indentation of selected code.
  if (!base::TrimSpace(sel.text).empty()) lines.push_back("selected text: " + sel.text);
  return base::JoinStrings(lines, "\n");
}

std::string AppendReplyTips(std::string_view prompt) {
  return std::string(base::TrimSpace(prompt)) + "\n\n" + kReplyTips;
}

// The number of exchanges the agent has not seen, held between 0 and the cap. With 35 exchanges, a
// sequence of 33 gives 2, 10 gives 20 (25 capped), and 40 gives 0 instead of -5.
int64_t CalculateSwitchReadLines(int64_t exchanges, int64_t agent_ctx_seq) {
  return std::clamp<int64_t>(exchanges - agent_ctx_seq, 0, kSwitchReadMaxLines);
}

// Chooses the form of the log path that an agent started in the runtime root can open. Each step
// that cannot be worked out falls back to the manager's own path, and without a manager the result
// is empty.
std::string SwitchReadHintPath(const session::Manager* m, std::string_view session_key,
                               std::string_view runtime_root_path) {
  if (m == nullptr) return "";
  std::string rel = m->ExchangeLogPath(session_key);
  std::string runtime(base::TrimSpace(runtime_root_path));
  if (rel.empty() || runtime.empty()) return rel;
  std::string abs = m->ExchangeLogAbsolutePath(session_key);
  if (base::TrimSpace(abs).empty()) return rel;
  // Home metadata is kept apart from the project, so the absolute path is given instead of a climb
  // out of the runtime root.
  if (base::TrimSpace(m->Root().meta_location) == "home") return base::paths::ToSlash(abs);
  // From the runtime root /work/proj/.worktree/task-1, a log under /work/proj/.velnor becomes
  // ../../.velnor/..., which resolves from the worktree.
  auto r = base::paths::Rel(runtime, abs);
  if (r && !base::TrimSpace(*r).empty()) return base::paths::ToSlash(*r);
  return rel;
}

// The text ends with a blank line so that the prompt can be joined on directly. The first number
// is the count for this read, the second the fixed batch size.
std::string BuildSwitchReadHint(std::string_view path, int64_t lines) {
  return base::Sprintf(
      "This session was migrated from elsewhere. Your context may lag behind this session;\n"
      "Before replying, read the last %d lines from %s to recover context.\n"
      "If you still need more context, decide and read older history yourself.\n"
      "When continuing to read, keep each backward batch to about %d lines.\n\n"
      "Execution order: read history first, then compose the final answer.\n"
      "Note: do not send any natural-language response before finishing the required history "
      "reads. Start reading immediately via tools/commands.\n"
      "Only if reading fails, output a brief error and stop.\n\n",
      lines, std::string(path), kSwitchReadMaxLines);
}

// Home metadata with an empty directory falls through to the relative default, so the result is
// not empty.
std::string PluginDir(const fs::RootInfo& root) {
  if (root.EffectiveMetaLocation() == "home") {
    std::string meta = root.MetaDir();
    if (!meta.empty()) return base::paths::Join({meta, "plugins"});
  }
  return ".velnor/plugins";
}

namespace {

// Leaves the prompt untouched when the session, manager or agent name is lacking, or when the
// agent is already up to date.
std::string prependSwitchHint(std::string prompt, const BuildPromptInput& in) {
  if (in.session == nullptr || in.manager == nullptr) return prompt;
  std::string agent(base::TrimSpace(in.agent));
  if (agent.empty()) return prompt;
  int64_t seq = 0;
  // A sequence given by the caller wins over the one stored in the session, even when it is 0.
  // With neither, seq stays 0 and the whole history counts as unseen: 7 exchanges ask for 7 lines.
  if (in.agent_ctx_seq) {
    seq = *in.agent_ctx_seq;
  } else if (auto it = in.session->agent_ctx_seq.find(agent);
             it != in.session->agent_ctx_seq.end()) {
    seq = it->second;
  }
  int64_t lines = CalculateSwitchReadLines(static_cast<int64_t>(in.session->exchanges.size()), seq);
  if (lines <= 0) return prompt;
  return BuildSwitchReadHint(SwitchReadHintPath(in.manager, in.session->key, in.runtime_root_path),
                             lines) +
         prompt;
}

}  // namespace
}  // namespace internal

// Builds from the inside out: body, then context line, then the history hint in front. The hint
// must come last, since it has to precede even the [SYSTEM_PROMPT] marker of a plugin prompt.
std::string Service::BuildPrompt(const BuildPromptInput& in) const {
  std::string body;
  // A non-blank catalog switches to the plugin prompts, which take the raw content. The selection
  // and the reply tips are left out on this branch.
  if (!base::TrimSpace(in.client_ctx.plugin_catalog).empty()) {
    fs::RootInfo root = in.manager != nullptr ? in.manager->Root() : fs::RootInfo{};
    std::string dir = internal::PluginDir(root);
    body = in.first_message
               ? internal::BuildPluginPromptInitial(in.client_ctx.plugin_catalog, in.content, dir)
               : internal::BuildPluginPromptFollowup(in.content, dir);
  } else {
    body = internal::BuildUserPrompt(in.content, in.client_ctx);
    if (in.first_message && in.append_reply_tips) body = internal::AppendReplyTips(body);
  }
  // Applies to both kinds of body. Later messages skip it, as the first one has already given the
  // agent these ids.
  if (in.first_message && in.session != nullptr && in.manager != nullptr) {
    body += base::Sprintf("\n\nVelnor context: root_id=%s session_key=%s", in.manager->Root().id,
                          in.session->key);
    if (!in.session->task_id.empty()) body += " task_id=" + in.session->task_id;
    body += internal::kOrchestrationHint;
  }
  return internal::prependSwitchHint(std::move(body), in);
}

}  // namespace velnor::usecase
