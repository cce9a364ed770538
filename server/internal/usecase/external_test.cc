// External sessions against the real Claude Code importer (a projects tree in a temporary home),
// the real ACP importer (the scripted ACP agent) and scripted importers, over a real store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/acp/importer.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/testing/transcripts.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace types = agent::types;
using agent::claude::testing::Entry;
using agent::claude::testing::Line;
using agent::claude::testing::Str;
using agent::claude::testing::WriteAt;

// Serves as the transcript's file name, as the session id inside its lines and as the name of the
// directory above subagents.
constexpr std::string_view kID = "11111111-2222-3333-4444-555555555555";

// Puts seq, role and text into one string, such as "1user:look / 2agent:found it", so a single
// comparison checks order, numbering and content.
std::string Contents(const session::Session& s) {
  std::vector<std::string> out;
  for (const auto& e : s.exchanges) out.push_back(std::to_string(e.seq) + e.role + ":" + e.content);
  return base::JoinStrings(out, " / ");
}

// Registers three importers over one workspace: the Claude one reading files below the temporary
// home, a scripted one that streams, and a scripted one that only lists. The last two take the two
// branches of ListExternalSessions.
class ExternalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ws_.ok());
    claude_ = agent::claude::NewImporter("claude", config::Environment(ws_.state, ws_.home));
    ws_.registry->importers["claude"] = claude_;
    ws_.registry->importers["scripted"] = scripted_;
    ws_.registry->importers["plain"] = plain_;
  }
  // The directory name is derived from the root's path in the way Claude Code does it, so the
  // importer finds the file from the root alone.
  std::string TranscriptPath() const {
    return ws_.home + "/.claude/projects/" + claudeagent::ClaudeProjectDirName(ws_.root_dir) + "/" +
           std::string(kID) + ".jsonl";
  }
  // Takes plain text and quotes it. The newline completes the line, which matters in the sync
  // test, where a line without one stands for a write in progress.
  std::string UserLine(std::string_view text, std::string_view ts) const {
    return Line({.content = Str(text),
                 .timestamp = std::string(ts),
                 .session_id = std::string(kID),
                 .cwd = ws_.root_dir}) +
           "\n";
  }
  // Takes `content` as raw JSON, unlike UserLine: callers pass an array of blocks or wrap plain
  // text in Str.
  static std::string AgentLine(std::string_view content, std::string_view ts,
                               std::string_view uuid = "") {
    return Line({.type = "assistant",
                 .content = std::string(content),
                 .uuid = std::string(uuid),
                 .timestamp = std::string(ts)}) +
           "\n";
  }
  std::vector<session::SessionPtr> All() {
    auto all = ws_.store->List(base::Background(), {});
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<session::SessionPtr>{});
  }

  testing::Workspace ws_{testing::TestAgents()};
  // Borrows the registry from ws_, so it has to be declared after it: members are destroyed in
  // reverse order.
  Service svc_{ws_.registry.get()};
  std::shared_ptr<agent::claude::Importer> claude_;
  std::shared_ptr<testing::StreamingScriptedImporter> scripted_ =
      std::make_shared<testing::StreamingScriptedImporter>();
  std::shared_ptr<testing::ScriptedImporter> plain_ = std::make_shared<testing::ScriptedImporter>();
};

