// Importing a recorded Codex session with its subagents, delta syncs against the stored
// cursor, and fork points by agent turn, over a temporary Codex home.
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/codex/testing/rollouts.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::codex {
namespace {

using testing::Agent;
using testing::Call;
using testing::Lines;
using testing::Meta;
using testing::Output;
using testing::Q;
using testing::Rollback;
using testing::User;
using testing::WriteAt;

// Base for the last argument of WriteAt. Tests add small offsets, and a file written a second time
// gets a larger value than before, as P does with +10 and then +20.
constexpr int64_t kBase = 1'800'000'000;

// Returns a bare "source" member, without braces around it, to be placed inside the session_meta
// payload that Meta builds. An empty nickname or role leaves its key out altogether. The three
// closing braces end thread_spawn, subagent and source.
std::string Spawned(std::string_view parent, std::string_view nickname = "",
                    std::string_view role = "") {
  std::string spawn = R"({"parent_thread_id":)" + Q(parent);
  if (!nickname.empty()) spawn += R"(,"agent_nickname":)" + Q(nickname);
  if (!role.empty()) spawn += R"(,"agent_role":)" + Q(role);
  return R"("source":{"subagent":{"thread_spawn":)" + spawn + "}}}";
}

class Import : public testing::CodexHomeTest {
 protected:
  // Fills in root_ when a test gives no root, so most inputs need only name the session.
  base::Result<types::ImportedExternalSession> Run(types::ImportExternalSessionInput in) {
    if (in.root_path.empty()) in.root_path = root_;
    return importer_->ImportExternalSession(base::Background(), in);
  }
  base::Result<types::ResolveForkPointOutput> Fork(std::string_view id, int turn,
                                                   std::string root = "") {
    return importer_->ResolveForkPointByAgentTurnIndex(base::Background(),
                                                       {.root_path = root.empty() ? root_ : root,
                                                        .agent_session_id = std::string(id),
                                                        .agent_turn_index = turn});
  }
  // A parent session P that spawns two subagents, one of which spawns a third; plus a
  // subagent of P in another directory and an orphan.
  void Family() {
    // Both calls of P share these arguments, so "explorer" would be the title of a subagent whose
    // output gave a thread id but no nickname.
    const std::string spawn_args = R"({"agent_type":"explorer","message":"look around"})";
    // The output of call-1 names S1 with a nickname that needs trimming. The output of call-2 is a
    // valid object without agent_id, so nothing links that call to S2.
    WriteAt(SessionPath("P"),
            Lines({Meta("P", root_), User("start", "2026-12-17T10:00:00Z"),
                   Call("spawn_agent", "call-1", spawn_args),
                   Output("call-1", R"({"agent_id":"S1","nickname":" Scout "})"),
                   Call("spawn_agent", "call-2", spawn_args), Output("call-2", R"({"x":1})"),
                   Agent("spawned", "2026-12-17T10:00:05Z")}),
            kBase + 10);
    // S1 is both a child of P and the parent of S3, which makes the import read spawn relations
    // from a subagent's file as well.
    WriteAt(SessionPath("S1"),
            Lines({Meta("S1", root_, Spawned("P")), User("look"),
                   Call("spawn_agent", "call-3", R"({"message":"deeper"})"),
                   Output("call-3", R"({"agent_id":"S3"})"), Agent("found")}),
            kBase + 11);
    // Has a role but no nickname, and no spawn output mentions it, so the title has to fall back
    // to the role.
    WriteAt(SessionPath("S2"), Lines({Meta("S2", root_, Spawned("P", "", "worker")), User("w")}),
            kBase + 12);
    // Its meta has a nickname, while the output of call-3 has none. The relation title would be
    // "deeper", which shows which source wins.
    WriteAt(SessionPath("S3"),
            Lines({Meta("S3", root_, Spawned("S1", "Deep")), User("d"), Agent("done")}),
            kBase + 13);
    // Names P as its parent but was recorded in home_, so only the directory check keeps it out.
    WriteAt(SessionPath("ELSEWHERE"), Lines({Meta("ELSEWHERE", home_, Spawned("P")), User("x")}),
            kBase + 14);
    // Is in the right directory, but its parent is not among the sessions, so no pass over the
    // candidates can reach it.
    WriteAt(SessionPath("ORPHAN"), Lines({Meta("ORPHAN", root_, Spawned("NOBODY")), User("o")}),
            kBase + 15);
    // The source of the title "Parent" that the import reports for P.
    WriteAt(codex_home_ + "/session_index.jsonl", R"({"id":"P","thread_name":"Parent"})"
                                                  "\n");
  }
};

TEST_F(Import, SessionWithSubagents) {
  Family();
  // The spaces around the id are trimmed before the search.
  auto got = Run({.agent_session_id = " P "});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->agent, "codex");
  EXPECT_EQ(got->agent_session_id, "P");
  EXPECT_EQ(got->cwd, root_);
  EXPECT_EQ(got->title, "Parent");
  ASSERT_EQ(got->exchanges.size(), 2u);
  EXPECT_EQ(got->exchanges[0].content, "start");
  EXPECT_EQ(got->exchanges[1].content, "spawned");
  EXPECT_TRUE(got->exchanges[1].aux.empty());  // spawn_agent is not a tool call here
  EXPECT_EQ(got->cursor.source_path, SessionPath("P"));

  // S1, S2 and S3: the session from the other directory and the orphan are left out.
  ASSERT_EQ(got->subagents.size(), 3u);
  std::map<std::string, types::ImportedSubagentSession> by_id;
  std::vector<std::string> order;
  for (const auto& s : got->subagents) {
    by_id[s.agent_session_id] = s;
    order.push_back(s.agent_session_id);
  }
  // Callers can rely on a parent standing before its child. The order among siblings is not
  // checked here.
  EXPECT_LT(std::find(order.begin(), order.end(), "S1"),
            std::find(order.begin(), order.end(), "S3"));
  // An empty parent id stands for the imported session itself, here P.
  EXPECT_EQ(by_id["S1"].parent_agent_session_id, "");
  EXPECT_EQ(by_id["S1"].parent_tool_call_id, "call-1");
  EXPECT_EQ(by_id["S1"].title, "Scout");  // the spawn output's nickname over the call's type
  // The message "look" and the reply "found"; the spawn call between them makes no exchange.
  EXPECT_EQ(by_id["S1"].exchanges.size(), 2u);
  EXPECT_EQ(by_id["S2"].parent_tool_call_id, "");  // its spawn output named no agent
  EXPECT_EQ(by_id["S2"].title, "worker");
  EXPECT_EQ(by_id["S3"].parent_agent_session_id, "S1");
  EXPECT_EQ(by_id["S3"].parent_tool_call_id, "call-3");
  EXPECT_EQ(by_id["S3"].title, "Deep");  // its own nickname comes first
  // No lookup function was given, so the file was compared with an empty cursor and counts as
  // changed.
  EXPECT_FALSE(by_id["S3"].unchanged);
}

TEST_F(Import, DeltaSyncsAgainstTheCursor) {
  Family();
  auto full = Run({.agent_session_id = "P"});
  ASSERT_TRUE(full);
  // Plays the part of the caller's storage: the cursor each subagent got in the full import,
  // handed back by lookup in the syncs below.
  std::map<std::string, types::ExternalSessionCursor> stored;
  for (const auto& s : full->subagents) stored[s.agent_session_id] = s.cursor;
  auto lookup = [&](const std::string& id) -> base::Result<types::ExternalSessionCursor> {
    return stored[id];
  };

  // The time is that of P's last exchange and the cursor is the one just returned, as a caller
  // would send them after a full import.
  auto same = Run({.agent_session_id = "P",
                   .after_timestamp = base::ParseTime("2026-12-17T10:00:05Z").value(),
                   .cursor = full->cursor,
                   .lookup_cursor = lookup});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->exchanges.empty());
  EXPECT_EQ(same->cursor, full->cursor);
  ASSERT_EQ(same->subagents.size(), 3u);
  // The files of the subagents were not touched, so their stored cursors match and no exchanges
  // are read.
  for (const auto& s : same->subagents) {
    EXPECT_TRUE(s.unchanged) << s.agent_session_id;
    EXPECT_TRUE(s.exchanges.empty());
  }

  // The file grows by a partial line: only the new exchange comes, and the cursor says "read
  // again" (offset 0).
  std::string grown = base::ReadFile(SessionPath("P")).value() +
                      Lines({User("more", "2026-12-17T10:01:00Z")}) + R"({"type":"resp)";
  // Replaces the file with its old content plus one whole line and one cut line, and with a later
  // file time.
  WriteAt(SessionPath("P"), grown, kBase + 20);
  auto delta = Run({.agent_session_id = "P",
                    .after_timestamp = base::ParseTime("2026-12-17T10:00:05Z").value(),
                    .cursor = full->cursor,
                    .lookup_cursor = lookup});
  ASSERT_TRUE(delta) << delta.error().Message();
  // "start" and "spawned" are not later than the bound and the cut record is no exchange, which
  // leaves "more".
  ASSERT_EQ(delta->exchanges.size(), 1u);
  EXPECT_EQ(delta->exchanges[0].content, "more");
  EXPECT_EQ(delta->cursor.offset, 0);

  // A full import after the delta sync reads the file from its start.
  auto again = Run({.agent_session_id = "P"});
  ASSERT_TRUE(again);
  // The missing after_timestamp drops the cached state and the time bound, so "start", "spawned"
  // and "more" all come back. The cut record at the end still adds nothing.
  EXPECT_EQ(again->exchanges.size(), 3u);

  // One failing lookup fails the whole import, even though S1 and S2 were already read by the time
  // S3 is reached.
  auto failing = Run(
      {.agent_session_id = "P",
       .lookup_cursor = [](const std::string& id) -> base::Result<types::ExternalSessionCursor> {
         if (id == "S3") return base::Unexpected(base::NewError("no cursor for S3"));
         return types::ExternalSessionCursor{};
       }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "no cursor for S3");
}

