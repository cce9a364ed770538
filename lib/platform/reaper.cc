#include "lib/platform/reaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/platform/internal/children.h"

namespace velnor::platform {
namespace internal {
namespace {

struct Registry {
  std::shared_mutex gate;
  std::mutex mu;  // guards owned and started
  // A count per id: a collected child's id may be given to a new child before the old Process
  // has disowned it.
  std::unordered_map<pid_t, int> owned;
  // Children started so far; the reaper waits on started_cv while this process has none.
  uint64_t started = 0;
  std::condition_variable started_cv;
};

Registry& Reg() {
  static auto* r = new Registry;  // lives for the process: children may end at exit
  return *r;
}

// How long a look at one child waits for it to get its new image when it is caught in the
// middle of an exec, and how often it looks again meanwhile.
constexpr auto kSettleWait = std::chrono::milliseconds(100);
constexpr auto kSettlePoll = std::chrono::milliseconds(1);

// Whether an environment (NUL-separated entries) holds "VAR=tag" exactly.
bool HoldsTag(const std::string& env, std::string_view tag) {
  std::string hay(1, '\0');
  hay += env;
  if (hay.back() != '\0') hay += '\0';
  std::string needle(1, '\0');
  needle += kTreeTagVar;
  needle += '=';
  needle += tag;
  needle += '\0';
  return hay.find(needle) != std::string::npos;
}

// The state letter and fields 26, 50 and 51 of /proc/<pid>/stat, start_code, env_start and
// env_end: where the code and the environment of the process's image begin and end. env_end is
// 0 while the process has no image to read one from: from the moment an exec drops the old
// image until the new one has its environment, and once an ending process has given up its
// memory. An image whose environment is empty has env_start == env_end, and so has a new image
// while the exec is still laying out its environment table (env_start == env_end != 0 for as long
// as the exec is held up there: a busy machine may hold it for milliseconds). The loader sets
// the code's bounds only after that table, so start_code != 0 tells a laid-out image. A kernel
// that does not show the fields leaves known false. Nothing when the process is gone.
struct ImageState {
  char state = '?';
  bool known = false;
  uint64_t start_code = 0;
  uint64_t env_start = 0;
  uint64_t env_end = 0;
};
std::optional<ImageState> ReadImageState(pid_t pid) {
  base::Result<std::string> text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = base::Fields(std::string_view(*text).substr(close + 1));
  if (fields.empty() || fields[0].empty()) return std::nullopt;
  ImageState out;
  out.state = fields[0][0];
  constexpr size_t kStartCode = 26 - 3;  // the fields after the command start with field 3
  constexpr size_t kEnvStart = 50 - 3;
  constexpr size_t kEnvEnd = 51 - 3;
  auto number = [&](size_t i, uint64_t* v) {
    const std::string& f = fields[i];
    return std::from_chars(f.data(), f.data() + f.size(), *v).ec == std::errc();
  };
  if (fields.size() > kEnvEnd) {
    out.known = number(kStartCode, &out.start_code) && number(kEnvStart, &out.env_start) &&
                number(kEnvEnd, &out.env_end);
  }
  return out;
}

enum class TagLook {
  kAbsent,
  kCarried,
  // Not to be told: the child stayed between two images for the whole look, or ended while it
  // was looked at (and what it started has this process as its parent now).
  kUnsettled,
};

// Whether the child carries the tree's tag in its environment. An environment that reads as
// empty is mostly a child caught in the middle of an exec (or a read of the image that the
// exec just dropped): the look waits a little for the new image rather than passing over a
// member of the tree. Only a laid-out image whose environment is empty by its own bounds is one
// without the tag: a child that execs over and over can read as empty at every look while the
// image found just after each read has an environment, and a read of the bounds that catches
// the exec writing the environment table finds them empty, as often as it is made while the
// exec is held up there.
TagLook LookForTag(pid_t pid, std::string_view tag) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  int empty_images = 0;
  while (true) {
    base::Result<std::string> env = base::ReadFile(path);
    if (!env) {
      // Gone since the listing; anything else (a process that may not be read) is no member
      // that could be known by its tag.
      std::optional<int> e = base::ErrnoOf(env.error());
      return e == ENOENT || e == ESRCH ? TagLook::kUnsettled : TagLook::kAbsent;
    }
    if (!env->empty()) return HoldsTag(*env, tag) ? TagLook::kCarried : TagLook::kAbsent;
    std::optional<ImageState> image = ReadImageState(pid);
    if (!image || image->state == 'Z' || image->state == 'X') return TagLook::kUnsettled;
    if (!image->known) {
      // No bounds to go by: two empty reads in a row are taken for an empty environment.
      if (++empty_images >= 2) return TagLook::kAbsent;
      continue;
    }
    if (image->start_code != 0 && image->env_end != 0 && image->env_start == image->env_end) {
      return TagLook::kAbsent;  // a laid-out image with an empty environment
    }
    // Between two images, an image still being laid out, or one with an environment after a
    // read that caught an exec.
    if (std::chrono::steady_clock::now() >= deadline) return TagLook::kUnsettled;
    std::this_thread::sleep_for(kSettlePoll);
  }
}

}  // namespace

std::string NewTreeTag() {
  static std::atomic<uint64_t> next{0};
  return std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1) + 1);
}

