/*
 * Checks how agents files are decoded, merged, loaded in layers and written. The first tests work
 * on JSON texts and values in memory; LoadConfigTest lays out an installation and a state
 * directory in a temporary tree, redirects the executable path to it and uses real files. Within a
 * fixture test the steps build on each other: files written and changes to env_ stay in force for
 * the steps after them, so their order matters. The expectations on "os" filters need a Linux
 * build.
 */
#include "server/internal/agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Uses EXPECT because ASSERT needs a function returning void. On failure the test goes on with an
// empty Config, so the cause is reported without reading a missing value.
Config MustDecode(std::string_view text) {
  auto cfg = DecodeConfig(text);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : Config{};
}

// Keeps the order, so that ElementsAre checks where a merge puts each agent as well as which ones
// there are.
std::vector<std::string> AgentNames(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& d : cfg.agents) out.push_back(d.name);
  return out;
}

// Returns the commands as stored, case included, which shows which layer's spelling won.
std::vector<std::string> ShellCommands(const Config& cfg) {
  std::vector<std::string> out;
  for (const auto& s : cfg.shells) out.push_back(s.command);
  return out;
}

TEST(DecodeConfig, NormalisesAgents) {
  // Unknown members, both in an agent and at the top, are ignored. The third agent has no command
  // and still loads, so a command is not required when decoding.
  Config cfg = MustDecode(R"({
    "agents": [
      {"name": " codex ", "command": "codex"},
      {"name": "Claude", "brief": "  big  ", "command": "claude"},
      {"name": "x", "protocol": "weird", "env": {"B": "2", "A": "1"}, "unknown": true}
    ],
    "relayBaseURL": "  https://relay.example  ",
    "extra": [1, 2]
  })");
  ASSERT_EQ(cfg.agents.size(), 3u);
  EXPECT_EQ(cfg.agents[0].name, "codex");
  // The name is trimmed before the default protocol is chosen; with its blanks " codex " would
  // have become "acp".
  EXPECT_EQ(cfg.agents[0].protocol, "codex-sdk");
  EXPECT_EQ(cfg.agents[1].protocol, "acp");  // case counts
  EXPECT_EQ(cfg.agents[1].brief, "big");
  EXPECT_EQ(cfg.agents[2].protocol, "weird");  // not rejected at load
  EXPECT_EQ(cfg.agents[2].env, (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(cfg.relay_base_url, "https://relay.example");
}

TEST(DecodeConfig, Failures) {
  // An empty error text means that any message will do, as those come from the JSON layer. An
  // agent with just a name decodes, so in the other cases the failure is due to the member under
  // test.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"blank name", R"({"agents":[{"name":"claude"},{"name":"   "}]})", "agent name required"},
      {"lifecycle as a string", R"({"agents":[{"name":"a","installCommands":"npm i"}]})", ""},
      {"lifecycle element of a wrong kind", R"({"agents":[{"name":"a","updateCommands":[1]}]})",
       ""},
      {"lifecycle command not text",
       R"({"agents":[{"name":"a","updateCommands":[{"command":1}]}]})", ""},
      {"shell of a wrong kind", R"({"shells":[42]})", ""},
      {"args not a list", R"({"agents":[{"name":"a","args":"x"}]})", ""},
      {"not JSON", R"({"agents":[)", ""},
      {"not an object", R"([])", ""},
  };
  for (const auto& c : cases) {
    auto cfg = DecodeConfig(c.text);
    // ASSERT ends the test at the first text that is wrongly accepted, because the lines below
    // read the error, which a successful result does not have.
    ASSERT_FALSE(cfg) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(cfg.error().Message(), c.error) << c.name;
    }
  }
}

