// Automatic start at login: which arguments ask for it, what the entry records, the snapshot
// and its restore (the names never restored and those the login keeps), the login shell's
// environment, and when a start registers or removes the entry.
#include "server/app/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/platform/autostart.h"
#include "lib/platform/lookpath.h"

namespace velnor::app {
namespace {

using ::testing::HasSubstr;

// Arguments are read left to right, so a leading =false beats the bare flag after it. The value is
// compared without regard to case, and a name with three dashes or none is a different word.
TEST(AutoStartRequested, TheFirstSuchArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"--internal-autostart"}, true},
      {{"-internal-autostart"}, true},
      {{"--internal-autostart=true"}, true},
      {{"-internal-autostart=1"}, true},
      {{"--internal-autostart=false"}, false},
      {{"-internal-autostart=FALSE"}, false},
      {{"-internal-autostart=false", "--internal-autostart"}, false},
      {{"---internal-autostart"}, false},
      {{"internal-autostart"}, false},
      {{"-addr", "x", "--internal-autostart"}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The empty list has no first argument to print.
    EXPECT_EQ(AutoStartRequested(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(AutoStartArguments, RecordTheEffectiveFlagsInOrder) {
  // A key of one blank trims to nothing and leaves no --key; web push leaves no trace while it is
  // on.
  EXPECT_EQ(AutoStartArguments("127.0.0.1:7331", false, false, true, false, "", " ", "", ""),
            (std::vector<std::string>{"--internal-autostart", "--addr", "127.0.0.1:7331"}));
  // With each switch reversed, web push is the one written as =false. The certificate path is
  // recorded without its padding.
  EXPECT_EQ(AutoStartArguments("0.0.0.0:9", true, true, false, true, " /c.pem ", "/k.pem",
                               "/agents.json", "/notify.sh"),
            (std::vector<std::string>{"--internal-autostart", "--addr", "0.0.0.0:9", "--no-relayer",
                                      "--e2ee", "--web-push=false", "--tls", "--cert", "/c.pem",
                                      "--key", "/k.pem", "--agent-config", "/agents.json",
                                      "--notify-script", "/notify.sh"}));
}

// A process environment in a map, with the order of the variables it was given.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  // Filled by set alone: variables given at construction do not show up here.
  std::vector<std::string> order;
  // The closures hold this, so the object must stay in place and outlive the EnvOps it hands out.
  EnvOps Ops() {
    return {.lookup = [this](const std::string& n) -> std::optional<std::string> {
              auto it = vars.find(n);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            .set =
                [this](const std::string& n, const std::string& v) {
                  vars[n] = v;
                  order.push_back(n);
                }};
  }
};

TEST(AutoStartEnvironment, NeverRestoresSessionNamesAndKeepsWhatTheLoginSet) {
  // velnor_internal_restart and the padded pwd show that names are trimmed and compared without
  // regard to case, and that VELNOR_ is matched as a prefix.
  const std::vector<std::string> skipped = {"VELNOR_DAEMON",
                                            "velnor_internal_restart",
                                            "_",
                                            "PWD",
                                            "SHLVL",
                                            "OLDPWD",
                                            "DISPLAY",
                                            "WINDOWID",
                                            "XAUTHORITY",
                                            "SSH_AGENT_PID",
                                            "SSH_AUTH_SOCK",
                                            "TERM_SESSION_ID",
                                            "WAYLAND_DISPLAY",
                                            "DBUS_SESSION_BUS_ADDRESS",
                                            " pwd "};
  // Preserved names must not be skipped ones too: the skip is tested first and would keep the
  // snapshot from filling in an unset one.
  const std::vector<std::string> preserved = {"TMP",        "HOME",       "TEMP",    "USER",
                                              "TMPDIR",     "WINDIR",     "LOGNAME", "USERNAME",
                                              "SYSTEMROOT", "USERPROFILE"};
  for (const std::string& n : skipped) EXPECT_TRUE(ShouldSkipRestoredEnvironment(n)) << n;
  for (const std::string& n : preserved) {
    EXPECT_TRUE(ShouldPreserveSystemEnvironment(n)) << n;
    EXPECT_FALSE(ShouldSkipRestoredEnvironment(n)) << n;
  }
  // Near misses: SSH_AUTH and TERM begin like skipped names, but those are compared whole.
  for (const char* n : {"PATH", "SSH_AUTH", "TERM", "XDG_CONFIG_HOME", "ANTHROPIC_API_KEY"}) {
    EXPECT_FALSE(ShouldSkipRestoredEnvironment(n)) << n;
    EXPECT_FALSE(ShouldPreserveSystemEnvironment(n)) << n;
  }

  // The login set HOME and USERPROFILE but not TEMP, so TEMP is the preserved name the snapshot
  // may fill.
  FakeEnv env{.vars = {{"USERPROFILE", "/login/profile"}, {"HOME", "/login/home"}}};
  // B splits at its first '=', the entries noequals and =empty are dropped, and A=one replaces
  // A=1.
  EnvMap snapshot = EnvironmentMap({"PATH=/snap/bin", "USERPROFILE=/snap/profile", "TEMP=/snap/tmp",
                                    "PWD=/snap/cwd", "VELNOR_DAEMON=1", "HOME=/snap/home",
                                    "B=2=two", "A=1", "noequals", "=empty", "A=one"});
  ApplyEnvironment(snapshot, true, env.Ops());
  EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"A", "one"},
                                                          {"B", "2=two"},
                                                          {"HOME", "/login/home"},
                                                          {"PATH", "/snap/bin"},
                                                          {"TEMP", "/snap/tmp"},
                                                          {"USERPROFILE", "/login/profile"}}));
  // Ascending order, whatever the order of the entries. HOME and USERPROFILE are missing because
  // they were set already, PWD and VELNOR_DAEMON because they are skipped.
  EXPECT_EQ(env.order, (std::vector<std::string>{"A", "B", "PATH", "TEMP"}));
}

