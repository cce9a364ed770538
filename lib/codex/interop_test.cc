// The library against the real Codex program (the pinned npm package under testing/peers/codex)
// with a temporary CODEX_HOME whose provider points at a fake Responses API on 127.0.0.1:
// initialize, a new thread, a streamed turn with deltas and usage, a command approval round
// trip, and an interrupt. The program's own protocol schema checks the names this library sends.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/codex/codex.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/testing/testing.h"
#include "lib/platform/process.h"
#include "testing/testutil/child.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/peer.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;
using testing::AgentText;
using testing::Drain;
using testing::NextOfType;
using testing::SourceDir;

// Drives the installed Codex program in two tests. The first sends four turns over a single client
// and thread, in an order that matters: the first turn makes the thread, the second needs an
// approval, the third is cancelled while it runs, and the fourth shows that the connection
// outlived the cancellation. The second test has the program write out its protocol schemas, then
// compares the method and parameter names used by the library with them, through small helpers
// that turn JSON into sets of names. Both work below temporary directories that also serve as the
// program's home, and both begin by checking that the program is there.
std::string CodexBinary() { return SourceDir() + "/testing/peers/codex/node_modules/.bin/codex"; }

bool PeerInstalled() { return base::Stat(CodexBinary()).has_value(); }

TEST(CodexInterop, TurnWithDeltasApprovalAndInterruptAgainstTheRealProgram) {
  VELNOR_REQUIRE_PEER(PeerInstalled(),
                      "the Codex peer is not installed (scripts/bootstrap --tests)");
  auto tmp = base::TempDir::Create("velnor-codex-interop-");
  ASSERT_TRUE(tmp);
  const std::string home = tmp->path() + "/codex-home";
  const std::string work = tmp->path() + "/work";
  ASSERT_TRUE(base::MkdirAll(home));
  ASSERT_TRUE(base::MkdirAll(work));

  // Declared before the client, so it is destroyed after it: the program's provider points at this
  // fake for as long as the client lives.
  testing::FakeResponsesAPI fake(home, tmp->path() + "/responses.jsonl");
  ASSERT_TRUE(fake.ok());

  // The child's environment starts as a copy of this process's, after which the two home variables
  // are replaced. The split is at the first equals sign, so "A=b=c" gives the name "A" and the
  // value "b=c"; an entry without one is passed over.
  std::map<std::string, std::string> env;
  for (const std::string& e : platform::Environ()) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  env["CODEX_HOME"] = home;
  env["HOME"] = tmp->path();
  // The log and its mutex are captured by reference in the verbose writer, so they must stay
  // declared ahead of the client that calls it.
  std::vector<std::string> log;
  std::mutex log_mu;
  types::CodexOptions o;
  o.app_server_path_override = CodexBinary();
  o.env = env;
  o.verbose = true;
  // The library may call this from its own threads while the test reads the log, so both sides
  // take the mutex.
  o.verbose_writer = [&](std::string_view l) {
    std::lock_guard lock(log_mu);
    log.emplace_back(l);
  };
  Codex codex(o);

  std::vector<types::ApprovalRequest> approvals;
  types::ThreadOptions topts;
  topts.model = "fake-model";
  topts.working_directory = work;
  topts.sandbox_mode = "workspace-write";
  // Under this policy the program asks before it runs the touch command of the second turn; the
  // count of exactly one approval below depends on it.
  topts.approval_policy = "untrusted";
  topts.approval_handler = [&](const types::ApprovalRequest& r) -> base::Result<std::string> {
    approvals.push_back(r);
    return std::string("approved");
  };
  Thread thread = codex.StartThread(topts);

  // A streamed turn: deltas arrive as item updates carrying the text so far.
  auto s = thread.RunStreamed(RunInput(std::string("say hello")));
  ASSERT_TRUE(s) << s.error().Message();
  auto evs = Drain(*s);
  ASSERT_FALSE(evs.empty());
  // The first turn on a new thread also creates that thread, so its announcement comes ahead of
  // the turn's own events.
  EXPECT_EQ(evs.front()->GetType(), "thread.started");
  // A fatal check, because the last event is cast to the completion type below and used without a
  // null test.
  ASSERT_EQ(evs.back()->GetType(), "turn.completed") << AgentText(evs);
  std::vector<std::string> partial;
  for (const auto& e : evs) {
    // Updates of other kinds of item fail one of the two casts and are left out, so the list holds
    // agent text alone.
    if (auto* u = dynamic_cast<types::ItemUpdatedEvent*>(e.get())) {
      if (auto* a = dynamic_cast<types::AgentMessageItem*>(u->item.get()))
        partial.push_back(a->text);
    }
  }
  // Each update repeats the text before it and adds the new piece: "Hello", then " from" makes
  // "Hello from", then " the fake" makes the whole. Joining the updates would therefore double the
  // text.
  EXPECT_EQ(partial, (std::vector<std::string>{"Hello", "Hello from", "Hello from the fake"}));
  EXPECT_EQ(AgentText(evs), "Hello from the fake");
  auto* done = dynamic_cast<types::TurnCompletedEvent*>(evs.back().get());
  // Exact counts can be expected because the answers come from the fake provider and not from a
  // real model.
  EXPECT_EQ(done->usage.input_tokens, 12);
  EXPECT_EQ(done->usage.cached_input_tokens, 2);
  EXPECT_EQ(done->usage.output_tokens, 5);
  ASSERT_TRUE(thread.ID().has_value());
  EXPECT_FALSE(thread.ID()->empty());
  EXPECT_GT(codex.ProcessID(), 0);

  // An approval round trip: the command runs only after the handler's answer.
  auto s2 = thread.RunStreamed(RunInput(std::string("please run the command touch approved.txt")));
  ASSERT_TRUE(s2);
  auto evs2 = Drain(*s2);
  ASSERT_FALSE(evs2.empty());
  EXPECT_EQ(evs2.back()->GetType(), "turn.completed");
  // The list is read only after the turn's stream has been drained.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].item_type, "commandExecution");
  EXPECT_FALSE(approvals[0].item_id.empty());
  // The command names a relative path, so finding the file here shows both that it ran and that it
  // ran in the thread's working directory.
  EXPECT_TRUE(*base::Exists(work + "/approved.txt"));
  EXPECT_EQ(AgentText(evs2), "command finished");
  bool command_item = false;
  for (const auto& e : evs2) {
    if (auto* c = dynamic_cast<types::ItemCompletedEvent*>(e.get())) {
      command_item = command_item || dynamic_cast<types::CommandExecutionItem*>(c->item.get());
    }
  }
  EXPECT_TRUE(command_item);

  // An interrupt: the caller cancels, the turn ends with the program's completion and the
  // stream with the cancellation.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context belongs to this turn alone; cancelling it leaves the thread and the client usable
  // for the next one.
  auto s3 = thread.RunStreamed(RunInput(std::string("please hang")), {.turn_context = ctx});
  ASSERT_TRUE(s3);
  // Waits until the turn is running before cancelling, since without a started turn there would be
  // nothing to interrupt.
  ASSERT_NE(NextOfType(*s3, "turn.started"), nullptr);
  cancel();
  Drain(*s3);
  // The stream ends with the cancellation at once; the interrupt goes out from the turn's own
  // thread, which may send it a moment later.
  std::string seen;
  // The verbose log is where the test can see the interrupt, so it is polled. Each try takes the
  // lock afresh, letting the writer append between tries, and clears the collected text, so a
  // failure prints just the last snapshot.
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(log_mu);
    seen.clear();
    for (const auto& l : log) {
      if (l.starts_with("app server: interrupting turn")) return true;
      seen += l + "\n";
    }
    return false;
  })) << seen;
  // The connection is still good afterwards.
  auto s4 = thread.RunStreamed(RunInput(std::string("again")));
  ASSERT_TRUE(s4);
  EXPECT_EQ(Drain(*s4).back()->GetType(), "turn.completed");
  // Closes while the fake, the log and the handler's captures are all still in scope, and checks
  // the result.
  EXPECT_TRUE(codex.Close());
}

