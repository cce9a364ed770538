/*
 * Checks the helpers that shape a turn's reply and records, then the handler that ties them
 * together. Most tests call plain functions with literal values; the handler test feeds a short
 * event sequence and inspects the turn state and the forwarded events. The reply test runs two
 * implementations side by side and expects them to agree after every chunk. The last test covers
 * how errors are sorted into cancellations and refusals, and the wait before a retry.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "server/internal/usecase/internal/internal.h"

namespace velnor::usecase {
namespace {

using namespace internal;
namespace types = agent::types;

TEST(TurnEventsTest, ReplyChunksStartAParagraphAfterActivity) {
  // The inner call has an empty last type, so "A" is taken as it is; the tool call before "B" then
  // brings the blank line.
  EXPECT_EQ(AppendResponseChunk(AppendResponseChunk("", "", "A"), "tool_call", "B"), "A\n\nB");
  EXPECT_EQ(AppendResponseChunk("A\n", "tool_call", "B"), "A\nB");
  EXPECT_EQ(AppendResponseChunk("A", "message_chunk", "B"), "AB");
  EXPECT_EQ(AppendResponseChunk("", "tool_call", "B"), "B");
  EXPECT_EQ(CurrentAssistantLine(""), 0);
  EXPECT_EQ(CurrentAssistantLine("a\n\n"), 1);
  EXPECT_EQ(CurrentAssistantLine("a\n\nb"), 3);
}

// A reply reads as the one string AppendResponseChunk makes of the same chunks, line by line as
// it grows, whether it stays in memory or goes to its file (taken as that file then).
TEST(TurnEventsTest, ReplyPiecesReadAsTheWholeText) {
  // Three bytes under the memory bound, so the ten bytes that follow end 7 past it and the move to
  // a file happens in the middle of the sequence.
  const std::string big(base::SpillText::kDefaultMemoryBytes - 3, 'x');
  struct Step {
    std::string type, chunk;
  };
  const std::vector<std::vector<Step>> cases = {
      {},
      {{"", "A"}, {"tool_call", "B"}, {"message_chunk", "C\n\n"}, {"plan_update", "D"}},
      {{"", "\n\n"}, {"tool_call", "a"}},
      {{"", big},
       {"message_chunk", "0123456789"},
       {"tool_call", "\nline\n"},
       {"", big + big},
       {"thought_chunk", "tail"},
       {"message_chunk", "\n\n\n"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ReplyPieces pieces;
    std::string want;
    for (const Step& step : cases[i]) {
      pieces.Append(step.type, step.chunk);
      want = AppendResponseChunk(std::move(want), step.type, step.chunk);
      // Compared after each chunk, not just at the end, because records take their line while the
      // reply is still growing.
      EXPECT_EQ(pieces.CurrentLine(), CurrentAssistantLine(want)) << "case " << i;
      EXPECT_EQ(pieces.size(), want.size());
    }
    EXPECT_EQ(pieces.empty(), want.empty());
    ReplyPieces::Taken taken = pieces.Take();
    const bool long_reply = want.size() >= base::SpillText::kDefaultMemoryBytes;
    ASSERT_EQ(taken.long_text != nullptr, long_reply) << "case " << i;
    if (long_reply) {
      EXPECT_EQ(taken.text, "");
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole long text.
      EXPECT_TRUE(taken.long_text->ReadAll().value_or("?") == want) << "case " << i;
    } else {
      EXPECT_TRUE(taken.text == want) << "case " << i;
    }
    EXPECT_TRUE(pieces.empty());
    // The first Take must leave nothing behind for a second one.
    EXPECT_EQ(pieces.Take().text, "");
  }
}

session::ExchangeAux call(std::string id, std::string status, std::string kind = "read") {
  return {.seq = 2,
          .tool_call = types::ToolCall{
              .call_id = std::move(id), .status = std::move(status), .kind = std::move(kind)}};
}

TEST(TurnEventsTest, DedupeKeepsNewestPlaceMergedAndOneTodoList) {
  std::vector<session::ExchangeAux> in = {
      call("c1", "running"),
      call("t1", "running", "todo"),
      {.seq = 2,
       .todo = types::TodoUpdate{.items = std::vector<types::TodoItem>{{.content = "a"}}}},
      {.seq = 2, .plan = types::PlanUpdate{.id = "p", .content = "v1"}},
      call("c1", "complete"),
      {.seq = 2, .plan = types::PlanUpdate{.id = "p", .content = "v2"}},
      {.seq = 2, .plan = types::PlanUpdate{.content = "no id"}},
      {.seq = 2,
       .todo = types::TodoUpdate{.items = std::vector<types::TodoItem>{{.content = "b"}}}},
      call("t1", "complete", "todo"),
  };
  // Only the older record has a title, so finding it in the result proves a merge and not a mere
  // replacement.
  in[0].tool_call->title = "Read";
  auto out = DedupeExchangeAuxBuffer(in);
  // c1 once, at its newest place, merged; the newest plan "p"; the plan without id; one todo.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].tool_call->call_id, "c1");
  EXPECT_EQ(out[0].tool_call->status, "complete");
  EXPECT_EQ(out[0].tool_call->title, "Read");
  EXPECT_EQ(out[1].plan->content, "v2");
  EXPECT_EQ(out[2].plan->content, "no id");
  EXPECT_EQ(out[3].tool_call->call_id, "t1");
  EXPECT_TRUE(DedupeExchangeAuxBuffer({}).empty());
}

TEST(TurnEventsTest, MergeKeepsTaskCreate) {
  // The newer title is a single space, which must count as not sent.
  types::ToolCall older{.call_id = "c", .title = "T"}, newer{.title = " "};
  older.meta.SetString("taskTool", "TaskCreate");
  older.meta.SetString("a", "1");
  newer.meta.SetString("taskTool", "TaskUpdate");
  newer.meta.SetString("a", "2");
  auto m = MergeBufferedToolCall(older, newer);
  EXPECT_EQ(m.title, "T");
  EXPECT_EQ(m.meta.GetString("taskTool"), "TaskCreate");
  EXPECT_EQ(m.meta.GetString("a"), "2");
}

TEST(TurnEventsTest, PathsBecomeRootRelative) {
  fs::RootInfo root = fs::NewRootInfo("proj", "proj", "/w/proj");
  // The diff names hold an absolute path after the a/ or b/ prefix. The /dev/null side and the
  // context line must come out unchanged.
  types::ToolCall c{.kind = "edit",
                    .content = {{.type = "text",
                                 .text = "diff --git a//w/proj/x.go b//w/proj/x.go\n--- "
                                         "a//w/proj/x.go\n+++ /dev/null\n context"},
                                {.type = "diff", .path = "/w/proj/y.go"}},
                    .locations = {{.path = "/w/proj/src/a.go"}, {.path = "/elsewhere/b"}}};
  c.meta.SetString("filePath", "/w/proj/z.go");
  auto ev = NormalizeAgentUpdatePaths(&root, types::Event{.type = "tool_call", .data = c});
  const auto& n = std::get<types::ToolCall>(ev.data);
  EXPECT_EQ(n.locations[0].path, "src/a.go");
  // Lies outside the root, so the absolute path stays.
  EXPECT_EQ(n.locations[1].path, "/elsewhere/b");
  EXPECT_EQ(n.content[0].text, "diff --git a/x.go b/x.go\n--- a/x.go\n+++ /dev/null\n context");
  EXPECT_EQ(n.content[1].path, "y.go");
  EXPECT_EQ(n.meta.GetString("filePath"), "z.go");

  // These four checks take one branch each: runtime directory equal to the root, a different
  // runtime directory, a task worktree path, and an absolute path that is only cleaned.
  EXPECT_EQ(RelatedFileRecordPath("/w/proj", "/w/proj", "src/a.go"), "src/a.go");
  EXPECT_EQ(RelatedFileRecordPath("/w/proj", "/w/wt", "src/a.go"), "/w/wt/src/a.go");
  EXPECT_EQ(RelatedFileRecordPath("/w/proj", "/w/wt", ".worktree/task-1/a"),
            "/w/proj/.worktree/task-1/a");
  EXPECT_EQ(RelatedFileRecordPath("/w/proj", "/w/wt", "/abs//p"), "/abs/p");
}

TEST(TurnEventsTest, HandlerBuffersThoughtsAndSkipsTaskProgress) {
  TurnState state;
  state.agent_seq = 4;
  std::vector<types::Event> forwarded;
  // Root, router, watcher and manager are left unset, so this also runs the handler's paths
  // without them.
  TurnEventHandler h(
      {.session_key = "k", .on_update = [&](const types::Event& e) { forwarded.push_back(e); }},
      &state);
  h.Handle({.type = "thought_chunk", .data = types::ThoughtChunk{.content = "a"}});
  h.Handle({.type = "tool_call", .data = types::ToolCall{.call_id = "x", .kind = "read"}});
  // Follows a tool call, so it starts a second run with a new id.
  h.Handle({.type = "thought_chunk", .data = types::ThoughtChunk{.content = "b"}});
  types::ToolCall progress{.call_id = "t", .raw_type = "claude_task"};
  progress.meta.SetString("subtype", "task_progress");
  // The update itself is not kept, yet it ends the thought run; that is how "b" reaches the
  // buffer.
  h.Handle({.type = "tool_update", .data = progress});
  // Neither buffered nor remembered: it is the fifth forwarded event, while last_event_type stays
  // at the update before it.
  h.Handle({.type = "login_notice", .data = types::LoginNotice{.status = "running"}});
  ASSERT_EQ(forwarded.size(), 5u);
  ASSERT_EQ(state.buffered.size(), 3u);  // thought a, call x, thought b; progress not kept
  EXPECT_EQ(state.buffered[0].thought, "a");
  EXPECT_EQ(state.buffered[2].thought, "b");
  EXPECT_NE(state.buffered[0].thought_id, state.buffered[2].thought_id);
  // Forwarded event 2 is the chunk "b", which must carry the same id as its stored record.
  EXPECT_EQ(std::get<types::ThoughtChunk>(forwarded[2].data).id, state.buffered[2].thought_id);
  for (const auto& r : state.buffered) EXPECT_EQ(r.seq, 4);
  EXPECT_EQ(state.last_event_type, "tool_update");
}

TEST(TurnEventsTest, MetaHelpers) {
  base::json::Value meta;
  meta.Set("ids", boost::json::array{"a", " b "});
  // The number switches the whole list to trimming, so " a " becomes "a" and the blank entry goes.
  meta.Set("mixed", boost::json::array{" a ", 1, " "});
  EXPECT_EQ(StringSliceMeta(meta, "ids"), (std::vector<std::string>{"a", " b "}));
  EXPECT_EQ(StringSliceMeta(meta, "mixed"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(StringSliceMeta(meta, "none").empty());
  EXPECT_EQ(FirstNonEmptyString({" ", " x "}), "x");
  // The é takes two bytes in UTF-8, so a cut by bytes would give a different text.
  EXPECT_EQ(TruncateRunes(" héllo ", 2), "hé...");
  EXPECT_EQ(TruncateRunes("hi", 0), "hi");
}

// A cancellation is recognised directly, through a wrapping error, and by its wording in mixed
// case; a passed deadline and an empty error are none. Limit and refusal texts must rule out a
// retry, while a reset connection must not.
TEST(TurnRecoveryTest, ClassifiesCancellationsAndRefusals) {
  EXPECT_TRUE(IsCanceledTurnError(base::kCanceled));
  EXPECT_TRUE(IsCanceledTurnError(base::Errorf("send: %w", base::kCanceled)));
  EXPECT_TRUE(IsCanceledTurnError(base::NewError("Request Cancelled by user")));
  EXPECT_FALSE(IsCanceledTurnError(base::kDeadlineExceeded));
  EXPECT_FALSE(IsCanceledTurnError(base::Error()));
  for (const char* t : {"HTTP 429", "Rate limit reached", "usageLimitExceeded",
                        "compact_remote: failed", "responseTooManyFailedAttempts"}) {
    EXPECT_TRUE(IsNonRecoverableAgentError(base::NewError(t))) << t;
  }
  EXPECT_FALSE(IsNonRecoverableAgentError(base::NewError("connection reset")));
  EXPECT_FALSE(IsNonRecoverableAgentError(base::NewError("  ")));
  EXPECT_TRUE(WaitForRecoveryDelay(base::Background(), base::Duration::zero()).has_value());
  // The context is cancelled before the wait begins, so the call has to return the error instead
  // of sitting out the 30 seconds.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(WaitForRecoveryDelay(ctx, std::chrono::seconds(30)).error().Message(),
            "context canceled");
}

}  // namespace
}  // namespace velnor::usecase
