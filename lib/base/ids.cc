#include "lib/base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/base/format.h"
#include "lib/base/internal/cpu.h"
#include "lib/base/strings.h"

namespace velnor::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two symbols for every 12 bits, in the order they are written: encoding then takes two
// lookups per three bytes instead of four shifts and appends.
struct Base64Pairs {
  char of[4096][2];
};
constexpr Base64Pairs MakeBase64Pairs(const char* alphabet) {
  Base64Pairs t{};
  for (int v = 0; v < 4096; ++v) {
    t.of[v][0] = alphabet[v >> 6];
    t.of[v][1] = alphabet[v & 63];
  }
  return t;
}
constexpr Base64Pairs kStdPairs = MakeBase64Pairs(kStdAlphabet);
constexpr Base64Pairs kURLPairs = MakeBase64Pairs(kURLAlphabet);

#if defined(__x86_64__)
// Wojciech Muła's AVX2 encoding: 24 bytes become 32 symbols in a few instructions; every byte
// of a lane's 16-byte load is inside in[0, n).
__attribute__((target("avx2"))) size_t Base64EncodeAVX2(const unsigned char* in, size_t n,
                                                        char* out, bool url) {
  // Per lane: three input bytes a b c to the 32-bit word b a c b.
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                           2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its symbol, by range: 0-25, 26-51, 52-61 (ten), 62, 63.
  const __m256i offsets =
      url ? _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0, 65, 71,
                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0)
          : _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71,
                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t done = 0;
  // Each step reads 28 bytes (two 16-byte loads 12 apart) and uses 24 of them.
  for (; done + 28 <= n; done += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuffle);
    // The four 6-bit values of each word to one byte each.
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(t1, t3);
    // The range of each value: 0 for 0-25, 1 for 26-51, 2-13 for 52-63.
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), v);
  }
  return done;
}

#endif

// The vector unit's share of an encoding: the whole groups of three bytes of in[0, n) it
// takes (a multiple of 24, none without AVX2); 4/3 as many symbols are written to out.
size_t EncodeWide(const unsigned char* in, size_t n, char* out, bool url) {
#if defined(__x86_64__)
  if (internal::HasAVX2()) return Base64EncodeAVX2(in, n, out, url);
#endif
  return 0;
}

#if defined(__x86_64__)
// 0xFF in the bytes of c from lo to hi. Signed compares: bytes from 0x80 on are negative and
// fall in no range.
__attribute__((target("avx2"))) inline __m256i InRange(__m256i c, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// Decodes the whole blocks of 32 symbols at the start of text[0, n) that hold nothing but
// symbols of the alphabet; returns how many symbols it took (a multiple of 32), having written
// 3/4 as many bytes to out, which must have 8 bytes of room past them. The first block with
// anything else (padding, a line break, a bad byte) is left to the caller's careful loop.
__attribute__((target("avx2"))) size_t Base64DecodeAVX2(const char* text, size_t n, char* out,
                                                        bool url) {
  const __m256i sym62 = _mm256_set1_epi8(url ? '-' : '+');
  const __m256i sym63 = _mm256_set1_epi8(url ? '_' : '/');
  size_t done = 0;
  for (; done + 32 <= n; done += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done));
    const __m256i upper = InRange(c, 'A', 'Z');
    const __m256i lower = InRange(c, 'a', 'z');
    const __m256i digit = InRange(c, '0', '9');
    const __m256i is62 = _mm256_cmpeq_epi8(c, sym62);
    const __m256i is63 = _mm256_cmpeq_epi8(c, sym63);
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                          _mm256_or_si256(digit, _mm256_or_si256(is62, is63)));
    if (_mm256_movemask_epi8(valid) != -1) break;
    // Each symbol plus the offset of its range is its value.
    __m256i offset = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
    offset = _mm256_or_si256(offset, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
    offset = _mm256_or_si256(offset, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
    offset = _mm256_or_si256(
        offset,
        _mm256_and_si256(is62, _mm256_set1_epi8(static_cast<char>(62 - (url ? '-' : '+')))));
    offset = _mm256_or_si256(
        offset,
        _mm256_and_si256(is63, _mm256_set1_epi8(static_cast<char>(63 - (url ? '_' : '/')))));
    const __m256i v = _mm256_add_epi8(c, offset);
    // Four 6-bit values to the 24 bits of their word: a*64+b and c*64+d, then ab*4096+cd.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // The three bytes of each word, high first, packed to the front of each lane, then of all.
    const __m256i packed = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), bytes);
  }
  return done;
}
#endif

// The vector unit's share of a decoding (see Base64DecodeAVX2; none without AVX2).
size_t DecodeWide(const char* text, size_t n, char* out, bool url) {
#if defined(__x86_64__)
  if (internal::HasAVX2()) return Base64DecodeAVX2(text, n, out, url);
#endif
  return 0;
}

// Writes the base64 of in (EncodedLen(n, pad) symbols) to out.
void Base64EncodeTo(std::string_view bytes, char* out, bool url, bool pad) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const Base64Pairs& pairs = url ? kURLPairs : kStdPairs;
  size_t i = EncodeWide(in, n, out, url);
  out += i / 3 * 4;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, pairs.of[v >> 12], 2);
    std::memcpy(out + 2, pairs.of[v & 0xfff], 2);
    out += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  const char* alphabet = url ? kURLAlphabet : kStdAlphabet;
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  *out++ = alphabet[v >> 18];
  *out++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
  if (pad) {
    *out++ = '=';
    if (rest == 1) *out = '=';
  }
}

