/*
 * Runs sync, sync-all and the switch against a temporary state directory, with scripted HTTP
 * endpoints as the providers and a recording writer where the agents' configuration files would be
 * written. The fixture hands every operation the same SyncServices, which starts with just the
 * environment and the writer; a test adds the preferences store, pool, prober or probe runner it
 * needs. Results are checked twice, in the returned records and in the registry file, so a refused
 * request can be shown to leave the stored text unchanged. The switch is also driven through a
 * real child program, which makes that test depend on a shell and on polling for processes.
 */
#include "server/internal/agent/providers/sync.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/providers/switch_probes.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"
#include "server/internal/preferences/preferences.h"
#include "testing/testutil/eventually.h"

namespace velnor::agent::providers {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeModelAPI;

// A stand-in for the agent configuration writers: records each call and, for a live switch,
// gives the agent's next program the provider's URL in its environment.
class RecordingWriter : public ConfigWriter {
 public:
  // Holds a copy of the provider, because the writer gets it by reference and the checks run after
  // the operation has returned. Of the live argument only its presence is kept, which is what
  // tells a switch from a files-only re-apply.
  struct Call {
    std::string agent;
    bool live = false;
    APIProvider provider;
  };
  base::Status ApplyAgentAPIProvider(const std::string& agent, const LiveAgents* live,
                                     const APIProvider& provider) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a call that is made to fail is counted too and an
    // empty list proves that the writer was not reached.
    calls.push_back(Call{agent, live != nullptr, provider});
    if (!fail_with.empty()) return base::Unexpected(base::NewError(fail_with));
    // A process keeps the environment it was started with, so this reaches the agent's next
    // program and not the running one. That is why the switch has to stop the running program.
    if (live != nullptr && live->pool != nullptr) {
      return live->pool->SetAgentEnv(agent, {{"PROVIDER_URL", provider.base_url}});
    }
    return {};
  }
  std::mutex mu;
  std::vector<Call> calls;
  // Empty means success; any other text becomes the message of the error returned.
  std::string fail_with;
};

// Tests put pointers to their own local stores and pools into svc_. Those locals die before the
// fixture does, so code added to a teardown must not follow these pointers.
class ProviderSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-providers-sync-");
    // A fatal failure here keeps the test body from running, so the tests can use the optionals
    // without checking them.
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    state_ = base::paths::Join({tmp_->path(), "state"});
    ASSERT_TRUE(base::MkdirAll(state_));
    // State and home both lie inside the temporary directory, which keeps the tests away from the
    // user's own files.
    env_.emplace(state_, base::paths::Join({tmp_->path(), "home"}));
    // Points into the optional, so env_ must not be emplaced again after this.
    svc_.env = &*env_;
    svc_.writer = &writer_;
  }
  std::string Path() { return base::paths::Join({state_, "api-providers.json"}); }
  // A file that cannot be read gives a fixed marker, so a before-and-after comparison also notices
  // a registry file that appears or disappears.
  std::string Text() { return base::ReadFile(Path()).value_or("<none>"); }
  std::vector<APIProvider> Stored() {
    auto got = ReadAgentAPIProviders(*env_);
    EXPECT_TRUE(got) << got.error().Message();
    // A failed read is reported above and then yields an empty list, so the caller's size check
    // stops the test before it indexes anything.
    return got.value_or(std::vector<APIProvider>{});
  }
  // The fake answering the OpenAI and Anthropic styles with these ids.
  void Serve(FakeModelAPI& api, const Strings& ids) {
    boost::json::array data;
    for (const auto& id : ids) data.push_back(boost::json::object{{"id", id}});
    const std::string list = base::json::Write(boost::json::object{{"data", data}});
    // One route answers both styles with the same list, which is why a provider served this way is
    // found to speak both protocols.
    api.Script(R"([{"method": "GET", "path": "/v1/models", "json": )" + list + "}]");
  }
  void Agents(const Config& cfg) {
    // The switch refuses agents that are not configured, so this has to run before a switch that
    // should get past that check.
    ASSERT_TRUE(WriteConfigFile(base::paths::Join({state_, "agents.json"}), EncodeConfig(cfg)));
  }

  std::optional<base::TempDir> tmp_;
  std::string state_;
  std::optional<config::Environment> env_;
  RecordingWriter writer_;
  SyncServices svc_;
};

