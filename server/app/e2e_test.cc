// The whole service as users run it: the real velnor executable on a temporary home and state
// directory, with the scripted ACP agent and the Codex and Claude Code stand-ins as its agents,
// driven over HTTP and "/ws", stopped with SIGTERM and killed with SIGKILL, and started again
// over the same state.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/http_client.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"
#include "server/internal/webpush/testing/push_endpoint.h"
#include "testing/testutil/child.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/run_as.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sweeper.h"

namespace velnor::app {
namespace {

using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;
using std::chrono::seconds;

std::string Chunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

// The ids of running (not zombie) processes whose command line holds the text.
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> out;
  auto entries = base::ReadDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile("/proc/" + e.name + "/cmdline");
    auto stat = base::ReadFile("/proc/" + e.name + "/stat");
    if (!cmdline || !stat) continue;
    size_t close_paren = stat->rfind(')');
    if (close_paren != std::string::npos && stat->substr(close_paren + 2, 1) == "Z") continue;
    if (cmdline->find(text) != std::string::npos) out.push_back(std::stoi(e.name));
  }
  return out;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    tmp_.emplace(*base::TempDir::Create("velnor-e2e-"));
    home_ = base::paths::Join({tmp_->path(), "home"});
    xdg_ = base::paths::Join({tmp_->path(), "config"});
    state_ = base::paths::Join({xdg_, "velnor"});
    root_dir_ = base::paths::Join({tmp_->path(), "work", "proj"});
    for (const auto& d : {home_, state_, root_dir_}) ASSERT_TRUE(base::MkdirAll(d));
    ASSERT_TRUE(base::WriteFile(base::paths::Join({root_dir_, "notes.md"}), "hello\n"));
    port_ = testutil::FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    Kill();
    if (sweeper_) sweeper_->Sweep();
  }

  // Names the scripted agent with this scenario in the state directory's agents.json.
  void UseAgent(const ScriptedAgent& agent) {
    boost::json::array args;
    for (const auto& a : agent.args()) args.emplace_back(a);
    boost::json::array defs{boost::json::object{
        {"name", "scripted"}, {"command", agent.command()}, {"protocol", "acp"}, {"args", args}}};
    // The stand-in Codex app server beside it, recording what it receives.
    defs.push_back(boost::json::object{
        {"name", "codex"},
        {"command", testutil::SourceDir() + "/testing/fakes/codex_fake_app_server.py"},
        {"protocol", "codex-sdk"},
        {"args", boost::json::array{"--log", CodexLog(), "--receiver-go", ReceiverGo()}}});
    // And the stand-in Claude Code program, started through a link of this test's own so that
    // its processes are told apart from those of other tests.
    ASSERT_TRUE(base::MkdirAll(ClaudeRecord()));
    ASSERT_EQ(::symlink((testutil::SourceDir() + "/testing/fakes/claude_fake_cli.py").c_str(),
                        ClaudeCommand().c_str()),
              0);
    defs.push_back(
        boost::json::object{{"name", "claude"},
                            {"command", ClaudeCommand()},
                            {"protocol", "claude-sdk"},
                            {"env", boost::json::object{{"CLAUDE_FAKE_RECORD", ClaudeRecord()}}}});
    boost::json::object cfg{{"agents", defs}};
    ASSERT_TRUE(
        base::WriteFile(base::paths::Join({state_, "agents.json"}), boost::json::serialize(cfg)));
  }
  std::string CodexLog() { return base::paths::Join({tmp_->path(), "codex.jsonl"}); }
  // Once this file exists, a receiver thread that a Codex turn spawned plays its own turn.
  std::string ReceiverGo() { return base::paths::Join({tmp_->path(), "receiver-go"}); }
  std::string ClaudeCommand() { return base::paths::Join({tmp_->path(), "claude-e2e"}); }
  std::string ClaudeRecord() { return base::paths::Join({tmp_->path(), "claude-record"}); }

  // Starts the service (with the extra flags) and waits for its first 200 of /health.
  // extra: more arguments; env: more "NAME=value" variables.
  void Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    platform::ProcessOptions opts;
    opts.argv = {testutil::VelnorBinary(), "-foreground", "-addr",
                 "127.0.0.1:" + std::to_string(port_)};
    opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
    opts.env_overrides = {"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_, sweeper_->Mark()};
    opts.env_overrides.insert(opts.env_overrides.end(), env.begin(), env.end());
    opts.stderr_io = platform::Stdio::File(base::paths::Join({tmp_->path(), "velnor.log"}), true);
    auto p = platform::Process::Start(std::move(opts));
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    bool up = testutil::Eventually([&] {
      auto r = Do("GET", "/health");
      return r && r->status == 200;
    });
    ASSERT_TRUE(up) << "no /health answer; log:\n" << Log();
  }

  // SIGTERM, and the exit that follows.
  platform::ExitStatus Stop() {
    EXPECT_TRUE(proc_->Signal(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    auto st = proc_->Wait(ctx);
    EXPECT_TRUE(st) << "no exit after SIGTERM; log:\n" << Log();
    proc_.reset();
    return st ? *st : platform::ExitStatus{};
  }

  void Kill() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait(base::Background());
    proc_.reset();
  }

  std::string Log() {
    return base::ReadFile(base::paths::Join({tmp_->path(), "velnor.log"})).value_or("");
  }

  base::Result<net::ClientResponse> Do(const std::string& method, const std::string& path,
                                       const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    req.timeout = std::chrono::milliseconds(30000);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    return client_.Do(base::Background(), req);
  }

  boost::json::value JSON(const net::ClientResponse& r) {
    auto v = base::json::Parse(r.body);
    return v ? *v : boost::json::value();
  }

  // Sends one message over "/ws" (a new session when key is empty) and waits for its
  // "session.done"; returns the session key. With wait false it returns once the reply began.
  std::string Chat(const std::string& key, const std::string& content, bool wait = true,
                   const std::string& agent = "scripted", const std::string& type = "chat") {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    auto dialed = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(port_) +
                                              "/ws?client_id=e2e-" + std::to_string(++chats_));
    EXPECT_TRUE(dialed) << dialed.error().Message();
    if (!dialed) return "";
    net::WebSocket ws = std::move(dialed->conn);
    const std::string id = "m" + std::to_string(chats_);
    boost::json::object payload{{"root_id", "proj"},
                                {"session_key", key},
                                {"content", content},
                                {"type", type},
                                {"agent", agent}};
    boost::json::object frame{{"id", id}, {"type", "session.message"}, {"payload", payload}};
    EXPECT_TRUE(ws.WriteText(ctx, boost::json::serialize(frame)));
    std::string got_key = key;
    while (true) {
      auto msg = ws.Read(ctx);
      EXPECT_TRUE(msg) << (msg ? "" : msg.error().Message()) << "\nlog:\n" << Log();
      if (!msg) return got_key;
      auto v = base::json::Parse(msg->data);
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      std::string type(o.contains("type") ? o.at("type").as_string() : "");
      const boost::json::value* p = o.if_contains("payload");
      if (type == "session.accepted" && p && p->is_object()) {
        got_key = std::string(p->as_object().at("session_key").as_string());
        if (!wait) return got_key;
      }
      if (type == "error" || o.contains("error")) {
        ADD_FAILURE() << "error frame: " << msg->data;
        return got_key;
      }
      if (type == "session.done") return got_key;
    }
  }

  // Adds the work directory as a root over HTTP; a connected client hears of it.
  void AddRoot() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    auto dialed = net::DialWebSocket(
        ctx, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_id=e2e-watcher");
    ASSERT_TRUE(dialed) << dialed.error().Message();
    boost::json::object body{{"path", root_dir_}};
    auto r = Do("POST", "/api/dirs", boost::json::serialize(body));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(JSON(*r).as_object().at("id").as_string(), "proj");
    while (true) {
      auto msg = dialed->conn.Read(ctx);
      ASSERT_TRUE(msg) << "no root.changed: " << msg.error().Message();
      auto v = base::json::Parse(msg->data);
      if (!v || !v->is_object() || v->as_object().if_contains("type") == nullptr ||
          v->as_object().at("type") != "root.changed") {
        continue;
      }
      EXPECT_EQ(base::json::Write(v->as_object().at("payload")),
                R"({"action":"added","root_id":"proj"})");
      break;
    }
  }

  // The session as a fresh store reads it from disk.
  session::SessionPtr ReadStored(const std::string& key) {
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir_);
    root.home_dir = home_;
    auto store = session::NewManager(root, config::Environment(state_, home_));
    auto got = store->Get(base::Background(), key);
    EXPECT_TRUE(got) << got.error().Message();
    session::SessionPtr s = got ? *got : nullptr;
    (void)store->Shutdown();
    return s;
  }

  // The session's exchanges as "role: content" lines, read over HTTP when the route answers
  // and from disk otherwise.
  std::vector<std::string> Exchanges(const std::string& key, bool service_running) {
    std::vector<std::string> out;
    if (service_running) {
      auto r = Do("GET", "/api/sessions/" + key + "?root=proj");
      if (r && r->status == 200) {
        auto v = JSON(*r);
        const boost::json::value* ex =
            v.is_object() ? v.as_object().if_contains("exchanges") : nullptr;
        if (ex != nullptr && ex->is_array()) {
          for (const auto& e : ex->as_array()) {
            const auto& o = e.as_object();
            // The message of a running turn comes last with seq 0; it is not stored yet.
            if (o.contains("seq") && o.at("seq").to_number<int64_t>() == 0) continue;
            out.push_back(std::string(o.at("role").as_string()) + ": " +
                          std::string(o.at("content").as_string()));
          }
          return out;
        }
      }
    }
    session::SessionPtr s = ReadStored(key);
    if (s == nullptr) return out;
    for (const auto& e : s->exchanges) out.push_back(e.role + ": " + e.content);
    return out;
  }

  std::optional<base::TempDir> tmp_;
  std::string home_, xdg_, state_, root_dir_, base_;
  int port_ = 0;
  int chats_ = 0;
  net::HttpClient client_;
  std::unique_ptr<platform::Process> proc_;
  // Ends whatever the test started, also when the test process dies first.
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

