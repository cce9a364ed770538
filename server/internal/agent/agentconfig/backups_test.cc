/*
 * Exercises the backup functions against real files. A fixture builds a temporary home and state
 * directory with two small config files and an agents.json, and tests then call create, switch,
 * delete, restart and the defaults on them. Results are checked by reading the disk again rather
 * than by trusting the returned value alone: the copies, the manifest, agents.json and
 * agents-env.json. Since create also rewrites the agent's defaults and switch its environment,
 * steps within a test build on each other and their order matters. The failure tests record or
 * plant known content first, then check that it survived.
 */
#include "server/internal/agent/agentconfig/backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <tuple>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::agent::agentconfig {
namespace {

// Gives a test its own home and state directory. Nothing is cached here: the helpers go back to
// the disk on each call, so a check sees what the functions under test really stored.
class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("agentconfig-backups-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    home_ = dir_->path() + "/home";
    state_ = dir_->path() + "/state";
    ASSERT_TRUE(base::MkdirAll(home_ + "/.tool/a"));
    ASSERT_TRUE(base::MkdirAll(home_ + "/.tool/b"));
    ASSERT_TRUE(base::MkdirAll(state_));
    Put(home_ + "/.tool/a/config.json", "A1");
    Put(home_ + "/.tool/b/config.json", "B1");
    // The variable OLD lets a test tell a replaced or untouched environment from an empty one. The
    // agent "../x" is configured on purpose, so that a create for it cannot fail merely because
    // the agent is unknown.
    Put(state_ + "/agents.json", R"({"agents": [
      {"name": "tool", "command": "tool", "env": {"OLD": "1"}},
      {"name": "../x", "command": "x"}]})");
  }
  // An ASSERT in a helper returns from the helper alone: a failed write marks the test as failed,
  // but the calling test goes on.
  void Put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(path, text));
  }
  config::Environment Env() const { return config::Environment(state_, home_); }
  // Loads agents.json afresh, so it shows what was saved and not what a Pool holds in memory. A
  // name that is not in the file gives a default Definition.
  Definition Agent(const std::string& name) {
    auto cfg = LoadConfig(Env(), "");
    EXPECT_TRUE(cfg.has_value());
    return cfg->GetAgent(name).value_or(Definition{});
  }
  std::string Read(const std::string& path) { return testutil::ContentOrError(path); }

  // Optional because the directory is made in SetUp, where a failure can be asserted; a
  // constructor cannot use ASSERT.
  std::optional<base::TempDir> dir_;
  std::string home_, state_;
};

