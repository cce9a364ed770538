// The memory snapshot of the pool, over real process trees of `sleep` and over a scripted
// process table.
#include "server/internal/agent/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "lib/base/json.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"

namespace velnor::agent {
namespace {

using namespace ::velnor::agent::testing;

// A shell that starts `sleeps` sleeping children and waits for them: a tree of 1 + sleeps
// processes (with none, the shell becomes the sleep itself).
class SleepTree {
 public:
  explicit SleepTree(int sleeps) {
    std::string script = "exec sleep 600";
    if (sleeps > 0) {
      script.clear();
      for (int i = 0; i < sleeps; ++i) script += "sleep 600 & ";
      script += "wait";
    }
    platform::ProcessOptions o;
    o.argv = {"sh", "-c", script};
    auto p = platform::Process::Start(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    // The children appear once the shell has forked them; wait for that, bounded.
    for (int i = 0; i < 6000; ++i) {
      auto kids = platform::ChildPids(proc_->Pid());
      if (kids && static_cast<int>(kids->size()) == sleeps) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the shell did not start its children";
  }
  ~SleepTree() { Kill(); }
  pid_t pid() const { return proc_ ? proc_->Pid() : 0; }
  void Kill() {
    if (!proc_) return;
    (void)proc_->KillTree();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    (void)proc_->Wait(ctx);
    // The killed children are reaped by init; wait until none is left.
    for (int i = 0; i < 6000; ++i) {
      if (!platform::ProcessExists(proc_->Pid())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    proc_.reset();
  }

 private:
  std::unique_ptr<platform::Process> proc_;
};

Config MemoryConfig() {
  Config cfg;
  cfg.agents = {Definition{.name = "claude", .command = "claude"},
                Definition{.name = "codex", .command = "codex"},
                Definition{.name = "gemini", .command = "gemini", .protocol = "acp"},
                Definition{.name = "alpha", .command = "alpha", .protocol = "acp"}};
  return cfg;
}

class MemoryTest : public ::testing::Test {
 protected:
  void MakePool(PoolOptions opts = {}) {
    pool_ = std::make_unique<Pool>(MemoryConfig(), rt_.Make(), std::move(opts));
  }
  void TearDown() override {
    if (pool_) pool_->CloseAll();
  }
  base::Result<SessionPtr> Open(const std::string& key, const std::string& agent) {
    return pool_->GetOrCreate(base::Background(),
                              OpenSessionInput{.session_key = key, .agent_name = agent});
  }
  // Claude sessions own the process with this id.
  void ClaudeSessionsOwn(pid_t pid) {
    rt_.claude->opener.SetMaker([pid](const FakeOpenRequest& r) {
      return std::make_shared<FakeProcessSession>("claude", r.key, r.serial, pid);
    });
  }

  FakeRuntimes rt_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(MemoryTest, BeforeAnyRefreshOnlySessionCounts) {
  MakePool();
  ASSERT_TRUE(Open("c1", "claude"));
  ASSERT_TRUE(Open("c2", "claude"));
  ASSERT_TRUE(Open("x1", "codex"));
  const MemorySnapshot snap = pool_->MemorySnapshot(false);
  EXPECT_EQ(snap.total_memory_bytes, 0u);
  EXPECT_TRUE(snap.measured_at.IsZero());
  EXPECT_EQ(snap.agents, (std::vector<AgentMemorySnapshot>{
                             {.name = "claude", .session_count = 2},
                             {.name = "codex", .session_count = 1},
                         }));
  EXPECT_EQ(base::json::Write(ToJson(snap)),
            R"({"total_memory_bytes":0,"measured_at":"0001-01-01T00:00:00Z","agents":[)"
            R"({"name":"claude","process_count":0,"memory_bytes":0,"session_count":2},)"
            R"({"name":"codex","process_count":0,"memory_bytes":0,"session_count":1}]})");
  EXPECT_EQ(base::json::Write(ToJson(MemorySnapshot{})),
            R"({"total_memory_bytes":0,"measured_at":"0001-01-01T00:00:00Z","agents":null})");
}

TEST_F(MemoryTest, RealProcessTrees) {
  SleepTree shared(2);  // the Codex agent's and, through a second name, alpha's process
  SleepTree gemini(0);
  SleepTree claude(1);
  ASSERT_GT(shared.pid(), 0);
  ASSERT_GT(gemini.pid(), 0);
  ASSERT_GT(claude.pid(), 0);

  MakePool();
  ClaudeSessionsOwn(claude.pid());
  ASSERT_TRUE(Open("c1", "claude"));
  ASSERT_TRUE(Open("c2", "claude"));  // the same process twice counts once
  rt_.codex->process_ids.Set({{"codex", shared.pid()}});
  rt_.acp->process_ids.Set({{"gemini", gemini.pid()}, {"alpha", shared.pid()}});

  const base::Time before = base::Time::Now();
  const MemorySnapshot snap = pool_->MemorySnapshot(true);
  EXPECT_GE(snap.measured_at, before);
  // The shared tree counts for "alpha", first by name; "codex" has neither processes left
  // nor sessions, so it has no row.
  ASSERT_EQ(snap.agents.size(), 3u);
  EXPECT_EQ(snap.agents[0].name, "alpha");
  EXPECT_EQ(snap.agents[0].process_count, 3);
  EXPECT_EQ(snap.agents[0].session_count, 0);
  EXPECT_EQ(snap.agents[1].name, "claude");
  EXPECT_EQ(snap.agents[1].process_count, 2);
  EXPECT_EQ(snap.agents[1].session_count, 2);
  EXPECT_EQ(snap.agents[2].name, "gemini");
  EXPECT_EQ(snap.agents[2].process_count, 1);
  uint64_t rows = 0;
  for (const auto& r : snap.agents) {
    EXPECT_GT(r.memory_bytes, 0u) << r.name;
    rows += r.memory_bytes;
  }
  EXPECT_GT(snap.total_memory_bytes, rows) << "the server's own memory is in the total only";

  // The stored measurement is returned without measuring again.
  EXPECT_EQ(pool_->MemorySnapshot(false).measured_at, snap.measured_at);

  // Processes that have ended leave no rows; agents with sessions keep theirs at zero.
  shared.Kill();
  gemini.Kill();
  claude.Kill();
  const MemorySnapshot after = pool_->MemorySnapshot(true);
  EXPECT_EQ(after.agents, (std::vector<AgentMemorySnapshot>{
                              {.name = "claude", .session_count = 2},
                          }));
  EXPECT_GT(after.total_memory_bytes, 0u);
}

// A scripted process table: the walk's rules without depending on what the machine runs.
struct FakeTable {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, uint64_t> rss;  // a live process without an entry has unreadable memory
  std::set<pid_t> alive;

  ProcessInfoSource Source() {
    return ProcessInfoSource{
        .exists = [this](pid_t p) { return alive.contains(p); },
        .children = [this](pid_t p) -> base::Result<std::vector<pid_t>> {
          if (!alive.contains(p)) return base::Unexpected(base::NewError("no such process"));
          return children[p];
        },
        .resident_bytes = [this](pid_t p) -> base::Result<uint64_t> {
          auto it = rss.find(p);
          if (it == rss.end()) return base::Unexpected(base::NewError("permission denied"));
          return it->second;
        },
    };
  }
};

TEST(ProcessTreeWalk, Rules) {
  FakeTable t;
  t.alive = {10, 11, 12, 13};
  t.children = {{10, {11, 12, 99}}, {11, {10}}, {12, {13}}, {13, {12, 0, -4}}};  // loops, a gone id
  t.rss = {{10, 100}, {11, 10}, {13, 1}};  // 12's memory cannot be read
  const ProcessInfoSource src = t.Source();
  std::set<pid_t> seen;
  internal::ProcessTreeUsage u;
  internal::CollectProcessTree(src, 10, seen, u);
  EXPECT_EQ(u.count, 4);
  EXPECT_EQ(u.bytes, 111u);
  EXPECT_EQ(seen, (std::set<pid_t>{10, 11, 12, 13}));

  // Already seen, below 1, or gone: nothing is added, and a gone id is not marked.
  internal::ProcessTreeUsage v;
  internal::CollectProcessTree(src, 12, seen, v);
  internal::CollectProcessTree(src, 0, seen, v);
  internal::CollectProcessTree(src, 77, seen, v);
  internal::CollectSingleProcess(src, 77, seen, v);
  EXPECT_EQ(v.count, 0);
  EXPECT_FALSE(seen.contains(77));
}

TEST_F(MemoryTest, ScriptedTableThroughThePool) {
  FakeTable t;
  const pid_t self = platform::SelfPid();
  t.alive = {self, 20, 21, 30};
  t.children = {{20, {21}}};
  t.rss = {{self, 5000}, {20, 70}, {30, 3}};  // 21's memory cannot be read
  MakePool(PoolOptions{.process_info = t.Source()});
  rt_.codex->process_ids.Set({{"codex", 20}});
  rt_.acp->process_ids.Set({{"gemini", 30}, {"alpha", 0}, {"zeta", 4'000'000'000LL}});
  const MemorySnapshot snap = pool_->MemorySnapshot(true);
  EXPECT_EQ(snap.agents, (std::vector<AgentMemorySnapshot>{
                             {.name = "codex", .process_count = 2, .memory_bytes = 70},
                             {.name = "gemini", .process_count = 1, .memory_bytes = 3},
                         }));
  EXPECT_EQ(snap.total_memory_bytes, 5073u);

  // With no agent process at all the total is the server's own memory.
  rt_.codex->process_ids.Set({});
  rt_.acp->process_ids.Set({});
  const MemorySnapshot none = pool_->MemorySnapshot(true);
  EXPECT_TRUE(none.agents.empty());
  EXPECT_EQ(none.total_memory_bytes, 5000u);
}

TEST_F(MemoryTest, SimultaneousRefreshesEachSeeTheirOwnMeasurement) {
  SleepTree tree(1);
  MakePool();
  rt_.codex->process_ids.Set({{"codex", tree.pid()}});
  constexpr int kCallers = 4;
  std::vector<base::Time> started(kCallers);
  std::vector<MemorySnapshot> got(kCallers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        started[i] = base::Time::Now();
        got[i] = pool_->MemorySnapshot(true);
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_GE(got[i].measured_at, started[i]);
    ASSERT_EQ(got[i].agents.size(), 1u);
    EXPECT_EQ(got[i].agents[0].process_count, 2);
  }
}

}  // namespace
}  // namespace velnor::agent