TEST_F(Import, FindingTheFile) {
  WriteAt(SessionPath("A"), Lines({Meta("A", home_), User("hi"), Agent("yo")}), kBase);
  // The index holds A for another directory: the import still finds it by a full scan, the
  // fork point does not.
  ASSERT_TRUE(importer_->ListExternalSessions(base::Background(), {}));
  auto got = Run({.agent_session_id = "A"});
  ASSERT_TRUE(got) << got.error().Message();
  // The result reports the directory stored in the session file, not the root that was asked for.
  EXPECT_EQ(got->cwd, home_);
  // The import just found this session, but the fork point also requires its directory to equal
  // root_, and it is home_.
  auto fork = Fork("A", 1);
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().Message(), "external session not found");

  // A stored cursor leads to a file the walk cannot see.
  const std::string outside = home_ + "/elsewhere/rollout-B.jsonl";
  // Lies outside the Codex home, so neither the index nor a scan can supply it; only the path in
  // the cursor below can. The id B in its meta has to match the requested one.
  WriteAt(outside, Lines({Meta("B", root_), User("moved")}), kBase);
  auto by_cursor = Run({.agent_session_id = "B", .cursor = {.source_path = outside}});
  ASSERT_TRUE(by_cursor) << by_cursor.error().Message();
  EXPECT_EQ(by_cursor->exchanges.size(), 1u);
  // No session_index.jsonl was written in this test, so there is no title.
  EXPECT_EQ(by_cursor->title, "");

  struct Case {
    types::ImportExternalSessionInput in;
    std::string error;
  };
  // A root or an id of only spaces counts as missing, and both are rejected before any search. The
  // unknown id passes those checks and fails only after the full scan.
  for (const Case& c : std::vector<Case>{
           {{.root_path = " ", .agent_session_id = "A"}, "root path required"},
           {{.root_path = root_, .agent_session_id = " "}, "agent session id required"},
           {{.root_path = root_, .agent_session_id = "NONE"}, "external session not found"},
       }) {
    auto r = importer_->ImportExternalSession(base::Background(), c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(Import, ListedSessionsAreIndexed) {
  // The file times rise with i, so s9 is the newest and s0 the oldest.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "s" + std::to_string(i);
    WriteAt(SessionPath(id), Lines({Meta(id, root_), User("u")}), kBase + i);
  }
  // With a limit of 3 the listing reaches s8 but not s1, so only s8 is in the index afterwards.
  ASSERT_TRUE(importer_->ListExternalSessions(base::Background(), {.limit = 3}));
  // Gone files: an indexed one fails on its cursor, one never listed is not found.
  ASSERT_TRUE(base::RemoveFile(SessionPath("s8")));
  ASSERT_TRUE(base::RemoveFile(SessionPath("s1")));
  // The index still answers for s8 without opening the file, so the error comes from taking the
  // cursor of a path that is gone.
  auto indexed = Run({.agent_session_id = "s8"});
  ASSERT_FALSE(indexed);
  EXPECT_NE(indexed.error().Message().find("no such file or directory"), std::string::npos);
  // s1 was never indexed and a scan no longer sees its file, so the search itself ends without a
  // result.
  auto unlisted = Run({.agent_session_id = "s1"});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Message(), "external session not found");
}

