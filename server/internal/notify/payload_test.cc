/*
 * Checks the payload builders and their text helpers against fixed inputs, comparing tags, titles,
 * bodies, links and, in one case, the complete JSON text. The tests share no state and can run in
 * any order. The expected strings double as worked examples of the fallbacks for blank input.
 */
#include "server/internal/notify/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::notify {
namespace {

// n counts copies, not bytes: 600 copies of "字" take 1800 bytes in UTF-8. Zero or less gives an
// empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotifySessionPayload, DoneCarriesItsOwnTagAndTheWholeJsonShape) {
  Payload p =
      BuildSessionPayload("session.done", "r1", "Proj", "s 1", "Chat", "  reply  ", "req-7");
  // Comparing the whole text pins the field order, the sorted data keys, the trimmed body and the
  // absence of the false requireInteraction. The adjacent literals join into one string.
  EXPECT_EQ(
      Encode(p),
      R"({"type":"session.done","title":"Proj · Chat · 完成","body":"reply",)"
      R"("tag":"velnor:session.done:r1:s 1:req-7","url":"./?root=r1&session=s+1",)"
      R"("icon":"./pwa-192.png","badge":"./pwa-192.png","renotify":true,)"
      R"("data":{"eventId":"req-7","rootId":"r1","sessionKey":"s 1","type":"session.done"}})");
  EXPECT_EQ(EventID(p), "req-7");
}

TEST(NotifySessionPayload, DefaultsWhenNamesAndEventIdAreMissing) {
  Payload p = BuildSessionPayload("  ", "", "", "", " ", "   ", "");
  EXPECT_EQ(p.type, "session.done");
  EXPECT_EQ(p.title, "Velnor · 会话 · 完成");
  const std::string base = "velnor:session.done::";
  // The blank event id falls back to the base tag, which a "session.done" tag then appends to
  // itself. The two colons at the end of base come from the empty root id and session key.
  EXPECT_EQ(p.tag, base + ":" + base);
  EXPECT_EQ(p.data.at("eventId"), base);
  EXPECT_EQ(p.url, "./");
  // A blank body is left out of the JSON.
  EXPECT_EQ(Encode(p).find("\"body\""), std::string::npos);
}

TEST(NotifySessionPayload, AskUserSharesItsTagAcrossQuestions) {
  // The two payloads differ only in their event id, so the shared tag and the distinct eventId
  // below can be told apart.
  Payload a = BuildSessionPayload("session.ask_user", "r", "", "k", "S", "Which?", "q1");
  Payload b = BuildSessionPayload("session.ask_user", "r", "", "k", "S", "Which?", "q2");
  EXPECT_EQ(a.title, "r · S · 需要输入");
  EXPECT_EQ(a.tag, "velnor:session.ask_user:r:k");
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_NE(a.data.at("eventId"), b.data.at("eventId"));
  EXPECT_TRUE(a.renotify);
  EXPECT_TRUE(a.require_interaction);
  EXPECT_TRUE(Encode(a).find("\"requireInteraction\":true") != std::string::npos);
}

TEST(NotifyScheduledPayload, SuccessAndFailure) {
  struct Case {
    std::string name, task, result, err;
    bool success;
    std::string title, body;
    // Expected value of both renotify and require_interaction, which are set together on failure.
    bool flags;
  } cases[] = {
      {"failure without task name", "", "", " boom ", false, "Proj · 定时任务失败",
       "未命名任务: boom", true},
      {"success without result", "", "", "", true, "Proj · 定时任务完成", "未命名任务", false},
      {"success with result", "nightly", " ok ", "ignored", true, "Proj · 定时任务完成",
       "nightly: ok", false},
  };
  for (const Case& c : cases) {
    Payload p =
        BuildScheduledPayload("r", "Proj", "t1", c.task, "k", c.result, c.err, c.success, "");
    EXPECT_EQ(p.title, c.title) << c.name;
    EXPECT_EQ(p.body, c.body) << c.name;
    EXPECT_EQ(p.renotify, c.flags) << c.name;
    EXPECT_EQ(p.require_interaction, c.flags) << c.name;
    EXPECT_EQ(p.tag, std::string("velnor:") + p.type + ":r:t1") << c.name;
    EXPECT_EQ(p.data.at("taskId"), "t1") << c.name;
    EXPECT_EQ(p.data.at("eventId"), p.tag) << c.name;
    EXPECT_EQ(p.url, "./?root=r&session=k") << c.name;
  }
  // The padded id must come back trimmed, both from data and through EventID.
  Payload with_id = BuildScheduledPayload("r", "", "t", "n", "", "", "", true, " scheduled:r:t:1 ");
  EXPECT_EQ(with_id.data.at("eventId"), "scheduled:r:t:1");
  EXPECT_EQ(EventID(with_id), "scheduled:r:t:1");
}

TEST(NotifyText, TruncateKeepsTheEndCountingCodePoints) {
  // Exactly at the limit in code points but three times over it in bytes, so a byte count would
  // wrongly cut this text.
  const std::string six_hundred = Repeat("字", 600);
  EXPECT_EQ(TruncateRunes(six_hundred, 600), six_hundred);
  // With 601 code points one is skipped, and the three-byte "头" must go as a whole.
  EXPECT_EQ(TruncateRunes("头" + six_hundred, 600), "..." + six_hundred);
  EXPECT_EQ(TruncateRunes("  abc  ", 0), "");
  EXPECT_EQ(TruncateRunes("   ", 5), "");
  EXPECT_EQ(TruncateRunes(" abcdef ", 3), "...def");
  // Goes through the builder to check that it applies the 600 limit: the leading "x" is the one
  // dropped.
  Payload p = BuildSessionPayload("", "r", "", "k", "", "x" + Repeat("y", 600), "e");
  EXPECT_EQ(p.body, "..." + Repeat("y", 600));
}

TEST(NotifyText, SessionURLAndEventIDFallback) {
  EXPECT_EQ(SessionURL("", "two words"), "./?session=two+words");
  EXPECT_EQ(SessionURL(" ", " "), "./");
  // Escaping works on bytes, so the two UTF-8 bytes of "é" give two escapes.
  EXPECT_EQ(SessionURL("a/b", "é"), "./?root=a%2Fb&session=%C3%A9");
  Payload p{.tag = " t "};
  EXPECT_EQ(EventID(p), "t");
  // A blank eventId must count as a missing one, so the trimmed tag is still returned.
  p.data["eventId"] = "  ";
  EXPECT_EQ(EventID(p), "t");
}

TEST(NotifyText, FirstNonEmpty) {
  // Blank entries are passed over, and "c" is not reached because " b " already has text.
  EXPECT_EQ(FirstNonEmpty({"", " ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

}  // namespace
}  // namespace velnor::notify
