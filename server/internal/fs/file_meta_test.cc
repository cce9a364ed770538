/*
 * Drives the provenance table through RootInfo on a scratch root and checks both what the calls
 * return and the text left on disk. UpdateFileMeta and RemoveSessionFileMeta rewrite the file, and
 * GetFileMeta and LoadFileMeta read it back. Two tests plant the file by hand first, to reach
 * content that updates do not produce: the older form, broken JSON and a bare null. The last test
 * needs no root and pins the encoder and decoder alone.
 */
#include "server/internal/fs/file_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

class FileMetaTest : public testutil::ScratchTest {
 protected:
  std::string FilePath() const { return At(".velnor/file-meta.json"); }
  // A failed read becomes a text no table encodes to, so a comparison fails and shows the cause.
  std::string Content() const {
    auto data = base::ReadFile(FilePath());
    return data ? *data : "<missing>";
  }
};

TEST_F(FileMetaTest, FirstUpdateCreatesTheFile) {
  RootInfo root = Project();
  // No file exists yet: a path without a record gives an empty list, not an error.
  auto none = root.GetFileMeta("src/a.ts");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(root.UpdateFileMeta("src/a.ts", "s1", "agent"));
  auto got = root.GetFileMeta("src/a.ts");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].source_session, "s1");
  EXPECT_EQ((*got)[0].created_by, "agent");
  // A new entry carries one time twice; two separate clock readings could break this equality.
  EXPECT_EQ((*got)[0].created_at, (*got)[0].updated_at);
  EXPECT_FALSE((*got)[0].created_at.IsZero());
  std::string content = Content();
  // Only the start and the end are compared, as the times between them come from the clock.
  EXPECT_TRUE(
      content.starts_with("{\n  \"src/a.ts\": [\n    {\n      \"source_session\": \"s1\",\n"))
      << content;
  EXPECT_TRUE(content.ends_with("}")) << content;
}

TEST_F(FileMetaTest, SameSessionMovesUpdatedAtAndAnotherAppends) {
  RootInfo root = Project();
  ASSERT_TRUE(root.UpdateFileMeta("a", "s1", "agent"));
  auto first = root.GetFileMeta("a");
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later clock reading
  // The session is already listed, so this moves updated_at and adds no second entry; the
  // differing creator is ignored because one is already set.
  ASSERT_TRUE(root.UpdateFileMeta("a", "s1", "other"));
  ASSERT_TRUE(root.UpdateFileMeta("a", "s2", "agent"));
  auto got = root.GetFileMeta("a");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].source_session, "s1");
  EXPECT_EQ((*got)[0].created_at, (*first)[0].created_at);
  EXPECT_GT((*got)[0].updated_at, (*first)[0].updated_at);
  EXPECT_EQ((*got)[0].created_by, "agent");  // kept
  EXPECT_EQ((*got)[1].source_session, "s2");
  EXPECT_EQ(root.UpdateFileMeta("", "s1", "agent").error().Message(), "path required");
}

TEST_F(FileMetaTest, OlderSingleEntryFormIsReadAndRewrittenAsLists) {
  Put(".velnor/file-meta.json",
      R"({"b.txt":{"source_session":"old","created_at":"2025-01-02T03:04:05Z",)"
      R"("updated_at":"2025-01-02T03:04:05Z"},"a.txt":{"source_session":"x","agent":"codex",)"
      R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z",)"
      R"("created_by":"agent"}})");
  RootInfo root = Project();
  auto b = root.GetFileMeta("b.txt");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].created_by, "");
  // This entry has no created_by, so the update fills it in, while created_at stays as it was
  // read.
  ASSERT_TRUE(root.UpdateFileMeta("b.txt", "old", "agent"));
  // Updating one path rewrites the whole table: "a.txt" becomes a list too, keeps its agent, and
  // now precedes "b.txt", which came first in the input.
  EXPECT_EQ(Content(),
            "{\n"
            "  \"a.txt\": [\n"
            "    {\n"
            "      \"source_session\": \"x\",\n"
            "      \"agent\": \"codex\",\n"
            "      \"created_at\": \"2025-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"2025-01-01T00:00:00Z\",\n"
            "      \"created_by\": \"agent\"\n"
            "    }\n"
            "  ],\n"
            "  \"b.txt\": [\n"
            "    {\n"
            "      \"source_session\": \"old\",\n"
            "      \"created_at\": \"2025-01-02T03:04:05Z\",\n"
            "      \"updated_at\": \"" +
                (*root.GetFileMeta("b.txt"))[0].updated_at.Format() +
                "\",\n"
                "      \"created_by\": \"agent\"\n"
                "    }\n"
                "  ]\n"
                "}");
}