// Each summary meets a different check of the listing. Three calls then vary the filter and the
// limit, and a fourth takes the path without streaming.
TEST_F(ExternalTest, ListingFiltersInImporterOrder) {
  // A second path to the root, to show that directories are compared after symlinks are resolved.
  ASSERT_EQ(::symlink(ws_.root_dir.c_str(), (ws_.tmp->path() + "/link").c_str()), 0);
  // Has words of its own between the fixed opening and the fixed closing sentence, which the
  // stripping has to skip as well.
  const std::string hint =
      "This session was migrated from elsewhere. Your context may lag behind this session; read "
      "the history first. Only if reading fails, output a brief error and stop.";
  auto item = [&](std::string id, std::string cwd, std::string first = "") {
    return types::ExternalSessionSummary{
        .agent = "scripted", .agent_session_id = id, .cwd = cwd, .first_user_text = first};
  };
  // Ten entries. The first "dup" fails on its directory and still uses up the id, so the second is
  // dropped although its directory matches. "cut" has the opening of the passage without its end
  // and must keep its text.
  scripted_->inner.summaries = {
      item("dup", ws_.root_dir + "/sub"),  // the first occurrence decides
      item("dup", ws_.root_dir),
      item("here", ws_.root_dir + "/", "  plain text  "),
      item("linked", ws_.tmp->path() + "/link", hint + "\n  the real question "),
      item("escaped", ws_.root_dir, base::ReplaceAll(hint, " Only", "\\nOnly") + "\\n  asked"),
      item("cut", ws_.root_dir,
           "This session was migrated from elsewhere. Your context may lag "
           "behind this session; and nothing more  "),
      item("naming", ws_.root_dir,
           "Generate a concise session title for the user's first message.\nRules:\n- Reply with "
           "the title only.\n- Single line only.\n- No quotes.\n- No trailing punctuation.\n- Keep "
           "it under 18 Chinese characters or 8 English words.\n\nUser message:\nfix it"),
      item("elsewhere", "/tmp"),
      item("bound", ws_.root_dir),
      item("late", ws_.root_dir),
  };
  // Only the binding matters here, so the position is 0 and the session has no exchanges.
  const std::string bound_key = ws_.NewSession("scripted");
  ASSERT_TRUE(ws_.store->UpdateAgentState(base::Background(), bound_key, "scripted", 0, "bound"));

  auto ids = [](const std::vector<types::ExternalSessionSummary>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.agent_session_id + "=" + s.first_user_text);
    return out;
  };
  auto all = svc_.ListExternalSessions(
      base::Background(), {.root_id = "proj", .agent = "scripted", .filter_bound = true});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Five of ten remain: both "dup" entries, "naming", "elsewhere" and "bound" are gone. The order
  // is the importer's.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{
                           "here=plain text", "linked=the real question", "escaped=asked",
                           "cut=This session was migrated from elsewhere. Your context may lag "
                           "behind this session; and nothing more",
                           "late="}));
  ASSERT_EQ(scripted_->inner.lists.size(), 1u);
  // No limit was given, so the default reaches the importer.
  EXPECT_EQ(scripted_->inner.lists[0].limit, 20);
  EXPECT_EQ(scripted_->inner.lists[0].root_path, ws_.root_dir);
  // The caller did ask for the filter; the service applies it itself and doesn't pass it on.
  EXPECT_FALSE(scripted_->inner.lists[0].filter_bound);

  // Without the filter the bound session is listed; the scan stops once the list is full.
  scripted_->visited = 0;
  auto three = svc_.ListExternalSessions(base::Background(),
                                         {.root_id = "proj", .agent = "scripted", .limit = 3});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
  // Two "dup" entries, then "here", "linked" and "escaped": the third kept item is the fifth
  // visited, and the scan ends there.
  EXPECT_EQ(scripted_->visited, 5);
  auto with_bound =
      svc_.ListExternalSessions(base::Background(), {.root_id = "proj", .agent = "scripted"});
  ASSERT_TRUE(with_bound.has_value());
  // The five from before and "bound".
  EXPECT_EQ(with_bound->size(), 6u);

  // An importer without scanning: its list, judged the same way.
  plain_->summaries = scripted_->inner.summaries;
  auto plain = svc_.ListExternalSessions(base::Background(),
                                         {.root_id = "proj", .agent = "plain", .limit = 2});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(ids(*plain), (std::vector<std::string>{"here=plain text", "linked=the real question"}));

  // No importer is registered as "x"; the registry's error comes through unchanged.
  auto none = svc_.ListExternalSessions(base::Background(), {.root_id = "proj", .agent = "x"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no importers here");
  // With a null registry the call fails before the root is looked up, so an empty request is
  // enough.
  EXPECT_EQ(Service(nullptr).ListExternalSessions(base::Background(), {}).error().Message(),
            "services not configured");
}

// The scripted ACP agent lists its sessions; only those of the root's directory are shown.
TEST_F(ExternalTest, ListingThroughTheACPAgent) {
  namespace acpt = agent::acp::testing;
  // The directory goes through QuoteString because a path may hold characters that JSON needs
  // escaped.
  auto session = [](std::string_view id, const std::string& cwd) {
    return R"({"sessionId":")" + std::string(id) + R"(","cwd":)" + base::json::QuoteString(cwd) +
           R"(,"updatedAt":"2026-01-02T03:04:05Z"})";
  };
  // The script declares the session/list capability, then answers the request labelled l1 with two
  // sessions: one in the root and one in a subdirectory.
  acpt::Script script;
  script.Initialize(R"({"sessionCapabilities":{"list":{}}})")
      .Expect("session/list", "l1")
      .Reply("l1", R"({"sessions":[)" + session("a", ws_.root_dir) + "," +
                       session("b", ws_.root_dir + "/sub") + "]}");
  acpt::ScriptedAgent agent(script, "gemini");
  ws_.registry->importers["gemini"] =
      agent::acp::NewImporter("gemini", agent.command(), agent.args(), {}, nullptr);
  auto got = svc_.ListExternalSessions(acpt::TestContext(), {.root_id = "proj", .agent = "gemini"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The agent reported both sessions; "b" is dropped by the directory check in the service.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].agent_session_id, "a");
}

// Follows one transcript through its life: import, a sync with nothing new, a sync after growth,
// and a repeat. Each step relies on the state the one before left in the store.
TEST_F(ExternalTest, ImportAndDeltaSyncOfAClaudeTranscript) {
  // Subagent transcripts lie in a directory named after the main session, next to its file.
  const std::string sub_dir =
      base::paths::Dir(TranscriptPath()) + "/" + std::string(kID) + "/subagents";
  // A user message, a reply with one text block and three tool calls, and the result of the Task
  // call. The agentId "x" in that result ties task1 to the file agent-x.jsonl.
  std::string main =
      UserLine("please look at the parser module and fix the crash", "2026-12-01T10:00:00Z") +
      AgentLine(R"([{"type":"text","text":"on it"},)"
                R"({"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"a"}},)"
                R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"ls"}},)"
                R"({"type":"tool_use","id":"task1","name":"Task","input":)"
                R"({"description":"Explore","prompt":"look"}}])",
                "2026-12-01T10:00:01Z", "a1") +
      Line({.content = R"([{"type":"tool_result","tool_use_id":"task1","content":"ok"}])",
            .timestamp = "2026-12-01T10:00:02Z",
            .tool_use_result = R"({"agentId":"x","agentType":"Explore"})"}) +
      "\n";
  // The file time is set by hand, so the later rewrite can carry a different one without the test
  // having to wait.
  WriteAt(TranscriptPath(), main, 1'800'000'000);
  WriteAt(sub_dir + "/agent-x.jsonl",
          Line({.content = Str("look"), .timestamp = "2026-12-01T10:00:01Z", .agent_id = "x"}) +
              "\n" + AgentLine(Str("found it"), "2026-12-01T10:00:02Z"),
          1'800'000'000);

  auto out = svc_.ImportExternalSession(base::Background(), "proj", "claude", std::string(kID));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Checks the exact output, field order included. The count is 2 because the line with the tool
  // result doesn't become an exchange.
  EXPECT_EQ(base::json::Write(ToJson(*out)), R"({"session_key":")" + out->session_key +
                                                 R"(","agent":"claude","agent_session_id":")" +
                                                 std::string(kID) + R"(","imported_count":2})");
  EXPECT_EQ(out->agent, "claude");
  EXPECT_EQ(out->agent_session_id, kID);
  EXPECT_EQ(out->imported_count, 2);
  session::SessionPtr s = ws_.Stored(out->session_key);
  // The first user message cut at 40 characters; "the crash" falls away.
  EXPECT_EQ(s->name, "please look at the parser module and fix");
  EXPECT_EQ(s->type, "chat");
  EXPECT_EQ(Contents(*s),
            "1user:please look at the parser module and fix the crash / 2agent:on it");
  auto binding = ws_.store->FindAgentBinding(base::Background(), s->key, "claude");
  ASSERT_TRUE(binding.has_value() && binding->has_value());
  EXPECT_EQ((*binding)->agent_session_id, kID);
  // Equals the number of stored exchanges; this is the figure a full read would skip.
  EXPECT_EQ((*binding)->agent_ctx_seq, 2);
  EXPECT_TRUE((*binding)->external_source_path.empty());  // the main cursor is not kept at import
  // The Bash call is kept, the Read call is not.
  auto aux = ws_.store->GetExchangeAux(base::Background(), s->key, 0);
  ASSERT_TRUE(aux.has_value());
  // Aux records are keyed by seq, and 2 is the reply. Of its three tool calls a single record
  // remains, so the Task call leaves none either.
  ASSERT_EQ(aux->count(2), 1u);
  ASSERT_EQ(aux->at(2).size(), 1u);
  EXPECT_EQ(aux->at(2)[0].tool_call->call_id, "b1");

  // The subagent became a child, bound with its cursor.
  std::vector<session::SessionPtr> children;
  for (const auto& c : All()) {
    if (c->parent_session_key == s->key) children.push_back(c);
  }
  ASSERT_EQ(children.size(), 1u);
  // The link back to the Task call in the parent's reply that started this subagent.
  EXPECT_EQ(children[0]->parent_tool_call_id, "task1");
  EXPECT_EQ(Contents(*children[0]), "1user:look / 2agent:found it");
  auto child_binding = ws_.store->FindAgentBinding(base::Background(), children[0]->key, "claude");
  ASSERT_TRUE(child_binding.has_value() && child_binding->has_value());
  // The importer puts a prefix before the bare agent id "x".
  EXPECT_EQ((*child_binding)->agent_session_id, "claude-subagent:x");
  // Unlike the main session's, a subagent's cursor is stored at import.
  EXPECT_EQ((*child_binding)->external_source_path, sub_dir + "/agent-x.jsonl");

  // Nothing new: nothing added.
  auto idle = svc_.SyncExternalSessionDelta(base::Background(), "proj", s->key, false);
  ASSERT_TRUE(idle.has_value()) << idle.error().Message();
  EXPECT_EQ(idle->added, 0);

  // The transcript grew (the last line still being written), and so did the subagent's.
  main += UserLine("and the tests", "2026-12-01T10:01:00Z") +
          AgentLine(Str("done"), "2026-12-01T10:01:05Z", "a2") + R"({"type":"user","mess)";
  WriteAt(TranscriptPath(), main, 1'800'000'100);
  auto grown = svc_.SyncExternalSessionDelta(base::Background(), "proj", s->key, false);
  ASSERT_TRUE(grown.has_value()) << grown.error().Message();
  // The unfinished line isn't counted.
  EXPECT_EQ(grown->added, 2);
  EXPECT_EQ(grown->last_exchange_at, *base::ParseTime("2026-12-01T10:01:05Z"));
  s = ws_.Stored(s->key);
  EXPECT_EQ(s->exchanges.size(), 4u);
  EXPECT_EQ(s->exchanges[3].content, "done");
  binding = ws_.store->FindAgentBinding(base::Background(), s->key, "claude");
  // The position moved from 2 to 4 with the two new exchanges.
  EXPECT_EQ((*binding)->agent_ctx_seq, 4);
  // The first sync that reports a cursor for the main record stores it.
  EXPECT_EQ((*binding)->external_source_path, TranscriptPath());
  // The file still ends in the unfinished line; reading it once more must neither fail nor add
  // anything.
  auto again = svc_.SyncExternalSessionDelta(base::Background(), "proj", s->key, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->added, 0);
  EXPECT_EQ(ws_.Stored(children[0]->key)->exchanges.size(), 2u);  // unchanged child not duplicated
}

