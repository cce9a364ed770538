/*
 * Tests the debug log against real files in a temporary root: which configs enable a logger, what
 * reaches the session file, and what is logged on failure. Each test writes debug.json first and
 * then makes its loggers, because a logger reads the config only in its constructor. Server log
 * output is captured throughout, so a test can demand silence as well as a message. Taking the
 * captured text also empties it, which lets one test check several steps in turn.
 */
#include "server/internal/agent/logs/agent_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::agent::logs {
namespace {

using ::testing::HasSubstr;

// Gives each test its own project root and a separate home directory, both removed with the
// temporary directory that holds them.
class AgentLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-debuglog-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    root_ = base::paths::Join({tmp_->path(), "proj"});
    home_ = base::paths::Join({tmp_->path(), "home"});
    ASSERT_TRUE(base::MkdirAll(root_));
    ASSERT_TRUE(base::MkdirAll(home_));
    if (const char* h = getenv("HOME")) old_home_ = h;
    // HOME points at an empty directory, so a .velnor created there by mistake would be noticed
    // and the user's real one stays untouched.
    setenv("HOME", home_.c_str(), 1);
    base::CaptureLogs(true);
  }
  void TearDown() override {
    base::CaptureLogs(false);
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  void WriteConfig(const std::string& text) {
    // The logger has not run yet, so the metadata directory may not exist and must be made before
    // the file.
    ASSERT_TRUE(base::MkdirAll(base::paths::Join({root_, ".velnor"})));
    ASSERT_TRUE(base::WriteFile(base::paths::Join({root_, ".velnor", "debug.json"}), text));
  }
  std::string LogPath(const std::string& key) {
    return base::paths::Join({root_, ".velnor", "sessions", key + ".debug.jsonl"});
  }
  // A missing file reads as "" just like an empty one, so tests that need the file to be absent
  // ask base::Exists instead.
  std::string LogOf(const std::string& key) { return base::ReadFile(LogPath(key)).value_or(""); }

  std::optional<base::TempDir> tmp_;
  std::string root_, home_;
  std::optional<std::string> old_home_;
};

TEST_F(AgentLoggerTest, NoConfigWritesAndLogsNothing) {
  auto logger = NewAgentLogger(root_, "claude-s1", "claude");
  EXPECT_FALSE(logger->enabled());
  logger->AppendRaw(R"({"type":"tool_use"})");
  // value_or(true) makes a failed existence check count as "exists", so an error cannot pass for
  // absence.
  EXPECT_FALSE(base::Exists(LogPath("claude-s1")).value_or(true));
  EXPECT_EQ(base::TakeCapturedLogs(), "");
  AppendRaw(nullptr, "{}");  // an absent logger is harmless
}

TEST_F(AgentLoggerTest, WhichAgentsAreEnabled) {
  // The null entry decodes to false without an error, which the empty log at the end of the test
  // confirms.
  WriteConfig(R"({"claude": true, "Codex": true, "gemini": false, "old": null})");
  struct Case {
    std::string agent, key;
    bool enabled;
  } cases[] = {
      {" Claude ", "claude-s1", true},  // the agent name is trimmed and lower-cased
      {"codex", "codex-s1", false},     // only lower-case member names can match
      {"gemini", "gemini-s1", false},
      {"old", "old-s1", false},
      {"other", "other-s1", false},
      {"claude", "   ", false},  // a blank session key disables the logger
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentLogger(root_, c.key, c.agent).enabled(), c.enabled) << c.agent;
  }
  EXPECT_FALSE(LoadEnabled("  ", "claude"));
  EXPECT_TRUE(LoadEnabled(" " + root_ + " ", "CLAUDE"));
  EXPECT_EQ(base::TakeCapturedLogs(), "");
}

TEST_F(AgentLoggerTest, UndecodableConfigIsLoggedAtEachOpen) {
  // Three ways to fail: a value that is not a boolean, a document that is not an object, and text
  // that is not JSON.
  for (std::string text : {R"({"claude": "yes"})", "[true]", "{oops"}) {
    WriteConfig(text);
    EXPECT_FALSE(AgentLogger(root_, "claude-s1", " Claude").enabled()) << text;
    EXPECT_FALSE(AgentLogger(root_, "claude-s2", "claude").enabled()) << text;
    const std::string logs = base::TakeCapturedLogs();
    EXPECT_THAT(logs, HasSubstr("[agent/debuglog] config.parse.error agent=claude err="));
    // Two loggers were made, so two lines are expected: the parse result is not remembered between
    // constructions.
    EXPECT_EQ(base::Split(base::TrimSpace(logs), "\n").size(), 2u) << logs;
  }
  WriteConfig(R"({"claude": "yes"})");
  (void)AgentLogger(root_, "k", "claude");
  EXPECT_THAT(base::TakeCapturedLogs(), HasSubstr("cannot unmarshal string"));
}

