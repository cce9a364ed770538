#include "server/internal/session/log_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/spill_text.h"
#include "lib/base/strings.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

// A text of about n bytes with everything the writer escapes or must not cut: quotes,
// backslashes, HTML's characters, control characters, line separators, multi-byte characters
// and a stray byte.
std::string Mixed(size_t n) {
  std::string out;
  while (out.size() < n) out += "a \"quote\" <tag> & \\ \n\t\u00e9 \u20ac \xe2\x80\xa8 \x01 \xff ";
  return out;
}

// The text as the writer's form reads it back: stray bytes become U+FFFD.
std::string AsWritten(const std::string& text) {
  auto v = base::json::Parse(base::json::QuoteString(text, true));
  return v ? std::string(v->as_string()) : "?";
}

std::shared_ptr<base::SpillText> Spilled(const std::string& text, size_t memory) {
  auto out = std::make_shared<base::SpillText>("", memory);
  for (size_t i = 0; i < text.size(); i += 1000) (void)out->Append(text.substr(i, 1000));
  return out;
}

class LogTextTest : public StoreTest {
 protected:
  // The record of key as the store holds it, and as a new store reads it from the log.
  std::vector<SessionPtr> Held(Manager* m, const std::string& key) {
    std::vector<SessionPtr> out;
    auto fresh = NewStore();
    for (Manager* store : {m, fresh.get()}) {
      auto s = store->Get(ctx_, key);
      EXPECT_TRUE(s.has_value());
      if (s) out.push_back(*s);
    }
    return out;
  }
};

// However a long text reaches the store (a string, a turn's reply kept in its file, another
// session's text in its log), its line is the one the writer makes of the text, and the stored
// exchange holds it in the log, not in memory: it reads back whole, in pieces, by its tail and
// as JSON exactly as the text itself would. A text under the bound stays in memory.
TEST_F(LogTextTest, LongTextsAreKeptInTheLogAndReadBackWhole) {
  const std::string text = Mixed(3 << 19);
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "source", .type = "chat"}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "source", {.role = "agent", .content = text}));
  const std::shared_ptr<const LogText> in_source =
      (*m->Get(ctx_, "source"))->exchanges.back().content_in_log;
  ASSERT_NE(in_source, nullptr);

  struct Case {
    std::string name;
    std::string text;
    std::function<base::Status(Manager*, const std::string& key)> store;
  };
  const std::string under(kLogTextBytes - 1, 'u');
  const std::vector<Case> cases = {
      {"a string", text,
       [&](Manager* s, const std::string& key) -> base::Status {
         VELNOR_RETURN_IF_ERROR(
             s->AddExchangeForAgent(ctx_, key, {.role = "agent", .content = text}));
         return {};
       }},
      {"a turn's reply in its file", text,
       [&](Manager* s, const std::string& key) -> base::Status {
         ExchangeInput reply{.role = "agent", .long_content = Spilled(text, 64 << 10)};
         VELNOR_RETURN_IF_ERROR(s->AddTurn(
             ctx_, key,
             {.user = {.role = "user", .content = "go"}, .reply = reply, .agent = "codex"}));
         return {};
       }},
      {"another session's text in its log", AsWritten(text),
       [&](Manager* s, const std::string& key) -> base::Status {
         VELNOR_RETURN_IF_ERROR(
             s->AddExchangesForAgentAt(ctx_, key,
                                       {{.in = {.role = "user", .content = "short"}},
                                        {.in = {.role = "agent", .long_content = in_source}}}));
         return {};
       }},
      {"a text under the bound, in its file", under,
       [&](Manager* s, const std::string& key) -> base::Status {
         ExchangeInput in{.role = "agent", .long_content = Spilled(under, 4096)};
         VELNOR_RETURN_IF_ERROR(s->AddExchangeForAgent(ctx_, key, in));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(&c - cases.data());
    ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat"}));
    ASSERT_TRUE(c.store(m.get(), key));
    const std::string want = AsWritten(c.text);
    const bool in_log = c.text.size() >= kLogTextBytes;
    // The line is the writer's line of the exchange with its text in memory.
    const std::string log = ReadOrEmpty(MetaPath("sessions/" + key + ".jsonl"));
    const std::vector<std::string> lines = base::Split(log, "\n");
    ASSERT_GE(lines.size(), 2u);
    const Exchange& stored = (*m->Get(ctx_, key))->exchanges.back();
    Exchange whole = stored;
    whole.content_in_log.reset();
    whole.content = c.text;
    EXPECT_TRUE(lines[lines.size() - 2] == ExchangeLine(whole));
    whole.content = want;

    const SessionPtr held = Held(m.get(), key).front();
    const Exchange& ex = held->exchanges.back();
    EXPECT_EQ(ex.content_in_log != nullptr, in_log);
    EXPECT_EQ(ex.content.empty(), in_log);
    EXPECT_EQ(ContentSize(ex), want.size());
    EXPECT_TRUE(ContentText(ex).value_or("?") == want);
    EXPECT_TRUE(ContentEquals(ex, want));
    EXPECT_FALSE(ContentEquals(ex, want + "x"));
    EXPECT_FALSE(ContentBlank(ex));
    EXPECT_TRUE(ex == whole);
    EXPECT_TRUE(base::json::Write(ToJson(ex)) == base::json::Write(ToJson(whole)));
    if (!in_log) continue;
    const LogText& t = *ex.content_in_log;
    EXPECT_EQ(t.json_size(), base::json::QuoteString(want, true).size() - 2);
    EXPECT_EQ(t.tail(),
              TextTailOf(std::string_view(want).substr(want.size() - LogText::kTailBytes), true));
    std::string joined;
    ASSERT_TRUE(t.ForEachPiece([&](std::string_view piece) {
      joined += piece;
      return base::Status();
    }));
    EXPECT_TRUE(joined == want);
  }
}

// A held text stays readable when its log is replaced by a history edit or removed with its
// session; the edited log holds it as it was, an edit's check compares it whole, and the store
// does not keep the replaced log.
TEST_F(LogTextTest, ATextInTheLogOutlivesItsLogsReplacement) {
  const std::string text = Mixed(3 << 19);
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "first"}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = text}));
  ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = text}));
  SessionPtr before = *m->Get(ctx_, "k");
  ASSERT_EQ(before->exchanges.size(), 3u);
  Exchange last_user = before->exchanges[2];
  ASSERT_NE(last_user.content_in_log, nullptr);

  Exchange changed = last_user;
  changed.content_in_log.reset();
  changed.content = AsWritten(text) + "!";
  EXPECT_FALSE(m->ReplaceHistoryBefore(ctx_, "k", std::nullopt, changed));
  Exchange target = last_user;
  target.content_in_log.reset();
  target.content = AsWritten(text);
  auto edited = m->ReplaceHistoryBefore(ctx_, "k", std::nullopt, target);
  ASSERT_TRUE(edited) << edited.error().Message();
  for (const SessionPtr& s : Held(m.get(), "k")) {
    ASSERT_EQ(s->exchanges.size(), 2u);
    EXPECT_TRUE(ContentEquals(s->exchanges[1], AsWritten(text)));
  }
  EXPECT_TRUE(ContentEquals(before->exchanges[1], AsWritten(text)));
  EXPECT_TRUE(ContentEquals(before->exchanges[2], AsWritten(text)));

  // Once its holders let the old record go, so does the store: the replaced log is not kept
  // open (and on disk) by the cache.
  auto replaced_logs_open = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec)
              .string()
              .ends_with("/sessions/k.jsonl (deleted)")) {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(replaced_logs_open(), 1);
  before.reset();
  edited->reset();
  last_user.content_in_log.reset();
  EXPECT_EQ(replaced_logs_open(), 0);

  SessionPtr after = *m->Get(ctx_, "k");
  ASSERT_TRUE(m->Delete(ctx_, "k"));
  EXPECT_TRUE(ContentEquals(after->exchanges[1], AsWritten(text)));
}

