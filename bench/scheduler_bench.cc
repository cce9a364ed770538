// Scheduled tasks at any count, each figure beside its reference from the same run:
//  - adding, editing and deleting a task in a root of 10,000 against a root of 10 (the median of
//    each, wall time and the process's CPU, the ratio, and the file's size: every change
//    replaces the whole file atomically, so a change at 10,000 costs encoding one task and the
//    writing and flushing of the file; a release build gave 1.2 ms at 10 and 13.5 ms at 10,000
//    with 4.5 ms of CPU, on a shared machine);
//  - loading a root of 10,000 (the scheduler entries of all its tasks), and ten such roots at
//    start (goal under a second for one);
//  - how late an activation starts after its minute with 10 and with 100,000 entries waiting
//    (goal within 20 ms at any count), and the first and last of 1,000 due at once, on the wall
//    clock shifted so that a minute begins soon.
// Usage: scheduler_bench [rounds [edits]]   (rounds of each operation, default 15; "edits":
// only the edits, for a profile)
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"
#include "server/internal/scheduled/internal/cron.h"
#include "server/internal/scheduled/internal/scheduler.h"
#include "server/internal/scheduled/scheduled.h"
#include "server/internal/usecase/registry.h"

namespace velnor::scheduled {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The process's resident memory in MiB.
double RssMiB() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::atof(status->c_str() + at + 6) / 1024;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The roots by id; the service asks nothing else of it here (runs never start).
class Roots final : public usecase::Registry {
 public:
  std::map<std::string, fs::RootInfo> roots;

