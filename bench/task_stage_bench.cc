// A task stage's end against a chat turn's, and what a chat turn adds on disk, with the echo ACP
// agent (testing/peers/acp, Node) that answers at once. Everything runs in this process as the
// service builds it (application context, pool with the real ACP runtime, chat use cases,
// stream hub, task board with its loop, session and task stores in a temporary state), with the
// allocator settings of cli/cmd/main.cc. In one run:
//   BM_AgentAlone           a prompt through the pooled ACP session alone: the agent's own time
//   BM_ChatTurn             a chat turn in an existing session; its disk syncs (fsync and
//                           fdatasync calls of this process, counted and timed) per turn
//   BM_StageBesideChatTurn  by turns, a browser's message to a new chat session over "/ws"
//                           until its "session.done" (the reference), and a task stage: a task
//                           of one agent stage moved on by the user, until the "task.updated"
//                           that says it succeeded, as the same browser hears it
// The stage's figure is printed beside the chat turn's in a new session (goal: within 5 ms);
// the turn's sync time beside the agent's own (goal: under 3 ms). The stores live below
// $TMPDIR: TMPDIR=/dev/shm puts them on tmpfs, where a sync costs nothing, and the difference
// to a run on the disk is then what the syncs cost.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "bench/echo_acp_agent.h"
#include "bench/turn_failures.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/fs/registry.h"
#include "server/internal/kanban/kanban.h"
#include "server/internal/usecase/service.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- the process's disk syncs, counted and timed ----

std::atomic<int64_t> g_syncs{0};
std::atomic<int64_t> g_sync_ns{0};

template <class Fn>
int TimedSync(const char* name, Fn*& real, int fd) {
  if (real == nullptr) real = reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
  auto start = Clock::now();
  int rc = real(fd);
  g_sync_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  ++g_syncs;
  return rc;
}

}  // namespace

// SQLite and the store call these through the C library; the definitions here come first.
extern "C" int fsync(int fd) {
  static int (*real)(int) = nullptr;
  return TimedSync("fsync", real, fd);
}
extern "C" int fdatasync(int fd) {
  static int (*real)(int) = nullptr;
  return TimedSync("fdatasync", real, fd);
}

namespace {

using namespace velnor;

// The allocator as the velnor executable sets it, before anything is allocated.
const bool g_allocator = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return true;
}();

using bench::CallContext;
using bench::Median;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The service's objects over one temporary state directory and one root, as start-up wires
// them; a browser-like client on the stream hub hears the board's announcements.
class Service {
 public:
  Service() : tmp_(std::move(*base::TempDir::Create("velnor-stage-bench-"))) {
    const std::string state = tmp_.path() + "/state", home = tmp_.path() + "/home",
                      root = tmp_.path() + "/proj";
    for (const std::string& d : {state, home, root}) (void)base::MkdirAll(d);
    env_.emplace(state, home);
    dirs_ = std::make_unique<fs::Registry>(state + "/registry.json", home);
    root_id_ = dirs_->UpsertWithMetaLocation(root, "project").root.id;
    agent::Config cfg;
    cfg.agents = {bench::EchoAgent(VELNOR_SOURCE_DIR)};
    pool_ = std::make_unique<agent::Pool>(std::move(cfg), bench::AcpRuntimes());
    app_ = std::make_unique<api::AppContext>(
        *env_, api::AppServices{.dirs = dirs_.get(), .agents = pool_.get()});
    chat_ = std::make_unique<usecase::Service>(app_.get());
    live_ = std::make_unique<api::AppLiveContext>(app_.get(), chat_.get());
    turns_ =
        std::make_unique<api::SessionTurns>(app_->GetSessionStreamHub(), live_.get(), chat_.get());
    runner_ = std::make_unique<api::AppTaskRunner>(
        app_.get(), chat_.get(), app_->GetSessionStreamHub(), live_.get(), turns_.get());
    templates_ = kanban::NewTemplateStoreAt(state, {.seed_paths = std::vector<std::string>{}});
    board_ = kanban::NewService(templates_.get(), app_.get());
    board_->SetRunner(runner_.get());
    app_->SetKanbanService(board_.get());
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    board_->Start(ctx_);
    // The browser's "/ws" as the service serves it.
    ws_.emplace(app_->GetSessionStreamHub(), live_.get(), nullptr, api::WSHandlerOptions{},
                turns_.get());
    router_.Get("/ws",
                [this](net::Request& req, net::Response& resp) { ws_->ServeHTTP(req, resp); });
    server_ = std::move(*net::HttpServer::Listen("127.0.0.1:0"));
    (void)server_->Start(router_.AsHandler());
    browser_.emplace("ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?client_id=browser");
  }
  ~Service() {
    cancel_();
    board_->Close();
    browser_.reset();
    server_->Close();
    ws_.reset();
    pool_->CloseAll();
  }

