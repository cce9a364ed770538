/*
 * Turns a line such as "/goal fix the tests" into a command and carries it out on a Thread.
 * ParseSlashCommand takes the name and arguments from the run input, IsBuiltinSlashCommand looks
 * the name up in a fixed table, and RunSlashStreamed does the work. Depending on the command and
 * on the interfaces the thread's exec implements, the reply is a stream pumped from that exec, a
 * synthetic message with formatted text, or an ordinary run with a prompt. The parser does not
 * consult the table, so a parsed command need not be a built-in one.
 */
#include "lib/codex/internal/slash.h"

#include <algorithm>
#include <ctime>

#include <boost/json/value.hpp>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/common.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

constexpr std::string_view kInitPrompt = R"(
Generate a file named AGENTS.md that serves as a contributor guide for this repository.
Your goal is to produce a clear, concise, and well-structured document with descriptive headings and actionable explanations for each section.
Follow the outline below, but adapt as needed — add sections if relevant, and omit those that do not apply to this project.

Document Requirements

- Title the document "Repository Guidelines".
- Use Markdown headings (#, ##, etc.) for structure.
- Keep the document concise. 200-400 words is optimal.
- Keep explanations short, direct, and specific to this repository.
- Provide examples where helpful (commands, directory paths, naming patterns).
- Maintain a professional, instructional tone.

Recommended Sections

Project Structure & Module Organization

- Outline the project structure, including where the source code, tests, and assets are located.

Build, Test, and Development Commands

- List key commands for building, testing, and running locally (e.g., npm test, make build).
- Briefly explain what each command does.

Coding Style & Naming Conventions

- Specify indentation rules, language-specific style preferences, and naming patterns.
- Include any formatting or linting tools used.

Testing Guidelines

- Identify testing frameworks and coverage requirements.
- State test naming conventions and how to run tests.

Commit & Pull Request Guidelines

- Summarize commit message conventions found in the project's Git history.
- Outline pull request requirements (descriptions, linked issues, screenshots, etc.).

(Optional) Add other sections if relevant, such as Security & Configuration Tips, Architecture Overview, or Agent-Specific Instructions.
)";

// Raises the first letter of each word, where only a space starts a new word and only a to z are
// changed. "weekly" becomes "Weekly", and "5h" stays as it is because the digit already counts as
// the start.
std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    if (c == ' ') {
      start = true;
    } else {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = false;
    }
  }
  return out;
}

std::string FormatWindow(const types::RateLimitWindow& w, std::string_view default_name,
                         const std::string& label, bool shown) {
  // The window's own duration decides its name; the default is used only when the server sent
  // none.
  const std::string name = w.window_duration_mins ? GetLimitsDuration(*w.window_duration_mins)
                                                  : std::string(default_name);
  std::string title = TitleCase(name) + " limit";
  // Under a label, a short window gets it as a prefix, such as "Foo 5h limit", while the three
  // long ones stay bare. These strings must match what TitleCase makes of the names from
  // GetLimitsDuration.
  if (shown && title != "Weekly limit" && title != "Monthly limit" && title != "Annual limit") {
    title = label + " " + title;
  }
  // The server reports the used share and the line shows what is left: 30 used gives 70% left, and
  // 120 used gives 0% instead of -20%.
  const int64_t left = std::clamp<int64_t>(100 - int64_t{w.used_percent}, 0, 100);
  std::string line = base::Sprintf("  %s: %d%% left", title, left);
  if (w.resets_at) line += base::Sprintf(" (resets at %s)", FormatResetTime(*w.resets_at));
  return line;
}

// The first fact that applies wins: unlimited, then a non-blank balance, then the mere existence
// of credits. An empty result means there is nothing to show, and the caller leaves the line out.
std::string FormatCreditsLine(const types::CreditsSnapshot& c, bool shown) {
  const std::string prefix = shown ? "  Credits" : "Credits";
  if (c.unlimited) return prefix + ": Unlimited";
  const std::string balance = base::Trimmed(c.balance.value_or(""));
  if (!balance.empty()) return prefix + ": " + balance;
  if (c.has_credits) return prefix + ": Available";
  return {};
}

