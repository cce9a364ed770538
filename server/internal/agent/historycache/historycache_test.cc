/*
 * Checks the caches by counting work instead of looking inside them: the parsers made and lines
 * fed show whether a read continued, started over or fed nothing. The fixture gives each test a
 * new directory, cache and tally, and the cache builds LineParsers that report to that tally. Fed
 * resets its count when asked, so a test also calls it to discard earlier feeding before the read
 * it wants to measure, while the parser count runs on through the test.
 */
#include "server/internal/agent/historycache/historycache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::agent::historycache {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

// What the test parsers did, across all parsers of one test.
struct Tally {
  // Atomic because reads of different files, and so their parsers, run in parallel in the
  // concurrency test.
  std::atomic<int> parsers{0};
  std::atomic<int> fed{0};
  bool reusable = true;
};

// Collects every line it is fed; a line holding "FAIL" is refused.
class LineParser : public Parser<Lines> {
 public:
  explicit LineParser(Tally* t) : t_(t) { t_->parsers.fetch_add(1); }
  base::Status Feed(std::string_view line) override {
    t_->fed.fetch_add(1);
    if (line.find("FAIL") != std::string_view::npos) {
      return base::Unexpected(base::NewError("bad line"));
    }
    lines_.emplace_back(line);
    return {};
  }
  // Hands out a copy: the cache keeps this parser and feeds it further, whatever the caller does
  // to the result.
  Lines Snapshot() override { return lines_; }
  bool Reusable() override { return t_->reusable; }

 private:
  Tally* t_;
  Lines lines_;
};

class HistoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-historycache-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    path_ = Path("a.jsonl");
  }
  std::string Path(const std::string& name) { return base::paths::Join({tmp_->path(), name}); }
  void Write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::WriteFile(path, data));
  }
  void Append(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::AppendFile(path, data));
  }
  // Sets the modification time, so that tests do not depend on the clock's resolution.
  void SetMtime(const std::string& path, int64_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // The factory runs only when the cache cannot continue a saved state, which makes tally_.parsers
  // a count of fresh starts.
  base::Result<Lines> Read(const std::string& path, Cache<Lines>::Post post = nullptr) {
    return cache_.Read(
        path, [this] { return std::make_unique<LineParser>(&tally_); }, post);
  }
  // Lines fed since the last call.
  int Fed() { return tally_.fed.exchange(0); }

  std::optional<base::TempDir> tmp_;
  std::string path_;
  Tally tally_;
  Cache<Lines> cache_;
};

TEST_F(HistoryCacheTest, UnchangedFileFeedsNothingAndCopiesAreSeparate) {
  Write(path_, "{\"a\":1}\n{\"b\":2}\n");
  auto first = Read(path_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, ElementsAre("{\"a\":1}\n", "{\"b\":2}\n"));
  EXPECT_EQ(Fed(), 2);
  first->push_back("changed by the caller");

  // The saved offset 16 equals the file size, so FeedLines gets a limit of 0 and the result comes
  // from the kept parser's Snapshot alone.
  auto second = Read(path_);
  ASSERT_TRUE(second);
  EXPECT_EQ(Fed(), 0);
  EXPECT_THAT(*second, ElementsAre("{\"a\":1}\n", "{\"b\":2}\n"));
  EXPECT_EQ(tally_.parsers.load(), 1);
}

TEST_F(HistoryCacheTest, GrowthFeedsOnlyTheNewLines) {
  Write(path_, "{\"a\":1}\n");
  ASSERT_TRUE(Read(path_));
  Fed();
  // The saved offset is 8 and the file grows to 24 bytes, leaving 16 bytes, two lines, to feed.
  Append(path_, "{\"b\":2}\n{\"c\":3}\n");
  auto got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 2);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(tally_.parsers.load(), 1);

  // Growth that crosses the read buffer and a long line are fed whole.
  const std::string long_line = "{\"x\":\"" + std::string(10000, 'x') + "\"}\n";
  // The line has 10009 bytes, more than two buffers of 4096, so FeedLines puts it together in its
  // pending string and still feeds it once.
  Append(path_, long_line);
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 1);
  EXPECT_EQ(got->back(), long_line);
}

TEST_F(HistoryCacheTest, ReplacedOrRewrittenFilesAreParsedAfresh) {
  Write(path_, "{\"a\":1}\n{\"b\":2}\n");
  ASSERT_TRUE(Read(path_));

  // Another file renamed over the path, larger, with the same beginning.
  const std::string other = Path("other");
  Write(other, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  // The samples at offset 16 are equal in both files and the size has grown, so only the device
  // and inode numbers tell them apart.
  ASSERT_TRUE(base::Rename(other, path_));
  Fed();
  auto got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 3);
  EXPECT_EQ(tally_.parsers.load(), 2);

  // The same file rewritten in place, larger, with other first bytes.
  Write(path_, "{\"z\":9}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n");
  // Growth from 24 to 32 bytes passes the size test, but the first 24 bytes no longer equal the
  // saved samples.
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 4);
  EXPECT_EQ(got->front(), "{\"z\":9}\n");
  EXPECT_EQ(tally_.parsers.load(), 3);

  // Truncated and rewritten to the same size with a new modification time.
  SetMtime(path_, 1'000'000);
  ASSERT_TRUE(Read(path_));
  Fed();
  Write(path_, "{\"y\":8}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n");
  // The size stays 32, so it takes a distinct time to fail the test that lets a file of equal size
  // continue.
  SetMtime(path_, 2'000'000);
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 4);
  EXPECT_EQ(got->front(), "{\"y\":8}\n");

  // The same size and time again: the saved state continues (nothing to feed).
  ASSERT_TRUE(Read(path_));
  EXPECT_EQ(Fed(), 0);
}