TEST_F(ExternalTest, BatchImport) {
  // Four exchanges, of which two are kept: the user text and the blank agent reply. The blank user
  // text and the "system" role are dropped.
  types::ImportedExternalSession one{.agent = "scripted",
                                     .agent_session_id = "one",
                                     .exchanges = {{.role = "user", .content = "hi"},
                                                   {.role = "agent", .content = ""},
                                                   {.role = "user", .content = "  "},
                                                   {.role = "system", .content = "x"}}};
  scripted_->inner.sessions["one"] = one;
  // " one " trims to an id already seen and "" is dropped, so two imports are tried.
  auto items = svc_.ImportExternalSessionsBatch(base::Background(), "proj", "scripted",
                                                {"one", " one ", "", "missing"});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_TRUE((*items)[0].success);
  EXPECT_EQ((*items)[0].imported_count, 2);  // the blank reply is kept, the blank user text not
  EXPECT_FALSE((*items)[1].success);
  // An error that isn't classified gives only its message; the empty session key, the zero count
  // and the four detail fields are left out.
  EXPECT_EQ(
      base::json::Write(ToJson((*items)[1])),
      R"({"agent_session_id":"missing","success":false,"error":"external session not found"})");
  // There is no title, so the name comes from the first user message.
  EXPECT_EQ(ws_.Stored((*items)[0].session_key)->name, "hi");
  auto blank = svc_.ImportExternalSessionsBatch(base::Background(), "proj", "scripted", {" ", ""});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "agent_session_ids are required");
  // Importing again makes a second session bound to the same external one.
  ASSERT_TRUE(svc_.ImportExternalSession(base::Background(), "proj", "scripted", "one"));
  int bound = 0;
  for (const auto& s : All()) {
    auto b = ws_.store->FindAgentBinding(base::Background(), s->key, "scripted");
    // The checks run from left to right: the call succeeded, a binding exists, and it names "one".
    // Each guards the access after it.
    bound += b && *b && (*b)->agent_session_id == "one";
  }
  EXPECT_EQ(bound, 2);
}