TEST(DecodeConfig, LifecycleCommandsFilteredForThisOS) {
  // The lists below are written for Linux; stopping here gives a clear reason on another system
  // instead of a set of odd mismatches.
  ASSERT_EQ(CurrentOS(), "linux");
  // Covers plain texts, objects with one system, with a mixed list and with none. The 7 inside a
  // list is skipped and "Linux" after it still matches; the blank texts, the blank command and the
  // null element yield no command.
  Config cfg = MustDecode(R"({"agents":[{"name":"a",
    "installCommands": [
      "  npm i -g a  ",
      "   ",
      {"command": " brew install a ", "os": "darwin"},
      {"command": " apt install a ", "os": " LINUX "},
      {"command": "any", "os": ["darwin", 7, "Linux"]},
      {"command": "everywhere"},
      {"command": "  ", "os": "linux"},
      null
    ],
    "updateCommands": [" ", {"command": "x", "os": ["windows"]}]
  }]})");
  ASSERT_EQ(cfg.agents.size(), 1u);
  EXPECT_THAT(cfg.agents[0].install_commands,
              ElementsAre("npm i -g a", "apt install a", "any", "everywhere"));
  // One entry is blank and the other is for Windows, so a list that was given can still end up
  // empty.
  EXPECT_THAT(cfg.agents[0].update_commands, IsEmpty());
}

TEST(DecodeConfig, Shells) {
  // The shell for Windows and the blank one disappear. An "os" of 5 is neither text nor list and
  // so counts as no filter, which keeps ksh; for dash the number and the blank are dropped and
  // "linux" remains.
  Config cfg = MustDecode(R"({"shells": [
    "pwsh",
    {"command": " fish ", "name": " Fish ", "os": " Linux ", "commandPrefix": "  set -x  ",
     "args": [" -c "]},
    {"command": "cmd.exe", "os": ["windows"]},
    {"command": "   "},
    {"command": "ksh", "os": 5},
    {"command": "dash", "os": ["LINUX", 1, " "]}
  ]})");
  ASSERT_THAT(ShellCommands(cfg), ElementsAre("pwsh", "fish", "ksh", "dash"));
  // Comparing whole values also proves that a shell given as a text has all its other members
  // empty.
  EXPECT_EQ(cfg.shells[0], (Shell{.command = "pwsh"}));
  // Name, prefix and system are normalised, while the argument " -c " keeps its blanks.
  EXPECT_EQ(cfg.shells[1], (Shell{.name = "Fish",
                                  .command = "fish",
                                  .args = {" -c "},
                                  .command_prefix = "set -x",
                                  .os = {"linux"}}));
  EXPECT_THAT(cfg.shells[2].os, IsEmpty());
  EXPECT_THAT(cfg.shells[3].os, ElementsAre("linux"));
}

TEST(EncodeConfig, WrittenForm) {
  // The env pairs are given as Z, A but written as A, Z, because EnvMap is a sorted map. Members
  // left empty, such as brief and args, must not show up in the text, apart from configBackup,
  // which is written as {}.
  Config cfg;
  cfg.agents.push_back(Definition{.name = "a<b>",
                                  .command = "run & go",
                                  .protocol = "acp",
                                  .env = {{"Z", "1"}, {"A", "2"}},
                                  .install_commands = {"i1"},
                                  .probe_args = {"--probe"}});
  cfg.shells.push_back(Shell{.command = "bash", .args = {"-lc"}, .os = {"linux"}});
  cfg.quillet_url = "https://q";
  EXPECT_EQ(EncodeConfig(cfg), R"({
  "agents": [
    {
      "name": "a\u003cb\u003e",
      "command": "run \u0026 go",
      "protocol": "acp",
      "env": {
        "A": "2",
        "Z": "1"
      },
      "configBackup": {},
      "installCommands": [
        "i1"
      ],
      "probeArgs": [
        "--probe"
      ]
    }
  ],
  "shells": [
    {
      "command": "bash",
      "args": [
        "-lc"
      ],
      "os": [
        "linux"
      ]
    }
  ],
  "quilletURL": "https://q"
}
)");
  EXPECT_EQ(EncodeConfig(Config{}), "{\n  \"agents\": null\n}\n");
  // The written form reads back as the same configuration.
  EXPECT_EQ(MustDecode(EncodeConfig(cfg)), cfg);
}