TEST_F(ServiceE2E, ChatSurvivesStopAndRestart) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("Hello "))
      .Update("S1", Chunk("there."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", Chunk("Second answer"))
      .Reply("p2", R"({"stopReason":"end_turn"})")
      .Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  auto dirs = Do("GET", "/api/dirs");
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->status, 200);
  ASSERT_EQ(JSON(*dirs).as_array().size(), 1u);

  const std::string key = Chat("", "say hello");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(Chat(key, "and again"), key);
  const std::vector<std::string> want = {"user: say hello", "agent: Hello there.",
                                         "user: and again", "agent: Second answer"};
  EXPECT_EQ(Exchanges(key, true), want);

  // A second session with the Codex stand-in.
  const std::string codex_key = Chat("", "hi codex", true, "codex");
  ASSERT_FALSE(codex_key.empty());
  const std::vector<std::string> codex_want = {"user: hi codex", "agent: Hello"};
  EXPECT_EQ(Exchanges(codex_key, true), codex_want)
      << base::ReadFile(CodexLog()).value_or("no codex log");

  // A third with the Claude Code stand-in, which echoes the prompt it is given: the message,
  // then the context the service adds to a first message.
  const std::string claude_key = Chat("", "hi claude", true, "claude");
  ASSERT_FALSE(claude_key.empty());
  const std::vector<std::string> claude_want = Exchanges(claude_key, true);
  ASSERT_EQ(claude_want.size(), 2u)
      << base::ReadFile(base::paths::Join({ClaudeRecord(), "stdin.jsonl"})).value_or("no input");
  EXPECT_EQ(claude_want[0], "user: hi claude");
  EXPECT_TRUE(claude_want[1].starts_with("agent: echo: hi claude\n")) << claude_want[1];
  EXPECT_NE(claude_want[1].find("session_key=" + claude_key), std::string::npos);

  // The agents run as the service's children until the service stops; then nothing is left.
  const std::string scenario = agent.args().back();
  EXPECT_EQ(ProcessesWith(scenario).size(), 1u);
  EXPECT_EQ(ProcessesWith(CodexLog()).size(), 1u);
  EXPECT_EQ(ProcessesWith(ClaudeCommand()).size(), 1u);
  platform::ExitStatus exit = Stop();
  EXPECT_EQ(exit.code, 0) << Log();
  EXPECT_TRUE(ProcessesWith(scenario).empty());
  EXPECT_TRUE(ProcessesWith(CodexLog()).empty());
  EXPECT_TRUE(ProcessesWith(ClaudeCommand()).empty());
  EXPECT_EQ(Exchanges(key, false), want);
  EXPECT_EQ(Exchanges(codex_key, false), codex_want);
  EXPECT_EQ(Exchanges(claude_key, false), claude_want);

  // Started again over the same state: the root and the session are there.
  ASSERT_NO_FATAL_FAILURE(Start());
  dirs = Do("GET", "/api/dirs");
  ASSERT_TRUE(dirs);
  ASSERT_EQ(JSON(*dirs).as_array().size(), 1u) << dirs->body;
  EXPECT_EQ(Exchanges(key, true), want);
  EXPECT_EQ(Exchanges(codex_key, true), codex_want);
  EXPECT_EQ(Exchanges(claude_key, true), claude_want);
  EXPECT_EQ(Stop().code, 0);
}

