/*
 * Checks, against real files under a fresh temporary directory, how configured shell commands
 * resolve to executables, how labels are derived from them, and how stable work directories are
 * made and recognised. The base fixture fills a private bin directory, and the tests that look
 * commands up point PATH at it, so the result does not depend on the shells installed on the host.
 * The derived fixture points TMPDIR at a directory of its own, which keeps the work directories
 * inside the fixture. One test also hands its configuration to a Pool and expects the same answers
 * from it.
 */
#include "server/internal/agent/shells.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::agent {
namespace {

using ::testing::IsEmpty;

using ::velnor::testutil::ScopedEnv;

class ShellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-shells-");
    ASSERT_TRUE(dir);
    // Path() reads tmp_, so the directory has to be stored before any path is built.
    tmp_.emplace(std::move(*dir));
    bin_ = Path("bin");
    ASSERT_TRUE(base::MkdirAll(bin_));
    // A path that exists but cannot be run; tests use it to show that existence alone does not
    // make a shell.
    ASSERT_TRUE(base::MkdirAll(Path("a-directory")));
    MakeExecutable("myshell");
    MakeExecutable("powershell.exe");
    MakeExecutable("cmd.exe");
  }
  std::string Path(std::string_view rel) const {
    return base::paths::Join({tmp_->path(), std::string(rel)});
  }
  void MakeExecutable(const std::string& name) {
    const std::string p = base::paths::Join({bin_, name});
    ASSERT_TRUE(base::WriteFile(p, "#!/bin/sh\n", 0755));
    // A mode given at creation is narrowed by the umask (0077 would leave 0700), so it is set
    // again explicitly.
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }

  std::optional<base::TempDir> tmp_;
  std::string bin_;
};

TEST_F(ShellsTest, AvailableShellsKeepOrderAndMarkTheFirst) {
  // With bin_ as the whole PATH, "pwsh" stays unresolved even on a host that has it.
  ScopedEnv path("PATH", bin_);
  const std::string plain_file = Path("plain-file");
  ASSERT_TRUE(base::WriteFile(plain_file, "not executable", 0644));
  Config cfg;
  cfg.shells = {
      Shell{.command = "pwsh"},  // not on this machine
      Shell{.name = "ps",
            .command = "powershell.exe",
            .args = {"-Command"},
            .long_shell_args = {"-NoLogo"}},
      Shell{.command = " cmd.exe "},
      Shell{.command = Path("a-directory")},
      Shell{.name = "  ", .command = plain_file},  // absolute: existing and not a directory
  };
  auto shells = AvailableShellsOf(cfg);
  // Five entries go in; "pwsh" is not found and "a-directory" is a directory, so three remain. The
  // default mark goes to the first entry that resolved, not to the first configured. ASSERT stops
  // the test here because the lines below index the vector.
  ASSERT_EQ(shells.size(), 3u);
  EXPECT_EQ(shells[0], (ShellStatus{.id = "powershell.exe",
                                    .name = "ps",
                                    .label = "ps",
                                    .command = "powershell.exe",
                                    .resolved_command = base::paths::Join({bin_, "powershell.exe"}),
                                    .args = {"-Command"},
                                    .long_shell_args = {"-NoLogo"},
                                    .is_default = true}));
  // The id keeps the configured text with its spaces, while the label and the lookup use the
  // trimmed command.
  EXPECT_EQ(shells[1].id, " cmd.exe ");
  EXPECT_EQ(shells[1].label, "cmd");
  EXPECT_EQ(shells[1].resolved_command, base::paths::Join({bin_, "cmd.exe"}));
  EXPECT_FALSE(shells[1].is_default);
  // The configured name is only spaces, which counts as no name, so the label comes from the file
  // name.
  EXPECT_EQ(shells[2].label, "plain-file");
  EXPECT_EQ(shells[2].resolved_command, plain_file);

  // The whole text is compared, so key order and the exact spelling of each key are part of what
  // is expected.
  EXPECT_EQ(base::json::Write(ToJson(shells[0])),
            R"({"id":"powershell.exe","name":"ps","label":"ps","command":"powershell.exe",)"
            R"("resolved_command":")" +
                base::paths::Join({bin_, "powershell.exe"}) +
                R"(","args":["-Command"],"longShellArgs":["-NoLogo"],"default":true})");
  // A shell that is not the default has no "default" key at all, rather than one set to false.
  EXPECT_EQ(base::json::Write(ToJson(shells[1])).find("\"default\""), std::string::npos);

  // The pool answers from its own copy of the configuration.
  Pool pool(cfg, Runtimes{});
  EXPECT_EQ(pool.AvailableShells(), shells);
  // The new configuration replaces the old one: none of the three earlier shells may remain.
  pool.UpdateConfig(Config{.shells = {Shell{.command = "nothing-here"}}});
  EXPECT_THAT(pool.AvailableShells(), IsEmpty());
  pool.CloseAll();
}