std::shared_mutex& StartGate() { return Reg().gate; }

void OwnChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  ++Reg().owned[pid];
  ++Reg().started;
  Reg().started_cv.notify_all();
}

void DisownChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  auto it = Reg().owned.find(pid);
  if (it != Reg().owned.end() && --it->second <= 0) Reg().owned.erase(it);
}

bool IsOwnedChild(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  return Reg().owned.contains(pid);
}

std::vector<pid_t> TaggedChildren(const std::vector<ProcessEntry>& table, std::string_view tag,
                                  bool* unsettled) {
  std::vector<pid_t> out;
  if (tag.empty()) return out;
  const pid_t self = ::getpid();
  std::set<pid_t> seen;
  for (const ProcessEntry& e : table) {
    if (e.ppid != self || !e.Live()) continue;
    TagLook look = LookForTag(e.pid, tag);
    if (look == TagLook::kUnsettled && unsettled != nullptr) *unsettled = true;
    if (look != TagLook::kCarried) continue;
    if (seen.insert(e.pid).second) out.push_back(e.pid);
    for (pid_t d : DescendantsIn(table, e.pid)) {
      if (seen.insert(d).second) out.push_back(d);
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Collects pid when it is an ended child of ours; the caller holds the start gate exclusively.
bool ReapIfEnded(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 && info.si_pid != 0;
}

}  // namespace

namespace {

// ReapOrphans; *none_left tells whether this process was found without any child at all.
int Reap(bool* none_left) {
  int reaped = 0;
  {
    std::unique_lock gate(internal::StartGate());
    // The quick look: one call tells whether any child has ended, without collecting it.
    while (true) {
      siginfo_t info{};
      int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && errno == ECHILD) *none_left = true;
      if (rc < 0 || info.si_pid == 0) return reaped;   // no child, or none has ended
      if (internal::IsOwnedChild(info.si_pid)) break;  // its Process collects it
      if (ReapIfEnded(info.si_pid)) ++reaped;
    }
  }
  // An owned child that has ended hides the others from the quick look: find them in /proc.
  base::Result<std::vector<ProcessEntry>> table = ListProcesses();
  if (!table) return reaped;
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (const ProcessEntry& e : *table) {
    if (e.ppid == self && !e.Live()) ended.push_back(e.pid);
  }
  if (ended.empty()) return reaped;
  // An ended child keeps its id until it is collected, so a candidate still names it here; one
  // that a Process owns (or that was started since the scan) is left alone.
  std::unique_lock gate(internal::StartGate());
  for (pid_t pid : ended) {
    if (!internal::IsOwnedChild(pid) && ReapIfEnded(pid)) ++reaped;
  }
  return reaped;
}

}  // namespace

int ReapOrphans() {
  bool none_left = false;
  return Reap(&none_left);
}

base::Result<std::unique_ptr<OrphanReaper>> OrphanReaper::Start(std::chrono::milliseconds period) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return base::Unexpected(base::Errorf("prctl PR_SET_CHILD_SUBREAPER: %w", base::Errno(errno)));
  }
  auto r = std::unique_ptr<OrphanReaper>(new OrphanReaper());
  r->thread_ = std::jthread([raw = r.get(), period] { raw->Loop(period); });
  return r;
}

// A collection every period while this process has children. With none there is nothing that
// could be handed to it (an orphan comes from a descendant, and every descendant is a child's),
// so the loop waits for the next child to start instead of waking for nothing.
void OrphanReaper::Loop(std::chrono::milliseconds period) {
  internal::Registry& reg = internal::Reg();
  std::unique_lock lock(reg.mu);
  while (!stop_) {
    const uint64_t started = reg.started;
    lock.unlock();
    bool none_left = false;
    Reap(&none_left);
    lock.lock();
    if (none_left) {
      reg.started_cv.wait(lock, [&] { return stop_ || reg.started != started; });
    } else {
      reg.started_cv.wait_for(lock, period, [&] { return stop_; });
    }
  }
}

OrphanReaper::~OrphanReaper() { Close(); }

void OrphanReaper::Close() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(internal::Reg().mu);
    stop_ = true;
    internal::Reg().started_cv.notify_all();
  }
  thread_.join();
  ReapOrphans();
}

}  // namespace velnor::platform
