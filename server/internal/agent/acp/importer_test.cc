// The import of an ACP agent's own sessions against the scripted ACP agent: listing by
// "session/list" with paging and the root's filters, and the replay of "session/load" gathered
// into exchanges.
#include "server/internal/agent/acp/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/agent/acp/testing/testing.h"

namespace velnor::agent::acp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Script;
using testing::ScriptedAgent;
using testing::TestContext;

// The spaces around name and command exercise the trimming in the constructor. Without a resolver
// the root path itself is the working directory.
std::shared_ptr<Importer> ImporterFor(const ScriptedAgent& agent, CwdResolver resolve = nullptr) {
  return NewImporter(" " + agent.agent_name() + " ", " " + agent.command(), agent.args(), {},
                     std::move(resolve));
}

// The extra text is pasted in after the directory as it stands, so it must begin with a comma, as
// in ,"title":"x".
std::string Session(std::string_view id, std::string_view cwd, std::string_view extra = "") {
  return R"({"sessionId":)" + base::json::QuoteString(id) + R"(,"cwd":)" +
         base::json::QuoteString(cwd) + std::string(extra) + "}";
}

// The text is quoted as JSON, so line breaks and edge spaces reach the importer unchanged.
std::string Chunk(std::string_view kind, std::string_view text) {
  return R"({"sessionUpdate":)" + base::json::QuoteString(kind) +
         R"(,"content":{"type":"text","text":)" + base::json::QuoteString(text) + "}}";
}

// Leaves the timestamps out, since they come from the clock and cannot be compared with fixed
// values.
std::vector<std::pair<std::string, std::string>> Contents(
    const std::vector<types::ImportedExchange>& exchanges) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : exchanges) out.emplace_back(e.role, e.content);
  return out;
}

// The root of the listing: a directory with a link to it and a subdirectory.
class ImporterList : public ::testing::Test {
 protected:
  // The ASSERT macros stop a test whose directories could not be made, before it can report
  // misleading path mismatches.
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-acp-root-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() + "/root";
    // Creates root and sub in one call; the link made next needs the root only as its target.
    ASSERT_TRUE(base::MkdirAll(root_ + "/sub"));
    ASSERT_EQ(::symlink(root_.c_str(), (dir_->path() + "/link").c_str()), 0);
  }
  // Optional because the directory is created in SetUp, where a failure can be reported. It must
  // outlive the test body, which uses paths inside it.
  std::optional<base::TempDir> dir_;
  std::string root_;
};

TEST_F(ImporterList, PagesFiltersAndSummaries) {
  // Three spellings of a directory: the root with a trailing separator, a subdirectory, and the
  // link to the root. The cursor has spaces around it to show that it is trimmed before it is sent
  // back.
  const std::string page1 =
      R"({"sessions":[)" +
      Session("a", root_ + "/", R"(,"title":" First words ","updatedAt":"2026-01-02T03:04:05Z")") +
      "," + Session("sub", root_ + "/sub", R"(,"updatedAt":"2026-01-02T03:04:05Z")") + "," +
      Session("linked", dir_->path() + "/link", R"(,"updatedAt":"2026-03-01T00:00:00+02:00")") +
      R"(],"nextCursor":" c2 "})";
  // The cursor of this page is blank, which must end the scan; the script has no third listing to
  // answer.
  const std::string page2 = R"({"sessions":[)" + Session("untimed", root_) + "," +
                            Session("late", root_, R"(,"updatedAt":"2027-01-01T00:00:00Z")") +
                            R"(],"nextCursor":"  "})";
  Script script;
  script.Initialize()
      .Expect("session/list", "l1")
      .Reply("l1", page1)
      .Expect("session/list", "l2")
      .Reply("l2", page2);
  ScriptedAgent agent(script);
  auto importer = ImporterFor(agent);
  EXPECT_EQ(importer->AgentName(), "scripted");

  std::vector<types::ExternalSessionSummary> seen;
  ASSERT_TRUE(importer->ScanExternalSessions(
      TestContext(), types::ListExternalSessionsInput{.root_path = root_},
      [&](const types::ExternalSessionSummary& s) -> base::Result<bool> {
        seen.push_back(s);
        return true;
      }));
  std::vector<std::string> ids;
  for (const auto& s : seen) ids.push_back(s.agent_session_id);
  // A trailing separator and a link name the root; a subdirectory does not.
  EXPECT_THAT(ids, ElementsAre("a", "linked", "untimed", "late"));
  EXPECT_EQ(seen[0].agent, "scripted");
  EXPECT_EQ(seen[0].cwd, root_ + "/");
  // The agent's session title is reported as the first user text, trimmed, and the summary's own
  // title stays empty.
  EXPECT_EQ(seen[0].title, "");
  EXPECT_EQ(seen[0].first_user_text, "First words");
  EXPECT_EQ(seen[0].updated_at.Format(), "2026-01-02T03:04:05Z");
  // Midnight at +02:00 is 22:00 UTC of the day before, and February 2026 has 28 days.
  EXPECT_EQ(seen[1].updated_at.Format(), "2026-02-28T22:00:00Z");
  // A session without a time is still listed when no bound is set, and its time is the zero time.
  EXPECT_TRUE(seen[2].updated_at.IsZero());

  auto lists = agent.Received("session/list");
  ASSERT_EQ(lists.size(), 2u);
  // The first request must omit the cursor key altogether, not send it empty or null.
  EXPECT_EQ(base::json::Write(lists[0]["params"]),
            R"({"cwd":)" + base::json::QuoteString(root_) + "}");
  // The second request repeats the directory and carries the cursor " c2 " as "c2".
  EXPECT_EQ(base::json::Write(lists[1]["params"]),
            R"({"cursor":"c2","cwd":)" + base::json::QuoteString(root_) + "}");
}