// Collects the method names of a schema whose top level is a union, under "oneOf" or else "anyOf",
// with one variant per message. An unreadable file records a failure and gives an empty set. A
// variant without a "method" property makes at() throw, so a changed layout cannot pass for a
// short list.
std::set<std::string> MethodsOf(const std::string& file) {
  std::set<std::string> out;
  auto data = base::ReadFile(file);
  EXPECT_TRUE(data) << file;
  if (!data) return out;
  auto v = base::json::Parse(*data);
  EXPECT_TRUE(v);
  const bj::object& root = v->as_object();
  const bj::array& variants =
      root.contains("oneOf") ? root.at("oneOf").as_array() : root.at("anyOf").as_array();
  for (const bj::value& var : variants) {
    const bj::object& m = var.at("properties").at("method").as_object();
    // A fixed name may be written as a list, {"enum": ["turn/start"]}, or as a single value,
    // {"const": "turn/start"}; both add "turn/start".
    if (m.contains("enum")) {
      for (const bj::value& e : m.at("enum").as_array()) out.insert(std::string(e.as_string()));
    }
    if (m.contains("const")) out.insert(std::string(m.at("const").as_string()));
  }
  return out;
}

// The member names of one schema definition. An unknown definition gives an empty set, so a
// comparison against it reports every name as lacking instead of passing.
std::set<std::string> Properties(const bj::object& defs, std::string_view name) {
  std::set<std::string> out;
  if (!defs.contains(name)) return out;
  for (const auto& kv : defs.at(name).at("properties").as_object())
    out.insert(std::string(kv.key()));
  return out;
}