base::Result<types::StreamedTurn> Synthetic(Thread& t, const base::Context& ctx,
                                            std::string_view text) {
  return t.SyntheticMessageStream(ctx, text);
}

// An exec that implements GoalSetExec runs the goal itself and its events are streamed. Otherwise
// the goal is set by a plain call and the answer becomes a synthetic message.
base::Result<types::StreamedTurn> SetActiveGoal(Thread& t, const base::Context& ctx,
                                                types::ThreadGoalSetParams params) {
  if (auto* g = dynamic_cast<GoalSetExec*>(t.exec())) {
    return t.Pump(g->RunGoalSet(t.ContextOnlyArgs(ctx), std::move(params)), ctx, {});
  }
  // The thread id is filled in only on this path, and it must be there before params is turned
  // into JSON.
  VELNOR_ASSIGN_OR_RETURN(params.thread_id, t.EnsureAppServerThread(ctx));
  bj::value p = types::ToJson(params);
  types::ThreadGoalSetResponse resp;
  VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "thread/goal/set", &p, DecodeInto(&resp)));
  return Synthetic(t, ctx, FormatGoalUpdatedMessage(&resp.goal));
}

base::Result<types::StreamedTurn> RunGoal(Thread& t, const base::Context& ctx,
                                          const std::string& args) {
  // Only the whole argument counts as a keyword, in any case: "Pause" pauses, but "pause the
  // build" becomes a new objective. The objective itself is taken from args, so its capitals
  // survive.
  const std::string keyword = base::ToLower(args);
  if (args.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::string id, t.EnsureAppServerThread(ctx));
    bj::value p = bj::object{{"threadId", id}};
    types::ThreadGoalGetResponse resp;
    VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "thread/goal/get", &p, DecodeInto(&resp)));
    if (!resp.goal) return Synthetic(t, ctx, "No active goal.");
    return Synthetic(t, ctx, FormatGoalUpdatedMessage(&*resp.goal));
  }
  if (keyword == "clear") {
    VELNOR_ASSIGN_OR_RETURN(std::string id, t.EnsureAppServerThread(ctx));
    bj::value p = bj::object{{"threadId", id}};
    types::ThreadGoalClearResponse resp;
    VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "thread/goal/clear", &p, DecodeInto(&resp)));
    return Synthetic(t, ctx,
                     resp.cleared ? "Cleared the active goal." : "No active goal to clear.");
  }
  if (keyword == "pause") {
    VELNOR_ASSIGN_OR_RETURN(std::string id, t.EnsureAppServerThread(ctx));
    bj::value p = types::ToJson(types::ThreadGoalSetParams{.thread_id = id, .status = "paused"});
    types::ThreadGoalSetResponse resp;
    VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "thread/goal/set", &p, DecodeInto(&resp)));
    return Synthetic(t, ctx, FormatGoalUpdatedMessage(&resp.goal));
  }
  // Resuming sends a status without an objective and goes through SetActiveGoal, so it can start a
  // stream just as a new goal does; pausing above is a plain call.
  if (keyword == "resume") {
    return SetActiveGoal(t, ctx, types::ThreadGoalSetParams{.status = "active"});
  }
  if (keyword == "edit") {
    return Synthetic(t, ctx, "Use /goal <objective> to replace the current goal.");
  }
  return SetActiveGoal(t, ctx, types::ThreadGoalSetParams{.objective = args, .status = "active"});
}

}  // namespace