// The session "at" lies exactly on the bound and is missing from both bounded results. "untimed"
// counts as earlier than the bound, so it shows up under "before" and not under "after".
TEST_F(ImporterList, TimeBoundsAndTheLimit) {
  struct Case {
    std::string name;
    types::ListExternalSessionsInput in;
    std::vector<std::string> want;
  };
  const base::Time t = *base::ParseTime("2026-06-01T00:00:00Z");
  // The page announces a further one, so the number of requests shows whether the scan went on or
  // stopped.
  const std::string page = R"({"sessions":[)" +
                           Session("old", root_, R"(,"updatedAt":"2026-01-01T00:00:00Z")") + "," +
                           Session("at", root_, R"(,"updatedAt":"2026-06-01T00:00:00Z")") + "," +
                           Session("new", root_, R"(,"updatedAt":"2026-09-01T00:00:00Z")") + "," +
                           Session("untimed", root_) + R"(],"nextCursor":"more"})";
  for (const Case& c : std::vector<Case>{
           {"before", {.before_time = t}, {"old", "untimed"}},
           {"after", {.after_time = t}, {"new"}},
           {"limit", {.limit = 2}, {"old", "at"}},
       }) {
    Script script;
    script.Initialize().Expect("session/list", "l").Reply("l", page);
    // The limit is reached on the first page: no second page is asked for.
    if (c.name != "limit") script.Expect("session/list", "l2").Reply("l2", R"({"sessions":[]})");
    ScriptedAgent agent(script);
    // The root is known at run time only, so the table leaves it out and it is filled into a copy
    // of the row's input.
    types::ListExternalSessionsInput in = c.in;
    in.root_path = root_;
    auto listed = ImporterFor(agent)->ListExternalSessions(TestContext(), in);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().Message();
    std::vector<std::string> ids;
    for (const auto& s : listed->items) ids.push_back(s.agent_session_id);
    EXPECT_EQ(ids, c.want) << c.name;
    // With a limit of 2 the visitor stops at "at" on the first page, hence one request; the other
    // rows read on to the empty second page, hence two.
    EXPECT_EQ(agent.Received("session/list").size(), c.name == "limit" ? 1u : 2u) << c.name;
  }
}

TEST_F(ImporterList, AgentsWithoutListingAndBadSetups) {
  Script script;
  // The code -32601 means that the agent does not know the method, which must come out as an empty
  // list and a success.
  script.Initialize()
      .Expect("session/list", "l")
      .ReplyError(
          "l", R"({"code":-32601,"message":"Method not found","data":{"method":"session/list"}})");
  ScriptedAgent agent(script);
  auto listed = ImporterFor(agent)->ListExternalSessions(TestContext(), {.root_path = root_});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_THAT(listed->items, IsEmpty());

  Script failing;
  // Any other code, here -32603, is a real failure, and the detail in its data must survive into
  // the message.
  failing.Initialize()
      .Expect("session/list", "l")
      .ReplyError("l",
                  R"({"code":-32603,"message":"Internal error","data":{"error":"db locked"}})");
  ScriptedAgent broken(failing);
  auto err = ImporterFor(broken)->ListExternalSessions(TestContext(), {.root_path = root_});
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), HasSubstr("db locked"));

  // The command is blank after trimming, so the call fails before a process is started.
  auto no_command = NewImporter("x", "  ", {}, {}, nullptr)
                        ->ListExternalSessions(TestContext(), {.root_path = root_});
  EXPECT_EQ(no_command.error().Message(), "agent command required");
  // The agent with the finished script can be reused, because the blank directory is refused
  // before it would be started again.
  auto no_root = ImporterFor(agent, [](const std::string&) {
                   return std::string(" ");
                 })->ListExternalSessions(TestContext(), {.root_path = root_});
  EXPECT_EQ(no_root.error().Message(), "root path required");
}

