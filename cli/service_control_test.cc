/*
 * Checks service control and its command-line helpers: names and ports derived from an address,
 * pid files, the lookup and stop of a service process, the TLS choice, restart arguments and
 * client URLs. The string helpers run through tables of input and wanted output. The
 * ServiceControlTest cases work on files in a temporary directory made for each test, and one of
 * them also runs a real child process to see how a reused pid is treated.
 */
#include "cli/internal/service_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/internal/client.h"
#include "cli/internal/flags.h"
#include "lib/base/files.h"
#include "lib/platform/process.h"
#include "server/app/local_cli_token.h"

namespace velnor::cli {
namespace {

// A fatal assertion in SetUp makes gtest skip the test body, so a body can rely on dir_ holding a
// directory.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-svc");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Empty until SetUp fills it, because Create can fail and returns a result; Path dereferences
  // it, so call Path only from SetUp's end onwards.
  std::optional<base::TempDir> dir_;
};

TEST(SanitizeAddrForFile, Table) {
  // One character gives one underscore, whatever its length in bytes: the two bytes of \xc3\xa9
  // become one and the colon after them another, hence h__1. A byte that is not valid UTF-8 counts
  // as one character. The literal with \xff is split because the b after it would otherwise be
  // read as a hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7331", "127_0_0_1_7331"},
      {"  ", "default"},
      {"", "default"},
      {":9000", "_9000"},
      {"[::1]:80", "___1__80"},
      {"h\xc3\xa9:1", "h__1"},
      {"a\xff"
       "b",
       "a_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeAddrForFile(in), want) << in;
}

// The port that the pid lookup searches for: the one the address's key names, never the
// default for an address that has a port of its own or none that can be used.
TEST(ServicePort, Table) {
  // A wanted 0 means that the address must be refused. An empty port or a URL without one gives
  // 7331, while a port that is present but unusable is an error. A trailing slash is accepted only
  // after a scheme, and an IPv6 host needs its brackets: ::1:7332 is refused.
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:7332", 7332},
      {"7332", 7332},
      {" 7332 ", 7332},
      {":7332", 7332},
      {"localhost:7332", 7332},
      {"[::1]:7332", 7332},
      {"0.0.0.0:7332", 7332},
      {"http://127.0.0.1:7332", 7332},
      {"https://localhost:7332/", 7332},
      {"127.0.0.1:", 7331},
      {"http://localhost", 7331},
      {"65535", 65535},
      {"nonsense", 0},
      {"127.0.0.1:nonsense", 0},
      {"127.0.0.1:0", 0},
      {"0", 0},
      {"65536", 0},
      {"127.0.0.1:-1", 0},
      {"127.0.0.1:73 31", 0},
      {"127.0.0.1:7332/", 0},
      {"::1:7332", 0},
      {"http://127.0.0.1:99999/", 0},
  };
  for (const auto& [addr, want] : cases) {
    auto port = ServicePort(addr);
    if (want == 0) {
      // The streamed *port is evaluated only if the assertion fails, which is just when port holds
      // a value.
      ASSERT_FALSE(port) << '"' << addr << "\" gave " << *port;
      EXPECT_EQ(port.error().Message(),
                "address \"" + addr +
                    "\" names no valid port: give host:port or a port number from 1 to 65535");
    } else {
      ASSERT_TRUE(port) << '"' << addr << "\": " << port.error().Message();
      EXPECT_EQ(*port, want) << '"' << addr << '"';
    }
  }
}

TEST_F(ServiceControlTest, PathsCreateTheLogsDirectory) {
  // The address goes into the pid file's name but not into the log's, and the call itself makes
  // the logs directory.
  auto p = GetServicePaths(dir_->path(), "127.0.0.1:7331");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid_file, Path("velnor-127_0_0_1_7331.pid"));
  EXPECT_EQ(p->log_file, Path("logs/velnor.log"));
  auto info = base::Stat(Path("logs"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_dir);
}

TEST_F(ServiceControlTest, PIDFile) {
  const std::string pid = Path("velnor-x.pid");
  ASSERT_TRUE(WritePIDValue(pid, 4242));
  EXPECT_EQ(base::ReadFile(pid).value_or(""), "4242\n");
  EXPECT_EQ(ReadPIDFile(pid).value_or(0), 4242);
  // Two kinds of damage with different messages: text that does not parse as an int keeps the
  // parser's error, while 0 and -3 parse but cannot be a process id and are reported with the
  // file's path.
  const std::pair<std::string, std::string> bad[] = {
      {"abc", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"0\n", "invalid pid in " + pid},
      {"-3", "invalid pid in " + pid},
      {"99999999999", "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& [text, want] : bad) {
    ASSERT_TRUE(base::WriteFile(pid, text));
    auto r = ReadPIDFile(pid);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
    // A damaged pid file makes status and stop fail with its message.
    EXPECT_EQ(ResolveServicePID("", pid).error().Message(), want);
  }
  RemovePIDFile(pid);
  // A missing file must stay distinguishable from a damaged one, so its error has to satisfy
  // IsNotExist.
  EXPECT_TRUE(base::IsNotExist(ReadPIDFile(pid).error()));
}

// A pid file naming a live process of another program is stale: the id was reused.
TEST_F(ServiceControlTest, PIDOfAnotherProgramIsNotTrusted) {
  // The 30 seconds only need to outlast the checks; the test kills the child itself at the end.
  auto sleeper = platform::Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper);
  const pid_t pid = (*sleeper)->Pid();
  EXPECT_TRUE(ProcessExists(pid));
  EXPECT_EQ(ProcessNameForPID(pid).value_or(""), "sleep");
  EXPECT_FALSE(IsServiceProcess(pid));

  const std::string pid_file = Path("velnor-x.pid");
  ASSERT_TRUE(WritePIDValue(pid_file, pid));
  // Port 1 is expected to have no velnor service behind it, so nothing but the pid file could lead
  // to a process.
  auto r = ResolveServicePID("127.0.0.1:1", pid_file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error()));
  // Resolving also deletes the stale file. The fallback of true turns a failed Exists into a test
  // failure.
  EXPECT_FALSE(base::Exists(pid_file).value_or(true));
  // Written again because the lookup above removed it; StopService must meet the stale file
  // itself.
  ASSERT_TRUE(WritePIDValue(pid_file, pid));
  EXPECT_TRUE(base::IsNotExist(StopService("127.0.0.1:1", pid_file).error()));
  EXPECT_TRUE(ProcessExists(pid));  // not signalled

