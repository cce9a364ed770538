// Listing the sessions Codex recorded in a temporary Codex home: order, bounds, titles,
// subagent files, errors, the session-id index and the change cursor.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/codex/testing/rollouts.h"
#include "server/internal/apperr/apperr.h"
#include "testing/testutil/file_permissions.h"

namespace velnor::agent::codex {
namespace {

using testing::Lines;
using testing::Meta;
using testing::Rec;
using testing::User;
using testing::WriteAt;

// Modification times in these tests are small offsets from this second, so At(10) is
// 1,800,000,010.
constexpr int64_t kFilesBase = 1'800'000'000;
base::Time At(int64_t sec) { return base::Time::FromUnix(kFilesBase + sec); }

class SessionFiles : public testing::CodexHomeTest {
 protected:
  // The file's modification time, not the date in its directory, is what the listing reports as
  // updated_at, so sec sets the order and dir just the path.
  void Session(std::string_view id, int64_t sec, std::string_view dir = "2026/12/17",
               std::string_view text = "hello") {
    WriteAt(SessionPath(id, dir), Lines({Meta(id, root_), User(text)}), kFilesBase + sec);
  }
  // A failed listing also returns an empty vector, but it records a test failure first, so
  // comparing with an empty list still proves that the call succeeded.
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

TEST_F(SessionFiles, HomeFromTheInjectedEnvironment) {
  EXPECT_EQ(importer_->AgentName(), "codex");
  EXPECT_EQ(importer_->BaseDir(), codex_home_ + "/sessions");
  EXPECT_EQ(importer_->TitlePath(), codex_home_ + "/session_index.jsonl");
  // A CODEX_HOME of blanks counts as unset, so the path falls back to .codex under the user's
  // home.
  auto blank = NewImporter("c", config::Environment("/s", "/home/u", {{"CODEX_HOME", "  "}}));
  EXPECT_EQ(blank->BaseDir(), "/home/u/.codex/sessions");
  // With no home directory either, the result is a path relative to the working directory.
  auto none = NewImporter("c", config::Environment("/s", ""));
  EXPECT_EQ(none->BaseDir(), ".codex/sessions");

  ImporterConstructors ctors;
  RegisterImporter(&ctors, config::Environment("/s", "/home/u"));
  ASSERT_TRUE(ctors.codex);
  // The agent is called cx and not codex, so the cast below shows that the protocol led to this
  // importer.
  auto made = NewExternalSessionImporter({.name = "cx", .protocol = Protocol("codex-sdk")}, ctors);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<Importer>(*made), nullptr);
}

TEST_F(SessionFiles, NewestFirstWithTiesAndBounds) {
  EXPECT_TRUE(Ids({}).empty());  // no sessions directory
  Session("a", 10, "2026/12/15");
  Session("b", 20, "2026/12/16");
  Session("c", 30);
  Session("d", 30, "2026/12/18");  // same time: the greater path first
  // This file and the archived one are the newest of all. If an upper-case extension or the
  // archive directory were accepted, they would head the lists below.
  WriteAt(codex_home_ + "/sessions/x/upper.JSONL", Lines({Meta("upper", root_)}), kFilesBase + 99);
  WriteAt(codex_home_ + "/archived_sessions/old-z.jsonl", Lines({Meta("z", root_)}),
          kFilesBase + 99);

  EXPECT_EQ(Ids({}), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(Ids({.limit = 2}), (std::vector<std::string>{"d", "c"}));
  // Both bounds are exclusive: before 30 drops c and d, which lie exactly at 30, and after 10
  // drops a, which lies exactly at 10.
  EXPECT_EQ(Ids({.before_time = At(30)}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Ids({.after_time = At(10)}), (std::vector<std::string>{"d", "c", "b"}));

  // Sorted without a visitor: equal times by the greater session id.
  auto sorted =
      ScanSessionFiles(base::Background(), {.base_dir = importer_->BaseDir(), .limit = 3});
  ASSERT_TRUE(sorted);
  std::vector<std::string> ids;
  for (const auto& f : *sorted) ids.push_back(f.agent_session_id);
  // The limit of 3 cuts off a, the oldest. The tie between c and d at 30 goes to d as the greater
  // id.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(SessionFiles, WhatInspectionReads) {
  // Each field needs some handling: the id has blanks to trim, the cwd comes from turn_context
  // with a redundant path part, and the first user message is an environment block that must be
  // passed over for the second.
  WriteAt(SessionPath("late-cwd"),
          Lines({Rec("session_meta", R"({"id":" late-cwd "})"),
                 Rec("turn_context", R"({"cwd":)" + testing::Q(root_ + "/./") + "}"),
                 User("<environment_context>x</environment_context>"), User("real words")}),
          kFilesBase + 5);
  // No line of this file names a directory, so inspection yields nullopt and the listing skips it
  // without an error.
  WriteAt(SessionPath("no-cwd"), Lines({Rec("session_meta", R"({"id":"no-cwd"})")}),
          kFilesBase + 4);
  // At +6 this is the newest file, so it would come first if subagent threads were listed on their
  // own.
  WriteAt(
      SessionPath("sub"),
      Lines({Meta(
          "sub", root_,
          R"("source":{"subagent":{"thread_spawn":{"parent_thread_id":" late-cwd ","agent_nickname":"Ada","agent_role":"explorer"}}})")}),
      kFilesBase + 6);
  // The unparsable line in the middle must not stop the read, because the title expected below
  // comes after it.
  WriteAt(codex_home_ + "/session_index.jsonl",
          Lines({R"({"id":"late-cwd","thread_name":"first"})", "not json",
                 R"({"id":"late-cwd","thread_name":" second "})"}));

  auto got = importer_->ListExternalSessions(base::Background(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->items.size(), 1u);  // the subagent's file and the file without cwd are left out
  const auto& s = got->items[0];
  EXPECT_EQ(s.agent, "codex");
  EXPECT_EQ(s.agent_session_id, "late-cwd");
  EXPECT_EQ(s.cwd, root_);
  EXPECT_EQ(s.title, "second");
  EXPECT_EQ(s.first_user_text, "real words");
  EXPECT_EQ(s.updated_at, At(5));

  // Inspection still returns the subagent's record; it is the scan that filters it out. The parent
  // id arrives trimmed, and the nickname and role come from the spawn record since the payload has
  // none.
  auto sub = InspectCodexSessionFile(SessionPath("sub"));
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->parent_agent_session_id, "late-cwd");
  EXPECT_EQ((*sub)->agent_nickname, "Ada");
  EXPECT_EQ((*sub)->agent_role, "explorer");
}

// Covers three ways for a listing to end early: the limit, an error from the visitor, and a
// context that is already canceled.
TEST_F(SessionFiles, VisitorStopsAndErrors) {
  for (int i = 0; i < 10; ++i) Session("s" + std::to_string(i), i);
  EXPECT_EQ(Ids({.limit = 3}), (std::vector<std::string>{"s9", "s8", "s7"}));
  int calls = 0;
  base::Status failed = importer_->ScanExternalSessions(
      base::Background(), {}, [&](const types::ExternalSessionSummary&) -> base::Result<bool> {
        if (++calls == 2) return base::Unexpected(base::NewError("visitor says no"));
        return true;
      });
  ASSERT_FALSE(failed);
  // The visitor's error comes back unaltered, with no prefix added by the scan.
  EXPECT_EQ(failed.error().Message(), "visitor says no");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = importer_->ListExternalSessions(ctx, {});
  // A canceled context is an error, not an empty or shortened list.
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), "context canceled");
}

TEST_F(SessionFiles, UnreadableSessionsDirectoryIsAPermissionError) {
  Session("a", 1);
  // The walk has to enter this directory to reach the session, so mode 0 makes the listing itself
  // fail.
  ASSERT_TRUE(base::Chmod(codex_home_ + "/sessions/2026", 0));
  {
    // A privileged user passes over the mode bits, so the capabilities are lowered for this block;
    // otherwise the listing would succeed.
    testutil::ScopedFilePermissions perms;
    if (!perms.ok()) GTEST_SKIP() << "cannot lower file capabilities";
    auto got = importer_->ListExternalSessions(base::Background(), {});
    ASSERT_FALSE(got);
    auto classified = apperr::Classify(got.error());
    ASSERT_NE(classified, nullptr);
    EXPECT_EQ(classified->code, "file_permission_denied");
  }
  // Mode 0 would also keep an ordinary user from emptying the directory when the temporary home is
  // removed.
  ASSERT_TRUE(base::Chmod(codex_home_ + "/sessions/2026", 0755));
}

TEST_F(SessionFiles, FileCursor) {
  const std::string path = SessionPath("a");
  WriteAt(path, Lines({Meta("a", root_)}), kFilesBase);
  // With an empty previous cursor there is nothing to compare with, so the file counts as changed.
  auto first = ExternalSessionFileCursor(path, {});
  ASSERT_TRUE(first);
  EXPECT_GT(first->cursor.offset, 0);
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->cursor.mod_time_unix_nano, At(0).UnixNanos());