// state_ lies one level below config, so the entry's directory, its sibling, also falls inside the
// temporary directory. SetUp does not create state_: a test makes it or leaves that to
// SaveAutoStartSnapshot.
class AutoStartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-autostart-app-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    state_ = dir_->path() + "/config/velnor";
  }
  // A stand-in shell named name whose body is script.
  std::string Shell(const std::string& name, const std::string& script) {
    // The file name chooses the arguments in ShellEnvironmentCommand; the body runs under /bin/sh
    // whatever the name.
    const std::string path = dir_->path() + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + script, 0755));
    return path;
  }
  std::optional<base::TempDir> dir_;
  std::string state_;
};

TEST_F(AutoStartFiles, TheSnapshotIsPrivateAndOnlyVersionOneIsRead) {
  // The quote in KEY's value makes the comparison below cover JSON escaping in both directions.
  AutoStartSnapshot snap{.version = 1,
                         .os = "linux",
                         .shell = "/bin/bash",
                         .captured_at = "2026-12-17T18:00:00.5+01:00",
                         .environment = {{"PATH", "/bin"}, {"KEY", "v\"q"}}};
  auto path = SaveAutoStartSnapshot(state_, snap);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, state_ + "/autostart-environment.json");
  // The save created state_ itself, so both modes come from SaveAutoStartSnapshot.
  EXPECT_EQ(base::Stat(*path)->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(state_)->mode & 0777, 0700u);
  auto text = base::ReadFile(*path);
  // Fixes the order of the members and the two-space indent, not just the content.
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"os\": \"linux\",")) << *text;
  EXPECT_THAT(*text, HasSubstr("\"capturedAt\": \"2026-12-17T18:00:00.5+01:00\""));
  EXPECT_TRUE(text->ends_with("}\n"));
  auto back = ReadAutoStartSnapshot(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->environment, snap.environment);
  EXPECT_EQ(back->shell, "/bin/bash");
  EXPECT_EQ(base::ReadDir(state_)->size(), 1u);  // no temporary left

  // A refused version returns before the first ApplyEnvironment, so PATH must not reach the fake
  // environment. The message carries no prefix, unlike the decode and read failures tried next.
  ASSERT_TRUE(base::WriteFile(*path, R"({"version":2,"environment":{"PATH":"/x"}})"));
  FakeEnv env;
  base::Status st = PrepareAutoStartEnvironment(state_, env.Ops(), std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported environment snapshot version 2");
  EXPECT_TRUE(env.vars.empty());
  ASSERT_TRUE(base::WriteFile(*path, "{"));
  EXPECT_THAT(
      PrepareAutoStartEnvironment(state_, env.Ops(), std::chrono::seconds(5)).error().Message(),
      HasSubstr("decode environment snapshot: "));
  ASSERT_TRUE(base::RemoveFile(*path));
  EXPECT_THAT(
      PrepareAutoStartEnvironment(state_, env.Ops(), std::chrono::seconds(5)).error().Message(),
      HasSubstr("read environment snapshot: open "));
}