TEST_F(AgentLoggerTest, RecordsAreTrimmedLines) {
  WriteConfig(R"({"claude": true})");
  AgentLogger logger(root_, " claude-s1 ", "claude");
  ASSERT_TRUE(logger.enabled());
  logger.AppendRaw(" \n\t ");
  // A blank record returns before the file is opened, so not even an empty file appears.
  EXPECT_FALSE(base::Exists(LogPath("claude-s1")).value_or(true));
  logger.AppendRaw("  \n{\"type\":\"tool_use\",\"id\":\"t1\"}\r\n\n ");
  logger.AppendRaw(R"({"type":"tool_result","id":"t1"})");
  // The outer spaces, \r and newlines of the first record are gone, and each record ends in
  // exactly one \n.
  EXPECT_EQ(LogOf("claude-s1"),
            "{\"type\":\"tool_use\",\"id\":\"t1\"}\n{\"type\":\"tool_result\",\"id\":\"t1\"}\n");

  // Deleting the file while the session runs: the next record creates it again.
  ASSERT_TRUE(base::RemoveFile(LogPath("claude-s1")));
  logger.AppendRaw("{\"n\":3}");
  EXPECT_EQ(LogOf("claude-s1"), "{\"n\":3}\n");
  EXPECT_EQ(base::TakeCapturedLogs(), "");

  // A later change of debug.json does not reach a logger already made.
  WriteConfig(R"({"claude": false})");
  logger.AppendRaw("{\"n\":4}");
  EXPECT_EQ(LogOf("claude-s1"), "{\"n\":3}\n{\"n\":4}\n");
}

TEST_F(AgentLoggerTest, AlwaysTheProjectMetadataDirectory) {
  // Whatever a registry says about this root, the logger reads and writes .velnor in the root,
  // never a metadata directory in the home directory.
  WriteConfig(R"({"codex": true})");
  AgentLogger logger(root_, "codex-s1", "codex");
  ASSERT_TRUE(logger.enabled());
  logger.AppendRaw("{}");
  EXPECT_EQ(LogOf("codex-s1"), "{}\n");
  EXPECT_FALSE(base::Exists(base::paths::Join({home_, ".velnor"})).value_or(true));
}

TEST_F(AgentLoggerTest, OpenFailureIsLoggedAndTheRecordLost) {
  WriteConfig(R"({"claude": true})");
  // The key only has to be non-blank to enable the logger. The path becomes
  // sessions/../../escape.debug.jsonl, which leaves .velnor, and the open is refused when the
  // first record arrives.
  AgentLogger climbing(root_, "../../escape", "claude");
  ASSERT_TRUE(climbing.enabled());
  climbing.AppendRaw("{}");
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/debuglog] toolcall.open.error session=../../escape err="));

  // The sessions directory's place is taken by a file.
  ASSERT_TRUE(base::WriteFile(base::paths::Join({root_, ".velnor", "sessions"}), "x"));
  AgentLogger blocked(root_, "claude-s1", "claude");
  blocked.AppendRaw("{}");
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/debuglog] toolcall.open.error session=claude-s1 err="));
}

TEST_F(AgentLoggerTest, ConcurrentRecordsDoNotInterleave) {
  WriteConfig(R"({"claude": true})");
  AgentLogger logger(root_, "claude-s1", "claude");
  constexpr int kThreads = 4, kLines = 100;
  // A long payload gives mixed writes more room to show up as a damaged line.
  const std::string payload(500, 'p');
  {
    // The jthreads join when this block closes, so the file is read only after the last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.AppendRaw("{\"t\":" + std::to_string(t) + ",\"p\":\"" + payload + "\"}");
        }
      });
    }
  }
  auto lines = base::Split(LogOf("claude-s1"), "\n");
  // 4 threads times 100 lines is 400 records; the final newline adds one empty piece, making 401.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const auto& l : lines) {
    // Checks that each line is whole; the order between threads is left open.
    EXPECT_TRUE(l.starts_with("{\"t\":") && l.ends_with(payload + "\"}")) << l;
  }
}

}  // namespace
}  // namespace velnor::agent::logs