  types::ExternalSessionCursor redundant = first->cursor;
  // The same file spelled with a double slash and a dot part. Paths are compared in normalized
  // form, so this still counts as unchanged.
  redundant.source_path = codex_home_ + "//sessions/./2026/12/17/" + base::paths::Base(path);
  EXPECT_TRUE(ExternalSessionFileCursor(path, redundant)->unchanged);

  // The modification time is kept the same, so the unfinished last line is what matters here. It
  // gives offset 0, and such a cursor does not count as unchanged even against itself, so the file
  // is read again next time.
  WriteAt(path, Lines({Meta("a", root_)}) + "{\"partial\"", kFilesBase);
  auto partial = ExternalSessionFileCursor(path, first->cursor);
  EXPECT_EQ(partial->cursor.offset, 0);
  EXPECT_FALSE(partial->unchanged);
  EXPECT_FALSE(ExternalSessionFileCursor(path, partial->cursor)->unchanged);

  // An empty file behaves like the unfinished one: offset 0, and changed on each call.
  WriteAt(path, "", kFilesBase);
  auto empty = ExternalSessionFileCursor(path, {});
  EXPECT_EQ(empty->cursor.offset, 0);
  EXPECT_FALSE(ExternalSessionFileCursor(path, empty->cursor)->unchanged);
  // A path that does not exist is an error, not an empty cursor.
  EXPECT_FALSE(ExternalSessionFileCursor(path + ".missing", {}));
}

}  // namespace
}  // namespace velnor::agent::codex