// The version is exactly 1: every other value, of whatever kind, is refused and nothing of the
// snapshot is applied.
TEST_F(AutoStartFiles, ASnapshotVersionOtherThanOneIsRefused) {
  const std::string path = state_ + "/autostart-environment.json";
  ASSERT_TRUE(base::MkdirAll(state_, 0700));
  // version is raw JSON text put into the file as it stands, so null is the literal and the quoted
  // 1 is a string. null leaves the member at the 0 that reading starts from, while 1.5, text and
  // true fail in the decoder before the version is compared.
  struct Case {
    std::string version, want;  // want: the error, empty when the snapshot is read
  } cases[] = {
      {"1", ""},
      {"2", "unsupported environment snapshot version 2"},
      {"0", "unsupported environment snapshot version 0"},
      {"-1", "unsupported environment snapshot version -1"},
      {"null", "unsupported environment snapshot version 0"},
      {"1.5",
       "decode environment snapshot: json: cannot unmarshal number 1.5 into field version of "
       "type int"},
      {"\"1\"",
       "decode environment snapshot: json: cannot unmarshal string into field version of type "
       "int"},
      {"true",
       "decode environment snapshot: json: cannot unmarshal bool into field version of type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(base::WriteFile(
        path, R"({"version":)" + c.version + R"(,"shell":"","environment":{"A_VAR":"x"}})"));
    FakeEnv env;
    base::Status st = PrepareAutoStartEnvironment(state_, env.Ops(), std::chrono::seconds(5));
    // The empty shell makes even the accepted case end in an error, after the snapshot was
    // applied; so this branch checks the variables and not the status.
    if (c.want.empty()) {
      EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"A_VAR", "x"}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      EXPECT_TRUE(env.vars.empty());
    }
  }
  // Without the member the version is 0.
  ASSERT_TRUE(base::WriteFile(path, R"({"environment":{"A_VAR":"x"}})"));
  EXPECT_EQ(ReadAutoStartSnapshot(path).error().Message(),
            "unsupported environment snapshot version 0");
}

