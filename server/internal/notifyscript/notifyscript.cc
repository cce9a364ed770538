#include "server/internal/notifyscript/notifyscript.h"

#include <array>
#include <span>

#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"
#include "server/internal/notifyscript/internal/command.h"

namespace velnor::notifyscript {
namespace {

constexpr size_t kSlots = 4;
constexpr auto kDedupWindow = std::chrono::minutes(30);

// The operating system this build runs on, in the names CommandSpecForScript takes.
#ifdef _WIN32
constexpr std::string_view kGOOS = "windows";
#else
constexpr std::string_view kGOOS = "linux";
#endif

// Reads fd into buf until its end or ctx ends.
void Drain(const base::Context& ctx, platform::FileDesc& fd, LimitedBuffer* buf) {
  std::array<char, 8192> chunk;
  while (true) {
    auto n = fd.Read(ctx, std::span<char>(chunk));
    if (!n || *n == 0) return;
    buf->Write(std::string_view(chunk.data(), *n));
  }
}

}  // namespace

CommandSpec CommandSpecForScript(std::string_view goos, std::string_view script) {
  CommandSpec spec{.program = std::string(script)};
  if (goos != "windows") return spec;
  size_t sep = script.find_last_of("/\\");
  size_t dot = script.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    ext = base::ToLowerASCII(script.substr(dot));
  }
  if (ext == ".bat" || ext == ".cmd") {
    return {.program = "cmd.exe", .args = {"/C", std::string(script)}};
  }
  if (ext == ".ps1") {
    return {.program = "powershell.exe",
            .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", std::string(script)}};
  }
  return spec;
}

size_t LimitedBuffer::Write(std::string_view data) {
  if (buf_.size() < kLimit) buf_.append(data.substr(0, kLimit - buf_.size()));
  return data.size();
}

Service::Service(std::string_view script, base::Duration timeout, std::function<base::Time()> now)
    : cfg_{.script = std::string(base::TrimSpace(script)),
           .timeout = timeout > base::Duration::zero() ? timeout : kDefaultTimeout},
      now_(now ? std::move(now) : [] { return base::Time::Now(); }),
      slots_(kSlots) {}

Service::~Service() {
  // Notifications still waiting for a slot go with the service; the runs going end at their
  // time limit at the latest, and runs_ waits for them.
  std::lock_guard lock(queue_mu_);
  closed_ = true;
  queue_.clear();
}

std::unique_ptr<Service> NewService(std::string_view script, base::Duration timeout) {
  return std::make_unique<Service>(script, timeout);
}

bool Service::ShouldSend(std::string_view event_id) {
  std::string_view id = base::TrimSpace(event_id);
  if (id.empty()) return true;
  std::lock_guard lock(recent_mu_);
  base::Time now = now_();
  std::erase_if(recent_, [&](const auto& e) { return now.Sub(e.second) > kDedupWindow; });
  if (recent_.contains(id)) return false;
  recent_.emplace(std::string(id), now);
  return true;
}

void Service::NotifyPayload(const base::Context& ctx, const notify::Payload& payload) {
  if (!Enabled()) return;
  if (!ShouldSend(notify::EventID(payload))) return;
  // Queued, not a thread each: while the script hangs, notifications wait here, and only the
  // runs that can have a slot hold a thread.
  std::lock_guard lock(queue_mu_);
  if (closed_) return;
  queue_.push_back({ctx, payload});
  if (workers_ >= kSlots) return;
  ++workers_;
  runs_.Go([this] { RunQueued(); });
}

void Service::RunQueued() {
  for (;;) {
    Queued next;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        --workers_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto st = Send(next.ctx, next.payload); !st) {
      base::Logf("[notify-script] send.error type=%s tag=%s err=%v", next.payload.type,
                 next.payload.tag, st.error());
    }
  }
}

base::Status Service::Send(const base::Context& ctx, const notify::Payload& payload) {
  const std::string input = notify::Encode(payload);
  VELNOR_RETURN_IF_ERROR(slots_.Send(ctx, 0));
  struct SlotRelease {
    base::Chan<int>& slots;
    ~SlotRelease() { (void)slots.TryRecv(); }
  } release{slots_};

  auto [run_ctx, cancel] = base::WithTimeout(ctx, cfg_.timeout);
  CommandSpec spec = CommandSpecForScript(kGOOS, cfg_.script);
  platform::ProcessOptions opts;
  opts.path = spec.program;
  opts.argv = {spec.program};
  opts.argv.insert(opts.argv.end(), spec.args.begin(), spec.args.end());
  opts.stdin_io = platform::Stdio::Pipe();
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Pipe();
  auto started = platform::Process::Start(std::move(opts));
  if (!started) return base::Unexpected(started.error());
  std::unique_ptr<platform::Process> proc = std::move(*started);
  // The time limit ends the script and everything it started.
  proc->KillTreeWhenDone(run_ctx);

  LimitedBuffer out, err;
  base::Result<platform::ExitStatus> status = base::Unexpected(base::kCanceled);
  // The input and the output are served until they end, or until the script has ended well.
  auto [io_ctx, stop_io] = base::WithCancel(run_ctx);
  {
    std::jthread feed([&, in = std::move(proc->Stdin())]() mutable {
      // A script that does not read its input gets EPIPE here, which is its own business.
      (void)in.WriteAll(io_ctx, input);
      (void)in.Close();
    });
    std::jthread read_err([&] { Drain(io_ctx, proc->Stderr(), &err); });
    std::jthread read_out([&] { Drain(io_ctx, proc->Stdout(), &out); });
    status = proc->Wait(run_ctx);
    if (status && status->Success()) {
      // What a script that ended well left in the background is the user's and keeps running;
      // its output is not waited for (it may hold it open as long as it runs), and the pipes
      // close when the run returns.
      stop_io();
    } else {
      // A failed or timed-out script ends with everything it started, so that nothing it left
      // behind holds its output open and the run's slot with it. The readers then meet the end
      // of the output.
      (void)proc->KillTree();
    }
  }
  if (!status) {
    // The tree is killed; collect the child so that no zombie stays behind.
    auto [reap_ctx, reap_cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    (void)proc->Wait(reap_ctx);
    return base::Unexpected(status.error());
  }
  // Killed at the time limit: the limit is the failure, not the signal.
  if (base::Error e = run_ctx.Err(); e && !status->Success()) return base::Unexpected(e);
  base::Error failure = platform::ExitErr(*status);
  if (!failure) return {};
  std::string message(base::TrimSpace(err.String()));
  if (message.empty()) message = base::TrimSpace(out.String());
  if (message.empty()) return base::Unexpected(failure);
  return base::Unexpected(base::Errorf("%w: %s", failure, message));
}

}  // namespace velnor::notifyscript
