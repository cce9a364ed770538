// The life of an agent process: its start in a process tree, its threads (the waiter and the
// reader of standard error), the failure hints that standard error reports, and its close.
#include <re2/re2.h>

#include <chrono>
#include <utility>

#include "lib/acp/stream.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/platform/lines.h"
#include "server/internal/agent/acp/internal/client.h"
#include "server/internal/agent/acp/internal/process.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kHintValidity = std::chrono::seconds(300);
constexpr size_t kStderrInitialBuffer = 64 * 1024;
constexpr size_t kStderrMaxLine = 1024 * 1024;

// A JSON error report printed over several lines: a line with this key arms the watch...
constexpr std::string_view kHintCodeKey = "\"code\":";

// ...and the next line with a message gives the hint.
const RE2& HintPattern() {
  static const RE2 re(R"re("message"\s*:\s*"([^"]+)")re");
  return re;
}

}  // namespace

Process::Process(std::string agent_name) : agent_name_(std::move(agent_name)) {
  std::tie(threads_ctx_, stop_threads_) = base::WithCancel(base::Background());
}

std::string Process::AgentLabel() const { return agent_name_.empty() ? "unknown" : agent_name_; }

base::Result<ProcessPtr> Process::Start(const base::Context& ctx, ProcessSpec spec) {
  platform::ProcessOptions opts;
  opts.argv.push_back(spec.command);
  opts.argv.insert(opts.argv.end(), spec.args.begin(), spec.args.end());
  opts.dir = spec.cwd;
  // Laid over the server's environment; a later entry of a name replaces the inherited one.
  for (const auto& [name, value] : spec.env) opts.env_overrides.push_back(name + "=" + value);
  opts.stdin_io = platform::Stdio::Pipe();
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Pipe();
  VELNOR_ASSIGN_OR_RETURN(platform::TreeProcess started,
                          platform::StartProcessTree(std::move(opts)));

  ProcessPtr p(new Process(spec.agent_name));
  std::shared_ptr<platform::Process> child = std::move(started.process);
  std::shared_ptr<platform::ProcessTree> tree = std::move(started.tree);
  auto wait_ch = std::make_shared<base::Chan<base::Error>>(1);
  p->child_ = child;
  p->tree_ = tree;
  p->wait_ch_ = wait_ch;
  // The child lives no longer than the context it was started under.
  p->kill_on_done_ = ctx.OnDone([tree] { (void)tree->Kill(); });

  p->stderr_thread_ = std::jthread([raw = p.get(), fd = std::move(child->Stderr())]() mutable {
    raw->ReadStderr(std::move(fd));
  });
  p->waiter_ = std::jthread([child, tree, wait_ch, name = spec.agent_name, ctx = p->threads_ctx_] {
    base::Result<platform::ExitStatus> st = child->Wait(ctx);
    base::Error result = st ? platform::ExitErr(*st) : st.error();
    // Whatever the child started goes with it.
    if (base::Status c = tree->Close(); !c) {
      base::Logf("[agent/acp] process.cleanup_error agent=%s err=%v", name, c.error());
    }
    (void)wait_ch->TrySend(std::move(result));
    wait_ch->Close();
  });

  auto client = std::make_shared<Client>(p.get());
  p->conn_ = std::make_unique<acplib::ClientSideConnection>(
      client, acplib::NewFdWriter(std::move(child->Stdin())),
      acplib::NewFdReader(std::move(child->Stdout())));
  return p;
}

Process::~Process() {
  kill_on_done_.Stop();
  bool running;
  {
    std::shared_lock lock(mu_);
    running = child_ != nullptr;
  }
  if (running) (void)Close();
  stop_threads_();
  if (waiter_.joinable()) waiter_.join();
  if (conn_) conn_->Close();
  if (stderr_thread_.joinable()) stderr_thread_.join();
}

bool Process::ConnectionEnded() const { return conn_ != nullptr && conn_->Done().Done(); }

int64_t Process::ProcessID() const {
  std::shared_lock lock(mu_);
  return child_ ? static_cast<int64_t>(child_->Pid()) : 0;
}

base::Status Process::Close() {
  std::lock_guard close_lock(close_mu_);
  std::shared_ptr<platform::Process> child;
  std::shared_ptr<base::Chan<base::Error>> wait_ch;
  std::shared_ptr<platform::ProcessTree> tree;
  {
    std::shared_lock lock(mu_);
    child = child_;
    wait_ch = wait_ch_;
    tree = tree_;
  }
  if (!child) return {};
  const std::string label = AgentLabel();
  const int pid = static_cast<int>(child->Pid());
  base::Logf("[agent/acp] process.close.begin agent=%s pid=%d", label, pid);
  if (base::Status st = tree->Kill(); !st && !base::Is(st.error(), platform::kErrProcessDone)) {
    base::Logf("[agent/acp] process.close.kill_error agent=%s pid=%d err=%v", label, pid,
               st.error());
    return st;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseWait);
  base::Result<std::optional<base::Error>> got = wait_ch->Recv(ctx);
  if (!got) {
    base::Logf("[agent/acp] process.close.timeout agent=%s pid=%d %s", label, pid,
               platform::ProcessDiagnostic(pid));
    return base::Unexpected(base::NewError("ACP process did not exit after kill"));
  }
  const base::Error exit_err = got->value_or(base::Error());
  VELNOR_RETURN_IF_ERROR(tree->Close());
  {
    std::unique_lock lock(mu_);
    child_.reset();
    wait_ch_.reset();
    tree_.reset();
  }
  // The kill itself makes the child end with a signal: that is no failure.
  if (exit_err && base::As<platform::ExitError>(exit_err) == nullptr &&
      !base::Is(exit_err, base::kCanceled) && !base::Is(exit_err, base::kDeadlineExceeded)) {
    base::Logf("[agent/acp] process.close.wait_error agent=%s pid=%d err=%v", label, pid, exit_err);
    return base::Unexpected(exit_err);
  }
  base::Logf("[agent/acp] process.close.done agent=%s pid=%d", label, pid);
  return {};
}

// ---- standard error ----

void Process::ReadStderr(platform::FileDesc fd) {
  platform::LineReader lines({.initial_buffer = kStderrInitialBuffer,
                              .max_line = kStderrMaxLine,
                              .long_lines = platform::LongLines::kFail});
  // An agent that writes to its error output for ever must not fill the log; every line still
  // reaches the hints.
  base::LogLimiter log("[agent/acp][stderr] agent=" + AgentLabel());
  while (true) {
    base::Result<std::optional<std::string_view>> line = lines.Next(threads_ctx_, fd);
    if (!line) {
      // The end of our own wait is no stream error; anything else is logged once.
      if (threads_ctx_.Done()) return;
      base::Logf("[agent/acp][stderr] agent=%s stream_error=%v", AgentLabel(), line.error());
      break;
    }
    if (!line->has_value()) return;
    std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    log.Logf("[agent/acp][stderr] agent=%s %s", AgentLabel(), text);
    CaptureStderrHint(text);
  }
  // The rest is drained unread, so that the child never blocks on a full pipe.
  char buf[64 * 1024];
  while (true) {
    base::Result<size_t> n = fd.Read(threads_ctx_, buf);
    if (!n || *n == 0) return;
  }
}

void Process::CaptureStderrHint(std::string_view line) {
  std::lock_guard lock(hint_mu_);
  if (line.find(kHintCodeKey) != std::string_view::npos) {
    expect_message_ = true;
    return;
  }
  if (!expect_message_) return;
  std::string message;
  if (!RE2::PartialMatch(line, HintPattern(), &message)) return;
  hint_ = std::string(base::TrimSpace(message));
  hint_at_ = std::chrono::steady_clock::now();
  expect_message_ = false;
  CancelActivePrompt();
}

std::optional<std::string> Process::RecentStderrHint() {
  std::lock_guard lock(hint_mu_);
  if (base::TrimSpace(hint_).empty()) return std::nullopt;
  if (std::chrono::steady_clock::now() - hint_at_ > kHintValidity) return std::nullopt;
  return hint_;
}

void Process::SetActivePrompt(int64_t id, base::CancelFunc cancel) {
  std::lock_guard lock(active_mu_);
  active_id_ = id;
  active_cancel_ = std::move(cancel);
}

void Process::ClearActivePrompt(int64_t id) {
  std::lock_guard lock(active_mu_);
  if (active_id_ != id) return;
  active_id_ = 0;
  active_cancel_.reset();
}

void Process::CancelActivePrompt() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(active_mu_);
    cancel = std::move(active_cancel_);
    active_cancel_.reset();
    active_id_ = 0;
  }
  if (cancel) (*cancel)();
}

base::Error Process::WrapPromptError(const std::string& key, const base::Error& err) {
  if (std::optional<std::string> hint = RecentStderrHint()) {
    base::Logf("[agent/acp] send.error agent=%s session_key=%s err=%v hint=%q", AgentLabel(), key,
               err, *hint);
    return base::NewError(*hint);
  }
  base::Logf("[agent/acp] send.error agent=%s session_key=%s err=%v", AgentLabel(), key, err);
  return err;
}

}  // namespace velnor::agent::acp