// The pure text rules: the paths used here are not created, and no store is read or written.
TEST(BackupRulesTest, IdsNamesPathsAndEnvLines) {
  struct IDCase {
    const char* agent;
    const char* name;
    const char* want;  // the id, or the error
  } ids[] = {
      {" tool ", " v1.2_x-y ", "tool-v1.2_x-y"},
      {"", "n", "agent required"},
      {"tool", " ", "backup name required"},
      {"tool", "a..b",
       "backup name may only contain letters, numbers, dot, underscore, and hyphen"},
      {"tool", "a b", "backup name may only contain letters, numbers, dot, underscore, and hyphen"},
      {"../x", "n", "backup id may not contain path separators or \"..\": \"../x-n\""},
      {"a/b", "n", "backup id may not contain path separators or \"..\": \"a/b-n\""},
      {"a\\b", "n", "backup id may not contain path separators or \"..\": \"a\\\\b-n\""},
  };
  // Two rules meet here. The name "a..b" holds only permitted characters and still gets the name
  // rule's message, while an agent such as "../x" is caught later, on the joined id "../x-n". The
  // id is quoted with escapes in the message, so the agent a\b shows up with its backslash
  // doubled.
  for (const auto& c : ids) {
    auto r = NormalizeAgentConfigRequest(c.agent, c.name);
    EXPECT_EQ(r ? r->id : r.error().Message(), c.want) << c.agent << " " << c.name;
  }
  const config::Environment env("/state", "/home/u");
  struct PathCase {
    const char* in;
    const char* want;
  } paths[] = {{" ~ ", "/home/u"},     {"~/a/b", "/home/u/a/b"}, {"~\\a", "/home/u/a"},
               {"~user/a", "~user/a"}, {"rel/p", "rel/p"},       {"", ""}};
  // Only a bare "~" or one followed by a slash or backslash is expanded, after trimming; "~\a"
  // comes out with a forward slash. "~user/a" and relative paths pass through unchanged and are no
  // error at this stage, as CheckBackupSourcePath is what refuses a path.
  for (const auto& c : paths) EXPECT_EQ(*ExpandUserPath(env, c.in), c.want) << c.in;

  // Space around the key and the value goes, space inside the value stays: " K = v 1 " becomes
  // "K=v 1". The blank line and "E=", which has no value, are dropped without an error. Both K
  // lines are kept, but the key is listed once.
  auto lines = NormalizeEnvLines({" K = v 1 ", "", "E=", "K=two"});
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"K=v 1", "K=two"}));
  EXPECT_EQ(lines->keys, (std::vector<std::string>{"K"}));
  // A line with text but without a key or without "=" fails the whole call, unlike a blank line or
  // an empty value.
  for (const char* bad : {"=v", "noequals"}) {
    auto r = NormalizeEnvLines({bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), std::string("invalid env line: ") + bad);
  }
  // The last line for a key wins, so A is 2. The key list here follows the lines one for one and
  // repeats A, unlike the keys from NormalizeEnvLines.
  auto mapped = EnvLinesToMap({"A= x ", "B=1", "A=2"});
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->first, (EnvMap{{"A", "2"}, {"B", "1"}}));
  EXPECT_EQ(mapped->second, (std::vector<std::string>{"A", "B", "A"}));
}

