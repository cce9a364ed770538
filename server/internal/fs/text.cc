// Text recognition: text-like extensions, byte order marks, GB18030 structure, tail trimming,
// and the UTF-16 and GB18030 decoders.
#include "server/internal/fs/text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "server/internal/fs/text_internal.h"

namespace velnor::fs {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Sorted, for binary search.
constexpr std::array<std::string_view, 73> kTextLikeExts = {
    ".adoc",     ".bash",  ".bat",   ".c",    ".cc",     ".cjs",     ".cmd",   ".conf",
    ".config",   ".cpp",   ".cs",    ".css",  ".csv",    ".cts",     ".cxx",   ".dockerfile",
    ".env",      ".fish",  ".go",    ".gql",  ".gradle", ".graphql", ".h",     ".hh",
    ".hpp",      ".htm",   ".html",  ".ini",  ".java",   ".js",      ".json",  ".json5",
    ".jsonc",    ".jsx",   ".kt",    ".kts",  ".less",   ".log",     ".lua",   ".m",
    ".markdown", ".md",    ".mdx",   ".mjs",  ".mm",     ".mts",     ".php",   ".pl",
    ".pm",       ".proto", ".ps1",   ".py",   ".pyw",    ".r",       ".rb",    ".rs",
    ".rst",      ".sass",  ".scala", ".scss", ".sh",     ".sql",     ".swift", ".text",
    ".toml",     ".ts",    ".tsv",   ".tsx",  ".txt",    ".xml",     ".yaml",  ".yml",
    ".zsh",
};

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Removes NUL bytes at both ends (a NUL character is one zero byte in UTF-8).
std::string TrimZeros(std::string s) {
  size_t end = s.find_last_not_of('\0');
  if (end == std::string::npos) return "";
  s.erase(end + 1);
  s.erase(0, s.find_first_not_of('\0'));
  return s;
}

// One converter per thread: iconv descriptors keep state and must not be shared.
class GBConverter {
 public:
  GBConverter() : cd_(::iconv_open("UTF-8", "GB18030")) {}
  ~GBConverter() {
    if (ok()) ::iconv_close(cd_);
  }
  GBConverter(const GBConverter&) = delete;
  GBConverter& operator=(const GBConverter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t cd() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

size_t IncompleteUTF8TailStart(std::string_view data) {
  return IncompleteUTF8TailStart(data, base::ValidUTF8Prefix(data));
}

// Steps back over at most three continuation bytes to a possible lead, then asks whether that lead
// still lacks bytes. For 61 62 E4 B8 it lands on E4 at index 2, which needs 3 bytes and has 2; the
// valid prefix is 2 long, so the result is 2.
size_t IncompleteUTF8TailStart(std::string_view data, size_t valid_prefix) {
  size_t n = data.size();
  size_t i = n;
  while (i > 0 && n - i < 3 && IsContinuation(static_cast<unsigned char>(data[i - 1]))) --i;
  if (i == 0) return std::string_view::npos;
  --i;  // the lead byte
  auto lead = static_cast<unsigned char>(data[i]);
  size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                               : 0;
  size_t have = n - i;
  if (need == 0 || have >= need) return std::string_view::npos;
  // Some leads narrow the range of the second byte: below these limits E0 and F0 would be overlong
  // forms, above them ED would give surrogates and F4 values past U+10FFFF. ED A0 is refused
  // because no further byte can complete it.
  if (have >= 2) {
    auto second = static_cast<unsigned char>(data[i + 1]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return std::string_view::npos;
  }
  // The prefix before the lead byte is valid exactly when the longest valid prefix reaches it.
  if (valid_prefix < i) return std::string_view::npos;
  return i;
}

bool IsTextLikeExt(std::string_view ext) {
  std::string lower = base::ToLowerASCII(ext);
  return std::binary_search(kTextLikeExts.begin(), kTextLikeExts.end(), lower);
}

ByteOrderMark DetectByteOrderMark(std::string_view head) {
  if (head.size() >= 2 && head[0] == '\xFF' && head[1] == '\xFE') return ByteOrderMark::kUTF16LE;
  if (head.size() >= 2 && head[0] == '\xFE' && head[1] == '\xFF') return ByteOrderMark::kUTF16BE;
  if (head.size() >= 3 && head.substr(0, 3) == "\xEF\xBB\xBF") return ByteOrderMark::kUTF8;
  return ByteOrderMark::kNone;
}

// The second byte decides the length: 30 to 39 announces four bytes, anything else two. Only byte
// ranges are checked, not whether the code maps to a character. len stays 0 unless the kind is
// kComplete, so a caller walking the data must stop on the other kinds.
GBCharInfo GB18030CharAt(std::string_view s) {
  if (s.empty()) return {GBChar::kIncomplete};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 <= 0x7F) return {GBChar::kComplete, 1};
  if (b0 == 0x80 || b0 == 0xFF) return {GBChar::kInvalid};
  if (s.size() < 2) return {GBChar::kIncomplete};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 >= 0x30 && b1 <= 0x39) {
    if (s.size() < 4) return {GBChar::kIncomplete};
    auto b2 = static_cast<unsigned char>(s[2]);
    auto b3 = static_cast<unsigned char>(s[3]);
    if (b2 >= 0x81 && b2 <= 0xFE && b3 >= 0x30 && b3 <= 0x39) return {GBChar::kComplete, 4};
    return {GBChar::kInvalid};
  }
  if (b1 >= 0x40 && b1 <= 0xFE && b1 != 0x7F) return {GBChar::kComplete, 2};
  return {GBChar::kInvalid};
}

size_t TrimIncompleteTail(std::string_view data, bool text_like, ByteOrderMark bom) {
  if (data.empty() || !text_like) return data.size();
  return TrimIncompleteTail(data, text_like, bom, base::ValidUTF8Prefix(data));
}

size_t TrimIncompleteTail(std::string_view data, bool text_like, ByteOrderMark bom,
                          size_t valid_prefix) {
  size_t n = data.size();
  if (n == 0 || !text_like) return n;
  // Drops half a unit, so 5 bytes become 4; the chunk is taken to start on a unit boundary.
  if (bom == ByteOrderMark::kUTF16LE || bom == ByteOrderMark::kUTF16BE) return n - n % 2;
  if (valid_prefix == n) return n;
  // A UTF-8 chunk cut inside a character: pairing its bytes as GB18030 characters from the start
  // would cut it in the wrong place and turn the chunk into something else.
  if (size_t start = IncompleteUTF8TailStart(data, valid_prefix); start != std::string_view::npos) {
    return start;
  }
  // The walk has to begin at the start, because a trail byte can have the value of a lead byte and
  // boundaries cannot be found from the end. D6 D0 94 39 FC passes one two-byte character, meets
  // three bytes of a four-byte one and keeps 2.
  for (size_t i = 0; i < n;) {
    GBCharInfo c = GB18030CharAt(data.substr(i));
    if (c.kind == GBChar::kIncomplete) return i;
    if (c.kind == GBChar::kInvalid) break;
    i += c.len;
  }
  for (size_t k = 1; k <= 4 && k < n; ++k) {
    if (base::ValidUTF8(data.substr(0, n - k))) return n - k;
  }
  return n;
}

std::string DecodeGB18030(std::string_view data) {
  thread_local GBConverter conv;
  if (!conv.ok()) return base::ToValidUTF8(data);
  // The descriptor is reused by later calls on this thread. The iconv call with null pointers
  // returns it to its initial state, so nothing left over from an earlier text affects this one.
  iconv_t cd = conv.cd();
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);

