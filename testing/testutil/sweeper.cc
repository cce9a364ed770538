#include "testing/testutil/sweeper.h"

#include <unistd.h>

#include <atomic>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/time.h"

namespace velnor::testutil {
namespace {

constexpr std::string_view kMarkVar = "VELNOR_TEST_SWEEP_MARK";

// Waits until its standard input ends (the test closed it, or the test process is gone and
// the kernel closed it), then ends the marked processes: SIGTERM, the grace time, SIGKILL to
// those left, again while new ones appear. Zombies have an empty environment and never match.
constexpr std::string_view kWatchdog = R"PY(
import os, signal, sys, time
entry = ("\0" + sys.argv[1] + "\0").encode()
grace = float(sys.argv[2])
sys.stdin.buffer.read()
me = os.getpid()
def marked():
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == me:
            continue
        try:
            with open("/proc/" + d + "/environ", "rb") as f:
                env = b"\0" + f.read()
        except OSError:
            continue
        if not env.endswith(b"\0"):
            env += b"\0"
        if entry in env:
            out.append(int(d))
    return out
def signal_all(sig):
    for pid in marked():
        try:
            os.kill(pid, sig)
        except OSError:
            pass
signal_all(signal.SIGTERM)
deadline = time.monotonic() + grace
while marked() and time.monotonic() < deadline:
    time.sleep(0.05)
for _ in range(50):
    if not marked():
        break
    signal_all(signal.SIGKILL)
    time.sleep(0.05)
)PY";

}  // namespace

std::vector<pid_t> ProcessesWithEnvEntry(const std::string& entry) {
  std::vector<pid_t> out;
  const std::string needle = std::string(1, '\0') + entry + '\0';
  auto dirs = base::ReadDir("/proc");
  if (!dirs) return out;
  for (const auto& d : *dirs) {
    if (d.name.empty() || d.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = base::ReadFile("/proc/" + d.name + "/environ");
    if (!env || env->empty()) continue;
    std::string hay = std::string(1, '\0') + *env;
    if (hay.back() != '\0') hay += '\0';
    if (hay.find(needle) != std::string::npos) out.push_back(std::stoi(d.name));
  }
  return out;
}

base::Result<std::unique_ptr<ProcessSweeper>> ProcessSweeper::Start(
    std::chrono::milliseconds grace) {
  static std::atomic<uint64_t> next{0};
  auto s = std::unique_ptr<ProcessSweeper>(new ProcessSweeper());
  s->mark_ = std::string(kMarkVar) + "=" + std::to_string(::getpid()) + "-" +
             std::to_string(++next) + "-" + std::to_string(base::Time::Now().UnixNanos());
  platform::ProcessOptions opts{
      .argv = {"python3", "-c", std::string(kWatchdog), s->mark_,
               std::to_string(static_cast<double>(grace.count()) / 1000.0)}};
  // A session of its own: what ends the test's process group leaves the watchdog running.
  opts.new_process_group = true;
  opts.stdin_io = platform::Stdio::Pipe();
  VELNOR_ASSIGN_OR_RETURN(s->watchdog_, platform::Process::Start(std::move(opts)));
  return s;
}

ProcessSweeper::~ProcessSweeper() { Sweep(); }

void ProcessSweeper::Sweep() {
  if (!watchdog_) return;
  (void)watchdog_->Stdin().Close();
  // The grace time and the kill rounds, with room for a slow machine.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  (void)watchdog_->Wait(ctx);
  watchdog_.reset();
}

std::vector<pid_t> ProcessSweeper::Marked() const { return ProcessesWithEnvEntry(mark_); }

}  // namespace velnor::testutil