TEST_F(BackupsTest, CreateListOverwriteAndDelete) {
  // Four sources come down to two: the "~/" and the absolute spelling of a/config.json are the
  // same file once expanded, and the blank one is dropped.
  BackupRequest req{.agent = "tool",
                    .name = "work",
                    .file_sources = {"~/.tool/a/config.json", home_ + "/.tool/a/config.json",
                                     "~/.tool/b/config.json", " "},
                    .env_lines = {" KEY = val "}};
  auto e = CreateAgentConfigBackup(Env(), req);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->id, "tool-work");
  ASSERT_EQ(e->sources.size(), 2u);
  // Both files are called config.json; the running number in front keeps their copies apart in the
  // one directory.
  EXPECT_EQ(e->sources[0].backup_path, "tool-work/001-config.json");
  EXPECT_EQ(e->sources[1].backup_path, "tool-work/002-config.json");
  EXPECT_EQ(Read(state_ + "/agents-config/tool-work/002-config.json"), "B1");
  // Copies are readable by the owner alone, since a configuration file may hold keys.
  EXPECT_EQ(testutil::PermissionBits(state_ + "/agents-config/tool-work/001-config.json"), 0600u);
  EXPECT_EQ(e->env_keys, (std::vector<std::string>{"KEY"}));
  EXPECT_EQ(Read(state_ + "/agents-env.json"), "{\n  \"tool-work\": [\n    \"KEY=val\"\n  ]\n}\n");
  // A create also stores its sources, home expanded, as the agent's default backup sources in
  // agents.json.
  EXPECT_EQ(
      Agent("tool").config_backup.file_sources,
      (std::vector<std::string>{home_ + "/.tool/a/config.json", home_ + "/.tool/b/config.json"}));
  auto listed = ReadAgentConfigManifest(Env());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<ManifestEntry>{*e});

  // Taken id: refused and nothing changes; with overwrite the entry keeps its place and time.
  auto again = CreateAgentConfigBackup(Env(), req);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kErrBackupExists);
  ASSERT_TRUE(
      CreateAgentConfigBackup(Env(), {.agent = "tool", .name = "env-only", .env_lines = {"X=1"}}));
  // The defaults follow the latest create, even when it has no files: the two sources stored by
  // the first backup are gone.
  EXPECT_TRUE(Agent("tool").config_backup.file_sources.empty());
  // New content under the same source path, so that the overwritten copy can be told from the
  // first one.
  Put(home_ + "/.tool/a/config.json", "A2");
  req.overwrite = true;
  req.file_sources = {"~/.tool/a/config.json"};
  auto over = CreateAgentConfigBackup(Env(), req);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->created_at, e->created_at);
  listed = ReadAgentConfigManifest(Env());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "tool-work");
  EXPECT_EQ(Read(state_ + "/agents-config/tool-work/001-config.json"), "A2");
  // The overwrite names one source where the old backup had two. The directory is replaced as a
  // whole, not merged, so the second copy must be gone.
  EXPECT_FALSE(*base::Exists(state_ + "/agents-config/tool-work/002-config.json"));
  // Only the backup directories and the manifest are left: no staging or displaced copies.
  auto names = base::ReadDir(state_ + "/agents-config");
  ASSERT_TRUE(names.has_value());
  std::vector<std::string> got;
  for (const auto& n : *names) got.push_back(n.name);
  // The comparison is of ordered lists, so it relies on ReadDir returning the names sorted.
  EXPECT_EQ(got, (std::vector<std::string>{"manifest.json", "tool-env-only", "tool-work"}));
  // Entry 1 is the backup of variables only. Its JSON names the variable but not its value, and
  // leaves the sources member out instead of writing an empty list.
  EXPECT_NE(base::json::Write(ToJson((*listed)[1])).find("\"envKeys\":[\"X\"]"), std::string::npos);
  EXPECT_EQ(base::json::Write(ToJson((*listed)[1])).find("sources"), std::string::npos);

  auto unknown = DeleteAgentConfigBackup(Env(), "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "backup not found");
  // The id is trimmed before the lookup. Besides the directory, the delete must take the backup's
  // lines out of agents-env.json and leave those of the other backup.
  auto left = DeleteAgentConfigBackup(Env(), " tool-work ");
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_FALSE(*base::Exists(state_ + "/agents-config/tool-work"));
  EXPECT_EQ(Read(state_ + "/agents-env.json"), "{\n  \"tool-env-only\": [\n    \"X=1\"\n  ]\n}\n");
}

// A copy that fails while an existing backup is overwritten leaves that backup whole: the new
// copies are staged apart and swapped in only when all succeeded.
TEST_F(BackupsTest, FailedOverwriteKeepsTheOldBackup) {
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool", .name = "w", .file_sources = {"~/.tool/a/config.json"}}));
  const auto before = ReadAgentConfigManifest(Env());
  // Found and not a directory, but unreadable: the copy fails (also for root).
  auto st =
      CreateAgentConfigBackup(Env(), {.agent = "tool",
                                      .name = "w",
                                      .file_sources = {"~/.tool/b/config.json", "/proc/self/mem"},
                                      .overwrite = true});
  ASSERT_FALSE(st.has_value());
  // The failed request listed b/config.json first, which would have become 001-config.json with
  // the content B1. Reading A1 shows that the old copy was not replaced.
  EXPECT_EQ(Read(state_ + "/agents-config/tool-w/001-config.json"), "A1");
  EXPECT_EQ(*ReadAgentConfigManifest(Env()), *before);
  EXPECT_EQ(base::ReadDir(state_ + "/agents-config")->size(), 2u);  // manifest and tool-w
}

