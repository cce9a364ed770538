// Importing one recorded conversation: exchanges, cursors across growing files, subagents, the
// fork point of an agent turn, and a transcript the real Claude Code program wrote.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/internal/history.h"
#include "server/internal/agent/claude/testing/transcripts.h"

namespace velnor::agent::claude {
namespace {

using testing::Entry;
using testing::Line;
using testing::Str;
using testing::WriteAt;

// Modification time, in Unix seconds, given to the files the tests write. Being fixed, it lets a
// test check the cursor's time exactly, and adding a second or two stands for a later write.
constexpr int64_t kBase = 1'800'000'000;
// The id serves as the transcript's file name, as the session id in its user lines and as the name
// of the folder that holds its subagents.
constexpr std::string_view kID = "11111111-2222-3333-4444-555555555555";

// Joins role and text in order, as in "user:hi / agent:r1", so one comparison covers content,
// order and count. Tool calls do not appear in it and need checks of their own.
std::string Contents(const std::vector<types::ImportedExchange>& exchanges) {
  std::vector<std::string> out;
  for (const auto& e : exchanges) out.push_back(e.role + ":" + e.content);
  return base::JoinStrings(out, " / ");
}

// The set-up works out where the transcript belongs but does not write it, so a test that writes
// nothing sees a session that does not exist.
class Import : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    path_ = ProjectDir(root_) + "/" + std::string(kID) + ".jsonl";
  }
  // Takes plain text and quotes it. This line also carries the session id and the cwd, which
  // AgentLine leaves out.
  std::string UserLine(std::string_view text, std::string_view ts = "",
                       std::string_view uuid = "") const {
    return Line({.content = Str(text),
                 .uuid = std::string(uuid),
                 .timestamp = std::string(ts),
                 .session_id = std::string(kID),
                 .cwd = root_}) +
           "\n";
  }
  // Takes content that is already JSON, either an array of blocks or a string quoted with Str, so
  // that tests can spell out tool calls.
  static std::string AgentLine(std::string_view content_json, std::string_view ts = "",
                               std::string_view uuid = "") {
    return Line({.type = "assistant",
                 .content = std::string(content_json),
                 .uuid = std::string(uuid),
                 .timestamp = std::string(ts)}) +
           "\n";
  }
  // Fills in the usual root and id where a test left them empty. With no after_timestamp in the
  // input, the run is a full import.
  base::Result<types::ImportedExternalSession> Run(types::ImportExternalSessionInput in) {
    if (in.root_path.empty()) in.root_path = root_;
    if (in.agent_session_id.empty()) in.agent_session_id = std::string(kID);
    return importer_->ImportExternalSession(base::Background(), in);
  }
  // Asks about kID in root_; a test using another session id has to call the importer itself.
  base::Result<types::ResolveForkPointOutput> Fork(int turn) {
    return importer_->ResolveForkPointByAgentTurnIndex(
        base::Background(),
        {.root_path = root_, .agent_session_id = std::string(kID), .agent_turn_index = turn});
  }

  std::string path_;
};