// Both slash styles separate directories, and only the last extension is dropped, so
// "archive.tar.gz" gives "archive.tar". "./" has no file name left and falls back to "shell".
TEST(ShellLabel, FromCommandAndName) {
  struct Case {
    std::string command, label;
  } cases[] = {
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh"},
      {"powershell.exe", "powershell"},
      {"  /usr/bin/bash  ", "bash"},
      {"zsh", "zsh"},
      {"archive.tar.gz", "archive.tar"},
      {"", "shell"},
      {"   ", "shell"},
      {"./", "shell"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellLabelFromCommand(c.command), c.label) << c.command;
  // A configured name is trimmed and wins over the "x" that the command would give.
  EXPECT_EQ(ShellDisplayName(Shell{.name = "  My Shell ", .command = "x.exe"}), "My Shell");
  EXPECT_EQ(ShellDisplayName(Shell{.name = " ", .command = "wsl.exe"}), "wsl");
}

TEST_F(ShellsTest, ResolveShellCommand) {
  ScopedEnv path("PATH", bin_);
  EXPECT_EQ(ResolveShellCommand("myshell"),
            std::make_pair(base::paths::Join({bin_, "myshell"}), true));
  // For failures only the flag is checked; the returned string is left open.
  EXPECT_FALSE(ResolveShellCommand("   ").second);
  EXPECT_FALSE(ResolveShellCommand("missing-shell").second);
  EXPECT_FALSE(ResolveShellCommand(Path("a-directory")).second);
  EXPECT_FALSE(ResolveShellCommand(Path("no-such-file")).second);
}

class WorkDirTest : public ShellsTest {
 protected:
  void SetUp() override {
    // The base must run first, since Path() needs its directory.
    ShellsTest::SetUp();
    temp_ = Path("tmp");
    ASSERT_TRUE(base::MkdirAll(temp_));
    env_.emplace("TMPDIR", temp_);
  }
  std::string temp_;
  // Optional so that TMPDIR can be set after temp_ exists. As a derived member it is destroyed
  // before the base's tmp_.
  std::optional<ScopedEnv> env_;
};

TEST_F(WorkDirTest, EnsureStableWorkDir) {
  // The scope is trimmed and the blank name becomes "default".
  auto dir = EnsureStableWorkDir(" agent-probe ", "  ");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, base::paths::Join({temp_, "velnor-agent-probe", "default"}));
  auto st = base::Stat(*dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  // This marker shows later that repeated calls reuse the directory instead of emptying it.
  ASSERT_TRUE(base::WriteFile(base::paths::Join({*dir, "kept"}), "x"));

  // Same scope and name: the same directory, its contents kept; concurrent callers all succeed.
  std::vector<std::jthread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated under them.
  std::vector<base::Result<std::string>> got(6);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = EnsureStableWorkDir("agent-probe", "default"); });
  }
  // Destroying a jthread joins it, so all results are written before the loop below reads them.
  threads.clear();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, *dir);
  }
  EXPECT_TRUE(*base::Exists(base::paths::Join({*dir, "kept"})));

  EXPECT_EQ(*EnsureStableWorkDir("title-rename", " codex "),
            base::paths::Join({temp_, "velnor-title-rename", "codex"}));
  // "a/b" and "/abs" contain a separator; "." and ".." would mean the scope directory itself or
  // its parent.
  for (const char* bad : {"a/b", ".", "..", "/abs"}) {
    EXPECT_FALSE(EnsureStableWorkDir("agent-probe", bad)) << bad;
  }

  // A scope directory that cannot be made is reported.
  ASSERT_TRUE(base::WriteFile(base::paths::Join({temp_, "velnor-blocked"}), "file"));
  EXPECT_FALSE(EnsureStableWorkDir("blocked", "x"));
}

TEST_F(WorkDirTest, IsTemporaryWorkDir) {
  ASSERT_TRUE(base::MkdirAll(Path("tmpx")));
  ASSERT_TRUE(base::MkdirAll(Path("tmp/inner/deep")));
  // The link lies outside the temporary directory and its target inside, so comparing the text
  // alone would give the wrong answer.
  ASSERT_EQ(::symlink(Path("tmp/inner").c_str(), Path("link-into-tmp").c_str()), 0);
  // "tmp/..a" is an ordinary name that merely begins with two dots, whereas "tmp/../tmpx" really
  // climbs out and ends in the sibling.
  struct Case {
    std::string path;
    bool temporary;
  } cases[] = {
      {temp_, true},
      {temp_ + "/", true},
      {Path("tmp/inner/deep"), true},
      {Path("tmp/x"), true},  // need not exist
      {Path("tmp/..a"), true},
      {Path("link-into-tmp"), true},
      {Path("tmpx"), false},  // a sibling sharing the prefix
      {tmp_->path(), false},
      {Path("tmp/../tmpx"), false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryWorkDir(c.path), c.temporary) << c.path;
}

}  // namespace
}  // namespace velnor::agent