const std::vector<types::SlashCommandInfo>& BuiltinSlashCommands() {
  // Built once on first use and kept for the life of the process, so callers may hold the
  // reference.
  static const std::vector<types::SlashCommandInfo> kCommands = {
      {"status", "Show account and rate limit status.", ""},
      {"compact", "Compact the current thread context.", ""},
      {"shell", "Run a shell command in the current thread.", "<command>"},
      {"goal", "Show, set, pause, resume, or clear the active thread goal.",
       "[objective|pause|resume|clear]"},
      {"review", "Review current changes or run a custom review.", "[instructions]"},
      {"review-branch", "Review changes against a base branch.", "<branch>"},
      {"review-commit", "Review a specific commit.", "<sha>"},
      {"init", "Generate an AGENTS.md contributor guide.", ""},
  };
  return kCommands;
}

bool IsBuiltinSlashCommand(std::string_view name) {
  for (const auto& c : BuiltinSlashCommands()) {
    if (c.name == name) return true;
  }
  return false;
}

// The raw string starts and ends with a newline, which the trim removes. The view points into
// static storage and stays valid.
std::string_view InitGuidePrompt() { return base::TrimSpace(kInitPrompt); }

// Only the first line is read, and later lines are ignored. "/goal  fix tests" gives name "goal"
// and args "fix tests"; the name keeps its case and isn't checked against the table.
std::optional<SlashCommand> ParseSlashCommandLine(std::string_view text) {
  // Without a newline, find returns npos and substr takes the whole text.
  const size_t nl = text.find('\n');
  const std::string_view line = base::TrimSpace(text.substr(0, nl));
  if (line.size() < 2 || line[0] != '/') return std::nullopt;
  const std::string_view rest = line.substr(1);
  const size_t sep = rest.find_first_of(" \t");
  SlashCommand cmd;
  if (sep == std::string_view::npos) {
    cmd.name = std::string(rest);
  } else {
    cmd.name = std::string(rest.substr(0, sep));
    cmd.args = base::Trimmed(rest.substr(sep + 1));
  }
  // A blank right after the slash, as in "/ goal", leaves the name empty, so the line is not a
  // command.
  if (cmd.name.empty()) return std::nullopt;
  return cmd;
}

std::optional<SlashCommand> ParseSlashCommand(const RunInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return ParseSlashCommandLine(*s);
  if (const auto* list = std::get_if<std::vector<types::UserInput>>(&input)) {
    // A list counts only when it is a single text entry; text sent along with other inputs is
    // never read as a command.
    if (list->size() == 1 && (*list)[0].type == "text")
      return ParseSlashCommandLine((*list)[0].text);
  }
  return std::nullopt;
}

// Expects one of the three review names; another name returns the target with its defaults and no
// error. Only plain "review" accepts empty arguments, which then mean the uncommitted changes.
base::Result<types::ReviewTarget> BuildReviewTarget(std::string_view name,
                                                    std::string_view args_in) {
  const std::string args = base::Trimmed(args_in);
  types::ReviewTarget t;
  if (name == "review") {
    if (args.empty()) {
      t.type = "uncommittedChanges";
    } else {
      t.type = "custom";
      t.instructions = args;
    }
  } else if (name == "review-branch") {
    if (args.empty())
      return base::Unexpected(base::NewError("/review-branch requires a branch name"));
    t.type = "baseBranch";
    t.branch = args;
  } else if (name == "review-commit") {
    if (args.empty())
      return base::Unexpected(base::NewError("/review-commit requires a commit sha"));
    t.type = "commit";
    t.sha = args;
  }
  return t;
}

