#include "lib/base/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::base {
namespace {

// Takes every kept buffer, so that a test starts from none.
void TakeAll() {
  for (size_t i = 0; i < kKeptBuffers; ++i) (void)TakeBuffer(kKeptBufferMin);
}

// A new buffer (not a kept one) of exactly `room`, full.
std::string Filled(size_t room) {
  std::string s;
  s.reserve(room);
  s.assign(room, 'z');
  return s;
}

// A buffer given back comes out again empty, to the smallest request it fits; a request of a
// size that is never kept, or one larger than every kept buffer, gets a new one, whose room is
// rounded up to the grain when it is of the sizes kept.
TEST(BufferPool, HandsOutTheSmallestKeptBufferThatFits) {
  TakeAll();
  std::string small = Filled(kKeptBufferMin), large = Filled(1 << 20);
  const char* small_at = small.data();
  const char* large_at = large.data();
  GiveBackBuffer(std::move(large));
  GiveBackBuffer(std::move(small));

  EXPECT_EQ(TakeBuffer(1000).capacity(), 1000u);
  std::string bigger = TakeBuffer((1 << 20) + 1);
  EXPECT_NE(bigger.data(), large_at);
  EXPECT_EQ(bigger.capacity(), (1u << 20) + kKeptBufferGrain);

  std::string a = TakeBuffer(kKeptBufferMin);
  EXPECT_EQ(a.data(), small_at);
  EXPECT_TRUE(a.empty());
  std::string b = TakeBuffer(kKeptBufferMin);
  EXPECT_EQ(b.data(), large_at);
  EXPECT_TRUE(b.empty());
  EXPECT_NE(TakeBuffer(kKeptBufferMin).data(), small_at);  // none left
}

// Only buffers of the sizes kept are kept, and only kKeptBuffers of them: one more takes the
// place of the smallest when it is larger, and is freed when it is not.
TEST(BufferPool, KeepsTheLargestFewOfTheSizesWorthIt) {
  TakeAll();
  GiveBackBuffer(Filled(kKeptBufferMax + 1));
  std::string below;
  below.reserve(kKeptBufferMin / 2);
  GiveBackBuffer(std::move(below));
  std::vector<const char*> kept;
  for (size_t i = 0; i < kKeptBuffers; ++i) {
    std::string s = Filled(kKeptBufferMin + (i + 1) * kKeptBufferGrain);
    kept.push_back(s.data());
    GiveBackBuffer(std::move(s));
  }
  GiveBackBuffer(Filled(kKeptBufferMin + 4096));  // smaller than every kept one: freed
  std::string larger = Filled(kKeptBufferMax);
  const char* larger_at = larger.data();
  GiveBackBuffer(std::move(larger));  // in place of the smallest, kept[0]
  kept[0] = larger_at;

  size_t again = 0;
  std::vector<std::string> taken;
  for (size_t i = 0; i < kKeptBuffers + 1; ++i) {
    taken.push_back(TakeBuffer(kKeptBufferMin));
    EXPECT_NE(taken.back().capacity(), kKeptBufferMin + 4096);
    for (const char* p : kept) again += taken.back().data() == p;
  }
  EXPECT_EQ(again, kKeptBuffers);
  EXPECT_EQ(taken[kKeptBuffers - 1].data(), larger_at);  // the largest goes last
}

}  // namespace
}  // namespace velnor::base