TEST_F(HistoryCacheTest, ChangedBytesBeforeTheOldEndAreNoticed) {
  // Same file, grown, but a byte inside the already-fed part changed: the tail sample differs.
  Write(path_, "{\"a\":1}\n{\"b\":2}\n");
  ASSERT_TRUE(Read(path_));
  Fed();
  // The file is shorter than 256 bytes, so both samples span all 16 bytes fed before and the one
  // changed digit shows in each.
  Write(path_, "{\"a\":1}\n{\"b\":3}\n{\"c\":3}\n");
  auto got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 3);
  EXPECT_THAT(*got, ElementsAre("{\"a\":1}\n", "{\"b\":3}\n", "{\"c\":3}\n"));
}

TEST_F(HistoryCacheTest, PartialLastLine) {
  // The first line has 8 bytes and the piece after it 5; that piece is not valid JSON, so the
  // offset stays at 8.
  Write(path_, "{\"a\":1}\n{\"b\":");
  auto got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre("{\"a\":1}\n"));
  EXPECT_EQ(Fed(), 1);

  // Completed later: only the completed line is fed.
  Append(path_, "2}\n");
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 1);
  EXPECT_THAT(*got, ElementsAre("{\"a\":1}\n", "{\"b\":2}\n"));

  // A last line without newline that is whole JSON is fed, and the next read starts over.
  Append(path_, "{\"c\":3}");
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 1);
  EXPECT_EQ(got->back(), "{\"c\":3}");
  const int parsers = tally_.parsers.load();
  // fed_partial made the cache drop parser and offset, so all three lines go to a new parser.
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Fed(), 3);
  EXPECT_EQ(tally_.parsers.load(), parsers + 1);
  EXPECT_EQ(got->size(), 3u);
}

TEST_F(HistoryCacheTest, LargeFilesAreParsedInFullEveryTime) {
  std::string big;
  const std::string line = "{\"k\":\"" + std::string(1000, 'v') + "\"}\n";
  while (big.size() < 40u * 1024 * 1024) big += line;
  Write(path_, big);
  // The text ends with a whole line, so the division is exact: 41569 lines of 1009 bytes, just
  // above 40 MiB and so over the 32 MiB up to which state is kept.
  const int lines = static_cast<int>(big.size() / line.size());
  ASSERT_TRUE(Read(path_));
  EXPECT_EQ(Fed(), lines);
  ASSERT_TRUE(Read(path_));
  EXPECT_EQ(Fed(), lines);
  EXPECT_EQ(tally_.parsers.load(), 2);
}

TEST_F(HistoryCacheTest, ParserThatIsNotReusableStartsOverEachRead) {
  tally_.reusable = false;
  Write(path_, "{\"a\":1}\n");
  ASSERT_TRUE(Read(path_));
  ASSERT_TRUE(Read(path_));
  EXPECT_EQ(Fed(), 2);
  EXPECT_EQ(tally_.parsers.load(), 2);
}