base::Result<types::StreamedTurn> RunSlashStreamed(Thread& t, const SlashCommand& cmd,
                                                   const RunOptions& opts) {
  const base::Context ctx = opts.turn_context.value_or(base::Background());
  const std::string& name = cmd.name;
  if (name == "status") {
    bj::value p = bj::object{{"refreshToken", false}};
    types::GetAccountResponse account;
    VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "account/read", &p, DecodeInto(&account)));
    types::GetAccountRateLimitsResponse limits;
    VELNOR_RETURN_IF_ERROR(
        t.AppServerRPCTyped(ctx, "account/rateLimits/read", nullptr, DecodeInto(&limits)));
    return Synthetic(t, ctx, FormatStatusMessage(account, limits));
  }
  // As with goals, an exec that can compact by itself has its events streamed; otherwise the call
  // only starts the compaction, and the message says no more than that.
  if (name == "compact") {
    if (auto* c = dynamic_cast<CompactExec*>(t.exec())) {
      return t.Pump(c->RunCompact(t.ContextOnlyArgs(ctx)), ctx, {});
    }
    VELNOR_ASSIGN_OR_RETURN(std::string id, t.EnsureAppServerThread(ctx));
    bj::value p = bj::object{{"threadId", id}};
    VELNOR_RETURN_IF_ERROR(t.AppServerRPCTyped(ctx, "thread/compact/start", &p, {}));
    return Synthetic(t, ctx, "Started context compaction for this thread.");
  }
  if (name == "shell") {
    if (cmd.args.empty()) return base::Unexpected(base::NewError("/shell requires a command"));
    auto* s = dynamic_cast<ShellCommandExec*>(t.exec());
    if (s == nullptr)
      return base::Unexpected(base::NewError("/shell requires app-server transport"));
    return t.Pump(s->RunShellCommand(t.ContextOnlyArgs(ctx), cmd.args), ctx, {});
  }
  if (name == "goal") return RunGoal(t, ctx, cmd.args);
  if (name == "review" || name == "review-branch" || name == "review-commit") {
    // The transport is checked before the arguments, so "/review-branch" without a branch on
    // another transport reports the transport.
    auto* r = dynamic_cast<ReviewExec*>(t.exec());
    if (r == nullptr) {
      return base::Unexpected(base::Errorf("/%s requires app-server transport", name));
    }
    VELNOR_ASSIGN_OR_RETURN(types::ReviewTarget target, BuildReviewTarget(name, cmd.args));
    types::ReviewStartParams params{.thread_id = "", .target = target, .delivery = std::nullopt};
    return t.Pump(r->RunReview(t.ContextOnlyArgs(ctx), std::move(params)), ctx, {});
  }
  if (name == "init") {
    const std::string cwd = base::Trimmed(t.thread_options().working_directory);
    // Without a working directory there is no place to look, so the check is skipped and the
    // prompt is run.
    if (!cwd.empty() && base::Stat(base::paths::Join({cwd, "AGENTS.md"}))) {
      return Synthetic(t, ctx,
                       "AGENTS.md already exists here. Skipping /init to avoid overwriting it.");
    }
    return t.RunStreamedInternal(std::string(InitGuidePrompt()), opts);
  }
  return t.RunStreamedInternal(std::string("/") + name, opts);
}

// ---- texts ----

std::string GetLimitsDuration(int64_t minutes) {
  const int64_t m = std::max<int64_t>(minutes, 0);
  // Up to three missing minutes are forgiven when rounding down to hours: 297 gives "5h" and 296
  // gives "4h". Anything under an hour shows as "1h". The later bounds are a day, 7 days and 30
  // days in minutes, each with the same three to spare.
  if (m <= 1443) return base::Sprintf("%dh", std::max<int64_t>((m + 3) / 60, 1));
  if (m <= 10083) return "weekly";
  if (m <= 43203) return "monthly";
  return "annual";
}