TEST_F(Import, ForkPoints) {
  // The second turn has two user messages in a row and a tool call before its reply, to show that
  // neither shifts the count.
  WriteAt(SessionPath("F"),
          Lines({Meta("F", root_), User("u1"), Agent("a1"), User("u2"), User("u2b"),
                 Call("shell", "c", R"({"command":"ls"})"), Agent("a2")}),
          kBase);
  struct Case {
    int turn;
    int64_t ordinal;
    std::string error;
  };
  // Turn 2 gives ordinal 2, not 3, because u2 and u2b follow each other and count as one. There is
  // no third turn, and 0 is refused before the file is looked up.
  for (const Case& c : std::vector<Case>{{1, 1, ""},
                                         {2, 2, ""},
                                         {3, 0, "agent turn index out of range"},
                                         {0, 0, "agent turn index required"}}) {
    auto got = Fork("F", c.turn);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.turn;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->kind, "codex_user_ordinal");
    EXPECT_EQ(got->agent_session_id, "F");
    EXPECT_EQ(got->codex_user_ordinal, c.ordinal) << c.turn;
  }
  // Rolling back the last turn takes turn 2 away.
  WriteAt(SessionPath("F"),
          Lines({Meta("F", root_), User("u1"), Agent("a1"), User("u2"), Agent("a2"), Rollback(1)}),
          kBase + 1);
  // The file was rewritten under the same path, and resolving a fork point does not clear the
  // cache itself. The reader has to notice the change, or turn 2 would still be found.
  EXPECT_TRUE(Fork("F", 1));
  auto gone = Fork("F", 2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "agent turn index out of range");
}