TEST_F(HistoryCacheTest, PostShapesTheCopyNotTheState) {
  Write(path_, "{\"a\":1}\n{\"b\":2}\n");
  auto last_only = [](Lines l) { return Lines{l.back()}; };
  auto got = Read(path_, last_only);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre("{\"b\":2}\n"));
  // Without post both lines come back: the earlier call worked on a snapshot, and the parser kept
  // its own lines.
  got = Read(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(HistoryCacheTest, FeedErrorIsReturnedAndTheNextReadStartsOver) {
  Write(path_, "{\"a\":1}\n");
  ASSERT_TRUE(Read(path_));
  Append(path_, "{\"FAIL\":1}\n");
  // The failing feed clears the saved info, so the next read cannot continue, although the parser
  // still holds the first line.
  auto got = Read(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bad line");
  Write(path_, "{\"a\":1}\n{\"ok\":2}\n");
  Fed();
  got = Read(path_);
  ASSERT_TRUE(got);
  // Two, not one: continuing from the old offset 8 would have fed only the second line.
  EXPECT_EQ(Fed(), 2);
  EXPECT_THAT(*got, ElementsAre("{\"a\":1}\n", "{\"ok\":2}\n"));
}

TEST_F(HistoryCacheTest, MissingFileIsAnError) {
  auto got = Read(Path("missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + Path("missing") + ": no such file or directory");
}

TEST_F(HistoryCacheTest, EvictionGoesByAgeOfCreation) {
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) {
    files.push_back(Path("f" + std::to_string(i)));
    Write(files.back(), "{\"i\":1}\n");
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Read(files[i]));
  ASSERT_TRUE(Read(files[0]));  // used most recently, created first
  ASSERT_TRUE(Read(files[8]));  // the ninth file evicts files[0]
  Fed();
  // files[1] has to be checked before files[0]: reading files[0] again makes a new entry and
  // evicts files[1], by then the oldest.
  ASSERT_TRUE(Read(files[1]));
  EXPECT_EQ(Fed(), 0) << "files[1] is still cached";
  ASSERT_TRUE(Read(files[0]));
  EXPECT_EQ(Fed(), 1) << "files[0] was evicted";
}

TEST_F(HistoryCacheTest, ForgetUsesTheCleanedPath) {
  Write(path_, "{\"a\":1}\n");
  ASSERT_TRUE(Read(path_));
  Fed();
  const std::string doubled = tmp_->path() + "//./a.jsonl";
  ASSERT_TRUE(Read(doubled));
  EXPECT_EQ(Fed(), 0) << "two spellings share one entry";
  cache_.Forget(doubled);
  ASSERT_TRUE(Read(path_));
  EXPECT_EQ(Fed(), 1);
}

// One writer and three readers work on each file. A read may meet the file while it grows, and
// whatever state it then keeps or drops must not lose or repeat a line, which the final count of
// 50 shows.
TEST_F(HistoryCacheTest, ConcurrentReadersOfGrowingFiles) {
  const std::string a = Path("ca"), b = Path("cb");
  Write(a, "");
  Write(b, "");
  std::atomic<bool> failed{false};
  {
    // The threads join when this vector goes out of scope, so the checks below run after the last
    // append and read.
    std::vector<std::jthread> threads;
    for (const std::string& p : {a, b}) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < 50; ++i) {
          if (!base::AppendFile(p, "{\"n\":" + std::to_string(i) + "}\n")) failed = true;
        }
      });
      for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, p] {
          for (int i = 0; i < 50; ++i) {
            if (!Read(p)) failed = true;
          }
        });
      }
    }
  }
  EXPECT_FALSE(failed.load());
  auto got = Read(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 50u);
  EXPECT_EQ(got->back(), "{\"n\":49}\n");
}

TEST_F(HistoryCacheTest, CompleteLooksAtTheByteBeforeTheOffset) {
  EXPECT_TRUE(Complete(Path("missing"), 0));
  EXPECT_FALSE(Complete(Path("missing"), 3));
  // The newline is byte 2, so offset 3 is the one just after it; offset 100 lies past the end,
  // where the one-byte read fails.
  Write(path_, "{}\n{}");
  EXPECT_TRUE(Complete(path_, 3));
  EXPECT_FALSE(Complete(path_, 5));
  EXPECT_FALSE(Complete(path_, 2));
  EXPECT_FALSE(Complete(path_, 100));
}

TEST_F(HistoryCacheTest, MetadataFollowsSizeAndTime) {
  Metadata<int> meta;
  int loads = 0;
  auto load = [&](const std::string& p) -> base::Result<int> {
    ++loads;
    auto data = base::ReadFile(p);
    if (!data) return base::Unexpected(data.error());
    return static_cast<int>(data->size());
  };
  Write(path_, "abc");
  SetMtime(path_, 1'000'000);
  EXPECT_EQ(*meta.Read(path_, load), 3);
  EXPECT_EQ(*meta.Read(tmp_->path() + "//a.jsonl", load), 3);
  EXPECT_EQ(loads, 1);
  // Size and content stay the same; the new time alone causes the load, and the entry is
  // overwritten without moving in the eviction order.
  SetMtime(path_, 1'000'001);  // touched
  EXPECT_EQ(*meta.Read(path_, load), 3);
  EXPECT_EQ(loads, 2);

  // A failing load stores nothing.
  auto failing = [&](const std::string&) -> base::Result<int> {
    ++loads;
    return base::Unexpected(base::NewError("cannot load"));
  };
  const std::string other = Path("other");
  Write(other, "x");
  EXPECT_FALSE(meta.Read(other, failing));
  EXPECT_EQ(*meta.Read(other, load), 1);
  EXPECT_FALSE(meta.Read(Path("missing"), load));

  // After 2048 other files, the first one is loaded again.
  for (int i = 0; i < 2048; ++i) {
    const std::string p = Path("m" + std::to_string(i));
    Write(p, "");
    ASSERT_TRUE(meta.Read(p, load));
  }
  const int before = loads;
  // path_ and other were stored first, so with room for 2048 entries m2046 evicted path_ and m2047
  // evicted other.
  EXPECT_EQ(*meta.Read(path_, load), 3);
  EXPECT_EQ(loads, before + 1);
}

}  // namespace
}  // namespace velnor::agent::historycache
