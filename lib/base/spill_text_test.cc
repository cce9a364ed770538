#include "lib/base/spill_text.h"

#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "lib/base/files.h"

namespace velnor::base {
namespace {

// A text goes to its file once it passes the memory's bound, and reads back the same across the
// file and the memory, whole, in ranges and in pieces; without a usable directory it stays whole
// in memory, and only the first append says why.
TEST(SpillTextTest, SpillsPastItsBoundAndReadsBackTheSame) {
  auto dir = TempDir::Create("velnor-spill-text-");
  ASSERT_TRUE(dir.has_value());
  constexpr size_t kBound = 64 << 10;
  struct {
    std::string dir;
    bool spills;
  } cases[] = {{dir->path(), true}, {dir->path() + "/missing", false}};
  for (const auto& c : cases) {
    SpillText text(c.dir, kBound);
    std::string want;
    int failures = 0;
    for (int i = 0; want.size() < kBound * 2 + 12345; ++i) {
      std::string piece(100 + i % 777, static_cast<char>('a' + i % 26));
      if (!text.Append(piece)) ++failures;
      want += piece;
    }
    EXPECT_EQ(text.spilled(), c.spills) << c.dir;
    EXPECT_EQ(failures, c.spills ? 0 : 1) << c.dir;
    ASSERT_EQ(text.size(), want.size());
    for (uint64_t off : {uint64_t{0}, uint64_t{1}, uint64_t{kBound - 10}, uint64_t{kBound * 2 - 3},
                         uint64_t{want.size() - 7}}) {
      const size_t n = std::min<size_t>(5000, want.size() - off);
      EXPECT_EQ(text.Read(off, n).value_or("?"), want.substr(off, n)) << c.dir << " at " << off;
    }
    EXPECT_EQ(text.ReadAll().value_or("?"), want);
    for (size_t piece : {size_t{1000}, kBound, want.size() * 2}) {
      std::string joined;
      size_t largest = 0;
      ASSERT_TRUE(text.ForEachPiece(piece, [&](std::string_view p) {
        largest = std::max(largest, p.size());
        joined += p;
        return Status();
      }));
      EXPECT_EQ(joined, want) << "pieces of " << piece;
      EXPECT_LE(largest, piece);
    }
    EXPECT_FALSE(text.Read(want.size() - 1, 2)) << "a read past the end";
  }
}

// The sink's error ends the pieces and is the answer.
TEST(SpillTextTest, ASinkErrorEndsThePieces) {
  SpillText text("", 16);
  ASSERT_TRUE(text.Append(std::string(100, 'x')));
  int calls = 0;
  auto st = text.ForEachPiece(10, [&](std::string_view) {
    ++calls;
    return calls == 3 ? Status(Unexpected(NewError("enough"))) : Status();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace velnor::base
