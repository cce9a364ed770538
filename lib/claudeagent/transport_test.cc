// The process transport: the exact command line and environment, program discovery, and the
// child itself through real pipes (lines both ways, over-long and malformed output, a flood
// and over-long lines on standard error, writes that callers give up on, a child that will
// not end).
#include "lib/claudeagent/internal/subprocess_transport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/testing/testing.h"
#include "lib/platform/procinfo.h"
#include "lib/platform/reaper.h"
#include "testing/testutil/eventually.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;
using testing::FakeProgram;

// The check is not fatal, so a failed build returns an empty list and the caller's comparison
// fails as well, instead of reading a value that is not there.
std::vector<std::string> Args(const Options& o) {
  auto a = BuildCommandArgs(o);
  EXPECT_TRUE(a);
  return a ? *a : std::vector<std::string>{};
}

const std::vector<std::string> kFixed = {"--output-format", "stream-json", "--verbose",
                                         "--input-format", "stream-json"};

std::vector<std::string> Fixed(std::vector<std::string> more) {
  std::vector<std::string> out = kFixed;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Compares the whole argument list, so order and absence are checked along with the values. Each
// case starts from the defaults; those that assign Options{} first drop the default model,
// permission mode and setting sources, and list only what they set themselves.
TEST(CommandLineTest, Cases) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> want;  // after the fixed five
  };
  const Case cases[] = {
      {"defaults",
       [](Options&) {},
       {"--model", "claude-sonnet-4-5-20250929", "--permission-mode", "default",
        "--setting-sources", "user,project"}},
      {"effort after model and agent",
       [](Options& o) {
         // Set in another order than expected below, which shows that the order comes from
         // BuildCommandArgs.
         o.effort = "high";
         o.main_agent = "rev";
         // Switching skills off is enough to drop "--setting-sources", although the default
         // sources are still in the options.
         o.skills_config.enable_skills = false;
       },
       {"--model", "claude-sonnet-4-5-20250929", "--agent", "rev", "--effort", "high",
        "--permission-mode", "default"}},
      {"thinking budget",
       [](Options& o) {
         o = Options{};
         o.thinking = ThinkingConfig{.type = "enabled", .budget_tokens = 500};
       },
       {"--max-thinking-tokens", "500"}},
      {"thinking disabled ignores display",
       [](Options& o) {
         o = Options{};
         o.thinking = ThinkingConfig{.type = "disabled", .display = "full"};
       },
       {"--thinking", "disabled"}},
      {"thinking enabled without budget, with display",
       [](Options& o) {
         o = Options{};
         o.thinking = ThinkingConfig{.type = "enabled", .display = "summary"};
       },
       {"--thinking", "adaptive", "--thinking-display", "summary"}},
      {"unknown thinking type still passes display",
       [](Options& o) {
         o = Options{};
         o.thinking = ThinkingConfig{.type = "weird", .display = "summary"};
         o.max_thinking_tokens = 9;  // not read while Thinking is present
       },
       {"--thinking-display", "summary"}},
      {"max thinking tokens zero",
       [](Options& o) {
         o = Options{};
         // Zero is a present value, not an unset one, and takes the branch that disables thinking.
         o.max_thinking_tokens = 0;
       },
       {"--thinking", "disabled"}},
      {"fork from",
       [](Options& o) {
         o = Options{};
         o.session_options.fork_from = "X";
         o.session_options.resume_session_at = "U";
       },
       {"--resume", "X", "--fork-session", "--resume-session-at", "U"}},
      {"extra args sorted, value only when present",
       [](Options& o) {
         o = Options{};
         // Covers the three forms of a value: none gives "--b" alone, "1" gives two arguments, and
         // the empty string still gives an empty argument after "--c".
         o.extra_args = std::map<std::string, std::optional<std::string>>{
             {"b", std::nullopt}, {"a", "1"}, {"c", ""}};
       },
       {"--a", "1", "--b", "--c", ""}},
      {"mcp server with empty type",
       [](Options& o) {
         o = Options{};
         // The empty type becomes stdio, so the command is written although it is empty. Sorted
         // keys put it before timeout and type.
         o.mcp_servers["srv"] = MCPServerConfig{.timeout = 3};
         // The command must not appear, because an http server does not carry one. The headers go
         // in as z, a and come out as a, z.
         o.mcp_servers["web"] = MCPServerConfig{
             .type = "http", .command = "ignored", .headers = {{"z", "1"}, {"a", "2"}}};
       },
       {"--mcp-config", R"({"mcpServers":{"srv":{"command":"","timeout":3,"type":"stdio"}}})",
        "--mcp-config",
        R"({"mcpServers":{"web":{"headers":{"a":"2","z":"1"},"type":"http","url":""}}})"}},
      {"permission callback, settings, flags in order",
       [](Options& o) {
         o = Options{};
         // Never called in this test; having a callback is what adds the permission flag.
         o.can_use_tool = [](const base::Context&, const ToolPermissionRequest&) {
           return std::make_shared<PermissionAllow>();
         };
         o.allow_dangerously_skip_permissions = true;
         o.task_budget = TaskBudget{.total = 1000};
         o.settings = Settings{.model = "opus"};
         // A false that was set is still written, as {"verbose":false}; only unset members are
         // left out.
         o.managed_settings = Settings{.verbose = false};
         o.strict_mcp_config = true;
         o.no_session_persistence = true;
         o.session_options.resume = "R";
         o.session_options.fork_session = true;
         // The directory with a space stays one argument, and each directory repeats the flag.
         o.additional_directories = {"/a", "/b c"};
         o.include_partial_messages = true;
         o.betas = {"x", "y"};
         o.debug = true;
         o.exclude_dynamic_system_prompt_sections = true;
         // The newline and the quotes must arrive unchanged, since no shell reads the command
         // line.
         o.system_prompt = "line one\n\"two\"";
       },
       {"--system-prompt",
        "line one\n\"two\"",
        "--task-budget",
        "1000",
        "--dangerously-skip-permissions",
        "--permission-prompt-tool",
        "stdio",
        "--settings",
        R"({"model":"opus"})",
        "--managed-settings",
        R"({"verbose":false})",
        "--strict-mcp-config",
        "--no-session-persistence",
        "--resume",
        "R",
        "--fork-session",
        "--add-dir",
        "/a",
        "--add-dir",
        "/b c",
        "--include-partial-messages",
        "--betas",
        "x,y",
        "--debug",
        "--exclude-dynamic-system-prompt-sections"}},
      {"settings path wins, debug file wins",
       [](Options& o) {
         o = Options{};
         // Both forms of settings and both forms of debug are set, so the case fails if the weaker
         // of either pair slips through.
         o.settings_path = "/s.json";
         o.settings = Settings{.model = "opus"};
         o.debug = true;
         o.debug_file = "/d.log";
       },
       {"--settings", "/s.json", "--debug-file", "/d.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = DefaultOptions();
    c.set(o);
    EXPECT_EQ(Args(o), Fixed(c.want));
  }
}

// Returns the last entry for the name, so a later duplicate hides an earlier one. The "=" in the
// prefix keeps PATH from matching a longer name such as PATH_X, and the marker tells an unset
// variable from an empty one.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string found = "<unset>";
  for (const std::string& e : env) {
    if (e.starts_with(std::string(name) + "=")) found = e.substr(name.size() + 1);
  }
  return found;
}