TEST_F(Import, Failures) {
  struct Case {
    types::ImportExternalSessionInput in;
    std::string want;
  };
  // The root is checked before the id, and blanks count as missing in both. The last case passes
  // both checks and fails because no transcript was written.
  for (const Case& c : std::vector<Case>{
           {{.root_path = " ", .agent_session_id = "x"}, "root path required"},
           {{.root_path = root_, .agent_session_id = " "}, "agent session id required"},
           {{.root_path = root_, .agent_session_id = "absent"}, "external session not found"},
       }) {
    auto got = importer_->ImportExternalSession(base::Background(), c.in);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Turn 0 is refused before any file is sought. Turn 1 is a valid index, so it gets as far as the
  // search and fails there.
  for (auto [turn, want] : std::vector<std::pair<int, std::string>>{
           {0, "agent turn index required"}, {1, "external session not found"}}) {
    auto got = Fork(turn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST_F(Import, CursorsAcrossImportsOfAGrowingTranscript) {
  // The reply calls tool b, but no result for it is in the file yet; the transcript later grows by
  // that result.
  std::string data = UserLine("hi", "2026-12-01T10:00:00Z") +
                     AgentLine(R"([{"type":"text","text":"r1"},)"
                               R"({"type":"tool_use","id":"b","name":"Bash","input":{}}])",
                               "2026-12-01T10:00:01Z", "a1");
  WriteAt(path_, data, kBase);
  auto first = Run({});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->agent, "claude");
  EXPECT_EQ(first->agent_session_id, kID);
  EXPECT_EQ(first->cwd, claudeagent::NormalizeComparablePath(root_));
  EXPECT_EQ(Contents(first->exchanges), "user:hi / agent:r1");
  EXPECT_EQ(first->cursor.source_path, path_);
  // The file ends with a complete line, so the offset covers all of it.
  EXPECT_EQ(first->cursor.offset, static_cast<int64_t>(data.size()));
  EXPECT_EQ(first->cursor.mod_time_unix_nano, kBase * 1'000'000'000);

  // Unchanged since the cursor: nothing again, the same cursor.
  auto again =
      Run({.after_timestamp = *base::ParseTime("2026-12-01T10:00:01Z"), .cursor = first->cursor});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->exchanges.empty());
  EXPECT_EQ(again->cursor, first->cursor);

  // The tool's result arrives later, then a new turn, the last line still being written.
  data += Line({.content = R"([{"type":"tool_result","tool_use_id":"b","content":"out"}])",
                .timestamp = "2026-12-01T10:00:05Z"}) +
          "\n" + UserLine("next", "2026-12-01T10:00:06Z") + R"({"type":"assistant","mess)";
  WriteAt(path_, data, kBase + 1);
  auto grown =
      Run({.after_timestamp = *base::ParseTime("2026-12-01T10:00:01Z"), .cursor = first->cursor});
  ASSERT_TRUE(grown);
  // The reply whose result came later is returned again, whole.
  EXPECT_EQ(Contents(grown->exchanges), "agent:r1 / user:next");
  EXPECT_EQ(grown->exchanges[0].aux.at(0).tool_call->status, "complete");
  // With offset 0 the cursor cannot pass for that of a fully read file, so the half-written line
  // is picked up on a later import.
  EXPECT_EQ(grown->cursor.offset, 0);  // the last line is incomplete
  // The file has not been touched since the last run. Moving the time to 10:00:05 drops the reply,
  // whose latest change is at that very second, and keeps the question of 10:00:06.
  auto still =
      Run({.after_timestamp = *base::ParseTime("2026-12-01T10:00:05Z"), .cursor = grown->cursor});
  ASSERT_TRUE(still);
  EXPECT_EQ(Contents(still->exchanges), "user:next");  // read again: never unchanged

  // A full import reads everything, from the first line.
  data += R"(age":{"content":"r2"},"uuid":"a2"})"
          "\n";
  WriteAt(path_, data, kBase + 2);
  // A cursor is passed but no after_timestamp, so this counts as a full import.
  auto full = Run({.cursor = still->cursor});
  ASSERT_TRUE(full);
  EXPECT_EQ(Contents(full->exchanges), "user:hi / agent:r1 / user:next / agent:r2");
  // The last line is whole again, so the offset goes back to the size of the file.
  EXPECT_EQ(full->cursor.offset, static_cast<int64_t>(data.size()));
}