TEST(MergeConfigs, UpperLayerRedefinesAgents) {
  // The lower "claude" fills every member, so each one shows whether it is replaced or falls back.
  Config base = MustDecode(R"({"agents":[
    {"name":"claude","brief":"Claude Code","command":"claude","args":["--x"],"env":{"K":"1"},
     "configBackup":{"fileSources":["~/.claude.json"],"envKeys":["ANTHROPIC_API_KEY"]},
     "installCommands":["npm i claude"],"updateCommands":["npm u claude"],
     "cwdTemplate":"{root}/c","probeArgs":["-p"]},
    {"name":"gemini","command":"gemini"}
  ],"relayBaseURL":"https://base-relay","quilletURL":"https://base-q"})");
  // The upper "claude" sets nothing but its command, and "new" is defined twice to test repeats
  // within one layer.
  Config user = MustDecode(R"({"agents":[
    {"name":"claude","command":"/opt/claude"},
    {"name":"new","command":"new"},
    {"name":"new","brief":"second","command":"new2"}
  ],"quilletURL":"https://user-q"})");
  Config merged = internal::MergeConfigs(base, user);
  // "claude" keeps its place, the untouched "gemini" stays, and "new" is appended once.
  EXPECT_THAT(AgentNames(merged), ElementsAre("claude", "gemini", "new"));
  const Definition& c = merged.agents[0];
  EXPECT_EQ(c.command, "/opt/claude");
  // This comes from the upper layer too: decoding gave it the default for the name "claude" before
  // the merge.
  EXPECT_EQ(c.protocol, "claude-sdk");
  EXPECT_THAT(c.args, IsEmpty());  // always from the upper layer
  EXPECT_THAT(c.env, IsEmpty());
  // From here on come the members that the upper layer left empty and that fall back to the lower
  // one.
  EXPECT_EQ(c.brief, "Claude Code");
  EXPECT_THAT(c.install_commands, ElementsAre("npm i claude"));
  EXPECT_THAT(c.update_commands, ElementsAre("npm u claude"));
  EXPECT_THAT(c.config_backup.file_sources, ElementsAre("~/.claude.json"));
  EXPECT_THAT(c.config_backup.env_keys, ElementsAre("ANTHROPIC_API_KEY"));
  EXPECT_EQ(c.cwd_template, "{root}/c");
  EXPECT_THAT(c.probe_args, ElementsAre("-p"));
  // The second "new" of the upper layer merges into the first.
  EXPECT_EQ(merged.agents[2].command, "new2");
  EXPECT_EQ(merged.agents[2].brief, "second");
  // Just the lower layer gives a relay address, so it survives; the other address is given by both
  // and the upper one wins.
  EXPECT_EQ(merged.relay_base_url, "https://base-relay");
  EXPECT_EQ(merged.quillet_url, "https://user-q");
}

TEST(MergeConfigs, Shells) {
  Config base = internal::DefaultConfig();  // zsh, bash, sh
  Config user;
  // "BASH" must hide the lower "bash" despite its case, and "fish" is repeated to show that
  // repeats in the upper layer are kept.
  user.shells = {Shell{.command = "BASH", .args = {"-c"}}, Shell{.command = "fish"},
                 Shell{.command = "fish"}};
  Config merged = internal::MergeConfigs(base, user);
  EXPECT_THAT(ShellCommands(merged), ElementsAre("BASH", "fish", "fish", "zsh", "sh"));

  // Decoding would have removed a blank shell, so it is added by hand. MergeConfigs does not
  // normalise; it drops the blank one just because there are upper shells to merge with.
  base.shells.push_back(Shell{.command = "  "});
  merged = internal::MergeConfigs(base, Config{.shells = {Shell{.command = "tcsh"}}});
  EXPECT_THAT(ShellCommands(merged), ElementsAre("tcsh", "zsh", "bash", "sh"));
  // No upper shells: the lower ones as they are, a blank one included.
  merged = internal::MergeConfigs(base, Config{});
  EXPECT_EQ(merged.shells, base.shells);

  // The hosted layer is the base; the local one wins.
  Config hosted{.relay_base_url = "https://hosted"};
  // The names differ, so both agents remain and the order tells which layer was the base.
  hosted.agents = {Definition{.name = "h", .command = "h"}};
  Config local{.relay_base_url = "https://local"};
  local.agents = {Definition{.name = "l", .command = "l"}};
  merged = MergeHostedConfig(hosted, local);
  EXPECT_THAT(AgentNames(merged), ElementsAre("h", "l"));
  EXPECT_EQ(merged.relay_base_url, "https://local");
}