// Uses the process's local time zone, which the text does not name.
std::string FormatResetTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::vector<std::string> SelectStatusRateLimitLines(const types::GetAccountRateLimitsResponse& l) {
  // snap points into l, so nothing is copied. The "codex" entry of the map, when there is one, is
  // preferred to the general snapshot.
  const types::RateLimitSnapshot* snap = &l.rate_limits;
  std::string fallback = "default";
  if (auto it = l.rate_limits_by_limit_id.find("codex"); it != l.rate_limits_by_limit_id.end()) {
    snap = &it->second;
    fallback = "codex";
  }
  // The label is the limit's name, else its id, else the fallback. A label equal to "codex" in any
  // case is hidden, so an unnamed general snapshot appears as "- default limit", while an unnamed
  // "codex" entry shows just its windows.
  std::string label = base::Trimmed(snap->limit_name.value_or(""));
  if (label.empty()) label = base::Trimmed(snap->limit_id.value_or(""));
  if (label.empty()) label = fallback;
  const bool shown = !label.empty() && !base::EqualFold(label, "codex");
  std::vector<std::string> lines;
  if (shown) lines.push_back(base::Sprintf("- %s limit", label));
  if (snap->primary) lines.push_back(FormatWindow(*snap->primary, "5h", label, shown));
  if (snap->secondary) lines.push_back(FormatWindow(*snap->secondary, "weekly", label, shown));
  if (snap->credits) {
    std::string c = FormatCreditsLine(*snap->credits, shown);
    if (!c.empty()) lines.push_back(std::move(c));
  }
  // Reached only with a hidden label and nothing to report; it ensures that the result has at
  // least one line.
  if (lines.empty()) lines.push_back("- codex limit");
  return lines;
}

std::string FormatStatusMessage(const types::GetAccountResponse& account,
                                const types::GetAccountRateLimitsResponse& limits) {
  std::vector<std::string> lines;
  if (account.account) {
    std::string l = "Account: " + account.account->type;
    if (!account.account->email.empty()) l += " (" + account.account->email + ")";
    if (!account.account->plan_type.empty()) l += " [" + account.account->plan_type + "]";
    lines.push_back(std::move(l));
  } else {
    lines.push_back("Account: not logged in");
  }
  lines.push_back(base::Sprintf("Requires OpenAI auth: %t", account.requires_openai_auth));
  std::vector<std::string> rl = SelectStatusRateLimitLines(limits);
  if (!rl.empty()) {
    lines.push_back("");
    lines.push_back("Rate limits:");
    lines.insert(lines.end(), rl.begin(), rl.end());
  }
  return base::JoinStrings(lines, "\n");
}

std::string FormatGoalElapsed(int64_t seconds) {
  if (seconds <= 0) return "0s";
  // Each remainder is taken from the full count, so the parts do not overlap. Seconds appear only
  // when there is no larger part: 90061 gives "1d 1h 1m", 3605 gives "1h" and 45 gives "45s".
  const int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60,
                s = seconds % 60;
  std::vector<std::string> parts;
  if (d > 0) parts.push_back(base::Sprintf("%dd", d));
  if (h > 0) parts.push_back(base::Sprintf("%dh", h));
  if (m > 0) parts.push_back(base::Sprintf("%dm", m));
  if (parts.empty()) parts.push_back(base::Sprintf("%ds", s));
  return base::JoinStrings(parts, " ");
}

std::string FormatGoalUpdatedMessage(const types::ThreadGoal* goal) {
  if (goal == nullptr) return "Goal updated.";
  std::vector<std::string> lines = {base::Sprintf("Goal: %s", goal->objective),
                                    base::Sprintf("Status: %s", goal->status)};
  // A missing, zero or negative budget counts as none. With a budget the line appears even at zero
  // use, as in "Tokens: 0 / 5000"; without one it appears only after some use.
  if (goal->token_budget && *goal->token_budget > 0) {
    lines.push_back(base::Sprintf("Tokens: %d / %d", goal->tokens_used, *goal->token_budget));
  } else if (goal->tokens_used > 0) {
    lines.push_back(base::Sprintf("Tokens used: %d", goal->tokens_used));
  }
  if (goal->time_used_seconds > 0) {
    lines.push_back(base::Sprintf("Elapsed: %s", FormatGoalElapsed(goal->time_used_seconds)));
  }
  return base::JoinStrings(lines, "\n");
}

}  // namespace velnor::codex