TEST(EnvironmentTest, MarkersAndConfigDir) {
  Options o = DefaultOptions();
  o.env = {{"CLAUDE_CONFIG_DIR", "/from-env"}, {"CLAUDE_CODE_ENTRYPOINT", "mine"}, {"EXTRA", "1"}};
  std::vector<std::string> env = BuildEnvironment(o);
  // No config_dir is set yet, so the caller's own entry stands.
  EXPECT_EQ(EnvValue(env, "CLAUDE_CONFIG_DIR"), "/from-env");
  EXPECT_EQ(EnvValue(env, "CLAUDE_CODE_ENTRYPOINT"), "sdk-halvet");  // the later entry wins
  EXPECT_EQ(EnvValue(env, "CLAUDE_AGENT_SDK_VERSION"), "0.1.0");
  EXPECT_EQ(EnvValue(env, "EXTRA"), "1");
  // Nothing here sets PATH, so finding it shows that the parent's environment is passed on.
  EXPECT_NE(EnvValue(env, "PATH"), "<unset>");
  // Now both sources name the directory, and the option is appended after o.env and wins.
  o.config_dir = "/cfg";
  EXPECT_EQ(EnvValue(BuildEnvironment(o), "CLAUDE_CONFIG_DIR"), "/cfg");
}

