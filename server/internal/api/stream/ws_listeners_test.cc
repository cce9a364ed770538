// The "/ws" handler's listener broadcasts and initial pushes through real WebSocket connections:
// every client gets the file, related-file, agent-status, update and import events; a client that
// connects gets the update status and the running imports; the listeners register once.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "server/internal/agent/prober.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_internal.h"
#include "server/internal/api/stream/internal/ws_test_support.h"

namespace velnor::api {
namespace {

using testing::HubClient;
using testing::LiveStack;
using Frames = std::vector<boost::json::value>;

// The payloads of the frames of this type, as JSON text, in arrival order.
std::vector<std::string> Payloads(const Frames& frames, std::string_view type) {
  // Payloads are written back to text, so a comparison covers key order and missing keys as well
  // as values.
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.at("type").as_string() == type) out.push_back(base::json::Write(f.at("payload")));
  }
  return out;
}

// Waits for at least n frames, so a surplus does not fail here; tests that need an exact number
// check the collected frames afterwards.
bool WaitCount(HubClient& c, std::string_view type, int n) {
  return c.WaitFor([&](const Frames& fs) { return testing::CountType(fs, type) >= n; });
}

base::Time At(int64_t unix_seconds) { return base::Time::FromUnix(unix_seconds, 0); }

// The times are fixed and 60 seconds apart: 1700000000 is written as 2023-11-14T22:13:20Z and
// 1700000060 as 22:14:20. The fields target_path and root_id stay empty, so their keys must be
// missing from the JSON.
githubimport::Status Import(std::string id, std::string status) {
  return {.task_id = std::move(id),
          .url = "https://github.com/o/r",
          .status = std::move(status),
          .progress = 40,
          .message = "cloning",
          .created_at = At(1700000000),
          .updated_at = At(1700000060)};
}

TEST(WSListenersTest, ConnectingClientGetsUpdateAndRunningImports) {
  LiveStack st;
  testing::FakeUpdateService update;
  testing::FakeGitHubImport github;
  // The fields left unset matter too: release_name and release_body must be absent from the frame,
  // message must be "" and last_checked_at the zero time.
  update.Set({.current_version = "v1.2.0",
              .latest_version = "v1.3.0",
              .has_update = true,
              .status = "available",
              .release_url = "https://example.com/r",
              .published_at = At(1700000000),
              .auto_update_supported = true});
  // Three states, of which only the running one, t1, may be pushed to a client that connects.
  github.Set(Import("t1", "cloning"));
  github.Set(Import("t2", "done"));
  github.Set(Import("t3", "failed"));
  // The fakes are put in place before the client connects, because the initial push reads both
  // services at that point.
  st.live.update = &update;
  st.live.github = &github;

  HubClient a(st.URL("a"));
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(WaitCount(a, "app.update", 1));
  ASSERT_TRUE(WaitCount(a, "github.import", 1));
  // Both arrive before anything the client asks for.
  ASSERT_TRUE(a.Send(boost::json::object{{"id", "p"}, {"type", "ping"}}));
  // The pong marks the end of the initial pushes: it answers a request sent after them, so a
  // wrongly pushed t2 or t3 would already be among the frames.
  ASSERT_TRUE(WaitCount(a, "pong", 1));
  Frames fs = a.Frames();
  // Exactly three: the update status, import t1 and the pong, in that order.
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(base::json::Write(fs[0]),
            R"({"type":"app.update","payload":{"state":{"current_version":"v1.2.0",)"
            R"("latest_version":"v1.3.0","has_update":true,"status":"available","message":"",)"
            R"("release_url":"https://example.com/r","published_at":"2023-11-14T22:13:20Z",)"
            R"("last_checked_at":"0001-01-01T00:00:00Z","auto_update_supported":true}}})");
  // Only the import that is neither done nor failed.
  EXPECT_EQ(base::json::Write(fs[1]),
            R"({"type":"github.import","payload":{"status":{"task_id":"t1",)"
            R"("url":"https://github.com/o/r","status":"cloning","progress":40,)"
            R"("message":"cloning","created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:14:20Z"}}})");
}