TEST(ConfigQueries, GetAgentDefaultProtocolResolveCwd) {
  Config cfg;
  // Two agents share a name to show that the first is returned. The lookups below show that case
  // and blanks count, as names are trimmed when decoding and not when asking.
  cfg.agents = {Definition{.name = "a", .command = "first"},
                Definition{.name = "a", .command = "2"}};
  ASSERT_TRUE(cfg.GetAgent("a"));
  EXPECT_EQ(cfg.GetAgent("a")->command, "first");
  EXPECT_FALSE(cfg.GetAgent("A"));
  EXPECT_FALSE(cfg.GetAgent(" a"));

  EXPECT_EQ(DefaultProtocol("claude"), "claude-sdk");
  EXPECT_EQ(DefaultProtocol("codex"), "codex-sdk");
  EXPECT_EQ(DefaultProtocol("Codex"), "acp");
  EXPECT_EQ(DefaultProtocol("gemini"), "acp");

  Definition d{.cwd_template = "{root}/x/{root}"};
  // Both places are replaced, and the double slash is kept because the result is not cleaned as a
  // path.
  EXPECT_EQ(d.ResolveCwd("/r"), "/r/x//r");
  d.cwd_template = "";
  EXPECT_EQ(d.ResolveCwd("/r oot"), "/r oot");
  d.cwd_template = " /fixed ";  // not trimmed
  EXPECT_EQ(d.ResolveCwd("/r"), " /fixed ");
}

// Layered loading over real files: a fake installation (bin/velnor, share/velnor) and a state
// directory in a temporary tree.
class LoadConfigTest : public ::testing::Test {
 protected:
  // tmp_ has to be set before the first call of Path, which reads it. Neither the executable nor
  // the state directory is created: the code under test needs just the path of the one, and the
  // absence of the other stands for a user without a file.
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-agentcfg-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    exe_ = Path("install/bin/velnor");
    ASSERT_TRUE(base::MkdirAll(Path("install/bin")));
    env_ = config::Environment(Path("config/velnor"), Path("home"));
    // The function captures this fixture, so it must not stay installed after the test; TearDown
    // takes it out.
    internal::SetExecutablePathSource([this] { return base::Result<std::string>(exe_); });
  }
  // A null source makes ExecutablePath ask the platform again. It runs after a failed assertion
  // too, so later tests in the process are not affected.
  void TearDown() override { internal::SetExecutablePathSource(nullptr); }

  std::string Path(std::string_view rel) const {
    return base::paths::Join({tmp_->path(), std::string(rel)});
  }
  std::string UserFile() const { return Path("config/velnor/agents.json"); }
  // The ASSERTs leave this helper alone: a failed write is reported, but the calling test carries
  // on.
  void Write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, text));
  }

  // Optional because the directory is created by a call that can fail, which is checked in SetUp
  // and not in a constructor.
  std::optional<base::TempDir> tmp_;
  std::string exe_;
  config::Environment env_{"", ""};
};

TEST_F(LoadConfigTest, BuiltInDefaultWhenNothingIsInstalled) {
  // With no file beside the executable, in share or in the state directory, the result is the
  // built-in default after normalising.
  auto cfg = LoadConfig(env_, "");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("claude", "gemini", "codex"));
  EXPECT_EQ(cfg->agents[1].protocol, "acp");
  EXPECT_THAT(cfg->agents[1].args, ElementsAre("--experimental-acp"));
  EXPECT_EQ(cfg->agents[2].protocol, "codex-sdk");
  EXPECT_THAT(ShellCommands(*cfg), ElementsAre("zsh", "bash", "sh"));
  EXPECT_THAT(cfg->shells[0].args, ElementsAre("-ic"));
  EXPECT_THAT(cfg->shells[2].args, ElementsAre("-lc"));
}