TEST(DiscoverTest, ConfiguredPathOrSearch) {
  Options o = DefaultOptions();
  o.cli_path = "/no/such/claude";
  // No such file exists, yet the path comes back: a configured path is not checked or replaced by
  // a search.
  EXPECT_EQ(DiscoverCLIPath(o).value_or(""), "/no/such/claude");
  // The search also tries these fixed places, so an installed program would spoil the "not found"
  // half. A check that fails counts as installed.
  if (base::Exists("/usr/local/bin/claude").value_or(true) ||
      base::Exists("/usr/bin/claude").value_or(true)) {
    GTEST_SKIP() << "a claude program is installed system-wide";
  }
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const char* old = std::getenv("PATH");
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = old ? old : "";
  ::setenv("PATH", tmp->path().c_str(), 1);
  o.cli_path.clear();
  auto missing = DiscoverCLIPath(o);
  // The execute bits matter: a PATH search passes over a file that cannot be run.
  ASSERT_TRUE(base::WriteFile(tmp->path() + "/claude", "#!/bin/sh\n", 0755));
  auto found = DiscoverCLIPath(o);
  ::setenv("PATH", saved.c_str(), 1);
  // Both lookups are judged only after PATH has been restored, since a failed ASSERT leaves the
  // test at once.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "claude CLI not found in PATH");
  EXPECT_NE(base::As<CLINotFoundError>(missing.error()), nullptr);
  EXPECT_EQ(found.value_or(""), tmp->path() + "/claude");
}

// Runs a real child for each test and gathers its error output in stderr_.
class TransportTest : public ::testing::Test {
 protected:
  // The extra settings are applied after the fake program has configured the options, so a test
  // can override them. The options live in the fixture because the transport keeps a pointer to
  // them.
  std::unique_ptr<SubprocessTransport> Start(const FakeProgram& fake,
                                             std::function<void(Options&)> more = nullptr) {
    options_ = DefaultOptions();
    fake.Configure(options_);
    if (more) more(options_);
    auto t = SubprocessTransport::New(&options_);
    EXPECT_TRUE(t);
    // Installed before Connect, so that not even the child's first error output is missed.
    t.value()->SetStderrLogger([this](std::string_view s) {
      std::lock_guard lock(mu_);
      stderr_.append(s);
    });
    base::Status st = (*t)->Connect(base::Background());
    EXPECT_TRUE(st) << st.error().Message();
    return std::move(*t);
  }
  // Every element of one run of the sequence: a message's type or "error: <text>".
  std::vector<std::string> ReadAll(Transport& t, size_t stop_after = 1000) {
    std::vector<std::string> seen;
    t.ReadMessages(base::Background(), [&](const MessagePtr& m, const base::Error& e) {
      // The error is looked at first, because the message is null whenever there is one.
      seen.push_back(e ? "error: " + e.Message() : std::string(m->MessageType()));
      // Returning false ends the sequence; the default of 1000 stops a program that would never
      // finish.
      return seen.size() < stop_after;
    });
    return seen;
  }
  std::string Stderr() {
    // The drain thread appends to this string from the logger, so reading it needs the same lock.
    std::lock_guard lock(mu_);
    return stderr_;
  }

  Options options_;
  std::mutex mu_;
  std::string stderr_;
};

