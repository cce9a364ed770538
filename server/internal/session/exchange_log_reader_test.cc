#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

constexpr std::string_view kLog = "sessions/k.jsonl";

// A text past the bound of every kind a reply holds: quotes, backslashes, HTML, controls,
// two-, three- and four-byte characters (so that pieces end inside them) and a line separator.
std::string LongText(size_t at_least, std::string_view salt = "") {
  std::string out(salt);
  while (out.size() < at_least) {
    out += "a \"quote\" <tag> & \\ \n\t\u00e9 \u20ac \U0001F600 \xe2\x80\xa8 \x01 ";
  }
  return out;
}

std::string Quoted(std::string_view text, bool escape_html = true) {
  return base::json::QuoteString(text, escape_html);
}

// An exchange line with the content given as it stands in the line and members added after
// the role.
std::string Obj(int64_t seq, std::string_view content, std::string_view more = "") {
  return "{\"seq\":" + std::to_string(seq) + ",\"role\":\"agent\"" + std::string(more) +
         ",\"content\":" + std::string(content) + ",\"timestamp\":\"2025-01-01T00:00:00Z\"}";
}

// The text with s put in near its middle, before a letter (never inside an escape).
std::string Inserted(std::string text, std::string_view s) {
  text.insert(text.find('a', text.size() / 2), s);
  return text;
}

// Captured log lines without their date-time prefixes.
std::string Unstamped(const std::string& logs) {
  std::string out;
  for (const std::string& line : base::Split(logs, "\n")) {
    if (line.size() > 20) out += line.substr(20) + "\n";
  }
  return out;
}

// How many descriptors of this process are open on path.
int DescriptorsOn(const std::string& path) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == path) ++n;
  }
  ::closedir(dir);
  return n;
}

class ExchangeLogReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_ = NewStore();
    ASSERT_TRUE(m_->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  }
  void WriteLog(const std::string& content) {
    ASSERT_TRUE(base::WriteFile(MetaPath(kLog), content).has_value());
  }
  // The log read as a new store reads it, with what it logged.
  std::vector<Exchange> Read(int64_t after, internal::LogReadBounds bounds, std::string* logs) {
    auto log = internal::OpenLogForRead(root_, kLog);
    EXPECT_TRUE(log && *log);
    if (!log || !*log) return {};
    base::CaptureLogs(true);
    auto got = internal::ReadExchangeLog(*log, "k", after, bounds);
    *logs = Unstamped(base::TakeCapturedLogs());
    base::CaptureLogs(false);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? std::move(*got) : std::vector<Exchange>();
  }
  // The log's content parsed whole, in memory: the reference.
  static std::vector<Exchange> Parse(const std::string& log, int64_t after, std::string* logs) {
    base::CaptureLogs(true);
    auto want = internal::ParseExchangeLog(log, "k", after);
    *logs = Unstamped(base::TakeCapturedLogs());
    base::CaptureLogs(false);
    return want;
  }
  // A text of the bound or more lies in the log, measured as the service's writer would write
  // it; a shorter one is held.
  static void ExpectPlaced(const Exchange& ex, uint64_t bound, const std::string& what) {
    auto text = ContentText(ex);
    ASSERT_TRUE(text.has_value()) << what;
    if (text->size() < bound) {
      EXPECT_EQ(ex.content_in_log, nullptr) << what << " seq " << ex.seq;
      return;
    }
    ASSERT_NE(ex.content_in_log, nullptr) << what << " seq " << ex.seq;
    EXPECT_TRUE(ex.content.empty()) << what;
    EXPECT_EQ(ex.content_in_log->size(), text->size()) << what;
    EXPECT_EQ(ex.content_in_log->json_size(), Quoted(*text).size() - 2) << what;
    EXPECT_EQ(ex.content_in_log->tail(), TextTailOf(*text, false)) << what;
  }
  std::unique_ptr<Manager> m_;
};