  std::string out;
  // A starting size, not a bound: a single bad byte grows to three. The loop enlarges the buffer
  // when it runs short.
  out.resize(data.size() * 2 + 16);
  size_t used = 0;
  size_t i = 0;
  while (i < data.size()) {
    if (out.size() - used < 16) out.resize(out.size() * 2);
    char* src = const_cast<char*>(data.data() + i);
    size_t src_left = data.size() - i;
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    int err = errno;
    // iconv moves its pointers past what it converted even when it returns an error, so both
    // positions are taken from what is left. used must be computed before a resize changes
    // out.size().
    used = out.size() - dst_left;
    i = data.size() - src_left;
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A bad byte becomes one replacement character and the converter resumes at the next byte;
    // a character cut off by the end of the data becomes one replacement for all of its bytes.
    size_t rest = data.size() - i;
    auto b0 = static_cast<unsigned char>(data[i]);
    // EINVAL says the input ended inside a character. The checks after it treat short tails the
    // same way whatever error was reported: for 80 30 at the end, b1 is a digit and rest is 2, so
    // one U+FFFD stands for both bytes.
    bool cut_off = err == EINVAL;
    if (b0 >= 0x80 && rest >= 2) {
      auto b1 = static_cast<unsigned char>(data[i + 1]);
      if (b1 >= 0x30 && b1 <= 0x39 && rest < 4) cut_off = true;
    } else if (b0 >= 0x80) {
      cut_off = true;
    }
    if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2);
    std::memcpy(out.data() + used, kReplacement.data(), kReplacement.size());
    used += kReplacement.size();
    if (cut_off) break;
    // Only one byte is skipped, so the byte after a bad lead is read afresh: 81 20 gives U+FFFD
    // and then a space.
    ++i;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

std::string DecodeUTF16(std::string_view data, bool little_endian) {
  std::string out;
  // Enough for whole units: 2 bytes need at most 3 in UTF-8, and a surrogate pair of 4 bytes needs
  // 4.
  out.reserve(data.size() * 3 / 2);
  size_t units = data.size() / 2;
  auto unit = [&](size_t k) -> int32_t {
    auto a = static_cast<unsigned char>(data[2 * k]);
    auto b = static_cast<unsigned char>(data[2 * k + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (size_t k = 0; k < units; ++k) {
    int32_t u = unit(k);
    // A high surrogate counts only with a low one behind it; otherwise the second unit is not
    // consumed and the next round decodes it by itself.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < units) {
      int32_t v = unit(k + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    base::AppendRune(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

namespace {

// A non-empty UTF-16 text, or nullopt.
std::optional<std::string> DecodeUTF16Text(std::string_view data, bool little_endian) {
  std::string text = TrimZeros(DecodeUTF16(data, little_endian));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> RecogniseUTF16(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  // A mark settles the question: the zero counts are not consulted after it, even when the text
  // turns out empty.
  if (data[0] == '\xFF' && data[1] == '\xFE') return DecodeUTF16Text(data.substr(2), true);
  if (data[0] == '\xFE' && data[1] == '\xFF') return DecodeUTF16Text(data.substr(2), false);
  size_t even = 0, odd = 0;
  size_t probe = std::min<size_t>(data.size(), 4096);
  for (size_t i = 0; i < probe; ++i) {
    if (data[i] != '\0') continue;
    if (i % 2 == 0) {
      ++even;
    } else {
      ++odd;
    }
  }
  // ASCII text has its zero bytes at odd offsets in little-endian order and at even ones in
  // big-endian. One side needs more than 32 zeros and over four times the other's count: with 10
  // even zeros, at least 41 odd ones.
  if (4 * even < odd && odd > 32) return DecodeUTF16Text(data, true);
  if (4 * odd < even && even > 32) return DecodeUTF16Text(data, false);
  return std::nullopt;
}

}  // namespace

std::optional<DecodedText> TryDecodeText(std::string_view data, std::string_view ext) {
  if (!IsTextLikeExt(ext)) return std::nullopt;
  if (auto text = RecogniseUTF16(data)) return DecodedText{std::move(*text), "utf-16"};
  // Bad sequences become U+FFFD instead of failing, so nearly any bytes are accepted here and
  // UTF-16 has to be tried first. The input is not tested for being UTF-8, whose multi-byte
  // characters would be read as GB18030 codes.
  std::string gb = TrimZeros(DecodeGB18030(data));
  if (!gb.empty() && base::ValidUTF8(gb)) return DecodedText{std::move(gb), "gb18030"};
  return std::nullopt;
}

}  // namespace velnor::fs