// The replay mixes what must be joined, separated and ignored: split words, an empty chunk, a lone
// line break, a thought, a tool call, an update of another session and a blank reply between two
// user messages.
TEST(ImporterImport, ReplayedChunksBecomeExchanges) {
  Script script;
  script.Initialize()
      .Expect("session/load", "load")
      .Update("s1", Chunk("user_message_chunk", "  Hi there "))
      .Update("s1", Chunk("user_message_chunk", "and more"))
      .Update("s1", Chunk("agent_message_chunk", "Hel"))
      .Update("s1", Chunk("agent_message_chunk", "lo"))
      .Update("s1", Chunk("agent_message_chunk", ""))
      .Update("s1", Chunk("agent_message_chunk", " world."))
      .Update("s1", Chunk("agent_message_chunk", "\n"))
      .Update("s1", Chunk("agent_message_chunk", "Next line"))
      .Update("s1",
              R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})")
      .Update("s1", R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Read"})")
      .Update("other", Chunk("agent_message_chunk", "not ours"))
      .Update("s1", Chunk("user_message_chunk", "Thanks"))
      .Update("s1", Chunk("agent_message_chunk", " "))
      .Update("s1", Chunk("user_message_chunk", "Bye"))
      .Update("s1", Chunk("agent_message_chunk", "Bye!\n"))
      .Reply("load", "{}");
  ScriptedAgent agent(script);
  // The resolver below points the agent at this subdirectory, so it must exist before the process
  // is started in it.
  ASSERT_TRUE(base::MkdirAll(agent.dir() + "/w"));
  // Taken before the import as a lower bound: exchanges are stamped on arrival, so no timestamp
  // may be earlier.
  const base::Time before = base::Time::Now();
  // The space after /w and those around the id must be gone both from the result and from the
  // request that the agent received.
  auto imported = ImporterFor(agent, [&](const std::string& root) { return root + "/w "; })
                      ->ImportExternalSession(
                          TestContext(), {.root_path = agent.dir(), .agent_session_id = " s1 "});
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->agent, "scripted");
  EXPECT_EQ(imported->agent_session_id, "s1");
  EXPECT_EQ(imported->cwd, agent.dir() + "/w");
  // The reply keeps the spaces and line breaks at the edges of its chunks; only the whole is
  // trimmed. Every user chunk is a message of its own; blank messages are left out.
  EXPECT_THAT(
      Contents(imported->exchanges),
      ElementsAre(std::pair{"user", "Hi there"}, std::pair{"user", "and more"},
                  std::pair{"agent", "Hello world.\nNext line"}, std::pair{"user", "Thanks"},
                  std::pair{"user", "Bye"}, std::pair{"agent", "Bye!"}));
  for (const auto& e : imported->exchanges) EXPECT_GE(e.timestamp, before);
  auto load = agent.Received("session/load");
  ASSERT_EQ(load.size(), 1u);
  // The whole parameter object is compared, so the empty mcpServers list is part of what is
  // checked.
  EXPECT_EQ(base::json::Write(load[0]["params"]), R"({"cwd":)" +
                                                      base::json::QuoteString(agent.dir() + "/w") +
                                                      R"(,"mcpServers":[],"sessionId":"s1"})");
}

TEST(ImporterImport, EdgeCases) {
  Script never;  // an agent that must not be started
  // Were this agent started after all, it would exit at once and the calls below would not give
  // the expected results.
  never.Exit(9);
  ScriptedAgent unused(never);
  auto importer = ImporterFor(unused);
  auto no_id = importer->ImportExternalSession(TestContext(), {.agent_session_id = "  "});
  EXPECT_EQ(no_id.error().Message(), "agent session id required");
  // With after_timestamp set the import succeeds with no exchanges. The root " /r " comes back
  // with its spaces, because this path skips the resolving and trimming of the directory.
  auto later = importer->ImportExternalSession(
      TestContext(),
      {.root_path = " /r ", .agent_session_id = "s", .after_timestamp = base::Time::Now()});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->cwd, " /r ");
  EXPECT_THAT(later->exchanges, IsEmpty());
  // No message reached the agent, so both calls were answered without a conversation with it.
  EXPECT_THAT(unused.Received(), IsEmpty());

  Script failing;
  // Text has already been gathered when the load fails. The import must return the error and not
  // the partial conversation.
  failing.Initialize()
      .Expect("session/load", "load")
      .Update("s1", Chunk("agent_message_chunk", "partial"))
      .ReplyError("load", R"({"code":-32603,"message":"Internal error","data":{"error":"gone"}})");
  ScriptedAgent agent(failing);
  auto failed = ImporterFor(agent)->ImportExternalSession(
      TestContext(), {.root_path = agent.dir(), .agent_session_id = "s1"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("gone"));
}

}  // namespace
}  // namespace velnor::agent::acp
