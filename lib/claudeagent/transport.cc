/*
 * Turns an Options value into a command line and an environment, runs the CLI as a child process
 * and exchanges JSON lines with it over pipes. Connect starts the child through the runner, then
 * gives its input to the writer, keeps its output for ReadMessages and leaves its error output to
 * a drain thread. Write and EndInput go through that one writer, while ReadMessages reads on the
 * caller's thread. Close stops the writer, waits for the child, kills what is left, and only then
 * cancels read_ctx_, which wakes both readers, and closes the pipes.
 */
#include "lib/claudeagent/internal/subprocess_transport.h"

#include <boost/json.hpp>

#include <chrono>

#include "lib/base/chan.h"
#include "lib/base/files.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/errors.h"
#include "lib/platform/lookpath.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
namespace json = base::json;

constexpr size_t kStdoutInitialBuffer = 64 * 1024;
// A longer line makes the reader fail, and that error ends ReadMessages; it does not skip to the
// next line.
constexpr size_t kStdoutMaxLine = 10 * 1024 * 1024;
constexpr size_t kStderrMaxLine = 64 * 1024;
// Close uses this twice, for the voluntary exit and again after a kill, so its timed waits add up
// to at most 5 + 5 + 2 = 12 seconds.
constexpr std::chrono::seconds kExitWait{5};
constexpr std::chrono::seconds kDrainWait{2};

std::string Decimal(int64_t n) { return std::to_string(n); }

// The object the command line carries for one MCP server: its type, time-out and flag, and
// the members of its kind of transport.
struct McpServerArg {
  std::string type;
  std::optional<int64_t> timeout;
  std::optional<bool> always_load;
  // Optional so that an empty value can be told from an unused one: an http server without a URL
  // still prints "url":"", a stdio server prints no url at all.
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::vector<MCPServerToolPolicy> tools;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> address;
};
// The type is written in any case, unset optionals vanish, and empty maps and lists are left out.
template <class V>
void Describe(V& v, McpServerArg& r) {
  v.Field("type", r.type);
  v.IfPresent("timeout", r.timeout);
  v.IfPresent("alwaysLoad", r.always_load);
  v.IfPresent("url", r.url);
  v.OmitEmpty("headers", r.headers);
  v.OmitEmpty("tools", r.tools);
  v.IfPresent("command", r.command);
  v.OmitEmpty("args", r.args);
  v.OmitEmpty("env", r.env);
  v.IfPresent("address", r.address);
}

// Copies only the members that belong to the server's type, so a command set on an http server is
// dropped. An empty type counts as stdio; an unrecognised one carries just type, time-out and
// flag.
McpServerArg ServerArg(const MCPServerConfig& c) {
  McpServerArg a{.type = c.type.empty() ? "stdio" : c.type,
                 .timeout = c.timeout,
                 .always_load = c.always_load};
  if (a.type == "sse" || a.type == "http") {
    a.url = c.url;
    a.headers = c.headers;
    a.tools = c.tools;
  } else if (a.type == "stdio") {
    a.command = c.command;
    a.args = c.args;
    a.env = c.env;
  } else if (a.type == "socket") {
    a.address = c.address;
  }
  return a;
}

// The "--mcp-config" document of one server, written as a map (keys ascending).
struct McpConfigArg {
  std::map<std::string, McpServerArg> mcp_servers;
};
template <class V>
void Describe(V& v, McpConfigArg& r) {
  v.Field("mcpServers", r.mcp_servers);
}

// "enabled" with a budget of 500 gives "--max-thinking-tokens 500"; without a budget it gives the
// same arguments as "adaptive".
void AppendThinking(const ThinkingConfig& t, std::vector<std::string>& args) {
  if (t.type == "enabled") {
    if (t.budget_tokens) {
      args.insert(args.end(), {"--max-thinking-tokens", Decimal(*t.budget_tokens)});
    } else {
      args.insert(args.end(), {"--thinking", "adaptive"});
    }
  } else if (t.type == "adaptive") {
    args.insert(args.end(), {"--thinking", "adaptive"});
  } else if (t.type == "disabled") {
    args.insert(args.end(), {"--thinking", "disabled"});
  }
  // Tested against "disabled" rather than the known types, so an unknown type adds no thinking
  // flag but still passes its display.
  if (t.type != "disabled" && !t.display.empty()) {
    args.insert(args.end(), {"--thinking-display", t.display});
  }
}

}  // namespace