// Scheduled prompts over HTTP, each run a chat turn of the scripted ACP agent: a task keeps its
// session, a task whose new-session expression never matches starts a new one on every run
// after its first, a task on a fixed session writes there, and a run that overlaps a running
// one is refused while the first goes on.
TEST_F(ServiceE2E, ScheduledRunsAreChatTurns) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("first"))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", Chunk("second"))
      .Reply("p2", R"({"stopReason":"end_turn"})")
      .NewSession(R"({"sessionId":"S2"})")
      .Expect("session/prompt", "p3")
      .Update("S2", Chunk("third"))
      .Reply("p3", R"({"stopReason":"end_turn"})")
      .NewSession(R"({"sessionId":"S3"})")
      .Expect("session/prompt", "p4")
      .Update("S3", Chunk("fourth"))
      .Reply("p4", R"({"stopReason":"end_turn"})")
      // The fixed-session run holds its turn until it is cancelled.
      .Expect("session/prompt", "p5")
      .Update("S1", Chunk("held"))
      .Expect("session/cancel")
      .Reply("p5", R"({"stopReason":"cancelled"})")
      .Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());

  auto create = [&](const std::string& name, const std::string& new_session_cron,
                    const std::string& fixed) {
    boost::json::object body{{"root_id", "proj"},
                             {"name", name},
                             {"enabled", false},
                             {"task_cron", "0 3 * * *"},
                             {"agent", "scripted"},
                             {"prompt", "run " + name},
                             {"new_session_cron", new_session_cron},
                             {"fixed_session_key", fixed}};
    auto r = Do("POST", "/api/scheduled-agent-tasks", boost::json::serialize(body));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    if (!r) return std::string();
    const boost::json::value v = JSON(*r);
    return std::string(v.at("task").at("id").as_string());
  };
  auto run = [&](const std::string& id) {
    auto r = Do("POST", "/api/scheduled-agent-tasks/" + id + "/run?root=proj");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message()) << "\n" << Log();
    if (!r) return boost::json::object();
    const boost::json::value v = JSON(*r);
    const boost::json::value* t = v.is_object() ? v.as_object().if_contains("task") : nullptr;
    return t && t->is_object() ? t->as_object() : boost::json::object();
  };
  auto text = [](const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  };

  // The same session on every run.
  const std::string keep = create("keep", "", "");
  boost::json::object one = run(keep);
  const std::string s1 = text(one, "session_key");
  ASSERT_FALSE(s1.empty());
  EXPECT_EQ(text(one, "last_error"), "");
  EXPECT_EQ(text(one, "last_success_at"), text(one, "last_run_at"));
  EXPECT_EQ(text(run(keep), "session_key"), s1);
  const std::vector<std::string> kept = {"user: run keep", "agent: first", "user: run keep",
                                         "agent: second"};
  EXPECT_EQ(Exchanges(s1, true), kept);

  // A new session by the new-session expression.
  const std::string fresh = create("fresh", "0 0 30 2 *", "");
  const std::string s2 = text(run(fresh), "session_key");
  const std::string s3 = text(run(fresh), "session_key");
  ASSERT_FALSE(s2.empty());
  EXPECT_NE(s2, s1);
  EXPECT_NE(s3, s2);
  EXPECT_EQ(Exchanges(s3, true), (std::vector<std::string>{"user: run fresh", "agent: fourth"}));

  // The fixed session, held by its agent while a second run is refused.
  const std::string fixed = create("fixed", "", s1);
  // The user's cancel ends the first run, which did not do what the task asks: a failed run.
  std::thread first([&] {
    boost::json::object cancelled = run(fixed);
    EXPECT_EQ(text(cancelled, "last_error"), "context canceled");
    EXPECT_NE(text(cancelled, "last_success_at"), text(cancelled, "last_run_at"));
  });
  EXPECT_TRUE(testutil::Eventually([&] {
    auto r = Do("GET", "/api/scheduled-agent-tasks?root=proj");
    if (!r || r->status != 200) return false;
    const boost::json::value listed = JSON(*r);
    for (const auto& t : listed.at("tasks").as_array()) {
      if (t.at("id") == boost::json::value(fixed) && t.as_object().contains("running")) {
        return true;
      }
    }
    return false;
  }));
  boost::json::object refused = run(fixed);
  EXPECT_EQ(text(refused, "last_error"), "previous run still active");
  EXPECT_TRUE(refused.contains("running"));
  // Cancelling the turn ends the first run.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
    auto dialed = net::DialWebSocket(
        ctx, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_id=e2e-cancel");
    ASSERT_TRUE(dialed) << dialed.error().Message();
    boost::json::object frame{
        {"id", "c1"},
        {"type", "session.cancel"},
        {"payload", boost::json::object{{"root_id", "proj"}, {"session_key", s1}}}};
    EXPECT_TRUE(dialed->conn.WriteText(ctx, boost::json::serialize(frame)));
    first.join();
  }
  auto r = Do("GET", "/api/scheduled-agent-tasks?root=proj");
  ASSERT_TRUE(r);
  const boost::json::value after = JSON(*r);
  for (const auto& t : after.at("tasks").as_array()) {
    EXPECT_FALSE(t.as_object().contains("running")) << t;
  }
  EXPECT_EQ(Exchanges(s1, true).back(), "agent: held");
  EXPECT_EQ(Stop().code, 0) << Log();
}

