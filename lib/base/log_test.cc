#include "lib/base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::base {
namespace {

// Strips the "2026/12/16 14:56:00 " prefix; false when the line does not start with one.
bool StripPrefix(std::string_view line, std::string* text) {
  static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  constexpr size_t kLen = 20;
  if (line.size() < kLen || !std::regex_match(line.begin(), line.begin() + kLen, kPrefix)) {
    return false;
  }
  *text = line.substr(kLen);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, "\n");
  EXPECT_EQ(lines.back(), "") << "output must end in a newline";
  lines.pop_back();
  return lines;
}

TEST(LogTest, PrefixAndNewline) {
  CaptureLogs(true);
  LogLine("[http] GET / status=200");
  Logf("[kanban] task.execute.error root=%s task=%s err=%v", "r1", "task_1", NewError("boom"));
  LogLine("ends in newline\n");
  LogLine("");
  CaptureLogs(false);
  const std::vector<std::string> lines = Lines(TakeCapturedLogs());
  const std::vector<std::string> want = {"[http] GET / status=200",
                                         "[kanban] task.execute.error root=r1 task=task_1 err=boom",
                                         "ends in newline", ""};
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::string text;
    ASSERT_TRUE(StripPrefix(lines[i], &text)) << lines[i];
    EXPECT_EQ(text, want[i]);
  }
  EXPECT_EQ(TakeCapturedLogs(), "");
}

TEST(LogTest, PrefixIsLocalTime) {
  std::time_t before, after;
  {
    // A zone nine hours east of UTC, given as a POSIX rule so that no zone files are needed.
    testutil::ScopedEnv tz("TZ", "XST-9");
    tzset();
    CaptureLogs(true);
    before = std::time(nullptr);
    LogLine("x");
    after = std::time(nullptr);
    CaptureLogs(false);
  }
  tzset();
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 9 * 3600;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    allowed.insert(buf);
  }
  const std::string got = TakeCapturedLogs();
  EXPECT_TRUE(allowed.count(got)) << got;
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  // A pipe: writes above its atomic size may interleave, so only the logger keeps lines whole.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out;
  std::jthread reader([&out, rfd = fds[0]] {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(rfd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  SetLogFD(fds[1]);
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(6000, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &pad] {
        for (int i = 0; i < kLines; ++i) Logf("[test] thread=%d line=%d %s", t, i, pad);
      });
    }
  }
  SetLogFD(2);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    std::string text;
    ASSERT_TRUE(StripPrefix(line, &text)) << line.substr(0, 80);
    int t = -1, i = -1, n = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "[test] thread=%d line=%d %n", &t, &i, &n), 2)
        << text.substr(0, 80);
    EXPECT_EQ(text.substr(n), pad) << "line " << t << "/" << i << " was cut or mixed";
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A scratch log file opened for appending, as the background service's is.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velnor-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/velnor.log";
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    SetLogRotation("", 0, 0);
    SetLogFD(2);
    close(fd_);
    (void)RemoveAll(dir_);
  }
  // The lines written so far, without their prefixes.
  std::vector<std::string> Texts() {
    Result<std::string> text = ReadFile(path_);
    EXPECT_TRUE(text.has_value());
    std::vector<std::string> out;
    if (!text || text->empty()) return out;
    for (const std::string& line : Lines(*text)) {
      std::string t;
      EXPECT_TRUE(StripPrefix(line, &t)) << line;
      out.push_back(t);
    }
    return out;
  }
  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(LogFileTest, LinesLandWholeAndInOrder) {
  // Buffered lines of several threads share writes, between lines written at once; each
  // thread's lines keep their order, and FlushLogs returns once all of them are in the file.
  SetLogFD(fd_);
  constexpr int kThreads = 4, kLines = 3000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 100 == 99) {
            Logf("[test] thread=%d line=%d", t, i);
          } else {
            LogfBuffered("[test] thread=%d line=%d", t, i);
          }
        }
      });
    }
  }
  FlushLogs();
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& text : texts) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "[test] thread=%d line=%d", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(i, next[t]++) << "out of order: " << text;
  }
}

TEST_F(LogFileTest, ALineIsInTheLogWhenLogLineReturnsAfterTheBufferedOnes) {
  SetLogFD(fd_);
  LogLineBuffered("[test] buffered 1");
  LogLineBuffered("[test] buffered 2");
  LogLine("[test] at once");
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"[test] buffered 1", "[test] buffered 2", "[test] at once"}));
}

TEST_F(LogFileTest, SwitchingTheDescriptorKeepsEarlierLinesOnTheOld) {
  SetLogFD(fd_);
  LogLineBuffered("[test] before");
  SetLogFD(2);
  EXPECT_EQ(Texts(), std::vector<std::string>{"[test] before"});
}