// The snapshot is written to ".autostart-environment-" and random digits beside it, which is
// gone whether the write succeeds or fails.
TEST_F(AutoStartFiles, TheSnapshotGoesThroughANamedTemporary) {
  // A directory in the snapshot's place makes the final rename fail, whose text names the
  // temporary.
  const std::string target = state_ + "/autostart-environment.json";
  ASSERT_TRUE(base::MkdirAll(target + "/in-the-way", 0700));
  // The rename comes last, so a temporary exists by the time this fails; its clean-up is what the
  // count below checks.
  auto failed = SaveAutoStartSnapshot(state_, {.version = 1, .shell = "/bin/sh"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::MatchesRegex("rename .*/\\.autostart-environment-[0-9]{16} "
                                      ".*/autostart-environment\\.json: .*"));
  // The one entry left is the blocking directory itself.
  EXPECT_EQ(base::ReadDir(state_)->size(), 1u);  // the temporary is removed
  ASSERT_TRUE(base::RemoveAll(target));
  ASSERT_TRUE(SaveAutoStartSnapshot(state_, {.version = 1, .shell = "/bin/sh"}));
  auto entries = base::ReadDir(state_);
  // The same count on the success path, where the one entry is the snapshot.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "autostart-environment.json");
}

TEST_F(AutoStartFiles, TheLoginShellsEnvironmentFollowsItsLastMarker) {
  // The first line looks like a variable but comes before the marker, so A must not appear. The
  // last printf reports the arguments the shell was given, which is how the test sees -l -i -c.
  const std::string bash =
      Shell("bash",
            "echo 'profile noise A=bad'\n"
            "printf '__VELNOR_ENV_START__\\0'\n"
            "printf 'FROM_SHELL=1\\0MULTI=a=b\\0noequals\\0=empty\\0ARGS=%s\\0' \"$1 $2 $3\"\n");
  auto env = ReadShellEnvironment(bash, std::chrono::seconds(30));
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (EnvMap{{"ARGS", "-l -i -c"}, {"FROM_SHELL", "1"}, {"MULTI", "a=b"}}));

  // Any other name is the command interpreter, whose output is one line per variable.
  const std::string cmd =
      Shell("cmd.exe",
            "printf 'noise\\r\\n__VELNOR_ENV_START__\\r\\nX=2\\r\\nARGS=%s\\r\\n' \"$1 $2\"\n");
  env = ReadShellEnvironment(cmd, std::chrono::seconds(30));
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (EnvMap{{"ARGS", "/Q /C"}, {"X", "2"}}));

  struct Case {
    std::string shell;
    std::string want;
  };
  // The failures come from different stages: a blank shell is refused before a process starts, zsh
  // is killed at the deadline, fish ends normally but without a marker, and the exit status of
  // pwsh is reported before its output is searched.
  const Case cases[] = {
      {" ", "shell is not configured"},
      {Shell("zsh", "exec sleep 30\n"), "timed out after 200ms"},
      {Shell("fish", "echo no marker\n"), "environment marker not found"},
      {Shell("pwsh", "exit 3\n"), "exit status 3"},
  };
  for (const Case& c : cases) {
    auto r = ReadShellEnvironment(c.shell, std::chrono::milliseconds(200));
    EXPECT_EQ(r ? "ok" : r.error().Message(), c.want) << c.shell;
  }
  EXPECT_EQ(DisplayShell(" /usr/bin/zsh "), "zsh");
  EXPECT_EQ(DisplayShell(""), "shell");
}

// The real POSIX shells, by path and by name, and the fallback when SHELL is unset: each is run
// as a login shell that reads the profile of HOME.
TEST_F(AutoStartFiles, APosixShellLoadsItsLoginEnvironment) {
  const std::string home = dir_->path() + "/home";
  ASSERT_TRUE(base::MkdirAll(home));
  // A login shell reads .profile from HOME, so FROM_PROFILE is there only if -l took effect.
  ASSERT_TRUE(base::WriteFile(home + "/.profile", "export FROM_PROFILE=read\n"));
  const char* old_home = ::getenv("HOME");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("AUTOSTART_PROBE", "a b\nc", 1);
  // The line break in AUTOSTART_PROBE, set above, survives because these shells print
  // NUL-separated variables.
  std::vector<std::string> shells = {platform::DetectedPlatformShell(""), "sh", "dash"};
  // ksh is optional; the other shells must be installed.
  if (platform::LookPath("ksh")) shells.push_back("ksh");
  ASSERT_EQ(shells[0], "/bin/sh");
  for (const std::string& shell : shells) {
    ASSERT_TRUE(platform::LookPath(shell)) << shell << " is not installed (scripts/bootstrap)";
    auto env = ReadShellEnvironment(shell, std::chrono::seconds(30));
    ASSERT_TRUE(env) << shell << ": " << env.error().Message();
    // operator[] adds an empty entry for an absent name, so a missing variable shows as a
    // mismatch.
    EXPECT_EQ((*env)["FROM_PROFILE"], "read") << shell;
    EXPECT_EQ((*env)["AUTOSTART_PROBE"], "a b\nc") << shell;
    EXPECT_EQ((*env)["HOME"], home) << shell;
  }
  // The snapshot holds no variables, so FROM_PROFILE below can come from the shell alone.
  ASSERT_TRUE(SaveAutoStartSnapshot(state_, {.shell = "/bin/sh", .environment = {}}));
  FakeEnv fake;
  base::Status st = PrepareAutoStartEnvironment(state_, fake.Ops(), std::chrono::seconds(30));
  ::unsetenv("AUTOSTART_PROBE");
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fake.vars["FROM_PROFILE"], "read");
}

