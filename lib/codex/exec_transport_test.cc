// The exec-mode transport with a stand-in program: the prompt on standard input, event lines
// parsed into events, resume by thread id, the exit status with standard error, cancellation.
#include <gtest/gtest.h>

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/codex/codex.h"
#include "lib/codex/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::codex {
namespace {

using testing::AgentText;
using testing::Drain;
using testing::NextOfType;
using testing::SourceDir;
using testing::Types;

// Joins a Codex on the exec transport to a shell script that plays the program. The environment
// tells the script how to behave and where to leave its arguments and input, which the tests then
// read back from the temporary directory.
struct ExecFake {
  explicit ExecFake(const std::string& mode) {
    auto t = base::TempDir::Create("velnor-codex-exec-");
    EXPECT_TRUE(t);
    tmp = std::make_unique<base::TempDir>(std::move(*t));
    // Options() reads both tmp and mode_, so they have to be set before the Codex is built.
    mode_ = mode;
    codex = NewCodex(Options());
  }
  types::CodexOptions Options() const {
    types::CodexOptions o;
    o.transport = "exec";
    o.codex_path_override = SourceDir() + "/testing/fakes/codex_fake_exec.sh";
    // This map is the child's whole environment apart from what BuildExecEnv adds, so PATH has to
    // be given for the script to find its tools.
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                               {"CODEX_FAKE_MODE", mode_},
                                               {"CODEX_FAKE_ARGS", tmp->path() + "/args"},
                                               {"CODEX_FAKE_STDIN", tmp->path() + "/stdin"}};
    o.base_url = "http://127.0.0.1:1/v1";
    return o;
  }
  // One argument per line: "a\nb\n" splits into "a", "b" and an empty string, which is dropped. An
  // unreadable file gives an empty list, so check the size before indexing.
  std::vector<std::string> Args() const {
    auto data = base::ReadFile(tmp->path() + "/args");
    if (!data) return {};
    auto lines = base::Split(*data, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Members are destroyed in reverse order, so the Codex goes before the directory that its child
  // writes into.
  std::string mode_;
  std::unique_ptr<base::TempDir> tmp;
  std::unique_ptr<Codex> codex;
};

TEST(ExecTransport, RunsATurnAndResumesByThreadId) {
  ExecFake fake("ok");
  types::ThreadOptions o;
  o.model = "gpt-5.5";
  // gpt-5.5 is not among the models that keep "max", so the arguments below must show "xhigh".
  o.model_reasoning_effort = "max";
  Thread t = fake.codex->StartThread(o);
  auto evs = Drain(*t.RunStreamed(
      RunInput(std::vector<types::UserInput>{{.type = "text", .text = "A"},
                                             {.type = "local_image", .path = "/p.png"},
                                             {.type = "text", .text = "B"}})));
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"thread.started", "turn.started",
                                                  "item.completed", "turn.completed"}));
  EXPECT_EQ(AgentText(evs), "hi");
  EXPECT_EQ(t.ID().value_or(""), "t9");
  // The two texts reach standard input joined by a blank line, while the image between them
  // travels as an argument.
  EXPECT_EQ(*base::ReadFile(fake.tmp->path() + "/stdin"), "A\n\nB");
  EXPECT_EQ(fake.Args(), (std::vector<std::string>{
                             "exec", "--experimental-json", "--model", "gpt-5.5", "--config",
                             "model_reasoning_effort=\"xhigh\"", "--image", "/p.png"}));
  // The second run on the same Thread overwrites the recorded arguments. It must name the id
  // learnt from the first run.
  Drain(*t.RunStreamed(RunInput(std::string("next"))));
  auto args = fake.Args();
  // An assertion rather than an expectation, since the next line would index out of range on a
  // shorter list.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "resume");
  EXPECT_EQ(args.back(), "t9");
}

TEST(ExecTransport, ExitStatusCarriesTheWholeStandardError) {
  ExecFake fake("fail");
  auto evs = Drain(*fake.codex->StartThread({}).RunStreamed(RunInput(std::string("x"))));
  ASSERT_EQ(evs.size(), 1u);
  auto* err = dynamic_cast<types::ThreadErrorEvent*>(evs[0].get());
  ASSERT_NE(err, nullptr);
  // The line feeds survive because pieces are captured with their line ends, and there is no "…"
  // because the text is far below the limit.
  EXPECT_EQ(err->message, "codex exited with code 2: one\ntwo\n");
}

