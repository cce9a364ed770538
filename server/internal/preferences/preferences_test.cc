/*
 * Runs the preferences store against real files in a temporary directory, and the absent store
 * without one. A typical test changes a store through its updaters, then looks at the getters, a
 * snapshot, the exact file text or a second store opened on the same path. Two tricks recur:
 * deleting the file to see whether the next call writes it again, and putting a plain file where
 * the state directory belongs to make saving fail. The updaters differ in what they do in both
 * situations, and the tests hold those differences fixed.
 */
#include "server/internal/preferences/preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::preferences {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// GoogleTest builds a new fixture for each test, so no file or store carries over from one test to
// another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-prefs-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    // This directory is named but not created, so the first save of a test has to create it. Being
    // one level below the temporary directory, it can also be replaced by a file without
    // disturbing the temporary directory itself.
    dir_ = base::paths::Join({tmp_->path(), "state"});
    path_ = base::paths::Join({dir_, "preferences.json"});
  }

  // Each call loads a separate store from the file, so a second store opened during a test knows
  // only what the first has saved.
  std::unique_ptr<Store> Open() {
    auto s = Store::NewAt(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // A file that cannot be read yields a marker text, so a comparison with the expected contents
  // fails with a readable difference.
  std::string FileText() const {
    auto d = base::ReadFile(path_);
    return d ? *d : std::string("<missing>");
  }
  void WriteFile(std::string_view text) {
    // A fatal assertion leaves only this helper, not the test that called it. The directory is
    // made first because a test may write its file before any store has saved.
    ASSERT_TRUE(base::MkdirAll(dir_));
    ASSERT_TRUE(base::WriteFile(path_, text));
  }
  // Saving fails from now on: the state directory's place is taken by a plain file.
  void BreakSaving() {
    // The preferences file goes with the directory, so after this call a test can check only what
    // the store holds in memory. A plain file in the directory's place does not depend on
    // permission bits, which a privileged user would bypass.
    ASSERT_TRUE(base::RemoveAll(dir_));
    ASSERT_TRUE(base::WriteFile(dir_, "not a directory"));
  }
  void RemoveFile() { ASSERT_TRUE(base::RemoveFile(path_)); }
  bool FileExists() const { return *base::Exists(path_); }

  // Optional because the directory is created in SetUp, where a failure can be asserted, and not
  // while the fixture is constructed.
  std::optional<base::TempDir> tmp_;
  std::string dir_, path_;
};

// A missing file is a normal start: the getters answer their fallbacks, and neither loading nor
// reading creates the file. The first update does.
TEST_F(StoreTest, DefaultsWithoutFileAndFirstWrite) {
  auto s = Open();
  EXPECT_EQ(s->RelayConnectionMode(), "auto");
  EXPECT_EQ(s->NewProjectMetaLocation(), "project");
  EXPECT_EQ(s->IdleSessionResourceReleaseHours(), 72);
  EXPECT_EQ(s->SessionNamingDefaults(), (SessionNamingDefaults{}));
  EXPECT_THAT(s->LauncherNodes(), IsEmpty());
  EXPECT_FALSE(FileExists());

  ASSERT_TRUE(s->UpdateIdleSessionResourceReleaseHours(5));
  // The session_naming member is written even when it has nothing in it, while the other unset
  // members are left out.
  EXPECT_EQ(FileText(),
            "{\n  \"session_naming\": {},\n  \"idle_session_resource_release_hours\": 5\n}\n");
  // The file is readable by its owner alone, though the directory created for it is open to
  // reading by others.
  EXPECT_EQ(base::Stat(path_)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(dir_)->mode & 0777, 0755u);
  // A newly loaded store shows that the value came from the disk and not from the first store's
  // memory.
  EXPECT_EQ(Open()->IdleSessionResourceReleaseHours(), 5);
  EXPECT_EQ(IdleReleaseLimit(s.get()), std::chrono::hours(5));
}

// Pins the exact text, since the order of members is fixed and does not follow the order of the
// calls. Map keys come out sorted: zeta is pinned first, yet alpha is written first. Empty values
// such as the selection's name and the fast service are left out, and so are the idle hours, which
// are still 0.
TEST_F(StoreTest, FileForm) {
  auto s = Open();
  ASSERT_TRUE(s->UpdateRelayConnectionMode("direct"));
  ASSERT_TRUE(s->SetModelPinned("zeta", "m<1>", true));
  ASSERT_TRUE(s->SetModelPinned("alpha", "m&2", true));
  ASSERT_TRUE(s->UpdateLauncherNodes(
      {LauncherNode{.id = "n1", .name = "Node", .url = "https://h:8443/x", .created_at = "t"}}));
  ASSERT_TRUE(s->UpdateAgentDefaultsIfChanged("codex", "gpt", "high", ""));
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("codex", "api_provider", "api-x", ""));
  ASSERT_TRUE(s->UpdateSessionNamingDefaults("claude", "", false));
  ASSERT_TRUE(s->UpdateNewProjectMetaLocation("home"));
  EXPECT_EQ(FileText(), R"({
  "relay_connection_mode": "direct",
  "agent_pinned_models": {
    "alpha": [
      "m\u00262"
    ],
    "zeta": [
      "m\u003c1\u003e"
    ]
  },
  "launcher_nodes": [
    {
      "id": "n1",
      "name": "Node",
      "url": "https://h:8443/x",
      "createdAt": "t"
    }
  ],
  "agents": {
    "codex": {
      "model": "gpt",
      "effort": "high",
      "last_config_selection": {
        "type": "api_provider",
        "id": "api-x"
      }
    }
  },
  "last_agent": "codex",
  "session_naming": {
    "agent": "claude"
  },
  "new_project_meta_location": "home"
}
)");
  // The round trip also shows that the escaped characters are read back as the original model
  // names.
  auto reloaded = Open();
  EXPECT_EQ(reloaded->Snapshot(), s->Snapshot());
}