TEST_F(Import, FindsTheTranscriptOfThisRootOnly) {
  const std::string other = tmp_->path() + "/other";
  ASSERT_TRUE(base::MkdirAll(other));
  const std::string elsewhere = ProjectDir(other) + "/" + std::string(kID) + ".jsonl";
  // The same session id, but recorded in another project directory and with that directory as its
  // cwd.
  WriteAt(elsewhere,
          Line({.content = Str("there"), .session_id = std::string(kID), .cwd = other}) + "\n",
          kBase);
  // The id alone would match; the root keeps the other project's session out.
  auto missing = Run({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "external session not found");
  // Unless the caller's cursor names that very file.
  auto named = Run({.cursor = {.source_path = elsewhere}});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(Contents(named->exchanges), "user:there");
  // A cursor naming a file of another session falls back to the walk.
  WriteAt(path_, UserLine("here"), kBase);
  // The cursor points to an existing transcript, but it belongs to kID and not to the id asked
  // for, so it is not imported under the wrong id.
  auto other_file = importer_->ImportExternalSession(
      base::Background(), {.root_path = root_,
                           .agent_session_id = "22222222-0000-0000-0000-000000000000",
                           .cursor = {.source_path = path_}});
  ASSERT_FALSE(other_file);
  EXPECT_EQ(other_file.error().Message(), "external session not found");
  // Listing fills the index; an import then finds the file without walking.
  auto listed = importer_->ListExternalSessions(base::Background(), {.root_path = root_});
  ASSERT_TRUE(listed);
  // Two transcripts with this id exist by now, and the one under the other root is not listed.
  ASSERT_EQ(listed->items.size(), 1u);
  auto here = Run({});
  ASSERT_TRUE(here);
  EXPECT_EQ(Contents(here->exchanges), "user:here");
}

// A Task tool call of the main transcript started subagent x; x started y with an Agent call.
TEST_F(Import, SubagentsParentsFirst) {
  const std::string sub_dir = ProjectDir(root_) + "/" + std::string(kID) + "/subagents";
  // The description has blanks around it to show that titles are trimmed.
  WriteAt(path_,
          UserLine("go") +
              AgentLine(R"([{"type":"tool_use","id":"task1","name":"Task","input":)"
                        R"({"description":" Explore code ","subagent_type":"Explore",)"
                        R"("model":"haiku","prompt":"look"}}])") +
              Line({.content = R"([{"type":"tool_result","tool_use_id":"task1","content":"ok"}])",
                    .tool_use_result = R"({"agentId":"x","agentType":"Explore"})"}) +
              "\n",
          kBase);
  // The call's name is in lower case and the result's type in upper case, since both are matched
  // without regard to case. The empty input leaves y's title and model to the result.
  WriteAt(sub_dir + "/agent-x.jsonl",
          Line({.content = Str("look"), .agent_id = "x"}) + "\n" +
              AgentLine(R"([{"type":"tool_use","id":"ag1","name":"agent","input":{}}])") +
              Line({.content = R"([{"type":"TOOL_RESULT","tool_use_id":"ag1"}])",
                    .tool_use_result = R"({"agentId":"y","agentType":"Plan",)"
                                       R"("resolvedModel":"sonnet"})"}) +
              "\n" + AgentLine(Str("found it")),
          kBase);
  // The missing final newline makes the last line count as unfinished for the cursor, although its
  // text can already be read.
  WriteAt(sub_dir + "/agent-y.jsonl",
          Line({.content = Str("plan"), .agent_id = "y"}) + "\n" +
              Line({.type = "assistant", .content = Str("planned")}),  // no final newline
          kBase);
  // Never named by a result, and without any agent id: not imported.
  WriteAt(sub_dir + "/agent-z.jsonl", Line({.content = Str("lost"), .agent_id = "z"}) + "\n",
          kBase);
  // The broken first line is skipped and the scan goes on to the second, which has no agent id
  // either, so the file is ignored.
  WriteAt(sub_dir + "/anon.jsonl", "{bad\n" + Line({.content = Str("anon")}) + "\n", kBase);

  auto got = Run({});
  ASSERT_TRUE(got) << got.error().Message();
  // The order is part of the contract: a caller storing x before y finds the parent already there.
  ASSERT_EQ(got->subagents.size(), 2u);
  const auto& x = got->subagents[0];
  const auto& y = got->subagents[1];
  EXPECT_EQ(x.agent_session_id, "claude-subagent:x");
  // An empty parent means the main conversation started it.
  EXPECT_EQ(x.parent_agent_session_id, "");
  EXPECT_EQ(x.parent_tool_call_id, "task1");
  EXPECT_EQ(x.title, "Explore code");
  EXPECT_EQ(x.model, "haiku");
  EXPECT_EQ(Contents(x.exchanges), "user:look / agent:found it");
  EXPECT_FALSE(x.unchanged);
  EXPECT_EQ(y.agent_session_id, "claude-subagent:y");
  EXPECT_EQ(y.parent_agent_session_id, "claude-subagent:x");
  // The call id comes from x's transcript, where y was started, and not from the main one.
  EXPECT_EQ(y.parent_tool_call_id, "ag1");
  EXPECT_EQ(y.title, "Plan");  // no description or type in the call: the result's agent type
  // The call named no model, so the one the result reports is used.
  EXPECT_EQ(y.model, "sonnet");
  EXPECT_EQ(y.cursor.offset, 0);  // no final newline

  // With the stored cursors, an unchanged subagent brings no exchanges; the main transcript's
  // cursor unchanged too, the subagents are still examined.
  std::map<std::string, types::ExternalSessionCursor> stored = {{x.agent_session_id, x.cursor},
                                                                {y.agent_session_id, y.cursor}};
  auto lookup = [&](const std::string& id) -> base::Result<types::ExternalSessionCursor> {
    return stored[id];
  };
  // A time other than zero keeps this from being a full import; together with the cursor it leaves
  // the main exchanges empty.
  auto again = Run({.after_timestamp = base::Time::FromUnix(kBase),
                    .cursor = got->cursor,
                    .lookup_cursor = lookup});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->exchanges.empty());
  ASSERT_EQ(again->subagents.size(), 2u);
  // Its file has not changed and ends with a complete line, so the stored cursor still matches.
  EXPECT_TRUE(again->subagents[0].unchanged);
  EXPECT_TRUE(again->subagents[0].exchanges.empty());
  EXPECT_FALSE(again->subagents[1].unchanged);  // its last line is incomplete
  // A subagent that is not unchanged comes back whole, not just the part after the given time.
  EXPECT_EQ(Contents(again->subagents[1].exchanges), "user:plan / agent:planned");

  // A failing lookup fails the import.
  auto failed =
      Run({.lookup_cursor = [](const std::string&) -> base::Result<types::ExternalSessionCursor> {
        return base::Unexpected(base::NewError("no store"));
      }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no store");
}

// A pipe and a dangling link named like subagent transcripts: opening the pipe would wait for
// a writer that never comes, and every later import would hang on it.
TEST_F(Import, SubagentFolderSkipsSpecialFiles) {
  const std::string sub_dir = ProjectDir(root_) + "/" + std::string(kID) + "/subagents";
  // The result names t1, but no call with that id was recorded. The relation is built from the
  // result alone, which is enough for x to be imported.
  WriteAt(path_,
          UserLine("go") +
              Line({.content = R"([{"type":"tool_result","tool_use_id":"t1"}])",
                    .tool_use_result = R"({"agentId":"x","agentType":"Explore"})"}) +
              "\n",
          kBase);
  WriteAt(sub_dir + "/agent-x.jsonl", Line({.content = Str("look"), .agent_id = "x"}) + "\n",
          kBase);
  // The name has the right extension, so the file type is what must keep it out.
  const std::string fifo = sub_dir + "/agent-pipe.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Its target does not exist, so the stat fails with an error other than a permission one, and
  // the entry is passed over.
  ASSERT_EQ(::symlink("/nonexistent/x", (sub_dir + "/agent-gone.jsonl").c_str()), 0);

  // The import runs on a thread of its own so that the test can notice a hang; launch::async rules
  // out a deferred run inside get().
  auto running = std::async(std::launch::async, [&] { return Run({}); });
  // The limit is generous, so a slow machine does not look like a blocked open.
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A failure that does not end the test, because the blocked import must still be released
    // below; otherwise get() would wait for ever.
    ADD_FAILURE() << "the import waits on the pipe";
    // Let the blocked open go on: a writer that comes and goes ends the reader at once.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->subagents.size(), 1u);
  EXPECT_EQ(got->subagents[0].agent_session_id, "claude-subagent:x");
  EXPECT_EQ(Contents(got->subagents[0].exchanges), "user:look");
}

TEST_F(Import, SubagentTitleFallbacks) {
  const std::string sub_dir = ProjectDir(root_) + "/" + std::string(kID) + "/subagents";
  std::string main = UserLine("go");
  struct Case {
    std::string id, input, result, want;
  };
  // Each case takes away one more source of the title: the description, then the subagent type,
  // then the agent type, and at last the fixed word. Case d has no call at all and a padded agent
  // type, which comes out trimmed.
  const std::vector<Case> cases = {
      {"a", R"({"description":"Desc"})", R"({"agentId":"a","agentType":"T"})", "Desc"},
      {"b", R"({"subagent_type":"Kind"})", R"({"agentId":"b","agentType":"T"})", "Kind"},
      {"c", R"({})", R"({"agentId":"c"})", "Subagent"},
      {"e", R"({})", R"({"agentId":"e","agentType":"Plan"})", "Plan"},
      {"d", "", R"({"agentId":"d","agentType":" T "})", "T"},  // no call at all
  };
  for (const Case& c : cases) {
    if (!c.input.empty()) {
      // Call and result share the id "t" plus the agent's letter, so each result finds its own
      // call among the many in this transcript.
      main += AgentLine(R"([{"type":"tool_use","id":"t)" + c.id + R"(","name":"Task","input":)" +
                        c.input + "}]");
    }
    main += Line({.content = R"([{"type":"tool_result","tool_use_id":"t)" + c.id + R"("}])",
                  .tool_use_result = c.result}) +
            "\n";
    // Each agent needs a transcript of its own, since a relation without a file is dropped and its
    // title would never show.
    WriteAt(sub_dir + "/agent-" + c.id + ".jsonl",
            Line({.content = Str("x"), .agent_id = c.id}) + "\n", kBase);
  }
  WriteAt(path_, main, kBase);
  auto got = Run({});
  ASSERT_TRUE(got) << got.error().Message();
  // Looked up by session id, because the import returns siblings in order of agent id while the
  // cases stand in another order.
  std::map<std::string, std::string> titles;
  for (const auto& s : got->subagents) titles[s.agent_session_id] = s.title;
  for (const Case& c : cases) EXPECT_EQ(titles["claude-subagent:" + c.id], c.want) << c.id;
}

TEST_F(Import, ForkPointOfAnAgentTurn) {
  // Four kinds of turn in one transcript: turn 1 is a greeting with no question before it, turn 2
  // is two messages merged into one reply, turn 3 has no uuid, and the last question has no reply
  // and so makes no turn 4.
  WriteAt(path_,
          AgentLine(Str("greeting"), "", "a0") + UserLine("q1") + AgentLine(Str("r1"), "", "a1") +
              AgentLine(Str("r1 more"), "", "a1b") + UserLine("q2") + AgentLine(Str("no uuid")) +
              UserLine("q3 unanswered"),
          kBase);
  struct Case {
    int turn;
    std::string uuid, err;
  };
  for (const Case& c : std::vector<Case>{
           {1, "a0", ""},
           {2, "a1b", ""},  // merged replies: the uuid of the last message
           {3, "", "claude message uuid not found"},
           {4, "", "agent turn index out of range"},
       }) {
    auto got = Fork(c.turn);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.turn;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->kind, "claude_message_uuid");
    EXPECT_EQ(got->agent_session_id, kID);
    EXPECT_EQ(got->claude_message_uuid, c.uuid);
    // The importer sets just the Claude fields, so the one for the other agent keeps its zero.
    EXPECT_EQ(got->codex_user_ordinal, 0);
  }
}

// Four threads share one importer and the process-wide caches. Each Run here is a full import that
// drops the cached transcript, so forgetting and reading the same entry overlap all the time.
TEST_F(Import, ListingsImportsAndForkPointsSideBySide) {
  WriteAt(path_, UserLine("q", "", "u1") + AgentLine(Str("r"), "", "a1"), kBase);
  // Threads only count their failures, and the one check comes after they have ended.
  std::atomic<int> failures = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto listed = importer_->ListExternalSessions(base::Background(), {.root_path = root_});
        auto got = Run({});
        auto fork = Fork(1);
        if (!listed || listed->items.size() != 1 || !got ||
            Contents(got->exchanges) != "user:q / agent:r" || !fork ||
            fork->claude_message_uuid != "a1") {
          ++failures;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all rounds are finished before the counter is read and
  // before the locals captured by reference go away.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

// The program's own transcript: two turns, the second running a Bash command.
TEST_F(Import, ATranscriptTheProgramWrote) {
  // Tests run in the package's directory.
  auto recorded = base::ReadFile("testdata/recorded_two_turns.jsonl");
  ASSERT_TRUE(recorded);
  // The recording holds a placeholder where its directory stood. Putting root_ there makes its cwd
  // match the root that is asked for.
  const std::string data = base::ReplaceAll(*recorded, "@ROOT@", root_);
  const std::string id = "cd88ca68-e8fc-4016-9d5e-8e0536811084";
  // The file is named after the recorded session id, so the helpers tied to kID do not apply to
  // it.
  WriteAt(ProjectDir(root_) + "/" + id + ".jsonl", data, kBase);

  auto listed = importer_->ListExternalSessions(base::Background(), {.root_path = root_});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].agent_session_id, id);
  EXPECT_EQ(listed->items[0].first_user_text, "hello there");

  auto got = importer_->ImportExternalSession(base::Background(),
                                              {.root_path = root_, .agent_session_id = id});
  ASSERT_TRUE(got) << got.error().Message();
  // The tool call and the text that follows it belong to one reply, so the second turn gives a
  // single agent exchange and the total is four.
  EXPECT_EQ(Contents(got->exchanges),
            "user:hello there / agent:echo: hello there / user:RUN TOOL " + root_ +
                "/made.txt / agent:tool finished");
  // The last exchange, the reply of the second turn, carries the Bash call beside its text.
  const auto& reply = got->exchanges[3];
  ASSERT_EQ(reply.aux.size(), 1u);
  EXPECT_EQ(reply.aux[0].line, 0);
  const types::ToolCall& bash = *reply.aux[0].tool_call;
  EXPECT_EQ(bash.call_id, "toolu_fake1");
  EXPECT_EQ(bash.kind, "execute");
  EXPECT_EQ(bash.status, "complete");
  // The status and output come from the tool's result, which has been joined to the call.
  EXPECT_EQ(bash.meta.GetString("output"), "(Bash completed with no output)");
  EXPECT_EQ(reply.timestamp.Format(), "2026-12-17T04:39:02.869Z");
  // No subagents folder was written beside this transcript, which gives an empty list and no
  // error.
  EXPECT_TRUE(got->subagents.empty());

  auto fork = Fork(2);
  ASSERT_FALSE(fork);  // the recorded id is not kID
  auto turn2 = importer_->ResolveForkPointByAgentTurnIndex(
      base::Background(), {.root_path = root_, .agent_session_id = id, .agent_turn_index = 2});
  ASSERT_TRUE(turn2) << turn2.error().Message();
  // The second turn ends with the reply that includes the tool run, so the uuid is that of the
  // last message merged into it.
  EXPECT_EQ(turn2->claude_message_uuid, "cc1a8272-a525-4631-9f48-87ef2ac96132");
}

}  // namespace
}  // namespace velnor::agent::claude