// Covers an update by trimmed name, a new provider whose id is taken, a repeated name and a name
// that gives no slug, all in one request.
TEST_F(ProviderSyncTest, SyncAddsAndUpdatesByName) {
  FakeModelAPI api;
  Serve(api, {"claude-a", "gpt-4o"});
  // The stored name has spaces around it and must still match "Kept". The second record owns the
  // id "api-taken" under a different name, so the request's "taken" cannot update it and needs
  // another id.
  ASSERT_TRUE(WriteAgentAPIProviders(
      *env_, {APIProvider{.id = "api-kept",
                          .name = " Kept ",
                          .base_url = "https://old",
                          .api_key = "old",
                          .created_at = "c0",
                          .updated_at = "u0"},
              APIProvider{.id = "api-taken", .name = "Other name"},
              APIProvider{.id = "api-untouched", .name = "Untouched", .updated_at = "u9"}}));
  // The second "Kept" has an unsupported URL scheme and an empty key. The request succeeding shows
  // that a repeat is dropped before validation and that the first entry wins.
  auto got = SyncAgentAPIProviders(
      base::Background(), svc_,
      {CreateRequest{"Kept", api.URL("/"), " new-key "}, CreateRequest{"taken", api.URL(), "k"},
       CreateRequest{"Kept", "ftp://not-even-checked", ""},
       CreateRequest{"\xe4\xb8\xad", api.URL(), "k"}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u) << "a repeated name is skipped";
  const APIProvider& kept = (*got)[0];
  EXPECT_EQ(kept.id, "api-kept");
  EXPECT_EQ(kept.name, "Kept");
  // The request gave the URL with a trailing slash and the key with spaces; both are stored
  // without them.
  EXPECT_EQ(kept.base_url, api.URL());
  EXPECT_EQ(kept.api_key, "new-key");
  // An update keeps the id and the creation time and moves just the update time.
  EXPECT_EQ(kept.created_at, "c0");
  EXPECT_NE(kept.updated_at, "u0");
  EXPECT_EQ(kept.protocols, (Strings{"openai-compatible", "anthropic-compatible"}));
  EXPECT_EQ(kept.model_families, (Strings{"anthropic", "openai"}));
  // A slug that a stored id already has gets the time appended; an empty slug is the time.
  EXPECT_TRUE((*got)[1].id.starts_with("api-taken-")) << (*got)[1].id;
  EXPECT_GT((*got)[1].id.size(), std::string("api-taken-").size());
  EXPECT_EQ((*got)[1].created_at, (*got)[1].updated_at);
  // The search starts at position 4, just past "api-", so what follows must be digits.
  EXPECT_EQ((*got)[2].id.find_first_not_of("0123456789", 4), std::string::npos) << (*got)[2].id;
  EXPECT_EQ(kept.updated_at, (*got)[1].updated_at) << "one time per request";

  const auto stored = Stored();
  // Three stored records plus two new ones; the update of "Kept" adds none. Updated records keep
  // their place and new ones go to the end.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0], kept);
  EXPECT_EQ(stored[2].updated_at, "u9");
  EXPECT_TRUE(writer_.calls.empty()) << "a sync writes no agent configuration";
}

// Each case breaks one rule and then compares the whole file with its text from before the loop.
TEST_F(ProviderSyncTest, SyncFailuresWriteNothing) {
  FakeModelAPI api;
  Serve(api, {"m"});
  ASSERT_TRUE(WriteAgentAPIProviders(*env_, {APIProvider{.id = "api-a", .name = "A"}}));
  const std::string before = Text();
  FakeModelAPI dead;
  // An empty script has no route to answer, so no protocol can be identified at this endpoint.
  dead.Script("[]");
  struct Case {
    std::vector<CreateRequest> entries;
    std::string want;  // the error, or its start
  } cases[] = {
      {{}, "providers required"},
      {{{"ok", api.URL(), "k"}, {" ", api.URL(), "k"}}, "provider name required"},
      {{{"a/b", api.URL(), "k"}}, "provider name must not contain path separators"},
      {{{"ok", "host/path", "k"}}, "baseUrl must be an absolute URL"},
      {{{"ok", api.URL(), " "}}, "api key required"},
      {{{"one", api.URL(), "k"}, {"two", api.URL(), "k"}, {"Third", dead.URL(), "sk-dead"}},
       "Third: unable to identify API protocol: "},
  };
  // The cases with several entries put the bad one last: two providers that probe well must still
  // not be stored when the third fails.
  for (const auto& c : cases) {
    auto got = SyncAgentAPIProviders(base::Background(), svc_, c.entries);
    ASSERT_FALSE(got) << c.want;
    // Compared by its start because a probe error goes on with details of the attempts.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    // Matters for the last case, whose key is the text looked for: a failed probe must not repeat
    // the key.
    EXPECT_FALSE(got.error().Message().contains("sk-dead"));
    EXPECT_EQ(Text(), before);
  }
}

TEST_F(ProviderSyncTest, SyncAllRefreshesAndReappliesToTheAgentsThatChoseIt) {
  FakeModelAPI api;
  FakeModelAPI dead;
  // The refusal text contains the provider's key on purpose, so the result shows whether error
  // texts are redacted.
  dead.Script(R"([{"method": "GET", "path": "/v1/models", "status": 401, "text": "no sk-dead",
                   "style": "openai"}])");
  Serve(api, {"gpt-5", "o3"});
  auto none = SyncAllAgentAPIProviders(base::Background(), svc_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->providers.empty());
  EXPECT_TRUE(none->results.empty());
  // A failed existence check counts as "exists" here, so it fails the test instead of passing
  // unnoticed.
  EXPECT_FALSE(base::Exists(Path()).value_or(true)) << "nothing stored: nothing written";

  // Both records hold old model lists and update times, so a refresh shows as a change and a
  // failed probe as no change.
  ASSERT_TRUE(WriteAgentAPIProviders(
      *env_, {APIProvider{.id = "api-live",
                          .name = "Live",
                          .base_url = api.URL(),
                          .api_key = "sk-live",
                          .protocols = {"anthropic-compatible", "openai-compatible"},
                          .models = Strings{"old"},
                          .updated_at = "u0"},
              APIProvider{.id = "api-dead",
                          .name = "Dead",
                          .base_url = dead.URL(),
                          .api_key = "sk-dead",
                          .models = Strings{"x", "y"},
                          .updated_at = "u1"}}));
  auto prefs = preferences::Store::New(*env_);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  // "zeta" is recorded before "alpha" to show that the agents get sorted. "beta" has the right id
  // under another type and must be passed over; "gamma" chose the provider whose probe fails, so
  // nothing may be written for it.
  for (auto [agent, type, id] :
       {std::tuple{"zeta", "api_provider", "api-live"},
        std::tuple{"alpha", "api_provider", "api-live"}, std::tuple{"beta", "backup", "api-live"},
        std::tuple{"gamma", "api_provider", "api-dead"}}) {
    ASSERT_TRUE((*prefs)->UpdateAgentLastConfigSelection(agent, type, id, "n"));
  }
  svc_.prefs = prefs->get();
  // While the operation runs another request adds a provider: it must survive the final write.
  bool added = false;
  // The writer runs after a probe and before the final write, which makes it the place to change
  // the registry in the middle of the operation. A local class cannot use the test's local
  // variables, so it gets pointers to them.
  struct AddingWriter : ConfigWriter {
    RecordingWriter* inner;
    const config::Environment* env;
    bool* added;
    base::Status ApplyAgentAPIProvider(const std::string& agent, const LiveAgents* live,
                                       const APIProvider& p) override {
      // The writer is called for more than one agent; the flag keeps the extra provider from being
      // added twice.
      if (!*added) {
        *added = true;
        EXPECT_TRUE(UpdateAgentAPIProviders(*env, [](std::vector<APIProvider>& list) {
          list.push_back(APIProvider{.id = "api-meanwhile"});
          return base::Status{};
        }));
      }
      // The message holds the live provider's key to test redaction. Returning here also keeps
      // "zeta" out of the inner writer's list, which is why one recorded call is expected below.
      if (agent == "zeta") return base::Unexpected(base::NewError("cannot write sk-live here"));
      return inner->ApplyAgentAPIProvider(agent, live, p);
    }
  } adding;
  adding.inner = &writer_;
  adding.env = &*env_;
  adding.added = &added;
  svc_.writer = &adding;

  auto got = SyncAllAgentAPIProviders(base::Background(), svc_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->results.size(), 2u);
  const SyncAllResult& live = got->results[0];
  EXPECT_TRUE(live.success);
  EXPECT_EQ(live.model_count, 2);
  // The two agents are independent: "zeta" failing neither undoes "alpha" nor turns the provider's
  // own result into a failure.
  ASSERT_EQ(live.applied.size(), 2u);
  EXPECT_EQ(live.applied[0].agent, "alpha");
  EXPECT_TRUE(live.applied[0].success);
  EXPECT_EQ(live.applied[1].agent, "zeta");
  EXPECT_FALSE(live.applied[1].success);
  EXPECT_EQ(live.applied[1].error, "cannot write [REDACTED] here");
  const SyncAllResult& dead_result = got->results[1];
  EXPECT_FALSE(dead_result.success);
  EXPECT_EQ(dead_result.model_count, 2) << "the stored count";
  EXPECT_TRUE(dead_result.applied.empty());
  EXPECT_TRUE(dead_result.error.starts_with("unable to identify API protocol: "));
  EXPECT_FALSE(dead_result.error.contains("sk-dead")) << dead_result.error;
  // The key is left out altogether, not sent as an empty list.
  EXPECT_EQ(base::json::Write(ToJson(dead_result)).find("applied"), std::string::npos);

  // The writer got the refreshed record, files only, with no chosen protocol.
  ASSERT_EQ(writer_.calls.size(), 1u);
  EXPECT_EQ(writer_.calls[0].agent, "alpha");
  EXPECT_FALSE(writer_.calls[0].live);
  EXPECT_EQ(writer_.calls[0].provider.active_protocol, "");
  EXPECT_EQ(writer_.calls[0].provider.models, (Strings{"gpt-5", "o3"}));

  const auto stored = Stored();
  // Two original records plus the one added during the run. Writing back the list as it was read
  // at the start would lose the third.
  ASSERT_EQ(stored.size(), 3u) << Text();
  EXPECT_EQ(stored[0].models, (Strings{"gpt-5", "o3"}));
  EXPECT_NE(stored[0].updated_at, "u0");
  // A failed probe leaves the stored record as it was, time included.
  EXPECT_EQ(stored[1].updated_at, "u1");
  EXPECT_EQ(stored[2].id, "api-meanwhile");
  // The outcome returns the list as stored after the merge, including the provider added
  // meanwhile.
  EXPECT_EQ(got->providers, stored);

  // Every probe failing writes nothing.
  api.Script("[]");
  const std::string before = Text();
  auto failed = SyncAllAgentAPIProviders(base::Background(), svc_);
  // Failed probes are reported per provider; the operation itself still succeeds.
  ASSERT_TRUE(failed);
  for (const auto& r : failed->results) EXPECT_FALSE(r.success) << r.id;
  EXPECT_EQ(Text(), before);
}