// ---- command line and environment ----

base::Result<std::string> DiscoverCLIPath(const Options& options) {
  // A configured path is returned without a look at the disk; a wrong one shows up later, when
  // Connect starts the process.
  if (!options.cli_path.empty()) return options.cli_path;
  // The bare name is looked up in PATH first, so a program found there wins over the two fixed
  // places.
  for (std::string_view name : {"claude", "/usr/local/bin/claude", "/usr/bin/claude"}) {
    if (auto p = platform::LookPath(name)) return *p;
  }
  return base::Unexpected(CLINotFound());
}

// Each flag and each value is an argument of its own, so spaces, quotes and newlines need no
// escaping. The order is fixed and the tests compare it exactly. The one failure comes from
// encoding an MCP server.
base::Result<std::vector<std::string>> BuildCommandArgs(const Options& o) {
  std::vector<std::string> args = {"--output-format", "stream-json", "--verbose", "--input-format",
                                   "stream-json"};
  auto add = [&](std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  if (!o.model.empty()) add({"--model", o.model});
  if (!o.main_agent.empty()) add({"--agent", o.main_agent});
  if (!o.effort.empty()) add({"--effort", o.effort});
  if (!o.system_prompt.empty()) add({"--system-prompt", o.system_prompt});
  if (!o.permission_mode.empty()) add({"--permission-mode", o.permission_mode});
  // A present thinking setting hides max_thinking_tokens altogether. Without it, a token count of
  // 0 means disabled rather than a budget of zero.
  if (o.thinking) {
    AppendThinking(*o.thinking, args);
  } else if (o.max_thinking_tokens) {
    if (*o.max_thinking_tokens != 0) {
      add({"--max-thinking-tokens", Decimal(*o.max_thinking_tokens)});
    } else {
      add({"--thinking", "disabled"});
    }
  }
  if (o.task_budget) add({"--task-budget", Decimal(o.task_budget->total)});
  if (o.allow_dangerously_skip_permissions) add({"--dangerously-skip-permissions"});
  // Only the presence of the callback matters here; nothing in this function calls it.
  if (o.can_use_tool) add({"--permission-prompt-tool", "stdio"});
  if (o.skills_config.enable_skills && !o.skills_config.setting_sources.empty()) {
    add({"--setting-sources", base::JoinStrings(o.skills_config.setting_sources, ",")});
  }
  if (!o.settings_path.empty()) {
    add({"--settings", o.settings_path});
  } else if (o.settings) {
    add({"--settings", base::json::Write(ToJson(*o.settings))});
  }
  if (o.managed_settings)
    add({"--managed-settings", base::json::Write(ToJson(*o.managed_settings))});
  // Each server gets its own flag and document. Sorted keys make the text independent of the field
  // order in Describe: a stdio server prints command, timeout, type.
  for (const auto& [name, config] : o.mcp_servers) {
    const McpConfigArg doc{.mcp_servers = {{name, ServerArg(config)}}};
    VELNOR_ASSIGN_OR_RETURN(std::string text, json::EncodeText(doc, {.sort_keys = true}));
    add({"--mcp-config", text});
  }
  if (o.strict_mcp_config) add({"--strict-mcp-config"});
  if (o.no_session_persistence) add({"--no-session-persistence"});
  const SessionOptions& s = o.session_options;
  if (!s.resume.empty()) add({"--resume", s.resume});
  // Forking from "X" is spelled as a resume of X plus the fork flag.
  if (!s.fork_from.empty()) add({"--resume", s.fork_from, "--fork-session"});
  if (s.fork_session) add({"--fork-session"});
  if (!s.resume_session_at.empty()) add({"--resume-session-at", s.resume_session_at});
  for (const auto& dir : o.additional_directories) add({"--add-dir", dir});
  if (o.include_partial_messages) add({"--include-partial-messages"});
  if (!o.betas.empty()) add({"--betas", base::JoinStrings(o.betas, ",")});
  // A debug file takes the place of the plain flag; the two are not passed together.
  if (!o.debug_file.empty()) {
    add({"--debug-file", o.debug_file});
  } else if (o.debug) {
    add({"--debug"});
  }
  if (o.exclude_dynamic_system_prompt_sections) add({"--exclude-dynamic-system-prompt-sections"});
  if (o.extra_args) {
    // Keys come without their dashes. A missing value gives a bare flag, while an empty string
    // still adds an empty argument.
    for (const auto& [key, value] : *o.extra_args) {
      args.push_back("--" + key);
      if (value) args.push_back(*value);
    }
  }
  return args;
}

// Appends in layers and removes no duplicates: inherited variables, o.env, the two markers, then
// config_dir. Where the last entry for a name counts, o.env overrides what was inherited but not
// the markers, and a set config_dir overrides o.env.
std::vector<std::string> BuildEnvironment(const Options& o) {
  std::vector<std::string> env = platform::Environ();
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  env.push_back("CLAUDE_CODE_ENTRYPOINT=sdk-halvet");
  env.push_back("CLAUDE_AGENT_SDK_VERSION=0.1.0");
  if (!o.config_dir.empty()) env.push_back("CLAUDE_CONFIG_DIR=" + o.config_dir);
  return env;
}

// ---- the runner ----

bool LocalSubprocessRunner::IsAlive() {
  // The pointer is copied under the lock and used outside it, so no call on the process holds mu_,
  // and the copy keeps the object alive meanwhile. Kill and Wait do the same.
  std::shared_ptr<platform::Process> p;
  {
    std::lock_guard lock(mu_);
    p = proc_;
  }
  return p != nullptr && !p->TryWait().has_value();
}

base::Status LocalSubprocessRunner::Kill() {
  std::shared_ptr<platform::Process> p;
  {
    std::lock_guard lock(mu_);
    p = proc_;
  }
  // With nothing started there is nothing to end, which counts as success.
  if (p == nullptr) return {};
  return p->KillTree();
}

// The context is not used, so ending it does not interrupt a start.
base::Result<SubprocessStreams> LocalSubprocessRunner::Start(const base::Context&,
                                                             const std::vector<std::string>& args,
                                                             const std::vector<std::string>& env,
                                                             const std::string& cwd) {
  platform::ProcessOptions po;
  po.path = cli_path_;
  po.argv.push_back(cli_path_);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env = env;
  // Checked up front so that the error names the directory. An empty cwd leaves po.dir unset.
  if (!cwd.empty()) {
    auto info = base::Stat(cwd);
    if (!info) return base::Unexpected(base::Errorf("invalid working directory: %w", info.error()));
    if (!info->is_dir) return base::Unexpected(base::Errorf("cwd is not a directory: %s", cwd));
    po.dir = cwd;
  }
  po.stdin_io = platform::Stdio::Pipe();
  po.stdout_io = platform::Stdio::Pipe();
  po.stderr_io = platform::Stdio::Pipe();
  auto proc = platform::Process::Start(std::move(po));
  if (!proc) return base::Unexpected(base::Errorf("failed to start subprocess: %w", proc.error()));
  // The pipe ends move to the caller; the runner keeps the process only to wait for it, kill it
  // and report its id.
  SubprocessStreams s{std::move((*proc)->Stdin()), std::move((*proc)->Stdout()),
                      std::move((*proc)->Stderr())};
  std::lock_guard lock(mu_);
  proc_ = std::shared_ptr<platform::Process>(std::move(*proc));
  return s;
}

// An error can mean that the wait itself failed, as when ctx ended, or come from the exit status
// through ExitErr. Close has to tell these apart.
base::Status LocalSubprocessRunner::Wait(const base::Context& ctx) {
  std::shared_ptr<platform::Process> p;
  {
    std::lock_guard lock(mu_);
    p = proc_;
  }
  if (p == nullptr) return base::Unexpected(base::NewError("subprocess not started"));
  VELNOR_ASSIGN_OR_RETURN(platform::ExitStatus st, p->Wait(ctx));
  return base::StatusOf(platform::ExitErr(st));
}

int64_t LocalSubprocessRunner::ProcessID() const {
  std::lock_guard lock(mu_);
  return proc_ != nullptr ? static_cast<int64_t>(proc_->Pid()) : 0;
}

// ---- the transport ----

base::Result<std::unique_ptr<SubprocessTransport>> SubprocessTransport::New(
    const Options* options) {
  // The program is located here, not in Connect. The options are kept by pointer and read again in
  // Connect, so they must still be alive then.
  VELNOR_ASSIGN_OR_RETURN(std::string path, DiscoverCLIPath(*options));
  return std::make_unique<SubprocessTransport>(std::make_unique<LocalSubprocessRunner>(path),
                                               options);
}

SubprocessTransport::SubprocessTransport(std::unique_ptr<SubprocessRunner> runner,
                                         const Options* options)
    : runner_(std::move(runner)),
      options_(options),
      stdout_lines_({.initial_buffer = kStdoutInitialBuffer, .max_line = kStdoutMaxLine}) {
  // Derived from the background context, so the readers outlive the context given to Connect and
  // stop when Close cancels them.
  std::tie(read_ctx_, read_cancel_) = base::WithCancel(base::Background());
}

SubprocessTransport::~SubprocessTransport() { (void)Close(); }

void SubprocessTransport::SetStderrLogger(std::function<void(std::string_view)> sink) {
  // The drain thread calls the sink under this same mutex, so once this returns the former sink is
  // no longer running.
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

base::Status SubprocessTransport::Connect(const base::Context& ctx) {
  std::lock_guard lock(connect_mu_);
  // Close sets closed_ before it takes connect_mu_. A Connect that gets past this check therefore
  // finishes first, and the waiting Close then tears down the child it started.
  if (closed_.load()) return base::Unexpected(kErrTransportClosed);
  if (connected_.load()) return {};
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> args, BuildCommandArgs(*options_));
  auto streams = runner_->Start(ctx, args, BuildEnvironment(*options_), options_->cwd);
  if (!streams) return base::Unexpected(SubprocessFailed(streams.error()));
  {
    std::lock_guard out_lock(stdout_mu_);
    stdout_ = std::move(streams->stdout_fd);
  }
  // Set before the drain thread starts, because that thread uses stderr_ without a lock.
  stderr_ = std::move(streams->stderr_fd);
  connected_.store(true);
  writer_.Start(std::move(streams->stdin_fd));
  stderr_drain_ = std::jthread([this] { DrainStderr(); });
  return {};
}

bool SubprocessTransport::IsReady() const { return connected_.load() && !closed_.load(); }

int64_t SubprocessTransport::ProcessID() const { return runner_ ? runner_->ProcessID() : 0; }

base::Status SubprocessTransport::Write(const base::Context& ctx, const bj::value& message) {
  if (closed_.load()) return base::Unexpected(kErrTransportClosed);
  std::string line = base::json::Write(message);
  // JSON text escapes newlines inside strings, so this one is the only line break and marks the
  // end of the message.
  line += '\n';
  return Enqueue(ctx, std::move(line), false);
}

base::Status SubprocessTransport::EndInput() {
  if (closed_.load()) return base::Unexpected(kErrTransportClosed);
  // The background context sets no time limit: the call waits as long as the writer needs.
  return Enqueue(base::Background(), "", true);
}

base::Status SubprocessTransport::Enqueue(const base::Context& ctx, std::string line,
                                          bool end_input) {
  if (!connected_.load()) return base::Unexpected(base::NewError("transport is not connected"));
  return end_input ? writer_.CloseInput(ctx) : writer_.Write(ctx, std::move(line));
}

void SubprocessTransport::DrainStderr() {
  // Closes the channel on every way out of the function. No value is sent; the closing itself
  // wakes the Recv in Close.
  struct Done {
    base::Chan<int>& ch;
    ~Done() { ch.Close(); }
  } done{drain_done_};
  platform::LineReader lines({.initial_buffer = kStderrMaxLine,
                              .max_line = kStderrMaxLine,
                              .long_lines = platform::LongLines::kCut});
  while (true) {
    auto line = lines.Next(read_ctx_, stderr_);
    if (!line) {
      // A cancel from Close is a normal end and is not reported to the sink.
      if (read_ctx_.Done()) return;
      std::lock_guard lock(sink_mu_);
      if (sink_) sink_(base::Sprintf("stderr scanner error: %v\n", line.error()));
      return;
    }
    if (!line->has_value()) return;
    std::string text(**line);
    text += '\n';
    // Taken only around the sink call, so a read that blocks does not hold up SetStderrLogger.
    std::lock_guard lock(sink_mu_);
    if (sink_) sink_(text);
  }
}

void SubprocessTransport::ReadMessages(const base::Context& ctx, const MessageConsumer& consume) {
  // Joins two signals: rctx ends when the caller's context ends or when Close cancels read_ctx_.
  auto [rctx, rcancel] = base::WithCancel(ctx);
  auto on_close = read_ctx_.OnDone([cancel = rcancel] { cancel(); });
  auto read = [&, rctx = rctx](std::span<char> buf) -> base::Result<size_t> {
    // Held for the whole read, which may block. Close needs this mutex to close stdout_, so it
    // must cancel read_ctx_ first.
    std::lock_guard lock(stdout_mu_);
    if (!stdout_.valid()) return size_t{0};
    return stdout_.Read(rctx, buf);
  };
  while (true) {
    if (ctx.Done()) return;
    // The line buffer is a member, so what was read ahead remains for the next run when consume
    // stops this one.
    auto line = stdout_lines_.Next(read);
    if (!line) {
      // An end of the caller's context or a close is a plain stop, not a read failure.
      if (ctx.Done() || read_ctx_.Done()) return;
      (void)consume(nullptr, base::Errorf("scanner error: %w", line.error()));
      return;
    }
    if (!line->has_value()) return;
    if ((*line)->empty()) continue;
    auto msg = ParseMessage(**line);
    if (!msg) {
      // A line that does not parse costs only itself: the consumer gets the error and decides
      // whether to go on.
      if (!consume(nullptr, msg.error())) return;
      continue;
    }
    if (!consume(*msg, base::Error())) return;
  }
}

base::Status SubprocessTransport::Close() {
  // The first caller does the work; later ones return at once, even while the first is still
  // waiting.
  if (closed_.exchange(true)) return {};
  std::lock_guard lock(connect_mu_);
  if (!connected_.load()) return {};
  writer_.Stop();
  base::Status result;
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Background(), kExitWait);
  base::Status waited = runner_->Wait(wait_ctx);
  // Only the wait context's own error means that the child is still running. A bad exit status
  // lands here too, and does not become the result of Close.
  if (waited || !wait_ctx.Done() || !base::Is(waited.error(), wait_ctx.Err())) {
    // The program has ended; what it left running (a helper that detached itself) ends with it.
    (void)runner_->Kill();
  } else {
    if (base::Status killed = runner_->Kill(); !killed) {
      result = killed;
    } else {
      // The first context has already run out, so the wait after the kill needs a fresh one.
      auto [kill_ctx, kill_cancel] = base::WithTimeout(base::Background(), kExitWait);
      base::Status after = runner_->Wait(kill_ctx);
      if (!after && kill_ctx.Done() && base::Is(after.error(), kill_ctx.Err())) {
        result = base::Unexpected(base::NewError("claude CLI did not exit after kill"));
      }
    }
  }
  // The child has ended: what it wrote to its error output before that is still read, for
  // a little while (a descendant may hold the pipe open).
  {
    auto [drain_ctx, drain_cancel] = base::WithTimeout(base::Background(), kDrainWait);
    (void)drain_done_.Recv(drain_ctx);
  }
  // Must come before the lock and the join below: it wakes a reader that holds stdout_mu_ and a
  // drain thread blocked on a pipe that a descendant keeps open.
  read_cancel_();
  {
    std::lock_guard out_lock(stdout_mu_);
    if (stdout_.valid()) (void)stdout_.Close();
  }
  // Joined before stderr_ is closed, since the thread reads it without a lock.
  if (stderr_drain_.joinable()) stderr_drain_.join();
  if (stderr_.valid()) (void)stderr_.Close();
  return result;
}

}  // namespace velnor::claudeagent