// A file of nothing but white space counts as having no preferences. Anything else that is not a
// proper document makes opening fail, so damaged settings are not quietly replaced by defaults.
TEST_F(StoreTest, LoadFailuresAndBlankFile) {
  WriteFile("  \n\t");
  EXPECT_EQ(Open()->RelayConnectionMode(), "auto");

  // The cases are broken JSON, a string where a number belongs, an array for an object, an object
  // for an array, and a root that is not an object.
  for (const char* bad : {"{not json", R"({"idle_session_resource_release_hours": "72"})",
                          R"({"agents": []})", R"({"launcher_nodes": {}})", "[]"}) {
    WriteFile(bad);
    auto s = Store::NewAt(path_);
    EXPECT_FALSE(s) << bad;
  }
  RemoveFile();
  // Only a missing file may be taken as a fresh start. A path that exists but cannot be read has
  // to be reported.
  ASSERT_TRUE(base::MkdirAll(path_));  // unreadable as a file
  EXPECT_FALSE(Store::NewAt(path_));
}

// The file is in place before the store is made, so reading "system" proves that the store loaded
// from the state directory the environment names.
TEST_F(StoreTest, NewUsesStateDirectory) {
  WriteFile(R"({"relay_connection_mode": "system"})");
  const config::Environment env(dir_, base::paths::Join({tmp_->path(), "home"}));
  auto s = Store::New(env);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->path(), path_);
  EXPECT_EQ((*s)->RelayConnectionMode(), "system");
}

