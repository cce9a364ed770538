/*
 * Checks the translation of app-server messages into event lines, the matching of messages to a
 * thread and turn, and the parsing of lines into typed events. Ev builds a message from JSON text
 * and Line runs it through the translator, returning the parsed line. Tests that pass one
 * LegacyLineState through several calls depend on their order, since texts and token sums build up
 * in it. The last test joins both halves: translated lines are parsed, written and parsed again.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/codex/internal/common.h"
#include "lib/codex/thread.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;
using internal::AppEvent;
using internal::LegacyLineState;

// Empty params text leaves ev.params unset, which is a different input from the text "null"; both
// forms are tried below.
AppEvent Ev(std::string method, std::string_view params, std::optional<int64_t> id = {}) {
  AppEvent ev;
  ev.method = std::move(method);
  ev.id = id;
  if (!params.empty()) {
    auto v = base::json::Parse(params);
    EXPECT_TRUE(v) << params;
    ev.params = std::make_shared<const bj::value>(*v);
  }
  return ev;
}

// Returns an empty object when the translator succeeds without a line, so tests can ask for
// empty(). It drops the skipped error; tests that need that call the translator directly.
bj::object Line(const AppEvent& ev, LegacyLineState& st, bool* done = nullptr) {
  auto tr = internal::AppEventToLegacyLine(ev, st);
  EXPECT_TRUE(tr) << tr.error().Message();
  if (done != nullptr) *done = tr->done;
  if (tr->line.empty()) return {};
  auto o = base::json::ParseObject(tr->line);
  EXPECT_TRUE(o);
  return *o;
}

TEST(Translation, DeltasAccumulateTheWholeText) {
  LegacyLineState st;
  // No item "m" was announced, so its id and type in the result come from the delta and its
  // method.
  bj::object a = Line(Ev("item/agentMessage/delta", R"({"itemId":"m","delta":"Hel"})"), st);
  EXPECT_EQ(base::json::Write(a),
            R"({"item":{"id":"m","text":"Hel","type":"agentMessage"},"type":"item.updated"})");
  bj::object b = Line(Ev("item/agentMessage/delta", R"({"itemId":"m","delta":"lo"})"), st);
  EXPECT_EQ(b["item"].as_object()["text"].as_string(), "Hello");

  // A started item keeps its keys; deltas append to its text.
  LegacyLineState st2;
  // The line itself is ignored here; the call is made to store item "x" with its extra "phase"
  // key.
  Line(Ev("item/started", R"({"item":{"id":"x","type":"agentMessage","text":"","phase":"p"}})"),
       st2);
  bj::object c = Line(Ev("item/agentMessage/delta", R"({"itemId":"x","delta":"a"})"), st2);
  EXPECT_EQ(c["item"].as_object()["phase"].as_string(), "p");
  EXPECT_EQ(c["item"].as_object()["text"].as_string(), "a");

  // Output deltas go to their own keys; a delta without item id gives nothing.
  bj::object d =
      Line(Ev("item/commandExecution/outputDelta", R"({"itemId":"c","delta":"out"})"), st2);
  EXPECT_EQ(d["item"].as_object()["aggregatedOutput"].as_string(), "out");
  EXPECT_EQ(d["item"].as_object()["type"].as_string(), "commandExecution");
  EXPECT_TRUE(Line(Ev("item/fileChange/outputDelta", R"({"delta":"x"})"), st2).empty());
  // Params that are no object fail the call, whereas the missing item id just above is a success
  // with an empty line.
  EXPECT_FALSE(internal::AppEventToLegacyLine(Ev("item/agentMessage/delta", "[1]"), st2));
}

TEST(Translation, UsageIsSummedOncePerDistinctTotal) {
  LegacyLineState st;
  const char* first =
      R"({"tokenUsage":{"total":{"inputTokens":5,"totalTokens":5},"last":{"inputTokens":5}}})";
  // The input total moves from 5 to 12, so this report is distinct and its "last" adds 7 input and
  // 1 output tokens.
  const char* second =
      R"({"tokenUsage":{"total":{"inputTokens":12,"totalTokens":13},"last":{"inputTokens":7,"outputTokens":1}}})";
  Line(Ev("turn/started", "{}"), st);
  Line(Ev("thread/tokenUsage/updated", first), st);
  // The repeat is left out of the sum but still produces its line.
  bj::object repeat = Line(Ev("thread/tokenUsage/updated", first), st);
  EXPECT_EQ(repeat["type"].as_string(), "thread.tokenUsage.updated");
  bool done = false;
  bj::object end = Line(Ev("turn/completed", R"({"turn":{"id":"t"}})"), st, &done);
  EXPECT_TRUE(done);
  // Counters that no report mentioned stay absent instead of appearing as 0.
  EXPECT_EQ(base::json::Write(end["usage"]), R"({"inputTokens":5})");
  // No "turn/started" came in between and completion does not clear the sums, so 7 is added to the
  // 5 already there, giving 12.
  Line(Ev("thread/tokenUsage/updated", second), st);
  end = Line(Ev("turn/completed", "{}"), st);
  EXPECT_EQ(end["usage"].as_object()["inputTokens"].as_int64(), 12);
  EXPECT_EQ(end["usage"].as_object()["outputTokens"].as_int64(), 1);

  // A new turn starts from nothing; a completion carrying its own usage keeps it.
  Line(Ev("turn/started", "{}"), st);
  end = Line(Ev("turn/completed", "{}"), st);
  EXPECT_FALSE(end.contains("usage"));
  Line(Ev("thread/tokenUsage/updated", second), st);
  // The state holds 7 input tokens at this point, yet the message's own value of 1 is what comes
  // out.
  end = Line(Ev("turn/completed", R"({"usage":{"inputTokens":1}})"), st);
  EXPECT_EQ(base::json::Write(end["usage"]), R"({"inputTokens":1})");
}

TEST(Translation, UsageCountersBeyondInt64SkipTheReportAndSumsSaturate) {
  // Counters too large for int64, in the report's "last" or its "total": the report is
  // skipped with an error naming the counter, and the sums so far are untouched.
  for (
      const char* report : {
          R"({"tokenUsage":{"total":{"inputTokens":1},"last":{"inputTokens":18446744073709551615}}})",
          R"({"tokenUsage":{"total":{"totalTokens":9223372036854775808},"last":{"inputTokens":1}}})",
      }) {
    // The first report exceeds int64 in a counter that would be summed. The second does so by one,
    // in "totalTokens", which is only compared, and its valid "last" must still not be counted.
    SCOPED_TRACE(report);
    LegacyLineState st;
    // Seeds the state with -3, so that an untouched sum can be told from an empty one; negative
    // counters are added like others.
    Line(Ev("thread/tokenUsage/updated",
            R"({"tokenUsage":{"total":{"inputTokens":-3},"last":{"inputTokens":-3}}})"),
         st);
    // Called without Line because the error sits in skipped, beside an empty line, while the
    // result itself is a success.
    auto tr = internal::AppEventToLegacyLine(Ev("thread/tokenUsage/updated", report), st);
    ASSERT_TRUE(tr) << tr.error().Message();
    EXPECT_TRUE(tr->line.empty());
    EXPECT_NE(tr->skipped.Message().find("of type int64"), std::string::npos);
    EXPECT_EQ(base::json::Write(Line(Ev("turn/completed", "{}"), st)["usage"]),
              R"({"inputTokens":-3})");
  }

  // Sums past either limit stay at the limit.
  LegacyLineState st;
  // These reports have no "total", so neither can be taken for a repeat. The second pushes the
  // input sum 2 above the upper limit and the output sum 2 below the lower one.
  for (const char* last :
       {R"({"inputTokens":9223372036854775807,"outputTokens":-9223372036854775808})",
        R"({"inputTokens":2,"outputTokens":-2})"}) {
    std::string report = std::string(R"({"tokenUsage":{"last":)") + last + "}}";
    Line(Ev("thread/tokenUsage/updated", report), st);
  }
  EXPECT_EQ(base::json::Write(Line(Ev("turn/completed", "{}"), st)["usage"]),
            R"({"inputTokens":9223372036854775807,"outputTokens":-9223372036854775808})");
}

TEST(Translation, ErrorsCompactionAndPlainMessages) {
  LegacyLineState st;
  // An error the server will retry reaches the caller too, marked so.
  EXPECT_EQ(base::json::Write(Line(Ev("error", R"({"message":"m","willRetry":true})"), st)),
            R"({"message":"m","type":"error","willRetry":true})");
  EXPECT_EQ(Line(Ev("error", R"({"message":"m","willRetry":false})"), st)["type"].as_string(),
            "error");
  // The incoming status "completed" is overwritten with "complete", the word used for compaction
  // items in event lines.
  bj::object c = Line(Ev("item/completed",
                         R"({"item":{"id":"c1","type":"contextCompaction","status":"completed"}})"),
                      st);
  EXPECT_EQ(c["item"].as_object()["status"].as_string(), "complete");
  // This item has no status of its own; the translator adds one.
  bj::object s = Line(Ev("item/started", R"({"item":{"id":"c2","type":"contextCompaction"}})"), st);
  EXPECT_EQ(s["item"].as_object()["status"].as_string(), "running");
  // A JSON null and, below, params that are not there at all both count as an empty object,
  // leaving a line with just its type.
  EXPECT_EQ(base::json::Write(Line(Ev("thread/status/changed", "null"), st)),
            R"({"type":"thread.status.changed"})");
  EXPECT_EQ(base::json::Write(Line(Ev("turn/plan/updated", ""), st)),
            R"({"type":"turn.plan.updated"})");
  bool done = false;
  // A failed turn ends the turn just as a completed one does.
  Line(Ev("turn/failed", R"({"error":{"message":"x"}})"), st, &done);
  EXPECT_TRUE(done);
  // Keys are written in ascending order; the params' own "type" is replaced.
  auto tr = internal::AppEventToLegacyLine(
      Ev("item/tool/requestUserInput", R"({"z":1,"type":"bogus","a":2})", 5), st);
  // The message id 5 does not appear in the line; only the params and the new type do.
  EXPECT_EQ(tr->line, R"({"a":2,"type":"item.tool.requestUserInput","z":1})");
  // An array cannot become a line, even for a method whose params are otherwise unused.
  EXPECT_FALSE(internal::AppEventToLegacyLine(Ev("turn/started", "[]"), st));
}

TEST(Translation, TurnIdAndCompactionReaders) {
  // Both places name a turn here, and the top-level "turnId" is preferred.
  EXPECT_EQ(internal::EventTurnID(Ev("x", R"({"turnId":"a","turn":{"id":"b"}})")), "a");
  EXPECT_EQ(internal::EventTurnID(Ev("x", R"({"turn":{"id":"b"}})")), "b");
  // Params of the wrong shape give an empty id, not an error.
  EXPECT_EQ(internal::EventTurnID(Ev("x", "[]")), "");
  auto [id, yes] = internal::ContextCompactionItemID(
      Ev("item/completed", R"({"item":{"id":"c","type":"contextCompaction"}})"));
  EXPECT_EQ(id, "c");
  EXPECT_TRUE(yes);
  // The item is the same as above; the method alone makes the answer false, as only the start and
  // the completion of an item are considered.
  EXPECT_FALSE(internal::ContextCompactionItemID(
                   Ev("item/updated", R"({"item":{"id":"c","type":"contextCompaction"}})"))
                   .second);
}

// An empty wanted thread and turn match a message without params. A wanted turn must be named by
// the message, in either spelling, but its thread may be left out if the turn matches. When only a
// thread is wanted, the message has to name it as a text, so 5 does not match.
TEST(EventMatching, ThreadAndTurnRules) {
  struct Case {
    const char* params;
    const char* thread;
    const char* turn;
    bool want;
  } cases[] = {
      {"", "", "", true},
      {"", "t", "", false},
      {R"({"threadId":"t","turnId":"u"})", "t", "u", true},
      {R"({"threadId":"t","turn":{"id":"u"}})", "t", "u", true},
      {R"({"threadId":"t","turnId":"v"})", "t", "u", false},
      {R"({"threadId":"other","turnId":"u"})", "t", "u", false},
      {R"({"turnId":"u"})", "t", "u", true},
      {R"({"threadId":"t"})", "t", "u", false},
      {R"({"threadId":"t"})", "t", "", true},
      {R"({})", "t", "", false},
      {R"({"threadId":5})", "t", "", false},
      {"[1]", "t", "", false},
  };
  for (const Case& c : cases) {
    // The params and both wanted ids are printed on failure, since the rows have no names.
    EXPECT_EQ(internal::EventMatchesTurn(Ev("m", c.params), c.thread, c.turn), c.want)
        << c.params << " thread=" << c.thread << " turn=" << c.turn;
  }
}

TEST(ParseThreadEvent, TypesAndFailures) {
  // The slash spelling of the type is accepted and still selects the typed event.
  auto started =
      ParseThreadEvent(R"({"type":"item/started","item":{"type":"reasoning","id":"r"}})");
  ASSERT_TRUE(started);
  EXPECT_NE(dynamic_cast<types::ItemStartedEvent*>(started->get()), nullptr);
  // A type without a record of its own is no failure: it becomes a raw event that keeps the type
  // as spelled in the line, slashes included.
  auto raw = ParseThreadEvent(R"({"type":"thread/tokenUsage/updated","tokenUsage":{}})");
  auto* r = dynamic_cast<types::RawEvent*>(raw->get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, "thread/tokenUsage/updated");
  EXPECT_NE(r->raw.Text().find("tokenUsage"), std::string::npos);
  // An error event that carries no message, or just blanks as in the next case, falls back to a
  // raw event.
  EXPECT_NE(dynamic_cast<types::RawEvent*>(ParseThreadEvent(R"({"type":"error"})")->get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<types::RawEvent*>(ParseThreadEvent(R"({"type":"error","message":"  "})")->get()),
      nullptr);
  // The text sits in the nested error alone and is copied up into the event's message.
  auto err = ParseThreadEvent(R"({"type":"error","error":{"message":"bad"}})");
  auto* e = dynamic_cast<types::ThreadErrorEvent*>(err->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "bad");
  auto missing = ParseThreadEvent(R"({"x":1})");
  // The offending line is quoted in the error, which helps to find its source.
  EXPECT_EQ(missing.error().Message(), R"(event missing type field: {"x":1})");
  EXPECT_TRUE(ParseThreadEvent("nope").error().Message().starts_with("failed to parse event: "));
  // The inner error comes from the item event's own check, and the parser puts the event type in
  // front of it.
  EXPECT_EQ(ParseThreadEvent(R"({"type":"item.completed"})").error().Message(),
            "failed to unmarshal item.completed: missing item payload");
}

// The lines of a translated turn, parsed into events and written again: a typed event writes
// what it read, so writing and reading once more changes nothing; a raw event writes its type
// and the whole line.
TEST(ParseThreadEvent, WrittenEventsReadBackUnchanged) {
  // One state serves the whole list, so the delta extends item "m" and the usage report reaches
  // the completion.
  LegacyLineState st;
  // Added by hand, as none of the messages below translates to "thread.started".
  std::vector<std::string> lines = {R"({"threadId":"thr","type":"thread.started"})"};
  // The completion has to stay last: it needs the usage report before it, and lines.back() is read
  // at the end.
  for (const AppEvent& ev : {
           Ev("turn/started", R"({"threadId":"thr","turn":{"id":"u"}})"),
           Ev("item/started", R"({"item":{"id":"m","type":"agentMessage","text":""}})"),
           Ev("item/agentMessage/delta", R"({"itemId":"m","delta":"Hi"})"),
           Ev("item/commandExecution/outputDelta", R"({"itemId":"c","delta":"out"})"),
           Ev("thread/tokenUsage/updated",
              R"({"tokenUsage":{"total":{"inputTokens":5},"last":{"inputTokens":5}}})"),
           Ev("turn/plan/updated", R"({"plan":[{"step":"s","status":"pending"}]})"),
           Ev("turn/diff/updated", R"({"threadId":"thr","turnId":"u","diff":"D"})"),
           Ev("item/completed", R"({"item":{"id":"k","type":"contextCompaction"}})"),
           Ev("error", R"({"error":{"message":"boom"},"willRetry":false})"),
           Ev("turn/completed", R"({"turn":{"id":"u"}})"),
       }) {
    auto tr = internal::AppEventToLegacyLine(ev, st);
    ASSERT_TRUE(tr) << ev.method;
    lines.push_back(tr->line);
  }
  for (const std::string& line : lines) {
    auto ev = ParseThreadEvent(line);
    ASSERT_TRUE(ev) << line;
    const std::string written = types::EncodeThreadEvent(**ev);
    if (dynamic_cast<types::RawEvent*>(ev->get()) != nullptr) {
      // The original line is embedded as it was, so the expected text can be put together from the
      // line itself.
      EXPECT_EQ(written, R"({"type":")" + (*ev)->GetType() + R"(","raw":)" + line + "}");
      continue;
    }
    auto again = ParseThreadEvent(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ((*again)->GetType(), (*ev)->GetType());
    // Compared with the first written form, not with the line, because typed records drop members
    // they do not know, such as the "turn" object of "turn.started".
    EXPECT_EQ(types::EncodeThreadEvent(**again), written) << line;
  }
  // The translated line held inputTokens alone; the typed record writes the two missing counters
  // as 0.
  auto done = ParseThreadEvent(lines.back());
  EXPECT_EQ(types::EncodeThreadEvent(**done),
            R"({"type":"turn.completed","usage":{"inputTokens":5,"cachedInputTokens":0,)"
            R"("outputTokens":0}})");
}

}  // namespace
}  // namespace velnor::codex