TEST_F(TransportTest, StartsWithItsCommandLineEnvironmentAndDirectory) {
  FakeProgram fake;
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir);
  auto t = Start(fake, [&](Options& o) {
    o.cwd = dir->path();
    o.config_dir = dir->path() + "/cfg";
    o.model = "opus";
  });
  EXPECT_GT(t->ProcessID(), 0);
  EXPECT_TRUE(t->IsReady());
  ASSERT_TRUE(t->Write(base::Background(), bj::object{{"type", "user"}, {"x", 1}}));
  // The child reads at its own pace, so the test waits for one recorded line before it looks at
  // it.
  ASSERT_TRUE(fake.WaitInput(1));
  EXPECT_EQ(fake.InputLines()[0], R"({"type":"user","x":1})");
  ASSERT_TRUE(t->EndInput());
  EXPECT_TRUE(t->Close());
  // A second close must succeed and do nothing.
  EXPECT_TRUE(t->Close());
  EXPECT_FALSE(t->IsReady());
  auto argv = base::json::Parse(fake.Read("argv.json"));
  ASSERT_TRUE(argv);
  std::vector<std::string> got;
  for (const auto& a : argv->as_array()) got.emplace_back(a.as_string());
  // Built from the same options_ that Connect read, including what the fake program and the test
  // changed in them.
  EXPECT_EQ(got, Args(options_));
  auto env = base::json::ParseObject(fake.Read("env.json"));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["CLAUDE_CODE_ENTRYPOINT"], "sdk-halvet");
  EXPECT_EQ((*env)["CLAUDE_AGENT_SDK_VERSION"], "0.1.0");
  EXPECT_EQ((*env)["CLAUDE_CONFIG_DIR"].as_string(), dir->path() + "/cfg");
  // The child reports the resolved path, which differs from the one given when the temporary
  // directory lies behind a symbolic link.
  auto real_dir = base::paths::EvalSymlinks(dir->path());
  EXPECT_EQ(fake.Read("cwd.txt"), real_dir.value_or(dir->path()));
  base::Status after = t->Write(base::Background(), bj::object{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "transport is closed");
  EXPECT_TRUE(base::Is(after.error(), kErrTransportClosed));
  // Closing is final: a closed transport refuses to connect again instead of starting a second
  // child.
  EXPECT_EQ(t->Connect(base::Background()).error().Message(), "transport is closed");
}

TEST_F(TransportTest, BadWorkingDirectoryOrProgram) {
  auto file = base::TempDir::Create();
  ASSERT_TRUE(file);
  ASSERT_TRUE(base::WriteFile(file->path() + "/f", "x"));
  struct Case {
    std::function<void(Options&)> set;
    std::string want;
  };
  // The first two cases fail on the directory before any process is started; the third gets as far
  // as the start.
  const Case cases[] = {
      {[](Options& o) { o.cwd = "/no/such/dir"; },
       "subprocess failed: invalid working directory: stat /no/such/dir: no such file or "
       "directory"},
      {[&](Options& o) { o.cwd = file->path() + "/f"; },
       "subprocess failed: cwd is not a directory: " + file->path() + "/f"},
      {[](Options& o) { o.cli_path = "/no/such/claude"; },
       "subprocess failed: failed to start subprocess: *"},
  };
  for (const Case& c : cases) {
    Options o = DefaultOptions();
    o.cli_path = FakeProgram().Path();
    c.set(o);
    // Creating the transport succeeds in all three cases, because neither the directory nor a
    // configured program path is checked before Connect.
    auto t = SubprocessTransport::New(&o);
    ASSERT_TRUE(t);
    base::Status st = (*t)->Connect(base::Background());
    ASSERT_FALSE(st);
    EXPECT_NE(base::As<SubprocessFailedError>(st.error()), nullptr);
    // A trailing "*" compares only the text before it, as the rest is the system's own wording.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(st.error().Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST_F(TransportTest, OutputLinesEmptyMalformedAndUnknown) {
  // Five lines reach the reader: an empty one, an object without a type, broken JSON, a message
  // ending in a carriage return, and a normal message.
  FakeProgram fake(
      R"({"startup":[{"raw":""},{"raw":"{}"},{"raw":"not json"},{"raw":"{\"type\":\"keep_alive\"}\r"},)"
      R"({"emit":{"type":"system","subtype":"init"}},{"die":0}]})");
  auto t = Start(fake);
  std::vector<std::string> seen = ReadAll(*t);
  // Five lines less the empty one, which is skipped silently. The two errors do not end the
  // sequence, so the messages after them still arrive.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "error: unknown message type: ");
  EXPECT_TRUE(seen[1].starts_with("error: ")) << seen[1];
  EXPECT_EQ(seen[2], "keep_alive");
  EXPECT_EQ(seen[3], "system");
  EXPECT_TRUE(t->Close());
}