TEST_F(StoreTest, RelayConnectionMode) {
  // Loading accepts a mode it does not know and a member it does not know. The getter compares
  // exactly, so the upper-case value is answered as "auto".
  WriteFile(R"({"relay_connection_mode": "DIRECT", "unknown_key": [1]})");
  auto s = Open();
  EXPECT_EQ(s->RelayConnectionMode(), "auto");
  // The updater neither trims nor folds case, unlike the location updater, which trims. The empty
  // string is refused too, although an unset mode reads as "auto".
  for (const char* bad : {"DIRECT", " direct", "", "proxy"}) {
    auto st = s->UpdateRelayConnectionMode(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid relay connection mode");
  }
  ASSERT_TRUE(s->UpdateRelayConnectionMode("system"));
  EXPECT_EQ(s->RelayConnectionMode(), "system");
  // Saved on every call, even when unchanged.
  RemoveFile();
  ASSERT_TRUE(s->UpdateRelayConnectionMode("system"));
  EXPECT_TRUE(FileExists());
  // A failed save restores the old value.
  BreakSaving();
  // The store must not answer with a mode that a restart would lose, so memory returns to the last
  // value that was saved.
  EXPECT_FALSE(s->UpdateRelayConnectionMode("direct"));
  EXPECT_EQ(s->RelayConnectionMode(), "system");
}

// Input is trimmed before it is checked and compared, but case still matters: "  home  " is taken
// as "home", while "Home" is refused.
TEST_F(StoreTest, NewProjectMetaLocationSavesOnlyChanges) {
  auto s = Open();
  ASSERT_TRUE(s->UpdateNewProjectMetaLocation("  home  "));
  EXPECT_EQ(s->NewProjectMetaLocation(), "home");
  EXPECT_THAT(FileText(), HasSubstr("\"new_project_meta_location\": \"home\""));
  // With the file gone, a write would bring it back, so its absence after the next call proves
  // that nothing was saved.
  RemoveFile();
  ASSERT_TRUE(s->UpdateNewProjectMetaLocation("home"));
  EXPECT_FALSE(FileExists()) << "an unchanged value must not be written";
  auto st = s->UpdateNewProjectMetaLocation("Home");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid new project metadata location");
  // A failed save keeps the new value in memory.
  BreakSaving();
  // This is the opposite of the relay mode, which goes back to its old value when saving fails.
  EXPECT_FALSE(s->UpdateNewProjectMetaLocation("project"));
  EXPECT_EQ(s->NewProjectMetaLocation(), "project");
}

// Both ends of the range are accepted and the values just outside it are refused. The upper end
// exists because the hours become a duration in nanoseconds.
TEST_F(StoreTest, IdleReleaseHoursRange) {
  auto s = Open();
  for (int64_t ok : {int64_t{1}, kMaxIdleReleaseHours}) {
    ASSERT_TRUE(s->UpdateIdleSessionResourceReleaseHours(ok)) << ok;
    EXPECT_EQ(s->IdleSessionResourceReleaseHours(), ok);
  }
  // At the limit the conversion still fits: 2562047 hours are 9223369200000000000 ns, below the
  // signed 64-bit maximum of 9223372036854775807. One more hour would overflow.
  EXPECT_EQ(IdleReleaseLimit(s.get()), std::chrono::hours(kMaxIdleReleaseHours));
  for (int64_t bad : {int64_t{0}, int64_t{-1}, kMaxIdleReleaseHours + 1}) {
    auto st = s->UpdateIdleSessionResourceReleaseHours(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "idle session resource release hours are out of range");
  }
  // An import may set 0, which leaves the default in force.
  ASSERT_TRUE(s->ImportFields({{"idle_session_resource_release_hours", "0"}}));
  EXPECT_EQ(s->IdleSessionResourceReleaseHours(), 72);
  // A negative number in the file does not stop loading. The getter uses the stored hours only
  // when they are positive, so -4 gives 72.
  WriteFile(R"({"idle_session_resource_release_hours": -4})");
  EXPECT_EQ(Open()->IdleSessionResourceReleaseHours(), 72);
}

// An agent is required only while naming is enabled. With naming disabled, a blank agent is
// accepted and the model is still kept, trimmed.
TEST_F(StoreTest, SessionNaming) {
  auto s = Open();
  auto st = s->UpdateSessionNamingDefaults("  ", "m", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session naming agent is required");
  ASSERT_TRUE(s->UpdateSessionNamingDefaults("", " m ", true));
  EXPECT_EQ(s->SessionNamingDefaults(), (SessionNamingDefaults{"", "m", true}));
  ASSERT_TRUE(s->UpdateSessionNamingDefaults(" claude ", " haiku ", false));
  EXPECT_EQ(s->SessionNamingDefaults(), (SessionNamingDefaults{"claude", "haiku", false}));
  // The trimmed values of the previous call equal these, so the store sees no change and leaves
  // the file unwritten.
  RemoveFile();
  ASSERT_TRUE(s->UpdateSessionNamingDefaults("claude", "haiku", false));
  EXPECT_FALSE(FileExists());
}

// Each call returns the list as it stands after the change. Pinning "a" again turns a, b into b,
// a, because the old copy is removed before the model is added at the end.
TEST_F(StoreTest, PinnedModels) {
  auto s = Open();
  EXPECT_THAT(*s->SetModelPinned("codex", "a", true), ElementsAre("a"));
  // The agent is trimmed as well as the model, so this call extends the existing list and does not
  // start one under a second key.
  EXPECT_THAT(*s->SetModelPinned(" codex ", " b ", true), ElementsAre("a", "b"));
  EXPECT_THAT(*s->SetModelPinned("codex", "a", true), ElementsAre("b", "a"));
  EXPECT_THAT(*s->SetModelPinned("codex", "b", false), ElementsAre("a"));
  auto last = s->SetModelPinned("codex", "a", false);
  ASSERT_TRUE(last);
  EXPECT_THAT(*last, IsEmpty());
  // Unpinning the last model removes the agent's entry, and without entries the whole member
  // disappears from the file.
  EXPECT_THAT(FileText(), Not(HasSubstr("agent_pinned_models")));
  auto st = s->SetModelPinned("codex", "  ", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent and model are required");

  ASSERT_TRUE(s->SetModelPinned("codex", "keep", true));
  BreakSaving();
  // Two undo paths are covered: an agent that already had a list gets it back, and an agent that
  // had none must not be left with an entry.
  EXPECT_FALSE(s->SetModelPinned("codex", "lost", true));
  EXPECT_FALSE(s->SetModelPinned("claude", "lost", true));
  EXPECT_EQ(s->Snapshot().agent_pinned_models,
            (std::map<std::string, std::vector<std::string>>{{"codex", {"keep"}}}));
}

TEST_F(StoreTest, AgentDefaults) {
  auto s = Open();
  // A blank agent is no error. The call succeeds and reports that nothing changed.
  EXPECT_FALSE(*s->UpdateAgentDefaultsIfChanged("  ", "m", "", ""));
  // Blank values still count as a change here, because the agent gets its first entry and becomes
  // the last agent. Repeating the call changes neither, so it returns false and writes nothing.
  EXPECT_TRUE(*s->UpdateAgentDefaultsIfChanged(" claude ", "", "", ""));
  EXPECT_EQ(s->Snapshot().agents.at("claude"), AgentDefaults{});
  EXPECT_EQ(s->Snapshot().last_agent, "claude");
  RemoveFile();
  EXPECT_FALSE(*s->UpdateAgentDefaultsIfChanged("claude", "", "", ""));
  EXPECT_FALSE(FileExists());

  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("codex", "backup", "b1", "Backup 1"));
  EXPECT_TRUE(*s->UpdateAgentDefaultsIfChanged("codex", " gpt-5 ", "high", "on"));
  // Blank arguments keep what is stored: only the effort moves from high to low, while the model
  // gpt-5, the fast service and the configuration selection survive.
  EXPECT_TRUE(*s->UpdateAgentDefaultsIfChanged("codex", "", "low", ""));
  AgentDefaults d = s->Snapshot().agents.at("codex");
  EXPECT_EQ(d,
            (AgentDefaults{"gpt-5", "low", "on", LastConfigSelection{"backup", "b1", "Backup 1"}}));
  // Same values but another last agent: a change.
  EXPECT_TRUE(*s->UpdateAgentDefaultsIfChanged("claude", "", "", ""));
  EXPECT_TRUE(*s->UpdateAgentDefaultsIfChanged("codex", "gpt-5", "", ""));

  BreakSaving();
  // The failed save has to undo two things, the new agent entry and the last-agent mark, which had
  // already been set together.
  EXPECT_FALSE(s->UpdateAgentDefaultsIfChanged("gemini", "g", "", ""));
  auto snap = s->Snapshot();
  EXPECT_FALSE(snap.agents.contains("gemini"));
  EXPECT_EQ(snap.last_agent, "codex");
}

// Covers trimming on the way in, agents without a selection, and names that an import brought in
// with spaces around them.
TEST_F(StoreTest, LastConfigSelections) {
  auto s = Open();
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection(" codex ", " api_provider ", " api-1 ", " One "));
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("claude", "backup", "", "ignored"));  // no id
  // The import replaces the whole agents member. The key " gemini " has spaces, yet the getter
  // reports it as gemini, and the missing name reads as empty.
  ASSERT_TRUE(s->ImportFields(
      {{"agents", R"({"codex": {"last_config_selection": {"type": "api_provider", "id": "api-1",
        "name": "One"}}, " gemini ": {"model": "x", "last_config_selection": {"type": "backup",
        "id": "b"}}})"}}));
  EXPECT_EQ(s->AgentLastConfigSelections(),
            (std::map<std::string, LastConfigSelection>{{"codex", {"api_provider", "api-1", "One"}},
                                                        {"gemini", {"backup", "b", ""}}}));
  RemoveFile();
  // The same selection again is no change, so the deleted file stays away.
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("codex", "api_provider", "api-1", "One"));
  EXPECT_FALSE(FileExists());
}