  // A new chat session of the echo agent; its key, "" on failure.
  std::string NewSession() {
    auto s =
        chat_->CreateSession(CallContext(), {.root_id = root_id_, .type = "chat", .agent = "echo"});
    return s ? (*s)->key : "";
  }
  // A browser's message to a new chat session over "/ws", until its "session.done".
  bool NewSessionTurn() {
    const std::string id = "m" + std::to_string(++requests_);
    boost::json::object msg{
        {"id", id},
        {"type", "session.message"},
        {"payload",
         {{"root_id", root_id_}, {"content", "hello"}, {"type", "chat"}, {"agent", "echo"}}}};
    return browser_->Send(boost::json::value(std::move(msg))) &&
           browser_->WaitForFrame("session.done", id);
  }
  // The first failed turn the browser was told of; "".
  std::string BrowserFailure() { return bench::FirstFailure(browser_->Frames()); }
  bool Turn(const std::string& key) {
    return chat_
        ->SendMessage(CallContext(),
                      {.root_id = root_id_, .key = key, .agent = "echo", .content = "hello"})
        .has_value();
  }

  // A template of the user's brief and one agent stage that finishes the task when its turn
  // ends.
  bool MakeTemplate() {
    auto t = templates_->SaveTaskTemplate(
        {.name = "Echo",
         .stages = {
             {.position = 0, .snapshot = kanban::StageTemplate{.name = "Brief", .role = "user"}},
             {.position = 1,
              .snapshot = kanban::StageTemplate{.name = "Answer",
                                                .role = "agent",
                                                .auto_advance = true,
                                                .agent = "echo",
                                                .prompt_template = "hello"}}}});
    if (!t) return false;
    template_id_ = t->id;
    return true;
  }
  // A new task, waiting at its brief; its id, "" on failure.
  std::string NewTask() {
    auto made = board_->CreateTask(
        CallContext(), {.root_id = root_id_, .task_template_id = template_id_, .input = "hello"});
    return made ? made->task.id : "";
  }
  // Moves the task on to its agent stage, as the user's "next" does, and waits for the browser
  // to hear that the task succeeded.
  bool Stage(const std::string& id) {
    if (!board_->Next(CallContext(), {.root_id = root_id_, .task_id = id})) return false;
    return browser_->WaitFor([&](const std::vector<boost::json::value>& fs) {
      for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
        const auto& o = it->as_object();
        if (o.at("type").as_string() != "task.updated") continue;
        const auto& task = o.at("payload").at("task").as_object();
        if (task.at("id").as_string() == id && task.at("status").as_string() == "success") {
          return true;
        }
      }
      return false;
    });
  }

 private:
  base::TempDir tmp_;
  std::optional<config::Environment> env_;
  std::unique_ptr<fs::Registry> dirs_;
  std::string root_id_, template_id_;
  std::unique_ptr<agent::Pool> pool_;
  std::unique_ptr<api::AppContext> app_;
  std::unique_ptr<usecase::Service> chat_;
  std::unique_ptr<api::AppLiveContext> live_;
  std::unique_ptr<api::SessionTurns> turns_;
  std::unique_ptr<api::AppTaskRunner> runner_;
  std::unique_ptr<kanban::TemplateStore> templates_;
  std::unique_ptr<kanban::Service> board_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::optional<api::WSHandler> ws_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;
  std::optional<api::testing::HubClient> browser_;
  int requests_ = 0;
};