// An agent name that holds ".." or "/" cannot make the backup's directory (which a create
// removes whole) reach outside agents-config.
TEST_F(BackupsTest, AgentNameCannotEscapeTheBackupDirectory) {
  // This is where the id would lead: agents-config/ joined with "../x-n" is x-n directly in the
  // state directory.
  ASSERT_TRUE(base::MkdirAll(state_ + "/x-n"));
  Put(state_ + "/x-n/precious", "keep");
  // The source exists and lies in home, so the refusal comes from the id and not from the file.
  Put(home_ + "/f", "f");
  auto st = CreateAgentConfigBackup(Env(), {.agent = "../x", .name = "n", .file_sources = {"~/f"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(state_ + "/x-n/precious"), "keep");
  EXPECT_FALSE(*base::Exists(state_ + "/x-n/001-f"));
}

TEST_F(BackupsTest, SwitchAsksBeforeOverwritingThenRestoresFilesAndEnvironment) {
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool",
              .name = "w",
              .file_sources = {"~/.tool/a/config.json", "~/.tool/b/config.json"},
              .env_lines = {"K=v=w"}}));
  Put(home_ + "/.tool/a/config.json", "A-changed");
  // A mode that differs from the copy's 0600, to show below that a switch keeps the mode of the
  // file it replaces.
  ASSERT_TRUE(base::Chmod(home_ + "/.tool/a/config.json", 0640));
  Pool pool(*LoadConfig(Env(), ""), Runtimes{});
  std::vector<std::string> reprobed;
  Running running{.pool = &pool, .reprobe = [&](const std::string& a) { reprobed.push_back(a); }};

  // Asking is a successful result with needs_confirm set, not an error, so the caller must look at
  // the flag. At this point neither the file nor the prober may have been touched.
  auto ask = SwitchAgentConfig(Env(), "tool-w", false, running);
  ASSERT_TRUE(ask.has_value()) << ask.error().Message();
  EXPECT_TRUE(ask->needs_confirm);
  EXPECT_EQ(Read(home_ + "/.tool/a/config.json"), "A-changed");
  EXPECT_TRUE(reprobed.empty());

  auto done = SwitchAgentConfig(Env(), "tool-w", true, running);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_FALSE(done->needs_confirm);
  EXPECT_EQ(Read(home_ + "/.tool/a/config.json"), "A1");
  EXPECT_EQ(testutil::PermissionBits(home_ + "/.tool/a/config.json"), 0640u);
  // The environment is replaced, not merged: OLD from agents.json is gone. The line "K=v=w" is
  // split at its first "=", so the rest belongs to the value.
  EXPECT_EQ(Agent("tool").env, (EnvMap{{"K", "v=w"}}));
  // The pool was built from the configuration before the switch, so it must be given the new
  // environment as well; saving agents.json alone would leave it with the old one.
  EXPECT_EQ(pool.Config().GetAgent("tool")->env, (EnvMap{{"K", "v=w"}}));
  EXPECT_EQ(reprobed, (std::vector<std::string>{"tool"}));

  // A backup of files only clears the agent's environment; one of variables only never asks.
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool", .name = "files", .file_sources = {"~/.tool/b/config.json"}}));
  ASSERT_TRUE(SwitchAgentConfig(Env(), "tool-files", true, running));
  EXPECT_TRUE(Agent("tool").env.empty());
  EXPECT_TRUE(pool.Config().GetAgent("tool")->env.empty());
  ASSERT_TRUE(
      CreateAgentConfigBackup(Env(), {.agent = "tool", .name = "vars", .env_lines = {"V=1"}}));
  auto vars = SwitchAgentConfig(Env(), "tool-vars", false, running);
  ASSERT_TRUE(vars.has_value());
  EXPECT_FALSE(vars->needs_confirm);
  EXPECT_EQ(Agent("tool").env, (EnvMap{{"V", "1"}}));

  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "backup id required"}, {"nope", "backup not found"}}) {
    auto r = SwitchAgentConfig(Env(), id, true, running);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A switch that fails half-way puts back the files it had already replaced.
TEST_F(BackupsTest, FailedSwitchPutsTheFilesBack) {
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool",
              .name = "w",
              .file_sources = {"~/.tool/a/config.json", "~/.tool/b/config.json"},
              .env_lines = {"K=1"}}));
  // Both files now differ from their copies (A1 and B1), so the checks below can tell a file put
  // back from one restored from the backup.
  Put(home_ + "/.tool/a/config.json", "A-now");
  Put(home_ + "/.tool/b/config.json", "B-now");
  // The first copy is intact and the second is missing, so the switch cannot be completed.
  // Confirmation is given, which gets it past the question about existing files.
  ASSERT_TRUE(base::RemoveFile(state_ + "/agents-config/tool-w/002-config.json"));
  auto r = SwitchAgentConfig(Env(), "tool-w", true, Running{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Read(home_ + "/.tool/a/config.json"), "A-now");
  EXPECT_EQ(Read(home_ + "/.tool/b/config.json"), "B-now");
  // The backup's K=1 must not reach agents.json when the files could not be put in place.
  EXPECT_EQ(Agent("tool").env, (EnvMap{{"OLD", "1"}}));
}

