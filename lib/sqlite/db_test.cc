#include "lib/sqlite/db.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::sqlite {
namespace {

// The commit callback runs once for each commit that wrote, explicit or not, and never for a
// read or a transaction rolled back.
TEST(Db, OnCommitRunsForEachCommittedWrite) {
  auto dir = base::TempDir::Create("velnor-sqlite-");
  ASSERT_TRUE(dir.has_value());
  auto db = Db::Open(base::paths::Join({dir->path(), "t.db"}), 1000);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  int commits = 0;
  (*db)->OnCommit([&] { ++commits; });
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k TEXT)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES ('a')"));
  EXPECT_EQ(commits, 2);
  ASSERT_TRUE((*db)->Begin());
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES ('b')"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES ('c')"));
  EXPECT_EQ(commits, 2);
  ASSERT_TRUE((*db)->Commit());
  EXPECT_EQ(commits, 3);
  {
    auto rows = (*db)->Query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(*rows->Step());
    EXPECT_EQ(rows->Int(0), 3);
  }
  ASSERT_TRUE((*db)->Begin());
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES ('d')"));
  (*db)->Rollback();
  ASSERT_TRUE((*db)->Begin());
  ASSERT_TRUE((*db)->Commit());
  EXPECT_EQ(commits, 3);
}

// A value made of zeroes is written in place a piece at a time and read back the same way; a
// piece past its end, a NULL value and a missing row are refused.
TEST(BlobHandle, WritesAndReadsAValueInPieces) {
  auto dir = base::TempDir::Create("velnor-sqlite-");
  ASSERT_TRUE(dir.has_value());
  auto db = Db::Open(base::paths::Join({dir->path(), "t.db"}), 1000);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB, w BLOB)"));
  constexpr size_t kSize = 3 * 100000 + 7;
  ASSERT_TRUE((*db)->Exec("INSERT INTO t (k, v, w) VALUES (?, ?, NULL)",
                          {std::string("a"), ZeroBlob{kSize}}));
  const int64_t row = (*db)->LastInsertRowid();
  std::string want;
  for (size_t i = 0; want.size() < kSize; ++i) want += std::to_string(i) + ",";
  want.resize(kSize);
  {
    auto blob = (*db)->OpenBlob("t", "v", row, /*writable=*/true);
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    EXPECT_EQ(blob->size(), kSize);
    for (size_t at = 0; at < kSize; at += 100000) {
      ASSERT_TRUE(blob->Write(at, std::string_view(want).substr(at, 100000)));
    }
    EXPECT_FALSE(blob->Write(kSize - 1, "xy").has_value()) << "past the end";
  }
  {
    auto row_stmt = (*db)->Query("SELECT v FROM t WHERE k = 'a'");
    ASSERT_TRUE(row_stmt.has_value());
    ASSERT_TRUE(*row_stmt->Step());
    EXPECT_TRUE(row_stmt->Text(0) == want);
  }
  auto blob = (*db)->OpenBlob("t", "v", row, /*writable=*/false);
  ASSERT_TRUE(blob.has_value());
  std::string got(kSize, '\0');
  for (size_t at = 0; at < kSize; at += 4096) {
    const size_t n = std::min<size_t>(4096, kSize - at);
    ASSERT_TRUE(blob->Read(at, got.data() + at, n));
  }
  EXPECT_TRUE(got == want);
  char c;
  EXPECT_FALSE(blob->Read(kSize, &c, 1).has_value());
  EXPECT_FALSE((*db)->OpenBlob("t", "w", row, false).has_value()) << "a NULL value";
  EXPECT_FALSE((*db)->OpenBlob("t", "v", row + 1, false).has_value()) << "no such row";
}

}  // namespace
}  // namespace velnor::sqlite