// A scheduled prompt whose Codex turn spawns a receiver thread: the thread's own turn comes
// after the run has returned, and still reaches the child session's client whole, with its one
// "session.done", while the service keeps answering (the run's callbacks outlive it safely).
TEST_F(ServiceE2E, AScheduledRunsReceiverThreadTalksAfterTheRun) {
  Script script;
  script.Initialize().Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);
  // Under AddressSanitizer a read of a finished call's stack is then caught, not missed.
  ASSERT_NO_FATAL_FAILURE(Start({}, {"ASAN_OPTIONS=detect_stack_use_after_return=1"}));
  ASSERT_NO_FATAL_FAILURE(AddRoot());

  boost::json::object body{{"root_id", "proj"},      {"name", "helpers"},
                           {"enabled", false},       {"task_cron", "0 3 * * *"},
                           {"agent", "codex"},       {"prompt", "spawn a helper"},
                           {"new_session_cron", ""}, {"fixed_session_key", ""}};
  auto made = Do("POST", "/api/scheduled-agent-tasks", boost::json::serialize(body));
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().Message());
  const std::string id(JSON(*made).at("task").at("id").as_string());
  auto ran = Do("POST", "/api/scheduled-agent-tasks/" + id + "/run?root=proj");
  ASSERT_TRUE(ran && ran->status == 200) << (ran ? ran->body : ran.error().Message()) << Log();
  const boost::json::object task = JSON(*ran).at("task").as_object();
  EXPECT_FALSE(task.contains("last_error")) << task;
  EXPECT_EQ(task.at("last_success_at"), task.at("last_run_at"));
  const std::string parent(task.at("session_key").as_string());

  auto children = Do("GET", "/api/sessions/children?root=proj&parent_session_key=" + parent);
  ASSERT_TRUE(children && children->status == 200)
      << (children ? children->body : children.error().Message());
  const boost::json::value listed = JSON(*children);
  const boost::json::array* items = listed.is_array() ? &listed.as_array() : nullptr;
  if (items == nullptr && listed.is_object() && listed.as_object().contains("sessions")) {
    items = &listed.at("sessions").as_array();
  }
  ASSERT_TRUE(items != nullptr && items->size() == 1) << children->body;
  const std::string child(items->front().at("key").as_string());

  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto dialed = net::DialWebSocket(
      ctx, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_id=e2e-child");
  ASSERT_TRUE(dialed) << dialed.error().Message();
  net::WebSocket ws = std::move(dialed->conn);
  boost::json::object ready{
      {"type", "session.ready"},
      {"payload", boost::json::object{{"root_id", "proj"}, {"session_key", child}}}};
  ASSERT_TRUE(ws.WriteText(ctx, boost::json::serialize(ready)));
  // A connection's requests are handled in order: once the ping is answered, the client is
  // bound to the child, and the receiver thread may speak.
  ASSERT_TRUE(ws.WriteText(ctx, R"({"id":"p1","type":"ping"})"));
  std::string streamed;
  bool done = false;
  while (!done) {
    auto msg = ws.Read(ctx);
    ASSERT_TRUE(msg) << msg.error().Message() << "\nlog:\n" << Log();
    auto v = base::json::Parse(msg->data);
    if (!v || !v->is_object()) continue;
    const auto& o = v->as_object();
    const std::string type(o.at("type").as_string());
    if (o.contains("id") && o.at("id") == "p1") {
      ASSERT_TRUE(base::WriteFile(ReceiverGo(), "go\n"));
      continue;
    }
    const boost::json::value* p = o.if_contains("payload");
    if (p == nullptr || !p->is_object() || !p->as_object().contains("session_key") ||
        p->at("session_key") != boost::json::value(child)) {
      continue;
    }
    if (type == "session.stream") {
      const auto& ev = p->at("event");
      if (ev.at("type") == "message_chunk") streamed += ev.at("data").at("content").as_string();
    } else if (type == "session.done") {
      done = true;
    }
  }
  EXPECT_EQ(streamed, "later");
  EXPECT_TRUE(testutil::Eventually([&] {
    std::vector<std::string> ex = Exchanges(child, true);
    return !ex.empty() && ex.back() == "agent: later";
  })) << Log();
  auto health = Do("GET", "/health");
  ASSERT_TRUE(health && health->status == 200) << Log();
  EXPECT_EQ(Log().find("AddressSanitizer"), std::string::npos) << Log();
  EXPECT_EQ(Stop().code, 0) << Log();
}