TEST_F(BackupsTest, RestartAndDefaults) {
  Pool pool(*LoadConfig(Env(), ""), Runtimes{});
  int reprobes = 0;
  Running running{.pool = &pool, .reprobe = [&](const std::string&) { ++reprobes; }};
  struct Case {
    const char* agent;
    // Null stands for a Running with every member absent, which has no pool to restart the agent
    // in.
    const Running* running;
    const char* want;
  } cases[] = {{" ", &running, "agent required"},
               {"tool", nullptr, "agent pool not configured"},
               {"Tool", &running, "agent not configured: Tool"},
               {" tool ", &running, ""}};
  const Running none;
  // Agent names are trimmed but compared with case, so "Tool" is unknown while " tool " works. An
  // empty want means success.
  for (const auto& c : cases) {
    auto st = RestartAgent(c.agent, c.running ? *c.running : none);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.agent;
  }
  // Of the four calls one succeeds; a refused restart must not start a probe.
  EXPECT_EQ(reprobes, 1);

  auto d = AgentConfigDefaults(Env(), "tool");
  ASSERT_TRUE(d.has_value());
  // No backup has been made and agents.json names no defaults, so the answer is nullopt and not an
  // empty list.
  EXPECT_FALSE(d->file_sources.has_value());
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool",
              .name = "w",
              .file_sources = {"~/.tool/a/config.json", "~/.tool/b/config.json"},
              .env_lines = {"K=1"}}));
  // The file stays in the stored defaults but no longer exists, so it is left out of the ones
  // offered.
  ASSERT_TRUE(base::RemoveFile(home_ + "/.tool/b/config.json"));
  d = AgentConfigDefaults(Env(), "tool");
  EXPECT_EQ(d->file_sources, (std::vector<std::string>{home_ + "/.tool/a/config.json"}));
  EXPECT_EQ(d->env_keys, (std::vector<std::string>{"K"}));
  EXPECT_EQ(AgentConfigDefaults(Env(), "nope").error().Message(), "agent not configured");
}

}  // namespace
}  // namespace velnor::agent::agentconfig