// Covers the passes: a child listed ahead of its parent, an entry without an id, and a parent that
// isn't there.
TEST_F(ExternalTest, SubagentsArePlacedInPasses) {
  auto sub = [](std::string id, std::string parent) {
    // Each subagent's single message carries its id, so the checks can tell sessions apart by
    // their first message, the session keys not being known in advance.
    return types::ImportedSubagentSession{.agent_session_id = id,
                                          .parent_agent_session_id = parent,
                                          .parent_tool_call_id = " call-" + id + " ",
                                          .exchanges = {{.role = "user", .content = "task " + id}}};
  };
  // "grandchild" comes first and has to wait for a second pass. The entry with the blank id must
  // leave no session behind.
  types::ImportedExternalSession main{
      .agent = "scripted",
      .agent_session_id = "main",
      .exchanges = {{.role = "user", .content = "go"}},
      .subagents = {sub("grandchild", "child"), sub("child", ""), sub(" ", "")}};
  scripted_->inner.sessions["main"] = main;
  auto out = svc_.ImportExternalSession(base::Background(), "proj", "scripted", "main");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::map<std::string, std::string> parent_of;  // name -> parent's first message
  std::map<std::string, std::string> first_message;
  // Collected in a loop of its own, since the next loop looks up parents that All() may return
  // after their children.
  for (const auto& s : All())
    first_message[s->key] = s->exchanges.empty() ? "" : s->exchanges[0].content;
  for (const auto& s : All()) {
    if (!s->parent_session_key.empty()) {
      parent_of[first_message[s->key]] = first_message[s->parent_session_key];
      // No title was given, so the fallback name is used.
      EXPECT_EQ(s->name, "Subagent");
    }
  }
  // Exactly two children, so the blank entry made none; each hangs under the right parent.
  EXPECT_EQ(parent_of, (std::map<std::string, std::string>{{"task child", "go"},
                                                           {"task grandchild", "task child"}}));

  main.agent_session_id = "orphaned";
  // Pass one places "a" and defers "b"; pass two places nothing, and that ends the loop with the
  // error.
  main.subagents = {sub("a", ""), sub("b", "nobody")};
  scripted_->inner.sessions["orphaned"] = main;
  const size_t before = All().size();
  auto orphan = svc_.ImportExternalSession(base::Background(), "proj", "scripted", "orphaned");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Message(), "imported subagent parent session not found");
  EXPECT_EQ(All().size(), before + 2);  // the main session and "a" stay
}

