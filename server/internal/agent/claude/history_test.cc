// Listing the conversations Claude Code recorded for a root, over transcript trees in a
// temporary home directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"
#include "server/internal/agent/claude/internal/history.h"
#include "server/internal/agent/claude/testing/transcripts.h"
#include "server/internal/apperr/apperr.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::agent::claude {
namespace {

using testing::Entry;
using testing::Line;
using testing::Str;
using testing::WriteAt;

// Builds transcript trees with chosen modification times under a temporary home, then reads them
// back through the importer and checks which conversations appear, in what order and with what
// previews. The tests on the History fixture write files first and then list or scan; since
// ordering rests on file times, each transcript is placed at an offset in seconds from one fixed
// base instead of the clock. The remaining tests need no fixture: they check how an importer is
// registered and built, which user texts count as a person's words, and how the line reader splits
// a file.
constexpr int64_t kHistoryBase = 1'800'000'000;

base::Time At(int64_t sec) { return base::Time::FromUnix(sec); }

class History : public testing::HomeTest {
 protected:
  // A transcript of session id with one user line, modified at kHistoryBase + sec.
  void Session(std::string_view id, int64_t sec, std::string_view user_text = "hello",
               std::string_view rel = "") {
    // A non-empty rel replaces the whole path below the project directory, so a test can put a
    // transcript in a subdirectory or give it another extension while its session id stays id.
    std::string path =
        ProjectDir(root_) + "/" + (rel.empty() ? std::string(id) + ".jsonl" : std::string(rel));
    // The first line carries a session id but neither cwd nor user text, so inspecting the head
    // has to go on to the second line before the conversation is complete.
    WriteAt(path,
            Line({.type = "queue-operation", .session_id = std::string(id)}) + "\n" +
                Line({.content = Str(user_text), .session_id = std::string(id), .cwd = root_}) +
                "\n",
            kHistoryBase + sec);
  }
  // Returns the session ids in listing order. A failed listing is recorded as a test failure and
  // yields an empty vector, so a test that expects no ids cannot pass by way of an error.
  std::vector<std::string> Ids(const types::ListExternalSessionsInput& in) {
    auto got = importer_->ListExternalSessions(base::Background(), in);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& s : got->items) ids.push_back(s.agent_session_id);
    }
    return ids;
  }
};

TEST_F(History, NothingRecordedListsNothing) {
  EXPECT_EQ(importer_->AgentName(), "claude");
  EXPECT_EQ(importer_->BaseDir(), home_ + "/.claude/projects");
  EXPECT_TRUE(Ids({.root_path = root_}).empty());  // no projects directory
  WriteAt(ProjectDir(root_), "a file", 0);         // the project "directory" is a file
  EXPECT_TRUE(Ids({.root_path = root_}).empty());
  auto blank = importer_->ListExternalSessions(base::Background(), {.root_path = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "root path required");
  // The streaming entry point makes the same check on the root as the listing: an empty root path
  // is an error, not an empty scan.
  base::Status scan = importer_->ScanExternalSessions(
      base::Background(), {}, [](const auto&) -> base::Result<bool> { return true; });
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Message(), "root path required");
}

