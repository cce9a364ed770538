#include "lib/base/internal/utf8.h"

#include "lib/base/internal/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The AVX2 validator is compiled with GCC's target pragma and chosen at run time.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
#define VELNOR_UTF8_AVX2 1
#include <immintrin.h>
#endif

namespace velnor::base::internal {

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *len = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return -1;
    *len = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return -1;
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    *len = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return -1;
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    *len = 4;
    return r;
  }
  return -1;
}

int32_t DecodeLastRune(std::string_view s, size_t* len) {
  const size_t end = s.size();
  *len = 1;
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return static_cast<unsigned char>(s[end - 1]);
  // A sequence is at most four bytes: find the nearest byte that is not a continuation byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t n;
  int32_t r = DecodeRune(s, start, &n);
  if (r < 0 || start + n != end) return -1;
  *len = n;
  return r;
}

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

namespace {

// The validator a character at a time, with runs of ASCII many bytes at a time.
size_t ValidPrefixScalar(const char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII many bytes at a time: most text is mostly ASCII.
#if defined(__SSE2__)
    while (i + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      i += 16;
    }
#endif
    while (i + 8 <= n && (LoadWord(p + i) & kHighBits) == 0) i += 8;
    // Then characters one at a time until the next run.
    while (i < n) {
      if (static_cast<unsigned char>(p[i]) < 0x80) {
        ++i;
        if (i + 8 <= n && (LoadWord(p + i) & kHighBits) == 0) break;
        continue;
      }
      const size_t len = MultiByteLength(p + i, n - i);
      if (len == 0) return i;
      i += len;
    }
  }
  return i;
}

#if defined(VELNOR_UTF8_AVX2)

// Thirty-two bytes at a time with AVX2 table lookups: each byte is judged with the three
// before it, by the classes of the first byte's nibbles and the second's high nibble (an error
// is a class that all three tables give), plus a check that the bytes two and three after a
// three- and four-byte lead are continuations. Text that is mostly not ASCII (accents,
// Cyrillic, CJK) goes several times faster than a character at a time.
//
// A block with an error only tells where to look: the first bad byte lies at most three bytes
// before the block, and every character before that is valid. The scalar validator finds the
// exact place from the last character start before the block.
//
// Compiled for AVX2 as a whole (lambdas too); called only where the processor has it.
#pragma GCC push_options
#pragma GCC target("avx2")
size_t ValidPrefixAVX2(const char* p, size_t n) {
  constexpr uint8_t kTooShort = 1 << 0;      // a lead or ASCII followed by a lead or ASCII
  constexpr uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
  constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
  constexpr uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5.. 90..BF
  constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
  constexpr uint8_t kOverlong2 = 1 << 5;     // C0..C1 continuation
  constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
  constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
  constexpr uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
  constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  alignas(16) static constexpr uint8_t kByte1High[16] = {
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,  // ASCII
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTwoConts,                                           // 10xx
      kTooShort | kOverlong2,                              // 1100
      kTooShort,                                           // 1101
      kTooShort | kOverlong3 | kSurrogate,                 // 1110
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  // 1111
  };
  alignas(16) static constexpr uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // xxxx0000
      kCarry | kOverlong2,                            // xxxx0001
      kCarry,
      kCarry,
      kCarry | kTooLarge,                  // xxxx0100
      kCarry | kTooLarge | kTooLarge1000,  // xxxx0101
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // xxxx1101
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
  };
  alignas(16) static constexpr uint8_t kByte2High[16] = {
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 1000
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 1001
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 1010
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 1011
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,  // 11xx
  };
  // Each table in both lanes: the byte shuffle looks up within a lane.
  const __m256i byte1_high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte1High)));
  const __m256i byte1_low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte1Low)));
  const __m256i byte2_high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kByte2High)));
  // Above these, the last three bytes of a block start a character the block does not finish.
  alignas(32) static constexpr uint8_t kIncompleteAbove[32] = {
      255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  255,  255,
      255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0xEF, 0xDF, 0xBF};
  const __m256i incomplete_above =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kIncompleteAbove));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();

  __m256i prev = zero;
  __m256i prev_incomplete = zero;
  // Whether the block in (after prev) holds or ends an error.
  auto bad = [&](__m256i in) {
    __m256i err;
    if (_mm256_movemask_epi8(in) == 0) {
      // A character the block before left unfinished is not continued here (the lookups see
      // that for any other block).
      err = prev_incomplete;
      prev_incomplete = zero;
    } else {
      // The bytes k before each byte of in: in's lanes after prev's high lane and in's low one.
      const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
      const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
      const __m256i prev2 = _mm256_alignr_epi8(in, before, 14);
      const __m256i prev3 = _mm256_alignr_epi8(in, before, 13);
      const __m256i b1h =
          _mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
      const __m256i b1l = _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, nibble));
      const __m256i b2h =
          _mm256_shuffle_epi8(byte2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
      const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
      // 0x80 where the byte must be a second or third continuation.
      const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(0x60));
      const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(0x70));
      const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                              _mm256_set1_epi8(static_cast<char>(0x80)));
      err = _mm256_xor_si256(must23, special);
      prev_incomplete = _mm256_subs_epu8(in, incomplete_above);
    }
    prev = in;
    return !_mm256_testz_si256(err, err);
  };
  // From the last character start before the block at b (none of the three bytes before it is
  // a lead that the block's bytes would continue), exactly.
  auto exact = [&](size_t b) {
    size_t r = b;
    for (size_t k = 1; k <= 3 && k <= b; ++k) {
      if (static_cast<unsigned char>(p[b - k]) >= 0xC0) {
        r = b - k;
        break;
      }
    }
    return r + ValidPrefixScalar(p + r, n - r);
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    if (bad(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)))) return exact(i);
  }
  // The rest, padded with NUL bytes: a character cut off by the end is followed by ASCII.
  alignas(32) char last[32] = {};
  std::memcpy(last, p + i, n - i);
  if (bad(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)))) return exact(i);
  return n;
}
#pragma GCC pop_options

#endif

}  // namespace

size_t ValidPrefix(std::string_view s) {
#if defined(VELNOR_UTF8_AVX2)
  // Short strings are mostly ASCII names and keys: the plain loop is quicker to start.
  if (s.size() >= 64 && HasAVX2()) return ValidPrefixAVX2(s.data(), s.size());
#endif
  return ValidPrefixScalar(s.data(), s.size());
}

}  // namespace velnor::base::internal