TEST_F(FileMetaTest, RemoveSessionDropsItsEntriesAndEmptyPaths) {
  RootInfo root = Project();
  ASSERT_TRUE(root.UpdateFileMeta("a", "s1", "agent"));
  ASSERT_TRUE(root.UpdateFileMeta("b", "s1", "agent"));
  ASSERT_TRUE(root.UpdateFileMeta("b", "s2", "agent"));
  ASSERT_TRUE(root.RemoveSessionFileMeta("s1"));
  auto meta = root.LoadFileMeta();
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->contains("a"));
  // The non-const operator[] adds an empty list for a missing path, so a lost "b" fails here on
  // its size.
  ASSERT_EQ((*meta)["b"].size(), 1u);
  EXPECT_EQ((*meta)["b"][0].source_session, "s2");

  // Nothing to remove: nothing is written.
  ASSERT_TRUE(base::RemoveFile(FilePath()));
  // With the file gone, even writing an empty table would show as a new file.
  ASSERT_TRUE(root.RemoveSessionFileMeta("nobody"));
  EXPECT_FALSE(*base::Exists(FilePath()));
  // A key of blanks alone is refused like an empty one.
  EXPECT_EQ(root.RemoveSessionFileMeta("  ").error().Message(), "session key required");
}

TEST_F(FileMetaTest, InvalidJsonFailsEveryOperationAndIsLeftAlone) {
  Put(".velnor/file-meta.json", "{not json");
  RootInfo root = Project();
  EXPECT_FALSE(root.GetFileMeta("a"));
  EXPECT_FALSE(root.UpdateFileMeta("a", "s", "agent"));
  EXPECT_FALSE(root.RemoveSessionFileMeta("s"));
  // Taking unreadable content for an empty table would let the next update overwrite every record
  // in it.
  EXPECT_EQ(Content(), "{not json");
  Put(".velnor/file-meta.json", "null");
  auto empty = root.LoadFileMeta();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each update reads, changes and replaces the whole file, so the calls must exclude one another
// for that entire sequence; otherwise a later writer drops the paths added since its read.
TEST_F(FileMetaTest, ConcurrentUpdatesOfOneRootLoseNothing) {
  RootInfo root = Project();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The names do not collide: t = 7 and i = 4 give "f39", the last of the 40 paths counted
        // below.
        EXPECT_TRUE(root.UpdateFileMeta("f" + std::to_string(t * 5 + i), "s", "agent"));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto meta = root.LoadFileMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size(), 40u);
}

TEST(FileMetaJson, EscapesAndZeroTimes) {
  FileMeta meta;
  meta["<a&b>"].push_back({.source_session = "s"});
  // Unset times are written as year 1 and created_by even when empty, whereas an empty
  // session_name or agent is left out.
  EXPECT_EQ(EncodeFileMeta(meta),
            "{\n  \"\\u003ca\\u0026b\\u003e\": [\n    {\n      \"source_session\": \"s\",\n"
            "      \"created_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"0001-01-01T00:00:00Z\",\n      \"created_by\": \"\"\n"
            "    }\n  ]\n}");
  EXPECT_EQ(EncodeFileMeta({}), "{}");
  auto back = DecodeFileMeta(EncodeFileMeta(meta));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, meta);
}

}  // namespace
}  // namespace velnor::fs
