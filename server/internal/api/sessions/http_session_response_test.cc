/*
 * Checks the JSON built for sessions: keys with their order and nulls, the pending message and aux
 * records, the choice of shell, and the names given to external sessions. Most session cases start
 * from MakeSession and then set the members they are about. The text form of the list item is
 * compared with the value form as a whole, so the expectations on the value form carry over to the
 * text. The shell cases expect /bin/sh to resolve on the machine that runs them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "lib/base/json.h"
#include "server/internal/agent/shells.h"
#include "server/internal/api/sessions/internal/session_response.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// Collects keys in the object's own order, so comparing the result with a vector checks the order
// as well as the set.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// The creation time is 2023-11-14T22:13:20Z and the update comes 100.5 seconds later. Agent, mode,
// shell, pinned and closed times stay unset, so a test that expects one of them must provide it.
session::Session MakeSession(std::string type = "chat") {
  session::Session s;
  s.key = "k1";
  s.type = std::move(type);
  s.model = "m";
  s.name = "first";
  s.history_revision = 4;
  s.created_at = base::Time::FromUnix(1'700'000'000);
  s.updated_at = base::Time::FromUnix(1'700'000'100, 500'000'000);
  return s;
}

// A session with no exchanges, records or worktree must still give all 24 keys of the full object,
// and the 19 of the list item.
TEST(SessionResponse, EveryKeyInOrderWithNulls) {
  session::Session s = MakeSession();
  json::object full = SessionResponse(&s, nullptr, {}, nullptr, {});
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"key",
                                                  "type",
                                                  "parent_session_key",
                                                  "parent_tool_call_id",
                                                  "source",
                                                  "task_id",
                                                  "agent",
                                                  "model",
                                                  "mode",
                                                  "effort",
                                                  "fast_service",
                                                  "plan_mode",
                                                  "shell",
                                                  "name",
                                                  "exchanges",
                                                  "exchange_aux",
                                                  "history_revision",
                                                  "related_files",
                                                  "related_worktree",
                                                  "context_window",
                                                  "pinned_at",
                                                  "created_at",
                                                  "updated_at",
                                                  "closed_at"}));
  // Empty collections are written as empty containers, not null, so readers can loop over them
  // without a check.
  EXPECT_EQ(base::json::Write(full["exchanges"]), "[]");
  EXPECT_EQ(base::json::Write(full["exchange_aux"]), "{}");
  EXPECT_EQ(base::json::Write(full["related_files"]), "[]");
  EXPECT_EQ(full["mode"], "");
  EXPECT_EQ(full["shell"], "");
  EXPECT_TRUE(full["pinned_at"].is_null());
  EXPECT_TRUE(full["closed_at"].is_null());
  EXPECT_TRUE(full["related_worktree"].is_null());
  // 22:13:20 plus 100 seconds is 22:15:00, and the half second appears as .5 without trailing
  // zeros.
  EXPECT_EQ(full["updated_at"], "2023-11-14T22:15:00.5Z");
  EXPECT_EQ(base::json::Write(full["context_window"]),
            "{\"totalTokens\":0,\"modelContextWindow\":0}");

  // The five keys missing against the full object are exchanges, exchange_aux, history_revision,
  // related_files and context_window.
  json::object item = SessionListResponse(&s, {});
  EXPECT_EQ(Keys(item),
            (std::vector<std::string>{
                "key", "type", "parent_session_key", "parent_tool_call_id", "source", "task_id",
                "agent", "model", "mode", "effort", "fast_service", "plan_mode", "shell", "name",
                "related_worktree", "pinned_at", "created_at", "updated_at", "closed_at"}));
  // A null session gives an object with no keys at all, rather than one filled with nulls.
  EXPECT_TRUE(SessionResponse(nullptr, nullptr, {}, nullptr, {}).empty());
  EXPECT_TRUE(SessionListResponse(nullptr, {}).empty());
}

// Covers the parts of the full object that come from beside the session: the running message, the
// aux records and the context window.
TEST(SessionResponse, PendingMessageAuxRecordsAndWindow) {
  session::Session s = MakeSession();
  s.exchanges.push_back({.seq = 1, .role = "user", .content = "hi"});
  s.exchanges.push_back(
      {.seq = 2, .role = "agent", .agent = "codex", .mode = " plan ", .content = "hello"});
  s.pinned_at = base::Time::FromUnix(1'700'000'050);
  // The seq of 7 is there to show that the reply replaces it with 0 whatever the caller passed.
  session::Exchange pending{.seq = 7, .role = "user", .agent = "codex", .content = "next"};
  // One entry for each case of the filter: a record under seq 0 is dropped, the one under 2 is
  // kept, and 3 is dropped because its list is empty.
  session::AuxBySeq aux{{0, {{.seq = 0, .line = 1, .thought = "lost"}}},
                        {2, {{.seq = 2, .line = 3, .thought = "t"}}},
                        {3, {}}};
  json::object full =
      SessionResponse(&s, &pending, {.total_tokens = 10, .model_context_window = 200}, &aux, {});
  const json::array& ex = full["exchanges"].as_array();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[2].as_object().at("seq"), 0);
  EXPECT_EQ(ex[2].as_object().at("role"), "user");
  EXPECT_EQ(ex[2].as_object().at("content"), "next");
  EXPECT_EQ(s.exchanges.size(), 2u);  // the record is not touched
  EXPECT_EQ(Keys(full["exchange_aux"].as_object()), std::vector<std::string>{"2"});
  // The session stores neither agent nor mode. Both are inferred from its second exchange, and "
  // plan " comes out trimmed.
  EXPECT_EQ(full["agent"], "codex");
  EXPECT_EQ(full["mode"], "plan");
  // 50 seconds after 22:13:20.
  EXPECT_EQ(full["pinned_at"], "2023-11-14T22:14:10Z");
  EXPECT_EQ(base::json::Write(full["context_window"]),
            "{\"totalTokens\":10,\"modelContextWindow\":200}");
}

// Walks down the order of choice: type first, then the stored shell, then the configured ones,
// then the fallbacks.
TEST(SessionResponse, ShellOfCommandSessions) {
  session::Session chat = MakeSession();
  // Set so that the empty result below comes from the type and not from a missing shell.
  chat.shell = "/bin/sh";
  EXPECT_EQ(SessionListResponse(&chat, {})["shell"], "");
  session::Session upper = MakeSession("Command");
  EXPECT_EQ(CommandShellForSession(upper, {}), "");

  session::Session cmd = MakeSession("command");
  cmd.shell = " zsh ";
  EXPECT_EQ(CommandShellForSession(cmd, {}), "zsh");
  cmd.shell = "";
  // The first command does not resolve, so the choice has to move on to the second instead of
  // giving up or returning the first.
  std::vector<agent::Shell> shells{{.command = "/no/such/shell"}, {.command = "/bin/sh"}};
  EXPECT_EQ(CommandShellForSession(cmd, shells), "/bin/sh");
  // Where either PowerShell name resolves, it would be returned before cmd.exe, so the last resort
  // can be checked only on machines without them.
  if (!agent::ResolveShellCommand("pwsh").second &&
      !agent::ResolveShellCommand("powershell.exe").second) {
    EXPECT_EQ(CommandShellForSession(cmd, {}), "cmd.exe");
  }
  // The full object prefers what the records name; without them the stored or resolved shell.
  session::AuxBySeq none;
  // Empty records name no shell and the stored one is empty by now, so the result comes from the
  // configured list.
  EXPECT_EQ(CommandShellForResponse(cmd, &none, shells), "/bin/sh");
}

// The list item written as text is byte for byte the item built as a value and written by the
// replies' writer, for records with every optional field set and unset, and texts that need
// escaping (HTML, controls, line separators) or are not valid UTF-8.
TEST(SessionListItemText, EqualsTheWrittenValue) {
  // The command case without a stored shell has to pass over the first entry to reach /bin/sh, in
  // both forms.
  const std::vector<agent::Shell> shells{{.command = "/no/such/shell"}, {.command = "/bin/sh"}};
  std::vector<std::pair<std::string, session::Session>> cases;
  cases.emplace_back("plain", MakeSession());
  session::Session all = MakeSession();
  all.key = "k<2>&";
  all.parent_session_key = "parent";
  all.parent_tool_call_id = "call-1";
  all.source = "task";
  all.task_id = "t1";
  all.model = "opus \"4\"";
  all.plan_mode = true;
  all.name = "Fix <b>\t\x01 \xe2\x80\xa8 caf\xc3\xa9 \xff\xfe end";
  // The context positions name one agent and the last exchange another. The test does not say
  // which wins, only that both forms pick the same.
  all.agent_ctx_seq = {{"claude", 3}};
  all.exchanges.push_back({.seq = 1, .role = "user", .content = "hi"});
  all.exchanges.push_back({.seq = 2,
                           .role = "agent",
                           .agent = "codex",
                           .mode = " plan ",
                           .effort = "high",
                           .fast_service = "on",
                           .content = "hello"});
  all.related_worktree =
      session::RelatedWorktree{.root_id = "proj",
                               .path = "/w/<wt>&",
                               .branch = "fix",
                               .head = "abc",
                               .updated_at = base::Time::FromUnix(1'700'000'001)};
  all.pinned_at = base::Time::FromUnix(1'700'000'050, 120'000'000);
  all.closed_at = base::Time::FromUnix(1'700'000'060);
  cases.emplace_back("every field", all);
  // With no exchanges, the context positions are the one member set here that names an agent.
  session::Session agent_only = MakeSession();
  agent_only.agent_ctx_seq = {{"gemini", 0}};
  cases.emplace_back("agent from the context positions", agent_only);
  session::Session stored_shell = MakeSession("command");
  stored_shell.shell = " zsh ";
  cases.emplace_back("command with its shell", stored_shell);
  cases.emplace_back("command with a configured shell", MakeSession("command"));
  // Built without MakeSession, so key, model and name are empty and the times keep their default
  // values. Those times must still come out alike in both forms.
  session::Session zero_times;
  zero_times.type = "chat";
  cases.emplace_back("zero times and empty texts", zero_times);

  const std::string root = "proj <1>";
  for (const auto& [name, s] : cases) {
    // Each case runs without and with a root. The cast is needed because a bare nullptr and a
    // string pointer have different types, and the loop's list must deduce a single one.
    for (const std::string* root_id : {static_cast<const std::string*>(nullptr), &root}) {
      json::object want = SessionListResponse(&s, shells);
      // SessionListResponse knows no root_id, so it is added here; being inserted last, it lands
      // where the text form writes it.
      if (root_id != nullptr) want["root_id"] = *root_id;
      // Starting with a bracket shows that the item is appended and leaves earlier text alone.
      std::string got = "[";
      AppendSessionListItem(&got, s, shells, root_id);
      EXPECT_EQ(got, "[" + base::json::Write(want, {.escape_html = true}))
          << name << (root_id != nullptr ? " with root" : "");
    }
  }
  std::vector<session::SessionPtr> list;
  json::array want;
  for (const auto& [name, s] : cases) {
    list.push_back(std::make_shared<const session::Session>(s));
    want.push_back(SessionListResponse(&s, shells));
  }
  std::string got;
  // No root is passed, so the items carry no root_id key and match the plain value form. More than
  // one item also checks the commas between them.
  AppendSessionListItems(&got, list, shells);
  EXPECT_EQ(got, base::json::Write(want, {.escape_html = true}));
  got.clear();
  AppendSessionListItems(&got, {}, shells);
  EXPECT_EQ(got, "[]");
}

// The first title is only spaces, so it is written as an empty title while the name moves on to
// "fix it". The working directory is set too, but the exact text expected below has no key for it.
TEST(ExternalSessionListResponse, NameFallsBackToTheFirstTextThenTheId) {
  agent::types::ExternalSessionSummary s{.agent = "claude",
                                         .agent_session_id = "abc",
                                         .cwd = "/w",
                                         .title = "  ",
                                         .first_user_text = "  fix it  ",
                                         .updated_at = base::Time::FromUnix(1'700'000'000)};
  EXPECT_EQ(base::json::Write(ExternalSessionListResponse(s)),
            "{\"key\":\"abc\",\"agent_session_id\":\"abc\",\"type\":\"chat\",\"agent\":\"claude\","
            "\"model\":\"\",\"name\":\"fix it\",\"title\":\"\",\"created_at\":\"2023-11-14T22:13:"
            "20Z\",\"updated_at\":\"2023-11-14T22:13:20Z\",\"closed_at\":null}");
  // With title and first text both empty, the id is the last fallback.
  s.first_user_text = "";
  EXPECT_EQ(ExternalSessionListResponse(s)["name"], "abc");
  // A real title wins over the other two and is trimmed in both keys.
  s.title = " T ";
  EXPECT_EQ(ExternalSessionListResponse(s)["title"], "T");
  EXPECT_EQ(ExternalSessionListResponse(s)["name"], "T");
}

}  // namespace
}  // namespace velnor::api