// Goes through the size limit, trimming, the refusals and the undo after a failed save.
TEST_F(StoreTest, LauncherNodes) {
  auto s = Open();
  std::vector<LauncherNode> nodes;
  for (int i = 0; i < 1000; ++i) {
    nodes.push_back(LauncherNode{.id = "n" + std::to_string(i),
                                 .name = "Node",
                                 .url = "http://host" + std::to_string(i) + ".local",
                                 .created_at = "2026-01-01T00:00:00Z"});
  }
  ASSERT_TRUE(s->UpdateLauncherNodes(nodes));
  EXPECT_EQ(s->LauncherNodes().size(), 1000u);
  // The 1001st node is a copy of the 1000th. The error names the count and not the duplicate, so
  // the size is checked first.
  nodes.push_back(nodes.back());
  auto st = s->UpdateLauncherNodes(nodes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "too many nodes");

  // The id, name and URL lose their outer spaces, but the creation time is kept exactly as sent.
  // The scheme is accepted in either case and stored as typed.
  ASSERT_TRUE(s->UpdateLauncherNodes({LauncherNode{
      .id = " a ", .name = " A ", .url = " HTTPS://h.example:1/p ", .created_at = " t "}}));
  EXPECT_EQ(
      s->LauncherNodes()[0],
      (LauncherNode{.id = "a", .name = "A", .url = "HTTPS://h.example:1/p", .created_at = " t "}));

  const LauncherNode good{.id = "x", .name = "X", .url = "http://x", .created_at = "t"};
  const std::string invalid = "invalid node: name, id, creation time and HTTP(S) URL are required";
  struct Case {
    std::vector<LauncherNode> nodes;
    std::string error;
  } cases[] = {
      {{{.id = "x", .name = "X", .url = "http://user:pw@x", .created_at = "t"}}, invalid},
      {{{.id = "x", .name = "X", .url = "ftp://x", .created_at = "t"}}, invalid},
      {{{.id = "x", .name = "X", .url = "http://", .created_at = "t"}}, invalid},
      {{{.id = "x", .name = "X", .url = "http://:80", .created_at = "t"}}, invalid},
      {{{.id = "x", .name = "X", .url = "not a url", .created_at = "t"}}, invalid},
      {{{.id = " ", .name = "X", .url = "http://x", .created_at = "t"}}, invalid},
      {{{.id = "x", .name = "X", .url = "http://x", .created_at = ""}}, invalid},
      {{good, {.id = "y", .name = "Y", .url = " http://x ", .created_at = "t"}}, "duplicate node"},
      {{good, {.id = " x", .name = "Y", .url = "http://y", .created_at = "t"}}, "duplicate node"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeLauncherNodes(c.nodes);
    ASSERT_FALSE(r) << c.nodes.back().url;
    EXPECT_EQ(r.error().Message(), c.error) << c.nodes.back().url;
  }
  EXPECT_EQ(s->LauncherNodes().size(), 1u);  // refused lists change nothing
  auto empty = NormalizeLauncherNodes({});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  BreakSaving();
  // The list saved before, with node "a", must be back after the failure.
  EXPECT_FALSE(s->UpdateLauncherNodes({good}));
  EXPECT_EQ(s->LauncherNodes()[0].id, "a");
}

// Fills the fields the store can override with recognisable values, so a result shows whether each
// one came from the prober or from the store.
agent::types::Status NamedStatus(std::string name) {
  agent::types::Status st;
  st.name = std::move(name);
  st.default_model_id = "prober-model";
  st.default_effort = "prober-effort";
  st.pinned_models = {"from-prober"};
  st.last_used = true;
  return st;
}

TEST_F(StoreTest, ApplyAgentDefaults) {
  auto s = Open();
  const std::vector<agent::types::Status> in = {NamedStatus("claude"), NamedStatus(" codex ")};
  // Session naming alone does not make the store touch the statuses, so even the prober's pinned
  // models and last-used mark pass through.
  ASSERT_TRUE(s->UpdateSessionNamingDefaults("claude", "", false));
  EXPECT_EQ(s->ApplyAgentDefaults(in), in);  // nothing but naming: the input as it is
  EXPECT_THAT(s->ApplyAgentDefaults({}), IsEmpty());

  ASSERT_TRUE(s->UpdateAgentDefaultsIfChanged("codex", "gpt-5", "", ""));
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("codex", "api_provider", "api-1", "One"));
  ASSERT_TRUE(s->SetModelPinned("codex", "m1", true));
  auto out = s->ApplyAgentDefaults(in);
  ASSERT_EQ(out.size(), 2u);
  // Once the store holds agent data, it rules the pinned models and the last-used mark for agents
  // it has no entry for as well: claude loses both. The default model and effort are replaced only
  // by stored values that are not empty.
  EXPECT_EQ(out[0].default_model_id, "prober-model");
  EXPECT_THAT(out[0].pinned_models, IsEmpty());
  EXPECT_FALSE(out[0].last_used);
  // The name is trimmed to find the agent's entry but returned as it came in.
  EXPECT_EQ(out[1].name, " codex ");
  EXPECT_EQ(out[1].default_model_id, "gpt-5");
  EXPECT_EQ(out[1].default_effort, "prober-effort");
  EXPECT_THAT(out[1].pinned_models, ElementsAre("m1"));
  EXPECT_TRUE(out[1].last_used);
  // The status carries the selection as compact JSON text and not as a structure.
  EXPECT_EQ(out[1].last_config_selection, R"({"type":"api_provider","id":"api-1","name":"One"})");
  EXPECT_EQ(in[1].default_model_id, "prober-model");  // the input is not changed
}