  agent::Pool* GetAgentPool() override { return nullptr; }
  usecase::CandidateRegistry* GetCandidateRegistry() override { return nullptr; }
  base::Result<std::shared_ptr<agent::types::ExternalSessionImporter>> GetExternalSessionImporter(
      const std::string&) override {
    return base::Unexpected(base::NewError("none"));
  }
  base::Result<std::shared_ptr<fs::SharedFileWatcher>> GetFileWatcher(
      const std::string&, const std::shared_ptr<session::Manager>&) override {
    return base::Unexpected(base::NewError("none"));
  }
  preferences::Store* GetPreferences() override { return nullptr; }
  agent::Prober* GetProber() override { return nullptr; }
  base::Result<fs::RootInfo> GetRoot(const std::string& id) override {
    auto it = roots.find(id);
    if (it == roots.end()) return base::Unexpected(base::NewError("root not found"));
    return it->second;
  }
  base::Result<std::shared_ptr<session::Manager>> GetSessionManager(const std::string&) override {
    return base::Unexpected(base::NewError("none"));
  }
  std::vector<fs::RootInfo> ListRoots() override {
    std::vector<fs::RootInfo> out;
    for (const auto& [id, r] : roots) out.push_back(r);
    return out;
  }
  void ReleaseFileWatcher(const std::string&, const std::string&) override {}
  base::Result<fs::RootInfo> RemoveRoot(const std::string&) override {
    return base::Unexpected(base::NewError("none"));
  }
  base::Result<fs::RootInfo> RenameRoot(const std::string&, const std::string&,
                                        const std::string&) override {
    return base::Unexpected(base::NewError("none"));
  }
  base::Result<fs::RootInfo> UpsertRoot(const std::string&) override {
    return base::Unexpected(base::NewError("none"));
  }
};

// A daily time that never falls in the first hour of a day: the service's clock below stands
// in that hour, so that no task runs while the operations are measured.
std::string DailyCron(int i) {
  return std::to_string(i % 60) + " " + std::to_string(1 + i % 23) + " * * *";
}

// A root directory whose task file holds count enabled tasks, written as the service writes it.
fs::RootInfo MakeRoot(const std::string& dir, const std::string& id, int count, base::Time now) {
  const std::string root_dir = base::paths::Join({dir, id});
  if (!base::MkdirAll(base::paths::Join({root_dir, ".velnor"}), 0755)) std::abort();
  boost::json::array arr;
  for (int i = 0; i < count; ++i) {
    Task t;
    char id_text[40];
    std::snprintf(id_text, sizeof id_text, "%032x", i + 1);
    t.id = id_text;
    t.root_id = id;
    t.name = "task " + std::to_string(i);
    t.enabled = true;
    t.task_cron = DailyCron(i);
    t.agent = "claude";
    t.model = "m1";
    t.prompt = "Summarise what changed in the repository since the last run and list open items.";
    t.session_key = "1797530645-" + std::to_string(100000000000 + i);
    t.last_run_at = now;
    t.last_success_at = now;
    t.created_at = now.Add(std::chrono::seconds(i - count));
    t.updated_at = t.created_at;
    arr.push_back(ToJson(t));
  }
  const std::string file = base::paths::Join({root_dir, ".velnor", "scheduled-agent-tasks.json"});
  if (!base::WriteFileAtomic(file, base::json::WriteIndent(arr) + "\n")) std::abort();
  return fs::NewRootInfo(id, id, root_dir);
}

SaveInput Input(const std::string& root, int i) {
  return SaveInput{.root_id = root,
                   .name = "added " + std::to_string(i),
                   .enabled = true,
                   .task_cron = DailyCron(i * 7),
                   .agent = "claude",
                   .prompt = "Summarise the day."};
}

// 00:10 of a day, where the service's clock stands still: no task is due then.
base::Time StillNow() { return base::Time::FromUnix(1797552600); }  // 2026-12-18 00:10:00 UTC

std::unique_ptr<TaskService> NewStillService(usecase::Registry* reg) {
  ServiceOptions opts;
  opts.now = StillNow;
  opts.use_local_zone = false;
  return NewService(reg, nullptr, nullptr, std::move(opts));
}

void EditsAndLoads(const std::string& dir, int rounds, bool edits_only) {
  Roots reg;
  const base::Time now = StillNow();
  reg.roots["small"] = MakeRoot(dir, "small", 10, now);
  reg.roots["large"] = MakeRoot(dir, "large", 10000, now);
  auto svc = NewStillService(&reg);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const auto start0 = Clock::now();
  svc->Start(ctx);
  printf("start with a root of 10 and one of 10,000 tasks: %.1f ms\n", Ms(Clock::now() - start0));

  // Each operation on both roots in turn, so that the machine's noise falls on both alike.
  struct Sample {
    std::vector<double> wall, cpu;
  };
  std::map<std::string, std::map<std::string, Sample>> samples;  // op -> root -> sample
  auto measure = [&](const std::string& op, const std::string& root, auto fn) {
    const double cpu0 = CpuMs();
    const auto t0 = Clock::now();
    fn();
    samples[op][root].wall.push_back(Ms(Clock::now() - t0));
    samples[op][root].cpu.push_back(CpuMs() - cpu0);
  };
  std::map<std::string, std::vector<std::string>> created;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string root : {"small", "large"}) {
      measure("add", root, [&] {
        auto t = svc->Create(base::Background(), Input(root, r));
        if (!t) std::abort();
        created[root].push_back(t->id);
      });
      measure("edit", root, [&] {
        SaveInput in = Input(root, r + 1000);
        in.id = created[root].back();
        if (!svc->Update(base::Background(), in)) std::abort();
      });
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (const std::string root : {"small", "large"}) {
      measure("delete", root, [&] {
        if (!svc->Delete(base::Background(), root, created[root][r])) std::abort();
      });
    }
  }
  printf("\n%-8s %14s %14s %8s %14s %14s %8s\n", "", "10 tasks", "10,000 tasks", "ratio",
         "CPU at 10", "CPU at 10,000", "ratio");
  for (const std::string op : {"add", "edit", "delete"}) {
    const Sample& a = samples[op]["small"];
    const Sample& b = samples[op]["large"];
    const double wa = Median(a.wall), wb = Median(b.wall), ca = Median(a.cpu), cb = Median(b.cpu);
    printf("%-8s %11.2f ms %11.2f ms %7.2fx %11.2f ms %11.2f ms %7.2fx\n", op.c_str(), wa, wb,
           wb / wa, ca, cb, cb / ca);
  }
  auto file_size = [&](const std::string& root) {
    auto info = base::Stat(
        base::paths::Join({reg.roots[root].root_path, ".velnor", "scheduled-agent-tasks.json"}));
    return info ? info->size / 1024.0 : 0.0;
  };
  printf(
      "(medians of %d; each change replaces the whole file: %.1f KiB at 10, %.1f KiB at "
      "10,000)\n",
      rounds, file_size("small"), file_size("large"));