TEST_F(LogFileTest, LinesLoggedJustBeforeTheProcessEndsAreWritten) {
  // A process that logs and ends at once: by exit (the writer's last batch) or by _exit after
  // FlushLogs. Each runs in a new copy of this program, which finds the file by its name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (The copy runs SetUp again, making a file of its own: it keeps the name it was given.)
  const char* given = getenv("VELNOR_LOG_TEST_FILE");
  testutil::ScopedEnv file("VELNOR_LOG_TEST_FILE", given != nullptr ? given : path_);
  auto open_log = [] {
    return open(getenv("VELNOR_LOG_TEST_FILE"), O_WRONLY | O_APPEND | O_CLOEXEC);
  };
  EXPECT_EXIT(
      {
        SetLogFD(open_log());
        for (int i = 0; i < 500; ++i) LogfBuffered("[test] exit line=%d", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SetLogFD(open_log());
        for (int i = 0; i < 500; ++i) LogfBuffered("[test] _exit line=%d", i);
        FlushLogs();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> want;
  for (const char* way : {"exit", "_exit"}) {
    for (int i = 0; i < 500; ++i) want.push_back(Sprintf("[test] %s line=%d", way, i));
  }
  EXPECT_EQ(Texts(), want);
}

TEST_F(LogFileTest, AForkedChildWritesItsOwnLines) {
  // The child has no writer thread of its own; the parent's buffered lines stay the parent's.
  SetLogFD(fd_);
  LogLineBuffered("[test] parent before");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogLineBuffered("[test] child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FlushLogs();
  std::vector<std::string> texts = Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"[test] child", "[test] parent before"}));
}

TEST_F(LogFileTest, RotateLogIfNeededShiftsTheNumberedFiles) {
  const std::string log = dir_ + "/rotated.log";
  auto content = [&](const std::string& p) { return ReadFile(p).value_or("<missing>"); };
  // Below the limit: left alone.
  ASSERT_TRUE(WriteFile(log, std::string(99, 'x')));
  ASSERT_TRUE(RotateLogIfNeeded(log, 100, 3));
  EXPECT_EQ(content(log).size(), 99u);
  // At the limit with only the log: it becomes .1.
  ASSERT_TRUE(AppendFile(log, "y"));
  ASSERT_TRUE(RotateLogIfNeeded(log, 100, 3));
  EXPECT_EQ(content(log), "<missing>");
  EXPECT_EQ(content(log + ".1").size(), 100u);
  // With .1 .2 .3 present: .3 dropped, the others move up one.
  ASSERT_TRUE(WriteFile(log + ".1", "one"));
  ASSERT_TRUE(WriteFile(log + ".2", "two"));
  ASSERT_TRUE(WriteFile(log + ".3", "three"));
  ASSERT_TRUE(WriteFile(log, std::string(200, 'n')));
  ASSERT_TRUE(RotateLogIfNeeded(log, 100, 3));
  EXPECT_EQ(content(log + ".1").size(), 200u);
  EXPECT_EQ(content(log + ".2"), "one");
  EXPECT_EQ(content(log + ".3"), "two");
  EXPECT_EQ(content(log + ".4"), "<missing>");
  // Nothing to do: a missing file, a blank path, no limit.
  EXPECT_TRUE(RotateLogIfNeeded(dir_ + "/none.log", 100, 3));
  EXPECT_TRUE(RotateLogIfNeeded(" ", 100, 3));
  ASSERT_TRUE(WriteFile(log, std::string(200, 'n')));
  EXPECT_TRUE(RotateLogIfNeeded(log, 0, 3));
  EXPECT_EQ(content(log).size(), 200u);
}

// The service's log is rotated by size as it is written: the files hold every line in order,
// the oldest dropped beyond the kept number, and the logger's descriptor (where a child's
// standard error may point too) writes to the new file.
TEST_F(LogFileTest, TheLogIsRotatedBySizeWhileItIsWritten) {
  SetLogFD(fd_);
  SetLogRotation(path_, 1000, 3);
  const std::string pad(40, 'x');
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      Logf("[test] line=%d %s", i, pad);
    } else {
      LogfBuffered("[test] line=%d %s", i, pad);
    }
  }
  FlushLogs();
  ASSERT_EQ(::write(fd_, "raw\n", 4), 4);  // as a child writing to the same descriptor
  auto texts_of = [&](const std::string& path) {
    std::vector<std::string> out;
    auto text = ReadFile(path);
    if (!text) return out;
    for (const std::string& line : Lines(*text)) {
      std::string t;
      out.push_back(StripPrefix(line, &t) ? t : line);
    }
    return out;
  };
  EXPECT_FALSE(Exists(path_ + ".4").value_or(true));
  std::vector<std::string> all;
  for (const std::string& name : {path_ + ".3", path_ + ".2", path_ + ".1"}) {
    auto info = Stat(name);
    ASSERT_TRUE(info.has_value()) << name;
    EXPECT_GE(info->size, 1000) << name;
    for (std::string& t : texts_of(name)) all.push_back(std::move(t));
  }
  std::vector<std::string> current = texts_of(path_);
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back(), "raw");
  current.pop_back();
  all.insert(all.end(), current.begin(), current.end());
  ASSERT_FALSE(all.empty());
  int first = -1;
  ASSERT_EQ(std::sscanf(all[0].c_str(), "[test] line=%d", &first), 1) << all[0];
  ASSERT_EQ(all.size(), static_cast<size_t>(300 - first));  // the newest lines, none missing
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], Sprintf("[test] line=%d %s", first + static_cast<int>(i), pad));
  }

  // A log that another process rotated is followed to the new file, without renaming again.
  const std::string newest_before = ReadFile(path_ + ".1").value_or("");
  ASSERT_TRUE(Rename(path_, dir_ + "/moved.log"));
  int after = 0;
  for (; after < 100 && !Exists(path_).value_or(false); ++after) {
    Logf("[test] after=%d %s", after, pad);
  }
  Logf("[test] after=%d %s", after, pad);
  auto moved = Stat(dir_ + "/moved.log");
  ASSERT_TRUE(moved.has_value());
  EXPECT_GE(moved->size, 1000);
  EXPECT_LT(moved->size, 1000 + 100);
  EXPECT_EQ(texts_of(path_), std::vector<std::string>{Sprintf("[test] after=%d %s", after, pad)});
  EXPECT_EQ(ReadFile(path_ + ".1").value_or(""), newest_before);

  // A logger that writes elsewhere than the path given rotates nothing.
  ASSERT_TRUE(WriteFile(dir_ + "/other.log", std::string(2000, 'o')));
  SetLogRotation(dir_ + "/other.log", 10, 3);
  Logf("[test] not rotated");
  EXPECT_FALSE(Exists(dir_ + "/other.log.1").value_or(true));
  EXPECT_EQ(texts_of(path_).back(), "[test] not rotated");
}