size_t EncodedLen(size_t n, bool pad) { return pad ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

std::string Base64Encode(std::string_view in, bool url, bool pad) {
  std::string out;
  const size_t len = EncodedLen(in.size(), pad);
  out.resize_and_overwrite(len, [&](char* p, size_t) {
    Base64EncodeTo(in, p, url, pad);
    return len;
  });
  return out;
}

// The value of each byte as a symbol of an alphabet, or -1.
struct Base64Values {
  int8_t of[256];
};
constexpr Base64Values MakeBase64Values(const char* alphabet) {
  Base64Values t{};
  for (int8_t& v : t.of) v = -1;
  for (int i = 0; i < 64; ++i)
    t.of[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr Base64Values kStdValues = MakeBase64Values(kStdAlphabet);
constexpr Base64Values kURLValues = MakeBase64Values(kURLAlphabet);

Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

// Go's base64 decoding: '\r' and '\n' are skipped; with pad_required the text must end in the
// padding a full quantum needs, without it the padding may be left out (but not half there).
Result<std::string> Base64Decode(std::string_view text, bool url, bool pad_required) {
  const int8_t* values = (url ? kURLValues : kStdValues).of;
  auto value = [values](char c) { return values[static_cast<unsigned char>(c)]; };
  // At most three bytes for every four characters, and two for a last quantum of three; and
  // the vector decoder's room past its last block.
  std::string out(text.size() / 4 * 3 + 8, '\0');
  char* dst = out.data();
  size_t i = DecodeWide(text.data(), text.size(), dst, url);
  dst += i / 4 * 3;
  // Whole quanta of four symbols, the body of every long text, without the checks below; the
  // first quantum with anything else (padding, a line break, a bad byte) goes the long way.
  for (; i + 4 <= text.size(); i += 4) {
    const int a = value(text[i]), b = value(text[i + 1]), c = value(text[i + 2]),
              d = value(text[i + 3]);
    if ((a | b | c | d) < 0) break;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8);
    *dst++ = static_cast<char>(v);
  }
  uint32_t acc = 0;
  int have = 0;  // symbols in the current quantum
  size_t pad_at = std::string_view::npos;
  size_t pads = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (pad_at != std::string_view::npos) {
      if (c != '=') return Unexpected(IllegalAt(i));
      ++pads;
      if (have + pads > 4) return Unexpected(IllegalAt(i));
      continue;
    }
    if (c == '=') {
      // Padding may only follow two or three symbols of a quantum.
      if (have < 2) return Unexpected(IllegalAt(i));
      pad_at = i;
      pads = 1;
      continue;
    }
    const int v = value(c);
    if (v < 0) return Unexpected(IllegalAt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      *dst++ = static_cast<char>(acc >> 16);
      *dst++ = static_cast<char>(acc >> 8);
      *dst++ = static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) return Unexpected(IllegalAt(text.size()));
  if (pad_at != std::string_view::npos) {
    if (have + pads != 4) return Unexpected(IllegalAt(text.size()));
  } else if (have > 0 && pad_required) {
    return Unexpected(IllegalAt(text.size()));
  }
  if (have == 2) {
    *dst++ = static_cast<char>(acc >> 4);
  } else if (have == 3) {
    *dst++ = static_cast<char>(acc >> 10);
    *dst++ = static_cast<char>(acc >> 2);
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

// Go's text: the byte as a code point, with the character when it is printable ("%#U").
Error InvalidHexByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", b);
  if ((b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b != 0xAD)) {
    text += " '";
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
    text += '\'';
  }
  return NewError(std::move(text));
}

}  // namespace

std::string RandomBytes(size_t n) {
  // The kernel's generator directly: it needs no library start-up (OpenSSL's generator costs
  // megabytes of memory the first time it runs).
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Identifiers and keys made without real randomness would be guessable: stop here.
      std::fputs("fatal: the system's random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string RandomBase64URL(size_t n) { return Base64URLEncode(RandomBytes(n)); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Unexpected(InvalidHexByte(text[i]));
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Unexpected(InvalidHexByte(text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    // An invalid last byte is the better report than the odd length.
    if (HexDigitValue(text[i]) < 0) return Unexpected(InvalidHexByte(text[i]));
    return Unexpected(NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) { return Base64Encode(bytes, true, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  return Base64Decode(text, true, false);
}

std::string Base64StdEncode(std::string_view bytes) { return Base64Encode(bytes, false, true); }

void AppendBase64Std(std::string* out, std::string_view bytes) {
  const size_t at = out->size();
  const size_t len = Base64StdEncodedLen(bytes.size());
  out->resize_and_overwrite(at + len, [&](char* p, size_t) {
    Base64EncodeTo(bytes, p + at, false, true);
    return at + len;
  });
}

Result<std::string> Base64StdDecode(std::string_view text) {
  return Base64Decode(text, false, true);
}

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; there is no digest to return.
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

}  // namespace velnor::base