namespace velnor::agent::agentconfig {
namespace {

TEST_F(BackupsTest, SourcePathsThatABackupMayWriteBack) {
  ASSERT_TRUE(base::MkdirAll(dir_->path() + "/outside"));
  // Codex home is placed beside the home directory, not in it, so a path accepted there can owe it
  // only to the codex rule.
  ASSERT_TRUE(base::MkdirAll(dir_->path() + "/codex-home"));
  ASSERT_EQ(::symlink((dir_->path() + "/outside").c_str(), (home_ + "/out").c_str()), 0);
  // Links as such are allowed; what counts is where they lead. "~/in" ends up in home and passes,
  // "~/out" does not.
  ASSERT_EQ(::symlink((home_ + "/.tool").c_str(), (home_ + "/in").c_str()), 0);
  const config::Environment env = Env().With("CODEX_HOME", dir_->path() + "/codex-home");
  struct Case {
    std::string agent, path;
    bool imported_ok, switch_ok;  // allow_absolute false, true
  } cases[] = {
      {"tool", "~/.tool/a/config.json", true, true},
      {"tool", "~/new/dir/file", true, true},
      {"tool", "~/in/a/config.json", true, true},  // a link that stays in home
      {"tool", home_ + "/.tool/a/config.json", false, true},
      {"tool", "~/../x", false, false},
      {"tool", "~/a/../../x", false, false},
      {"tool", "~/out/x", false, false},
      {"tool", "~/out", false, false},
      {"tool", "~", false, false},
      {"tool", "~/", false, false},
      {"tool", "/etc/passwd", false, false},
      {"tool", "relative/x", false, false},
      {"tool", home_ + "/../x", false, false},
      {"codex", dir_->path() + "/codex-home/config.toml", true, true},
      {"codex", dir_->path() + "/codex-home/sub/x", false, false},
      {"tool", dir_->path() + "/codex-home/config.toml", false, false},
  };
  // Each path is tried under both settings, and only an absolute path inside home depends on the
  // setting. A target need not exist ("~/new/dir/file"), but home itself is refused. The
  // config.toml in Codex home passes for codex even without allow_absolute, while the same path
  // fails for another agent and a file one directory deeper fails for codex too.
  for (const Case& c : cases) {
    for (bool allow_absolute : {false, true}) {
      auto st = CheckBackupSourcePath(env, c.agent, c.path, allow_absolute);
      const bool want = allow_absolute ? c.switch_ok : c.imported_ok;
      EXPECT_EQ(st.has_value(), want) << c.agent << " " << c.path << " " << allow_absolute;
      if (!st) {
        EXPECT_EQ(st.error().Message(), "backup source path not allowed: " + c.path);
      }
    }
  }
}

}  // namespace
}  // namespace velnor::agent::agentconfig

namespace velnor::agent::agentconfig {
namespace {

// A create takes only sources that a switch may write back and an archive may carry: the one
// rule of create, switch and import. Defaults outside it are not offered.
TEST_F(BackupsTest, CreateTakesOnlySourcesThatCanBePutBack) {
  // The outside file really exists, so it is refused for its place and not because it is missing.
  ASSERT_TRUE(base::MkdirAll(dir_->path() + "/outside"));
  Put(dir_->path() + "/outside/f", "x");
  ASSERT_EQ(::symlink((dir_->path() + "/outside").c_str(), (home_ + "/out").c_str()), 0);
  Put(state_ + "/agents.json", R"({"agents": [{"name": "tool", "command": "tool",
      "configBackup": {"fileSources": ["~/.tool/a/config.json", ")" +
                                   dir_->path() + R"(/outside/f", "~/out/f"]}}]})");
  for (const std::string& source : {dir_->path() + "/outside/f", std::string("~/out/f")}) {
    // The good source comes first: one bad source must fail the whole create, without leaving a
    // backup of the others.
    auto st = CreateAgentConfigBackup(
        Env(), {.agent = "tool", .name = "w", .file_sources = {"~/.tool/a/config.json", source}});
    ASSERT_FALSE(st.has_value()) << source;
    // Create expands the path before it checks it, so the message shows "~/out/f" in its expanded
    // form.
    EXPECT_EQ(st.error().Message(), "backup source path not allowed: " +
                                        (source.starts_with("~") ? home_ + "/out/f" : source));
  }
  EXPECT_TRUE(ReadAgentConfigManifest(Env())->empty());
  EXPECT_FALSE(*base::Exists(state_ + "/agents-config/tool-w"));
  auto d = AgentConfigDefaults(Env(), "tool");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->file_sources, (std::vector<std::string>{home_ + "/.tool/a/config.json"}));
  // What it takes round-trips through the switch.
  ASSERT_TRUE(CreateAgentConfigBackup(
      Env(), {.agent = "tool", .name = "w", .file_sources = {"~/.tool/a/config.json"}}));
  EXPECT_TRUE(SwitchAgentConfig(Env(), "tool-w", true, Running{}).has_value());
  EXPECT_TRUE(ValidBackupID("tool-w"));
  for (std::string_view bad : {"..", "a..b", "a/b", "", "."}) EXPECT_FALSE(ValidBackupID(bad));
}

