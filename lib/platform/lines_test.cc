/*
 * Exercises line splitting and the single-writer queue, first with in-memory streams and then with
 * real pipes. StringSource and ReadAllLines run a table of inputs at several read sizes, so the
 * result must not depend on where a read breaks a line. The pipe tests keep one side quiet or
 * leave its data unread, so that a cancelled context or Stop is what ends the wait.
 */
#include "lib/platform/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velnor::platform {
namespace {

using ::testing::ElementsAreArray;

// A stream handing out at most `step` bytes per read, so that lines cross read boundaries.
ReadFn StringSource(std::string data, size_t step) {
  // Shared because the closure's captures are const when it is called; copies of the ReadFn also
  // go on from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), step, pos](std::span<char> buf) -> base::Result<size_t> {
    // With "a\nbb" and a step of 3, the reads give 3 bytes, then 1, then 0 for the end of the
    // stream.
    size_t n = std::min({step, buf.size(), data.size() - *pos});
    data.copy(buf.data(), n, *pos);
    *pos += n;
    return n;
  };
}

// Every line up to the end, or the error that stopped reading (as "error: <text>").
std::vector<std::string> ReadAllLines(LineReader& r, const ReadFn& read) {
  std::vector<std::string> out;
  while (true) {
    auto line = r.Next(read);
    // The loop has to stop here: under kFail a line over the limit gives the same error on later
    // calls too, so going on would not end.
    if (!line) {
      out.push_back("error: " + line.error().Message());
      return out;
    }
    if (!line->has_value()) return out;
    // Copied, since the view is valid only until the next call.
    out.emplace_back(**line);
  }
}

TEST(LineReaderTest, SplitsAndLimits) {
  struct Case {
    const char* name;
    std::string input;
    LineReaderOptions opt;
    std::vector<std::string> want;
  };
  // In "cut keeps draining", abcdefghijk is given as abcd and the rest is skipped up to its line
  // feed, so z is the next line. The unterminated longtail is cut to long, and its remainder is
  // dropped at the end of the stream.
  const std::vector<Case> cases = {
      {"plain", "a\nbb\r\n\nlast", {}, {"a", "bb", "", "last"}},
      {"empty stream", "", {}, {}},
      {"keep line ends", "a\r\nb\nc", {.keep_line_end = true}, {"a\r\n", "b\n", "c"}},
      {"no limit takes long lines",
       std::string(200000, 'x') + "\ny",
       {},
       {std::string(200000, 'x'), "y"}},
      {"exactly at the limit", "abcd\nab\n", {.max_line = 4}, {"abcd", "ab"}},
      {"carriage return counts", "abcd\r\n", {.max_line = 4}, {"error: token too long"}},
      {"over the limit fails", "ab\nabcde\nz\n", {.max_line = 4}, {"ab", "error: token too long"}},
      {"last line over the limit", "abcde", {.max_line = 4}, {"error: token too long"}},
      {"cut keeps draining",
       "ab\nabcdefghijk\nz\nlongtail",
       {.max_line = 4, .long_lines = LongLines::kCut},
       {"ab", "abcd", "z", "long"}},
      {"cut exactly at the limit",
       "abcd\n",
       {.max_line = 4, .long_lines = LongLines::kCut},
       {"abcd"}},
  };
  for (const Case& c : cases) {
    // The last step is larger than the inputs, so there the reader's own request limits a read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      LineReader r(c.opt);
      EXPECT_THAT(ReadAllLines(r, StringSource(c.input, step)), ElementsAreArray(c.want));
    }
  }
}

TEST(LineReaderTest, ReadErrorKeepsBytesForTheNextCall) {
  LineReader r;
  int calls = 0;
  ReadFn read = [&](std::span<char> buf) -> base::Result<size_t> {
    ++calls;
    if (calls == 1) return std::string_view("par").copy(buf.data(), buf.size());
    if (calls == 2) return base::Unexpected(base::NewError("boom"));
    if (calls == 3) return std::string_view("tial\n").copy(buf.data(), buf.size());
    return size_t{0};
  };
  // This call makes two reads: "par" holds no line feed, so the reader asks again and meets the
  // error. The third read then completes the kept bytes.
  auto first = r.Next(read);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "boom");
  auto second = r.Next(read);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "partial");
}

TEST(LineReaderTest, PipeReadEndsWithContextAndResumes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileDesc rd(fds[0], "|0"), wr(fds[1], "|1");
  LineReader r;

  // The first read takes all six bytes, so "tw" waits in the reader's buffer, not in the pipe.
  ASSERT_TRUE(wr.WriteAll("one\ntw"));
  auto one = r.Next(base::Background(), rd);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, "one");

  // The line is incomplete and the writer is quiet: only the context ends the wait.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may land before or during the wait; both give kCanceled.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto blocked = r.Next(ctx, rd);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::kCanceled));

  ASSERT_TRUE(wr.WriteAll("o\n"));
  ASSERT_TRUE(wr.Close());
  auto two = r.Next(base::Background(), rd);
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ(**two, "two");
  auto end = r.Next(base::Background(), rd);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

struct Pipe {
  FileDesc rd, wr;
};
Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {FileDesc(fds[0], "|0"), FileDesc(fds[1], "|1")};
}

const base::Error kErrTestClosed = base::NewError("test writer closed");

TEST(LineWriterTest, CancelledCallerStillGetsItsLineWrittenWholeAndInOrder) {
  Pipe p = MakePipe();
  LineWriter w(kErrTestClosed);
  w.Start(std::move(p.wr));
  // Far more than a pipe holds, so the write is still going when its caller gives up.
  const std::string big = std::string(1 << 20, 'x') + "\n";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  // Nobody reads yet, so the write cannot finish. The job is queued even if ctx has already ended,
  // so the big line is due in the pipe either way.
  base::Status first = w.Write(ctx, big);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), base::kCanceled));

  std::string got;
  std::jthread reader([&] {
    auto all = p.rd.ReadAll(base::Background());
    if (all) got = std::move(*all);
  });
  EXPECT_TRUE(w.Write(base::Background(), "next\n"));
  // Closing the write end is what lets ReadAll return; without it the join below would hang.
  EXPECT_TRUE(w.CloseInput(base::Background()));
  reader.join();
  EXPECT_EQ(got, big + "next\n");

  base::Status late = w.Write(base::Background(), "late\n");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), kErrTestClosed));
}

TEST(LineWriterTest, StopEndsABlockedWrite) {
  Pipe p = MakePipe();
  LineWriter w(kErrTestClosed);
  w.Start(std::move(p.wr));
  base::Status st;
  std::jthread writer([&] { st = w.Write(base::Background(), std::string(1 << 20, 'y') + "\n"); });
  // Once bytes arrive the write has begun; with nobody reading the rest it cannot finish.
  std::string chunk(4096, 0);
  ASSERT_TRUE(p.rd.Read(base::Background(), std::span<char>(chunk)));
  w.Stop();
  // The writer thread assigns st, so the join has to come before st is looked at.
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrTestClosed));
  // Here the refusal comes from Enqueue, which sees stop_ and queues nothing.
  base::Status after = w.Write(base::Background(), "z\n");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), kErrTestClosed));
}

}  // namespace
}  // namespace velnor::platform