// The switch through the real pool and ACP runtime: the agent's running program is stopped, so
// that the next session starts a program with the settings the writer gave it.
TEST_F(ProviderSyncTest, SwitchStopsTheRunningProgram) {
  using acp::testing::Script;
  using acp::testing::ScriptedAgent;
  const std::string seen = base::paths::Join({tmp_->path(), "seen.txt"});
  const std::string pids = base::paths::Join({tmp_->path(), "pids.txt"});
  Script script;
  // The spawned shell writes its parent's pid, which is the agent program's own, and the URL that
  // program was started with, or "none". The final hang keeps the program alive, so that the
  // switch has something to stop.
  script.Initialize()
      .Step(R"({"spawn": ["sh", "-c", "echo \"$PPID ${PROVIDER_URL:-none}\" >> )" + seen +
            R"("], "pid_file": )" + base::json::QuoteString(pids) + "}")
      .NewSession(R"({"sessionId": "S1"})")
      .Step(R"({"hang": true})");
  ScriptedAgent program(script, "qwen");
  Config cfg;
  cfg.agents = {Definition{
      .name = "qwen", .command = program.command(), .protocol = "acp", .args = program.args()}};
  // The same configuration goes into the file and into the pool, so the switch and the pool know
  // the agent under one name.
  Agents(cfg);
  Runtimes runtimes;
  acp::RegisterRuntime(&runtimes);
  Pool pool(cfg, std::move(runtimes));
  svc_.pool = &pool;
  auto prefs = preferences::Store::New(*env_);
  ASSERT_TRUE(prefs);
  svc_.prefs = prefs->get();

  // Uses the same session key each time. A session still in the pool would be returned without
  // starting a program, so a second line in the file proves that the switch removed the old one.
  const auto open = [&] {
    auto in = OpenSessionInput{
        .session_key = "qwen-k1", .agent_name = "qwen", .root_path = program.dir()};
    auto s = pool.GetOrCreate(acp::testing::TestContext(), in);
    ASSERT_TRUE(s) << s.error().Message();
  };
  // The lines the programs wrote: "<pid> <PROVIDER_URL>".
  const auto lines = [&] { return base::Split(base::ReadFile(seen).value_or(""), "\n"); };
  open();
  // A finished line ends in a line feed and so splits into two pieces. Waiting for two pieces
  // avoids reading a half-written first line; three pieces later mean two finished lines.
  ASSERT_TRUE(testutil::Eventually([&] { return lines().size() >= 2; }));
  const auto first = base::Split(lines()[0], " ");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], "none");
  const int first_pid = std::stoi(first[0]);

  ASSERT_TRUE(WriteAgentAPIProviders(
      *env_, {APIProvider{.id = "api-p",
                          .name = "P",
                          .base_url = "https://p.example",
                          .api_key = "k",
                          .protocols = {"anthropic-compatible", "openai-compatible"}}}));
  // The spaces check that both arguments are trimmed; the selection below is found under the plain
  // name.
  auto switched = SwitchAgentAPIProvider(" qwen ", " api-p ", svc_);
  ASSERT_TRUE(switched) << switched.error().Message();
  // The agent's order of preference picks the protocol; the writer saw it live.
  EXPECT_EQ(switched->active_protocol, "openai-compatible");
  ASSERT_EQ(writer_.calls.size(), 1u);
  EXPECT_TRUE(writer_.calls[0].live);
  EXPECT_EQ(writer_.calls[0].provider.active_protocol, "openai-compatible");
  // The selection holds type, id and name; sync-all later finds the agents to re-apply by it.
  auto sel = (*prefs)->AgentLastConfigSelections();
  ASSERT_TRUE(sel.contains("qwen"));
  EXPECT_EQ(sel["qwen"].type, "api_provider");
  EXPECT_EQ(sel["qwen"].id, "api-p");
  EXPECT_EQ(sel["qwen"].name, "P");

  EXPECT_EQ(pool.Get("qwen-k1"), nullptr);
  // Signal 0 delivers nothing and just reports whether the process exists. A process that has
  // ended but was not yet reaped still counts, hence the polling.
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(first_pid, 0) != 0; }))
      << "the old program still runs";
  open();
  ASSERT_TRUE(testutil::Eventually([&] { return lines().size() >= 3; }));
  const auto second = base::Split(lines()[1], " ");
  ASSERT_EQ(second.size(), 2u);
  // A different pid together with the new URL shows a fresh program, not the old one with changed
  // settings.
  EXPECT_NE(std::stoi(second[0]), first_pid);
  EXPECT_EQ(second[1], "https://p.example") << "the new program has the new settings";
  // The second program hangs by script as well and has to be stopped before the test ends.
  pool.CloseAll();
}