  ASSERT_TRUE((*sleeper)->KillTree());
  // Wait reaps the killed child; before that its pid would still belong to a zombie.
  ASSERT_TRUE((*sleeper)->Wait(base::Background()));
  EXPECT_TRUE(base::Is(ProcessNameForPID(pid).error(), platform::kErrProcessDone));
  EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(ServiceControlTest, StatusWhenStopped) {
  config::Environment env(dir_->path(), dir_->path());
  std::string out_path = Path("out.txt");
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // A stopped service is a normal answer, not an error: the call succeeds and prints two lines.
  ASSERT_TRUE(PrintServiceStatus(env, out, "127.0.0.1:1", false, Path("none.pid"), Path("l")));
  // Closing flushes the buffered output, which must happen before the file is read back.
  std::fclose(out);
  EXPECT_EQ(base::ReadFile(out_path).value_or(""),
            "velnor status: stopped\nversion: " + std::string(VersionText()) + "\n");
}

TEST_F(ServiceControlTest, ClientTLSChoice) {
  config::Environment env(dir_->path(), dir_->path());
  // Stores TLS as in use for port 7443 only, which the last two cases tell apart from 7331.
  ASSERT_TRUE(app::EnsureLocalCLIToken(env, "127.0.0.1:7443", true));
  struct Case {
    std::string addr;
    bool tls, explicit_tls, want;
  };
  // The order of precedence: a scheme in the address beats even an explicit flag, an explicit flag
  // beats the stored choice, and the stored choice beats the plain default.
  const Case cases[] = {
      {"https://127.0.0.1:7331", false, true, true}, {"http://127.0.0.1:7443", true, true, false},
      {"127.0.0.1:7331", true, true, true},          {"127.0.0.1:7443", false, true, false},
      {"127.0.0.1:7443", false, false, true},  // stored by the last start
      {"127.0.0.1:7331", false, false, false},
  };
  for (const Case& c : cases) {
    // Falling back to the opposite of the wanted value makes an error fail the comparison.
    EXPECT_EQ(ResolveClientTLS(env, c.addr, c.tls, c.explicit_tls).value_or(!c.want), c.want)
        << c.addr << " " << c.tls << c.explicit_tls;
  }
}

// What a restart starts with: the flags that shaped the running service (its relative file
// paths made absolute against its directory), unless the restart gives them; the start's
// actions and the running service's root argument stay behind.
TEST(RestartArguments, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> running, restart, want;
  };
  // A kept flag is rewritten as -name=value, with true for a bare switch. Only the running
  // service's relative paths are joined to /run: a.json becomes /run/a.json, while b.json from the
  // restart stays relative. The restart's root argument follows a -- separator.
  const Case cases[] = {
      {"kept",
       {"-addr", "127.0.0.1:9", "-no-relayer", "-agent-config", "a.json", "-cert=/c.pem",
        "-foreground", "-bind-relay", "-autostart", "/proj"},
       {"-restart"},
       {"-addr=127.0.0.1:9", "-no-relayer=true", "-cert=/c.pem", "-agent-config=/run/a.json"}},
      {"the restart's flags win",
       {"-agent-config", "a.json", "-title", "Old", "-config", "v.json"},
       {"-agent-config", "b.json", "-restart", "-title=New", "/p"},
       {"-config=/run/v.json", "-agent-config=b.json", "-title=New", "--", "/p"}},
      {"a login start",
       {"--internal-autostart", "--addr", ":9", "--web-push=false", "--notify-script", "n.sh"},
       {"-restart", "-e2ee"},
       {"-addr=:9", "-web-push=false", "-notify-script=/run/n.sh", "-e2ee=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restart = ParseFlags(c.restart);
    ASSERT_TRUE(restart);
    auto args = RestartArguments({.args = c.running, .dir = "/run"}, *restart);
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(*args, c.want);
    // What a restart starts parses back to the same flags.
    auto again = ParseFlags(*args);
    ASSERT_TRUE(again);
    // If -restart were passed on, the started process would be asked to restart again.
    EXPECT_FALSE(again->flags.restart);
  }
  auto restart = ParseFlags({"-restart"});
  ASSERT_TRUE(restart);
  auto bad = RestartArguments({.args = {"-bogus"}, .dir = "/run"}, *restart);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "read the running service's flags: flag provided but not defined: -bogus");
}

TEST(AddrToURL, Table) {
  struct Case {
    std::string addr;
    bool tls;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:7331", false, "http://127.0.0.1:7331/health"},
      {":7331", false, "http://localhost:7331/health"},
      {"[::]:9000", false, "http://127.0.0.1:9000/health"},
      {"[::1]:9000", true, "https://[::1]:9000/health"},
      {"0.0.0.0:", false, "http://127.0.0.1:7331/health"},
      {"9000", false, "http://localhost:9000/health"},
      {"https://host.test:1//", false, "https://host.test:1/health"},
      {"http://host.test/", true, "http://host.test/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddrToURL(c.addr, "/health", c.tls), c.want) << c.addr;
}

}  // namespace
}  // namespace velnor::cli