// Top-level keys only; the names inside nested objects are not compared.
std::set<std::string> Keys(const bj::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.insert(std::string(kv.key()));
  return out;
}

// The names in a that b lacks: {"x", "y"} minus {"y", "z"} gives {"x"}. Names found only in b are
// ignored, so the program may offer more than the library uses.
std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& x : a) {
    if (!b.contains(x)) out.insert(x);
  }
  return out;
}

// Compares names without starting a turn, so it needs no fake provider. The expected remainders
// are exact sets: a name that newly goes missing fails, and so does a listed one that the program
// begins to offer.
TEST(CodexInterop, NamesSentAreThoseOfTheProgramsSchema) {
  VELNOR_REQUIRE_PEER(PeerInstalled(),
                      "the Codex peer is not installed (scripts/bootstrap --tests)");
  auto tmp = base::TempDir::Create("velnor-codex-schema-");
  ASSERT_TRUE(tmp);
  platform::ProcessOptions opts;
  opts.argv = {CodexBinary(), "app-server", "generate-json-schema", "--out", tmp->path() + "/s"};
  // Both variables point into the temporary directory, which keeps the user's own settings out of
  // the run.
  opts.env_overrides = {"CODEX_HOME=" + tmp->path(), "HOME=" + tmp->path()};
  opts.stderr_io = platform::Stdio::File(tmp->path() + "/stderr.log");
  auto p = platform::Process::Start(std::move(opts));
  ASSERT_TRUE(p) << p.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto st = (*p)->Wait(ctx);
  // The schema files are read next, so the program must have ended, and ended well, before the
  // test goes on.
  ASSERT_TRUE(st && st->Success());
  const std::string dir = tmp->path() + "/s";

  // Every request and notification this library sends, and every server message it reads.
  const std::set<std::string> sent = {"initialize",           "thread/start",
                                      "thread/resume",        "thread/fork",
                                      "thread/read",          "thread/rollback",
                                      "thread/unsubscribe",   "thread/settings/update",
                                      "thread/compact/start", "thread/shellCommand",
                                      "thread/goal/set",      "thread/goal/get",
                                      "thread/goal/clear",    "turn/start",
                                      "turn/interrupt",       "review/start",
                                      "model/list",           "config/read",
                                      "account/read",         "account/rateLimits/read",
                                      "account/login/start",  "approval/submit"};
  // These sets are written out by hand, not taken from the library, so a newly handled message has
  // to be added here to be checked.
  const std::set<std::string> read_notifications = {"turn/started",
                                                    "turn/completed",
                                                    "turn/failed",
                                                    "item/started",
                                                    "item/completed",
                                                    "item/agentMessage/delta",
                                                    "item/reasoning/summaryTextDelta",
                                                    "item/commandExecution/outputDelta",
                                                    "item/fileChange/outputDelta",
                                                    "thread/tokenUsage/updated",
                                                    "thread/closed",
                                                    "thread/goal/updated",
                                                    "thread/goal/cleared",
                                                    "thread/settings/updated",
                                                    "error",
                                                    "account/updated",
                                                    "account/login/completed",
                                                    "item/commandExecution/approvalRequested",
                                                    "item/fileChange/approvalRequested"};
  // Requests wait for an answer, unlike the announcements above, and the names are easily
  // confused: "requestApproval" asks, "approvalRequested" announces.
  const std::set<std::string> read_requests = {"item/commandExecution/requestApproval",
                                               "item/fileChange/requestApproval",
                                               "item/tool/requestUserInput"};
  // What the pinned program does not offer (kept for servers that do); a change here means
  // the program's protocol moved and this library should follow.
  EXPECT_EQ(
      Minus(sent, MethodsOf(dir + "/ClientRequest.json")),
      (std::set<std::string>{"approval/submit", "thread/rollback", "thread/settings/update"}));
  // Full equality, not a difference, so an additional client notification in the program's schema
  // fails here too.
  EXPECT_EQ(MethodsOf(dir + "/ClientNotification.json"), std::set<std::string>{"initialized"});
  EXPECT_EQ(Minus(read_notifications, MethodsOf(dir + "/ServerNotification.json")),
            (std::set<std::string>{"item/commandExecution/approvalRequested",
                                   "item/fileChange/approvalRequested", "turn/failed"}));
  EXPECT_TRUE(Minus(read_requests, MethodsOf(dir + "/ServerRequest.json")).empty());

  // Field names of the parameters the library builds, with every option set.
  auto schema = base::ReadFile(dir + "/codex_app_server_protocol.v2.schemas.json");
  ASSERT_TRUE(schema);
  auto root = base::json::Parse(*schema);
  ASSERT_TRUE(root);
  const bj::object& defs = root->at("definitions").as_object();
  // The arguments carry the output schema as a path, so the file is written before the parameters
  // are built.
  auto out_schema = base::TempDir::Create("velnor-codex-schema-file-");
  ASSERT_TRUE(base::WriteFile(out_schema->path() + "/s.json", "{}"));
  // Empty members are left out of the parameters, and a name left out is never compared. An option
  // added to the library needs a value here as well.
  CodexExecArgs a;
  a.input = "x";
  a.model = "m";
  a.fast_service = "on";
  a.model_reasoning_effort = "high";
  a.working_directory = "/w";
  a.sandbox_mode = "workspace-write";
  a.approval_policy = "untrusted";
  a.developer_instructions = "d";
  a.collaboration_mode = types::NewCollaborationMode("plan");
  a.output_schema_file = out_schema->path() + "/s.json";
  auto turn = BuildTurnParams("t", a);
  ASSERT_TRUE(turn);
  // Whatever the builder wrote must be in the schema, save these two names, which the program's
  // definition lacks.
  EXPECT_EQ(Minus(Keys(*turn), Properties(defs, "TurnStartParams")),
            (std::set<std::string>{"collaborationMode", "stream"}));
  bj::object thread;
  AppendThreadContextParams(thread, "p", a);
  EXPECT_EQ(Minus(Keys(thread), Properties(defs, "ThreadStartParams")),
            std::set<std::string>{"collaborationMode"});
  // Resuming takes the same context plus the thread's id, so the object from the start check is
  // reused with that one key added.
  thread["threadId"] = "t";
  EXPECT_EQ(Minus(Keys(thread), Properties(defs, "ThreadResumeParams")),
            std::set<std::string>{"collaborationMode"});
  // A fork is built from thread options instead of run arguments. No collaboration mode is set,
  // and the remainder is expected to be empty.
  types::ThreadOptions fo;
  fo.model = "m";
  fo.model_provider = "p";
  fo.working_directory = "/w";
  fo.developer_instructions = "d";
  fo.approval_policy = "never";
  fo.sandbox_mode = "read-only";
  fo.fast_service = "on";
  fo.model_reasoning_effort = "high";
  EXPECT_TRUE(Minus(Keys(BuildThreadForkParams("s", "l", fo)), Properties(defs, "ThreadForkParams"))
                  .empty());
  // The keys here and in the next two checks are literals, so they must be kept in step with the
  // code that writes or reads them.
  EXPECT_TRUE(
      Minus({"threadId", "target", "delivery"}, Properties(defs, "ReviewStartParams")).empty());
  EXPECT_TRUE(Minus({"threadId", "objective", "status", "tokenBudget"},
                    Properties(defs, "ThreadGoalSetParams"))
                  .empty());
  EXPECT_TRUE(
      Minus({"threadId", "threadSettings"}, Properties(defs, "ThreadSettingsUpdatedNotification"))
          .empty());
  // The spellings of the policies the library passes through unchanged.
  const std::string policies = base::json::Write(defs.at("AskForApproval"));
  for (const char* p : {"untrusted", "on-request", "never"}) {
    // The search includes the quotes, so "never" has to appear as a whole JSON string and not as
    // part of a longer word.
    EXPECT_NE(policies.find(std::string("\"") + p + "\""), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace velnor::codex