// A long reply stored by one store is read by the next as a text in the log, measured as its
// writer measured it.
TEST_F(ExchangeLogReaderTest, ALongReplyIsReadBackWhereItLies) {
  std::string euros;
  while (euros.size() < kLogTextBytes + LogText::kTailBytes + 1) euros += "\u20ac";
  const std::vector<std::string> replies = {
      LongText(3 << 20), euros, std::string(kLogTextBytes, '<'),
      // Short of the bound, on a line past it: held, by the writer and by the reader.
      std::string(kLogTextBytes - 1, 'x')};
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    (void)m_->Delete(ctx_, "k");
    ASSERT_TRUE(m_->Create(ctx_, {.key = "k", .type = "chat"}));
    ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "q"}));
    ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = replies[i]}));
    auto stored = m_->Get(ctx_, "k");
    ASSERT_TRUE(stored);
    const Exchange& wrote = (*stored)->exchanges[1];

    auto loaded = NewStore()->Get(ctx_, "k");
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ASSERT_EQ((*loaded)->exchanges.size(), 2u);
    EXPECT_EQ((*loaded)->exchanges[0].content, "q");
    const Exchange& read = (*loaded)->exchanges[1];
    EXPECT_EQ(read, wrote);
    EXPECT_TRUE(ContentEquals(read, replies[i]));
    if (replies[i].size() < kLogTextBytes) {
      EXPECT_EQ(read.content_in_log, nullptr);
      EXPECT_EQ(read.content, replies[i]);
      continue;
    }
    ASSERT_NE(wrote.content_in_log, nullptr);
    ASSERT_NE(read.content_in_log, nullptr);
    EXPECT_TRUE(read.content.empty());
    EXPECT_EQ(read.content_in_log->size(), wrote.content_in_log->size());
    EXPECT_EQ(read.content_in_log->escaped_size(), wrote.content_in_log->escaped_size());
    EXPECT_EQ(read.content_in_log->json_size(), wrote.content_in_log->json_size());
    EXPECT_EQ(read.content_in_log->tail(), wrote.content_in_log->tail());
  }
}

// Loads and appends of one log share one descriptor, and a log without long texts keeps none.
TEST_F(ExchangeLogReaderTest, TheTextsOfALogShareOneDescriptor) {
  const std::string path = MetaPath(kLog);
  ASSERT_TRUE(m_->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "short"}));
  m_.reset();
  auto store = NewStore();
  auto shorts = store->Get(ctx_, "k");
  ASSERT_TRUE(shorts);
  EXPECT_EQ(DescriptorsOn(path), 0);

  ASSERT_TRUE(
      store->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = LongText(2 << 20)}));
  store = NewStore();
  auto loaded = store->Get(ctx_, "k");
  ASSERT_TRUE(loaded);
  ASSERT_NE((*loaded)->exchanges[1].content_in_log, nullptr);
  EXPECT_EQ(DescriptorsOn(path), 1);
  ASSERT_TRUE(
      store->AddExchangeForAgent(ctx_, "k", {.role = "agent", .content = LongText(2 << 20, "b")}));
  auto later = store->Get(ctx_, "k", /*after_seq=*/1);  // read again, not cached
  ASSERT_TRUE(later);
  ASSERT_EQ((*later)->exchanges.size(), 2u);
  EXPECT_NE((*later)->exchanges[1].content_in_log, nullptr);
  EXPECT_EQ(DescriptorsOn(path), 1);
}