// A value too long for a line keeps its place, cut at a character boundary, with its length.
TEST(LogTest, LogValueCutsLongValuesAndSaysTheirLength) {
  EXPECT_EQ(LogValue("short", 10), "short");
  EXPECT_EQ(LogValue(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(LogValue(std::string(11, 'a'), 10), std::string(10, 'a') + "...(11 bytes)");
  // "é" is two bytes: a cut in its middle leaves it out whole.
  EXPECT_EQ(LogValue("abcdefghi\u00e9z", 10), "abcdefghi...(12 bytes)");
  EXPECT_EQ(LogValue(std::string(5000, 'q')).size(), kLogValueMax + 15);
}

// The captured lines without their prefixes.
std::vector<std::string> TakeTexts() {
  std::vector<std::string> out;
  for (const std::string& line : Lines(TakeCapturedLogs())) {
    std::string text;
    EXPECT_TRUE(StripPrefix(line, &text)) << line;
    out.push_back(text);
  }
  return out;
}

class LogLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { CaptureLogs(true); }
  void TearDown() override { CaptureLogs(false); }
  LogLimiter::Options Opts(int burst) {
    return {.burst = burst, .max_line = 64, .now = [this] { return now_; }};
  }
  void Advance(std::chrono::seconds d) { now_ += d; }
  LogLimiter::Clock::time_point now_{};
};

// A program that writes junk for ever gets its first lines logged, then one count a minute.
TEST_F(LogLimiterTest, AFloodBecomesACountPerMinute) {
  {
    LogLimiter lim("[agent/x][stderr] agent=a", Opts(3));
    // A line every millisecond for 100 s.
    for (int i = 0; i < 100000; ++i) {
      lim.Logf("[agent/x][stderr] agent=a junk %d", i);
      now_ += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(TakeTexts(),
              (std::vector<std::string>{
                  "[agent/x][stderr] agent=a junk 0",
                  "[agent/x][stderr] agent=a junk 1",
                  "[agent/x][stderr] agent=a junk 2",
                  "[agent/x][stderr] agent=a log_limited after_lines=3 report_every=1m0s",
                  "[agent/x][stderr] agent=a lines_held_back=59997",
              }));
    EXPECT_EQ(lim.HeldBack(), 99997);
  }
  // The end reports what was held back since the last report.
  EXPECT_EQ(TakeTexts(),
            (std::vector<std::string>{"[agent/x][stderr] agent=a lines_held_back=40000"}));
}

// A quiet minute gives the burst back; lines below the burst all pass, and a long line is cut
// at a character boundary.
TEST_F(LogLimiterTest, OccasionalLinesPassAndLongOnesAreCut) {
  LogLimiter lim("[p]", Opts(2));
  lim.LogLine("one");
  lim.LogLine("two");
  lim.LogLine("three");
  EXPECT_EQ(TakeTexts().size(), 3u);  // two lines and the note
  Advance(std::chrono::seconds(61));
  lim.LogLine("four");  // the held line is reported; after a quiet minute lines pass again
  Advance(std::chrono::seconds(61));
  lim.LogLine("five");
  lim.LogLine(std::string(63, 'x') + "\xc3\xa9" + std::string(500, 'y'));
  EXPECT_EQ(TakeTexts(), (std::vector<std::string>{"[p] lines_held_back=1", "four", "five",
                                                   std::string(63, 'x') + " ...(502 bytes cut)"}));
  for (int minute = 0; minute < 5; ++minute) {
    Advance(std::chrono::seconds(61));
    lim.LogLine("rare");
  }
  EXPECT_EQ(TakeTexts(), std::vector<std::string>(5, "rare"));
}

}  // namespace
}  // namespace velnor::base