// A run-now whose client goes away during the turn (its request ends) did not do what the task
// asks: it is recorded as a failed run with "context canceled", and the notification script
// hears of a failed run, never of "scheduled.done".
TEST_F(ServiceE2E, ARunNowWhoseClientLeftIsAFailedRun) {
  Script script;
  script.Initialize().Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);
  const std::string notes = base::paths::Join({tmp_->path(), "notes"});
  ASSERT_TRUE(base::MkdirAll(notes));
  const std::string notify = base::paths::Join({tmp_->path(), "notify.sh"});
  ASSERT_TRUE(base::WriteFile(
      notify, "#!/bin/sh\ncat > " + notes + "/.n.$$ && mv " + notes + "/.n.$$ " + notes + "/n.$$\n",
      0755));
  ASSERT_NO_FATAL_FAILURE(Start({"-notify-script", notify}));
  ASSERT_NO_FATAL_FAILURE(AddRoot());

  // The stand-in Codex holds a "hang" turn until it is interrupted.
  boost::json::object body{{"root_id", "proj"},      {"name", "held"},
                           {"enabled", false},       {"task_cron", "0 3 * * *"},
                           {"agent", "codex"},       {"prompt", "hang on"},
                           {"new_session_cron", ""}, {"fixed_session_key", ""}};
  auto made = Do("POST", "/api/scheduled-agent-tasks", boost::json::serialize(body));
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().Message());
  const std::string id(JSON(*made).at("task").at("id").as_string());

  auto [client_ctx, leave] = base::WithCancel(base::Background());
  std::thread client([&, client_ctx = client_ctx] {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/api/scheduled-agent-tasks/" + id + "/run?root=proj";
    req.timeout = std::chrono::seconds(60);
    EXPECT_FALSE(client_.Do(client_ctx, req));  // it leaves before the answer
  });
  ASSERT_TRUE(testutil::Eventually([&] {
    return base::ReadFile(CodexLog()).value_or("").find("turn/start") != std::string::npos;
  })) << Log();
  leave();
  client.join();

  boost::json::object task;
  ASSERT_TRUE(testutil::Eventually([&] {
    auto r = Do("GET", "/api/scheduled-agent-tasks?root=proj");
    if (!r || r->status != 200) return false;
    const boost::json::value listed = JSON(*r);
    for (const auto& t : listed.at("tasks").as_array()) {
      if (t.at("id") == boost::json::value(id) && !t.as_object().contains("running") &&
          t.as_object().contains("last_run_at")) {
        task = t.as_object();
        return true;
      }
    }
    return false;
  })) << Log();
  ASSERT_TRUE(task.contains("last_error")) << task;
  EXPECT_EQ(task.at("last_error"), "context canceled") << task;
  EXPECT_FALSE(task.contains("last_success_at")) << task;

  // The failure is notified; nothing says the run was done.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : base::ReadDir(notes).value_or(std::vector<base::FileInfo>{})) {
      if (e.name.starts_with("n.")) {
        out.push_back(base::ReadFile(base::paths::Join({notes, e.name})).value_or(""));
      }
    }
    return out;
  };
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const std::string& t : texts()) {
      if (t.find("scheduled.failed") != std::string::npos) return true;
    }
    return false;
  })) << Log();
  for (const std::string& t : texts()) {
    EXPECT_EQ(t.find("scheduled.done"), std::string::npos) << t;
  }
  EXPECT_EQ(Stop().code, 0) << Log();
}