// A session file the pinned Codex program wrote (testdata/README.md).
TEST_F(Import, RecordedByTheRealProgram) {
  // Has to be the id stored inside the recorded file, since sessions are found by that id.
  const std::string id = "01a2828c-2970-7450-ac74-d71d7b5eea09";
  auto recorded = base::ReadFile(testutil::SourceDir() +
                                 "/server/internal/agent/codex/testdata/recorded_two_turns.jsonl");
  ASSERT_TRUE(recorded) << recorded.error().Message();
  // The recording holds a placeholder for its working directory. Replacing it with the temporary
  // root makes the session belong to root_, which Fork requires.
  WriteAt(SessionPath(id), base::ReplaceAll(*recorded, "@ROOT@", root_), kBase);

  auto listed = importer_->ListExternalSessions(base::Background(), {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->items[0].agent_session_id, id);
  EXPECT_EQ(listed->items[0].cwd, root_);
  EXPECT_EQ(listed->items[0].first_user_text, "say hello");  // the context block is skipped

  auto got = Run({.agent_session_id = id});
  ASSERT_TRUE(got) << got.error().Message();
  // Two turns of one user and one agent exchange each.
  ASSERT_EQ(got->exchanges.size(), 4u);
  EXPECT_EQ(got->exchanges[0].content, "say hello");
  EXPECT_EQ(got->exchanges[1].content, "Hello from the fake");
  EXPECT_EQ(got->exchanges[2].content, "run the command echo hi");
  const auto& reply = got->exchanges[3];
  EXPECT_EQ(reply.content, "command finished");
  ASSERT_EQ(reply.aux.size(), 1u);
  ASSERT_TRUE(reply.aux[0].tool_call);
  const types::ToolCall& call = *reply.aux[0].tool_call;
  EXPECT_EQ(call.call_id, "call_5");
  EXPECT_EQ(call.kind, "execute");
  EXPECT_EQ(call.title, "echo hi");
  EXPECT_EQ(call.status, "complete");
  EXPECT_EQ(reply.aux[0].line, 0);
  ASSERT_EQ(call.content.size(), 1u);
  // Only a part is compared, because the recorded output has other text around the command's own
  // output.
  EXPECT_NE(call.content[0].text.find("Output:\nhi"), std::string::npos);
  EXPECT_FALSE(reply.timestamp.IsZero());

  auto fork = Fork(id, 2);
  ASSERT_TRUE(fork) << fork.error().Message();
  // Two user messages precede the end of turn 2. The context block that the listing skips does not
  // raise the count.
  EXPECT_EQ(fork->codex_user_ordinal, 2);
}

}  // namespace
}  // namespace velnor::agent::codex