// The tail kept with a text is at most its bound and begins at a character, wherever the text
// was cut into pieces; a text no longer than the bound is kept whole; stray bytes read as U+FFFD.
TEST(TextTailTest, KeepsTheLastBytesFromACharacter) {
  const std::string euros = [] {
    std::string s;
    while (s.size() < 3 * LogText::kTailBytes) s += "\u20ac";
    return s;
  }();
  const struct {
    std::string text;
    size_t piece;
  } cases[] = {
      {euros, 1},
      {euros, 7},
      {euros, LogText::kTailBytes + 1},
      {euros, euros.size()},
      {"\u00e9short", 1},
      {std::string(10, 'a'), 4},
  };
  for (const auto& c : cases) {
    TextTail tail;
    for (size_t i = 0; i < c.text.size(); i += c.piece)
      tail.Append(std::string_view(c.text).substr(i, c.piece));
    const std::string got = tail.Take();
    EXPECT_EQ(got, TextTailOf(c.text, false)) << c.piece;
    if (c.text.size() <= LogText::kTailBytes) {
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_LE(got.size(), LogText::kTailBytes);
      EXPECT_TRUE(c.text.ends_with(got));
      EXPECT_NE(static_cast<unsigned char>(got[0]) & 0xC0, 0x80u);
    }
  }
  EXPECT_EQ(TextTailOf("\x80\x80ok\xff", false), "\ufffd\ufffdok\ufffd");
  EXPECT_EQ(TextTailOf("\x80\x80ok", true), "ok");
}

}  // namespace
}  // namespace velnor::session