// The agents list as GET /api/agents gives it, by name.
std::map<std::string, boost::json::object> AgentsByName(const boost::json::value& list) {
  std::map<std::string, boost::json::object> out;
  for (const auto& a : list.at("agents").as_array()) {
    out[std::string(a.at("name").as_string())] = a.as_object();
  }
  return out;
}

// A Codex model that cannot be reached: the client hears of every retry, a cancel ends the
// turn, and the agent no longer lists as available. A message for an agent nobody configured
// is refused before anything is made, and that agent is listed nowhere.
TEST_F(ServiceE2E, UnreachableModelsAndUnconfiguredAgents) {
  Script script;
  script.Initialize();
  ScriptedAgent agent(script);
  UseAgent(agent);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  const std::string key = Chat("", "hi codex", true, "codex");
  ASSERT_FALSE(key.empty());
  auto listed = Do("GET", "/api/agents");
  ASSERT_TRUE(listed && listed->status == 200);
  ASSERT_TRUE(AgentsByName(JSON(*listed))["codex"].at("available").as_bool()) << listed->body;

  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  auto dialed = net::DialWebSocket(
      ctx, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_id=e2e-unreachable");
  ASSERT_TRUE(dialed) << dialed.error().Message();
  net::WebSocket& ws = dialed->conn;
  auto send = [&](const std::string& id, const std::string& type, boost::json::object payload) {
    payload["root_id"] = "proj";
    boost::json::object frame{{"id", id}, {"type", type}, {"payload", std::move(payload)}};
    EXPECT_TRUE(ws.WriteText(ctx, boost::json::serialize(frame)));
  };
  // Reads frames until one of the type (and with the id, when given) arrives.
  auto read_until = [&](std::string_view type, std::string_view id) -> boost::json::object {
    while (true) {
      auto msg = ws.Read(ctx);
      EXPECT_TRUE(msg) << "no " << type << "; log:\n" << Log();
      if (!msg) return {};
      auto v = base::json::Parse(msg->data);
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      if (o.at("type").as_string() != type) continue;
      if (!id.empty() && (!o.contains("id") || o.at("id").as_string() != id)) continue;
      return o;
    }
  };
  send("u1", "session.message",
       {{"session_key", key},
        {"content", "unreachable stuck"},
        {"type", "chat"},
        {"agent", "codex"}});
  for (boost::json::object f = read_until("session.stream", "");;
       f = read_until("session.stream", "")) {
    if (f.empty()) break;
    const auto& ev = f.at("payload").at("event").as_object();
    if (ev.at("type").as_string() != "recovery") continue;
    EXPECT_EQ(ev.at("data").at("message").as_string(),
              "Reconnecting... waiting for network (Connection failed: error sending request)");
    break;
  }
  send("c1", "session.cancel", {{"session_key", key}});
  ASSERT_FALSE(read_until("session.done", "u1").empty());
  listed = Do("GET", "/api/agents");
  ASSERT_TRUE(listed && listed->status == 200);
  auto agents = AgentsByName(JSON(*listed));
  EXPECT_FALSE(agents["codex"].at("available").as_bool()) << listed->body;
  EXPECT_EQ(agents["codex"]["error"].as_string(),
            "Reconnecting... waiting for network (Connection failed: error sending request)");

  send("n1", "session.message",
       {{"session_key", ""}, {"content", "hello"}, {"type", "chat"}, {"agent", "nobody"}});
  boost::json::object refused = read_until("session.error", "n1");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.at("error").at("message").as_string(), "agent not configured: nobody");
  auto sessions = Do("GET", "/api/sessions?root=proj");
  ASSERT_TRUE(sessions && sessions->status == 200);
  EXPECT_EQ(sessions->body.find("nobody"), std::string::npos) << sessions->body;
  listed = Do("GET", "/api/agents?all=1");
  ASSERT_TRUE(listed && listed->status == 200);
  EXPECT_FALSE(AgentsByName(JSON(*listed)).contains("nobody")) << listed->body;
  EXPECT_EQ(Stop().code, 0);
}