// agents.json and the manifest, linked into place from a dotfiles folder, stay links with the
// modes their owner gave them (agents.json, which may hold keys, only the owner's bits); a create
// that fails at the manifest write leaves agents.json, agents-env.json and the backups as they
// were.
TEST_F(BackupsTest, StoreFilesKeepLinksAndModesAndAFailedCreateChangesNothing) {
  const std::string dot = dir_->path() + "/dotfiles";
  ASSERT_TRUE(base::MkdirAll(dot));
  ASSERT_TRUE(base::MkdirAll(state_ + "/agents-config"));
  ASSERT_TRUE(base::Rename(state_ + "/agents.json", dot + "/agents.json"));
  // The group's read bit is there to be lost: 0540 must become 0500. For the manifest, 0604 must
  // stay exactly as it is.
  ASSERT_TRUE(base::Chmod(dot + "/agents.json", 0540));
  ASSERT_EQ(::symlink((dot + "/agents.json").c_str(), (state_ + "/agents.json").c_str()), 0);
  Put(dot + "/manifest.json", "[]\n");
  ASSERT_TRUE(base::Chmod(dot + "/manifest.json", 0604));
  ASSERT_EQ(::symlink((dot + "/manifest.json").c_str(),
                      (state_ + "/agents-config/manifest.json").c_str()),
            0);
  ASSERT_TRUE(CreateAgentConfigBackup(Env(), {.agent = "tool",
                                              .name = "w",
                                              .file_sources = {"~/.tool/a/config.json"},
                                              .env_lines = {"K=1"}}));
  for (const auto& [link, target, mode] :
       {std::tuple{state_ + "/agents.json", dot + "/agents.json", 0500u},
        std::tuple{state_ + "/agents-config/manifest.json", dot + "/manifest.json", 0604u}}) {
    // Lstat looks at the link itself. Had the store been replaced by renaming a new file over the
    // link, this would find a plain file and the dotfiles copy would be stale.
    EXPECT_TRUE(base::Lstat(link)->is_symlink) << link;
    EXPECT_EQ(testutil::PermissionBits(target), mode) << target;
  }
  EXPECT_EQ(ReadAgentConfigManifest(Env())->size(), 1u);
  EXPECT_EQ(Agent("tool").config_backup.env_keys, (std::vector<std::string>{"K"}));

  // The manifest now names a file whose temporary sibling cannot be made (its name would be too
  // long): the create fails at its last write.
  const std::string long_name = dot + "/" + std::string(240, 'm');
  Put(long_name, Read(dot + "/manifest.json"));
  ASSERT_TRUE(base::RemoveFile(state_ + "/agents-config/manifest.json"));
  ASSERT_EQ(::symlink(long_name.c_str(), (state_ + "/agents-config/manifest.json").c_str()), 0);
  const std::string agents_before = Read(dot + "/agents.json");
  const std::string env_before = Read(state_ + "/agents-env.json");
  // Uses another file and another variable than the first backup, so anything of it that stayed
  // behind would show in the checks below.
  auto st = CreateAgentConfigBackup(Env(), {.agent = "tool",
                                            .name = "v",
                                            .file_sources = {"~/.tool/b/config.json"},
                                            .env_lines = {"OTHER=2"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(dot + "/agents.json"), agents_before);
  EXPECT_EQ(Read(state_ + "/agents-env.json"), env_before);
  EXPECT_FALSE(*base::Exists(state_ + "/agents-config/tool-v"));
  EXPECT_EQ(Agent("tool").config_backup.env_keys, (std::vector<std::string>{"K"}));
}

}  // namespace
}  // namespace velnor::agent::agentconfig