TEST_F(AutoStartFiles, ALoginStartAppliesTheSnapshotThenTheShell) {
  // Returns FROM_SNAPSHOT under another name, which proves the shell saw it, and adds PWD, a name
  // that must be skipped.
  const std::string fish = Shell("fish",
                                 "printf '__VELNOR_ENV_START__\\0FROM_SHELL=%s\\0PWD=/no\\0' "
                                 "\"$FROM_SNAPSHOT\"\n");
  const std::string slow = Shell("zsh", "exec sleep 30\n");
  // The second round stops at the deadline; its error names the shell through DisplayShell, which
  // turns the path into zsh.
  for (const auto& [shell, error] :
       {std::pair{fish, std::string()},
        std::pair{slow, std::string("load zsh environment: timed out after 200ms")}}) {
    ASSERT_TRUE(SaveAutoStartSnapshot(
        state_, {.shell = shell, .environment = {{"FROM_SNAPSHOT", "snap"}}}));
    // The shell runs with the process's environment, as the snapshot made it.
    ::setenv("FROM_SNAPSHOT", "snap", 1);
    // Takes the restored variables in place of the process's own environment, which is why the
    // variable is also set by hand above.
    FakeEnv env;
    base::Status st =
        PrepareAutoStartEnvironment(state_, env.Ops(), std::chrono::milliseconds(200));
    ::unsetenv("FROM_SNAPSHOT");
    EXPECT_EQ(st ? "" : st.error().Message(), error);
    EXPECT_EQ(env.vars["FROM_SNAPSHOT"], "snap");  // stays applied either way
    if (error.empty()) {
      EXPECT_EQ(env.vars["FROM_SHELL"], "snap");
      EXPECT_FALSE(env.vars.contains("PWD"));
    }
  }
}

TEST_F(AutoStartFiles, RegistrationWritesSnapshotAndEntryAndRemovalUndoesBoth) {
  // VELNOR_SHELL is recorded as the shell to run at login; as a variable it is in the snapshot
  // too, but the restore skips it.
  config::Environment env(
      state_, dir_->path() + "/home",
      {{"PATH", "/usr/bin:/bin"}, {"VELNOR_SHELL", "/bin/fish"}, {"SECRET_TOKEN", "t"}});
  auto entry = ConfigureAutoStart(env, state_ + "/logs/velnor.log",
                                  {"--internal-autostart", "--addr", "127.0.0.1:7331"});
  ASSERT_TRUE(entry) << entry.error().Message();
  // The entry goes beside the state directory, under config/autostart.
  EXPECT_EQ(*entry, dir_->path() + "/config/autostart/velnor.desktop");
  EXPECT_TRUE(AutoStartConfigured(env));
  auto snap = ReadAutoStartSnapshot(state_ + "/autostart-environment.json");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->shell, "/bin/fish");
  EXPECT_EQ(snap->os, "linux");
  EXPECT_EQ(snap->environment.at("PATH"), "/usr/bin:/bin");
  EXPECT_THAT(*base::ReadFile(*entry), HasSubstr("--internal-autostart --addr 127.0.0.1:7331\n"));

  ASSERT_TRUE(RemoveAutoStart(env));
  EXPECT_FALSE(AutoStartConfigured(env));
  EXPECT_FALSE(*base::Exists(*entry));
  EXPECT_TRUE(RemoveAutoStart(env));  // nothing registered: silent success
}

TEST(DecideAutoStart, TheFlagDecidesElseAStartRefreshesAnExistingRegistration) {
  using A = AutoStartAction;
  struct Case {
    std::optional<bool> flag;
    bool configured, restart, running;
    A want;
  };
  // The flag wins over the other three. Without it, a registration is refreshed on a restart or
  // when the service is not running, left alone while it runs, and never created.
  const Case cases[] = {
      {true, false, false, true, A::kRegister},
      {true, true, false, false, A::kRegister},
      {false, true, false, false, A::kRemove},
      {false, false, false, true, A::kRemove},
      {std::nullopt, true, false, false, A::kRegister},
      {std::nullopt, true, true, true, A::kRegister},
      {std::nullopt, true, false, true, A::kNone},
      {std::nullopt, false, true, false, A::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideAutoStart(c.flag, c.configured, c.restart, c.running), c.want)
        << c.flag.value_or(-1) << c.configured << c.restart << c.running;
  }
}

}  // namespace
}  // namespace velnor::app