// A program that writes without end to its error output: the error quotes the end of it (the
// last 64 KiB), and the verbose log holds back what goes past its burst and counts it.
TEST(ExecTransport, ALotOfOutputIsBoundedInTheErrorAndTheLog) {
  ExecFake fake("noisy");
  std::mutex mu;
  std::vector<std::string> log;
  types::CodexOptions o = fake.Options();
  o.verbose = true;
  // The sink is called from several threads of the transport, hence the lock.
  o.verbose_writer = [&](std::string_view l) {
    std::lock_guard lock(mu);
    log.emplace_back(l);
  };
  Codex codex(o);
  auto evs = Drain(*codex.StartThread({}).RunStreamed(RunInput(std::string("x"))));
  ASSERT_FALSE(evs.empty());
  auto* err = dynamic_cast<types::ThreadErrorEvent*>(evs.back().get());
  ASSERT_NE(err, nullptr);
  // The "…" right after the code shows that the beginning was cut off.
  const std::string prefix = "codex exited with code 3: \u2026";
  EXPECT_TRUE(err->message.starts_with(prefix)) << err->message.substr(0, 80);
  EXPECT_TRUE(err->message.ends_with("standard error line 20000 of a noisy stand-in\n"));
  // At most 64 KiB of tail may follow the prefix. The lower bound catches a tail that was cut much
  // too short.
  EXPECT_LE(err->message.size(), prefix.size() + 64 * 1024);
  EXPECT_GE(err->message.size(), prefix.size() + 60 * 1024);

  // The log is complete by now: RunTurn destroys its limiters when it returns, so their final
  // counts are written before Run sends the error and closes the queue.
  std::lock_guard lock(mu);
  // The counts of lines held back, summed over the reports (one per minute, and one at the end).
  int raw_stdout = 0, raw_stderr = 0, held_stdout = 0, held_stderr = 0;
  auto count = [](std::string_view l, std::string_view prefix, int& n) {
    // stoi stops at the first character that is not a digit, so whatever follows the count in the
    // line does no harm.
    if (l.starts_with(prefix)) n += std::stoi(std::string(l.substr(prefix.size())));
  };
  for (const std::string& l : log) {
    if (l.starts_with("codex exec stdout raw: ")) ++raw_stdout;
    if (l.starts_with("codex exec stderr: ")) ++raw_stderr;
    count(l, "codex exec stdout lines_held_back=", held_stdout);
    count(l, "codex exec stderr lines_held_back=", held_stderr);
  }
  // Shown and held lines must add up to the script's output: 100 + 900 = 1000 on standard output
  // and 20 + 19980 = 20000 on standard error. The 20 is the limiter's default burst, as the
  // transport sets only the one for standard output.
  EXPECT_EQ(raw_stdout, 100);
  EXPECT_EQ(held_stdout, 900);
  EXPECT_EQ(raw_stderr, 20);
  EXPECT_EQ(held_stderr, 19980);
}

TEST(ExecTransport, CancellationKillsTheChild) {
  ExecFake fake("hang");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s =
      fake.codex->StartThread({}).RunStreamed(RunInput(std::string("x")), {.turn_context = ctx});
  ASSERT_TRUE(s);
  // Waiting for this event makes sure that the child is running before the cancellation; otherwise
  // the turn could end without a process to kill.
  ASSERT_NE(NextOfType(*s, "turn.started"), nullptr);
  cancel();
  Drain(*s);  // closes promptly: the child was killed, not waited out
  // ... and collected: no zombie is left behind.
  auto pid = base::ReadFile(fake.tmp->path() + "/args.pid");
  ASSERT_TRUE(pid.has_value());
  // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance
  // shows that the child was collected and not just killed.
  const std::string proc = "/proc/" + std::string(base::TrimSpace(*pid));
  EXPECT_TRUE(testutil::Eventually([&] { return !*base::Exists(proc); }));
}

TEST(ExecTransport, MissingProgramFailsTheRun) {
  types::CodexOptions o;
  o.transport = "exec";
  // A path that is given skips the executable lookup, so the failure comes from starting the
  // process. Only the prefix is compared, as the rest is the system's reason.
  o.codex_path_override = "/nonexistent/codex";
  Codex c(o);
  auto evs = Drain(*c.StartThread({}).RunStreamed(RunInput(std::string("x"))));
  ASSERT_EQ(evs.size(), 1u);
  auto* err = dynamic_cast<types::ThreadErrorEvent*>(evs[0].get());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->message.starts_with("failed to start codex: ")) << err->message;
}

}  // namespace
}  // namespace velnor::codex