// Every long line reads as the whole log parsed in memory reads it; only where its text lies
// differs.
TEST_F(ExchangeLogReaderTest, LongLinesReadAsTheWholeLogParses) {
  const std::string big = LongText(kLogTextBytes + 1000);
  const std::string other = Inserted(big, "!").substr(0, big.size());  // one size, not one text
  const std::string q = Quoted(big);
  const std::string spaces(kLogTextBytes + 10, ' ');
  std::string numbers = "[";
  while (numbers.size() < kLogTextBytes) numbers += "1,";
  numbers += "1]";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name, log;
    size_t want;  // exchanges: the reference is the whole log parsed
    int64_t after = 0;
  } cases[] = {
      {"a long text", Obj(1, q) + "\n" + Obj(2, "\"b\"") + "\n", 2},
      {"escaped without HTML escapes", Obj(1, Quoted(big, false)), 1},
      {"cut short at the end", Obj(1, "\"a\"") + "\n" + Obj(2, q).substr(0, q.size() + 30), 1},
      {"cut short, a line after", Obj(2, q).substr(0, q.size() + 60) + "\n" + Obj(3, "\"c\""), 1},
      {"cut in the text", Obj(2, q.substr(0, q.size() / 2)) + "\n" + Obj(3, "\"c\""), 1},
      {"cut before the closing brace", Obj(2, q).substr(0, Obj(2, q).size() - 1), 0},
      {"a bad escape in the text", Obj(1, Inserted(q, "\\x")), 0},
      {"a raw control byte in the text", Obj(1, Inserted(q, "\x02")), 0},
      {"invalid UTF-8 in the text", Obj(1, Inserted(q, "\xff\xc3")), 1},
      {"an escaped surrogate without its partner", Obj(1, Inserted(q, "\\ud800")), 1},
      {"a lone surrogate and a bad escape", Obj(1, Inserted(Inserted(q, "\\ud800"), "\\x")), 0},
      {"an escaped surrogate pair", Obj(1, Inserted(q, "\\ud83d\\ude00")), 1},
      {"the text not a string", Obj(1, numbers), 0},
      {"the text null, another member long", Obj(1, "null", ",\"model\":" + q), 1},
      {"a short text, another member long", Obj(1, "\"short\"", ",\"mode\":" + q), 1},
      {"a long member of no record", Obj(1, "\"short\"", ",\"extra\":{\"content\":" + q + "}"), 1},
      {"repeated seq, long then short", Obj(3, q) + "\n" + Obj(3, "\"z\""), 1},
      {"repeated seq, short then long", Obj(3, "\"z\"") + "\n" + Obj(4, "\"y\"") + "\n" + Obj(3, q),
       2},
      {"repeated seq, long then blank", Obj(3, q) + "\n" + Obj(3, "\"  \""), 1},
      {"repeated seq, long blank then long", Obj(3, Quoted(spaces)) + "\n" + Obj(3, q), 1},
      {"repeated seq, the same long text twice", Obj(3, q) + "\n" + Obj(3, Quoted(big, false)), 1},
      {"repeated seq, two long texts of one size", Obj(3, q) + "\n" + Obj(3, Quoted(other)), 1},
      {"content twice, the long last", Obj(1, q, ",\"content\":\"z\""), 1},
      {"content twice, the short last", Obj(1, "\"z\"", ",\"content\":" + q), 1},
      {"content twice, a number last", Obj(1, "2", ",\"content\":" + q), 0},
      {"content twice, null last", Obj(1, "null", ",\"content\":" + q), 1},
      {"an escaped key", "{\"seq\":1,\"role\":\"agent\",\"\\u0063ontent\":" + q + "}", 1},
      {"white space around", "\xc2\xa0 \t" + Obj(1, q) + " \xe2\x80\x83\r", 1},
      {"white space between members",
       "{ \"seq\" :\t1 ,\r\"content\"  :  " + q + spaces + ", \"role\" : \"agent\" }", 1},
      {"something after the object", Obj(1, q) + " x", 0},
      {"two objects", Obj(1, q) + Obj(2, "\"b\""), 0},
      {"broken UTF-8 before the object", "\xe2\x80" + Obj(1, q), 0},
      {"not an object", "[" + q + "]", 0},
      {"null and white space", "null" + spaces, 0},
      {"white space alone", spaces + "\n" + Obj(0, "\"a\""), 1},
      {"an array where a member's value goes", "{\"seq\":[" + q + "],\"content\":\"a\"}", 0},
      {"no seq: numbered after the highest", Obj(5, "\"a\"") + "\n" + Obj(0, q), 2},
      {"a seq past the last followable", Obj(kMax, q) + "\n" + Obj(0, "\"a\""), 1},
      {"after a seq", Obj(1, q) + "\n" + Obj(2, q) + "\n" + Obj(3, "\"c\""), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(c.log);
    std::string want_logs, got_logs;
    const std::vector<Exchange> want = Parse(c.log, c.after, &want_logs);
    const std::vector<Exchange> got = Read(c.after, {}, &got_logs);
    EXPECT_EQ(want.size(), c.want);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got_logs, want_logs);
    for (const Exchange& ex : got) ExpectPlaced(ex, kLogTextBytes, c.name);
  }
}