  if (edits_only) return;
  // A reload reads the file again and registers every task's entry again.
  std::vector<double> reloads;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    if (!svc->ReloadRoot("large")) std::abort();
    reloads.push_back(Ms(Clock::now() - t0));
  }
  cancel();
  svc.reset();

  // A fresh service: the first reading of the file and every entry made anew.
  std::vector<double> firsts;
  for (int r = 0; r < 5; ++r) {
    auto fresh = NewStillService(&reg);
    const auto t0 = Clock::now();
    if (!fresh->ReloadRoot("large")) std::abort();
    firsts.push_back(Ms(Clock::now() - t0));
  }
  printf(
      "\nload a root of 10,000: %.1f ms in a new service, %.1f ms again (medians of 5; "
      "goal under 1000 ms)\n",
      Median(firsts), Median(reloads));

  Roots ten;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "r" + std::to_string(i);
    ten.roots[id] = MakeRoot(dir, id, 10000, now);
  }
  auto many = NewStillService(&ten);
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  const double rss0 = RssMiB();
  const auto t0 = Clock::now();
  many->Start(ctx2);
  printf("start with 10 roots of 10,000: %.1f ms; resident memory %.0f MiB more\n",
         Ms(Clock::now() - t0), RssMiB() - rss0);
  cancel2();
}

// How late activations start after their minute: `together` of them due at that minute, count
// entries waiting beside them.
void Lateness(int count, int together, int rounds) {
  // The clock: the wall clock plus an offset that each round sets so that a minute begins
  // 300 ms later. The waiting entries fire daily from 01:00 on; the rounds stand in the first
  // minutes after midnight.
  const base::Time midnight = base::Time::FromUnix(1797552000);  // 2026-12-18 00:00:00 UTC
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  auto now = [offset] { return base::Time::Now().Add(std::chrono::nanoseconds(offset->load())); };
  auto set_minute = [&](int minute) {
    const base::Time at = midnight.Add(std::chrono::minutes(minute));
    offset->store(at.Add(-std::chrono::milliseconds(300)).Sub(base::Time::Now()).count());
    return at;
  };
  set_minute(1);
  cron::Scheduler sched(nullptr, now);
  for (int i = 0; i < count; ++i) sched.Add(*cron::Parse(DailyCron(i)), [] {});
  sched.Start();
  auto every_minute = cron::Parse("* * * * *");

  std::vector<double> first, last;
  for (int r = 0; r < rounds; ++r) {
    const base::Time minute = set_minute(1 + r);
    std::vector<std::atomic<int64_t>> started(together);
    std::atomic<int> done{0};
    std::vector<int> ids;
    for (int i = 0; i < together; ++i) {
      ids.push_back(sched.Add(*every_minute, [&, i] {
        started[i] = now().UnixNanos();
        ++done;
      }));
    }
    while (done.load() < together) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int id : ids) sched.Remove(id);
    int64_t lo = started[0], hi = started[0];
    for (const auto& s : started) {
      lo = std::min<int64_t>(lo, s);
      hi = std::max<int64_t>(hi, s);
    }
    first.push_back((lo - minute.UnixNanos()) / 1e6);
    last.push_back((hi - minute.UnixNanos()) / 1e6);
  }
  sched.Stop();
  sched.Wait();
  if (together == 1) {
    printf(
        "an activation after its minute, %6d entries waiting: median %.2f ms, worst %.2f ms "
        "(%d rounds; goal within 20 ms)\n",
        count, Median(last), *std::max_element(last.begin(), last.end()), rounds);
  } else {
    printf(
        "%d activations due at once, %6d entries waiting: the first %.2f ms, the last %.2f ms "
        "after the minute (medians of %d rounds)\n",
        together, count, Median(first), Median(last), rounds);
  }
}

}  // namespace
}  // namespace velnor::scheduled

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // as the service's main sets it (cli/cmd/main.cc)
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  auto tmp = velnor::base::TempDir::Create("scheduler-bench-");
  if (!tmp) return 1;
  const bool edits_only = argc > 2 && std::string(argv[2]) == "edits";
  velnor::scheduled::EditsAndLoads(tmp->path(), rounds, edits_only);
  if (edits_only) return 0;
  printf("\n");
  velnor::scheduled::Lateness(10, 1, 7);
  velnor::scheduled::Lateness(100000, 1, 7);
  velnor::scheduled::Lateness(100000, 1000, 3);
  return 0;
}