TEST_F(TransportTest, LineOverTenMebibytesEndsTheSequence) {
  // 9437184 is 9 × 1024 × 1024 and stays below the limit; 10485760 equals kStdoutMaxLine and is
  // already too much.
  FakeProgram fake(
      R"({"startup":[{"huge_line":9437184},{"huge_line":10485760},{"emit":{"type":"keep_alive"}}],)"
      R"("ignore_stdin_eof":false})");
  auto t = Start(fake);
  std::vector<std::string> seen = ReadAll(*t);
  // The keep_alive after the oversized line is never delivered, because a read error is the last
  // element.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "assistant");  // 9 MiB still fits
  EXPECT_EQ(seen[1], "error: scanner error: token too long");
  EXPECT_TRUE(t->Close());
}

TEST_F(TransportTest, ErrorOutputKeepsDrainingPastFloodsAndLongLines) {
  // 4 MiB of error output, then a line of 100 KiB, then more: a drain that stopped would
  // leave the child blocked on a full pipe before it writes its last output line.
  FakeProgram fake(
      R"({"startup":[{"stderr_flood":4194304},{"stderr_long_line":102400},{"stderr":"the end"},)"
      R"({"emit":{"type":"system","subtype":"init"}},{"die":0}]})");
  auto t = Start(fake);
  std::vector<std::string> seen = ReadAll(*t);
  EXPECT_EQ(seen, (std::vector<std::string>{"system"}));
  EXPECT_TRUE(t->Close());
  // Read after Close, which waits for the drain thread, so the text is complete by now.
  const std::string err = Stderr();
  // The line of 102400 characters is cut to the 65536 of kStderrMaxLine. The other 36864 are
  // dropped rather than passed on as a line of their own, and the following line starts cleanly.
  EXPECT_NE(err.find(std::string(65536, 'L') + "\nafter the long line\n"), std::string::npos);
  // One character more than the limit must not occur anywhere.
  EXPECT_EQ(err.find(std::string(65537, 'L')), std::string::npos);
  EXPECT_TRUE(err.ends_with("the end\n"));
}

TEST_F(TransportTest, CallersThatStopWaitingNeverInterleaveLines) {
  // The program reads nothing for a while, so the pipe fills and the writes wait; their
  // callers give up after a moment, and every line still arrives whole and in order.
  FakeProgram fake(R"({"startup":[{"sleep":1}]})");
  auto t = Start(fake);
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 4;
  std::vector<std::thread> writers;
  std::atomic<int> gave_up{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // One millisecond against a reader that sleeps for a second: once the pipe is full, writes
        // run out of time.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
        // The writer's number, the line's index and a filler letter of its own let the checks
        // below tell whose line it is and whether it is whole.
        bj::object line{
            {"type", "user"}, {"w", w}, {"i", i}, {"pad", std::string(200000, 'a' + w)}};
        // Giving up ends only the wait. The line stays queued, which is why the count further down
        // includes it.
        if (!t->Write(ctx, line)) gave_up++;
      }
    });
  }
  for (auto& th : writers) th.join();
  // Without at least one caller that gave up, the rest of the test would prove nothing about
  // abandoned writes.
  EXPECT_GT(gave_up.load(), 0);
  ASSERT_TRUE(t->EndInput());  // after every earlier line has gone out
  EXPECT_TRUE(t->Close());
  std::vector<std::string> lines = fake.InputLines();
  // 8 writers × 4 lines = 32, with none lost and none written twice.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kPerWriter));
  // The next index expected from each writer, starting at 0. How the lines of different writers
  // mix is left open.
  std::map<int64_t, int64_t> next;
  for (const std::string& l : lines) {
    auto o = base::json::ParseObject(l);
    ASSERT_TRUE(o) << l.substr(0, 80);
    const int64_t w = (*o)["w"].as_int64();
    EXPECT_EQ((*o)["i"].as_int64(), next[w]++);  // one writer's lines stay in its order
    // A piece of another writer's line would bring in a foreign letter or change the length.
    EXPECT_EQ((*o)["pad"].as_string(), std::string(200000, static_cast<char>('a' + w)));
  }
}