TEST_F(History, NewestFirstWithinLimitsAndTimeBounds) {
  // 25 sessions are more than the default limit of 20, so the default shows as a cut. Session s00
  // is the oldest and s24 the newest, one second apart.
  for (int i = 0; i < 25; ++i) Session(base::Sprintf("s%02d", i), i);
  std::vector<std::string> newest;
  for (int i = 24; i >= 0; --i) newest.push_back(base::Sprintf("s%02d", i));
  auto first = [&](size_t n, size_t from = 0) {
    return std::vector<std::string>(newest.begin() + from, newest.begin() + from + n);
  };
  struct Case {
    std::string what;
    types::ListExternalSessionsInput in;
    std::vector<std::string> want;
  };
  // The link has a different path text from root_, yet must lead to the same project directory,
  // whose name depends on the root.
  const std::string link = tmp_->path() + "/link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  // The bounds are exclusive. Before base+20 drops s20 itself, so a limit of 2 gives s19 and s18;
  // after base+21 drops s21 and leaves three sessions although the limit is 10; between base+2 and
  // base+5 only s04 and s03 remain.
  for (const Case& c : std::vector<Case>{
           {"limit 0 gives 20", {.root_path = root_}, first(20)},
           {"a negative limit gives 20", {.root_path = root_, .limit = -4}, first(20)},
           {"limit 3", {.root_path = root_, .limit = 3}, first(3)},
           {"surrounding spaces", {.root_path = "  " + root_ + "/ ", .limit = 3}, first(3)},
           {"a link to the root", {.root_path = link, .limit = 3}, first(3)},
           {"before is strict",
            {.root_path = root_, .before_time = At(kHistoryBase + 20), .limit = 2},
            {"s19", "s18"}},
           {"after is strict and ends the walk",
            {.root_path = root_, .after_time = At(kHistoryBase + 21), .limit = 10},
            {"s24", "s23", "s22"}},
           {"both bounds",
            {.root_path = root_,
            .before_time = At(kHistoryBase + 5),
            .after_time = At(kHistoryBase + 2)},
            {"s04", "s03"}},
       }) {
    EXPECT_EQ(Ids(c.in), c.want) << c.what;
  }

  // A visitor sees them in order and stops the scan when it says so.
  std::vector<std::string> seen;
  ASSERT_TRUE(importer_->ScanExternalSessions(
      base::Background(), {.root_path = root_},
      [&](const types::ExternalSessionSummary& s) -> base::Result<bool> {
        seen.push_back(s.agent_session_id);
        // The id is stored before the size is compared, so the fourth call returns false and the
        // session that stops the scan is still among those seen.
        return seen.size() < 4;
      }));
  EXPECT_EQ(seen, first(4));
  // Its error ends the scan.
  base::Status failed = importer_->ScanExternalSessions(
      base::Background(), {.root_path = root_},
      [](const auto&) -> base::Result<bool> { return base::Unexpected(base::NewError("full")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "full");
  // So does the end of the context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, while 25 sessions are there to be found: the listing has to fail
  // rather than return an empty or partial result.
  cancel();
  auto cancelled = importer_->ListExternalSessions(ctx, {.root_path = root_});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

TEST_F(History, WhichFilesAreConversations) {
  const std::string dir = ProjectDir(root_);
  // Transcripts count at any depth, except below a "subagents" directory, and the extension is
  // compared with regard to case. The three that must be left out get offset 30, so if one were
  // listed it would come first in the rows.
  Session("plain", 10, "first words");
  Session("deeper", 9, "x", "nested/deeper.jsonl");
  Session("sub", 30, "x", "plain/subagents/agent-1.jsonl");
  Session("caps", 30, "x", "caps.JSONL");
  Session("other-ext", 30, "x", "notes.json");
  // No cwd, or no session id: not a conversation.
  WriteAt(dir + "/nocwd.jsonl", Line({.content = Str("x"), .session_id = "nocwd"}) + "\n",
          kHistoryBase + 20);
  WriteAt(dir + "/noid.jsonl", Line({.content = Str("x"), .cwd = root_}) + "\n", kHistoryBase + 20);
  // Damaged lines and no final newline; the user's words come only after command notices, the
  // preview is the last meaningful block.
  WriteAt(dir + "/damaged.jsonl",
          "{broken\n[1]\n\n" + Line({.type = "summary", .session_id = " damaged ", .cwd = "  "}) +
              "\n" + Line({.content = Str("<command-name>/clear</command-name>"), .cwd = root_}) +
              "\n" +
              Line({.content = R"([{"type":"text","text":"one"},{"type":" text ","text":"two"},)"
                               R"({"type":"image"}])"}),
          kHistoryBase + 8);
  // Only notices: listed with an empty first text.
  WriteAt(dir + "/notices.jsonl",
          Line({.content = Str("<LOCAL-COMMAND-STDOUT>ok</LOCAL-COMMAND-STDOUT>"),
                .session_id = "notices",
                .cwd = root_}) +
              "\n",
          kHistoryBase + 7);
  // Equal times: the greater path first.
  Session("tie-a", 5);
  // Written after tie-a with the same time; it is listed ahead because its path compares greater,
  // not because of the order of writing.
  Session("tie-b", 5);

  auto got = importer_->ListExternalSessions(base::Background(), {.root_path = root_});
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> rows;
  for (const auto& s : got->items) {
    EXPECT_EQ(s.agent, "claude");
    EXPECT_EQ(s.title, "");
    // The summary holds the normalised working directory, so the expected value goes through the
    // same normalisation; the raw root_ may be spelled differently.
    EXPECT_EQ(s.cwd, claudeagent::NormalizeComparablePath(root_));
    rows.push_back(s.agent_session_id + "|" + s.first_user_text + "|" +
                   std::to_string(s.updated_at.Unix() - kHistoryBase));
  }
  // For "damaged", the id comes trimmed from the summary line, whose blank cwd is passed over in
  // favour of the next line's. The command notice gives no text, and of the blocks "one" and "two"
  // the later wins, its type " text " being trimmed before it is compared.
  EXPECT_EQ(rows, (std::vector<std::string>{"plain|first words|10", "deeper|x|9", "damaged|two|8",
                                            "notices||7", "tie-b|hello|5", "tie-a|hello|5"}));
}

TEST_F(History, DanglingLinksAndSpecialFilesAreSkipped) {
  Session("good", 1);
  ASSERT_TRUE(base::MkdirAll(ProjectDir(root_)));
  // A dangling link named like a transcript, and a pipe, whose opening would wait for a writer.
  ASSERT_EQ(::symlink("/nonexistent/x", (ProjectDir(root_) + "/dangling.jsonl").c_str()), 0);
  ASSERT_EQ(::mkfifo((ProjectDir(root_) + "/pipe.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(Ids({.root_path = root_}), std::vector<std::string>{"good"});
}

// One path without read permission fails the whole listing, even though "good" is readable, and
// the error names the operation and the path. Each case creates its own obstacle and removes it
// again, so the second is not affected by the first.
TEST_F(History, PermissionFailuresFailTheListing) {
  Session("good", 1);
  const std::string locked_file = ProjectDir(root_) + "/locked.jsonl";
  const std::string locked_dir = ProjectDir(root_) + "/nested";
  struct Case {
    std::string what, path;
    mode_t mode;
    std::string op;
  };
  // Mode 0200 lets the file be found but not opened for reading, hence "open"; mode 0300 lets the
  // directory be entered but not have its entries read, hence "walk".
  for (const Case& c : std::vector<Case>{
           {"an unreadable transcript", locked_file, 0200, "open"},
           {"an unreadable directory", locked_dir, 0300, "walk"},
       }) {
    if (c.path == locked_file) {
      WriteAt(locked_file, Line({.content = Str("x"), .session_id = "l", .cwd = root_}),
              kHistoryBase + 5);
    } else {
      ASSERT_TRUE(base::MkdirAll(locked_dir));
    }
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    {
      testutil::ScopedFilePermissions perms;
      // Some users, such as root, can read files regardless of their mode; the expected failure
      // would not occur there, so the test is skipped.
      if (!perms.ok()) GTEST_SKIP() << "file permissions do not bind here";
      auto got = importer_->ListExternalSessions(base::Background(), {.root_path = root_});
      ASSERT_FALSE(got) << c.what;
      auto classified = apperr::Classify(got.error());
      ASSERT_NE(classified, nullptr) << c.what;
      EXPECT_EQ(classified->code, apperr::kCodePermissionDenied) << c.what;
      EXPECT_EQ(classified->op, c.op) << c.what;
      EXPECT_EQ(classified->path, c.path) << c.what;
    }
    // Read permission has to return before the removal, since deleting a directory tree starts by
    // reading its entries.
    ASSERT_EQ(::chmod(c.path.c_str(), 0755), 0);
    ASSERT_TRUE(base::RemoveAll(c.path));
  }
}

TEST(RegisterImporter, ClaudeAgentsGetThisImporter) {
  agent::ImporterConstructors ctors;
  RegisterImporter(&ctors, config::Environment("/state", "/home/u"));
  // The spaces around the name must neither prevent the importer from being chosen nor show up in
  // AgentName().
  auto made = agent::NewExternalSessionImporter(agent::Definition{.name = " claude "}, ctors);
  ASSERT_TRUE(made) << made.error().Message();
  auto* importer = dynamic_cast<Importer*>(made->get());
  ASSERT_NE(importer, nullptr);
  EXPECT_EQ(importer->AgentName(), "claude");
  EXPECT_EQ(importer->BaseDir(), "/home/u/.claude/projects");
  // Without a home directory the projects directory is relative.
  config::Environment no_home("/state", "");
  EXPECT_EQ(NewImporter("c", no_home)->BaseDir(), ".claude/projects");
}

// Position matters for some tags: a command-name tag rules a text out at its start, after any
// leading white space, but not in the middle of a sentence, whereas command-args and
// local-command-stderr rule it out further in as well.
TEST(MeaningfulUserText, CommandsAndNoticesAreNot) {
  struct Case {
    std::string text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"fix the bug", true},
           {"  \r\n ", false},
           {"<command-name>/model</command-name>", false},
           {"<COMMAND-NAME>/model</COMMAND-NAME>", false},
           {"\r\n<local-command-caveat>Caveat", false},
           {"This session is being continued from a previous conversation that ran out", false},
           {"this session was migrated from elsewhere. more", false},
           {"see <command-args>x</command-args> here", false},
           {"text with <LOCAL-COMMAND-STDERR> inside", false},
           {R"([{"type": "tool_result", "content": "x"}])", false},
           {R"([{'type': 'tool_result'}])", false},
           {R"({"type":"tool_result"})", true},  // the fragments need the blank after the colon
           {"talk about <command-name> later", true},
       }) {
    EXPECT_EQ(IsMeaningfulClaudeUserText(c.text), c.want) << c.text;
  }
}

TEST(ForEachJSONLLine, LinesOfAnyLengthAndTheLastWithoutNewline) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string path = tmp->path() + "/f.jsonl";
  // Longer than two of the reader's 4 KiB reads, so the line has to be put together from several
  // pieces before the visitor gets it.
  const std::string long_line(10'000, 'x');
  WriteAt(path, "a\r\n" + long_line + "\n\nlast", 0);
  // Opens the file anew for each call, so every run starts at offset 0. The visitor returns false
  // once stop_after lines are collected, and such an early stop must still give a successful
  // status.
  auto read = [&](size_t stop_after) {
    std::vector<std::string> lines;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    base::Status s = ForEachJSONLLine(fd, path, [&](std::string_view l) -> base::Result<bool> {
      lines.emplace_back(l);
      return lines.size() < stop_after;
    });
    ::close(fd);
    EXPECT_TRUE(s);
    return lines;
  };
  // 100 is above the four lines in the file, so this run reaches the end: terminators stay
  // attached, the empty line arrives as "\n", and the unterminated "last" is delivered too.
  EXPECT_EQ(read(100), (std::vector<std::string>{"a\r\n", long_line + "\n", "\n", "last"}));
  EXPECT_EQ(read(2).size(), 2u);
}

}  // namespace
}  // namespace velnor::agent::claude