TEST_F(LoadConfigTest, InstalledDefaultLocations) {
  // The share path is returned although nothing exists there yet; LoadConfig is what handles its
  // absence.
  EXPECT_EQ(internal::InstalledDefaultConfigPathFromExecutable(exe_),
            Path("install/share/velnor/agents.json"));
  Write(Path("install/share/velnor/agents.json"), R"({"agents":[{"name":"shared"}]})");
  auto cfg = LoadConfig(env_, "");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("shared"));
  EXPECT_THAT(cfg->shells, IsEmpty());  // an installed file replaces the built-in default

  // A directory named agents.json beside the executable does not count.
  ASSERT_TRUE(base::MkdirAll(Path("install/bin/agents.json")));
  EXPECT_EQ(internal::InstalledDefaultConfigPathFromExecutable(exe_),
            Path("install/share/velnor/agents.json"));
  ASSERT_TRUE(base::RemoveAll(Path("install/bin/agents.json")));
  Write(Path("install/bin/agents.json"), R"({"agents":[{"name":"beside"}]})");
  cfg = LoadConfig(env_, "");
  // The share file still exists, so this shows that the one beside the executable is preferred and
  // that the two are not merged.
  ASSERT_TRUE(cfg);
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("beside"));
}

TEST_F(LoadConfigTest, UserFileOverInstalledDefault) {
  // The installed layer has args and a brief and the user's layer has neither, so the result must
  // lose the args and keep the brief.
  Write(Path("install/bin/agents.json"),
        R"({"agents":[{"name":"claude","command":"claude","args":["--x"],"brief":"b"}]})");
  Write(UserFile(), R"({"agents":[{"name":"claude","command":"/opt/claude"}]})");
  auto cfg = LoadConfig(env_, "");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_THAT(AgentNames(*cfg), ElementsAre("claude"));
  EXPECT_EQ(cfg->agents[0].command, "/opt/claude");
  EXPECT_THAT(cfg->agents[0].args, IsEmpty());
  EXPECT_EQ(cfg->agents[0].brief, "b");

  // A path reads that file alone.
  cfg = LoadConfig(env_, UserFile());
  ASSERT_TRUE(cfg);
  // The brief stands in the installed file alone; its absence proves that no default was merged
  // in.
  EXPECT_EQ(cfg->agents[0].brief, "");

  // The user file named by the environment, blanks around it.
  Write(Path("elsewhere.json"), R"({"agents":[{"name":"other"}]})");
  // From here the variable replaces the file in the state directory, which still exists but is no
  // longer read. The "claude" expected below comes from the installed file.
  env_ = env_.With("VELNOR_AGENTS_CONFIG", "  " + Path("elsewhere.json") + " ");
  EXPECT_EQ(*ResolveConfigPath(env_), Path("elsewhere.json"));
  cfg = LoadConfig(env_, "");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("claude", "other"));

  // Naming the installed file itself reads it once.
  env_ = env_.With("VELNOR_AGENTS_CONFIG", Path("install/bin/agents.json"));
  cfg = LoadConfig(env_, "");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("claude"));
  // The args survive because the installed layer is returned unchanged.
  EXPECT_THAT(cfg->agents[0].args, ElementsAre("--x"));
}