// With small bounds every line is long and cut in pieces of every size: wherever a piece ends
// (in an escape, a character, a key, between a line and its line feed) the log reads the same.
TEST_F(ExchangeLogReaderTest, PiecesMayEndAnywhere) {
  const std::string log =
      Obj(1, Quoted("a \"q\" <t> & \\ \u00e9\u20ac\U0001F600 \x01\t\n")) + "\r\n" +
      Obj(2, "\"x\\ud83d\\ude00\\u00e9\\/y\"", ",\"token_usage\":{\"inputTokens\":3}") + "\n\n" +
      Obj(3, "\"\\ud800 lone\"") + "\n" + Obj(4, "\"bad \\q\"") + "\n" +
      Obj(5, "\"\xff\xfe raw\"", ",\"content\":\"earlier\"") + "\n" + Obj(2, "\"   \"") + "\n" +
      Obj(6, "\"six\"").substr(0, 20) + "\n" + " \xc2\xa0" + Obj(0, "\"numbered\"") +
      "\xe3\x80\x80\n" + "[1]\nnull\n" + Obj(1, "\"again\"") + "\n" +
      "{\"seq\":7,\"\\u0063ontent\":\"key\",\"role\":\"user\"}\n" + Obj(8, "[1]") + "\n" +
      Obj(9, "\"long enough to lie in the log\"") + Obj(10, "\"glued\"") + "\n" +
      Obj(11, Quoted(LongText(9000))) + "\n" +
      Obj(12, "\"\\ud800\\ud83d\\ude00 \\udc00\\ud800\\u0041 \\uD800x\\uDBFF\\uDFFF\\ud800\"") +
      "\n" + Obj(13, "\"\\ud800\\u12\"") + "\n" + Obj(14, "\"end\"");
  WriteLog(log);
  std::string want_logs;
  const std::vector<Exchange> want = Parse(log, 0, &want_logs);
  ASSERT_EQ(want.size(), 9u);
  for (uint64_t long_bytes : {uint64_t{0}, uint64_t{1}, uint64_t{24}, uint64_t{90}}) {
    for (size_t piece = 1; piece <= 17; ++piece) {
      SCOPED_TRACE("long " + std::to_string(long_bytes) + ", piece " + std::to_string(piece));
      std::string got_logs;
      const std::vector<Exchange> got =
          Read(0, {.piece = piece, .long_bytes = long_bytes}, &got_logs);
      EXPECT_TRUE(got == want);
      EXPECT_EQ(got_logs, want_logs);
      for (const Exchange& ex : got) {
        ExpectPlaced(ex, std::max<uint64_t>(long_bytes, 1), "piece " + std::to_string(piece));
      }
    }
  }
}

// The log's errors are the load's; a missing log is an empty one.
TEST_F(ExchangeLogReaderTest, MissingAndUnreadableLogs) {
  ASSERT_TRUE(base::RemoveAll(MetaPath(kLog)).has_value());
  auto none = NewStore()->Get(ctx_, "k");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE((*none)->exchanges.empty());

  ASSERT_TRUE(base::MkdirAll(MetaPath(kLog)).has_value());  // a directory where the log goes
  auto refused = NewStore()->Get(ctx_, "k");
  ASSERT_FALSE(refused);
  auto whole = internal::ReadLogOrEmpty(root_, kLog);  // the other logs' reader
  ASSERT_FALSE(whole);
  EXPECT_EQ(refused.error().Message(), whole.error().Message());
  EXPECT_NE(refused.error().Message().find(MetaPath(kLog)), std::string::npos);
}

}  // namespace
}  // namespace velnor::session