TEST(WSListenersTest, ServiceEventsReachEveryClient) {
  LiveStack st;
  testing::FakeUpdateService update;
  testing::FakeGitHubImport github;
  agent::Config cfg;
  cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"}};
  // The lookup is replaced by one that finds a path for any command, so the test needs no agent
  // installed on the machine.
  agent::Prober prober(st.env(), cfg, nullptr, std::chrono::seconds(300),
                       {.look_path = [](std::string_view) -> base::Result<std::string> {
                         return std::string("/usr/bin/claude-bin");
                       }});
  st.live.update = &update;
  st.live.github = &github;
  st.live.prober = &prober;

  HubClient a(st.URL("a")), b(st.URL("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Two connections, one registration per source (the watcher's batch listener included).
  EXPECT_EQ(st.live.watcher_listeners(), std::make_tuple(size_t{1}, size_t{1}, size_t{1}));
  EXPECT_EQ(update.listeners(), 1u);
  EXPECT_EQ(github.listeners(), 1u);
  // The update status as it stood at the connection (the zero status), to each client.
  ASSERT_TRUE(WaitCount(a, "app.update", 1) && WaitCount(b, "app.update", 1));

  st.live.Fire(fs::FileChangeBatchEvent{
      .root_id = "proj",
      .paths = {"a.txt", "src"},
      .dirs = {"src"},
      .events = {{.root_id = "proj", .path = "a.txt", .op = "WRITE"},
                 {.root_id = "proj", .path = "src", .op = "CREATE", .is_dir = true}}});
  // This batch has no dirs and its entry has no root_id: dirs must come out as null, and the
  // missing root_id makes no difference because entries are sent without one.
  st.live.Fire(fs::FileChangeBatchEvent{
      .root_id = "proj", .paths = {"gone.txt"}, .events = {{.path = "gone.txt", .op = "REMOVE"}}});
  st.live.Fire(fs::FileChangeEvent{.root_id = "proj", .path = "b.txt", .op = "CREATE"});
  st.live.Fire(fs::RelatedFileEvent{.root_id = "proj", .session_key = "k1", .path = "a.txt"});
  // The match leaves current unset and has no root of its own, so the frame must show current as
  // false and the event's "proj" as the worktree's root_id.
  st.live.Fire(fs::RelatedFileEvent{.root_id = "proj",
                                    .session_key = "k1",
                                    .path = "lib/x.go",
                                    .related_worktree = fs::RelatedWorktreeMatch{
                                        .path = "/w/wt1", .branch = "feat", .head = "abc"}});
  // A reported failure must reach the clients as one status event, with available false and the
  // error's text unchanged.
  prober.ReportRuntimeFailure("claude", base::NewError("spawn claude-bin: not found"));
  update.Set({.current_version = "v1.2.0", .status = "downloading", .message = "50%"});
  // This is the last event fired, and it is the first import frame for both clients, since no
  // import was running when they connected.
  github.Set(Import("t9", "done"));

  for (HubClient* c : {&a, &b}) {
    // The checks below rely on this wait: the import was fired last, so the file and agent frames,
    // which are not waited for by themselves, should be in by now.
    ASSERT_TRUE(WaitCount(*c, "github.import", 1));
    ASSERT_TRUE(WaitCount(*c, "app.update", 2));
    Frames fs = c->Frames();
    EXPECT_EQ(Payloads(fs, "file.changed.batch"),
              (std::vector<std::string>{
                  R"({"root_id":"proj","paths":["a.txt","src"],"dirs":["src"],"events":[)"
                  R"({"path":"a.txt","op":"WRITE","is_dir":false},)"
                  R"({"path":"src","op":"CREATE","is_dir":true}]})",
                  R"({"root_id":"proj","paths":["gone.txt"],"dirs":null,"events":[)"
                  R"({"path":"gone.txt","op":"REMOVE","is_dir":false}]})"}));
    // The exact list also shows that the paths of the two batches are not repeated as single
    // "file.changed" frames.
    EXPECT_EQ(Payloads(fs, "file.changed"),
              std::vector<std::string>{
                  R"({"root_id":"proj","path":"b.txt","op":"CREATE","is_dir":false})"});
    EXPECT_EQ(Payloads(fs, "session.related_files.updated"),
              (std::vector<std::string>{
                  R"({"root_id":"proj","session_key":"k1","path":"a.txt"})",
                  R"({"root_id":"proj","session_key":"k1","path":"lib/x.go",)"
                  R"("related_worktree":{"root_id":"proj","path":"/w/wt1","branch":"feat",)"
                  R"("head":"abc","current":false}})"}));
    auto status = Payloads(fs, "agent.status.changed");
    ASSERT_EQ(status.size(), 1u);
    auto v = base::json::Parse(status[0]);
    ASSERT_TRUE(v);
    const auto& o = v->as_object();
    // The number of keys is fixed, so adding or dropping one in AgentStatusChangedJson must be
    // matched here and in the test of the empty status.
    EXPECT_EQ(o.size(), 22u) << status[0];
    EXPECT_EQ(base::json::Write(o.at("name")), R"("claude")");
    EXPECT_EQ(base::json::Write(o.at("available")), "false");
    EXPECT_EQ(base::json::Write(o.at("error")), R"("spawn claude-bin: not found")");
    // The provider-switch capability, as the agent list sends it.
    EXPECT_EQ(base::json::Write(o.at("supports_api_provider_switch")), "true");
    EXPECT_EQ(base::json::Write(o.at("supported_api_provider_protocols")),
              R"(["anthropic-compatible"])");
    // These keys must stay out of the event; naming them makes a failure say which one slipped in.
    for (const char* key : {"last_used", "pinned_models", "brief", "install_commands"}) {
      EXPECT_FALSE(o.contains(key)) << key;
    }
    // The last frame is the broadcast; the one before it is the zero status pushed on connecting.
    EXPECT_EQ(Payloads(fs, "app.update").back(),
              R"({"state":{"current_version":"v1.2.0","has_update":false,)"
              R"("status":"downloading","message":"50%","published_at":"0001-01-01T00:00:00Z",)"
              R"("last_checked_at":"0001-01-01T00:00:00Z","auto_update_supported":false}})");
    // The change to "done" is broadcast too; only the initial push leaves finished imports out.
    EXPECT_NE(Payloads(fs, "github.import")[0].find(R"("task_id":"t9")"), std::string::npos);
  }

  // A handler that is gone is no longer reached by the services, which keep their listeners.
  st.CloseServer();
  // The server is closed first, so no connection is still using the handler when it is destroyed.
  st.handler.reset();
  // No expectation follows these calls: the test passes when the listeners left in the services
  // return without touching the destroyed handler.
  st.live.Fire(fs::FileChangeEvent{.root_id = "proj", .path = "late.txt", .op = "WRITE"});
  update.Set({.status = "idle"});
  prober.ReportSuccess("claude");
}

// Pins the full set and order of keys for a status with only a name: lists are null rather than
// [], texts are "" and no key is dropped.
TEST(WSListenersTest, AgentStatusKeysOfAnEmptyStatus) {
  EXPECT_EQ(base::json::Write(AgentStatusChangedJson(agent::types::Status{.name = "codex"})),
            R"({"name":"codex","protocol":"","installed":false,"available":false,"version":"",)"
            R"("error":"","last_probe":"0001-01-01T00:00:00Z","current_model_id":"",)"
            R"("current_mode_id":"","default_model_id":"","default_effort":"",)"
            R"("default_fast_service":"","supports_api_provider_switch":false,)"
            R"("supported_api_provider_protocols":null,"supports_fast_service":false,)"
            R"("efforts":null,"models":null,"modes":null,"models_error":"","modes_error":"",)"
            R"("commands":null,"commands_error":""})");
}

}  // namespace
}  // namespace velnor::api