// Goes from refused requests through a failing and a missing writer to missing preferences, and
// ends with the background probe. The steps share svc_, so each sets back what the next one needs.
TEST_F(ProviderSyncTest, SwitchRefusalsAndAbsentServices) {
  Config cfg;
  cfg.agents = {Definition{.name = "qwen", .command = "/nonexistent/qwen", .protocol = "acp"}};
  Agents(cfg);
  // The blank protocol of the first provider must not show up in the error, which names just the
  // usable one.
  ASSERT_TRUE(WriteAgentAPIProviders(
      *env_, {APIProvider{.id = "api-g", .name = "G", .protocols = {"gemini-compatible", " "}},
              APIProvider{.id = "api-o", .name = "O", .protocols = {"openai-compatible"}}}));
  auto prefs = preferences::Store::New(*env_);
  ASSERT_TRUE(prefs);
  svc_.prefs = prefs->get();
  struct Case {
    std::string agent, id, want;
  } cases[] = {
      {" ", "api-o", "agent required"},
      {"Qwen", "api-o", "agent not configured: Qwen"},
      {"qwen", " ", "provider id required"},
      {"qwen", "api-x", "provider not found"},
      {"qwen", "api-g", "provider protocols gemini-compatible are not compatible with agent qwen"},
  };
  for (const auto& c : cases) {
    auto got = SwitchAgentAPIProvider(c.agent, c.id, svc_);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // All refusals come before the writer is called, so a bad request leaves the agent's files
  // alone.
  EXPECT_TRUE(writer_.calls.empty());

  writer_.fail_with = "cannot write";
  auto failed = SwitchAgentAPIProvider("qwen", "api-o", svc_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cannot write");
  // The choice is recorded after the writer succeeded. Recording it earlier would make sync-all
  // re-apply a provider the agent never got.
  EXPECT_TRUE((*prefs)->AgentLastConfigSelections().empty()) << "nothing recorded";
  writer_.fail_with.clear();

  svc_.writer = nullptr;
  auto no_writer = SwitchAgentAPIProvider("qwen", "api-o", svc_);
  ASSERT_FALSE(no_writer);
  EXPECT_TRUE(base::Is(no_writer.error(), kErrNoConfigWriter));
  svc_.writer = &writer_;

  // No preferences store: the switch still succeeds, and says what it could not record.
  auto absent = preferences::Store::Absent();
  // A null pointer and an absent store must act alike. The cast gives both list elements one type,
  // without which the loop's list type could not be deduced.
  for (preferences::Store* store : {static_cast<preferences::Store*>(nullptr), absent.get()}) {
    svc_.prefs = store;
    // Started anew for each store, so the line found in one pass cannot come from the other.
    base::CaptureLogs(true);
    auto got = SwitchAgentAPIProvider("qwen", "api-o", svc_);
    const std::string logs = base::TakeCapturedLogs();
    base::CaptureLogs(false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(
        logs.contains("[agent-config] switch.selection_not_recorded agent=qwen "
                      "provider=api-o err=preferences store not available"))
        << logs;
  }

  // With a prober the agent is probed again in the background and the outcome logged.
  Pool pool(cfg, Runtimes{});
  Prober prober(*env_, cfg, &pool, std::chrono::seconds(300));
  // Declared after the pool and the prober, so it is destroyed before the objects its background
  // work uses.
  SwitchProbes probes;
  svc_.pool = &pool;
  svc_.prober = &prober;
  svc_.probes = &probes;
  svc_.prefs = prefs->get();
  base::CaptureLogs(true);
  ASSERT_TRUE(SwitchAgentAPIProvider("qwen", "api-o", svc_));
  // The probe logs from the background; taking the logs without waiting could miss its line.
  probes.Wait();
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // The configured command does not exist, so the probe finishes with the agent unavailable. The
  // switch has succeeded all the same.
  EXPECT_TRUE(logs.contains("[agent-config] switch_probe.completed agent=qwen available=false"))
      << logs;
}

}  // namespace
}  // namespace velnor::agent::providers