// Sets the stored position by hand to look at the skip alone: the session holds one exchange,
// whatever the position says.
TEST_F(ExternalTest, FullReReadSkipsWhatTheAgentSaw) {
  std::vector<types::ImportedExchange> eight;
  for (int i = 1; i <= 8; ++i) {
    eight.push_back({.role = i % 2 ? "user" : "agent",
                     .content = "m" + std::to_string(i),
                     .timestamp = base::Time::FromUnix(1'800'000'000 + i)});
  }
  // Pairs of position and expected additions out of eight: 8 - 5 = 3 and 8 - 8 = 0. A position of
  // 9 lies past the end and must give 0 rather than an unsigned wrap.
  for (auto [ctx_seq, want] : std::vector<std::pair<int64_t, int64_t>>{{5, 3}, {8, 0}, {9, 0}}) {
    const std::string key = ws_.NewSession("scripted");
    // The exchange needs a time: without one the sync returns before it asks the importer, even
    // for a full read.
    ASSERT_TRUE(ws_.store->AddExchangeForAgentAt(
        base::Background(), key, {.role = "user", .content = "x", .agent = "scripted"},
        base::Time::FromUnix(1'700'000'000)));
    ASSERT_TRUE(ws_.store->UpdateAgentState(base::Background(), key, "scripted", ctx_seq, "ext"));
    scripted_->inner.sessions["ext"] = {
        .agent = "scripted", .agent_session_id = "ext", .exchanges = eight};
    auto got = svc_.SyncExternalSessionDelta(base::Background(), "proj", key, true);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->added, want) << ctx_seq;
    // A full read must not carry a time bound, or the importer could leave out entries that the
    // skip counts on.
    EXPECT_TRUE(scripted_->inner.imports.back().after_timestamp.IsZero());
  }
  // Without a binding, or without a timed exchange, nothing is read.
  const std::string unbound = ws_.NewSession("scripted");
  const size_t asked = scripted_->inner.imports.size();
  auto none = svc_.SyncExternalSessionDelta(base::Background(), "proj", unbound, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->added, 0);
  // The importer got no further request, so the sync returned before reading and didn't merely
  // find nothing.
  EXPECT_EQ(scripted_->inner.imports.size(), asked);
}

// A delta sync while a turn of the same session runs: the sync lock does not exclude the turn,
// and both land with distinct seqs.
TEST_F(ExternalTest, SyncRacesARunningTurn) {
  const std::string key = ws_.NewSession("claude");
  ASSERT_TRUE(ws_.store->AddExchangeForAgentAt(
      base::Background(), key, {.role = "user", .content = "old", .agent = "claude"},
      base::Time::FromUnix(1'700'000'000)));
  // Binds the session to "ext"; without that the sync would return at once.
  ASSERT_TRUE(ws_.store->UpdateAgentState(base::Background(), key, "claude", 1, "ext"));
  // Replaces the file-based importer for this test: the session's agent is "claude", so the sync
  // asks for the importer of that name.
  ws_.registry->importers["claude"] = scripted_;
  // Both times lie after the stored 1'700'000'000, so they are new to a delta.
  scripted_->inner.sessions["ext"] = {
      .agent = "claude",
      .agent_session_id = "ext",
      .exchanges = {
          {.role = "user", .content = "outside", .timestamp = base::Time::FromUnix(1'700'000'100)},
          {.role = "agent", .content = "reply", .timestamp = base::Time::FromUnix(1'700'000'101)}}};
  // `started` tells the test that the turn is running, and `synced` holds the turn until the sync
  // is over. The sync thus falls inside the turn on every run, with no sleeping.
  std::promise<void> started, synced;
  ws_.book->Push([&](testing::ScriptedTurn& turn) -> base::Status {
    started.set_value();
    synced.get_future().wait();
    turn.Chunk("turn reply");
    turn.Done();
    return {};
  });
  SendMessageInput in{.root_id = "proj", .key = key, .agent = "claude", .content = "new"};
  std::thread turn([&] { EXPECT_TRUE(svc_.SendMessage(base::Background(), in)); });
  started.get_future().wait();
  auto got = svc_.SyncExternalSessionDelta(base::Background(), "proj", key, false);
  // Released and joined before the first ASSERT. A failed ASSERT returns at once, and destroying a
  // thread that is still joinable would end the whole test program.
  synced.set_value();
  turn.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->added, 2);
  session::SessionPtr s = ws_.Stored(key);
  std::set<int64_t> seqs;
  for (const auto& e : s->exchanges) seqs.insert(e.seq);
  // A set holds each seq once, so equal sizes mean that no two exchanges share one.
  EXPECT_EQ(seqs.size(), s->exchanges.size());
  // "old", the turn's "new" and "turn reply", and "outside" and "reply" from the sync.
  EXPECT_EQ(s->exchanges.size(), 5u);
}

TEST(ExternalNames, ImportedSessionName) {
  const std::string hundred(100, 'x');
  // Three cases: a title of 100 cut to 80; a blank title, where the agent's message and a blank
  // user message are passed over and 50 characters are cut to 40; and a role of " user", which
  // doesn't match, so the name falls back to the trimmed agent.
  struct Case {
    types::ImportedExternalSession s;
    std::string want;
  } cases[] = {
      {{.agent = " claude ", .title = "  " + hundred}, std::string(80, 'x')},
      {{.agent = "claude",
        .title = " ",
        .exchanges = {{.role = "agent", .content = "a"},
                      {.role = "user", .content = "  "},
                      {.role = "user", .content = std::string(50, 'y')}}},
       std::string(40, 'y')},
      {{.agent = " claude ", .exchanges = {{.role = " user", .content = "z"}}}, "Imported claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::BuildImportedSessionName(c.s), c.want);
}

}  // namespace
}  // namespace velnor::usecase