// Checks single members without a store. The relay mode is refused although it belongs to the
// document, and null is refused even with white space around it. Text is not trimmed here, so "
// home" fails where the updater would accept it. The last row shows what an import may do and an
// updater may not: enable session naming with a blank agent. A "*" stands for an error whose
// wording is not compared.
TEST(ValidateTransfer, Members) {
  struct Case {
    RawFields fields;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"relay_connection_mode", "\"direct\""}},
       "invalid preference field: relay_connection_mode"},
      {{{"agents", "null"}}, "invalid preference field: agents"},
      {{{"agents", "  null\n"}}, "invalid preference field: agents"},
      {{{"whatever", "1"}}, "invalid preference field: whatever"},
      {{{"idle_session_resource_release_hours", "-1"}},
       "idle session resource release hours are out of range"},
      {{{"idle_session_resource_release_hours", "2562048"}},
       "idle session resource release hours are out of range"},
      {{{"new_project_meta_location", "\" home\""}}, "invalid new project metadata location"},
      {{{"launcher_nodes", R"([{"id":"a","name":"A","url":"ftp://x","createdAt":"t"}])"}},
       "invalid node: name, id, creation time and HTTP(S) URL are required"},
      {{{"idle_session_resource_release_hours", "\"72\""}}, "*"},
      {{{"agents", "[1]"}}, "*"},
      {{{"last_agent", "{"}}, "*"},
      {{{"idle_session_resource_release_hours", "2562047"},
        {"new_project_meta_location", "\"\""},
        {"session_naming", R"({"agent":"","model":"m"})"},
        {"agents", "{}"}},
       ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateTransfer(c.fields);
    const std::string what = c.fields.begin()->first + "=" + c.fields.begin()->second;
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << what << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << what;
    if (c.error != "*") {
      EXPECT_EQ(st.error().Message(), c.error) << what;
    }
  }
}

// An import exchanges each member it names as a whole and leaves the others alone, so the values
// set first serve to show what survives.
TEST_F(StoreTest, ImportFieldsReplacesWholeMembers) {
  auto s = Open();
  ASSERT_TRUE(s->UpdateRelayConnectionMode("system"));
  ASSERT_TRUE(s->UpdateAgentDefaultsIfChanged("claude", "opus", "", ""));
  ASSERT_TRUE(s->UpdateAgentLastConfigSelection("claude", "backup", "b", ""));
  ASSERT_TRUE(s->SetModelPinned("claude", "opus", true));
  ASSERT_TRUE(s->UpdateIdleSessionResourceReleaseHours(10));

  // Only the nodes are imported, trimmed as the updater would do it. The mode, agents, hours and
  // pinned models must come through untouched.
  ASSERT_TRUE(s->ImportFields(
      {{"launcher_nodes", R"([{"id":" n ","name":" N ","url":" http://n ","createdAt":"c"}])"}}));
  UserPreferences snap = s->Snapshot();
  EXPECT_EQ(snap.relay_connection_mode, "system");
  EXPECT_EQ(snap.agents.at("claude").model, "opus");
  EXPECT_EQ(snap.idle_session_resource_release_hours, 10);
  EXPECT_THAT(snap.agent_pinned_models.at("claude"), ElementsAre("opus"));
  EXPECT_EQ(
      snap.launcher_nodes,
      (std::vector<LauncherNode>{{.id = "n", .name = "N", .url = "http://n", .created_at = "c"}}));

  // The agents are not merged: claude is absent from the imported object, so its defaults and its
  // pinned models are gone afterwards.
  ASSERT_TRUE(s->ImportFields({{"agents", R"({"codex": {"model": "gpt"}})"},
                               {"agent_pinned_models", R"({"codex": ["x"]})"},
                               {"last_agent", "\"codex\""}}));
  snap = s->Snapshot();
  EXPECT_FALSE(snap.agents.contains("claude"));  // the selection went with it
  EXPECT_EQ(snap.agents.at("codex").model, "gpt");
  EXPECT_FALSE(snap.agent_pinned_models.contains("claude"));
  EXPECT_EQ(snap.last_agent, "codex");
  EXPECT_EQ(Open()->Snapshot(), snap);

  // Refused imports change nothing.
  EXPECT_FALSE(s->ImportFields({{"relay_connection_mode", "\"auto\""}}));
  EXPECT_FALSE(s->ImportFields({{"agents", "null"}}));
  EXPECT_EQ(s->Snapshot(), snap);
  BreakSaving();
  // The member itself is valid here, so the refusal comes from saving, and the document must
  // return to its state before the import.
  EXPECT_FALSE(s->ImportFields({{"last_agent", "\"claude\""}}));
  EXPECT_EQ(s->Snapshot(), snap);
}

// Here the state directory stays usable and only the target's place is blocked, so the failure
// comes at a later point than with BreakSaving.
TEST_F(StoreTest, FailedSaveKeepsTheOldFile) {
  auto s = Open();
  ASSERT_TRUE(s->UpdateRelayConnectionMode("direct"));
  const std::string before = FileText();
  // The target cannot be replaced (a directory with contents stands in its place).
  const std::string moved = path_ + ".moved";
  // The saved file is moved aside first, so its contents can be compared after the failed update.
  ASSERT_TRUE(base::Rename(path_, moved));
  ASSERT_TRUE(base::MkdirAll(base::paths::Join({path_, "inside"})));
  EXPECT_FALSE(s->UpdateRelayConnectionMode("system"));
  EXPECT_TRUE(*base::Exists(base::paths::Join({path_, "inside"})));
  EXPECT_EQ(s->RelayConnectionMode(), "direct");
  // No temporary file is left beside it.
  auto entries = base::ReadDir(dir_);
  ASSERT_TRUE(entries);
  // The two entries are the moved file and the directory standing at the target path. A third
  // would be a leftover of the failed save.
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_EQ(*base::ReadFile(moved), before);
}

// Updaters that succeed without doing anything skip validation too, so an unknown location and 0
// hours are accepted. Pinning and the relay mode fail even for valid values such as "auto".
TEST(AbsentStore, AnswersDefaults) {
  auto s = Store::Absent();
  EXPECT_FALSE(s->present());
  EXPECT_EQ(s->RelayConnectionMode(), "auto");
  EXPECT_EQ(s->NewProjectMetaLocation(), "project");
  EXPECT_EQ(s->IdleSessionResourceReleaseHours(), 72);
  EXPECT_EQ(s->SessionNamingDefaults(), SessionNamingDefaults{});
  EXPECT_TRUE(s->UpdateNewProjectMetaLocation("anything"));
  EXPECT_TRUE(s->UpdateIdleSessionResourceReleaseHours(0));
  EXPECT_TRUE(s->UpdateSessionNamingDefaults("", "", false));
  EXPECT_TRUE(s->UpdateAgentLastConfigSelection("a", "t", "i", "n"));
  EXPECT_FALSE(*s->UpdateAgentDefaultsIfChanged("a", "m", "", ""));
  EXPECT_THAT(s->AgentLastConfigSelections(), IsEmpty());
  const std::vector<agent::types::Status> in = {NamedStatus("claude")};
  EXPECT_EQ(s->ApplyAgentDefaults(in), in);
  EXPECT_FALSE(s->SetModelPinned("a", "m", true));
  EXPECT_FALSE(s->UpdateRelayConnectionMode("auto"));
  EXPECT_EQ(IdleReleaseLimit(s.get()), std::chrono::hours(72));
  EXPECT_EQ(IdleReleaseLimit(nullptr), std::chrono::hours(72));
}

// Each thread writes under its own agent name, so no pinned list depends on how the threads
// interleave. The last agent does, which is why the reloaded document is compared with the store's
// own snapshot and not with fixed values.
TEST_F(StoreTest, ConcurrentReadersAndWriters) {
  auto s = Open();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        (void)s->SetModelPinned("agent" + std::to_string(t), "m" + std::to_string(i % 3), true);
        (void)s->UpdateAgentDefaultsIfChanged("agent" + std::to_string(t), "m", "", "");
        (void)s->ApplyAgentDefaults({NamedStatus("agent0")});
        (void)s->Snapshot();
        (void)s->RelayConnectionMode();
      }
    });
  }
  // Destroying a jthread joins it, so every write has finished before the file is loaded again.
  threads.clear();
  auto reloaded = Open();
  EXPECT_EQ(reloaded->Snapshot(), s->Snapshot());
  EXPECT_EQ(reloaded->Snapshot().agent_pinned_models.size(), 4u);
}

}  // namespace
}  // namespace velnor::preferences