// A command session's shell lives on between commands, with what the user left running in the
// background, until the service stops.
TEST_F(ServiceE2E, ShellJobsEndWithTheService) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  const std::string job = std::string("sleep") + '\0' + "3171.25";  // as /proc shows its argv
  ASSERT_FALSE(Chat("", "sleep 3171.25 >/dev/null 2>&1 &", true, "", "command").empty());
  EXPECT_EQ(ProcessesWith(job).size(), 1u) << Log();
  EXPECT_EQ(Stop().code, 0) << Log();
  EXPECT_TRUE(ProcessesWith(job).empty());
}

// Helpers that an agent and a shell detach as daemons do (a double fork with setsid) are no
// descendants of theirs any more; the service adopts them as their subreaper and ends them with
// their trees when it stops.
TEST_F(ServiceE2E, DetachedDaemonsEndWithTheService) {
  Script script;
  script.Initialize()
      .Step(R"({"spawn":["sh","-c","setsid sleep 3178.5 </dev/null >/dev/null 2>&1 &"],)"
            R"("pid_file":"/dev/null"})")
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("started"))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  ASSERT_FALSE(Chat("", "start your daemon").empty());
  ASSERT_FALSE(
      Chat("", "(setsid sleep 3179.5 </dev/null >/dev/null 2>&1 &)", true, "", "command").empty());
  const std::string agent_daemon = std::string("sleep") + '\0' + "3178.5";
  const std::string shell_daemon = std::string("sleep") + '\0' + "3179.5";
  const pid_t service = proc_->Pid();
  for (const std::string& d : {agent_daemon, shell_daemon}) {
    // Its parent has gone: the service adopted it.
    ASSERT_TRUE(testutil::Eventually([&] {
      auto found = ProcessesWith(d);
      if (found.size() != 1) return false;
      auto e = platform::ReadProcess(found[0]);
      return e && e->ppid == service;
    })) << "not adopted: "
        << d << "\nlog:\n"
        << Log();
  }
  EXPECT_EQ(Stop().code, 0) << Log();
  EXPECT_TRUE(ProcessesWith(agent_daemon).empty());
  EXPECT_TRUE(ProcessesWith(shell_daemon).empty());
}

TEST_F(ServiceE2E, OtherLocalUsersAreRefused) {
  if (!testutil::CanRunAsOtherUser()) GTEST_SKIP() << "a client of another user needs root";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto status_as = [](const std::string& uid, const std::string& args) {
    return testutil::CurlAs(uid, "-o /dev/null -w '%{http_code}' " + args);
  };
  const std::string dirs = base_ + "/api/dirs";
  const std::string ws =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' '" +
      base_ + "/ws?client_id=other'";
  // Without encryption a loopback peer passes the protection, so another account of the machine
  // could read the owner's files and run commands as the owner; it is refused before any handler.
  EXPECT_EQ(status_as("65534", dirs), "403");
  EXPECT_EQ(status_as("65534", "-X POST -d '{\"path\":\"/tmp\"}' " + dirs), "403");
  EXPECT_EQ(status_as("65534", ws), "403");
  EXPECT_EQ(status_as("", dirs), "200");
  EXPECT_EQ(status_as("", "-m 2 " + ws), "101");
}

// What the service refuses from a request's head is answered before its body arrives: a client
// that declares a body and sends a little of it holds nothing while it stalls.
TEST_F(ServiceE2E, RefusalsDoNotWaitForTheBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string name, host, extra, error;
  } cases[] = {
      {"relayed without encryption", "127.0.0.1", "X-Velnor-Relayed: 1\r\n",
       "end-to-end encryption required for remote access"},
      {"foreign host", "evil.example", "", "host not allowed"},
  };
  for (const Case& c : cases) {
    net::testing::RawConn conn(port_);
    conn.Send("POST /api/dirs HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.extra +
              "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pa");
    std::string resp = conn.ReadResponse();
    EXPECT_EQ(net::testing::StatusOf(resp), 403) << c.name << ": " << resp;
    EXPECT_NE(net::testing::BodyOf(resp).find(c.error), std::string::npos) << c.name;
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
  }
}