// The kill takes what the program started (a tool's process) along with it.
TEST_F(TransportTest, ChildThatIgnoresTheEndOfItsInputIsKilled) {
  FakeProgram fake(R"({"ignore_stdin_eof":true,"startup":[{"spawn":["sleep","300"]}]})");
  auto t = Start(fake);
  const int64_t pid = t->ProcessID();
  ASSERT_GT(pid, 0);
  // The program starts its tool on its own time, so the test waits until the process id has been
  // recorded.
  ASSERT_TRUE(testutil::Eventually([&] { return !fake.Read("child.pid").empty(); }));
  const pid_t tool = std::stoi(fake.Read("child.pid"));
  ASSERT_TRUE(platform::ProcessExists(tool));
  // Runs on a second thread so that Close meets a sequence in progress and has to wake it.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*t); });
  // The child ignores the end of its input, so this first sits out kExitWait and then kills.
  EXPECT_TRUE(t->Close());
  // Empty also means that no error was delivered: a close is a plain stop for the consumer.
  EXPECT_EQ(reader.get(), std::vector<std::string>{});  // the running sequence ended too
  // Polled, because a killed process can remain visible until it has been reaped.
  EXPECT_TRUE(testutil::Eventually([&] { return !platform::ProcessExists(tool); }));
}

// A helper that the program detached as daemons do (a double fork with setsid) is no
// descendant any more once its parent has gone; with this process as its subreaper the close
// still finds and ends it, also when the program itself ended at the end of its input.
TEST_F(TransportTest, CloseEndsWhatTheProgramDetached) {
  // Started before the program, so that the helper is adopted by this process as soon as its
  // parent is gone.
  auto reaper = platform::OrphanReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().Message();
  auto dir = base::TempDir::Create("velnor-claude-daemon-");
  ASSERT_TRUE(dir);
  const std::string pid_file = dir->path() + "/daemon.pid";
  // The helper gets its own session and none of the program's pipes, so neither the group nor an
  // open pipe ties it to the program. The shell writes down its id and exits, which leaves it
  // orphaned.
  const std::string spawn = R"({"spawn":["sh","-c","setsid sleep 3176.5 </dev/null >/dev/null )"
                            R"(2>&1 & echo $! > )" +
                            pid_file + R"("]})";
  FakeProgram fake(R"({"startup":[)" + spawn + "]}");
  auto t = Start(fake);
  // The newline is written last, so waiting for it avoids reading half a number.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto text = base::ReadFile(pid_file);
    return text && text->ends_with("\n");
  }));
  const pid_t daemon = std::stoi(*base::ReadFile(pid_file));
  // Confirms the adoption before the close; otherwise the test could pass without ever covering a
  // detached helper.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto e = platform::ReadProcess(daemon);
    return e && e->ppid == getpid();
  })) << "the daemon was not adopted";
  // The program has no reason to outlast its input, so this takes the path where the child ended
  // by itself and the kill is still sent for what it left behind.
  EXPECT_TRUE(t->Close());
  EXPECT_TRUE(testutil::Eventually([&] { return !platform::ProcessExists(daemon); }));
}

}  // namespace
}  // namespace velnor::claudeagent
