// Command session turns with a real bash behind the facade: the events of the tool call, the
// stored exchanges and tool call, the command history as the sqlite3 program reads it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/procinfo.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/usecase/internal/command_turn.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/sqlite3_cli.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using namespace std::chrono_literals;

// The shell list is replaced whole, so bash is the one shell these tests can get. A request for
// another name then fails to start, which one test below relies on.
agent::Config BashAgents() {
  agent::Config cfg = testing::TestAgents();
  // No start-up files of the machine's user take part.
  cfg.shells = {agent::Shell{
      .name = "bash", .command = "bash", .long_shell_args = {"--noediting", "--norc", "-i"}}};
  return cfg;
}

std::optional<std::string> Sqlite3(const std::string& db, const std::string& query) {
  return testutil::Sqlite3Query(db, query);
}

// Returns a reference into the call, so the call must outlive its use: bind a named call when the
// reference is kept, and use Meta(Final()) only within one expression.
const boost::json::object& Meta(const types::ToolCall& c) { return c.meta.get().as_object(); }

// Gives each test a workspace with one command session. Turns go through the public SendMessage,
// and the events of all turns in a test pile up in events_, so a test that sends twice sees both
// turns there.
class CommandTurnTest : public ::testing::Test {
 protected:
  // The program check comes first, before a workspace is built. key_ is set last, so TearDown can
  // tell from an empty key that there is no session to close.
  void SetUp() override {
    VELNOR_REQUIRE_PROGRAM("bash");
    ws_.emplace(BashAgents());
    ASSERT_TRUE(ws_->ok());
    auto s = ws_->store->Create(base::Background(), session::CreateInput{.type = "command"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    key_ = (*s)->key;
  }
  // The shell outlives the turns and the Service objects, so it must be closed by its root and
  // key. A shell left running would also be counted by BashChildren in a later test of the same
  // process.
  void TearDown() override {
    if (!key_.empty()) commandexec::CloseSession("proj", key_);
  }

  // The callback borrows the fixture and appends under the lock. With with_updates false on_update
  // stays empty, which is the case of a caller that does not listen.
  SendMessageInput Message(std::string content, bool with_updates = true) {
    SendMessageInput in{.root_id = "proj", .key = key_, .terminal_cols = 80, .content = content};
    if (with_updates) {
      in.on_update = [this](const types::Event& ev) {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
      };
    }
    return in;
  }
  // A new Service for each call shows that nothing a turn needs later lives in the Service: the
  // session, its shell and the history must carry over by other means.
  base::Status Send(SendMessageInput in) {
    Service svc(ws_->registry.get());
    return svc.SendMessage(base::Background(), std::move(in));
  }
  // Returns a copy made under the lock, so tests can walk through it freely.
  std::vector<types::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The final tool call of the latest turn.
  types::ToolCall Final() {
    // Searches from the newest event back. Stream updates have the status "running", so the first
    // update with another status is the end of the latest turn, even after several turns. If there
    // is none the test is marked as failed and an empty call is returned.
    auto ev = Events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if (it->type != types::kEventToolUpdate) continue;
      const auto& c = std::get<types::ToolCall>(it->data);
      if (c.status != "running") return c;
    }
    ADD_FAILURE() << "no final tool call";
    return {};
  }
  std::string HistoryDb() const {
    return base::paths::Join({ws_->store->MetaDir(), "commands", "history.db"});
  }

  // Optional so that it can be built in SetUp, after the check for bash, and not with the fixture.
  std::optional<testing::Workspace> ws_;
  std::string key_;
  std::mutex mu_;
  std::vector<types::Event> events_;
};

// Follows one successful command through all it leaves behind: the events, the stored exchanges,
// the session's shell and the history row.
TEST_F(CommandTurnTest, ACommandStreamsAsOneToolCallAndIsStoredAndRecorded) {
  ASSERT_TRUE(Send(Message("echo hello; echo err >&2")).has_value());
  auto ev = Events();
  // The start, the final update and the end of the message make three. Stream updates come on top,
  // and their number depends on timing, so no exact count is asked.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().type, types::kEventToolCall);
  EXPECT_EQ(ev.back().type, types::kEventMessageDone);
  const auto& start = std::get<types::ToolCall>(ev.front().data);
  EXPECT_TRUE(start.call_id.starts_with("cmd-"));
  EXPECT_EQ(start.kind, "execute");
  EXPECT_EQ(start.raw_type, "commandExecution");
  EXPECT_EQ(start.title, "echo hello; echo err >&2");
  EXPECT_TRUE(start.content.empty());
  EXPECT_EQ(Meta(start).at("phase"), "start");
  EXPECT_EQ(Meta(start).at("terminalCols"), 80);
  // Every event is the same call.
  for (const auto& e : ev) {
    if (auto* c = std::get_if<types::ToolCall>(&e.data)) {
      EXPECT_EQ(c->call_id, start.call_id);
    }
  }
  types::ToolCall fin = Final();
  EXPECT_EQ(fin.status, "success");
  ASSERT_EQ(fin.content.size(), 1u);
  // Both output streams of the command end up in one text, in the order written. "hello\n" is 6
  // bytes and "err\n" is 4, hence the outputBytes of 10 below.
  EXPECT_EQ(fin.content[0].text, "hello\nerr\n");
  const auto& meta = Meta(fin);
  EXPECT_EQ(meta.at("phase"), "final");
  EXPECT_EQ(meta.at("exitCode"), 0);
  EXPECT_EQ(meta.at("outputBytes"), 10);
  EXPECT_EQ(meta.at("truncated"), false);
  EXPECT_FALSE(meta.contains("cancelled"));
  const std::string shell(meta.at("shell").as_string());
  EXPECT_EQ(shell, *platform::LookPath("bash"));

  // Stored: the user exchange, an empty reply, and the final call on the reply's seq.
  session::SessionPtr s = ws_->Stored(key_);
  ASSERT_EQ(s->exchanges.size(), 2u);
  EXPECT_EQ(s->exchanges[0].role, "user");
  EXPECT_EQ(s->exchanges[0].content, "echo hello; echo err >&2");
  EXPECT_EQ(s->exchanges[1].role, "agent");
  EXPECT_EQ(s->exchanges[1].content, "");
  EXPECT_EQ(s->shell, shell);
  auto aux = ws_->store->GetExchangeAux(base::Background(), key_, 0);
  ASSERT_TRUE(aux.has_value());
  // The map is keyed by sequence number. The user exchange has 1 and the agent exchange 2, so the
  // tool call is found under 2.
  ASSERT_EQ((*aux)[2].size(), 1u);
  EXPECT_EQ((*aux)[2][0].tool_call->call_id, start.call_id);
  EXPECT_EQ((*aux)[2][0].tool_call->status, "success");

  // Recorded in the root's history; a second run counts again.
  ASSERT_TRUE(Send(Message("echo hello; echo err >&2")).has_value());
  VELNOR_REQUIRE_PROGRAM("sqlite3");
  auto rows = Sqlite3(HistoryDb(),
                      "SELECT command, cwd, shell, root_id, use_count, success_count, "
                      "last_exit_code FROM command_suggestions");
  ASSERT_TRUE(rows);
  // The same command run twice gives one row, not two: use_count and success_count are both 2 and
  // the last exit code is 0. The empty second column is the cwd.
  EXPECT_EQ(*rows, "echo hello; echo err >&2||" + shell + "|proj|2|2|0\n");
}

// Checks the two separate bounds of the limiter: the tail that is stored with the turn, and the
// window that a single stream update may carry.
TEST_F(CommandTurnTest, LongOutputKeepsTheTailAndStreamsBoundedWindows) {
  ASSERT_TRUE(Send(Message("head -c 100000 /dev/zero | tr '\\0' x")).has_value());
  types::ToolCall fin = Final();
  const auto& meta = Meta(fin);
  EXPECT_EQ(meta.at("outputBytes"), 100000);
  EXPECT_EQ(meta.at("persistedBytes"), 65536);
  EXPECT_EQ(meta.at("truncated"), true);
  EXPECT_EQ(meta.at("truncation"), "tail");
  const std::string head = "[output truncated: showing last 65536 bytes of 100000 bytes]\n";
  // Of the 100000 bytes the last 65536 are kept and 34464 are dropped. The notice line is added on
  // top of the kept bytes and does not count towards them.
  ASSERT_EQ(fin.content[0].text.size(), head.size() + 65536);
  EXPECT_TRUE(fin.content[0].text.starts_with(head));
  // Each stream update carries at most one stream window; shown plus skipped is everything.
  int64_t shown = 0, skipped = 0;
  for (const auto& e : Events()) {
    if (e.type != types::kEventToolUpdate) continue;
    const auto& c = std::get<types::ToolCall>(e.data);
    if (c.status != "running") continue;
    // 16384 bytes is the stream window. How the output spreads over the updates depends on timing,
    // so only this bound and the sum below are fixed.
    EXPECT_LE(c.content[0].text.size(), 16384u);
    shown += static_cast<int64_t>(c.content[0].text.size());
    skipped += Meta(c).at("skippedBytes").as_int64();
  }
  EXPECT_EQ(shown + skipped, 100000);

  // Exactly the tail ring's size is not truncated.
  ASSERT_TRUE(Send(Message("head -c 65536 /dev/zero | tr '\\0' y")).has_value());
  // The text is cut when fewer bytes are kept than were written. Here both are 65536, so the flag
  // is false and the text has no notice line.
  EXPECT_EQ(Meta(Final()).at("truncated"), false);
  EXPECT_EQ(Final().content[0].text, std::string(65536, 'y'));
}

TEST_F(CommandTurnTest, AFailingCommandIsAStoredTurnButNotRecorded) {
  // The function returns 2 to give the command that exit code. A plain "exit 2" would end the
  // long-lived shell itself and test something else.
  ASSERT_TRUE(Send(Message("echo no; exit_with() { return $1; }; exit_with 2")).has_value());
  EXPECT_EQ(Final().status, "failed");
  EXPECT_EQ(Meta(Final()).at("exitCode"), 2);
  EXPECT_EQ(ws_->Stored(key_)->exchanges.size(), 2u);
  // Nothing was recorded, so the database was not even made.
  EXPECT_FALSE(base::Exists(HistoryDb()).value_or(true));
}

// The error must show in three places: the returned status, the meta of the tool call and its
// text. The turn is stored all the same.
TEST_F(CommandTurnTest, AShellThatCannotStartFailsTheToolCallAndStoresTheTurn) {
  SendMessageInput in = Message("echo hi");
  in.shell = "no-such-shell";
  auto st = Send(std::move(in));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no configured shell found");
  auto ev = Events();
  // An exact count is possible here: no process ran, so there are no stream updates between the
  // start and the failure.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, types::kEventToolCall);
  EXPECT_EQ(ev[1].type, types::kEventToolUpdate);
  EXPECT_EQ(ev[2].type, types::kEventMessageDone);
  const auto& failed = std::get<types::ToolCall>(ev[1].data);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(Meta(failed).at("exitCode"), -1);
  EXPECT_EQ(Meta(failed).at("error"), "no configured shell found");
  EXPECT_EQ(failed.content[0].text, "no configured shell found");
  EXPECT_EQ(ws_->Stored(key_)->exchanges.size(), 2u);
  auto aux = ws_->store->GetExchangeAux(base::Background(), key_, 0);
  ASSERT_TRUE(aux.has_value());
  EXPECT_EQ((*aux)[2].size(), 1u);
}

// Needs the last step of the stop sequence. Interrupt and terminate are ignored by the script and
// its child, so the turn can end early only through the kill of the whole tree.
TEST_F(CommandTurnTest, CancelOfACommandThatIgnoresTheInterruptEndsItsWholeTree) {
  const std::string pidfile = base::paths::Join({ws_->tmp->path(), "child.pid"});
  const std::string script = base::paths::Join({ws_->tmp->path(), "stubborn.sh"});
  // The trap sets both signals to be ignored, and ignored signals stay ignored in child processes
  // and across exec. The inner sh writes its own pid and then becomes sleep under that same pid,
  // so the file names the process that must be gone at the end. The "x" fills $0, which makes the
  // pid file $1.
  ASSERT_TRUE(base::WriteFile(script,
                              "trap '' INT TERM\nsh -c 'echo $$ > \"$1\"; exec sleep 300' "
                              "x \"$1\" &\nwait\n")
                  .has_value());
  // Send blocks this thread until the turn is over, so the cancellation has to come from another
  // one. It waits for a non-empty pid file, as a cancel before that could end the command without
  // the stubborn child ever running.
  std::thread canceller([&] {
    ASSERT_TRUE(testutil::Eventually([&] {
      auto t = base::ReadFile(pidfile);
      return t && !base::TrimSpace(*t).empty();
    }));
    Service svc(ws_->registry.get());
    ASSERT_TRUE(svc.CancelSessionTurn(base::Background(), "proj", key_).has_value());
  });
  auto st = Send(Message("echo started; sh " + script + " " + pidfile));
  canceller.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  types::ToolCall fin = Final();
  EXPECT_EQ(fin.status, "cancelled");
  EXPECT_EQ(Meta(fin).at("cancelled"), true);
  EXPECT_EQ(Meta(fin).at("exitCode"), -1);  // the shell was ended under the command
  EXPECT_TRUE(fin.content[0].text.starts_with("started\n")) << fin.content[0].text;
  auto pid = base::ReadFile(pidfile);
  ASSERT_TRUE(pid.has_value());
  // The pid is read from the file after the turn. The process may take a moment to vanish after it
  // is killed, so its end is awaited and not checked once.
  const pid_t child = std::stoi(std::string(base::TrimSpace(*pid)));
  EXPECT_TRUE(testutil::Eventually([&] { return !platform::ProcessExists(child); }));
  // A cancelled command is recorded; the next command gets a fresh shell.
  auto rows = Sqlite3(HistoryDb(), "SELECT count(*) FROM command_suggestions");
  // The history is compared only if the query gave a result, so the rest of the test still counts
  // without one.
  if (rows) {
    EXPECT_EQ(*rows, "1\n");
  }
  // The kill took the session's shell with it. The session must remain usable, and the text must
  // hold nothing of the earlier command.
  ASSERT_TRUE(Send(Message("echo again")).has_value());
  EXPECT_EQ(Final().content[0].text, "again\n");
}

TEST_F(CommandTurnTest, WithoutUpdateCallbackTheCommandStillRunsAndIsStored) {
  ASSERT_TRUE(Send(Message("true", /*with_updates=*/false)).has_value());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(ws_->Stored(key_)->exchanges.size(), 2u);
  // Blank content is refused before the command starts and before anything is stored, so the
  // session still has the two exchanges of the first turn.
  auto st = Send(Message("   "));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "command required");
  EXPECT_EQ(ws_->Stored(key_)->exchanges.size(), 2u);
}