TEST_F(ServiceE2E, KilledMidTurnKeepsEveryStoredExchange) {
  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("First answer"))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Expect("session/prompt", "p2")
      .Update("S1", Chunk("half a rep"))
      .Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  const std::string key = Chat("", "first question");
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(Chat(key, "second question", /*wait=*/false), key);
  // The second turn is under way once the agent read its prompt.
  ASSERT_TRUE(testutil::Eventually([&] { return agent.Received("session/prompt").size() == 2; }));
  Kill();

  // The agent lost its peer and ends; the stored turn reads back after a new start.
  const std::string scenario = agent.args().back();
  EXPECT_TRUE(testutil::Eventually([&] { return ProcessesWith(scenario).empty(); }));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> got = Exchanges(key, true);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "user: first question");
  EXPECT_EQ(got[1], "agent: First answer");
  EXPECT_EQ(Stop().code, 0);
}

// A finished chat turn reaches the subscribed browser through its push service, and the
// user's notification script, with one and the same payload.
TEST_F(ServiceE2E, FinishedTurnIsNotifiedByWebPushAndTheScript) {
  const std::string missing = webpush::testing::MissingPushEndpoint();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  auto peer = webpush::testing::PushEndpoint::Start(tmp_->path(), {{.path = "/push/phone"}});
  ASSERT_TRUE(peer) << peer.error().Message();

  Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Update("S1", Chunk("Built it."))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  UseAgent(agent);
  const std::string received = base::paths::Join({tmp_->path(), "notified.json"});
  const std::string notify = base::paths::Join({tmp_->path(), "notify.sh"});
  ASSERT_TRUE(base::WriteFile(
      notify, "#!/bin/sh\ncat > " + received + ".tmp && mv " + received + ".tmp " + received + "\n",
      0755));

  // The contact the VAPID token names is a setting (an e-mail address gets "mailto:").
  ASSERT_NO_FATAL_FAILURE(
      Start({"-notify-script", notify}, {"VELNOR_WEB_PUSH_SUBJECT=ops@example.org"}));
  ASSERT_NO_FATAL_FAILURE(AddRoot());
  webpush::Subscription sub = (*peer)->SubscriptionFor("/push/phone");
  boost::json::object body{{"endpoint", sub.endpoint},
                           {"keys", {{"auth", sub.keys.auth}, {"p256dh", sub.keys.p256dh}}},
                           {"platform", "android"}};
  auto saved = Do("POST", "/api/web-push/subscriptions", boost::json::serialize(body));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto status = Do("GET", "/api/web-push/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(JSON(*status).at("subscription_count"), 1);
  EXPECT_EQ(JSON(*status).at("vapid_public_key").as_string().size(), 87u);

  const std::string key = Chat("", "build it");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(testutil::Eventually([&] { return (*peer)->Received().size() == 1; }))
      << "nothing reached the push service; log:\n"
      << Log();
  boost::json::object rec = (*peer)->Received()[0];
  ASSERT_FALSE(rec.contains("error")) << base::json::Write(rec);
  EXPECT_EQ(rec.at("vapid").at("claims").at("aud").as_string(), (*peer)->origin());
  EXPECT_EQ(rec.at("vapid").at("claims").at("sub").as_string(), "mailto:ops@example.org");
  auto pushed = base::json::ParseObject(rec.at("payload").as_string());
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->at("type").as_string(), "session.done");
  EXPECT_EQ(pushed->at("body").as_string(), "Built it.");
  EXPECT_TRUE(pushed->at("title").as_string().starts_with("proj · "));
  EXPECT_TRUE(pushed->at("title").as_string().ends_with(" · 完成"));
  EXPECT_EQ(pushed->at("data").at("sessionKey").as_string(), key);
  EXPECT_EQ(pushed->at("data").at("rootId").as_string(), "proj");
  EXPECT_EQ(pushed->at("url").as_string(), "./?root=proj&session=" + key);

  ASSERT_TRUE(testutil::Eventually([&] { return *base::Exists(received); }))
      << "the notification script did not run; log:\n"
      << Log();
  EXPECT_EQ(*base::ReadFile(received), rec.at("payload").as_string());

  // The test message of the settings page goes out at once.
  auto test = Do("POST", "/api/web-push/test",
                 boost::json::serialize(boost::json::object{{"endpoint", sub.endpoint}}));
  ASSERT_TRUE(test);
  EXPECT_EQ(test->status, 200) << test->body;
  ASSERT_EQ((*peer)->Received().size(), 2u);
  EXPECT_NE((*peer)->Received()[1].at("payload").as_string().find(R"("type":"test")"),
            std::string::npos);
  // The key pair stays in the state directory, owner-only.
  EXPECT_TRUE(*base::Exists(base::paths::Join({state_, "web-push-vapid.json"})));
}

}  // namespace
}  // namespace velnor::app