TEST_F(LoadConfigTest, Failures) {
  // Takes the variable out, so the path falls back to the state directory.
  env_ = env_.With("VELNOR_AGENTS_CONFIG", std::nullopt);
  EXPECT_EQ(*ResolveConfigPath(env_), UserFile());
  // A blank variable counts as unset, and the process's own environment is never consulted.
  EXPECT_EQ(*ResolveConfigPath(env_.With("VELNOR_AGENTS_CONFIG", "  ")), UserFile());
  {
    ::velnor::testutil::ScopedEnv process("VELNOR_AGENTS_CONFIG", Path("elsewhere.json"));
    EXPECT_EQ(*ResolveConfigPath(env_), UserFile());
  }

  // The name is blank and becomes empty when trimmed. The error must reach the caller: a bad user
  // file is not treated like a missing one.
  Write(UserFile(), R"({"agents":[{"name":" "}]})");
  auto cfg = LoadConfig(env_, "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "agent name required");

  Write(UserFile(), R"({"agents":[{"name":"ok"}]})");
  // The user's file is good now, so the failure can come from the installed default alone.
  Write(Path("install/bin/agents.json"), "{not json");
  EXPECT_FALSE(LoadConfig(env_, ""));

  // Without the broken file the built-in default applies again, under the user's file with its
  // agent "ok". A blank extra path then counts as none.
  ASSERT_TRUE(base::RemoveFile(Path("install/bin/agents.json")));
  EXPECT_TRUE(LoadConfigWithExtra(env_, "   "));
  // A missing user file is accepted, but an extra file was asked for by name, so its absence is an
  // error.
  cfg = LoadConfigWithExtra(env_, Path("missing.json"));
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::IsNotExist(cfg.error()));
  EXPECT_THAT(cfg.error().Message(), HasSubstr("missing.json"));
  // A file that does not decode is named in the error, which start-up prints as it stops.
  Write(Path("broken.json"), "{not json");
  cfg = LoadConfigWithExtra(env_, Path("broken.json"));
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), HasSubstr("agent config " + Path("broken.json") + ": "));

  // Adds a third layer with one agent and, for the first time in this test, a shell.
  Write(Path("extra.json"), R"({"agents":[{"name":"extra","command":"e"}],"shells":["fish"]})");
  cfg = LoadConfigWithExtra(env_, " " + Path("extra.json"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The agents show the layers from bottom to top: three built-in ones, the user's "ok", then
  // "extra". The shells go the other way, with the upper layer's "fish" in front.
  EXPECT_THAT(AgentNames(*cfg), ElementsAre("claude", "gemini", "codex", "ok", "extra"));
  EXPECT_THAT(ShellCommands(*cfg), ElementsAre("fish", "zsh", "bash", "sh"));
}

TEST_F(LoadConfigTest, SaveConfigIsOwnerOnlyAndAtomic) {
  // The directory does not exist yet, so saving has to create it as well.
  const std::string path = Path("state/new/agents.json");
  Config cfg;
  cfg.agents = {Definition{.name = "claude",
                           .command = "claude",
                           .protocol = "claude-sdk",
                           .env = {{"ANTHROPIC_API_KEY", "sk-secret"}}}};
  ASSERT_TRUE(SaveConfig(path, cfg));
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  // The mask leaves the nine permission bits, without the file type and special bits that a mode
  // can carry.
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(path), EncodeConfig(cfg));
  auto dir = base::Stat(Path("state/new"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 0777, 0755u);

  // An existing, more open file is replaced by an owner-only one.
  ASSERT_TRUE(base::WriteFile(path, "old", 0644));
  // chmod sets the mode exactly, whereas a mode given when a file is created is narrowed by the
  // process's umask.
  ASSERT_TRUE(::chmod(path.c_str(), 0644) == 0);
  ASSERT_TRUE(WriteConfigFile(path, "{\"agents\":null}\n"));
  // Of the old 0644 just the owner's bits are kept: 0644 & 0700 is 0600.
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
  auto loaded = LoadConfig(env_, path);
  ASSERT_TRUE(loaded);
  // The null in the file reads as no agents, and with an explicit path the built-in ones are not
  // added.
  EXPECT_THAT(loaded->agents, IsEmpty());

  // A failed write leaves the old file as it was.
  ASSERT_TRUE(base::MkdirAll(Path("state/blocked")));
  const std::string blocked = Path("state/blocked/agents.json");
  ASSERT_TRUE(base::WriteFile(blocked, "keep"));
  // Without write permission on the directory no new file can be created or renamed into place
  // there, so the replacement fails.
  ASSERT_TRUE(::chmod(Path("state/blocked").c_str(), 0500) == 0);
  if (::geteuid() != 0) {  // root writes regardless of permissions
    EXPECT_FALSE(SaveConfig(blocked, cfg));
    EXPECT_EQ(*base::ReadFile(blocked), "keep");
  }
  // Gives the permission back so that the directory's contents can be removed afterwards. The
  // checks above use EXPECT, so a failure there still reaches this line.
  ASSERT_TRUE(::chmod(Path("state/blocked").c_str(), 0755) == 0);
}

}  // namespace
}  // namespace velnor::agent