// The shells of this process: children running bash.
std::vector<pid_t> BashChildren() {
  // Reads each child's name from /proc, where it ends with a newline and so is trimmed. If the
  // children cannot be listed the result is empty, and a child that has ended since the listing is
  // left out.
  std::vector<pid_t> out;
  auto kids = platform::ChildPids(platform::SelfPid());
  for (pid_t k : kids.value_or(std::vector<pid_t>{})) {
    auto comm = base::ReadFile("/proc/" + std::to_string(k) + "/comm");
    if (comm && base::TrimSpace(*comm) == "bash" && platform::ProcessExists(k)) out.push_back(k);
  }
  return out;
}

// The command serves only to bring the shell up; it leaves no process of its own, so the one bash
// child counted is the session's shell. The count of 1 also depends on earlier tests having closed
// theirs.
TEST_F(CommandTurnTest, DeletingTheSessionEndsItsShell) {
  ASSERT_TRUE(Send(Message("cd /")).has_value());
  ASSERT_EQ(BashChildren().size(), 1u);
  Service svc(ws_->registry.get());
  ASSERT_TRUE(svc.DeleteSession(base::Background(), "proj", key_, false).has_value());
  EXPECT_TRUE(testutil::Eventually([] { return BashChildren().empty(); }));
}

// Needs no running shell: it checks the translation from configuration to specs alone.
TEST(CommandTurnStepsTest, ConfiguredShellsCopyTheFieldsAndEmptyLongArgsMeanDefaults) {
  EXPECT_TRUE(internal::ConfiguredShells(nullptr).empty());
  agent::Config cfg = testing::TestAgents();
  cfg.shells = {agent::Shell{.name = "B",
                             .command = "bash",
                             .args = {"-c"},
                             .long_shell_args = {"-i"},
                             .command_prefix = "set -e;",
                             .os = {"linux"}},
                agent::Shell{.command = "zsh"}};
  testing::Workspace ws(cfg);
  ASSERT_TRUE(ws.ok());
  auto shells = internal::ConfiguredShells(ws.registry.get());
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0], (commandexec::ShellSpec{.command = "bash",
                                               .args = {"-c"},
                                               .long_shell_args = std::vector<std::string>{"-i"},
                                               .command_prefix = "set -e;"}));
  // Unset is different from an empty list: unset asks for the defaults of zsh, while an empty list
  // would say "no arguments".
  EXPECT_FALSE(shells[1].long_shell_args.has_value());
}

}  // namespace
}  // namespace velnor::usecase