double g_agent_ms = 0;  // the agent's own median, for the later benchmarks' figures

void BM_AgentAlone(benchmark::State& state) {
  g_agent_ms = bench::EchoAgentAloneMs(state, VELNOR_SOURCE_DIR);
  state.counters["p50_ms"] = g_agent_ms;
}
BENCHMARK(BM_AgentAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ChatTurn(benchmark::State& state) {
  Service svc;
  std::string key = svc.NewSession();
  if (key.empty() || !svc.Turn(key)) return state.SkipWithError("first turn failed");
  std::vector<double> lat;
  const int64_t syncs = g_syncs, sync_ns = g_sync_ns;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!svc.Turn(key)) return state.SkipWithError("turn failed");
    lat.push_back(Ms(Clock::now() - start));
  }
  const double turns = static_cast<double>(state.iterations());
  const double turn_ms = Median(lat);
  state.counters["p50_ms"] = turn_ms;
  state.counters["agent_p50_ms"] = g_agent_ms;
  state.counters["added_ms"] = turn_ms - g_agent_ms;
  const double n_syncs = static_cast<double>(g_syncs - syncs);
  const double sync_ms = static_cast<double>(g_sync_ns - sync_ns) / 1e6;
  state.counters["syncs_per_turn"] = n_syncs / turns;
  state.counters["sync_ms_per_turn"] = sync_ms / turns;
  if (n_syncs > 0) state.counters["ms_per_sync"] = sync_ms / n_syncs;
}
BENCHMARK(BM_ChatTurn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Pairs of a new chat session's first turn and a task stage, one after the other, so that both
// meet the same load of the machine (its disk above all). Few pairs: every pass of the board
// still reads every task of the root (kanban_board_bench measures that), which would otherwise
// grow into the later stages' figures.
void BM_StageBesideChatTurn(benchmark::State& state) {
  Service svc;
  if (!svc.MakeTemplate()) return state.SkipWithError("template failed");
  if (!svc.NewSessionTurn()) return state.SkipWithError("first turn failed");
  if (!svc.Stage(svc.NewTask())) return state.SkipWithError("first stage failed");
  std::vector<double> chat, stage, over;
  int64_t chat_syncs = 0, stage_syncs = 0;
  for (auto _ : state) {
    int64_t before = g_syncs;
    auto start = Clock::now();
    if (!svc.NewSessionTurn()) return state.SkipWithError("turn failed");
    chat.push_back(Ms(Clock::now() - start));
    chat_syncs += g_syncs - before;

    const std::string id = svc.NewTask();
    if (id.empty()) return state.SkipWithError("task failed");
    before = g_syncs;
    start = Clock::now();
    if (!svc.Stage(id)) return state.SkipWithError("stage failed");
    stage.push_back(Ms(Clock::now() - start));
    stage_syncs += g_syncs - before;
    over.push_back(stage.back() - chat.back());
  }
  if (std::string failure = svc.BrowserFailure(); !failure.empty()) {
    return state.SkipWithError(failure.c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stage_p50_ms"] = Median(stage);
  state.counters["chat_new_session_p50_ms"] = Median(chat);
  state.counters["stage_over_chat_p50_ms"] = Median(over);
  state.counters["agent_p50_ms"] = g_agent_ms;
  state.counters["syncs_per_stage"] = static_cast<double>(stage_syncs) / n;
  state.counters["syncs_per_chat"] = static_cast<double>(chat_syncs) / n;
}
BENCHMARK(BM_StageBesideChatTurn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
